// The server's management processor (`mgmt`): its mailbox's state, the
// sampling commands it leaves for the controller, and the ways it can
// misbehave (holding the mailbox under another owner, answering room of
// 0 bytes, another slot in the ownership word).
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>

#include "machine/machine.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Turns one `mgmt` line into a call on the machine's ManagementProcessor and prints what came of
// it. The second word picks the action, and a bare `mgmt` means status. Every branch also tests
// the word count, so an unknown action and a known one with too many or too few words both end at
// the usage text. Numbers are parsed and range-checked before the processor is touched, so a
// rejected line changes nothing in it.
constexpr const char* kUsage =
    "error: usage: mgmt status | send [MASK] | every SECONDS [MASK] | reply | hold SECONDS [OWNER] | errlen N | "
    "slot N\n";

// The width is a minimum, padded with zeros: hex(0x42, 4) gives "0x0042". A 32-bit value needs at
// most 11 bytes with its prefix and terminator, so the buffer suffices.
std::string hex(uint32_t v, int width) {
  char b[16];
  snprintf(b, sizeof b, "0x%0*X", width, v);
  return b;
}

void mgmt(Simulator& sim, const SimArgs& a, std::ostream& out) {
  zksim::ManagementProcessor* mp = sim.machine().management();
  if (!mp) {
    out << "error: no management processor on this machine\n";
    return;
  }
  // Empty both when word i is absent and when parse_count rejects it, so callers need one test.
  // The max given here is what keeps the narrowing casts below from losing bits.
  auto number = [&](size_t i, uint64_t max) -> std::optional<uint64_t> {
    return i < a.size() ? parse_count(a[i], max, 0) : std::nullopt;
  };
  const std::string what = a.size() > 1 ? a[1] : "status";
  if (what == "status" && a.size() <= 2) {
    auto s = mp->status();
    out << "owner " << hex(s.owner, 4) << (s.owner == zksim::ManagementProcessor::kId ? " (management processor)" : "")
        << "\nsent " << s.sent << "\nanswered " << s.answered << "\nlast_status " << s.last_status
        << "\nlast_reply " << s.last_reply << "\nblackbox " << s.black_box << "\nerrlen " << s.error_length
        << "\nslot " << s.slot << "\n";
  } else if (what == "send" && a.size() <= 3) {
    // The default mask stands in only when the word is absent; a mask that does not parse gives
    // the usage text instead.
    auto mask = a.size() == 3 ? number(2, 0xFFFFFFFF) : std::optional<uint64_t>(zksim::ManagementProcessor::kDefaultMask);
    if (!mask) {
      out << kUsage;
      return;
    }
    std::string why;
    if (mp->send(uint32_t(*mask), &why))
      out << "sent\n";
    else
      out << "refused: " << why << "\n";
  } else if (what == "every" && (a.size() == 3 || a.size() == 4)) {
    auto seconds = number(2, 86400);
    auto mask = a.size() == 4 ? number(3, 0xFFFFFFFF) : std::optional<uint64_t>(zksim::ManagementProcessor::kDefaultMask);
    if (!seconds || !mask) {
      out << kUsage;
      return;
    }
    mp->every(uint32_t(*seconds), uint32_t(*mask));
    out << "ok\n";
  } else if (what == "reply" && a.size() == 2) {
    auto r = mp->last_reply();
    out << "reply " << r.size() << " bytes\n";
    for (size_t i = 0; i < r.size(); i += 32) {
      char line[24];
      snprintf(line, sizeof line, "%04zx ", i);
      out << line;
      for (size_t j = i; j < i + 32 && j < r.size(); ++j) {
        snprintf(line, sizeof line, "%02x", r[j]);
        out << line;
      }
      out << "\n";
    }
  } else if (what == "hold" && (a.size() == 3 || a.size() == 4)) {
    auto seconds = number(2, 86400);
    auto owner = a.size() == 4 ? number(3, 0xFFFF) : std::optional<uint64_t>(0x42);
    if (!seconds || !owner) {
      out << kUsage;
      return;
    }
    mp->hold(uint32_t(*seconds), uint16_t(*owner));
    out << "ok\n";
  } else if (what == "errlen" && a.size() == 3) {
    // The limit is the whole 32-bit range because 0xFFFFFFFF is itself a meaningful length here,
    // as the help text says.
    auto n = number(2, 0xFFFFFFFF);
    if (!n) {
      out << kUsage;
      return;
    }
    mp->set_error_length(uint32_t(*n));
    out << "ok\n";
  } else if (what == "slot" && a.size() == 3) {
    auto n = number(2, 0xFFFF);
    if (!n) {
      out << kUsage;
      return;
    }
    mp->set_slot(uint16_t(*n));
    out << "ok\n";
  } else {
    out << kUsage;
  }
}

}  // namespace

const SimCommand mgmt_cmd("mgmt",
                          "mgmt status | send [MASK] | every SECONDS [MASK] | reply | hold SECONDS [OWNER] | errlen N | "
                          "slot N: the management processor: its mailbox's owner and the commands sent and answered "
                          "(status, reply length, black-box length); send a sampling command (MASK 0x400000 by "
                          "default, its polling interval added), one every SECONDS (0 stops), the last reply in hex; "
                          "another OWNER (0x42 by default) holds the mailbox for SECONDS; the error information's "
                          "length (0 or 0xFFFFFFFF: no room for the answer); the slot it names in the ownership word",
                          mgmt);

}  // namespace zkhost
