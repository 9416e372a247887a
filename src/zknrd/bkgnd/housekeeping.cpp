// Drive housekeeping of the background task: the blink commands and their
// timer, the drive-test cycle the blink request may ask for, the self-test
// poll, the enclosure and temperature pass, the enclosure processors'
// console text, the per-drive pass, the drive temperature and wear checks,
// and the monitor pass.
#include "bkgnd/housekeeping.h"

#include <cstring>

#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "halapi/hal_timer.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/drive_cache_control.h"
#include "raid/layout.h"
#include "raid/stripe_lock.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/rng.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "tasks/disk_discovery.h"
#include "tasks/io_path.h"

// Read and written under the global lock, together with blink_start_time and drive_test_needed.
// The drive bytes are indexed by drive; bits 0x0E in a byte ask for the drive test, and duration
// is kept in ticks.
blink_record blink_data;
u32 blink_start_time;
// The drive mon_perf takes up next. 0 means a new pass begins; a value past the last usable drive
// makes the next call close the pass.
u32 bmp_physical_drive;

namespace {

// Times are in ticks of 10 ms: 24 * 3600 * 100 = 8640000. So a self-test is followed for three
// minutes, a drive's temperature is due after an hour at the latest, and the shorter period is one
// minute.
constexpr u32 kTicksPerDay = 8640000;
constexpr u32 kSelfTestTicks = 18000;
constexpr u32 kPollTicks = 360000;
constexpr u32 kAlarmPollTicks = 6000;
constexpr u64 kTestReservedBlocks = 65792;
constexpr u32 kTestWriteBlocks = 256;
constexpr u32 kAtiWrap = 5000;
constexpr u32 NVRAM_FLAGS = 332;
constexpr u8 NVRAM_NO_SELF_TEST_STOP = 0x0C;
constexpr u8 DEV_STATE_SELF_TEST_STOP = 0x80;
constexpr u32 DEVFLAG_SEP_TEXT = 1u << 11;
constexpr u32 MP_FAILURE_PREDICTED = 31;
constexpr u32 FAIL_DRIVE_TEST_WRITE = 59;
constexpr u32 kPerformanceRetries = 3;
constexpr u32 kNoDevice = 30;

u32 ps_test_direction;
// Counts the write tests over all drives. At 0 two random values are drawn; even counts then use
// the first and odd counts the second, until the count wraps at 5000.
u32 ati_counter;
u64 random_u64_a, random_u64_b;
u32 bmp_retries, last_spare_mp_time;
u8 mon_perf_quick_pass;
// Set by check_for_drive_overheated once it has the means to send its command;
// bkgnd_per_drive_pass consumes it to decide whether a sampling request has been served.
bool temperature_read;

bool present(u32 d) { return d < 32 && drive_present(d); }
bool sata(u32 d) { return PALDeviceType(d) == PAL_DEVICE_SATA; }
// Box and bay packed in one number for the event log: box 2, bay 5 gives 2 * 256 + 5 = 517.
u32 place(u32 d) { return static_cast<u32>(drive_box_index(d)) * 256 + drive_bay(d); }

// A waited command of the BKGND task with a request and buffer of its own.
struct command_space {
  physical_request* r = nullptr;
  u8* buffer = nullptr;
  // Does not wait for memory: if the pool is short, or the task has no logical request, the
  // members stay null. Callers must test ok() before using either member, and give up until a
  // later pass when it fails.
  explicit command_space(u32 bytes) {
    // Only a task with a logical request of its own sends commands.
    if (!get_thread_logical() || MEM_Avail(MEM_POOL_SHRAM) < bytes) return;
    buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, bytes));
    if (!buffer) return;
    vmk_Memset(buffer, 0, bytes);
    r = alloc_physical_request();
  }
  ~command_space() {
    // A request that internal_command_left_out reports is not returned to its pool, and its buffer
    // stays allocated with it.
    if (r && !internal_command_left_out(r)) free_physical_request(r);
    if (buffer && !(r && internal_command_left_out(r))) __mem_free(MEM_POOL_SHRAM, buffer);
  }
  bool ok() const { return r && buffer; }
};

