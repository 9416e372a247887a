// Rapid parity initialisation: the per-drive entries, the probe of what a
// drive can take (UNMAP, WRITE SAME or plain writes), the commands chained
// from the completion path, the background step that refills the queues
// and keeps the checkpoint, the end of a unit's initialisation, and the
// halts, additions, removals and deletions the rest of the firmware asks
// for.
#include "bkgnd/rpi.h"

#include <cstring>
#include <initializer_list>

#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/sg.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "parse/event_log.h"
#include "raid/drive_queue.h"
#include "raid/layout.h"
#include "raid/reset_recovery.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "ris/vol_state.h"
#include "tasks/neighbour_services.h"
#include "tasks/task.h"

// Per-drive state shared by the background pass and the completion path. An entry whose unit is
// RPI_NO_UNIT is free; that holds once RPI_init has run, which is why serves() tests
// rpi_initialized before it reads one. start and end bound the drive's data area, current is the
// next block to issue, and outstanding counts the commands queued but not yet completed.
rpi_entry RPI_info[RPI_ENTRIES];
// For each unit, the drive whose entry ended with commands still in flight, or kNoDrive. While a
// drive is noted, RPI_complete_request leaves the unit's end to RPI_complete_unit_in_bkgnd, which
// clears the note.
u32 RPI_unit_cmplt_later[64];
u8 rpi_initialized;
// Stops new commands for the whole controller, apart from the per-drive halted flags: RPI_halt and
// RPI_resume change it when called with RPI_NO_UNIT.
u8 rpi_global_halt;
// The first block of each command in flight, with ~0 marking a free slot. Commands may complete
// out of order, so rpi_checkpoint_of needs these as well as current to find the lowest block not
// yet known to be written.
u64 rpi_in_flight[RPI_DRIVES][RPI_MAX_DEPTH];

// Models qualified for UNMAP and WRITE SAME. No drive this machine is built
// with is listed: its SATA adapter translates neither command, so its
// drives get plain writes. Not constant, so that tests can list a model.
rpi_qualified_model rpi_unmap_models[10] = {{nullptr, nullptr}};
rpi_qualified_model rpi_write_same_models[120] = {{nullptr, nullptr}};

namespace {

constexpr u32 kZeroBufferBytes = 262144;
constexpr u32 kZeroBufferEntries = 4;
// 4 x 262144 = 1048576 bytes: one command's scatter list names the same zero buffer up to four
// times, so 1 MiB is written from 256 KiB of memory.
constexpr u32 kPlainBytes = kZeroBufferBytes * kZeroBufferEntries;  // 1 MiB a command
// Small enough for the two-byte block count of the 10-byte WRITE SAME.
constexpr u32 kWriteSameBlocks = 16384;
// The largest count that fits the four-byte field of an UNMAP block descriptor.
constexpr u64 kUnmapBlocks = 0xFFFFFFFFull;
constexpr u64 kUnmapBlocksSata = 524288;
constexpr u64 kLimit32 = 0xFFFFFFFFull;
constexpr u32 kTimeout = 60;
constexpr u32 kCheckpointTicks = 30001;
// Must not be below RPI_DRIVES: RPI_complete_unit_in_bkgnd recognises a unit without a noted drive
// by that bound alone.
constexpr u32 kNoDrive = 32;
constexpr u8 SRF_INIT_COMPLETE = 0x01, SRF_RPI = 0x80;
constexpr u8 SA_CTL_REINIT = 0x40;
constexpr u8 DCF_FAIL_PREDICTIVE_STAND_INS = 0x80;
constexpr u32 FAIL_RPI_COMMAND = 43, FAIL_PREDICTIVE_AT_END = 55;
// The ATA Information page carries the 512 bytes of IDENTIFY data from byte 60, so 60 + 512 = 572
// bytes are read.
constexpr u32 kVpdAtaInfo = 0x89, kVpdAtaInfoBytes = 572, kIdentifyAt = 60;

// Null until zero_buffer() first succeeds. issue() reads it directly, so the buffer has to be
// obtained before a plain write is built.
void* write_zero_buffer;
void* ws_data_buffer;
u32 last_checkpoint;
// False until RPI_start first finds a drive to serve; that pass starts the checkpoint interval and
// does not save.
bool checkpoint_clock;

rpi_entry& entry(u32 d) { return RPI_info[d]; }
bool serves(u32 d) { return d < RPI_DRIVES && rpi_initialized && entry(d).unit != RPI_NO_UNIT; }

// A unit number out of range gives null, so callers need just the null test.
logical_data* unit_record(u32 unit) { return unit < MAX_LOGICAL_UNITS ? get_logical_data(unit) : nullptr; }
bool parity_level(const logical_data* ld) {
  return ld->fault_tolerance == FT_RAID4 || ld->fault_tolerance == FT_RAID5 || ld->fault_tolerance == FT_RAID6;
}
// The member at list position i and the drive standing in for it.
u32 member(const logical_data* ld, u32 i) { return ld->drive_list[i]; }
// The map is indexed by drive number, not by list position. A member that maps to itself has no
// other drive standing in for it.
u32 mapped(const logical_data* ld, u32 i) { return ld->spare_map[ld->drive_list[i]]; }

// A member (or the drive it maps to) serves another unit's initialisation:
// that drive, else kNoDrive.
u32 busy_member(const logical_data* ld, u32 unit) {
  for (u32 i = 0; i < listed_drives(ld); ++i)
    for (u32 d : {member(ld, i), mapped(ld, i)})
      if (serves(d) && entry(d).unit != unit) return d;
  return kNoDrive;
}

// Says that the whole range has been issued, not that it has been written: callers that need the
// latter also test outstanding. An ended entry, with all three positions at zero, counts as done.
bool drive_done(u32 d) { return entry(d).current >= entry(d).end; }

// Every member serving this unit is done with nothing in flight.
bool all_members_done(const logical_data* ld, u32 unit, u32 except = kNoDrive) {
  // Drives without an entry for this unit are passed over, so the answer is also true when no
  // member serves it. end_entry uses except to ask about the others while its own drive still has
  // commands in flight.
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u32 d = mapped(ld, i);
    if (d == except || d >= RPI_DRIVES || entry(d).unit != unit) continue;
    if (!drive_done(d) || entry(d).outstanding) return false;
  }
  return true;
}

