// The reference the whole-stack read benchmarks (and the background work's,
// against a member drive written sequentially) are measured against: an
// AHCI controller model of the same kind as the machine's, with
// memory-backed drives of the same size, on the same kernel (clock,
// interrupt delivery, host memory), driven by the benchmark's own threads
// straight through its registers. Each read or write is a command in the
// thread's slot of a port (command FIS, one PRD to the thread's buffer,
// PxSACT and PxCI); its completion comes back through the interrupt, whose
// handler wakes the thread waiting for it. A thread is inside a kernel entry
// for each command, as a host thread sending a SCSI command is.
//
// Polled (the raw HBA path): no interrupt at all; each thread watches its
// own PxSACT bit until the drive clears it, so a command costs the model's
// own work and nothing of the interrupt handler or of a wake.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ahci/ahci_controller.h"
#include "ahci/ahci_defs.h"
#include "kernel/completion.h"
#include "kernel/dma.h"
#include "kernel/interrupt.h"
#include "kernel/io.h"
#include "kernel/pci.h"
#include "media/medium.h"
#include "sata/ata.h"
#include "sata/sata_drive.h"
#include "zkplat/kernel.h"
#include "zkplat/pci_bus.h"
#include "zkplat/threads.h"

namespace stackbench {

namespace ah = zksim::ahci;

class AhciReference {
 public:
  static constexpr uint32_t kTableSize = 0x100;  // command FIS, packet, then one PRD

  // `drives` ports, each with a memory-backed drive of `drive_bytes`;
  // slots for up to `threads` threads (at most 32).
  AhciReference(zkplat::Kernel& kernel, int drives, uint64_t drive_bytes, int threads, uint32_t read_bytes,
                bool polled = false)
      : kernel_(kernel), drives_(drives), threads_(threads), read_bytes_(read_bytes), polled_(polled) {
    // The function stays on the bus for the kernel's life (a bus never
    // loses a function); what hangs off it goes with this object.
    zkplat::PciIds ids;
    ids.vendor = 0x1D0F;  // matched by no driver
    ids.device = 0x0AC1;
    ids.class_code = 0x010601;
    function_ = new zkplat::PciFunction("reference-ahci", ids);
    zksim::AhciConfig cfg;
    cfg.ports_implemented = (1u << drives) - 1;
    controller_ = std::make_unique<zksim::AhciController>(kernel, *function_, cfg);
    zkplat::BarSpec regs;
    regs.kind = zkplat::BarSpec::Kind::Register;
    regs.regs = controller_.get();
    regs.size = ah::kAbarSize;
    function_->set_bar(5, regs);
    function_->add_msi_capability();
    kernel.pci().add(*function_);
    for (int p = 0; p < drives; ++p) {
      media_.push_back(std::make_unique<zksim::MemoryMedium>(drive_bytes / 512));
      auto drive = std::make_shared<zksim::SataDrive>(*media_.back(), zksim::DriveIdentity{});
      controller_->attach(p, drive);
    }

    pci_dev* dev = function_->kdev();
    pci_enable_device(dev);
    pci_set_master(dev);
    abar_ = static_cast<uint8_t*>(ioremap_nocache(pci_resource_start(dev, 5), pci_resource_len(dev, 5)));
    if (polled_) {
      write(ah::kGhc, ah::kGhcAe);
    } else {
      pci_enable_msi(dev);
      request_irq(dev->irq, &AhciReference::isr, 0, "reference-ahci", this);
      write(ah::kGhc, ah::kGhcAe | ah::kGhcIe);
    }
    for (int p = 0; p < drives; ++p) {
      Port& port = ports_[static_cast<size_t>(p)];
      port.list = alloc(1024);
      port.fis = alloc(256);
      port.tables = alloc(kTableSize * ah::kSlots);
      pwrite(p, ah::kPxClb, static_cast<uint32_t>(port.list.phys));
      pwrite(p, ah::kPxClbu, static_cast<uint32_t>(port.list.phys >> 32));
      pwrite(p, ah::kPxFb, static_cast<uint32_t>(port.fis.phys));
      pwrite(p, ah::kPxFbu, static_cast<uint32_t>(port.fis.phys >> 32));
      pwrite(p, ah::kPxCmd, pread(p, ah::kPxCmd) | ah::kCmdFre);
      pwrite(p, ah::kPxSerr, 0xFFFFFFFF);
      pwrite(p, ah::kPxIs, 0xFFFFFFFF);
      pwrite(p, ah::kPxIe, ah::kIsSdbs | ah::kIsDhrs | ah::kIsTfes);
      pwrite(p, ah::kPxCmd, pread(p, ah::kPxCmd) | ah::kCmdSt);
    }
    for (int t = 0; t < threads; ++t) {
      auto w = std::make_unique<Waiter>();
      init_completion(&w->done);
      w->buffer = alloc(read_bytes);
      waiters_.push_back(std::move(w));
    }
  }