// An ATA command through ATA PASS-THROUGH (16 or 12), PIO data in, 512 bytes.
u8 ata_read(u32 d, command_space& s, u8 opcode, u8 command, u8 features, u64 lba) {
  logical_request* l = get_thread_logical();
  internal_command_desc c{};
  c.opcode = opcode;
  c.sub_code = command;
  c.features = features;
  c.drive = static_cast<u16>(d);
  c.flags = ATA_PT_PIO_IN;
  c.wait = 1;
  c.count = 1;
  c.lba = lba;
  c.buffer = reinterpret_cast<uintptr_t>(s.buffer);
  c.length = 512;
  c.logical = l;
  c.physical = s.r;
  l->physical_count = 1;
  return static_cast<u8>(internal_command(&c));
}
constexpr u8 ATA_SMART = 0xB0, ATA_READ_LOG_EXT = 0x2F;
constexpr u8 SMART_READ_DATA = 0xD0, SMART_READ_THRESHOLDS = 0xD1, SMART_READ_LOG = 0xD5;
constexpr u64 SMART_SIGNATURE = 0xC24F00;  // LBA mid 0x4F, high 0xC2
constexpr u8 LOG_SCT_STATUS = 0xE0, LOG_WEAR = 0xB6, ATTRIBUTE_WEAR = 0xAD;

// The wear attribute of a SATA solid-state drive is at or below its
// threshold (a threshold of 0 never trips).
bool sata_wear_out(u32 d) {
  // Both SMART sectors hold 30 entries of 12 bytes from byte 2, with the attribute's number first.
  // Entry 1 starts at byte 14, so its threshold is byte 15 and its current value byte 17. The
  // value falls with wear: threshold 10 and value 10 report wear-out. A failed command or a
  // missing attribute gives false.
  command_space s(512);
  if (!s.ok()) return false;
  if (ata_read(d, s, OP_ATA_PASS_THROUGH_16, ATA_SMART, SMART_READ_THRESHOLDS, SMART_SIGNATURE) >= 4) return false;
  u8 threshold = 0;
  for (u32 i = 0; i < 30; ++i)
    if (s.buffer[2 + 12 * i] == ATTRIBUTE_WEAR) threshold = s.buffer[3 + 12 * i];
  vmk_Memset(s.buffer, 0, 512);
  if (ata_read(d, s, OP_ATA_PASS_THROUGH_16, ATA_SMART, SMART_READ_DATA, SMART_SIGNATURE) >= 4) return false;
  for (u32 i = 0; i < 30; ++i)
    if (s.buffer[2 + 12 * i] == ATTRIBUTE_WEAR) return threshold != 0 && s.buffer[5 + 12 * i] <= threshold;
  return false;
}

// Copies a fixed 40 bytes and adds the terminator itself, so the caller's array must have room for
// 41.
void serial_text(u32 d, char* out) {
  std::memcpy(out, drive_serial_number(d), 40);
  out[40] = 0;
}

// The two temperature messages, each printed once while it holds.
void temperature_messages(u32 d, bool over, u32 current, u32 limit, bool once, u32 highest, bool* overheated,
                          bool* previously) {
  // The flags in the drive's record come from the previous check, those behind the pointers from
  // this one; a message needs both clear. The caller stores the new flags at its end, so a drive
  // that cools down and heats up again is reported again. While a drive is too hot the second
  // message is held back, and it may follow once the drive has cooled.
  drive_parms* p = drive_record(d);
  char serial[41];
  serial_text(d, serial);
  if (over) {
    if (!p->overheated && !*overheated)
      UART_Print("D%03u (SN=%20s) is overheated (temp=%02uC, limit=%02uC)\n", d, serial, current, limit);
    *overheated = true;
  } else if (once) {
    if (!p->previously_overheated && !*previously)
      UART_Print("D%03u (SN=%20s) temperature once reached %02uC (limit=%02uC)\n", d, serial, highest, limit);
    *previously = true;
  }
}

// The background-scan results page: parameter 0's service time and the
// blocks the drive reassigned.
void background_scan_page(u32 d) {
  drive_parms* p = drive_record(d);
  command_space s(512);
  if (!s.ok()) return;
  u8 status = send_internal_command(d, OP_LOG_SENSE, 0x40 | 0x15, 0, s.buffer, 512, s.r);
  if (status >= 4) {
    // Sense key 5 is ILLEGAL REQUEST: the drive does not know the page. Clearing the flag keeps
    // mon_perf from asking for it again.
    if ((s.r->iop_sense_key & 0x0F) == 5) p->supported_log_page_flags = static_cast<u8>(p->supported_log_page_flags & ~0x04);
    return;
  }
  u32 end = 4u + get_be16(s.buffer + 2);
  // The length comes from the drive and may exceed what was transferred; parsing must not leave
  // the 512-byte buffer.
  if (end > 512) end = 512;
  // Each parameter has a four-byte header whose last byte is the length of what follows. The step
  // is at least 4 even for a length of 0, so the walk ends; the tests on end below keep a
  // parameter cut off by the cap from being read.
  for (u32 at = 4; at + 4 <= end;) {
    u32 code = get_be16(s.buffer + at), length = s.buffer[at + 3];
    const u8* param = s.buffer + at;
    if (code == 0 && at + 8 <= end) {
      p->bgms_service_time = get_be32(param + 4);
    } else if (code >= 1 && code <= 0x800 && at + 24 <= end) {
      u32 reassign = param[8] >> 4;
      if (reassign == 1 || reassign == 4 || reassign == 8) {
        u64 block = get_be64(param + 16);
        log_bad_block(d, block, block, 1, 68);
      }
    }
    at += 4 + length;
  }
}