void print_entry(const char* what, u32 d, u32 unit) {
  const rpi_entry& e = entry(d);
  UART_Print("RPI %s on D%03u for U%02u, start=0x%08X, current=0x%08X, end=0x%08X\n", what, d, unit,
             static_cast<u32>(e.start), static_cast<u32>(e.current), static_cast<u32>(e.end));
}

// Ends the drive's entry; notes it for the background task when commands
// are still in flight and the unit's other members are done.
void end_entry(u32 d, u32 unit, const logical_data* ld) {
  // The callers hold the global lock. outstanding is left as it is, so that commands still in
  // flight can count it down when they complete.
  rpi_entry& e = entry(d);
  print_entry("end", d, unit);
  // Worked out before the entry is cleared. A null record, as RPI_delete_unit passes, means the
  // unit is never noted for a later end.
  bool late = e.outstanding && ld && all_members_done(ld, unit, d);
  e.unit = RPI_NO_UNIT;
  e.flags = static_cast<u8>(e.flags & ~(RPI_FLAG_WRITE_SAME | RPI_FLAG_UNMAP));
  e.start = e.end = e.current = 0;
  if (late && unit < MAX_LOGICAL_UNITS) RPI_unit_cmplt_later[unit] = d;
}

// A pending unit owns no entries. It is started by RPI_complete_unit once none of its members is
// busy, or by RPI_init after a restart.
void queue_unit(u32 unit, logical_data* ld) {
  ld->srf = static_cast<u8>(ld->srf | SRF_RPI);
  UART_Print("RPI start for unit U%02u has been queued\n", unit);
  change_volume_state(unit, VOL_STATE_RPI_PENDING);
}

// The end-of-initialisation marking of members standing in through the map
// that predicted their failure.
void fail_predicted_stand_ins(const logical_data* ld) {
  if (!global_ris || !(global_ris->ctlr.drive_cfg_flags & DCF_FAIL_PREDICTIVE_STAND_INS)) return;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u32 m = member(ld, i), d = mapped(ld, i);
    const drive_parms* p = drive_record(d);
    // Passes over members that stand for themselves and drives that are absent, have no predicted
    // failure logged or may not be marked failed at present.
    if (m == d || d >= RPI_DRIVES || !p || !drive_present(d) || !p->predictive_failure_logged ||
        !can_mark_drive_failed(d))
      continue;
    OS_global_lock_guard g;
    // Just leaves a note: the next RPI_start pass sees the flag and calls fail_drive from the
    // background task.
    entry(d).flags = static_cast<u8>(entry(d).flags | RPI_FLAG_FAIL);
    entry(d).fail_reason = FAIL_PREDICTIVE_AT_END;
  }
}

// The zero buffer, taken once and kept; null when the shared pool cannot
// give it.
void* zero_buffer() {
  if (write_zero_buffer) return write_zero_buffer;
  // A shortage is found before allocating and reported as null. Nothing is remembered then, so the
  // next RPI_start pass tries again.
  if (MEM_Avail(MEM_POOL_SHRAM) < kZeroBufferBytes) return nullptr;
  void* b = __mem_alloc(MEM_POOL_SHRAM, 1, kZeroBufferBytes);
  if (b) vmk_Memset(b, 0, kZeroBufferBytes);
  write_zero_buffer = b;
  return b;
}
void* same_block() {
  if (!ws_data_buffer) {
    ws_data_buffer = __mem_alloc(MEM_POOL_SHRAM, 1, 512);
    if (ws_data_buffer) vmk_Memset(ws_data_buffer, 0, 512);
  }
  return ws_data_buffer;
}

void set_sg(physical_request* r, u32 i, const void* address, u32 bytes) {
  u64 a = reinterpret_cast<uintptr_t>(address);
  r->physical_transfer.sg[i] = sg_descriptor{static_cast<u32>(a), static_cast<u32>(a >> 32), bytes, 0};
}

// The request's firmware fields for a command of the drive's entry.
void prepare(physical_request* r, u32 d) {
  // Clears the old command and scatter list too. When a completed request is reused, anything it
  // carries, such as the UNMAP list address, must be taken out first.
  vmk_Memset(r, 0, sizeof *r);
  r->originator_code = ORIG_RPI;
  r->operation_type = DISK_OPERATION;
  r->drive = static_cast<u8>(d);
  r->actual_drive = static_cast<u16>(d);
  r->timeout_value = kTimeout;
  r->physical_transfer.sg_ptr = r->physical_transfer.sg;
}

void note_in_flight(u32 d, u64 block) {
  // The slots suffice as long as the drive has at most RPI_MAX_DEPTH commands in flight, which the
  // depth checks in RPI_start and RPI_complete_request keep to. A block that finds no free slot is
  // not recorded.
  for (u64& s : rpi_in_flight[d])
    if (s == ~0ull) {
      s = block;
      return;
    }
}
void clear_in_flight(u32 d, u64 block) {
  // Matches on the first block. One that is not in the table, because the slots were reset
  // meanwhile, changes nothing.
  for (u64& s : rpi_in_flight[d])
    if (s == block) {
      s = ~0ull;
      return;
    }
}

// Builds the drive's next command into r and queues it; false when nothing
// could be built. Global lock held.
bool issue(u32 d, physical_request* r, u8* unmap_list) {
  // rpi_build_command picks the command and its length; the operation code it wrote then decides
  // which data the scatter list describes. Once queued, the request belongs to the drive queue
  // until RPI_complete_request gets it back.
  rpi_entry& e = entry(d);
  const drive_parms* p = drive_record(d);
  if (!p || e.current >= e.end) return false;
  prepare(r, d);
  u32 block_size = p->block_size ? p->block_size : 512;
  u32 n = rpi_build_command(r, e.flags, p->capacity, block_size, e.current, e.end - e.current, unmap_list);
  if (!n) return false;
  if (r->cdb[0] == 0x42) {
    // The one data buffer that belongs to a single command. It travels with the request and is
    // freed by free_command or reused for the next chunk.
    set_sg(r, 0, unmap_list, 24);
    r->physical_transfer.sg_count = 1;
    r->physical_transfer.bytes_to_transfer = 24;
  } else if (r->cdb[0] == 0x41 || r->cdb[0] == 0x93) {
    set_sg(r, 0, same_block(), block_size);
    r->physical_transfer.sg_count = 1;
    r->physical_transfer.bytes_to_transfer = block_size;
  } else {
    u32 bytes = n * block_size, i = 0;
    // Each piece points at the same zeros. With 512-byte blocks, 2048 blocks give four pieces of
    // 262144 bytes; a last command of 700 blocks is 358400 bytes and gives 262144 + 96256.
    for (u32 left = bytes; left; ++i) {
      u32 piece = left < kZeroBufferBytes ? left : kZeroBufferBytes;
      set_sg(r, i, write_zero_buffer, piece);
      left -= piece;
    }
    r->physical_transfer.sg_count = i;
    r->physical_transfer.bytes_to_transfer = bytes;
  }
  r->physical_transfer.flags = TRANSFER_TO_DRIVE;
  // The completion path needs the first block to free the in-flight slot, and to step current back
  // when the adapter ended the command.
  r->block = e.current;
  // Slot, position and count are all updated before the request is queued, so even a very quick
  // completion finds them in place.
  note_in_flight(d, e.current);
  e.current += n;
  ++e.outstanding;
  queue_elevator_request(r);
  return true;
}

