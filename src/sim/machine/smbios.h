// The system firmware's SMBIOS tables and the option ROM's hand-over data,
// written into simulated RAM the way a server's firmware leaves them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zkplat {
class Arena;
}

namespace zksim {

struct ReservedArea {
  std::string signature;  // "$XFB", "$RAC"
  uint64_t phys = 0;
  uint64_t size = 0;      // bytes
  bool size_in_kib = false;  // store the size as KiB with bit 31 set
};

struct SmbiosDesc {
  bool present = true;
  bool cache_module_supported = true;  // record 0xDB, u32 at 16, bit 3
  bool record_db = true;
  std::vector<ReservedArea> areas;      // record 0xE5 entries
};

// Writes the entry point at 0xF0000 and the structure table after it.
void write_smbios(zkplat::Arena& arena, const SmbiosDesc& desc);

struct HandoverDesc {
  bool present = true;   // header with 0xBAD0CAFE at the transfer buffer's start
  uint8_t byte6 = 0;     // flag byte 6 of the header
  uint64_t area1_phys = 0, area1_len = 0;  // type 2 area
  uint64_t area2_phys = 0, area2_len = 0;  // type 3 area
  uint32_t cache_memory_size = 0;  // dword 5: the cache module's memory in bytes (set by the machine)
  uint32_t flash_status = 0;       // dword 6: bit 0 the flash was restored, bit 1 a brown-out (set by the machine)
  uint32_t restore_time = 0;       // dword 7: how long the restore took (set by the machine)
  uint32_t control = 0;            // byte 44: the management processor's control word
};

// Writes the 96-byte hand-over header at the transfer buffer's start.
void write_handover(zkplat::Arena& arena, uint64_t xfer_phys, const HandoverDesc& desc);

}  // namespace zksim