// Drive-test write of one drive: read back and rewrite a range of a unit's
// data under the unit's stripe lock.
void drive_test_write(u32 d, u64 capacity) {
  // The two values last for 5000 tests, so the even and the odd tests come back to the same two
  // places on drives of equal capacity.
  if (ati_counter == 0) {
    random_u64_a = rand64();
    random_u64_b = rand64();
  }
  u64 value = (ati_counter & 1) ? random_u64_b : random_u64_a;
  ati_counter = (ati_counter + 1) % kAtiWrap;
  u64 block = value % (capacity - kTestReservedBlocks);
  logical_data* ld = nullptr;
  u32 unit = 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS && !ld; ++u) {
    logical_data* c = get_logical_data(u);
    // A unit with an expand queued or running is passed over, as its data may move between two
    // layouts. The first remaining unit on the drive whose data overlap the 256 blocks from the
    // chosen one is taken.
    if (!c || c->volume_state == VOL_STATE_UNUSED || expand_pending(u) || !record_holds_drive(c, d)) continue;
    if (c->drive_offset < block + kTestWriteBlocks && block < c->drive_offset + c->blocks_per_drive) {
      ld = c;
      unit = u;
    }
  }
  if (!ld) return;
  // The overlap may begin after the chosen block; the start then moves up to the unit's first
  // block, so that nothing in front of its data is rewritten.
  if (block < ld->drive_offset) block = ld->drive_offset;
  u32 strip = ld->distribution_factor ? ld->distribution_factor : 1u;
  // The range ends at the strip's end, the end of the unit's data or 256 blocks, whichever comes
  // first. With an offset of 1000, strips of 128 and block 1100, 100 blocks of the strip lie
  // behind, so 28 are tested.
  u64 in_strip = strip - (block - ld->drive_offset) % strip;
  u64 in_data = ld->drive_offset + ld->blocks_per_drive - block;
  u32 n = static_cast<u32>(in_strip < in_data ? in_strip : in_data);
  if (n > kTestWriteBlocks) n = kTestWriteBlocks;
  u8* buffer;
  while (!(buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, n * 512)))) OS_sleep(1);
  physical_request* r = alloc_physical_request();
  u8 saved_unit = background_stripe_lock_unit;
  u64 row = map_physical_block_to_stripe_logical_block(block, ld);
  u32 rows = ld->blocks_per_row ? ld->blocks_per_row : 1u;
  bool locked = false;
  {
    // The test for an existing lock and the taking of it share one hold of the global lock, so no
    // other task can take the row in between. A row already locked is not waited for: the drive's
    // test is skipped this time.
    OS_global_lock_guard g;
    background_stripe_lock_unit = static_cast<u8>(unit);
    if (!stripe_locked_internal(row, rows, static_cast<u8>(unit), ld)) {
      lock_stripe_internal(row, rows, static_cast<u8>(unit), 1, nullptr);
      locked = true;
    }
  }
  if (locked) {
    bool wide = block + n > 0xFFFFFFFFull;
    // The stripe lock spans the read and the write. Were it dropped between them, newer data could
    // reach the blocks and then be overwritten with the older contents. After a failed read
    // nothing is written; a failed write fails the drive.
    u8 status = send_internal_command(d, wide ? OP_READ_16 : OP_READ_10, ICMD_DATA_IN, 0, buffer, n * 512, r, block);
    if (status < 4) {
      status = send_internal_command(d, wide ? OP_WRITE_16 : OP_WRITE_10, ICMD_DATA_OUT, 0, buffer, n * 512, r, block);
      if (status >= 4) fail_drive(d, r, FAIL_DRIVE_TEST_WRITE);
    }
    OS_global_lock_guard g;
    unlock_stripe(row, rows, static_cast<u8>(unit), ld);
  }
  {
    OS_global_lock_guard g;
    // The expand uses this variable too (finish_expand points it at the expanding unit), so the
    // value found on entry is put back, whether or not the row was locked.
    background_stripe_lock_unit = saved_unit;
  }
  free_physical_request(r);
  __mem_free(MEM_POOL_SHRAM, buffer);
}

}  // namespace