// The drive's queue holds nothing but its initialisation's commands.
bool only_rpi_queued(u32 d) {
  // Compares all commands waiting at or sent to the drive with those counted in the entry. With 4
  // outstanding here, a total of 4 means no other work, while 5 means another request shares the
  // drive.
  return pdd[d].queued + __atomic_load_n(&pdd[d].outstanding, __ATOMIC_RELAXED) <= entry(d).outstanding;
}

bool wants_unmap_buffer(u8 flags) { return flags & RPI_FLAG_UNMAP; }

// Queues up to `slots` commands for the drive.
void fill(u32 d, u32 slots) {
  for (; slots; --slots) {
    if (drive_done(d)) return;
    physical_request* r = alloc_physical_request();
    // The request and the list are allocated before the global lock is taken, and given back below
    // when they turn out not to be needed.
    u8* list = wants_unmap_buffer(entry(d).flags) ? static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 24)) : nullptr;
    bool sent;
    {
      OS_global_lock_guard g;
      // The entry may have ended since RPI_start looked at it, so the unit is tested again under
      // the lock.
      sent = entry(d).unit != RPI_NO_UNIT && issue(d, r, list);
    }
    if (!sent) {
      // The list is freed on its own because the request never came to carry it, so free_command
      // would not find it.
      if (list) __mem_free(MEM_POOL_SHRAM, list);
      free_physical_request(r);
      return;
    }
  }
}

void free_command(physical_request* r) {
  // Only the UNMAP list belongs to the request; the zero buffers of the other commands are shared
  // and stay allocated.
  if (r->cdb[0] == 0x42 && r->physical_transfer.sg_count) {
    const sg_descriptor& s = r->physical_transfer.sg[0];
    __mem_free(MEM_POOL_SHRAM, reinterpret_cast<void*>(static_cast<uintptr_t>(s.address_low | u64{s.address_high} << 32)));
  }
  free_physical_request(r);
}

// The first unit in state RPI_ONGOING that the drive belongs to or spares.
u32 unit_of_drive(u32 d) {
  // Used when a command completes after its drive's entry has ended and the entry no longer names
  // a unit.
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = unit_record(u);
    if (ld && ld->volume_state == VOL_STATE_RPI_ONGOING && (record_holds_drive(ld, d) || spare_for_unit(d, u))) return u;
  }
  return RPI_NO_UNIT;
}

bool unit_in_flight(u32 unit) {
  for (u32 d = 0; d < RPI_DRIVES; ++d)
    if (entry(d).unit == unit && entry(d).outstanding) return true;
  return false;
}

void halt_bits(u32 unit, bool set) {
  // The global switch and the per-drive flags are independent: lifting the global halt does not
  // release a unit that was halted by its own number.
  if (unit == RPI_NO_UNIT) {
    rpi_global_halt = set ? 1 : 0;
    return;
  }
  const logical_data* ld = unit_record(unit);
  if (!ld) return;
  OS_global_lock_guard g;
  for (u32 i = 0; i < listed_drives(ld); ++i)
    for (u32 d : {member(ld, i), mapped(ld, i)})
      if (d < RPI_DRIVES)
        entry(d).flags = static_cast<u8>(set ? entry(d).flags | RPI_FLAG_HALTED : entry(d).flags & ~RPI_FLAG_HALTED);
}

// Waits until no unit under way in the range has a command in flight.
void wait_in_flight(u32 unit) {
  // RPI_NO_UNIT waits for all units under way. The halt has to be set before this is called, since
  // otherwise each completion could queue a further command and the wait might not end.
  for (;;) {
    bool busy = false;
    for (u32 u = 0; u < MAX_LOGICAL_UNITS && !busy; ++u) {
      if (unit != RPI_NO_UNIT && u != unit) continue;
      const logical_data* ld = unit_record(u);
      busy = ld && ld->volume_state == VOL_STATE_RPI_ONGOING && unit_in_flight(u);
    }
    // When the tasks are told to stop, this returns although commands may still be in flight.
    if (!busy || tasks_told_to_stop()) return;
    OS_sleep(1);
  }
}

// The drive's model and revision as its INQUIRY data gives them.
u32 probe_qualified(u32 d, const rpi_qualified_model* table) {
  const drive_parms* p = drive_record(d);
  if (!p) return 0;
  // Standard INQUIRY data holds the 16-byte product name at byte 16 and the 4-byte revision at
  // byte 32, neither with a terminator; the fifth byte here supplies one.
  char revision[5] = {};
  std::memcpy(revision, p->inquiry_data + 32, 4);
  return rpi_model_qualified(table, reinterpret_cast<const char*>(p->inquiry_data + 16), 16, revision);
}

}  // namespace

// A null prefix ends the table. The model text has no terminator, so its length is checked before
// the prefix is compared.
u32 rpi_model_qualified(const rpi_qualified_model* table, const char* model, u32 model_length, const char* revision) {
  for (; table && table->model_prefix; ++table) {
    u32 n = static_cast<u32>(std::strlen(table->model_prefix));
    if (n > model_length || std::memcmp(model, table->model_prefix, n) != 0) continue;
    // The revisions are compared as four raw bytes: "A002" passes a minimum of "A001", "A000" does
    // not. A row that fails does not end the search, so a later row may still accept the model.
    if (std::memcmp(revision, table->min_revision, 4) >= 0) return 1;
  }
  return 0;
}

