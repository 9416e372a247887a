// The board's I2C backplanes: what power-on options make of them and what
// `backplane` shows of each side's NVRAM and bay carriers.
#include "commands_backplane.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>
#include <ostream>

#include "cachemod/cache_module.h"
#include "i2c/backplane.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Sides are 1 and 2 in options and output but 0 and 1 as array indexes; this is where the words
// are converted. The match is on the exact text, so "01" is refused. set_backplane_sides counts on
// the result being 0 or 1 when it takes 1 - *s as the other side.
std::optional<int> side_of(const std::string& word) {
  if (word == "1") return 0;
  if (word == "2") return 1;
  return std::nullopt;
}

// "SIDE:rest" split; false when the side is not 1 or 2.
bool split_side(const std::string& text, int* side, std::string* rest) {
  // Cuts at the first colon only, so the rest may hold more of them: "2:3:box=7" gives side 1 and
  // "3:box=7", which set_carrier splits again. Neither output is written when the result is false.
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  auto s = side_of(text.substr(0, colon));
  if (!s) return false;
  *side = *s;
  *rest = text.substr(colon + 1);
  return true;
}

// "key=value" with the value a number up to max: in `base` (0: decimal,
// hexadecimal with 0x, octal with 0; 16: hexadecimal, with or without 0x).
bool keyed(const std::string& text, const char* key, uint64_t max, uint64_t* value, int base = 0) {
  // The "=" belongs to the compared prefix, so a longer key that merely starts the same does not
  // match. A text shorter than the prefix compares unequal and does not throw.
  const std::string k = std::string(key) + "=";
  if (text.compare(0, k.size(), k) != 0) return false;
  // The value is written only on success. The option parsers rely on this: they try several keys
  // in turn with one uninitialized variable and read it only in the branch that matched.
  auto v = parse_count(text.substr(k.size()), max, base);
  if (!v) return false;
  *value = *v;
  return true;
}

}  // namespace

// Returns an empty string on success and the error text otherwise, as the other two option parsers
// do. Naming one side also takes the cable off the other: "2" leaves side index 1 on and 0 off, so
// a later option replaces an earlier one instead of adding to it.
std::string set_backplane_sides(zksim::MachineDesc& m, const std::string& word) {
  m.i2c_backplane = true;
  if (word == "both" || word.empty()) {
    m.backplane_sides[0].cable = m.backplane_sides[1].cable = true;
    return "";
  }
  auto s = side_of(word);
  if (!s) return "--backplane takes 1, 2 or both, not '" + word + "'";
  m.backplane_sides[*s].cable = true;
  m.backplane_sides[1 - *s].cable = false;
  return "";
}

// Each call changes one property and leaves the others, so repeated options add up. "1:id=1234"
// sets the id of side index 0 to 0x1234, since the id is read as hexadecimal even without 0x.
std::string set_backplane_nvram(zksim::MachineDesc& m, const std::string& text) {
  int side;
  std::string what;
  const std::string why = "--bp-nvram takes SIDE:id=HEX|bays=N|badsum|absent|at=0xA2, not '" + text + "'";
  if (!split_side(text, &side, &what)) return why;
  zksim::BackplaneNvramDesc& n = m.backplane_sides[side].nvram;
  uint64_t v;
  if (what == "badsum") {
    n.bad_sum = true;
  } else if (what == "absent") {
    n.absent = true;
  } else if (what == "at=0xA2" || what == "at=0xa2") {
    // The address also decides where `backplane` looks for the bay count, byte 6 here instead of
    // byte 5.
    n.address = 0xA2;
  } else if (keyed(what, "id", 0xFFFF, &v, 16)) {
    // The limit handed to keyed equals the range of the field, so the cast loses nothing; raise
    // one and the other has to follow.
    n.id = static_cast<uint16_t>(v);
  } else if (keyed(what, "bays", 255, &v)) {
    n.bays = static_cast<uint8_t>(v);
  } else {
    return why;
  }
  return "";
}

