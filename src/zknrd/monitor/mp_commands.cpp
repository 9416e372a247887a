// The monitor-and-performance controller commands and conversions, and the
// failure record written to a drive that fails or is erased.
#include "monitor/mp_commands.h"

#include "bkgnd/bkgnd.h"
#include "bkgnd/erase.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/unsaved_setting.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "encl/encl_services.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "monitor/mp_store.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "parse/ciss_parse.h"
#include "raid/drive_error_recovery.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/version.h"
#include "ris/membership.h"
#include "ris/reserved_area.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/request_type.h"

// Answers the host's commands that read, set, clear and save each drive's counters, parameter
// control words and error log, and writes the same data to a drive as a checksummed record. The
// tables pair the host's layout with the controller's, and the Convert functions move data by
// them, for the handlers and for build_acl_record alike. Shared data are converted under the
// global lock, while sending and saving happen after it is released. Clearing the error log or
// area 0 takes the access phrase first. The handlers return 1 whatever happens; the outcome is in
// the request.
const char monitor_access_phrase[MP_ACCESS_PHRASE_BYTES + 1] =
    "Monitor and performance data will be cleared; this cannot be undone.            ";
static_assert(sizeof monitor_access_phrase == MP_ACCESS_PHRASE_BYTES + 1);

// Offset, size and name of the fields in the host's record, up to the row with a null name. The
// offsets are those of kMap's host column, so a field that moves must be changed in both tables.
const mp_ext_field mp_ext_fields[] = {
    {0, 20, "serial_number"},       {20, 8, "fw_version"},          {28, 40, "model"},
    {68, 4, "service_minutes"},     {72, 8, "sectors_read"},        {80, 4, "rd_errs_hard"},
    {84, 4, "rd_errs_retry_rec"},   {88, 8, "rd_errs_ecc_rec"},     {96, 8, "sectors_written"},
    {104, 4, "wr_errs_hard"},       {108, 4, "wr_errs_rec"},        {112, 8, "reserved_112"},
    {120, 8, "reserved_120"},       {128, 4, "spin_up_cycles"},     {132, 2, "spin_up_time"},
    {136, 6, "reserved_136"},       {142, 4, "parameter_12"},       {146, 4, "reallocated_sects"},
    {150, 2, "reserved_150"},       {152, 2, "timeouts"},           {154, 2, "rebuilds"},
    {156, 2, "parameter_30"},       {158, 2, "rebuild_read_errs"},  {160, 2, "rebuild_write_errs"},
    {162, 2, "parameter_18"},       {164, 2, "reserved_164"},       {166, 4, "not_ready_failures"},
    {170, 8, "reserved_170"},       {178, 4, "bus_faults"},         {182, 4, "hot_plugs"},
    {186, 2, "parameter_23"},       {188, 2, "remap_write_errs"},   {198, 2, "media_failures"},
    {200, 2, "hardware_errors"},    {202, 2, "abort_cmd_failures"}, {204, 2, "spin_up_failures"},
    {206, 2, "bad_target_count"},   {208, 4, "smart_errors"},       {212, 4, "marked_bad_blocks"},
    {0, 0, nullptr},
};

// The reply of bmic_get_error_log: 8 header bytes, 64 entries of 20 bytes (1280), then the service
// time at 8 + 1280 = 1288.
const mp_ext_field errlog_fields[] = {
    {0, 8, "header"},
    {8, 1280, "log"},
    {1288, 4, "service_time"},
    {0, 0, nullptr},
};