// Prefers UNMAP, then WRITE SAME, then plain writes, and returns how many blocks the command
// covers, 0 when none are left. The caller advances by that count. UNMAP also needs a list buffer;
// without one the choice falls through to the next kind.
u32 rpi_build_command(physical_request* r, u8 flags, u64 capacity, u32 block_size, u64 block, u64 left,
                      u8* unmap_list) {
  u8* c = r->cdb;
  vmk_Memset(c, 0, sizeof r->cdb);
  if (!left) return 0;
  const bool sata = flags & RPI_FLAG_SATA, big = capacity > kLimit32;
  if ((flags & RPI_FLAG_UNMAP) && unmap_list) {
    u64 cap = sata ? kUnmapBlocksSata : kUnmapBlocks;
    u32 n = static_cast<u32>(left < cap ? left : cap);
    c[0] = 0x42;
    // The parameter list is 24 bytes long: an 8-byte header and one 16-byte block descriptor.
    c[8] = 24;
    r->cdb_length = 10;
    vmk_Memset(unmap_list, 0, 24);
    // The first length does not count its own two bytes, hence 22 for a 24-byte list. The second
    // is the 16 bytes of the single descriptor, which holds the first block in 8 bytes and the
    // count in 4.
    put_be(unmap_list, 22, 2);
    put_be(unmap_list + 2, 16, 2);
    put_be(unmap_list + 8, block, 8);
    put_be(unmap_list + 16, n, 4);
    return n;
  }
  if (flags & RPI_FLAG_WRITE_SAME) {
    u32 n = static_cast<u32>(left < kWriteSameBlocks ? left : kWriteSameBlocks);
    // The 10-byte form has a four-byte block address, so drives beyond 32-bit capacity need the
    // 16-byte one; SATA drives get the 16-byte form at any size.
    if (sata || big) {
      c[0] = 0x93;
      put_be(c + 2, block, 8);
      put_be(c + 10, n, 4);
      r->cdb_length = 16;
    } else {
      c[0] = 0x41;
      put_be(c + 2, block, 4);
      put_be(c + 7, n, 2);
      r->cdb_length = 10;
    }
    return n;
  }
  // Plain writes: the scatter list covers 1 MiB, so the count follows the
  // block size.
  u32 most = kPlainBytes / (block_size ? block_size : 512);
  // 1048576 / 512 allows 2048 blocks a command, 1048576 / 4096 allows 256. The last command takes
  // whatever is left.
  u32 n = static_cast<u32>(left < most ? left : most);
  if (big || block + n > kLimit32) {
    c[0] = 0x8A;
    put_be(c + 2, block, 8);
    put_be(c + 10, n, 4);
    r->cdb_length = 16;
  } else {
    c[0] = 0x2A;
    put_be(c + 2, block, 4);
    put_be(c + 7, n, 2);
    r->cdb_length = 10;
  }
  return n;
}

// Finds the block below which all serving members have been written, so a restart from there may
// repeat some writes but skips none. RPI_save_progress calls it with the global lock held.
u64 rpi_checkpoint_of(const logical_data* ld, u32 unit) {
  if (!ld) return 0;
  u64 least = ~0ull, start = ld->drive_offset;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u32 d = mapped(ld, i);
    if (d >= RPI_DRIVES || entry(d).unit != unit) continue;
    u64 low = entry(d).current;
    // With current at 6144 and commands in flight at 2048 and 4096, the result is 2048, even if a
    // command at a higher block has already completed. Free slots hold ~0 and never lower it.
    for (u64 s : rpi_in_flight[d])
      if (s < low) low = s;
    if (low < least) least = low;
  }
  // No member serves the unit, so there is nothing to measure and the saved position stands.
  if (least == ~0ull) return ld->rpi_checkpoint;
  return least < start ? start : least;
}

void RPI_init(void) {
  {
    OS_global_lock_guard g;
    // Brings the tables to their idle values before any unit is resumed; zero alone would not do,
    // as free units, drives and slots each have their own marker.
    for (rpi_entry& e : RPI_info) {
      e = rpi_entry{};
      e.unit = RPI_NO_UNIT;
    }
    for (u32& u : RPI_unit_cmplt_later) u = kNoDrive;
    for (auto& f : rpi_in_flight)
      for (u64& s : f) s = ~0ull;
    // Set before the units are visited, because busy_member finds no busy drive while this is
    // zero, and units sharing a drive would then all be started.
    rpi_initialized = 1;
    checkpoint_clock = false;
  }
  if (!global_ris) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = unit_record(u);
    if (!ld || (ld->volume_state != VOL_STATE_RPI_ONGOING && ld->volume_state != VOL_STATE_RPI_PENDING)) continue;
    // A member marked as rebuilding does not have what the others had written up to the
    // checkpoint, so the whole unit starts again from its data start.
    for (u32 i = 0; i < listed_drives(ld); ++i)
      if (ld->unit_drive_state[member(ld, i)] == DRIVE_REBUILDING) ld->rpi_checkpoint = ld->drive_offset;
    // Units are taken in number order: the first to claim a shared drive starts, and later ones
    // that contain it wait as pending.
    if (busy_member(ld, u) != kNoDrive)
      queue_unit(u, ld);
    else
      RPI_init_unit(u);
  }
}

void RPI_init_unit(u32 unit) {
  logical_data* ld = unit_record(unit);
  if (!ld) return;
  const u64 start = ld->drive_offset, end = start + ld->blocks_per_drive;
  u64 current = ld->rpi_checkpoint;
  // Keeps a stale checkpoint inside the data area. With start 2048 and end 10048, a checkpoint of
  // 0 becomes 2048 and one of 20000 becomes 10048.
  if (current < start) current = start;
  if (current > end) current = end;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u32 d = mapped(ld, i);
    if (d >= RPI_DRIVES) continue;
    const drive_parms* p = drive_record(d);
    {
      OS_global_lock_guard g;
      rpi_entry& e = entry(d);
      e.flags = static_cast<u8>(e.flags & ~RPI_FLAG_HALTED);
      // An absent drive gets no entry, so it is not waited for when the unit's end is judged. Its
      // halted flag has been cleared all the same.
      if (!drive_present(d) || !p) continue;
      bool sata = PALDeviceType(d) == PAL_DEVICE_SATA;
      e.unit = unit;
      e.flags = static_cast<u8>((e.flags & ~(RPI_FLAG_SATA | RPI_FLAG_WRITE_SAME | RPI_FLAG_UNMAP)) |
                                (sata ? RPI_FLAG_SATA : 0) | ((p->support_flags & 1) ? RPI_FLAG_WRITE_SAME : 0) |
                                ((p->support_flags & 2) ? RPI_FLAG_UNMAP : 0));
      // SATA drives take one command at a time; the others start at full depth, which the
      // completion path lowers when other work shows up.
      e.depth = sata ? 1 : RPI_MAX_DEPTH;
      e.outstanding = 0;
      e.start = start;
      e.end = end;
      e.current = current;
      for (u64& s : rpi_in_flight[d]) s = ~0ull;
      ld->unit_drive_state[member(ld, i)] = DRIVE_OK;
    }
    print_entry("start", d, unit);
  }
  ld->srf = static_cast<u8>(ld->srf | SRF_RPI);
  change_volume_state(unit, VOL_STATE_RPI_ONGOING);
  UART_Print("RPI for unit U%02u has been started\n", unit);
}