  ~AhciReference() {
    write(ah::kGhc, read(ah::kGhc) & ~ah::kGhcIe);
    controller_->settle();
    kernel_.irq().drain();
    pci_dev* dev = function_->kdev();
    if (!polled_) {
      free_irq(dev->irq, this);
      pci_disable_msi(dev);
    }
    for (auto& d : dma_) dma_free_coherent(&dev->dev, d.len, d.p, d.phys);
    iounmap(abar_);
    controller_.reset();
  }

  AhciReference(const AhciReference&) = delete;
  AhciReference& operator=(const AhciReference&) = delete;

  // Gives the first `blocks` of every drive data, as the volume's are written.
  void fill(uint64_t blocks, uint8_t byte) {
    std::vector<uint8_t> data(1 << 20, byte);
    for (auto& m : media_)
      for (uint64_t lba = 0; lba < blocks; lba += data.size() / 512) m->write(lba, data.size() / 512, data.data());
  }

  // Thread `t` reads `read_bytes` at `lba` of the drive on `port` and waits
  // for the interrupt that completes it. False when the read failed.
  bool read_blocks(int t, int port, uint64_t lba) { return transfer(t, port, lba, false); }
  // The same as a write of the thread's buffer.
  bool write_blocks(int t, int port, uint64_t lba) { return transfer(t, port, lba, true); }

  // Polled only: one thread keeps `depth` reads outstanding (at most the
  // threads given; read slot t uses thread t's tag and buffer), as a host
  // with an asynchronous queue does: `place(i)` gives read i's port and
  // block; as each completes the next goes into its slot. False (at once)
  // when a read failed.
  bool read_queue(int depth, size_t count, const std::function<std::pair<int, uint64_t>(size_t)>& place) {
    zkplat::KernelEntry in_kernel;
    std::vector<int> on_port(static_cast<size_t>(depth), -1);
    size_t sent = 0, outstanding = 0;
    auto start = [&](int t) {
      auto [port, lba] = place(sent++);
      build(t, port, lba, false);
      pwrite(port, ah::kPxSact, 1u << t);
      pwrite(port, ah::kPxCi, 1u << t);
      on_port[static_cast<size_t>(t)] = port;
      ++outstanding;
    };
    for (int t = 0; t < depth && sent < count; ++t) start(t);
    while (outstanding) {
      for (int t = 0; t < depth; ++t) {
        int port = on_port[static_cast<size_t>(t)];
        if (port < 0) continue;
        // A failed read may keep its PxSACT bit: the queue stops there.
        if (pread(port, ah::kPxIs) & ah::kIsTfes) return false;
        if (pread(port, ah::kPxSact) & (1u << t)) continue;
        on_port[static_cast<size_t>(t)] = -1;
        --outstanding;
        if (sent < count) start(t);
      }
    }
    return true;
  }

 private:
  // Thread `t`'s command (tag t) for `read_bytes` at `lba` into or out of
  // its buffer, in its slot of the port's list.
  void build(int t, int port, uint64_t lba, bool write) {
    Port& p = ports_[static_cast<size_t>(port)];
    Waiter& w = *waiters_[static_cast<size_t>(t)];
    uint32_t tag = static_cast<uint32_t>(t);
    uint16_t count = static_cast<uint16_t>(read_bytes_ / 512);
    // READ or WRITE FPDMA QUEUED: the count in the features, the tag in the count.
    uint8_t* table = p.tables.p + kTableSize * tag;
    uint8_t* fis = table + ah::kCtCfis;
    std::memset(fis, 0, 20);
    fis[0] = ah::kFisRegH2D;
    fis[1] = 0x80;
    fis[2] = write ? zksim::ata::kWriteFpdmaQueued : zksim::ata::kReadFpdmaQueued;
    fis[3] = static_cast<uint8_t>(count);
    for (int b = 0; b < 3; ++b) fis[4 + b] = static_cast<uint8_t>(lba >> (8 * b));
    fis[7] = 0x40;
    for (int b = 0; b < 3; ++b) fis[8 + b] = static_cast<uint8_t>(lba >> (24 + 8 * b));
    fis[11] = static_cast<uint8_t>(count >> 8);
    fis[12] = static_cast<uint8_t>(tag << 3);
    ah::Prd prd{static_cast<uint32_t>(w.buffer.phys), static_cast<uint32_t>(w.buffer.phys >> 32), 0,
                read_bytes_ - 1};
    std::memcpy(table + ah::kCtPrdt, &prd, sizeof prd);
    ah::CommandHeader h{};
    h.dw0 = 5 | (write ? ah::kHeaderWrite : 0u) | 1u << 16;
    h.ctba = static_cast<uint32_t>(p.tables.phys + kTableSize * tag);
    h.ctbau = static_cast<uint32_t>((p.tables.phys + kTableSize * tag) >> 32);
    std::memcpy(p.list.p + 32 * tag, &h, sizeof h);
  }

