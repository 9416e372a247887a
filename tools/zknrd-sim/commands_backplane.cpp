// The board's I2C backplanes: what power-on options make of them and what
// `backplane` shows of each side's NVRAM and bay carriers.
#include "commands_backplane.h"

#include <cstdio>
#include <optional>
#include <ostream>

#include "cachemod/cache_module.h"
#include "i2c/backplane.h"
#include "simulator.h"

namespace zkhost {

namespace {

std::optional<int> side_of(const std::string& word) {
  if (word == "1") return 0;
  if (word == "2") return 1;
  return std::nullopt;
}

// "SIDE:rest" split; false when the side is not 1 or 2.
bool split_side(const std::string& text, int* side, std::string* rest) {
  auto colon = text.find(':');
  if (colon == std::string::npos) return false;
  auto s = side_of(text.substr(0, colon));
  if (!s) return false;
  *side = *s;
  *rest = text.substr(colon + 1);
  return true;
}

// "key=value" with the value a number up to max (hex with 0x).
bool keyed(const std::string& text, const char* key, uint64_t max, uint64_t* value) {
  const std::string k = std::string(key) + "=";
  if (text.compare(0, k.size(), k) != 0) return false;
  auto v = parse_count(text.substr(k.size()), max, 0);
  if (!v) return false;
  *value = *v;
  return true;
}

}  // namespace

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
    n.address = 0xA2;
  } else if (keyed(what, "id", 0xFFFF, &v)) {
    n.id = static_cast<uint16_t>(v);
  } else if (keyed(what, "bays", 255, &v)) {
    n.bays = static_cast<uint8_t>(v);
  } else {
    return why;
  }
  return "";
}

std::string set_carrier(zksim::MachineDesc& m, const std::string& text) {
  int side;
  std::string rest;
  const std::string why = "--carrier takes SIDE:BAY:absent|box=N|fw=N|type=N (bays 1-4), not '" + text + "'";
  if (!split_side(text, &side, &rest)) return why;
  auto colon = rest.find(':');
  auto bay = colon == std::string::npos ? std::nullopt : parse_count(rest.substr(0, colon), 4);
  if (!bay || *bay < 1) return why;
  zksim::CarrierDesc& c = m.backplane_sides[side].carriers[*bay - 1];
  const std::string what = rest.substr(colon + 1);
  uint64_t v;
  if (what == "absent") {
    c.absent = true;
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
      regs->with_i2c([&](zksim::I2cEngine&) {
        const uint8_t* d = n->data();
        uint8_t sum = 0;
        for (int i = 0; i < 128; ++i) sum = static_cast<uint8_t>(sum + d[i]);
        id = static_cast<unsigned>(d[2] << 8 | d[3]);
        bays = n->address() == 0xA0 ? d[5] : d[6];
        sum_ok = sum == 0;
        return 0;
      });
      snprintf(line, sizeof line, "0x%02X", n->address());
      nvram = line;
    }
    snprintf(line, sizeof line, "side %d cable %s nvram %s id 0x%04X bays %u sum %s\n", side + 1, cable ? "on" : "off",
             nvram.c_str(), id, bays, sum_ok ? "ok" : "bad");
    out << line;
    for (int bay = 0; bay < 4; ++bay) {
      zksim::DriveCarrier* c = m.carrier(side, bay);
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

const SimCommand backplane_cmd(
    "backplane",
    "backplane: each side's I2C backplane (cable, NVRAM, id, bays, checksum) and each bay's drive carrier (present, "
    "type, firmware, box number, LED registers 3 and 5, write protect, register 13)",
    backplane);

}  // namespace

}  // namespace zkhost
