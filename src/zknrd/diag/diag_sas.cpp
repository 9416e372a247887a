// The SAS link tests: link-stressing data (the jitter tolerance pattern,
// the D10.2 high-frequency pattern, or both) pre-scrambled with the link
// scrambler, written to an area just below the reserved area of every
// present drive over each of its paths, read back and compared.
//
// The area holds volume data on member drives: each drive's blocks are
// read and kept first and written back after the compare, whatever its
// outcome, while the stripe locks of the rows holding them keep host I/O
// away. Runs in the background task; the commands wait.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "diag/diag.h"
#include "encl/encl_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palmgr.h"
#include "raid/drive_queue.h"
#include "raid/layout.h"
#include "raid/stripe_lock.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/vol_state.h"

u16 scramble;

const u32 jtpat[JTPAT_DWORDS] = {
    // 0-40
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    // 41-55
    0x7E7E7E74, 0x7EABB5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5,
    0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB5B5B5B5, 0xB55E4A7E,
    // 56-96
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E, 0x7E7E7E7E,
    // 97-111
    0x7E7E7E6B, 0x7E544A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A,
    0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4A4A4A4A, 0x4ABEB57E};

namespace {

constexpr u32 kSataUnit = 8192, kSasUnit = 1024;
constexpr u32 kSataAdvance = 1, kSasAdvance = 6;  // dwords
constexpr u16 kScramblerFeedback = 0xA011;
constexpr u32 kTestBlocks = 16;
constexpr u32 kReservedBlocks = 65536;
constexpr u64 kLargestShortLba = 0xFFFFFFFFull;
constexpr u32 kPresentAnyType = 0x08FF;
constexpr u32 kMaxDevices = 32;
constexpr u32 kD10_2 = 0x4A4A4A4A;

enum sas_code : u32 {
  SAS_PASSED = 0,
  SAS_NO_MEMORY = 61,
  SAS_NO_DRIVE = 132,
  SAS_WRITE_FAILED = 133,
  SAS_READ_FAILED = 134,
  SAS_MISCOMPARE = 135,
};

// One scrambler step: the output bit, the register shifted (kept to its
// 16 bits) and fed back when the output was 1.
u32 scrambler_step() {
  const u32 out = scramble >> 15 & 1;
  scramble = static_cast<u16>(scramble << 1);
  if (out) scramble ^= kScramblerFeedback;
  return out;
}

u32 next_mask() {
  u32 mask = 0;
  for (u32 i = 0; i < 32; ++i) mask |= scrambler_step() << i;
  return mask;
}

// Seeds the scrambler and advances it to the form's first data dword;
// returns the form's unit in bytes.
u32 start_form(u32 sata_form) {
  scramble = 0xFFFF;
  const u32 advance = sata_form ? kSataAdvance : kSasAdvance;
  for (u32 i = 0; i < advance; ++i) next_mask();
  return sata_form ? kSataUnit : kSasUnit;
}

void store(u8* buffer, u32 k, u32 data, u32 sata_form) {
  if (!sata_form) data = __builtin_bswap32(data);
  std::memcpy(buffer + 4 * k, &data, 4);
}

// Copies the first unit over the rest of the buffer.
void repeat_unit(u8* buffer, u32 size, u32 unit) {
  for (u32 at = unit; at + unit <= size; at += unit) std::memcpy(buffer + at, buffer, unit);
}

const char* pattern_name(u32 subtest) {
  switch (subtest) {
    case 1: return "JTPAT Test";
    case 2: return "Random Test";
    case 4: return "JTPAT and Random Test";
    case 8: return "D10.2 High Frequency Test";
    case 16: return "JTPAT and D10.2 Test";
    default: return nullptr;
  }
}

// The stripe locks that keep host I/O off a drive's test blocks: the rows
// of every unit on the drive whose data area holds some of them.
class held_rows {
 public:
  held_rows(u32 drive, u64 block, u32 blocks) {
    saved_unit_ = background_stripe_lock_unit;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS && count_ < kMaxUnits; ++u) {
      logical_data* ld = get_logical_data(u);
      if (!ld || ld->volume_state == VOL_STATE_UNUSED || !record_holds_drive(ld, drive)) continue;
      if (block + blocks <= ld->drive_offset || block >= ld->drive_offset + ld->blocks_per_drive) continue;
      lock& l = locks_[count_++];
      l.unit = static_cast<u8>(u);
      l.ld = ld;
      if (!ld->distribution_factor) {
        l.start = 0;
        l.length = 0xFFFFFFFF;  // not striped: the whole unit
      } else {
        const u64 first = block < ld->drive_offset ? ld->drive_offset : block;
        u64 last = block + blocks - 1;
        if (last >= ld->drive_offset + ld->blocks_per_drive) last = ld->drive_offset + ld->blocks_per_drive - 1;
        const u64 row = map_physical_block_to_stripe_logical_block(ld->drive_offset + ld->distribution_factor, ld);
        l.start = map_physical_block_to_stripe_logical_block(first, ld);
        l.length = static_cast<u32>(map_physical_block_to_stripe_logical_block(last, ld) - l.start + (row ? row : 1));
      }
    }
    if (!count_) return;
    // Units without parity lock rows only for the background's unit: make
    // it the one of them here, and let their host requests already sent to
    // the drive finish before the rows are taken.
    u32 flagged = 0;
    for (u32 i = 0; i < count_; ++i)
      if (!always_locks(locks_[i].ld)) {
        flagged = i;
        break;
      }
    {
      OS_global_lock_guard g;
      background_stripe_lock_unit = locks_[flagged].unit;
    }
    if (!always_locks(locks_[flagged].ld)) wait_for_quiet_drive(drive);
    for (u32 i = 0; i < count_; ++i) take(locks_[i]);
  }
  ~held_rows() {
    OS_global_lock_guard g;
    for (u32 i = 0; i < count_; ++i) unlock_stripe(locks_[i].start, locks_[i].length, locks_[i].unit, locks_[i].ld);
    background_stripe_lock_unit = saved_unit_;
  }
  held_rows(const held_rows&) = delete;
  held_rows& operator=(const held_rows&) = delete;