namespace {

constexpr u32 kDrives = 32;
constexpr u8 kForeignQualifier = 0x80;
constexpr u8 kNotPresentStatus = 2;
constexpr u8 kRefused = 2;

// Host offset, size and area offset of every field the two layouts share.
struct mapping {
  u16 host, size, area;
};
// The two layouts order some fields differently: sectors_written is at 96 for the host but at 80
// in the area, and rd_errs_hard is at 80 for the host but at 88 in the area. Copying a record
// whole would therefore mix counters up.
constexpr mapping kMap[] = {
    {0, 20, 0},     {20, 8, 20},    {28, 40, 28},   {68, 4, 68},    {72, 8, 72},    {80, 4, 88},    {84, 4, 92},
    {88, 8, 96},    {96, 8, 80},    {104, 4, 104},  {108, 4, 108},  {128, 4, 112},  {132, 2, 160},  {142, 4, 116},
    {146, 4, 120},  {152, 2, 124},  {154, 2, 126},  {156, 2, 162},  {158, 2, 128},  {160, 2, 130},  {162, 2, 132},
    {166, 4, 136},  {178, 4, 140},  {182, 4, 144},  {186, 2, 148},  {188, 2, 150},  {198, 2, 134},  {200, 2, 152},
    {202, 2, 156},  {204, 2, 158},  {206, 2, 154},  {208, 4, 164},  {212, 4, 168},
};
// Host ranges that always read all ones: nothing maps there, or the field
// is not reported to the host.
struct range {
  u16 at, size;
};
constexpr range kAllOnes[] = {{112, 16}, {136, 6}, {146, 4}, {150, 2}, {156, 2}, {164, 2}, {170, 8}, {186, 2}};

// Host control word of each parameter 0-43.
constexpr u8 kHostWord[44] = {0,  1,  2,  3,  4,  8,  5,  6,  7,  9,  10, 13, 19, 20, 22, 23, 25, 26, 27, 37, 29, 32,
                              33, 34, 35, 38, 41, 39, 40, 14, 24, 42, 43, 11, 12, 15, 16, 17, 18, 21, 28, 30, 31, 36};

// Byte 0 is the lowest: for a block of 0x00018402, byte 0 is 0x02, byte 1 is 0x84 and byte 2 is
// 0x01.
u8 block_byte(const logical_request* l, u32 n) { return static_cast<u8>(l->block >> (8 * n)); }

u32 invalid(logical_request* l) {
  l->Status = BMIC_INVALID;
  return 1;
}

u32 not_present(logical_request* l, u8 qualifier) {
  scsi_fail_request(l, kNotPresentStatus, SENSE_ILLEGAL_REQUEST, ASC_MEDIUM_NOT_PRESENT, qualifier);
  return 1;
}

// Marks an MP command under way for the scope.
struct mp_command_mark {
  // A plain flag, not a count: a second mark inside the scope of a first would clear it too early.
  // The destructor also clears it on the handlers' early returns.
  mp_command_mark() { mp_command_pending = 1; }
  ~mp_command_mark() { mp_command_pending = 0; }
  mp_command_mark(const mp_command_mark&) = delete;
  mp_command_mark& operator=(const mp_command_mark&) = delete;
};

// Sleeps between polls, so the handlers close their global-lock scopes before they reach it
// through save_one.
void wait_for_no_analysis() {
  while (__atomic_load_n(&performance_analysis_running, __ATOMIC_SEQ_CST)) OS_sleep(1);
}

void save_one(u32 drive) {
  wait_for_no_analysis();
  save_performance_data(nullptr, drive);
}

// The background pass is suspended around the read, and resumed before the caller goes on to use
// the new values.
void refresh(u32 drive, u32 flags) {
  background_suspend();
  performance_task_flags(flags, drive);
  background_resume();
}

// The prefix's NUL ends the comparison, so the text needs none of its own, which suits fixed-width
// fields. An empty prefix matches any text.
bool starts_with(const u8* text, const char* prefix) {
  for (u32 i = 0; prefix[i]; ++i)
    if (text[i] != static_cast<u8>(prefix[i])) return false;
  return true;
}

}  // namespace

