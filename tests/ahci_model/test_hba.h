// A small driver of the test's own for the AHCI controller model: it takes
// the function as a kernel driver would (PCI enable, bus mastering, the ABAR
// mapped, MSI with a handler), lays out each port's command list, received-
// FIS area and command tables in coherent DMA memory, builds commands and
// issues them through the registers. No module code is involved.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ahci/ahci_defs.h"
#include "kernel/dma.h"
#include "kernel/interrupt.h"
#include "kernel/io.h"
#include "kernel/pci.h"
#include "kernel/sched.h"
#include "ahci/ahci_controller.h"
#include "machine/machine.h"
#include "sata/sata_drive.h"
#include "zkplat/kernel.h"

namespace ahcitest {

namespace ah = zksim::ahci;

struct Dma {
  uint8_t* p = nullptr;
  uint64_t phys = 0;
  size_t len = 0;
};

// A Register Host-to-Device FIS.
inline std::array<uint8_t, 20> h2d(uint8_t command, uint64_t lba = 0, uint16_t count = 0, uint16_t features = 0,
                                   uint8_t device = 0x40) {
  std::array<uint8_t, 20> f{};
  f[0] = ah::kFisRegH2D;
  f[1] = 0x80;
  f[2] = command;
  f[3] = static_cast<uint8_t>(features);
  f[4] = static_cast<uint8_t>(lba);
  f[5] = static_cast<uint8_t>(lba >> 8);
  f[6] = static_cast<uint8_t>(lba >> 16);
  f[7] = device;
  f[8] = static_cast<uint8_t>(lba >> 24);
  f[9] = static_cast<uint8_t>(lba >> 32);
  f[10] = static_cast<uint8_t>(lba >> 40);
  f[11] = static_cast<uint8_t>(features >> 8);
  f[12] = static_cast<uint8_t>(count);
  f[13] = static_cast<uint8_t>(count >> 8);
  return f;
}

// The registers of a FIS in the received-FIS area (D2H at 0x40, PIO Setup
// at 0x20): status, error and the 48-bit LBA.
struct FisRegs {
  uint8_t type, status, error;
  uint64_t lba;
  uint16_t count;
};
inline FisRegs fis_regs(const uint8_t* f) {
  uint64_t lba = uint64_t(f[4]) | uint64_t(f[5]) << 8 | uint64_t(f[6]) << 16 | uint64_t(f[8]) << 24 |
                 uint64_t(f[9]) << 32 | uint64_t(f[10]) << 40;
  return {f[0], f[2], f[3], lba, static_cast<uint16_t>(f[12] | f[13] << 8)};
}

class TestHba {
 public:
  static constexpr uint32_t kTableSize = 0x400;  // CFIS, ACMD, then up to 56 PRDs
  static constexpr int kMaxPrds = (kTableSize - ah::kCtPrdt) / 16;

  TestHba(zkplat::Kernel& kernel, zksim::Machine& machine) : kernel_(kernel), machine_(machine) {
    pci_dev* dev = machine.controller().kdev();
    EXPECT_EQ(pci_enable_device(dev), 0);
    pci_set_master(dev);
    abar_ = static_cast<uint8_t*>(ioremap_nocache(pci_resource_start(dev, 5), pci_resource_len(dev, 5)));
    EXPECT_NE(abar_, nullptr);
    EXPECT_EQ(pci_enable_msi(dev), 0);
    EXPECT_EQ(request_irq(dev->irq, &TestHba::isr, 0, "ahci-test", this), 0);
  }

  ~TestHba() {
    pci_dev* dev = machine_.controller().kdev();
    write(ah::kGhc, read(ah::kGhc) & ~ah::kGhcIe);
    machine_.ahci()->settle();
    kernel_.irq().drain();
    free_irq(dev->irq, this);
    pci_disable_msi(dev);
    for (auto& d : dma_) dma_free_coherent(&dev->dev, d.len, d.p, d.phys);
    iounmap(abar_);
  }

  uint32_t read(uint32_t off) { return readl(abar_ + off); }
  void write(uint32_t off, uint32_t v) { writel(v, abar_ + off); }
  uint32_t pread(int port, uint32_t off) { return read(ah::kPortBase + ah::kPortStride * port + off); }
  void pwrite(int port, uint32_t off, uint32_t v) { write(ah::kPortBase + ah::kPortStride * port + off, v); }