 private:
  struct lock {
    u8 unit;
    logical_data* ld;
    u64 start;
    u32 length;
  };
  static constexpr u32 kMaxUnits = 4;

  // Host requests of parity units always take or respect row locks.
  static bool always_locks(const logical_data* ld) {
    const u8 ft = ld->fault_tolerance;
    return ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID51 || ft == FT_RAID6;
  }

  static void wait_for_quiet_drive(u32 drive) {
    if (drive >= PDD_DRIVES) return;
    for (;;) {
      {
        OS_global_lock_guard g;
        if (!pdd[drive].queued && !__atomic_load_n(&pdd[drive].outstanding, __ATOMIC_ACQUIRE)) return;
      }
      OS_sleep(1);
    }
  }

  // Waits until no lock covers the rows, then takes them.
  static void take(const lock& l) {
    for (;;) {
      {
        OS_global_lock_guard g;
        if (!stripe_locked_internal(l.start, l.length, l.unit, l.ld)) {
          lock_stripe_internal(l.start, l.length, l.unit, 1, nullptr);
          return;
        }
      }
      OS_sleep(1);
    }
  }

  lock locks_[kMaxUnits]{};
  u32 count_ = 0;
  u8 saved_unit_;
};

// The drive's serial number without the blanks that pad it, terminated.
void serial_text(u32 drive, char* out, u32 size) {
  const u8* s = drive_params[drive].serial_number;
  const u32 n = sizeof drive_params[drive].serial_number;
  u32 at = 0;
  while (at < n && s[at] == ' ') ++at;
  u32 k = 0;
  while (at < n && s[at] && k + 1 < size) out[k++] = static_cast<char>(s[at++]);
  while (k && out[k - 1] == ' ') --k;
  out[k] = 0;
}

void report_failure(u32 drive, u32 path) {
  char serial[41];
  serial_text(drive, serial, sizeof serial);
  char where[32] = "";
  const drive_parms& p = drive_params[drive];
  if (p.box_index < SAS_REAL_BOXES)
    snprintf(where, sizeof where, "BOX %u BAY %u", p.box_index, p.phys_bay_in_box);
  sob_passfail(1, "Write/Read/Compare to D%03u [SN:%s] path = %u %s\n", drive, serial, path + 1, where);
}

void set_active_path(PALDeviceInfo_t* d, u32 path) {
  OS_global_lock_guard g;
  d->ActivePath = static_cast<u8>(path);
}

