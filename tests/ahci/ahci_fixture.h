// The AHCI adapter tests' fixture: a booted memory-backed AHCI machine
// whose drives the layer's scan has found, and drive commands sent as the
// firmware sends them: a physical request with its CDB and a buffer in host
// memory, handed to the drive queue's send path (queue_drive_request),
// waited for through the completion path, and read back with its outcome
// and sense.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ahci/ahci_controller.h"
#include "cli/uart.h"
#include "machine/machine.h"
#include "os/os.h"
#include "pal/pal.h"
#include "pal/palapi.h"
#include "pal_ahci/pal_ahci.h"
#include "raid/drive_queue.h"
#include "raid/raid.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "sata/sata_drive.h"
#include "support/sim_fixture.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"
#include "zkplat/arena.h"

namespace ahcitest {

using Bytes = std::vector<uint8_t>;

// Errors stay out of the media-error log and the request is not retried:
// the test reads the adapter's outcome as the adapter set it.
constexpr u32 kNoRetry = 0x00100000;
// No firmware task waits on these requests.
constexpr u8 kNobodyWaits = 0xFF;
// A physical-address request carries its issuer's command timeout
// (seconds): long enough for the slow drives the tests set up.
constexpr u32 kCommandTimeout = 60;

// A buffer in the simulated host's memory.
struct HostBuffer {
  uint64_t phys = 0;
  uint8_t* ptr = nullptr;
  uint32_t size = 0;
};

// One drive command in flight.
struct Command {
  physical_request* p = nullptr;
  logical_request* l = nullptr;
  HostBuffer buffer;

  u8 status() const { return p->driver_status; }
  u8 error() const { return p->iop_error; }
  u8 scsi() const { return p->iop_scsi_status; }
  const u8* sense() const { return &p->iop_sense_byte_0; }
  u8 key() const { return (sense()[0] & 0x7F) >= 0x72 ? sense()[1] : sense()[2] & 0x0F; }
  u8 asc() const { return (sense()[0] & 0x7F) >= 0x72 ? sense()[2] : sense()[12]; }
  u8 ascq() const { return (sense()[0] & 0x7F) >= 0x72 ? sense()[3] : sense()[13]; }
};

// CDBs.
inline Bytes cdb_rw(u8 opcode, uint64_t lba, uint32_t blocks, u8 byte1 = 0) {
  Bytes c(opcode >= 0x80 ? 16 : 10, 0);
  c[0] = opcode;
  c[1] = byte1;
  if (opcode >= 0x80) {
    for (int i = 0; i < 8; ++i) c[2 + i] = static_cast<u8>(lba >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) c[10 + i] = static_cast<u8>(blocks >> (24 - 8 * i));
  } else {
    for (int i = 0; i < 4; ++i) c[2 + i] = static_cast<u8>(lba >> (24 - 8 * i));
    c[7] = static_cast<u8>(blocks >> 8);
    c[8] = static_cast<u8>(blocks);
  }
  return c;
}

inline Bytes pattern(size_t n, u8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 7 + i / 512);
  return b;
}

// The default AHCI machine in memory (four 64 MiB drives on ports 0-3).
inline zkhost::SimOptions ahci_machine(double scale = zkplat::Clock::kJump) {
  return zktest::memory_machine("ahci", false, scale);
}

class AhciTest : public zktest::SimTest {
 protected:

  // Boots, waits for the boot's own commands, and runs the layer's scan of
  // the adapter (start-up discovery does not scan yet).
  void boot_and_scan(const zkhost::SimOptions& o = ahci_machine()) {
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
    ASSERT_TRUE(boot_commands_done());
    {
      OS_global_lock_guard g;
      PALRoot[0].flags &= ~static_cast<u32>(PAL_ADAPTER_DISCOVERY_DISABLED);
    }
    ASSERT_EQ(PAL_API_ScanDevices(), 0u);
  }

  AhciPalInfo* info() { return static_cast<AhciPalInfo*>(PALRoot[0].adapter_ext); }
  PortInfo& port(u32 p) { return info()->Port[p]; }
  zksim::AhciController& hba() { return *sim().machine().ahci(); }
  zksim::SataDrive& drive(int p) { return *sim().machine().sata_drive(p); }
  zksim::Medium& medium(int p) { return *sim().machine().medium_on_port(p); }
  uint32_t hba_register(uint32_t offset) { return static_cast<uint32_t>(hba().mmio_read(offset, 4)); }
  uint32_t port_register(u32 p, uint32_t offset) {
    return hba_register(AHCI_PORT_BASE + AHCI_PORT_STRIDE * p + offset);
  }