// Takes "SIDE:BAY:setting" with both numbers counted from 1. "2:3:box=7" sets box to 7 in
// backplane_sides[1].carriers[2]. As with the NVRAM option, one call makes one change.
std::string set_carrier(zksim::MachineDesc& m, const std::string& text) {
  int side;
  std::string rest;
  const std::string why = "--carrier takes SIDE:BAY:absent|box=N|fw=N|type=N|boot (bays 1-4), not '" + text + "'";
  if (!split_side(text, &side, &rest)) return why;
  auto colon = rest.find(':');
  // A missing second colon gives no bay, so the return below is taken before colon + 1 could wrap
  // round to 0 and pass the whole text off as the setting. Zero needs its own test because
  // parse_count is given only an upper limit.
  auto bay = colon == std::string::npos ? std::nullopt : parse_count(rest.substr(0, colon), 4);
  if (!bay || *bay < 1) return why;
  zksim::CarrierDesc& c = m.backplane_sides[side].carriers[*bay - 1];
  const std::string what = rest.substr(colon + 1);
  uint64_t v;
  if (what == "absent") {
    c.absent = true;
  } else if (what == "boot") {
    c.in_bootloader = true;
  } else if (keyed(what, "box", 255, &v)) {
    c.box = static_cast<uint8_t>(v);
  } else if (keyed(what, "fw", 255, &v)) {
    c.firmware = static_cast<uint8_t>(v);
  } else if (keyed(what, "type", 255, &v)) {
    c.type = static_cast<uint8_t>(v);
  } else {
    return why;
  }
  return "";
}

namespace {

void backplane(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 1) {
    out << "error: usage: backplane\n";
    return;
  }
  zksim::Machine& m = sim.machine();
  zksim::CacheModuleRegisters* regs = m.cache_registers();
  // Both are needed: the readings below go through with_i2c of the cache registers, and the sides
  // mean something only when the backplane was asked for.
  if (!regs || !m.desc().i2c_backplane) {
    out << "error: no I2C backplane (--backplane with --cache)\n";
    return;
  }
  char line[160];
  for (int side = 0; side < 2; ++side) {
    const bool cable = m.desc().backplane_sides[side].cable;
    std::string nvram = "none";
    unsigned id = 0, bays = 0;
    bool sum_ok = false;
    if (zksim::I2cMemory* n = m.backplane_nvram(side)) {
      // NVRAM bytes are read inside the callback and copied to locals; formatting and output wait
      // until it has returned. Keep new reads of the device's data in here too.
      regs->with_i2c([&](zksim::I2cEngine&) {
        const uint8_t* d = n->data();
        uint8_t sum = 0;
        // The 128 bytes, check byte included, have to add up to 0 modulo 256: a total of 0x300 is
        // ok, 0x301 is bad.
        for (int i = 0; i < 128; ++i) sum = static_cast<uint8_t>(sum + d[i]);
        // The id is stored high byte first: 0x12 then 0x34 reads as 0x1234.
        id = static_cast<unsigned>(d[2] << 8 | d[3]);
        bays = n->address() == 0xA0 ? d[5] : d[6];
        sum_ok = sum == 0;
        return 0;
      });
      snprintf(line, sizeof line, "0x%02X", n->address());
      nvram = line;
    }
    // A side without NVRAM prints the starting values, "nvram none id 0x0000 bays 0 sum bad", so
    // "bad" tells of a wrong check sum only when an address is shown.
    snprintf(line, sizeof line, "side %d cable %s nvram %s id 0x%04X bays %u sum %s\n", side + 1, cable ? "on" : "off",
             nvram.c_str(), id, bays, sum_ok ? "ok" : "bad");
    out << line;
    for (int bay = 0; bay < 4; ++bay) {
      zksim::DriveCarrier* c = m.carrier(side, bay);
      // No carrier object means no line at all; one that exists but does not answer is still
      // listed, as "absent".
      if (!c) continue;
      regs->with_i2c([&](zksim::I2cEngine&) {
        const auto& r = c->regs();
        snprintf(line, sizeof line,
                 "side %d bay %d carrier %s type %u fw %u box %u led3 0x%02X led5 0x%02X wp %u r13 0x%02X\n", side + 1,
                 bay + 1, c->answering() ? "present" : "absent", r[1], r[2], r[9], r[3], r[5], r[11], r[13]);
        return 0;
      });
      out << line;
    }
  }
}

// The carrier of a side's bay ("SIDE", "BAY" words); null with the error
// written when there is none.
zksim::DriveCarrier* carrier_of(Simulator& sim, const std::string& side, const std::string& bay, std::ostream& out) {
  zksim::Machine& m = sim.machine();
  auto s = side_of(side);
  auto b = parse_count(bay, 4);
  // The order of the tests matters: side and bay are checked before they are dereferenced. The
  // test of cache_registers() is also what lets tray and carrier call with_i2c on it without a
  // check of their own, so it must stay.
  zksim::DriveCarrier* c = s && b && *b >= 1 && m.cache_registers() ? m.carrier(*s, static_cast<int>(*b) - 1) : nullptr;
  if (!c) out << "error: no carrier on side " << side << " bay " << bay << " (--backplane with --cache, bays 1-4)\n";
  return c;
}

