// The simulator's `pms` command: performance statistics as a management
// tool collects them, started, read and stopped with the controller
// commands, the reply printed one value a line.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "management_client.h"
#include "monitor/perf_stats.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Starts, stops or reads the controller's performance statistics and prints a read reply as lines
// of name and value. The words after `read` become option bits, which go to the controller and
// also choose the reply length to ask for. The reply itself says where its volume and drive
// records lie; print_reply checks those offsets before it walks the records, and print_record and
// get32 depend on that, as get32 checks no bounds.
constexpr uint8_t kStart = 0xA7, kRead = 0xA8, kStop = 0xA9;
constexpr unsigned kUnits = 64, kDrives = 32;
constexpr size_t kVolumeOffsetAt = 80, kDriveOffsetAt = 84, kVolumeMaskAt = 8;
constexpr uint32_t kDriveRecord = 52;

const char kUsage[] = "error: usage: pms start | pms stop | pms read [raw] [reset] [110|109|105]\n";

// Little-endian. The top byte is widened to unsigned before its shift, because as a plain int a
// value of 0x80 or more would be shifted into the sign bit.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// Sends the command; a refusal prints the CISS status and the sense.
bool send(Simulator& sim, const BmicCommand& c, std::ostream& out, BmicResult* result) {
  *result = bmic_command(sim, c);
  if (result->ok()) return true;
  // With a nonzero rc the driver refused the command, so that is reported in place of a CISS
  // status and sense.
  if (result->rc) {
    out << "error: " << driver_refusal(result->rc) << "\n";
    return false;
  }
  out << "refused: command_status " << command_status_text(result->command_status);
  if (!result->sense.empty()) {
    out << " sense";
    char hex[4];
    for (uint8_t s : result->sense) {
      snprintf(hex, sizeof hex, " %02x", s);
      out << hex;
    }
    out << sense_meaning(result->sense);
  }
  out << "\n";
  return false;
}

// Prints the fields of one record that lie within its `bytes`, arrays one
// element a line.
void print_record(const std::vector<uint8_t>& b, size_t at, uint32_t bytes, const field_desc* table,
                  const char* label, std::ostream& out) {
  // The table ends at the first entry without a name or with size 0.
  for (const field_desc* f = table; f->name && f->size; ++f) {
    // A field must fit whole, all elements included; an array that runs past the record is left
    // out entirely. This lets one table serve the shorter layouts too.
    if (f->offset + f->count * f->size > bytes) continue;
    for (uint32_t i = 0; i < f->count; ++i) {
      out << label << " " << f->name;
      if (f->count > 1) out << "[" << i << "]";
      out << " " << get32(b, at + f->offset + i * f->size) << "\n";
    }
  }
}

void print_reply(const std::vector<uint8_t>& b, std::ostream& out) {
  // 88 is the end of the drive offset word (84 + 4), the last of the fixed words read below.
  if (b.size() < 88) {
    out << "error: reply of " << b.size() << " bytes\n";
    return;
  }
  const std::pair<const char*, size_t> fixed[] = {
      {"version", 4},       {"length", 72},        {"sample_interval", 0},
      {"percent_busy", 12}, {"command_count", 16}, {"command_latency", 20},
      {"percent_active", 24}, {"logical_request_count", 28}};
  for (const auto& [name, at] : fixed) out << name << " " << get32(b, at) << "\n";

  // The reply says where its records are; each volume keeps as many bytes
  // as lie between the two offsets, over 64.
  uint32_t volumes = get32(b, kVolumeOffsetAt), drives = get32(b, kDriveOffsetAt);
  // If the volumes began after the drives, the subtraction below would wrap to a huge record size.
  // The 32 drive records of 52 bytes take 1664 bytes from the drive offset on.
  if (volumes > drives || drives + kDrives * kDriveRecord > b.size()) {
    out << "error: volume data at " << volumes << ", drive data at " << drives << " in " << b.size() << " bytes\n";
    return;
  }
  // Offsets 6400 bytes apart give 100 bytes a volume; a remainder is dropped, so the volume
  // records end at or before the drives.
  uint32_t volume_bytes = (drives - volumes) / kUnits;
  const uint32_t flags_at = offsetof(pms_volume_record, VOL_flags);
  char label[8];
  for (unsigned u = 0; u < kUnits; ++u) {
    size_t at = volumes + size_t(u) * volume_bytes;
    // A reply whose volume records end before their flags tells only of
    // volumes below 32, in the volume mask.
    bool used = volume_bytes > flags_at ? get32(b, at + flags_at) & 1
                                        : u < 32 && (get32(b, kVolumeMaskAt) >> u & 1);
    if (!used) continue;
    snprintf(label, sizeof label, "U%02u", u);
    print_record(b, at, volume_bytes, pms_vol_fields, label, out);
  }
  for (unsigned d = 0; d < kDrives; ++d) {
    size_t at = drives + size_t(d) * kDriveRecord;
    // Either of the two low flag bits is enough for a drive to be printed, where a volume needs
    // its lowest bit.
    if (!(get32(b, at + offsetof(pms_drive_record, PHYS_flags)) & 3)) continue;
    snprintf(label, sizeof label, "D%03u", d);
    print_record(b, at, kDriveRecord, pms_phys_fields, label, out);
  }
}

void pms(Simulator& sim, const SimArgs& a, std::ostream& out) {
  BmicResult r;
  // An extra word after start or stop fails this test and falls through to the usage line.
  if (a.size() == 2 && (a[1] == "start" || a[1] == "stop")) {
    if (send(sim, {a[1] == "start" ? kStart : kStop, 0, 0, 0, {}, 0}, out, &r)) out << "ok\n";
    return;
  }
  if (a.size() < 2 || a[1] != "read") {
    out << kUsage;
    return;
  }
  uint32_t options = PMS_OPTION_CURRENT | PMS_OPTION_FULL;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "raw") {
      options |= PMS_OPTION_RAW;
    } else if (a[i] == "reset") {
      options |= PMS_OPTION_RESET;
    } else if (a[i] == "110" || a[i] == "109" || a[i] == "105") {
      // Both layout bits are cleared first, so the last layout word wins: 110 sets both again, 109
      // only CURRENT, and 105 neither. raw and reset add to whichever layout is chosen.
      options &= ~(PMS_OPTION_CURRENT | PMS_OPTION_FULL);
      if (a[i] == "110") options |= PMS_OPTION_CURRENT | PMS_OPTION_FULL;
      if (a[i] == "109") options |= PMS_OPTION_CURRENT;
    } else {
      out << kUsage;
      return;
    }
  }
  // The same options pick the layout and the reply length, so the two must not be changed apart
  // from each other. Their shift by 8 leaves the low byte of that command field zero.
  if (!send(sim, {kRead, 0, options << 8, 0, {}, pms_layout_for(options).length}, out, &r)) return;
  print_reply(r.data, out);
}

const SimCommand pms_cmd("pms",
                         "pms start | pms stop | pms read [raw] [reset] [110|109|105]: start, stop or read the "
                         "performance statistics (raw: latency sums over 128 instead of averages; reset: start a "
                         "new period after reading; the layout, 110 by default), one value a line, then each "
                         "volume's (U) and drive's (D) fields",
                         pms);

}  // namespace

}  // namespace zkhost
