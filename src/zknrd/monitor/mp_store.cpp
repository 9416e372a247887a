// The drives' monitor-and-performance data: the parameter table, the
// saturating counters, the on-drive block of a group of 16 drives, and the
// saving, reading, clearing and refreshing of the data.
#include "monitor/mp_store.h"

#include <initializer_list>

#include "bkgnd/bkgnd.h"
#include "bkgnd/erase.h"
#include "bmic/bmic_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "halapi/hal_timer.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "raid/drive_error_recovery.h"
#include "raid/reset_recovery.h"
#include "resource/crc32.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/membership.h"
#include "ris/reserved_area.h"
#include "ris/ris_save.h"
#include "tasks/neighbour_services.h"
#include "tasks/request_type.h"

// clang-format off
const u16 default_parameter_control_data[MP_PARAMETERS] = {
    0x0054, 0x0248, 0x0268, 0x2104, 0x0108, 0x0108, 0x2104, 0x2104, 0x2108, 0x2104, 0x2104, 0x2104, 0x0A04, 0x2504,
    0x2102, 0x2102, 0x2102, 0x2102, 0x2102, 0x2102,                  // 14-19
    0x2104, 0x2104, 0x2104,                                          // 20-22
    0x2902,                                                          // 23
    0x2102, 0x2102, 0x2102, 0x2102, 0x2102,                          // 24-28
    0x2202, 0x2902, 0x2104, 0x0104,                                  // 29-32
    0x0808, 0x0808,                                                  // 33-34
    0x0802, 0x0802, 0x0802, 0x0802, 0x0802, 0x0802,                  // 35-40
    0x0804, 0x0804, 0x0848,                                          // 41-43
    0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800,
    0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800, 0x0800,  // 44-63
};
// clang-format on

u16 monitor_field_offset_int[MP_PARAMETERS];
// Byte offsets in the host record. They are packed without the alignment gaps of
// monitor_field_offset_int, and 256 stands for a field that starts at or past the record's end.
u16 monitor_field_offset_ext[MP_PARAMETERS];
// In each element, area_b is what mp_fill_block puts on the drives, while area_a gathers counts
// since start and values just read from the drive. mp_update_factory carries chosen fields from
// area_a to area_b.
mp_drive_data mp_drive[32];
u16 mp_status;
// Acts as a claim on the data: it is tested and set under the global lock, and whoever finds it
// set sleeps and tries again.
u8 performance_analysis_running;
// One value for all drives: the last interval measured, in tens of timer counts.
u32 performance_counter;
u8 mp_save_needed_due_to_drive_errors;
// Seconds the heartbeat counts down after a drive was hot-plugged, and the
// background MP pass it then asks for.
u8 mon_perf_after_hotplug_delayed;
u8 mon_perf_after_hotplug;