  bool transfer(int t, int port, uint64_t lba, bool write) {
    zkplat::KernelEntry in_kernel;
    Port& p = ports_[static_cast<size_t>(port)];
    Waiter& w = *waiters_[static_cast<size_t>(t)];
    uint32_t tag = static_cast<uint32_t>(t);
    build(t, port, lba, write);
    if (polled_) {
      pwrite(port, ah::kPxSact, 1u << tag);
      pwrite(port, ah::kPxCi, 1u << tag);
      for (;;) {
        if (!(pread(port, ah::kPxSact) & (1u << tag))) return true;
        if (pread(port, ah::kPxIs) & ah::kIsTfes) return false;
        std::this_thread::yield();
      }
    }
    {
      std::lock_guard lk(p.mu);
      p.outstanding |= 1u << tag;
      pwrite(port, ah::kPxSact, 1u << tag);
      pwrite(port, ah::kPxCi, 1u << tag);
    }
    wait_for_completion(&w.done);
    return !w.failed;
  }

  struct Dma {
    uint8_t* p = nullptr;
    uint64_t phys = 0;
    size_t len = 0;
  };
  struct Port {
    Dma list, fis, tables;
    std::mutex mu;  // the tags outstanding, against the handler's look at PxSACT
    uint32_t outstanding = 0;
  };
  struct Waiter {
    completion done;
    Dma buffer;
    bool failed = false;
  };

  uint32_t read(uint32_t off) { return readl(abar_ + off); }
  void write(uint32_t off, uint32_t v) { writel(v, abar_ + off); }
  uint32_t pread(int port, uint32_t off) { return read(ah::kPortBase + ah::kPortStride * port + off); }
  void pwrite(int port, uint32_t off, uint32_t v) { write(ah::kPortBase + ah::kPortStride * port + off, v); }

  Dma alloc(size_t len) {
    Dma d;
    d.len = len;
    d.p = static_cast<uint8_t*>(dma_alloc_coherent(&function_->kdev()->dev, len, &d.phys, 0));
    if (!d.p) {
      std::fprintf(stderr, "reference: no DMA memory\n");
      std::abort();
    }
    std::memset(d.p, 0, len);
    dma_.push_back(d);
    return d;
  }

  // Completes the threads whose tags the drives have cleared from PxSACT.
  static irqreturn_t isr(int, void* ctx) {
    auto* self = static_cast<AhciReference*>(ctx);
    uint32_t is = self->read(ah::kIs);
    for (int p = 0; p < self->drives_; ++p) {
      if (!(is & (1u << p))) continue;
      Port& port = self->ports_[static_cast<size_t>(p)];
      uint32_t pis = self->pread(p, ah::kPxIs);
      self->pwrite(p, ah::kPxIs, pis);
      uint32_t done;
      {
        std::lock_guard lk(port.mu);
        done = port.outstanding & ~self->pread(p, ah::kPxSact);
        port.outstanding &= ~done;
      }
      bool error = pis & ah::kIsTfes;
      for (int t = 0; t < self->threads_; ++t) {
        if (!(done & (1u << t)) && !(error && (port.outstanding & (1u << t)))) continue;
        Waiter& w = *self->waiters_[static_cast<size_t>(t)];
        w.failed = error;
        complete(&w.done);
      }
    }
    self->write(ah::kIs, is);
    return IRQ_HANDLED;
  }

  zkplat::Kernel& kernel_;
  int drives_, threads_;
  uint32_t read_bytes_;
  bool polled_;
  zkplat::PciFunction* function_ = nullptr;
  std::unique_ptr<zksim::AhciController> controller_;
  std::vector<std::unique_ptr<zksim::MemoryMedium>> media_;
  uint8_t* abar_ = nullptr;
  std::array<Port, ah::kMaxPorts> ports_{};
  std::vector<Dma> dma_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

}  // namespace stackbench