  Dma alloc(size_t len) {
    Dma d;
    d.len = len;
    d.p = static_cast<uint8_t*>(dma_alloc_coherent(&machine_.controller().kdev()->dev, len, &d.phys, 0));
    EXPECT_NE(d.p, nullptr);
    std::memset(d.p, 0, len);
    dma_.push_back(d);
    return d;
  }

  // AHCI mode, and interrupts when asked.
  void enable(bool interrupts) { write(ah::kGhc, ah::kGhcAe | (interrupts ? ah::kGhcIe : 0)); }

  // A port's memory, FIS reception on, errors and status cleared, the
  // interrupts a driver wants, the engine started.
  void start_port(int port, uint32_t ie = 0x7D40004F) {
    Port& p = ports_[static_cast<size_t>(port)];
    if (!p.list.p) {
      p.list = alloc(1024);
      p.fis = alloc(256);
      p.tables = alloc(kTableSize * ah::kSlots);
    }
    pwrite(port, ah::kPxClb, static_cast<uint32_t>(p.list.phys));
    pwrite(port, ah::kPxClbu, 0);
    pwrite(port, ah::kPxFb, static_cast<uint32_t>(p.fis.phys));
    pwrite(port, ah::kPxFbu, 0);
    pwrite(port, ah::kPxCmd, pread(port, ah::kPxCmd) | ah::kCmdFre);
    pwrite(port, ah::kPxSerr, 0xFFFFFFFF);
    pwrite(port, ah::kPxIs, 0xFFFFFFFF);
    pwrite(port, ah::kPxIe, ie);
    pwrite(port, ah::kPxCmd, pread(port, ah::kPxCmd) | ah::kCmdSt);
  }

  void stop_engine(int port) { pwrite(port, ah::kPxCmd, pread(port, ah::kPxCmd) & ~ah::kCmdSt); }
  void restart_engine(int port) {
    stop_engine(port);
    pwrite(port, ah::kPxSerr, 0xFFFFFFFF);
    pwrite(port, ah::kPxIs, 0xFFFFFFFF);
    pwrite(port, ah::kPxCmd, pread(port, ah::kPxCmd) | ah::kCmdSt);
  }

  // COMRESET: DET = 1 held `hold_us` (by the firmware clock), then 0.
  void comreset(int port, unsigned hold_us = 1000) {
    pwrite(port, ah::kPxSctl, (pread(port, ah::kPxSctl) & ~0xFu) | 1);
    if (hold_us) udelay(hold_us);
    pwrite(port, ah::kPxSctl, pread(port, ah::kPxSctl) & ~0xFu);
  }

  // Builds a command in a slot: its header, command FIS, packet and PRDs
  // (one per buffer piece).
  struct Piece {
    uint64_t phys;
    uint32_t len;
  };
  void build(int port, int slot, const std::array<uint8_t, 20>& cfis, const std::vector<Piece>& prds, bool write,
             const uint8_t* packet = nullptr) {
    Port& p = ports_[static_cast<size_t>(port)];
    uint8_t* table = p.tables.p + kTableSize * slot;
    std::memset(table, 0, kTableSize);
    std::memcpy(table + ah::kCtCfis, cfis.data(), cfis.size());
    if (packet) std::memcpy(table + ah::kCtAcmd, packet, 16);
    for (size_t i = 0; i < prds.size(); ++i) {
      ah::Prd e{static_cast<uint32_t>(prds[i].phys), static_cast<uint32_t>(prds[i].phys >> 32), 0, prds[i].len - 1};
      std::memcpy(table + ah::kCtPrdt + 16 * i, &e, sizeof e);
    }
    ah::CommandHeader h{};
    h.dw0 = 5 | (packet ? ah::kHeaderAtapi : 0) | (write ? ah::kHeaderWrite : 0) |
            static_cast<uint32_t>(prds.size()) << 16;
    h.ctba = static_cast<uint32_t>(p.tables.phys + kTableSize * slot);
    std::memcpy(p.list.p + 32 * slot, &h, sizeof h);
  }
  // One buffer as one PRD.
  void build(int port, int slot, const std::array<uint8_t, 20>& cfis, const Dma* buf, bool write,
             const uint8_t* packet = nullptr) {
    std::vector<Piece> prds;
    if (buf) prds.push_back({buf->phys, static_cast<uint32_t>(buf->len)});
    build(port, slot, cfis, prds, write, packet);
  }