u32 rand32(void) {
  u32 width = 0;
  for (u32 m = 0x7FFF; !(m & 0x80000000u); m <<= 1) ++width;
  u64 v = 0;
  for (u32 bits = 0; bits < 32; bits += width) v = v << width | static_cast<u32>(rand());
  return static_cast<u32>(v) ^ HAL_API_Timer_ReadLPTimer();
}
u64 rand64(void) {
  // Drawn in a statement of its own: within one expression the order of the two calls would not be
  // fixed.
  u64 high = rand32();
  return high << 32 | rand32();
}

// Bits 0x02 and 0x04 together pick a random block, 0x02 alone the first or the last, and otherwise
// the direction steps through thirds. For a capacity of 900, directions 0 to 5 give 0, 300, 600,
// 899, 600 and 300. Capacity 0 is answered first, since it would wrap the last block and divide by
// zero.
u64 drive_test_read_block(u8 bits, u32 direction, u64 capacity, u64 random) {
  if (!capacity) return 0;
  const u64 last = capacity - 1;
  if ((bits & 0x06) == 0x06) return random % capacity;
  if (bits & 0x02) return (direction & 1) ? last : 0;
  const u64 third = capacity / 3;
  switch (direction % 6) {
    case 0: return 0;
    case 1: return third;
    case 2: return third * 2;
    case 3: return last;
    case 4: return third * 2;
    default: return third;
  }
}

u32 bmic_blink_drive_leds(logical_request* request) {
  u32 total = bmic_host_bytes(request);
  // The extended offset has 16 bits and the list at most 32 bytes, so its end is at most 65535 +
  // 32 = 65567, within the cap of 65568.
  if (total > 0x10000 + 32) total = 0x10000 + 32;
  u8* host = static_cast<u8*>(bmic_alloc(total > sizeof(blink_record) ? total : sizeof(blink_record)));
  u32 sent = bmic_receive(request, host, total);
  blink_record b{};
  // Only what the host sent: a short buffer leaves the rest zero.
  std::memcpy(&b, host, sent < BLINK_LEGACY_BYTES ? sent : BLINK_LEGACY_BYTES);
  b.elapsed = 0;
  // The host counts tenths of a second, the timer ticks: 30 becomes 300.
  // bmic_sense_blinking_drive_leds converts back.
  b.duration *= 10;
  bool extended = false;
  // The extended drive list is used when it is named and lies wholly within the bytes received.
  // The sum is made in 32 bits so that a large offset cannot wrap and pass. Otherwise the legacy
  // bytes supply the drives.
  if (sent > BLINK_LEGACY_BYTES && b.extended_length <= 32 && b.extended_offset &&
      u32{b.extended_offset} + b.extended_length <= sent) {
    std::memcpy(b.drive, host + b.extended_offset, b.extended_length);
    extended = true;
  } else {
    b.extended_offset = 0;
  }
  if (!extended) std::memcpy(b.drive, b.legacy, sizeof b.drive);
  bool test = false;
  // Bit 0 alone does not start the test; any of the bits 0x02, 0x04 and 0x08 on any drive does.
  for (u8 v : b.drive) test = test || (v & 0x0E);
  {
    // Record, start time and test flag change together, so that bkgnd_blink_timer cannot measure
    // the new duration from the old start. The LEDs are updated after the lock is given back.
    OS_global_lock_guard g;
    blink_data = b;
    blink_start_time = OS_time_get();
    drive_test_needed = test ? 1 : 0;
  }
  bmic_free(host);
  for (u32 d = 0; d < 32 && d < PALMGR.total_slots; ++d) {
    const drive_parms* p = drive_record(d);
    if (p && p->drive_installed) update_drive_leds(d);
  }
  ses_drive_locate_led();
  return 1;
}

u32 bmic_sense_blinking_drive_leds(logical_request* request) {
  blink_record b;
  {
    OS_global_lock_guard g;
    // Works on a copy, so the fields rewritten for the host leave the running record alone and the
    // lock is not held during the transfer.
    b = blink_data;
  }
  b.extended_offset = static_cast<u16>(BLINK_LEGACY_BYTES);
  b.extended_length = 32;
  b.record_size = sizeof(blink_record);
  b.drive_offset = BLINK_LEGACY_BYTES;
  // From ticks to tenths of a second: 125 elapsed ticks are reported as 12. The product is made in
  // 64 bits, as a large tick count times 10 would overflow 32.
  b.duration = static_cast<u32>(u64{b.duration} * 10 / 100);
  b.elapsed = static_cast<u32>(u64{b.elapsed} * 10 / 100);
  std::memcpy(b.legacy, b.drive, sizeof b.legacy);
  bmic_send(request, &b, sizeof b);
  return 1;
}