void RPI_handle_unit_request(u32 unit) {
  logical_data* ld = unit_record(unit);
  auto eligible = [&] {
    if (ld && ld->volume_state == VOL_STATE_OK && parity_level(ld)) return true;
    UART_Print("U%02u is not capable of RPI because the volume is not eligible (not OKAY or not Parity based)\n", unit);
    return false;
  };
  if (!eligible()) return;
  // Every way into an initialisation passes here while the unit still
  // takes I/O (a queued unit, and one resumed at load, took none since):
  // the cache gives up the unit's lines now, written first, so that no
  // flush lands on the zeros and no host read finds the data they replace.
  // The unit may change while its lines are written.
  if (!flush_and_invalidate_cache_for_volume(unit) || !eligible()) return;
  // A new request starts at the data start, whatever an earlier unit of the
  // same number left in the record.
  ld->rpi_checkpoint = ld->drive_offset;
  // The checkpoint above is set before this test because a queued unit also starts from it,
  // whenever its turn comes.
  u32 busy = busy_member(ld, unit);
  if (busy != kNoDrive) {
    UART_Print("U%02u is capable of RPI but it contains D%03u which is currently undergoing RPI for another unit\n",
               unit, busy);
    queue_unit(unit, ld);
    return;
  }
  RPI_init_unit(unit);
}

// Answers without changing anything: 0 when the unit could start now, 1 when it would have to wait
// for a busy drive, ~0 when it is not eligible.
u32 RPI_check_unit_capability(u32 unit) {
  logical_data* ld = unit_record(unit);
  if (!ld || !global_ris || ld->volume_state != VOL_STATE_OK || !parity_level(ld)) {
    if (unit < MAX_LOGICAL_UNITS && global_ris)
      UART_Print("U%02u is not capable of RPI because the volume is not eligible (not OKAY or not Parity based)\n",
                 unit);
    return ~0u;
  }
  u32 busy = busy_member(ld, unit);
  if (busy != kNoDrive) {
    UART_Print("U%02u is capable of RPI but it contains D%03u which is currently undergoing RPI for another unit\n",
               unit, busy);
    return 1;
  }
  return 0;
}

void RPI_check_drive_capability(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p) return;
  // Bit 0 stands for WRITE SAME and bit 1 for UNMAP; RPI_init_unit and RPI_add_drive turn them
  // into entry flags. They are cleared before any early return, so a drive that is gone or no
  // longer qualifies keeps no old answer.
  p->support_flags &= ~3u;
  if (!drive_present(drive)) return;
  u8 type = PALDeviceType(drive);
  if (type != PAL_DEVICE_SATA && type != PAL_DEVICE_SAS) return;
  // Only a listed model may use what it supports: the others are not asked.
  const bool may_unmap = probe_qualified(drive, rpi_unmap_models) != 0;
  const bool may_same = probe_qualified(drive, rpi_write_same_models) != 0;
  if ((!may_unmap && !may_same) || !get_thread_logical()) return;
  physical_request* r = alloc_physical_request();
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 1024));
  bool write_same = false, unmap = false;
  if (type == PAL_DEVICE_SAS) {
    // The supported operation codes, all-commands form: the length first.
    auto rsoc = [&](u32 length) {
      vmk_Memset(r->cdb, 0, sizeof r->cdb);
      r->cdb[0] = 0xA3;
      r->cdb[1] = 0x0C;
      put_be(r->cdb + 6, length, 4);
      return send_internal_command(drive, 0xA3, 0, 0, buffer, length, r);
    };
    vmk_Memset(buffer, 0, 1024);
    if (rsoc(4) < 4) {
      // The first four bytes give the length of the descriptors that follow, not counting
      // themselves. A value of 800 makes 804 bytes to fetch; anything beyond the 1024-byte buffer
      // is cut off.
      u32 total = get_be32(buffer) + 4;
      if (total > 1024) total = 1024;
      vmk_Memset(buffer, 0, 1024);
      if (total > 4 && rsoc(total) < 4) {
        // A descriptor is 8 bytes, or 20 when bit 1 of its byte 5 says that a 12-byte timeout
        // descriptor follows. The bound keeps a truncated last descriptor from being read past the
        // end.
        for (u32 at = 4; at + 8 <= total; at += (buffer[at + 5] & 0x02) ? 20 : 8) {
          u8 op = buffer[at];
          write_same = write_same || op == 0x41 || op == 0x93;
          unmap = unmap || op == 0x42;
        }
      }
    }
    if (unmap) {
      vmk_Memset(buffer, 0, 32);
      // Bit 6 of byte 14 promises that unmapped blocks read as zeros. Without it UNMAP would leave
      // the members with unknown contents and the parity would not be bound to match.
      unmap = send_internal_command(drive, OP_SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16, 0, buffer, 32, r) < 4 &&
              (buffer[14] & 0x40);
    }
  } else {
    vmk_Memset(buffer, 0, kVpdAtaInfoBytes > 1024 ? 1024 : kVpdAtaInfoBytes);
    if (send_internal_command(drive, OP_INQUIRY, kVpdAtaInfo, 0, buffer, kVpdAtaInfoBytes, r) >= 4) {
      UART_Print("Inquiry to SATA drive D%03u for VPD page to get ATA info failed.\n", drive);
    } else {
      // Word 206 bit 0 says that SCT commands are supported and bit 2 that SCT Write Same is; both
      // are needed.
      write_same = (ata_word(buffer + kIdentifyAt, 206) & 0x05) == 0x05;
      // Word 169 bit 0 is TRIM support. In word 69, bit 14 promises the same data on each read
      // after TRIM and bit 5 that this data is zeros, hence the mask 0x4020 and the test for both
      // bits.
      unmap = (ata_word(buffer + kIdentifyAt, 169) & 0x01) && (ata_word(buffer + kIdentifyAt, 69) & 0x4020) == 0x4020;
    }
  }
  if (unmap && may_unmap) p->support_flags |= 2;
  if (write_same && may_same) p->support_flags |= 1;
  __mem_free(MEM_POOL_SHRAM, buffer);
  free_physical_request(r);
}