// The trailing spaces count: exactly MP_ACCESS_PHRASE_BYTES are compared and no NUL is expected,
// so the caller must have received that many bytes.
u32 host_access_phrase_valid(const u8* text) {
  return vmk_Memcmp(text, monitor_access_phrase, MP_ACCESS_PHRASE_BYTES) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Conversions

void ConvertMPData(u32 to_host, u8* host, u8* area) {
  // The target is zeroed first, so bytes that no row maps, such as 190-197 of the host's record,
  // read as zero.
  if (to_host) {
    vmk_Memset(host, 0, MP_HOST_RECORD_BYTES);
    for (const mapping& m : kMap) vmk_Memcpy(host + m.host, area + m.area, m.size);
    // Must follow the copy: the ranges at 146, 156 and 186 cover fields that kMap has just filled,
    // and they reach the host as all ones because of this order. The other direction does not use
    // these ranges.
    for (const range& r : kAllOnes) vmk_Memset(host + r.at, 0xFF, r.size);
    return;
  }
  vmk_Memset(area, 0, MP_AREA_BYTES);
  for (const mapping& m : kMap) vmk_Memcpy(area + m.area, host + m.host, m.size);
}

void ConvertControlData(u32 to_host, u8* host, u16* control) {
  // kHostWord holds each position from 0 to 43 once, so no two parameters share a word. Parameter
  // 5 has position 8 and travels in host bytes 16-17, low byte first. Only 44 words of `control`
  // are touched; a caller with a longer array must set the rest itself.
  if (to_host) {
    vmk_Memset(host, 0, MP_HOST_CONTROL_BYTES);
    for (u32 p = 0; p < sizeof kHostWord; ++p) put_le16(host + 2 * kHostWord[p], control[p]);
    return;
  }
  for (u32 p = 0; p < sizeof kHostWord; ++p) control[p] = static_cast<u16>(get_le16(host + 2 * kHostWord[p]));
}

void ConvertErrorLog(u32, u8* host, u8* controller) {
  // One layout both ways: the 64 entries field by field.
  for (u32 i = 0; i < DRIVE_ERROR_ENTRIES; ++i) {
    // The five copies add up to one entry: 8 + 4 + 4 + 2 + 2 = 20 bytes, with entry 3 starting at
    // byte 60. Bytes move unchanged, so no value changes its byte order.
    u8* to = host + DRIVE_ERROR_ENTRY_BYTES * i;
    const u8* from = controller + DRIVE_ERROR_ENTRY_BYTES * i;
    vmk_Memcpy(to, from, 8);
    vmk_Memcpy(to + 8, from + 8, 4);
    vmk_Memcpy(to + 12, from + 12, 4);
    vmk_Memcpy(to + 16, from + 16, 2);
    vmk_Memcpy(to + 18, from + 18, 2);
  }
}

// ---------------------------------------------------------------------------
// Handlers

// The drive the background pass handles next (bkgnd/housekeeping.cpp).
extern u32 bmp_physical_drive;

u32 bmic_sense_threshold_status(logical_request* l) {
  // A fixed reply, the same for any drive: zeros except for the four values at 256-267. 300 is
  // also the reply's size, and 268 + 32 add up to it.
  u8 reply[300] = {};
  put_le16(reply + 256, 268);
  put_le16(reply + 258, 32);
  put_le32(reply + 260, 300);
  put_le32(reply + 264, 268);
  bmic_send(l, reply, sizeof reply);
  return 1;
}

u32 bmic_set_performance_delay(logical_request* l) {
  if (!global_ris) return 1;
  u8 value[2];
  // What the host offered is kept apart from what arrived, because a count of zero is valid only
  // when the host offered nothing.
  const u32 host = bmic_host_bytes(l);
  u32 sent = bmic_receive(l, value, sizeof value);
  // No data asks for the default; one byte (or data that could not be
  // copied) is the host's error and stores nothing.
  if (host && sent < sizeof value) {
    UART_Print("set_mp_delay: buffer too short (%u bytes of %u)\n", sent, static_cast<u32>(sizeof value));
    return invalid(l);
  }
  if (bmic_refuse_unsaved_setting(l, "SET_MP_DELAY")) return 1;
  global_ris->ctlr.mp_interval = static_cast<u16>(sent ? get_le16(value) : 6000);
  save_ris();
  return 1;
}

u32 bmic_sense_mp_status(logical_request* l) {
  u8 reply[8] = {};
  if (global_ris) {
    u32 delay = global_ris->ctlr.mp_interval;
    u32 since = (OS_time_get() - last_mp_time) / 6000;
    put_le16(reply, bmp_physical_drive);
    // The time left, in the delay's own units of 6000 ticks: a delay of 10 with 4 gone gives 6.
    // Testing since >= delay first keeps the unsigned subtraction from wrapping when a pass is
    // overdue.
    put_le16(reply + 2, delay == 0 || mon_perf_needed || since >= delay ? 0 : delay - since);
    put_le16(reply + 4, delay);
  }
  put_le16(reply + 6, mp_status);
  bmic_send(l, reply, sizeof reply);
  // Bit 0 is cleared only after the reply that carries it has been sent. The lock keeps the
  // read-modify-write from losing another bit changed meanwhile.
  if (mp_status & 1) {
    UART_Print("BAE cleared\n");
    OS_global_lock_guard g;
    mp_status = static_cast<u16>(mp_status & ~1u);
  }
  return 1;
}

u32 bmic_mp_parameter_control(logical_request* l) {
  const u32 drive = extract_drive_from_block(l);
  const u8 selector = block_byte(l, 0);
  // Selector 1 stores the host's control words and 0 returns them; anything higher is refused
  // before data move.
  if (drive >= kDrives || selector > 1) return invalid(l);
  mp_command_mark mark;
  u8 host[MP_HOST_CONTROL_BYTES];
  mp_drive_data& m = mp_drive[drive];
  if (selector == 1) {
    if (!bmic_receive_all(l, host, sizeof host)) return invalid(l);
    u16 words[MP_PARAMETERS] = {};
    ConvertControlData(0, host, words);
    {
      OS_global_lock_guard g;
      // The host can change only the MP_CTL_HOST_BITS of a word; the controller's own bits survive
      // whatever it sends.
      for (u32 p = 0; p < sizeof kHostWord; ++p)
        m.control[p] = static_cast<u16>((m.control[p] & MP_CTL_CONTROLLER_BITS) | (words[p] & MP_CTL_HOST_BITS));
      // Restores what the host may not change: a parameter whose default marks it unsupported
      // stays so. If that mark is the whole default, the word is reset to it; if the default has
      // other bits too, the merged word is kept and the mark added.
      for (u32 p = 0; p < MP_PARAMETERS; ++p) {
        u16 def = default_parameter_control_data[p];
        if (!(def & MP_CTL_NOT_SUPPORTED)) continue;
        m.control[p] = def == MP_CTL_NOT_SUPPORTED ? u16{MP_CTL_NOT_SUPPORTED}
                                                   : static_cast<u16>(m.control[p] | MP_CTL_NOT_SUPPORTED);
      }
    }
    save_one(drive);
  } else {
    {
      OS_global_lock_guard g;
      ConvertControlData(1, host, m.control);
    }
    bmic_send(l, host, sizeof host);
  }
  // Tested last on purpose: an absent drive's words are still stored or returned, and the command
  // then ends with the not-present status.
  if (!drive_present(drive)) return not_present(l, 0);
  return 1;
}

u32 bmic_set_mp_values(logical_request* l) {
  const u32 drive = extract_drive_from_block(l);
  if (drive >= kDrives) return invalid(l);
  mp_command_mark mark;
  u8 host[MP_HOST_RECORD_BYTES];
  if (!bmic_receive_all(l, host, sizeof host)) return invalid(l);
  OS_global_lock_guard g;
  // Replaces the whole area that block byte 2 selects, clearing what the host's record does not
  // map. Nothing is saved here, so the new values are in memory only.
  ConvertMPData(0, host, mp_area(drive, block_byte(l, 2)));
  return 1;
}

u32 bmic_get_error_log(logical_request* l) {
  const u32 drive = extract_drive_from_block(l);
  if (drive >= kDrives) return invalid(l);
  mp_command_mark mark;
  // Block byte 1 of 0x80 clears the history, given the phrase, and saves the result; any other
  // value reads the log.
  if (block_byte(l, 1) == 0x80) {
    u8 phrase[MP_ACCESS_PHRASE_BYTES];
    if (!bmic_receive_all(l, phrase, sizeof phrase) || !host_access_phrase_valid(phrase)) return invalid(l);
    {
      OS_global_lock_guard g;
      drive_error_history* h = drive_error_history_of(drive);
      vmk_Memset(h, 0, sizeof *h);
    }
    save_one(drive);
  } else {
    u8* b = static_cast<u8*>(bmic_alloc(MP_HOST_ERRLOG_BYTES));
    {
      // Index, count and entries are taken under one lock, so the index belongs to the entries
      // sent with it. Counter 3 is MP_SERVICE_MINUTES.
      OS_global_lock_guard g;
      drive_error_history* h = drive_error_history_of(drive);
      b[0] = DRIVE_ERROR_ENTRY_BYTES;
      b[1] = DRIVE_ERROR_ENTRIES;
      b[3] = static_cast<u8>(h->index);
      put_le32(b + 4, h->count);
      ConvertErrorLog(1, b + 8, &h->entry[0][0]);
      put_le32(b + 1288, mp_get(drive, 3, 0));
    }
    bmic_send(l, b, MP_HOST_ERRLOG_BYTES);
    bmic_free(b);
  }
  if (!drive_present(drive)) return not_present(l, 0);
  return 1;
}

u32 bmic_monitor_and_performance(logical_request* l) {
  const u32 drive = extract_drive_from_block(l);
  const u8 function = block_byte(l, 1), selector = block_byte(l, 2);
  if (drive >= kDrives) return invalid(l);
  const drive_parms* p = drive_record(drive);
  const bool present = drive_present(drive);
  if (!p || (!present && function == 0x80)) return invalid(l);
  bool foreign = false;
  // Functions from 0x80 up need the phrase and skip the maker checks below. 0x80 alone is the full
  // reset; with lower bits set, as in 0x84, those steps run instead.
  if (function >= 0x80) {
    u8 phrase[MP_ACCESS_PHRASE_BYTES];
    if (!bmic_receive_all(l, phrase, sizeof phrase) || !host_access_phrase_valid(phrase) || selector > 1)
      return invalid(l);
  } else {
    if (present && !p->torvex_drive) return invalid(l);
    if (!present && !p->torvex_drive) {
      const u8* model = mp_field(drive, MP_MODEL, 0);
      if (!starts_with(model, "ZK") && !starts_with(model, "ATA")) {
        // An absent drive of another maker: a configured one is foreign,
        // any other cannot be named.
        if (!configured(drive)) return invalid(l);
        foreign = true;
      }
    }
    // Bit 10 of the block is bit 2 of the function, the clear step. Without the phrase it may
    // clear area 1 but not area 0, so 0x04 with selector 0 is refused while 0x84 is accepted.
    if (selector >= 2 || (selector == 0 && (l->block & (1u << 10)))) return invalid(l);
  }
  if (function == 0) return invalid(l);

  mp_command_mark mark;
  const u32 area_a = selector == 1 ? 1 : 0;
  if (function == 0x80) {
    u8 serial[MP_TEXT_SERIAL_BYTES];
    // A copy of the serial number, taken before the clear, finds other drive slots whose area 0
    // starts with the same serial; their data are cleared too, so old counters do not linger in a
    // former slot.
    vmk_Memcpy(serial, drive_serial_number(drive), sizeof serial);
    clear_monitor_data(drive, 0);
    for (u32 d = 0; d < kDrives; ++d)
      if (d != drive && vmk_Memcmp(mp_area(d, 0), serial, sizeof serial) == 0) clear_monitor_data(d, 0);
    {
      OS_global_lock_guard g;
      drive_parms* w = drive_record(drive);
      if (w->global_spin_up_time > 50) {
        mp_set(drive, MP_SPIN_UP_TIME, 1, w->global_spin_up_time);
        mp_set(drive, MP_SPIN_UP_CYCLES, 1, 1);
      }
    }
    // The order matters: the counters are read afresh after the clear, and the save comes last so
    // that it stores the new state.
    refresh(drive, PERF_READ_DRIVE | PERF_REREAD_DEFECTS);
    mp_update_factory(drive);
    save_one(drive);
  } else {
    // The bits are steps run in this order, not in order of value. Function 0x07 with selector 1
    // refreshes, sends area 1 and then clears it, so the host gets the values being cleared;
    // saving comes last and stores the result of the others.
    if ((function & 0x01) && !foreign) refresh(drive, PERF_READ_DRIVE);
    if (function & 0x02) {
      u8 host[MP_HOST_RECORD_BYTES];
      {
        OS_global_lock_guard g;
        ConvertMPData(1, host, mp_area(drive, area_a));
      }
      bmic_send(l, host, sizeof host);
    }
    if (function & 0x04) {
      OS_global_lock_guard g;
      // The first 68 bytes (serial, firmware version, model) stay, so the area still names its
      // drive; service_minutes at 68 is the first field cleared.
      vmk_Memset(mp_area(drive, 1) + 68, 0, MP_AREA_BYTES - 68);
      if (selector == 0) vmk_Memset(mp_area(drive, 0) + 68, 0, MP_AREA_BYTES - 68);
    }
    if (function & 0x10) erase_mp_stamp(drive, nullptr);
    if (function & 0x08) save_one((function & 0x80) ? drive : 32);
  }
  if (!present) return not_present(l, foreign ? kForeignQualifier : 0);
  return 1;
}

// ---------------------------------------------------------------------------
// The failure record

void build_acl_record(u32 drive, u32 reason, u8* rec) {
  // The caller holds the global lock, as history, counters and control words are read here. Fields
  // that do not apply, such as the enclosure's when no processor is found, stay zero.
  vmk_Memset(rec, 0, ACL_RECORD_BYTES);
  vmk_Memcpy(rec, "Torvex ACL; QRV", 16);
  put_le32(rec + 16, 0xFFFFFFFFu);
  put_le32(rec + 20, GetPCISubsystemID());
  for (u32 i = 0; i < 4 && fw_rev_string[i]; ++i) rec[24 + i] = static_cast<u8>(fw_rev_string[i]);
  vmk_Memcpy(rec + 28, board_serial_number, 16);
  const drive_parms* p = drive_record(drive);
  // The drive's box's processor: its model, firmware revision and serial.
  const u32 sep = p && p->box_index < SAS_REAL_BOXES && sas_enclosure[p->box_index].in_use
                      ? sas_enclosure[p->box_index].active_sep
                      : MAX_DRIVES;
  if (sep < MAX_DRIVES && PALDeviceType(sep) == PAL_DEVICE_SEP) {
    const drive_parms* s = drive_record(sep);
    // Standard INQUIRY data hold the product identification at bytes 16-31 and the revision at
    // 32-35.
    vmk_Memcpy(rec + 44, s->inquiry_data + 16, 16);
    vmk_Memcpy(rec + 60, s->inquiry_data + 32, 4);
    vmk_Memcpy(rec + 64, s->serial_number, 16);
  }
  rec[80] = p ? p->box_index : DRIVE_NO_BOX;
  rec[81] = p ? p->phys_bay_in_box : 0;
  rec[82] = static_cast<u8>(reason);
  if (p && p->box_index <= 15) {
    u32 n = 0;
    // Counts the present drives in this drive's box, itself included if still present: three in
    // box 2 give 3.
    for (u32 d = 0; d < kDrives; ++d) n += drive_present(d) && drive_box_index(d) == p->box_index;
    rec[86] = static_cast<u8>(n);
  }
  const drive_error_history* h = drive_error_log(drive);
  // From here the record follows the error-log reply, moved by 104: entries at 112, service time
  // at 112 + 1280 = 1392, and the host's counter record at 1396.
  rec[104] = DRIVE_ERROR_ENTRY_BYTES;
  put_le16(rec + 105, DRIVE_ERROR_ENTRIES);
  rec[107] = static_cast<u8>(h->index);
  put_le32(rec + 108, h->count);
  vmk_Memcpy(rec + 112, h->entry, sizeof h->entry);
  put_le32(rec + 1392, mp_get(drive, 3, 0));
  ConvertMPData(1, rec + 1396, mp_area(drive, 0));
  ConvertControlData(1, rec + 1812, mp_drive[drive].control);
  u8 sum = 0;
  // Must come last, as any later change breaks the sum. The final byte brings the total to zero
  // modulo 256: a sum of 0x3C gives 0xC4, and a sum of 0 gives 0.
  for (u32 i = 0; i + 1 < ACL_RECORD_BYTES; ++i) sum = static_cast<u8>(sum + rec[i]);
  rec[ACL_RECORD_BYTES - 1] = static_cast<u8>(0x100 - sum);
}

void build_acl_page(const u8* rec, u8* page) {
  // A SCSI log page: a 4-byte header whose big-endian length leaves the header out, then nine
  // parameters of 256 bytes, each with 4 header and 252 data bytes. The page needs 4 + 9 * 256 =
  // 2308 bytes and holds a record of at most 2268.
  vmk_Memset(page, 0, ACL_PAGE_BYTES);
  page[0] = 0x0F;
  page[2] = static_cast<u8>((ACL_PAGE_BYTES - 4) >> 8);
  page[3] = static_cast<u8>(ACL_PAGE_BYTES - 4);
  for (u32 i = 0; i < 9; ++i) {
    u8* q = page + 4 + 256 * i;
    q[1] = static_cast<u8>(i);
    q[2] = 0x83;
    q[3] = 252;
    u32 from = 252 * i;
    // The first test prevents an unsigned wrap once the record is used up. With a 2000-byte
    // record, parameter 7 starts at 1764 and takes 236 bytes, and parameter 8 takes none but keeps
    // its header.
    u32 n = from >= ACL_RECORD_BYTES ? 0 : ACL_RECORD_BYTES - from < 252 ? ACL_RECORD_BYTES - from : 252;
    if (n) vmk_Memcpy(q + 4, rec + from, n);
  }
}

u32 save_acl_data(u32 drive, physical_request*, u32 reason) {
  drive_parms* p = drive_record(drive);
  if (!p || drive >= kDrives) return kRefused;
  if (p->erase_state == SANITIZE_REQUESTED || p->erase_state == SANITIZE_RUNNING ||
      p->erase_state == SANITIZE_RESUMED) {
    UART_Print("D%03u cannot save ACL while sanitizing\n", drive);
    return kRefused;
  }
  // A request of its own: the one the caller holds may be a failed request
  // still in recovery, whose owner reads its outcome after this returns.
  u8* buffer = mp_drive[drive].buffer;
  physical_request* r = alloc_physical_request();
  // Stays 4, reported below as a failure, when the drive has no buffer; a status under 4 counts as
  // written.
  u32 status = 4;
  if (buffer) {
    clear_ua_condition(drive, r, buffer);
    u8* rec = static_cast<u8*>(bmic_alloc(ACL_RECORD_BYTES));
    {
      OS_global_lock_guard g;
      build_acl_record(drive, reason, rec);
      // Clears the full reserved-area length, not just the page's, because the metadata_write path
      // writes all of it and would otherwise store old buffer contents after the page.
      vmk_Memset(buffer, 0, ACL_RIS_BYTES);
      build_acl_page(rec, buffer);
    }
    bmic_free(rec);
    // Bit 0 chooses the drive's own log page, written with LOG SELECT (0x4C); other drives get the
    // same page image in their reserved area.
    if (p->supported_log_page_flags & 0x01) {
      UART_Print("Saving ACL log to ACL_LOG_PAGE on drive D%03u\n", drive);
      status = send_internal_command(drive, 0x4C, 0, 0x40, buffer, ACL_PAGE_BYTES, r);
    } else {
      UART_Print("Saving ACL log to RIS on drive D%03u\n", drive);
      logical_request* l = alloc_logical_request();
      vmk_Memset(l, 0, offsetof(logical_request, simple_array));
      l->unit = 0x40;
      l->sg = l->simple_array;
      l->request_type = RT_PHYSICAL;
      status = metadata_write(drive, ACL_RIS_OFFSET, ACL_RIS_BYTES, buffer, r, l, 0);
      // Reads r, so it must run before r is freed. When it reports r as left out, neither request
      // is freed here.
      if (!internal_command_left_out(r)) free_logical_request(l);
    }
  }
  if (status < 4)
    UART_Print("Finished saving ACL log to drive D%03u\n", drive);
  else
    UART_Print("  D%03u Unable to write ACL log, physical 0x%p, iop_error=0x%X\n", drive, static_cast<void*>(r),
               buffer ? r->iop_error : 0u);
  if (!internal_command_left_out(r)) free_physical_request(r);
  return status;
}