void bkgnd_blink_timer(u32 now) {
  bool ended = false;
  {
    OS_global_lock_guard g;
    // A duration of 0 means that no timer runs; the drive bytes are then left as they are.
    if (!blink_data.duration) return;
    // The unsigned difference stays right when the tick counter wraps between start and now.
    u32 elapsed = now - blink_start_time;
    if (elapsed >= blink_data.duration) {
      blink_data.duration = 0;
      drive_test_needed = 0;
      vmk_Memset(blink_data.drive, 0, sizeof blink_data.drive);
      ended = true;
    }
    blink_data.elapsed = elapsed;
  }
  // Done after the lock is released; the record has already been cleared, so the update finds no
  // drive marked.
  if (ended) update_drive_leds_in_background();
}

void drive_test_cycle(void) {
  if (!get_thread_logical()) {
    drive_test_needed = 0;
    return;
  }
  u8 bits[32] = {};
  {
    OS_global_lock_guard g;
    // A snapshot: a blink command or the timer may change the record while the tests run, and this
    // cycle finishes with the bits it started with.
    for (u32 d = 0; d < 32; ++d) bits[d] = static_cast<u8>(blink_data.drive[d] & 0x0E);
  }
  for (u32 d = 0; d < 32; ++d) {
    const drive_parms* p = drive_record(d);
    if (!present(d) || !p) {
      // Clearing the bits of an absent drive lets the loops below use its record without testing
      // for null.
      bits[d] = 0;
      continue;
    }
    if (p->capacity <= kTestReservedBlocks - 1) bits[d] = static_cast<u8>(bits[d] & ~0x08);
  }
  physical_request* r = alloc_physical_request();
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 512));
  for (u32 d = 0; d < 32; ++d) {
    if (!(bits[d] & 0x06)) continue;
    u64 capacity = drive_record(d)->capacity;
    u64 block = drive_test_read_block(bits[d], ps_test_direction, capacity, rand64());
    ps_test_direction = (ps_test_direction + 1) % 6;
    // These opcodes are VERIFY(16) and VERIFY(10); the longer form is needed once the block
    // exceeds 32 bits. The result is not examined here.
    send_internal_command(d, block > 0xFFFFFFFFull ? 0x8F : 0x2F, 0, 0, buffer, 512, r, block);
  }
  ps_test_direction = ps_test_direction == 0 ? 1 : 0;
  __mem_free(MEM_POOL_SHRAM, buffer);
  free_physical_request(r);
  // The write tests follow once the shared request and buffer are back in their pools, as each
  // test allocates its own.
  for (u32 d = 0; d < 32; ++d)
    if (bits[d] & 0x08) drive_test_write(d, drive_record(d)->capacity);
}

void bkgnd_self_test_poll(u32 drive) {
  if (drive >= 32 || !dst_running[drive] || !present(drive)) return;
  command_space s(512);
  // Without memory the running mark stays set, so a later poll tries again.
  if (!s.ok()) return;
  u8 status = send_internal_command(drive, OP_LOG_SENSE, 0x40 | 0x10, 0, s.buffer, 24, s.r);
  if (status >= 4) {
    dst_running[drive] = 0;
    update_drive_leds(drive);
    return;
  }
  u32 got = 4u + get_be16(s.buffer + 2);
  // Byte 8 belongs to the newest entry of the self-test results page; a low half of 15 means the
  // test is still in progress. The drive is left alone then, up to 18000 ticks after the start.
  // After that, or with any other result, the test is treated as over.
  if (got > 8 && (s.buffer[8] & 0x0F) == 15 && OS_time_get() - dst_start_time[drive] <= kSelfTestTicks) return;
  dst_running[drive] = 0;
  send_internal_command(drive, OP_START_STOP_UNIT, SSU_IMMEDIATE, 0, nullptr, 0, s.r);
  if (!(local_nvram_contents[NVRAM_FLAGS] & NVRAM_NO_SELF_TEST_STOP)) {
    OS_global_lock_guard g;
    if (PALDeviceInfo_t* e = pal_device(drive)) e->DevState = static_cast<u8>(e->DevState | DEV_STATE_SELF_TEST_STOP);
  }
  update_drive_leds(drive);
}