namespace {

constexpr u32 kDrives = 32;
constexpr u32 kGroup = 16;
constexpr u32 kBufferSectors = 5;
constexpr u32 kBlockSectors = MP_BLOCK_BYTES / 512;
// An entry carries only the first 168 bytes of area_b. The four bytes that follow them in memory
// travel in the block's tail, one 44-byte slot for each entry.
constexpr u32 kEntryArea = 168;
constexpr u32 kLogHeader = 168;
constexpr u32 kLogEntries = 176;
constexpr u32 kTailEntry = 44;
// Byte swapping starts at this parameter, because the texts before it must keep their byte order.
constexpr u32 kFirstNumber = 3;
constexpr u32 kLastHeld = 32;
constexpr u8 kSignature[8] = {'S', 'M', 'S', ' ', 'R', 'A', 'E', ' '};
constexpr u8 kMarkedBadAt = 168;
// Timer counts in one unit of spin-up time. The limits of 50 and 450 below are in this unit.
constexpr u32 kLpPerSpinUnit = 10000;
constexpr u32 kSpinUpIgnored = 50;
constexpr u32 kSpinUpTimedOut = 450;
constexpr u8 kTimedOutStatus = 11;
constexpr u8 kHotPlugPassDelay = 6;
constexpr u8 kDefectBytes = 4;
constexpr u32 kInquiryBytes = 60;
constexpr u32 kSerialPageBytes = 44;

u32 size_of(u32 p) { return default_parameter_control_data[p] & MP_CTL_SIZE; }
bool text_of(u32 p) { return default_parameter_control_data[p] & MP_CTL_TEXT; }

// Lays the parameters out twice in table order: aligned for the areas in memory, packed for the
// host record. Running it again gives the same tables, so mon_perf_init may repeat it.
bool build_offsets_once() {
  u32 at = 0, ext = 0;
  for (u32 p = 0; p < MP_PARAMETERS; ++p) {
    u32 size = size_of(p);
    // Rounds up to a multiple of the field's own size: at 70 a 4-byte field moves to (70 + 3) / 4
    // * 4 = 72. The size test also keeps parameters of size 0 out of the division.
    if (!text_of(p) && size > 1) at = (at + size - 1) / size * size;
    // A field that would cross the end of the area is marked as not held. The running offset still
    // grows, so the parameters after it are not held either.
    monitor_field_offset_int[p] = static_cast<u16>(at + size > MP_AREA_BYTES || at >= MP_AREA_BYTES ? MP_NOT_HELD : at);
    monitor_field_offset_ext[p] = static_cast<u16>(ext >= 256 ? 256 : ext);
    at += size;
    ext += size;
  }
  return true;
}
// The tables are there before mon_perf_init rebuilds them: counting may
// come first.
const bool offsets_built = build_offsets_once();

bool held(u32 p) { return p < MP_PARAMETERS && (void(offsets_built), monitor_field_offset_int[p] < MP_NOT_HELD); }

// Reverses the bytes in place. A second call restores them, which lets ConvertMonitorFormat serve
// both directions.
void swap(u8* p, u32 size) {
  for (u32 i = 0; i < size / 2; ++i) {
    u8 t = p[i];
    p[i] = p[size - 1 - i];
    p[size - 1 - i] = t;
  }
}

bool valid_drive(u32 d) { return d < kDrives; }
// A drive without a record also gives false, so callers that need the record test for it
// themselves.
bool sanitizing(u32 d) {
  const drive_parms* p = drive_record(d);
  return p && (p->erase_state == SANITIZE_REQUESTED || p->erase_state == SANITIZE_RUNNING ||
               p->erase_state == SANITIZE_RESUMED);
}
// Used as the age of a data set: of two sets for the same drive, the one with more minutes is the
// newer.
u32 minutes_of(const u8* area) { return get_le32(area + 68); }
// The drive's own serial number as an area holds it (the first 20 bytes).
const u8* own_serial(u32 d) { return drive_serial_number(d); }
bool same_serial(const u8* a, const u8* b) { return vmk_Memcmp(a, b, MP_TEXT_SERIAL_BYTES) == 0; }
bool blank_serial(const u8* a) {
  for (u32 i = 0; i < MP_TEXT_SERIAL_BYTES; ++i)
    if (a[i] && a[i] != ' ') return false;
  return true;
}

// Fills every held field the control word marks not supported: all ones,
// zeros for a text.
void fill_unsupported(u32 d) {
  // Both callers hold the global lock and have just loaded the control words, which decide what is
  // filled here.
  mp_drive_data& m = mp_drive[d];
  for (u32 p = 0; p < MP_PARAMETERS; ++p) {
    if (!held(p) || !(m.control[p] & MP_CTL_NOT_SUPPORTED)) continue;
    u8 fill = text_of(p) ? 0 : 0xFF;
    vmk_Memset(m.area_a + monitor_field_offset_int[p], fill, size_of(p));
    vmk_Memset(m.area_b + monitor_field_offset_int[p], fill, size_of(p));
  }
}

drive_error_history* history(u32 d) { return drive_error_history_of(d); }

// A logical and a physical request of this code's own, freed at the end of
// the scope unless the caller gave them (a stop may leave one out).
struct requests {
  physical_request* r;
  logical_request* l;
  bool own_r, own_l;
  requests(physical_request* given_r, logical_request* given_l)
      : r(given_r ? given_r : alloc_physical_request()),
        l(given_l ? given_l : alloc_logical_request()),
        own_r(!given_r),
        own_l(!given_l) {
    // Only a logical request allocated here is prepared; one the caller gave is used as it stands.
    if (own_l) {
      vmk_Memset(l, 0, offsetof(logical_request, simple_array));
      l->unit = 0x40;
      l->sg = l->simple_array;
      l->request_type = RT_PHYSICAL;
    }
  }
  // When internal_command_left_out reports the request, neither request goes back to its pool, not
  // even one allocated here.
  ~requests() {
    if (internal_command_left_out(r)) return;
    if (own_r) free_physical_request(r);
    if (own_l) free_logical_request(l);
  }
  // A copy would free the same requests a second time in its destructor.
  requests(const requests&) = delete;
  requests& operator=(const requests&) = delete;
};

struct block_buffer {
  // Must stay declared before bytes. Members are initialized in declaration order, and the
  // allocation below fills this pointer; the other way round, the null would overwrite it and the
  // buffer could not be freed.
  xrram_descriptor* descriptor = nullptr;
  u8* bytes = static_cast<u8*>(XRRAM_Alloc(kBlockSectors, &descriptor, 1));
  ~block_buffer() { XRRAM_Free(descriptor); }
  block_buffer() = default;
  block_buffer(const block_buffer&) = delete;
  block_buffer& operator=(const block_buffer&) = delete;
};

// Only waits, without claiming the flag, so another task may set it again right after the return.
void wait_for_no_analysis() {
  while (__atomic_load_n(&performance_analysis_running, __ATOMIC_SEQ_CST)) OS_sleep(1);
}

// Takes one entry of a block (host order) for drive t.
void take_entry(u32 t, const u8* block, const u8* entry, u32 index, u32 version) {
  mp_drive_data& m = mp_drive[t];
  OS_global_lock_guard g;
  vmk_Memcpy(m.area_b, entry, kEntryArea);
  // Blocks up to version 114 have no use of the tail here, so the four bytes start at zero for
  // them.
  if (version > 114)
    vmk_Memcpy(m.area_b + kMarkedBadAt, block + MP_TAIL_OFFSET + kTailEntry * index, 4);
  else
    vmk_Memset(m.area_b + kMarkedBadAt, 0, 4);
  // Blocks of version 100 leave the drive's error history in memory as it was.
  if (version >= 101) {
    drive_error_history* h = history(t);
    // The remainder keeps the index inside the entry array whatever number the block holds.
    h->index = entry[kLogHeader + 1] % DRIVE_ERROR_ENTRIES;
    h->count = get_le32(entry + kLogHeader + 4);
    vmk_Memcpy(h->entry, entry + kLogEntries, sizeof h->entry);
  }
  vmk_Memcpy(m.control, default_parameter_control_data, sizeof m.control);
  fill_unsupported(t);
  // With the serial number equal in both areas, the update pass in performance_task_flags does not
  // take this drive for a changed one and leaves the stored fields alone.
  vmk_Memcpy(m.area_a + monitor_field_offset_int[MP_SERIAL_NUMBER], m.area_b, MP_TEXT_SERIAL_BYTES);
  vmk_Memcpy(m.area_a + monitor_field_offset_int[MP_MODEL], m.area_b + monitor_field_offset_int[MP_MODEL],
             size_of(MP_MODEL));
  // Later saves count on from the number in the block.
  m.save_counter = get_le32(block + 16);
}

// Duplicates: two drives whose stored serial numbers are equal end with one
// owner of the data.
void resolve_duplicates() {
  OS_global_lock_guard g;
  for (u32 a = 0; a < kDrives; ++a) {
    for (u32 b = a + 1; b < kDrives; ++b) {
      u8* sa = mp_drive[a].area_b;
      u8* sb = mp_drive[b].area_b;
      // Tested again for each b, because an earlier round may have blanked a's serial number.
      // Blank ones must not match, or all empty slots would count as duplicates.
      if (blank_serial(sa) || !same_serial(sa, sb)) continue;
      bool pa = drive_present(a), pb = drive_present(b);
      if (pa || pb) {
        u32 keep = pa ? a : b, lose = pa ? b : a;
        // With both drives present, a is kept unless its stored serial number is not its own; then
        // b is kept.
        if (pa && pb && !same_serial(mp_drive[a].area_b, own_serial(a))) keep = b, lose = a;
        u8* k = mp_drive[keep].area_b;
        u8* l = mp_drive[lose].area_b;
        // The kept slot takes over the longer record, say 900 minutes over 400. A slot at 0
        // minutes keeps what it has.
        if (minutes_of(k) < minutes_of(l) && minutes_of(k) != 0) vmk_Memcpy(k, l, MP_AREA_BYTES);
        // Blanking the serial number alone is enough to take the slot out of later comparisons;
        // its counters stay.
        vmk_Memset(l, 0, MP_TEXT_SERIAL_BYTES);
      } else {
        // With neither drive present, the longer record stays: 300 against 500 minutes blanks a.
        // Equal minutes blank b.
        u32 lose = minutes_of(sa) < minutes_of(sb) ? a : b;
        vmk_Memset(mp_drive[lose].area_b, 0, MP_TEXT_SERIAL_BYTES);
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields

u8* mp_area(u32 drive, u32 area_a) {
  if (!valid_drive(drive)) return nullptr;
  return area_a ? mp_drive[drive].area_a : mp_drive[drive].area_b;
}

// Stops at 0xFFFE, since all ones marks a field that is not supported: 0xFFF0 + 0x20 gives 0xFFFE,
// not 0x0010.
void limited_add_hword(u8* field, u32 amount) {
  u32 v = get_le16(field);
  // A larger amount is replaced before the addition, so the 32-bit sum cannot wrap and look small.
  u32 sum = amount > 0xFFFFu ? 0x10000u : v + amount;
  put_le(field, sum >= 0xFFFFu ? 0xFFFEu : sum, 2);
}

void limited_add_dword(u8* field, u32 amount) {
  u32 v = get_le32(field);
  // Here the sum itself can wrap, and a result below the old value shows it: 0xFFFFFFF0 + 0x20
  // becomes 0x10, so 0xFFFFFFFE is stored.
  u32 sum = v + amount;
  put_le(field, sum < v || sum == 0xFFFFFFFFu ? 0xFFFFFFFEu : sum, 4);
}

void limited_add_qword(u8* field, u32 amount) {
  u64 v = get_le64(field);
  u64 sum = v + amount;
  put_le(field, sum < v || sum == ~0ull ? ~0ull - 1 : sum, 8);
}

// Counts in both areas, so the total and the count since start move together. It takes no lock
// itself; the callers in this file hold the global lock. Fields of other sizes than 2, 4 or 8
// bytes stay unchanged.
void mp_add(u32 drive, u32 parameter, u32 amount) {
  if (!valid_drive(drive) || !held(parameter) || text_of(parameter)) return;
  u32 size = size_of(parameter);
  for (u8* area : {mp_drive[drive].area_a, mp_drive[drive].area_b}) {
    u8* f = area + monitor_field_offset_int[parameter];
    if (size == 2)
      limited_add_hword(f, amount);
    else if (size == 4)
      limited_add_dword(f, amount);
    else if (size == 8)
      limited_add_qword(f, amount);
  }
}

u8* mp_field(u32 drive, u32 parameter, u32 area_a) {
  if (!valid_drive(drive) || !held(parameter)) return nullptr;
  return mp_area(drive, area_a) + monitor_field_offset_int[parameter];
}

// A numeric field that is not held reads as all ones for 2 and 4 bytes and as 0 for other sizes.
// Texts and bad parameters give 0 too, so 0 does not prove that a counter exists.
u64 mp_get64(u32 drive, u32 parameter, u32 area_a) {
  u32 size = parameter < MP_PARAMETERS ? size_of(parameter) : 0;
  const u8* f = mp_field(drive, parameter, area_a);
  if (!f) return size == 2 ? 0xFFFFu : size == 4 ? 0xFFFFFFFFu : 0;
  if (text_of(parameter)) return 0;
  return size == 2 ? get_le16(f) : size == 4 ? get_le32(f) : size == 8 ? get_le64(f) : f[0];
}

u32 mp_get(u32 drive, u32 parameter, u32 area_a) { return static_cast<u32>(mp_get64(drive, parameter, area_a)); }

// area_a is written whatever the argument says: 0 sets both areas and 1 sets area_a alone. Code
// that must change area_b alone writes through mp_field instead.
void mp_set(u32 drive, u32 parameter, u32 area_a, u64 value) {
  if (!valid_drive(drive) || !held(parameter) || text_of(parameter)) return;
  put_le(mp_field(drive, parameter, area_a), value, size_of(parameter));
  put_le(mp_field(drive, parameter, 1), value, size_of(parameter));
}

// Copies the parameter's full size, so the caller's text must be at least that long; no terminator
// is looked for.
void mp_set_text(u32 drive, u32 parameter, u32 area_a, const u8* text) {
  if (!valid_drive(drive) || !held(parameter) || !text) return;
  vmk_Memcpy(mp_field(drive, parameter, area_a), text, size_of(parameter));
  vmk_Memcpy(mp_field(drive, parameter, 1), text, size_of(parameter));
}

u32 mp_drive_failure_condition(u32 drive) { return mp_get(drive, MP_SMART_ERRORS, 0) != 0 ? 1 : 0; }

// ---------------------------------------------------------------------------
// Start-up, clearing

void clear_monitor_data(u32 drive, u32 with_log) {
  // The order matters below: the control words are restored first, the areas zeroed next, and then
  // fill_unsupported writes its marks, which a later zeroing would lose.
  if (!valid_drive(drive)) return;
  mp_drive_data& m = mp_drive[drive];
  OS_global_lock_guard g;
  m.save_counter = 0;
  vmk_Memcpy(m.control, default_parameter_control_data, sizeof m.control);
  vmk_Memset(m.area_a, 0, MP_AREA_BYTES);
  vmk_Memset(m.area_b, 0, MP_AREA_BYTES);
  fill_unsupported(drive);
  if (with_log) {
    drive_error_history* h = history(drive);
    vmk_Memset(h, 0, sizeof *h);
    if (drive_parms* p = drive_record(drive)) p->errors_logged_since_last_mp_save = 0;
  }
}

void mon_perf_init(void) {
  build_offsets_once();
  for (u32 d = 0; d < kDrives; ++d) {
    clear_monitor_data(d, 1);
    // The buffer is allocated once and kept, so a repeated start-up does not allocate it again.
    if (!mp_drive[d].buffer)
      mp_drive[d].buffer = static_cast<u8*>(XRRAM_Alloc(kBufferSectors, &mp_drive[d].buffer_descriptor, 1));
  }
}

// Moves fields of the control classes 0x000 and 0x200 from area_a to area_b, so that the next save
// writes them. Fields of other classes are left as they are.
void mp_update_factory(u32 drive) {
  if (!valid_drive(drive)) return;
  mp_drive_data& m = mp_drive[drive];
  OS_global_lock_guard g;
  for (u32 p = 0; p < MP_PARAMETERS; ++p) {
    u32 size = size_of(p);
    // The first parameter without a size ends the walk, as those after it in the table have none
    // either.
    if (!size) break;
    u32 cls = m.control[p] & MP_CTL_CLASS;
    if (!held(p) || (cls != 0x000 && cls != 0x200)) continue;
    u32 at = monitor_field_offset_int[p];
    bool take = text_of(p);
    if (!take) {
      // A number that is all zero in area_a counts as not read and must not wipe the stored one.
      // Texts are copied even when empty.
      for (u32 i = 0; i < size; ++i) take = take || m.area_a[at + i];
    }
    if (take) vmk_Memcpy(m.area_b + at, m.area_a + at, size);
  }
}

void erase_mp_stamp(u32 drive, physical_request* request) {
  if (!valid_drive(drive)) return;
  if (drive_present(drive)) {
    block_buffer b;
    // An all-zero block has neither the signature nor a version of at least 100, so
    // read_monitor_data will take nothing from it.
    vmk_Memset(b.bytes, 0, MP_BLOCK_BYTES);
    requests q(request, nullptr);
    metadata_write(drive, MP_BLOCK_OFFSET, MP_BLOCK_BYTES, b.bytes, q.r, q.l, 0);
  }
  {
    // This scope ends before clear_monitor_data is called, which takes the global lock itself.
    OS_global_lock_guard g;
    if (drive_parms* p = drive_record(drive)) {
      p->errors_logged_since_last_mp_save = 0;
      p->torvex_drive = 0;
    }
    mp_save_needed_due_to_drive_errors = 0;
  }
  clear_monitor_data(drive, 1);
}

// ---------------------------------------------------------------------------
// The on-drive block

void mp_fill_block(u8* block, u32 drive, u32 save_counter) {
  // Builds the block in the controller's byte order; mp_seal_block must follow before it is
  // written. Clearing it first leaves the unused bytes at zero.
  vmk_Memset(block, 0, MP_BLOCK_BYTES);
  // Each drive stores the data of its whole group: drive 21 gives base 16, so its block holds
  // drives 16 to 31 and its own entry is number 5.
  const u32 base = drive & ~(kGroup - 1);
  OS_global_lock_guard g;
  for (u32 i = 0; i < kGroup; ++i) {
    const u32 t = base + i;
    u8* e = block + MP_ENTRY_OFFSET + MP_ENTRY_BYTES * i;
    vmk_Memcpy(e, mp_drive[t].area_b, kEntryArea);
    const drive_error_history* h = drive_error_log(t);
    e[kLogHeader] = DRIVE_ERROR_ENTRY_BYTES;
    e[kLogHeader + 1] = static_cast<u8>(h->index);
    put_le(e + kLogHeader + 2, DRIVE_ERROR_ENTRIES, 2);
    put_le(e + kLogHeader + 4, h->count, 4);
    vmk_Memcpy(e + kLogEntries, h->entry, sizeof h->entry);
    vmk_Memcpy(block + MP_TAIL_OFFSET + kTailEntry * i, mp_drive[t].area_b + kMarkedBadAt, 4);
  }
  vmk_Memcpy(block + 4, kSignature, sizeof kSignature);
  put_le(block + 12, MP_BLOCK_VERSION, 2);
  put_le(block + 14, kBlockSectors, 2);
  put_le(block + 16, save_counter, 4);
}

// Turns the numbers of a block between the controller's little-endian and the drive's big-endian
// order. It is its own inverse, so a second call on the same block undoes the first. The signature
// and the two checksums are not touched.
void ConvertMonitorFormat(u8* block) {
  swap(block + 12, 2);
  swap(block + 14, 2);
  swap(block + 16, 4);
  for (u32 i = 0; i < kGroup; ++i) {
    u8* e = block + MP_ENTRY_OFFSET + MP_ENTRY_BYTES * i;
    for (u32 p = kFirstNumber; p <= kLastHeld; ++p) {
      u32 at = monitor_field_offset_int[p], size = size_of(p);
      // Fields past the entry's 168 bytes are not part of the entry and must not be swapped there.
      if (at + size <= kEntryArea && (size == 2 || size == 4 || size == 8)) swap(e + at, size);
    }
    swap(e + kLogHeader + 2, 2);
    swap(e + kLogHeader + 4, 4);
    // An entry's block (bytes 8-13) is big-endian already; its reference
    // time (bytes 16-19) is the one number to turn.
    for (u32 j = 0; j < DRIVE_ERROR_ENTRIES; ++j) swap(e + kLogEntries + DRIVE_ERROR_ENTRY_BYTES * j + 16, 4);
    swap(block + MP_TAIL_OFFSET + kTailEntry * i, 4);
  }
}

// The checksums cover the big-endian bytes as they lie on the drive, so the conversion has to come
// first. read_monitor_data checks them in the opposite order, before converting back.
void mp_seal_block(u8* block) {
  ConvertMonitorFormat(block);
  put_be32(block, crc32(block + 4, MP_CRC1_BYTES));
  put_be32(block + MP_CRC2_AT, crc32(block + MP_TAIL_OFFSET, MP_TAIL_BYTES));
}

// ---------------------------------------------------------------------------
// Saving

void save_performance_data(physical_request* request, u32 drive) {
  if (dumb_hba_only_mode()) return;
  block_buffer b;
  requests q(request, nullptr);
  for (u32 d = 0; d < kDrives; ++d) {
    const drive_parms* p = drive_record(d);
    if (!p || sanitizing(d)) continue;
    // Spun-down or unconfigured drives are passed over, except the one the caller names. An index
    // of 32 matches no drive, so then there is no exception.
    if (p->isDriveSpunDown && d != drive) continue;
    if (!configured(d) && d != drive) continue;
    if (!drive_present(d)) continue;
    u32 counter;
    {
      OS_global_lock_guard g;
      // Counted up before the block is built, so the number on the drive equals the one in memory.
      counter = ++mp_drive[d].save_counter;
    }
    mp_fill_block(b.bytes, d, counter);
    mp_seal_block(b.bytes);
    q.l->request_type = RT_PHYSICAL;
    if (metadata_write(d, MP_BLOCK_OFFSET, MP_BLOCK_BYTES, b.bytes, q.r, q.l, 0) > DRIVER_STATUS_GOOD_MAX &&
        drive_unreachable(d)) {
      // Not on the drive: the data stay due, and the caller hears of it.
      UART_Print("D%03u monitor data not saved: the drive cannot be reached\n", d);
      note_unreachable_drive();
      continue;
    }
    OS_global_lock_guard g;
    if (drive_parms* w = drive_record(d)) w->errors_logged_since_last_mp_save = 0;
    mp_save_needed_due_to_drive_errors = 0;
  }
}

// Waits until neither a command nor an analysis is active, then claims both flags at once. A
// caller that already holds either flag would wait forever here; such callers use
// save_performance_data directly.
void save_performance_data_locked(u32 drive) {
  if (drive < kDrives && sanitizing(drive)) return;
  for (;;) {
    {
      OS_global_lock_guard g;
      // Both flags are tested and set under one lock, so two tasks cannot both find them clear.
      // The sleep comes after the lock is released.
      if (!mp_command_pending && !performance_analysis_running) {
        mp_command_pending = 1;
        performance_analysis_running = 1;
        break;
      }
    }
    OS_sleep(1);
  }
  save_performance_data(nullptr, drive);
  OS_global_lock_guard g;
  mp_command_pending = 0;
  performance_analysis_running = 0;
}

void save_mp_data_during_cache_flush_command(void) {
  mp_command_pending = 1;
  wait_for_no_analysis();
  save_performance_data(nullptr, 32);
  mp_command_pending = 0;
}

// ---------------------------------------------------------------------------
// Reading

void mp_reconcile_smart_errors(u32 t, u32 version, u32 target, u32 taken) {
  // The stored count and what was counted since start.
  u32 a = mp_get(t, MP_SMART_ERRORS, 1), sb = mp_get(t, MP_SMART_ERRORS, 0);
  // A count stored before version 104 is dropped when nothing has been counted since start. With a
  // count since start, the rules below apply to those versions too.
  if (version < 104 && a == 0) {
    mp_set(t, MP_SMART_ERRORS, 0, 0);
  } else if (target == 32) {
    // Only a drive that took its data from this block: discovery reads
    // every drive's block for all drives.
    if (taken) {
      // During discovery the two counts are added: 5 stored and 2 since start make 7. Only area_b
      // gets the sum, so area_a still holds the 2. The 64-bit sum shows an overflow, which is
      // capped below all ones.
      u64 sum = static_cast<u64>(a) + sb;
      put_le(mp_field(t, MP_SMART_ERRORS, 0), sum >= 0xFFFFFFFFu ? 0xFFFFFFFEu : sum, 4);
    }
  } else if (a > sb) {
    // For a single target the larger count wins instead of the sum, so reading the same drive
    // again does not add the same errors twice.
    mp_set(t, MP_SMART_ERRORS, 0, a);
  }
}

// Reads the block on one drive and hands its entries to the target, or to all drives when target
// is 32. A failed read, a wrong checksum or signature, or a version outside 100 to 199 leaves the
// data in memory unchanged.
void read_monitor_data(u32 drive, u32 target, physical_request* request, logical_request* logical) {
  if (!valid_drive(drive) || (target != 32 && !valid_drive(target))) return;
  block_buffer b;
  u8* block = b.bytes;
  u8 status;
  {
    requests q(request, logical);
    vmk_Memset(block, 0, MP_BLOCK_BYTES);
    status = metadata_read(drive, MP_BLOCK_OFFSET, MP_BLOCK_BYTES, block, q.r, q.l, 0);
  }
  // Read as big-endian because the block is not converted yet. The version decides which checksums
  // exist: the first from 101 on, the second from 115 on.
  const u32 version = get_be16(block + 12);
  bool crcs = true;
  if (version > 100) crcs = get_be32(block) == crc32(block + 4, MP_CRC1_BYTES);
  if (version > 114) crcs = crcs && get_be32(block + MP_CRC2_AT) == crc32(block + MP_TAIL_OFFSET, MP_TAIL_BYTES);
  ConvertMonitorFormat(block);
  if (status > 2 || !crcs || vmk_Memcmp(block + 4, kSignature, sizeof kSignature) != 0 || version < 100 ||
      version > 199)
    return;

  const u32 first = target == 32 ? 0 : target, last = target == 32 ? kDrives - 1 : target;
  for (u32 t = first; t <= last; ++t) {
    bool taken = false;
    for (u32 i = 0; i < kGroup; ++i) {
      const u8* e = block + MP_ENTRY_OFFSET + MP_ENTRY_BYTES * i;
      const u8* b_area = mp_drive[t].area_b;
      bool take;
      if (drive_present(t)) {
        // A present drive is found by serial number in any of the entries, so its data follow it
        // to another slot. Once its own data are held, only an entry with more minutes replaces
        // them, and so the newest of several matches remains.
        take = same_serial(e, own_serial(t)) &&
               (!same_serial(b_area, own_serial(t)) || minutes_of(e) > minutes_of(b_area));
      } else {
        // An absent drive cannot give its serial number, so the entry must lie at its own place in
        // a block of its group and match the data already held: for drive 21, entry 5 of a block
        // from drives 16 to 31.
        take = i == t % kGroup && minutes_of(e) != 0 && drive / kGroup == t / kGroup && same_serial(e, b_area) &&
               minutes_of(e) > minutes_of(b_area);
      }
      if (!take) continue;
      take_entry(t, block, e, i, version);
      taken = true;
    }
    OS_global_lock_guard g;
    mp_reconcile_smart_errors(t, version, target, taken ? 1 : 0);
  }
  resolve_duplicates();
  OS_global_lock_guard g;
  for (u32 t = 0; t < kDrives; ++t) {
    drive_parms* p = drive_record(t);
    // A present drive with any stored SMART error is reported as a predicted failure again after
    // each successful reading, whichever drive's block was read.
    if (!p || !drive_present(t) || mp_get(t, MP_SMART_ERRORS, 0) == 0) continue;
    predictive_failure_service_needed = 1;
    p->predictive_failure_detected = 1;
    p->predictive_failure_save_tray_data = 1;
  }
}

// Data of another drive that was in this slot are cleared before the reading, while a drive put
// back into its slot keeps its counters.
void read_hot_plugged_mp_data(u32 drive) {
  if (!valid_drive(drive)) return;
  if (!same_serial(mp_drive[drive].area_b, own_serial(drive))) clear_monitor_data(drive, 1);
  read_monitor_data(drive, drive, nullptr, nullptr);
  // The serial number can still differ when the drive had no matching entry, or when
  // resolve_duplicates blanked it; the drive then starts from nothing.
  if (!same_serial(mp_drive[drive].area_b, own_serial(drive))) clear_monitor_data(drive, 1);
  OS_global_lock_guard g;
  drive_parms* p = drive_record(drive);
  // The insertion's spin-up: update_start_unit_time measured it and left
  // counting it to this point, after the data were settled.
  if (p && p->global_spin_up_time > kSpinUpIgnored) {
    mp_add(drive, MP_SPIN_UP_CYCLES, 1);
    // Goes into area_a alone; a value other than 0 there makes the next update pass copy it to
    // area_b.
    put_le(mp_field(drive, MP_SPIN_UP_TIME, 1), p->global_spin_up_time, 2);
    // Cleared so that another reading does not count the same spin-up again.
    p->global_spin_up_time = 0;
  }
  mon_perf_after_hotplug_delayed = kHotPlugPassDelay;
}

// ---------------------------------------------------------------------------
// Refresh

namespace {

void refresh_from_drive(u32 drive, u32 flags) {
  drive_parms* p = drive_record(drive);
  xrram_descriptor* descriptor;
  u8* buffer = static_cast<u8*>(XRRAM_Alloc(1, &descriptor, 1));
  physical_request* r = alloc_physical_request();
  if ((flags & PERF_REREAD_DEFECTS) || (p->mp_data_fixes_needed & 1)) {
    vmk_Memset(buffer, 0, 512);
    u8 st = send_internal_command(drive, 0x37, 0, 0, buffer, kDefectBytes, r);
    OS_global_lock_guard g;
    // Bytes 2 and 3 of the reply, divided by 8, give the count: 80 becomes 10. A failed command
    // sets 0. mp_set writes both areas, which is why area_a is set back to 0 next.
    mp_set(drive, MP_REALLOCATED_SECTS, 0, st <= 2 ? get_be16(buffer + 2) / 8u : 0u);
    put_le(mp_field(drive, MP_REALLOCATED_SECTS, 1), 0, 4);
    u16 w = default_parameter_control_data[MP_SMART_ERRORS];
    // Without SMART support the counter bit is exchanged for the not-supported bit in this drive's
    // control word.
    if (!p->smart_supported) w = static_cast<u16>((w & ~MP_CTL_COUNTER) | MP_CTL_NOT_SUPPORTED);
    mp_drive[drive].control[MP_SMART_ERRORS] = w;
    p->mp_data_fixes_needed = static_cast<u8>(p->mp_data_fixes_needed & ~1u);
  }
  vmk_Memset(buffer, 0, 512);
  if (send_internal_command(drive, OP_INQUIRY, 0, 0, buffer, kInquiryBytes, r) <= DRIVER_STATUS_GOOD_MAX) {
    OS_global_lock_guard g;
    u8* fw = mp_field(drive, MP_FW_VERSION, 1);
    vmk_Memset(fw, 0, size_of(MP_FW_VERSION));
    // Standard INQUIRY data have room for only four characters of firmware revision, so a SATA
    // drive's eight come from its record.
    if (PALDeviceType(drive) == PAL_DEVICE_SATA)
      vmk_Memcpy(fw, p->firmware_version, 8);
    else
      vmk_Memcpy(fw, buffer + 32, 4);
    u8* model = mp_field(drive, MP_MODEL, 1);
    vmk_Memset(model, 0, size_of(MP_MODEL));
    // The 8-byte vendor and the 16-byte product name lie next to each other in the INQUIRY data
    // and are kept as one text.
    vmk_Memcpy(model, buffer + 8, 24);
  }
  vmk_Memset(buffer, 0, 512);
  if (send_internal_command(drive, OP_INQUIRY, 0x80, 0, buffer, kSerialPageBytes, r) <= DRIVER_STATUS_GOOD_MAX) {
    OS_global_lock_guard g;
    u8* s = mp_field(drive, MP_SERIAL_NUMBER, 1);
    // Byte 3 of the page is the length of the serial number. It is capped at 20, and a shorter one
    // is padded: 8 characters are followed by 12 blanks.
    u32 n = buffer[3] < MP_TEXT_SERIAL_BYTES ? buffer[3] : MP_TEXT_SERIAL_BYTES;
    // Blank-padded as the drive's record holds it, so the two compare.
    for (u32 i = 0; i < MP_TEXT_SERIAL_BYTES; ++i) s[i] = i < n ? buffer[4 + i] : ' ';
  }
  // The buffer is kept along with a request that was left out, as that request still refers to it.
  if (!internal_command_left_out(r)) {
    free_physical_request(r);
    XRRAM_Free(descriptor);
  }
}

}  // namespace

// Reads come before the update, so values just fetched into area_a reach area_b and then the
// drives in the same pass. Without the update flag a present drive is required; with it, the drive
// number may be out of range.
void performance_task_flags(u32 flags, u32 drive) {
  if (!(flags & PERF_UPDATE_AND_SAVE) && (!valid_drive(drive) || !drive_present(drive))) return;
  for (;;) {
    {
      OS_global_lock_guard g;
      if (!performance_analysis_running) {
        performance_analysis_running = 1;
        break;
      }
    }
    OS_sleep(1);
  }
  if ((flags & PERF_READ_DRIVE) && valid_drive(drive) && drive_present(drive)) {
    refresh_from_drive(drive, flags);
    // What was read is nothing the drive said: the caller hears of it.
    if (drive_unreachable(drive)) {
      UART_Print("D%03u monitor data not read: the drive cannot be reached\n", drive);
      note_unreachable_drive();
    }
  }
  if (flags & PERF_UPDATE_AND_SAVE) {
    for (u32 d = 0; d < kDrives; ++d) {
      const u8* a = mp_drive[d].area_a;
      // Fields are carried over only when the serial number in area_a differs from the stored one,
      // or when a spin-up time is waiting there.
      if (!same_serial(a, mp_drive[d].area_b) || mp_get(d, MP_SPIN_UP_TIME, 1) != 0) mp_update_factory(d);
    }
    // save_performance_data_locked would wait for the flag this function itself holds, so the
    // plain form is called.
    save_performance_data(nullptr, 32);
  }
  __atomic_store_n(&performance_analysis_running, 0, __ATOMIC_SEQ_CST);
}

// Operation 8 updates and saves; any other value reads the given drive. The second argument is not
// used.
u32 performance_task(u32 operation, u32, u32 drive) {
  performance_task_flags(operation == 8 ? PERF_UPDATE_AND_SAVE : PERF_READ_DRIVE, drive);
  return 0;
}

// ---------------------------------------------------------------------------
// Spin-up time

void read_performance_counter(u32 drive) {
  drive_parms* p = drive_record(drive);
  if (!p) return;
  u32 now = HAL_API_Timer_ReadLPTimer();
  // Rounds to the nearest ten counts: 1236 gives 124. The unsigned difference stays right when the
  // timer wraps once between two calls.
  performance_counter = (now - p->last_time_value + 5) / 10;
  // This mark is also the start point from which update_start_unit_time measures.
  p->last_time_value = now;
}

// Takes a finished START STOP UNIT command whose start bit is set and ignores others. A good
// status gives the measured time, a time-out a fixed 450, and any other status records nothing.
void update_start_unit_time(physical_request* r) {
  if (!r || r->cdb[0] != OP_START_STOP_UNIT || !(r->cdb[4] & 1)) return;
  drive_parms* p = drive_record(r->actual_drive);
  if (!p) return;
  u32 value;
  if (r->driver_status < 3) {
    u32 elapsed = HAL_API_Timer_ReadLPTimer() - p->last_time_value;
    performance_counter = (elapsed + 5) / 10;
    // Rounds to the nearest unit: 804000 counts give 80, which is recorded, and 123456 give 12,
    // which is too short to count as a spin-up.
    value = (elapsed + kLpPerSpinUnit / 2) / kLpPerSpinUnit;
    if (value <= kSpinUpIgnored) return;
  } else if (r->driver_status == kTimedOutStatus) {
    value = kSpinUpTimedOut;
  } else {
    return;
  }
  OS_global_lock_guard g;
  // Set before the hot-plug test below, because read_hot_plugged_mp_data picks the time up from
  // here.
  p->global_spin_up_time = static_cast<u16>(value);
  // An inserted drive's data are settled by the hot-plug reading, which
  // counts this spin-up then: one insertion, one cycle.
  if (p->erase_state == DRIVE_ERASE_STATE_HOT_PLUGGED) return;
  mp_add(r->actual_drive, MP_SPIN_UP_CYCLES, 1);
  put_le(mp_field(r->actual_drive, MP_SPIN_UP_TIME, 1), value, 2);
}