// Copies the 250 bytes, the page-write count and the protect register in one callback, then works
// on the copy, so the summary line and the dump show the same moment.
void tray(Simulator& sim, const SimArgs& a, std::ostream& out) {
  if (a.size() != 3) {
    out << "error: usage: tray SIDE BAY\n";
    return;
  }
  zksim::DriveCarrier* c = carrier_of(sim, a[1], a[2], out);
  if (!c) return;
  std::vector<uint8_t> t;
  uint64_t writes = 0;
  unsigned protect = 0;
  sim.machine().cache_registers()->with_i2c([&](zksim::I2cEngine&) {
    t.assign(c->eeprom(), c->eeprom() + 250);
    writes = c->eeprom_page_writes();
    protect = c->regs()[11];
    return 0;
  });
  uint8_t sum = 0;
  for (uint8_t b : t) sum = static_cast<uint8_t>(sum + b);
  // Bytes outside printable ASCII become a dot. A zero byte put in through %c would end the C
  // string there and cut off the rest of the line.
  auto ch = [](uint8_t b) { return b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.'; };
  char line[200];
  snprintf(line, sizeof line,
           "record_version %u info_type %u save_reason %u failure_reason %u fault_tolerance %c%c protected %u sum %s "
           "writes %llu\n",
           t[0], t[2], t[3], t[45], ch(t[34]), ch(t[35]), protect ? 1u : 0u, sum == 0 ? "ok" : "bad",
           static_cast<unsigned long long>(writes));
  out << line;
  // Sixteen bytes a row, labelled with the decimal offset of the first. 250 is 15 * 16 + 10, so
  // the last row is "tray 240:" with ten bytes; n carries the write position along the row.
  for (size_t at = 0; at < t.size(); at += 16) {
    int n = snprintf(line, sizeof line, "tray %zu:", at);
    for (size_t i = at; i < at + 16 && i < t.size(); ++i)
      n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %02x", t[i]);
    out << line << "\n";
  }
}

// Sets or clears faults in a carrier's firmware loading, then reports its state. A wrong side or
// bay is reported before the action word is looked at.
void carrier(Simulator& sim, const SimArgs& a, std::ostream& out) {
  const char* usage = "error: usage: carrier SIDE BAY reject N | stuck | nokey | clear\n";
  if (a.size() < 4) {
    out << usage;
    return;
  }
  zksim::DriveCarrier* c = carrier_of(sim, a[1], a[2], out);
  if (!c) return;
  std::optional<uint64_t> n;
  if (a[3] == "reject" && a.size() == 5) n = parse_count(a[4], 1000000);
  // Everything is checked before the carrier is touched. "reject" needs a count that parsed, and
  // the other words take nothing after them, so "stuck 3" gets the usage line.
  const bool known = (a[3] == "reject" && n) || (a.size() == 4 && (a[3] == "stuck" || a[3] == "nokey" || a[3] == "clear"));
  if (!known) {
    out << usage;
    return;
  }
  bool boot = false;
  uint64_t taken = 0, refused = 0;
  unsigned fw = 0;
  sim.machine().cache_registers()->with_i2c([&](zksim::I2cEngine&) {
    // The fault goes in first and the state is read afterwards in the same callback, so the
    // printed line already reflects it. The limit of 1000000 on N keeps the cast to int exact.
    if (a[3] == "reject") c->reject_records(static_cast<int>(*n));
    if (a[3] == "stuck") c->stay_in_bootloader(true);
    if (a[3] == "nokey") c->ignore_key(true);
    if (a[3] == "clear") c->clear_faults();
    boot = c->in_bootloader();
    taken = c->records_taken();
    refused = c->records_refused();
    fw = c->regs()[2];
    return 0;
  });
  char line[160];
  snprintf(line, sizeof line, "carrier side %s bay %s fw %u bootloader %s records taken %llu refused %llu\n",
           a[1].c_str(), a[2].c_str(), fw, boot ? "yes" : "no", static_cast<unsigned long long>(taken),
           static_cast<unsigned long long>(refused));
  out << line;
}

// One Intel HEX record as text.
std::string hex_line(uint16_t address, uint8_t type, const std::vector<uint8_t>& data) {
  // Byte order of a record: data length, address high, address low, type, data, check sum. The
  // length has one byte, so data must not exceed 255 bytes.
  std::vector<uint8_t> r = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                            static_cast<uint8_t>(address), type};
  r.insert(r.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : r) sum = static_cast<uint8_t>(sum + b);
  // The check sum is the two's complement of the sum, which makes the whole record add up to 0
  // modulo 256. For the data 3F 30 at address 0 the sum is 0x71, so the line is ":020000003F308F".
  r.push_back(static_cast<uint8_t>(-sum));
  std::string line = ":";
  char two[3];
  for (uint8_t b : r) {
    snprintf(two, sizeof two, "%02X", b);
    line += two;
  }
  return line + "\r\n";
}