void check_for_drive_overheated(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!present(drive) || !p || !(p->supported_log_page_flags & 0x08)) return;
  command_space s(512);
  if (!s.ok()) return;
  temperature_read = true;
  // Stamped before the command is sent, so a drive that fails it waits a full period as well. A
  // check that got no memory returns earlier, unstamped, and is due again at once.
  p->last_overheated_check_time = OS_time_get();
  const bool is_sata = sata(drive);
  u8 status = send_internal_command(drive, OP_LOG_SENSE, 0x40 | 0x2F, 0, s.buffer, 16, s.r);
  u32 n = status < 4 ? 4u + get_be16(s.buffer + 2) : 0;
  if (n > 16) n = 16;
  const u8* b = s.buffer;
  // The page must be Informational Exceptions (0x2F) with parameter 0 first. Later bytes are used
  // according to both the bytes received and the parameter's own length, as drives return forms of
  // different length.
  bool valid = n >= 9 && (b[0] & 0x3F) == 0x2F && get_be16(b + 4) == 0;
  bool over = false, previously = false;
  u8 asc = 0, ascq = 0;
  if (valid) {
    u8 length = b[7];
    asc = b[8];
    ascq = b[9];
    if (n >= 11 && length >= 4) p->current_temp = b[10];
    if (n >= 13 && length >= 5) {
      p->threshold_temp = b[11];
      p->max_temp = b[12];
    }
    if (!is_sata && n >= 14 && length > 5)
      p->threshold_temp = static_cast<s8>(b[13]) <= 0 ? 60 : b[13];
    if (asc == 0x5D) {
      mp_add(drive, MP_FAILURE_PREDICTED, 1);
      bool gauge = p->ssd_gas_gauge_flags & SSD_GAUGE;
      bool worn = gauge && (ascq == 0x73 || (is_sata && sata_wear_out(drive)));
      if (worn) {
        p->ssd_gas_gauge_flags = static_cast<u8>(p->ssd_gas_gauge_flags | SSD_WORN_OUT);
        log_event(4, 0, 4, drive, 55, configured(drive), spared(drive), place(drive));
      }
    }
    // Additional sense 0x0B/0x01 is the drive's own temperature warning. A failure prediction
    // (0x5D) counts as heat when the reading exceeds a nonzero limit: 65 against 60 does, 65
    // against 0 does not.
    bool hot = (asc == 0x0B && ascq == 1) || (asc == 0x5D && n >= 12 && length >= 4 && b[11] && b[11] < b[10]);
    bool once = n >= 13 && length >= 5 && b[11] && b[11] < b[12];
    temperature_messages(drive, hot, b[10], b[11], once, b[12], &over, &previously);
  }
  // Asks the drive's failure counter and not just this page, so an earlier prediction keeps the
  // flags set; the qualifier is then 0 unless this page reports 0x5D again.
  if (mp_get(drive, MP_FAILURE_PREDICTED, 0)) {
    predictive_failure_service_needed = 1;
    p->predictive_failure_detected = 1;
    p->predictive_failure_save_tray_data = 1;
    p->predictive_failure_ascq = asc == 0x5D ? ascq : 0;
  }
  if (is_sata) {
    vmk_Memset(s.buffer, 0, 512);
    // SMART READ LOG takes the log's number in the low LBA byte, so the address sent is 0xC24FE0.
    // The readings replace those taken from the page above.
    if (ata_read(drive, s, 0xA1, ATA_SMART, SMART_READ_LOG, SMART_SIGNATURE | LOG_SCT_STATUS) < 4) {
      // The bytes are signed. A negative current temperature is stored as 255 and not judged, a
      // negative highest becomes 0, and a limit of 0 or less becomes 55.
      u32 current = static_cast<s8>(s.buffer[200]) < 0 ? 255 : s.buffer[200];
      u32 highest = static_cast<s8>(s.buffer[204]) < 0 ? 0 : s.buffer[204];
      u32 limit = static_cast<s8>(s.buffer[205]) <= 0 ? 55 : s.buffer[205];
      p->current_temp = static_cast<u8>(current);
      p->max_temp = static_cast<u8>(highest);
      p->threshold_temp = static_cast<u8>(limit);
      if (current < 255)
        temperature_messages(drive, limit < current, current, limit, limit < highest, highest, &over, &previously);
    }
  }
  // Stored last, since temperature_messages compares against the previous check's flags, possibly
  // twice for a SATA drive.
  p->overheated = over ? 1 : 0;
  p->previously_overheated = previously ? 1 : 0;
}