  void set_ncq(u32 device, bool on) {
    OS_global_lock_guard g;
    PALDeviceInfo_t* e = pal_device(device);
    if (on)
      e->DevFlags |= PAL_DEVFLAG_NCQ;
    else
      e->DevFlags &= ~static_cast<u32>(PAL_DEVFLAG_NCQ);
  }

  HostBuffer host(uint32_t size, u8 fill = 0xEE) {
    auto& arena = kernel().arena();
    HostBuffer b;
    b.size = size;
    b.phys = *arena.host_pool().alloc(size ? size : 1, 4096);
    b.ptr = static_cast<uint8_t*>(arena.ptr(b.phys));
    std::memset(b.ptr, fill, size);
    return b;
  }

  // A command to the drive at `device` (its port) with a buffer of `size`
  // bytes in host memory, split into entries of at most `entry` bytes.
  Command make(u32 device, const Bytes& cdb, uint32_t size = 0, bool to_drive = false, uint32_t entry = 0) {
    Command c;
    c.l = alloc_logical_request();
    std::memset(c.l, 0, offsetof(logical_request, simple_array));
    c.l->sg = c.l->simple_array;
    c.l->fatal_phys_drive = 0xFF;
    c.l->request_type = RT_PHYSICAL | kNoRetry;
    c.l->wake_id = kNobodyWaits;
    c.l->physical_count = 1;
    c.p = alloc_physical_request();
    std::memset(c.p, 0, sizeof *c.p);
    c.p->logical = c.l;
    c.p->originator_code = ORIG_INTERNAL_COMMAND;
    c.p->timeout_value = kCommandTimeout;
    c.p->operation_type = DISK_OPERATION;
    c.p->drive = static_cast<u8>(device);
    c.p->actual_drive = static_cast<u16>(device);
    std::memcpy(c.p->cdb, cdb.data(), cdb.size());
    c.p->cdb_length = static_cast<u8>(cdb.size());
    physical_transfer_block& t = c.p->physical_transfer;
    t.sg_ptr = t.sg;
    if (size) {
      c.buffer = host(size);
      if (!entry) entry = size;
      for (uint32_t at = 0; at < size; at += entry) {
        uint64_t a = c.buffer.phys + at;
        t.sg[t.sg_count++] = {static_cast<u32>(a), static_cast<u32>(a >> 32), std::min(entry, size - at), 0};
      }
      t.bytes_to_transfer = size;
      t.host_sg_flags = ~0ull;
      t.flags = to_drive ? 1 : 0;
    }
    return c;
  }

  // Hands the command to the engine's send path (the drive queue's
  // queue_drive_request, which asks the adapter for a frame and sends);
  // false when it was not sent (the adapter had no frame for it).
  bool send(Command& c) { return queue_drive_request(c.p) == QDR_SENT; }

  // The completion path has finished with the command.
  bool done(const Command& c) {
    if (__atomic_load_n(&c.l->physical_count, __ATOMIC_SEQ_CST) != 0) return false;
    OS_global_lock_guard g;
    return IoPathVars.complete_head == nullptr && !IoPathVars.complete_wake;
  }

  // Waits (in firmware time, with a generous bound) for a condition.
  bool eventually(const std::function<bool()>& pred, int ticks = 3000) {
    for (int i = 0; i < ticks; ++i) {
      if (pred()) return true;
      kernel().sleep(10);
    }
    return pred();
  }

  bool wait(const Command& c) { return eventually([&] { return done(c); }); }

  // Sends and waits.
  Command run_command(u32 device, const Bytes& cdb, uint32_t size = 0, bool to_drive = false,
                      const Bytes& data = {}) {
    Command c = make(device, cdb, size, to_drive);
    if (!data.empty()) std::memcpy(c.buffer.ptr, data.data(), std::min<size_t>(data.size(), size));
    EXPECT_TRUE(send(c));
    EXPECT_TRUE(wait(c)) << "command 0x" << std::hex << int(cdb[0]) << " never completed";
    return c;
  }

  void release(Command& c) {
    if (c.p) free_physical_request(c.p);
    if (c.l) free_logical_request(c.l);
    c.p = nullptr;
    c.l = nullptr;
  }

  Bytes medium_bytes(int p, uint64_t lba, uint32_t blocks) {
    Bytes b(static_cast<size_t>(blocks) * 512);
    EXPECT_TRUE(medium(p).read(lba, blocks, b.data()).ok);
    return b;
  }

  uint64_t mark() { return kernel().klog().next_seq(); }
  bool logged_since(uint64_t from, const std::string& text) {
    for (const auto& l : kernel().klog().lines_since(from))
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace ahcitest