  // Issues slots (queued ones through PxSACT first) and lets the model work.
  void issue(int port, uint32_t ci, uint32_t sact = 0) {
    if (sact) pwrite(port, ah::kPxSact, sact);
    pwrite(port, ah::kPxCi, ci);
    settle();
  }
  void settle() {
    machine_.ahci()->settle();
    kernel_.irq().drain();
  }

  const uint8_t* rx(int port, uint32_t offset) { return ports_[static_cast<size_t>(port)].fis.p + offset; }
  uint32_t prdbc(int port, int slot) {
    ah::CommandHeader h;
    std::memcpy(&h, ports_[static_cast<size_t>(port)].list.p + 32 * slot, sizeof h);
    return h.prdbc;
  }

  // What the interrupt handler saw: interrupts, the IS bits, and per port
  // the PxIS bits it cleared (only while `ack` is set; otherwise it leaves
  // the port alone and clears nothing, as a driver that misses a cause).
  std::atomic<int> interrupts{0};
  std::atomic<uint32_t> is_seen{0};
  std::array<std::atomic<uint32_t>, ah::kMaxPorts> port_is_seen{};
  std::atomic<bool> ack{true};

 private:
  struct Port {
    Dma list, fis, tables;
  };
  static irqreturn_t isr(int, void* ctx) {
    auto* self = static_cast<TestHba*>(ctx);
    ++self->interrupts;
    uint32_t is = self->read(ah::kIs);
    self->is_seen |= is;
    if (!self->ack) return IRQ_HANDLED;
    for (int p = 0; p < ah::kMaxPorts; ++p) {
      if (!(is & (1u << p))) continue;
      uint32_t pis = self->pread(p, ah::kPxIs);
      self->port_is_seen[static_cast<size_t>(p)] |= pis;
      self->pwrite(p, ah::kPxIs, pis);
      self->pwrite(p, ah::kPxSerr, self->pread(p, ah::kPxSerr));
    }
    self->write(ah::kIs, is);
    return IRQ_HANDLED;
  }

  zkplat::Kernel& kernel_;
  zksim::Machine& machine_;
  uint8_t* abar_ = nullptr;
  std::array<Port, ah::kMaxPorts> ports_{};
  std::vector<Dma> dma_;
};

// A kernel and a memory-backed machine without the module, at a high clock
// scale, with the test's driver. The ports are lenient (each protocol step
// as soon as it can happen, queued commands in order, no busy time after a
// reset) unless the test asks for them strict, as they are by default.
struct Bench {
  explicit Bench(zksim::MachineDesc desc = {}, double scale = 100, bool strict = false,
                 uint64_t seed = zkplat::Random::env_seed())
      : kernel(config(scale, seed)) {
    desc.data_dir.clear();
    if (desc.drive_list.empty()) desc.drive_size = 16ull << 20;
    if (!strict) {
      desc.ahci.strict = {false, 0, false, false};
      for (auto& p : desc.ahci.ports) p.reset_busy_ns = 0;
    }
    machine = std::make_unique<zksim::Machine>(kernel, desc);
    hba = std::make_unique<TestHba>(kernel, *machine);
  }
  ~Bench() {
    hba.reset();
    machine.reset();
  }
  static zkplat::KernelConfig config(double scale, uint64_t seed) {
    zkplat::KernelConfig c;
    c.scale = scale;
    c.seed = seed;
    return c;
  }
  zksim::SataDrive& drive(int port) { return *machine->sata_drive(port); }
  zksim::AhciController& ahci() { return *machine->ahci(); }

  zkplat::Kernel kernel;
  std::unique_ptr<zksim::Machine> machine;
  std::unique_ptr<TestHba> hba;
};

}  // namespace ahcitest