void check_ssd_drive_usage(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!present(drive) || !p || (p->ssd_gas_gauge_flags & (SSD_GAUGE | SSD_NO_READING)) != SSD_GAUGE) return;
  command_space s(512);
  if (!s.ok()) return;
  bool valid;
  if (sata(drive)) {
    valid = ata_read(drive, s, OP_ATA_PASS_THROUGH_16, ATA_READ_LOG_EXT, 0, LOG_WEAR) < 4 && s.buffer[0] == LOG_WEAR;
  } else {
    u8 status = send_internal_command(drive, OP_LOG_SENSE, 0x40 | 0x36, 0, s.buffer, 260, s.r);
    // A length of at least 30 covers the last field read below, bytes 28 and 29.
    valid = status < 4 && 4u + get_be16(s.buffer + 2) >= 30 && (s.buffer[0] & 0x3F) == 0x36;
  }
  u32 hours = 0, usage = 0;
  if (valid && s.buffer[4] == 0) {
    hours = get_be16(s.buffer + 18);
    usage = get_be16(s.buffer + 26);
    if (get_be16(s.buffer + 28) == 0xFFFF) {
      p->ssd_gas_gauge_flags = static_cast<u8>(p->ssd_gas_gauge_flags | SSD_NO_READING);
      // The drive gives no reading: the flag makes later calls return at the top, and the raised
      // top bit marks the stored usage.
      usage |= 0x8000;
    }
  }
  // No event is logged, and no reported flag set, before startup discovery completes, so a
  // threshold passed earlier is still reported afterwards.
  if (startup_discovery_complete && !(p->ssd_gas_gauge_flags & (SSD_WORN_OUT | SSD_NO_READING))) {
    u8& f = p->ssd_gas_gauge_flags;
    // Usage counts hundredths of a percent. Each threshold has its own flag and is logged once; a
    // first reading of 9850 logs both this event and the one for 95 percent.
    if (usage >= 9800 && !(f & SSD_REPORTED_98)) {
      log_event(4, 1, 3, drive, 2, 1, place(drive), 0);
      f = static_cast<u8>(f | SSD_REPORTED_98);
    }
    if (usage >= 9500 && !(f & SSD_REPORTED_95)) {
      log_event(4, 1, 3, drive, 5, 1, place(drive), 0);
      f = static_cast<u8>(f | SSD_REPORTED_95);
    }
    // Projects the life from the wear so far: 1000 hours at 50 percent (5000) give 2000 in total,
    // so 1000 hours or 41 whole days remain and the event is logged. At 25 percent, 125 days
    // remain and it is not. Usage 0 is excluded before the division.
    if (usage && hours > 23 && (hours * 10000 / usage - hours) / 24 < 57 && !(f & SSD_REPORTED_DAYS)) {
      log_event(4, 1, 3, drive, 56, 0, place(drive), 0);
      f = static_cast<u8>(f | SSD_REPORTED_DAYS);
    }
  }
  p->power_on_hours = static_cast<u16>(hours);
  p->ssd_percentage_used = static_cast<u16>(usage);
}

void bkgnd_ssd_usage_check(void) {
  for (u32 d = 0; d < 32; ++d) {
    const drive_parms* p = drive_record(d);
    if (p && (p->ssd_gas_gauge_flags & (SSD_GAUGE | SSD_NO_READING)) == SSD_GAUGE) check_ssd_drive_usage(d);
  }
}

void bkgnd_enclosure_pass(u32 now) {
  ses_check_status_page(0);
  const bool blade = board_is_in_storage_blade() != 0;
  for (u32 box = 0; box < 16; ++box) {
    const sas_enclosure_box& e = sas_enclosure[box];
    if (!e.in_use || (e.flags & 0x40)) continue;
    enclosure_drive_overheated_check(box);
    // Outside a storage blade only boxes with this flag have their drives checked, each at most
    // once a minute; in a blade every spun-up drive of the box is checked on each pass.
    if (!(e.flags & 0x02) && !blade) continue;
    for (u32 i = 0; i < e.bay_count; ++i) {
      u32 d = e.first_bay_index + i;
      const drive_parms* p = drive_record(d);
      if (!p || p->isDriveSpunDown) continue;
      if (blade || now - p->last_overheated_check_time > kAlarmPollTicks) check_for_drive_overheated(d);
    }
  }
  if (IoPathVars.diags_options & (1u << 22))
    for (u32 box = 0; box < 16; ++box) {
      const sas_enclosure_box& e = sas_enclosure[box];
      if (e.in_use && e.protocol == ENCL_MGMT_SES && !e.debug_page_pending) ses_debug_page(box, e.active_sep, 1);
    }
}