// One background pass: it carries out the drive failures noted elsewhere, tops up the queue of
// each drive that may run, and saves the checkpoints when the interval is over. Between passes the
// completion path keeps the commands going by itself.
void RPI_start(void) {
  if (!global_ris || abnormal_volume_state || !rpi_initialized) return;
  bool served = false;
  for (u32 d = 0; d < RPI_DRIVES; ++d) {
    rpi_entry& e = entry(d);
    if (e.flags & RPI_FLAG_FAIL) {
      u32 reason = e.fail_reason;
      {
        OS_global_lock_guard g;
        // The flags byte is also changed on the completion path, so the bit is taken out under the
        // lock. It is cleared before fail_drive so that one failure is handled once.
        e.flags = static_cast<u8>(e.flags & ~RPI_FLAG_FAIL);
      }
      if (reason == FAIL_PREDICTIVE_AT_END) save_performance_data_locked(d);
      fail_drive(d, nullptr, reason);
    }
    if (e.unit == RPI_NO_UNIT) continue;
    const logical_data* ld = unit_record(e.unit);
    if (!ld || ld->volume_state == VOL_STATE_FAILED || (e.flags & RPI_FLAG_HALTED) || rpi_global_halt) continue;
    served = true;
    u32 slots;
    {
      OS_global_lock_guard g;
      // Restores the depth that RPI_complete_request cut to 1 while other requests used the drive.
      // SATA drives stay at 1.
      if (e.depth < RPI_MAX_DEPTH && only_rpi_queued(d) && !(e.flags & RPI_FLAG_SATA)) e.depth = RPI_MAX_DEPTH;
      // After such a cut, depth can be 1 with 3 commands still outstanding; the test then gives 0
      // slots, where the plain subtraction would wrap to a huge number.
      slots = e.depth > e.outstanding ? e.depth - e.outstanding : 0;
    }
    if (!slots || drive_done(d)) continue;
    // A drive with nothing in flight is asked whether it is ready before it gets work; if it is
    // not, it is left until the next pass.
    if (e.outstanding == 0) {
      if (!get_thread_logical()) continue;
      physical_request* r = alloc_physical_request();
      u8 status = test_unit_ready(d, r);
      free_physical_request(r);
      if (status) continue;
    }
    // Only plain writes need the shared zeros, so drives using UNMAP or WRITE SAME go on even when
    // that memory is short.
    if (!(e.flags & (RPI_FLAG_UNMAP | RPI_FLAG_WRITE_SAME)) && !zero_buffer()) {
      sob_alert("Unable to allocate memory (SHRAM, %uB) for RPI operation\n", kZeroBufferBytes);
      continue;
    }
    fill(d, slots);
  }
  if (!served) return;
  u32 now = OS_time_get();
  if (!checkpoint_clock) {
    checkpoint_clock = true;
    last_checkpoint = now;
    return;
  }
  // The unsigned difference stays right when the clock wraps: from 0xFFFFFF00 to 0x100 it is 512.
  if (now - last_checkpoint < kCheckpointTicks) return;
  last_checkpoint = now;
  RPI_save_progress();
}

void RPI_save_progress(void) {
  if (!global_ris) return;
  bool any = false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = unit_record(u);
    if (!ld || ld->volume_state != VOL_STATE_RPI_ONGOING) continue;
    // Held for one unit at a time, so that current and the in-flight slots are read as one state.
    // The save itself comes after the loop, once for all units and outside this lock.
    OS_global_lock_guard g;
    ld->rpi_checkpoint = rpi_checkpoint_of(ld, u);
    any = true;
  }
  if (any) save_ris();
}

// Keeps a drive busy without the background task: a good completion turns its own request into the
// drive's next command. Otherwise the request is freed, and the last completion of a unit ends its
// initialisation.
void RPI_complete_request(physical_request* r) {
  const u32 d = r->drive;
  if (d >= RPI_DRIVES) {
    free_command(r);
    return;
  }
  u32 unit;
  bool again = false, finished = false;
  {
    OS_global_lock_guard g;
    rpi_entry& e = entry(d);
    unit = e.unit != RPI_NO_UNIT ? e.unit : unit_of_drive(d);
    // The count may already have been reset by a new start of the entry, so it is kept from going
    // below zero.
    if (e.outstanding) --e.outstanding;
    clear_in_flight(d, r->block);
    const logical_data* ld = unit_record(unit);
    bool good = r->driver_status < 4;
    if (good && drive_present(d)) {
      // Other requests are on the drive, so its initialisation falls back to one command at a time
      // until RPI_start finds the drive free of them again.
      if (!only_rpi_queued(d)) e.depth = 1;
      if (e.unit != RPI_NO_UNIT && !drive_done(d) && ld && ld->volume_state != VOL_STATE_FAILED &&
          !(e.flags & RPI_FLAG_HALTED) && !rpi_global_halt && e.outstanding < e.depth) {
        u8* list = nullptr;
        // The address is read out now because issue() wipes the request before building the next
        // command into it.
        if (r->cdb[0] == 0x42 && r->physical_transfer.sg_count) {
          const sg_descriptor& s = r->physical_transfer.sg[0];
          list = reinterpret_cast<u8*>(static_cast<uintptr_t>(s.address_low | u64{s.address_high} << 32));
        }
        // The request (and its parameter list) carries the next chunk.
        if ((e.flags & RPI_FLAG_UNMAP) && !list) list = nullptr;
        again = issue(d, r, list);
      }
    } else if (!good && drive_present(d) && e.unit != RPI_NO_UNIT && drive_adapter_away(d)) {
      // Ended by the drive's adapter (its controller reset with the
      // command in flight, or cannot reach the drive): the range is
      // written again once the drive can be reached. The host is kept off
      // the unit until its initialisation ends, so nothing of its data is
      // there to lose.
      if (r->block < e.current) e.current = r->block;
    } else if (!good && drive_present(d) && e.unit != RPI_NO_UNIT) {
      // The failure is only noted here; RPI_start calls fail_drive later, outside this completion.
      e.flags = static_cast<u8>(e.flags | RPI_FLAG_FAIL);
      e.fail_reason = FAIL_RPI_COMMAND;
    }
    // Judged after this command has been counted off, so the unit ends with the completion that
    // leaves no serving member with work or commands. A noted late drive hands that decision to
    // the background task.
    if (!again && good && unit < MAX_LOGICAL_UNITS && ld && ld->volume_state == VOL_STATE_RPI_ONGOING)
      finished = all_members_done(ld, unit) && RPI_unit_cmplt_later[unit] == kNoDrive;
  }
  // The request is queued again and no longer belongs to this function, so it must be neither read
  // nor freed.
  if (again) return;
  free_command(r);
  if (finished) RPI_complete_unit(unit);
}