struct drive_run {
  u32 drive;
  u64 block;
  bool wide;
  u32 size;
  physical_request* request;
};

u32 transfer(const drive_run& r, bool write, void* buffer) {
  vmk_Memset(r.request, 0, sizeof *r.request);
  const u8 op = write ? (r.wide ? OP_WRITE_16 : OP_WRITE_10) : (r.wide ? OP_READ_16 : OP_READ_10);
  return internal_command2(op, 0, r.drive, r.request, r.block, buffer, r.size);
}

// Tests one drive on each of its paths with its blocks kept and put back:
// the result code, and the path of a failure in *failed_path.
u32 test_drive(const drive_run& r, const u8* pattern, u8* readback, u8* kept, u32* failed_path) {
  PALDeviceInfo_t* d = &pPALMGR->PALDeviceInfo[r.drive];
  const u8 path_map = d->PathMap;
  const u32 paths = path_map ? path_map : 1;
  u32 first = 0;
  while (!(paths >> first & 1)) ++first;
  u32 code = SAS_PASSED;
  {
    held_rows rows(r.drive, r.block, r.size / BLOCK_BYTES);
    set_active_path(d, first);
    *failed_path = first;
    if (transfer(r, false, kept)) {
      code = SAS_READ_FAILED;  // nothing written
    } else {
      for (u32 p = first; p < PAL_MAX_PATHS && code == SAS_PASSED; ++p) {
        if (!(paths >> p & 1)) continue;
        *failed_path = p;
        set_active_path(d, p);
        if (transfer(r, true, const_cast<u8*>(pattern)))
          code = SAS_WRITE_FAILED;
        else if (transfer(r, false, readback))
          code = SAS_READ_FAILED;
        else if (std::memcmp(pattern, readback, r.size) != 0)
          code = SAS_MISCOMPARE;
      }
      if (transfer(r, true, kept)) {
        UART_Print("SAS Pattern Test: could not restore D%03u blocks 0x%llX-0x%llX\n", r.drive,
                   static_cast<unsigned long long>(r.block),
                   static_cast<unsigned long long>(r.block + r.size / BLOCK_BYTES - 1));
        if (code == SAS_PASSED) code = SAS_WRITE_FAILED;
      }
    }
  }
  OS_global_lock_guard g;
  d->PathMap = path_map;
  return code;
}

u32 count_devices() {
  u32 n = 0;
  for (u32 i = FindNextDevice(0xFFFF, kPresentAnyType, nullptr); i != 0xFFFF && n < kMaxDevices;
       i = FindNextDevice(i, kPresentAnyType, nullptr))
    ++n;
  return n;
}

void run_and_record(u8 test_id, u16 subtest, u32 pattern, u32 passes) {
  u32 code = count_devices() ? PatternTest(pattern, kTestBlocks, passes) : SAS_NO_DRIVE;
  sob_passfail(code != 0, "SAS Pattern Test, error = %u (0x%02X)\n", code, code);
  diag_add_result(test_id, static_cast<u8>(code), subtest);
}

}  // namespace

void fill_pattern_buffers(u32 subtest, u8* sas, u8* sata, u32 size) {
  vmk_Memset(sas, 0, size);
  vmk_Memset(sata, 0, size);
  switch (subtest) {
    case 1:
      Gen_JTPAT(sas, size, 0, GEN_JTPAT_ONLY, 0);
      Gen_JTPAT(sata, size, 1, GEN_JTPAT_ONLY, 0);
      break;
    case 2:
      return;
    case 4:
      Gen_JTPAT(sas, size, 0, 0, 0);
      Gen_JTPAT(sata, size, 1, 0, 0);
      break;
    case 8:
      Gen_Two_Dword_Pattern(sas, size, 0, static_cast<u64>(kD10_2) << 32 | kD10_2, 1);
      Gen_Two_Dword_Pattern(sata, size, 1, static_cast<u64>(kD10_2) << 32 | kD10_2, 1);
      break;
    case 16:
      Gen_JTPAT(sas, size, 0, GEN_JTPAT_D10_2_TAIL, kD10_2);
      Gen_JTPAT(sata, size, 1, GEN_JTPAT_D10_2_TAIL, kD10_2);
      break;
    default:
      return;
  }
  repeat_unit(sas, size, kSasUnit);
  repeat_unit(sata, size, kSataUnit);
}