void bkgnd_sep_message_dump(u32) {
  if (allow_sep_sob != 1) return;
  for (u32 box = 0; box < 16; ++box) {
    if (!sas_enclosure[box].in_use) continue;
    for (u32 slot = 0; slot < 2; ++slot) {
      io_module_slot& m = sas_enclosure[box].io_module[slot];
      u32 device = m.sep_index;
      // A slot with a recorded read failure is passed over, so one failed dump stops further
      // attempts while the count stays nonzero.
      if (device >= kNoDevice || m.status_read_failures) continue;
      const PALDeviceInfo_t* e = pal_device(device);
      if (!e || !e->InUse || e->PALDeviceType != PAL_DEVICE_SEP || !(e->DevFlags & DEVFLAG_SEP_TEXT) ||
          !non_disk_device_present(device))
        continue;
      command_space s(1024);
      if (!s.ok()) continue;
      bool failed = false;
      for (u8 id = 0; id < 2 && !failed; ++id) {
        vmk_Memset(s.buffer, 0, 1024);
        u8 status = send_internal_command(device, 0x3C, 0x02, id, s.buffer, 1024, s.r);
        if (status >= 4 && s.r->iop_error != 0x22) {
          failed = true;
          break;
        }
        if (!s.buffer[0]) continue;
        char text[1024];
        u32 n = 0;
        // Stops at the first zero or after 1023 characters, which leaves room for the terminator;
        // carriage returns are dropped.
        for (u32 i = 0; i < 1023 && s.buffer[i]; ++i)
          if (s.buffer[i] != '\r') text[n++] = static_cast<char>(s.buffer[i]);
        text[n] = 0;
        // Held over the heading, the text and the closing message so that the dump stays in one
        // piece.
        OS_global_lock_guard g;
        UART_Print("Start SEP SOB (device=D%03u buffer_id=%u)\n", device, id);
        sob_put_data(n, text);
        UART_Print("End SEP SOB\n");
      }
      if (failed) ++m.status_read_failures;
    }
  }
}

void bkgnd_per_drive_pass(void) {
  const u32 now = OS_time_get();
  const u32 asked = ps_bkgnd_sampling_control();
  const u32 interval = orlin_command_fetch_interval();
  for (u32 d = 0; d < 32; ++d) {
    drive_parms* p = drive_record(d);
    if (!present(d) || !p) continue;
    if (p->isDriveSpunDown) continue;
    const PALDeviceInfo_t* e = pal_device(d);
    bool domain = e && e->External;
    bool wanted = (asked & (domain ? (1u << 21) : (1u << 20))) && interval;
    // An interval of 12000 gives 11500 ticks, one of 3000 is raised to 6000 and gives 5500. Drives
    // without a sampling request are still checked after an hour.
    u32 period = (interval > kAlarmPollTicks ? interval : kAlarmPollTicks) - 500;
    if ((wanted && now - p->last_overheated_check_time > period) || now - p->last_overheated_check_time > kPollTicks)
      check_for_drive_overheated(d);
  }
  // The request is cleared only if a check has got as far as sending its command since the last
  // pass, be it from here, the enclosure pass or mon_perf; otherwise it stands for the next pass.
  if (temperature_read) ps_clear_bkgnd_sampling_control();
  temperature_read = false;
}

// Handles one drive per call and keeps its place in bmp_physical_drive, so the background task
// must call it repeatedly to finish a pass. Spun-down drives are included when more than a day has
// passed since they last were, or when they never were; that time is stamped at the end of the
// pass, so the choice holds throughout.
void mon_perf(void) {
  const u32 now = OS_time_get();
  const bool spares_due = !last_spare_mp_time || now - last_spare_mp_time > kTicksPerDay;
  u32 d = bmp_physical_drive;
  for (; d < 32; ++d) {
    const drive_parms* p = drive_record(d);
    if (present(d) && p && (!p->isDriveSpunDown || spares_due)) break;
  }
  if (d >= 32) {
    // A cursor above 0 means drives were handled and the pass is closed. At 0 no usable drive
    // exists, so the request itself is dropped.
    if (bmp_physical_drive > 0) {
      performance_task(8, 0, 0);
      if (spares_due) last_spare_mp_time = last_mp_time ? last_mp_time : now;
    } else {
      mon_perf_needed = 0;
      mon_perf_after_hotplug = 0;
    }
    mon_perf_running = 0;
    bmp_physical_drive = 0;
    return;
  }
  if (bmp_physical_drive == 0) {
    mon_perf_running = 1;
    mon_perf_quick_pass = 1;
    // Cleared at the start, not the end, so a request made during the pass leads to another one.
    mon_perf_needed = 0;
    mon_perf_after_hotplug = 0;
  }
  check_for_drive_overheated(d);
  const drive_parms* p = drive_record(d);
  if (configured(d) && (p->supported_log_page_flags & 0x04)) background_scan_page(d);
  // A result of ~0u leaves the cursor on the drive for the next call. After three such retries the
  // fourth failure moves on, so one drive cannot hold up the pass.
  if (performance_task(1, mon_perf_quick_pass, d) != ~0u || ++bmp_retries > kPerformanceRetries) {
    bmp_physical_drive = d + 1;
    bmp_retries = 0;
  } else {
    bmp_physical_drive = d;
  }
}