void RPI_complete_unit(u32 unit) {
  logical_data* ld = unit_record(unit);
  if (!ld) return;
  {
    OS_global_lock_guard g;
    // Frees the unit's entries before anything else: the search for waiting units below would
    // otherwise still find their shared drives busy.
    for (u32 i = 0; i < listed_drives(ld); ++i)
      for (u32 d : {member(ld, i), mapped(ld, i)}) {
        if (d >= RPI_DRIVES) continue;
        entry(d).flags = static_cast<u8>(entry(d).flags & ~RPI_FLAG_HALTED);
        if (entry(d).unit == unit) end_entry(d, unit, ld);
      }
  }
  {
    OS_global_lock_guard g;
    ld->srf = static_cast<u8>((ld->srf & ~SRF_RPI) | SRF_INIT_COMPLETE);
    ld->sa_ctl = static_cast<u8>(ld->sa_ctl & ~SA_CTL_REINIT);
    ld->no_acc_yet_zones_read = 0;
    ld->no_acc_yet_zones_write = 0;
    change_volume_state(unit, VOL_STATE_OK);
    update_logical_unit_state(unit);
  }
  UART_Print("RPI for unit U%02u has been completed\n", unit);
  log_event(5, 2, 0, unit, 0, 0, 0, 0);
  fail_predicted_stand_ins(ld);
  // The state is read again because update_logical_unit_state and the calls after it may have
  // moved the unit on from VOL_STATE_OK.
  if (ld->volume_state == VOL_STATE_NEEDS_REBUILD) rebuild_needed = 1;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* w = unit_record(u);
    // busy_member is asked afresh for each unit, so if two waiting units share a drive, the lower
    // number starts and the other stays pending.
    if (w && w->volume_state == VOL_STATE_RPI_PENDING && busy_member(w, u) == kNoDrive) RPI_init_unit(u);
  }
  save_ris();
  update_drive_leds(65535);
}

void RPI_complete_unit_in_bkgnd(void) {
  if (!rpi_initialized) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    // Entries of kNoDrive fail the bound below, so units without a noted drive are skipped.
    u32 d = RPI_unit_cmplt_later[u];
    if (d >= RPI_DRIVES) continue;
    logical_data* ld = unit_record(u);
    // The drive has joined the same unit again and still has work, so the note is kept for a later
    // pass.
    if (ld && ld->volume_state == VOL_STATE_RPI_ONGOING && entry(d).unit == u &&
        (entry(d).outstanding || !drive_done(d)))
      continue;
    if (ld && ld->volume_state == VOL_STATE_RPI_ONGOING && entry(d).outstanding) continue;
    OS_sleep(10);
    // Cleared whether or not the unit is ended here, which lets the completion path end it from
    // now on.
    RPI_unit_cmplt_later[u] = kNoDrive;
    bool self = false;
    if (ld)
      for (u32 i = 0; i < listed_drives(ld); ++i) self = self || (member(ld, i) == d && mapped(ld, i) == d);
    // Ends the unit only if the noted drive is a listed member standing for itself and nobody else
    // has work left.
    if (ld && self && ld->volume_state == VOL_STATE_RPI_ONGOING && all_members_done(ld, u)) RPI_complete_unit(u);
  }
}

u32 RPI_add_drive(u32 drive, u32 unit) {
  logical_data* ld = unit_record(unit);
  if (!ld || drive >= RPI_DRIVES) return 0;
  // A pending unit has no entries yet, so marking the drive good is enough: RPI_init_unit gives it
  // an entry when the unit starts.
  if (ld->volume_state == VOL_STATE_RPI_PENDING) {
    ld->unit_drive_state[drive] = DRIVE_OK;
    return 1;
  }
  if (ld->volume_state != VOL_STATE_RPI_ONGOING) return 0;
  {
    OS_global_lock_guard g;
    rpi_entry& e = entry(drive);
    if (e.unit != RPI_NO_UNIT)
      UART_Print("RPI add drive has D%03u still with unit under RPI U%02u (possible spare replacement?)\n", drive,
                 e.unit);
    const drive_parms* p = drive_record(drive);
    bool sata = PALDeviceType(drive) == PAL_DEVICE_SATA;
    e.unit = unit;
    // Replaces the whole flags byte, so a halt or a noted failure left from the drive's earlier
    // use goes too.
    e.flags = static_cast<u8>((sata ? RPI_FLAG_SATA : 0) | ((p && (p->support_flags & 1)) ? RPI_FLAG_WRITE_SAME : 0) |
                              ((p && (p->support_flags & 2)) ? RPI_FLAG_UNMAP : 0));
    e.depth = sata ? 1 : RPI_MAX_DEPTH;
    e.start = e.current = ld->drive_offset;
    e.end = ld->drive_offset + ld->blocks_per_drive;
    ld->unit_drive_state[drive] = DRIVE_OK;
    // The added drive begins at the data start while the others carry on from where they are, so
    // the unit's saved position must go back with it.
    ld->rpi_checkpoint = ld->drive_offset;
  }
  update_drive_leds(drive);
  return 1;
}

void RPI_remove_drive(u32 drive, u32 unit) {
  if (drive >= RPI_DRIVES || !rpi_initialized) return;
  OS_global_lock_guard g;
  rpi_entry& e = entry(drive);
  // RPI_NO_UNIT removes the drive from whichever unit it serves; a given unit must match the
  // entry, otherwise nothing happens.
  if (e.unit == RPI_NO_UNIT || (unit != RPI_NO_UNIT && e.unit != unit)) return;
  u32 u = e.unit;
  end_entry(drive, u, unit_record(u));
}