void Gen_JTPAT(u8* buffer, u32 size, u32 sata_form, u32 flags, u32 tail) {
  const u32 unit = sata_form ? kSataUnit : kSasUnit;
  if (!buffer || size < unit) return;
  start_form(sata_form);
  const bool only = flags & 0xFFFF, d10_2 = flags >> 16;
  u32 data = 0;
  for (u32 k = 0; k < unit / 4; ++k) {
    if (only || k < JTPAT_DWORDS)
      data = jtpat[k % JTPAT_DWORDS] ^ next_mask();
    else if (d10_2)
      data = tail ^ next_mask();
    store(buffer, k, data, sata_form);
  }
}

void Gen_Two_Dword_Pattern(u8* buffer, u32 size, u32 sata_form, u64 dwords, u32 scramble_flag) {
  const u32 unit = sata_form ? kSataUnit : kSasUnit;
  if (!buffer || size < unit) return;
  start_form(sata_form);
  const u32 pair[2] = {static_cast<u32>(dwords), static_cast<u32>(dwords >> 32)};
  for (u32 k = 0; k < unit / 4; ++k) {
    const u32 mask = next_mask();
    store(buffer, k, scramble_flag ? pair[k & 1] ^ mask : pair[k & 1], sata_form);
  }
}

u32 PatternTest(u32 subtest, u32 blocks, u32 passes) {
  const u32 size = blocks * BLOCK_BYTES;
  auto* sas = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, size));
  auto* sata = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, size));
  auto* readback = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, size));
  auto* kept = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, size));
  u32 code = SAS_PASSED;
  if (!sas || !sata || !readback || !kept || !blocks) {
    code = blocks ? SAS_NO_MEMORY : SAS_PASSED;
    passes = 0;
  } else {
    if (const char* line = pattern_name(subtest)) UART_Print("%s\n", line);
    fill_pattern_buffers(subtest, sas, sata, size);
  }
  physical_request* request = passes ? alloc_physical_request() : nullptr;
  u32 failed_drive = 0, failed_path = 0;
  for (u32 pass = 0; pass < passes && code == SAS_PASSED; ++pass) {
    for (u32 i = FindNextDevice(0xFFFF, kPresentAnyType, nullptr); i != 0xFFFF && code == SAS_PASSED;
         i = FindNextDevice(i, kPresentAnyType, nullptr)) {
      if (i >= MAX_DRIVES) break;
      const u64 capacity = drive_params[i].capacity;
      // A drive too small to hold the area below its reserved blocks is
      // left alone.
      if (capacity <= 2ull * blocks + kReservedBlocks) continue;
      const PALDeviceInfo_t& d = pPALMGR->PALDeviceInfo[i];
      const drive_run r{i, capacity - (2ull * blocks + kReservedBlocks), capacity > kLargestShortLba, size, request};
      code = test_drive(r, d.PALDeviceType == PAL_DEVICE_SATA ? sata : sas, readback, kept, &failed_path);
      failed_drive = i;
    }
  }
  if (request) free_physical_request(request);
  for (u8* b : {sas, sata, readback, kept})
    if (b) __mem_free(MEM_POOL_SHRAM, b);
  if (code != SAS_PASSED && code != SAS_NO_MEMORY) report_failure(failed_drive, failed_path);
  return code;
}

void diag_execute_SAS_test(u16 subtest, u32) {
  if (subtest != 2 && subtest != 4) {
    UART_Print("Invalid SAS Test: 0x%04X\n", subtest);
    diag_add_result(DIAG_TEST_SAS, DIAG_ERROR_INVALID, subtest);
    return;
  }
  run_and_record(DIAG_TEST_SAS, subtest, 4, subtest == 2 ? 25 : 1000);
}

void diag_execute_SAS_pattern_test(u16 subtest, u32 iterations) {
  if (subtest != 1 && subtest != 2 && subtest != 4 && subtest != 8 && subtest != 16) {
    UART_Print("Invalid SAS Pattern Test: 0x%04X\n", subtest);
    diag_add_result(DIAG_TEST_SAS_PATTERN, DIAG_ERROR_INVALID, subtest);
    return;
  }
  run_and_record(DIAG_TEST_SAS_PATTERN, subtest, subtest, iterations);
}