// Builds the whole image in memory and then writes it at once: a 40-byte header line, a
// configuration record, the program records and a closing record. With the default four records
// that is 40 + 17 + 4 * 45 + 13 = 250 bytes.
void carrier_image(Simulator&, const SimArgs& a, std::ostream& out) {
  const char* usage = "error: usage: carrier-image FILE REV [records N] [bad-header] [no-data]\n";
  std::optional<uint64_t> rev = a.size() >= 3 ? parse_count(a[2], 255) : std::nullopt;
  if (!rev) {
    out << usage;
    return;
  }
  uint64_t records = 4;
  bool bad_header = false, no_data = false;
  for (size_t i = 3; i < a.size(); ++i) {
    // "records" uses up two words, hence the extra step of i. Without a valid number after it the
    // word matches no branch and ends in the usage line.
    if (a[i] == "records" && i + 1 < a.size() && parse_count(a[i + 1], 1000)) {
      records = *parse_count(a[++i], 1000);
    } else if (a[i] == "bad-header") {
      bad_header = true;
    } else if (a[i] == "no-data") {
      no_data = true;
    } else {
      out << usage;
      return;
    }
  }
  char head[64];
  snprintf(head, sizeof head, "Vesta Carrier   Image Rev=0x%02X", static_cast<unsigned>(*rev));
  std::string text = head;
  // Padding to 38 characters before the line end keeps the header at a fixed 40 bytes. The
  // bad-header option then changes one character and leaves the length alone.
  text.resize(38, ' ');
  text += "\r\n";
  if (bad_header) text[0] = 'X';
  // A configuration record before the program, which is not sent.
  text += hex_line(0x0000, 0x00, {0x3F, 0x30});
  // Type 0x01 is Intel HEX's end-of-file record. Put in ahead of the program, it makes a reader
  // that stops there find no program data, though the data records still follow in the file.
  if (no_data) text += hex_line(0x0000, 0x01, {});
  for (uint64_t r = 0; r < records; ++r) {
    std::vector<uint8_t> data(16);
    // The bytes count upwards through the records and wrap at 256, so record 1 starts with 0x10 at
    // address 0x1810. Byte 0 of the first record is then replaced by the revision, matching the
    // header.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(r * 16 + i);
    if (r == 0) data[0] = static_cast<uint8_t>(*rev);
    text += hex_line(static_cast<uint16_t>(0x1800 + 16 * r), 0x00, data);
  }
  // The closing record has type 0xFF, not the usual 0x01, and comes out as ":000000FF01".
  text += hex_line(0x0000, 0xFF, {});
  // Binary mode keeps the CR LF pairs as built, so the size printed at the end is the size of the
  // file.
  FILE* f = fopen(a[1].c_str(), "wb");
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) {
    if (f) fclose(f);
    out << "error: cannot write " << a[1] << "\n";
    return;
  }
  fclose(f);
  out << "carrier image " << a[1] << " rev " << *rev << " bytes " << text.size() << "\n";
}

const SimCommand tray_cmd("tray",
                          "tray SIDE BAY: the tray-data record in the EEPROM of a bay's carrier (its fields, write "
                          "protection, check sum and EEPROM page writes), then its 250 bytes",
                          tray);
const SimCommand carrier_cmd("carrier",
                             "carrier SIDE BAY reject N | stuck | nokey | clear: make a bay's carrier refuse its next N "
                             "firmware records, stay in its bootloader after the last one, or never answer the "
                             "bootloader key; clear ends them",
                             carrier);
// The 4 in this text repeats the starting value of `records` in carrier_image; change them
// together.
const SimCommand carrier_image_cmd("carrier-image",
                                   "carrier-image FILE REV [records N] [bad-header] [no-data]: write a carrier "
                                   "firmware image of version REV with N data records (4) for passthru out @FILE",
                                   carrier_image);

const SimCommand backplane_cmd(
    "backplane",
    "backplane: each side's I2C backplane (cable, NVRAM, id, bays, checksum) and each bay's drive carrier (present, "
    "type, firmware, box number, LED registers 3 and 5, write protect, register 13)",
    backplane);

}  // namespace

}  // namespace zkhost