// The flag goes up first, so that completions stop chaining new commands and the wait can come to
// an end.
void RPI_halt(u32 unit) {
  halt_bits(unit, true);
  wait_in_flight(unit);
}

// Sends nothing itself: with the queues drained no completion is left to chain from, so the next
// RPI_start pass gets the drives going again.
void RPI_resume(u32 unit) { halt_bits(unit, false); }

void RPI_delete_unit(u32 unit) {
  logical_data* ld = unit_record(unit);
  if (!ld || !rpi_initialized) return;
  bool involved = false;
  for (u32 d = 0; d < RPI_DRIVES; ++d) involved = involved || entry(d).unit == unit;
  // The flag in the record catches a unit that is still queued and so has no entry.
  if (!involved && !(ld->srf & SRF_RPI)) return;
  // Done before the lock is taken, because the wait for the commands in flight sleeps.
  RPI_halt(unit);
  {
    OS_global_lock_guard g;
    for (u32 i = 0; i < listed_drives(ld); ++i)
      for (u32 d : {member(ld, i), mapped(ld, i)}) {
        if (d >= RPI_DRIVES) continue;
        entry(d).flags = static_cast<u8>(entry(d).flags & ~RPI_FLAG_HALTED);
        // The null record keeps end_entry from noting a late end for a unit that is being deleted.
        if (entry(d).unit == unit) end_entry(d, unit, nullptr);
      }
    ld->srf = static_cast<u8>(ld->srf & ~SRF_RPI);
    surface_reinitialize(ld);
    change_volume_state(unit, VOL_STATE_OK);
    update_logical_unit_state(unit);
  }
  fail_predicted_stand_ins(ld);
  if (ld->volume_state == VOL_STATE_NEEDS_REBUILD) rebuild_needed = 1;
  save_ris();
}

u32 RPI_undergoing_in_drive(u32 drive) { return serves(drive) ? 1 : 0; }

// Compares the next blocks to issue and ignores commands in flight, so the result can be ahead of
// the checkpoint. On a tie the first drive in the list is reported. Without a unit record it
// returns ~0 and kNoDrive.
u64 RPI_find_least_drive_progress(u32 unit, u32* drive) {
  const logical_data* ld = unit_record(unit);
  u64 least = ~0ull;
  u32 at = kNoDrive;
  if (ld && rpi_initialized && listed_drives(ld)) {
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      u32 d = mapped(ld, i);
      if (d < RPI_DRIVES && entry(d).unit == unit && entry(d).current < least) {
        least = entry(d).current;
        at = d;
      }
    }
    // No member serves the unit yet (it waits for another unit's
    // initialisation): it will start from its checkpoint, so that is how
    // far it got, not the end.
    if (at == kNoDrive) {
      const u64 start = ld->drive_offset, end = start + ld->blocks_per_drive;
      least = ld->rpi_checkpoint < start ? start : ld->rpi_checkpoint > end ? end : ld->rpi_checkpoint;
    }
  }
  if (drive) *drive = at;
  return least;
}

// Also 1 when no member has an entry for the unit, since there is then nothing left to wait for.
u32 RPI_check_complete(u32 unit) {
  const logical_data* ld = unit_record(unit);
  if (!ld) return 0;
  return all_members_done(ld, unit) ? 1 : 0;
}

void RPI_show_status(void) {
  UART_Print("\n  RPI status:\n");
  bool any = false;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS && global_ris; ++u) {
    const logical_data* ld = unit_record(u);
    if (!ld) continue;
    if (ld->volume_state == VOL_STATE_RPI_PENDING) {
      UART_Print("    U%02u: Queued for RPI\n", u);
      any = true;
    } else if (ld->volume_state == VOL_STATE_RPI_ONGOING) {
      u32 at = kNoDrive;
      u64 least = RPI_find_least_drive_progress(u, &at);
      u64 end = ld->drive_offset + ld->blocks_per_drive;
      // With drive_offset 2048 and 10000 blocks per drive, end is 12048; a slowest drive at 5048
      // leaves 7000. A position at or past the end prints 0 and does not wrap.
      UART_Print("    U%02u: blocks_left=0x%llX, blocks=0x%llX least_progress_drive=D%03u\n", u,
                 static_cast<unsigned long long>(least < end ? end - least : 0),
                 static_cast<unsigned long long>(ld->blocks_per_drive), at);
      any = true;
    }
  }
  if (!any) UART_Print("    No RPI status\n");
}

int cli_show_RPI_info(int argc, char** argv, int*) {
  if (argc < 3) {
    UART_Print("Usage:  %s %s <drive #>\n", argc > 0 ? argv[0] : "show", argc > 1 ? argv[1] : "rpi");
    return 0;
  }
  u32 d = 0;
  // Reads decimal digits up to the first other character, so "12x" selects drive 12.
  for (const char* c = argv[2]; *c >= '0' && *c <= '9'; ++c) d = d * 10 + static_cast<u32>(*c - '0');
  if (d >= RPI_ENTRIES) {
    UART_Print("Invalid drive specified D%03u (MAX D%03u)\n", d, RPI_ENTRIES - 1);
    return 0;
  }
  const rpi_entry& e = RPI_info[d];
  auto yes = [](bool b) { return b ? "TRUE" : "FALSE"; };
  // For a drive without an initialisation this prints the value of RPI_NO_UNIT.
  UART_Print("volume      = %u\n", e.unit);
  UART_Print("queue depth = %u\n", e.depth);
  UART_Print("outstanding = %u\n", e.outstanding);
  UART_Print("write_same_capable = %s\n", yes(e.flags & RPI_FLAG_WRITE_SAME));
  UART_Print("unmap_capable = %s\n", yes(e.flags & RPI_FLAG_UNMAP));
  UART_Print("halted      = %s\n", yes(e.flags & RPI_FLAG_HALTED));
  UART_Print("start_block = 0x%llX\n", static_cast<unsigned long long>(e.start));
  UART_Print("end_block   = 0x%llX\n", static_cast<unsigned long long>(e.end));
  UART_Print("curr_block  = 0x%llX\n", static_cast<unsigned long long>(e.current));
  return 0;
}
