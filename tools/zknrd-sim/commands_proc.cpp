// Simulator commands of the driver's proc entry: `proc` reads it as a host
// process does, `console LINE` writes a line to it (the firmware console's
// input) and prints the console-log lines that the console printed in reply.
#include <ostream>
#include <string>

#include "cli/uart.h"
#include "simulator.h"

namespace zkhost {

namespace {

constexpr const char* kProcPath = "driver/zknrd/zknrd0";

// Where the console log ring stands: bytes ever written and the next offset.
struct RingMark {
  uint32_t total;
  uint32_t offset;
};

RingMark ring_mark() {
  RingMark m;
  m.total = __atomic_load_n(&sob.total_written, __ATOMIC_ACQUIRE);
  m.offset = __atomic_load_n(&sob.write_offset, __ATOMIC_ACQUIRE);
  return m;
}

// The bytes the ring took since `from`, read without taking them from its
// reader (the event notifier).
std::string ring_since(const RingMark& from) {
  uint32_t n = __atomic_load_n(&sob.total_written, __ATOMIC_ACQUIRE) - from.total;
  if (n > sob.size) n = sob.size;
  std::string out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) out.push_back(static_cast<char>(sob.buffer[(from.offset + i) % sob.size]));
  return out;
}

const SimCommand proc_cmd("proc", "proc: read the driver's proc entry (driver/zknrd/zknrd0)",
                          [](Simulator& sim, const SimArgs&, std::ostream& out) {
                            auto text = sim.kernel().procfs().read(kProcPath);
                            if (!text) {
                              out << "error: no proc entry " << kProcPath << "\n";
                              return;
                            }
                            out << *text;
                            if (!text->empty() && text->back() != '\n') out << "\n";
                          });

const SimCommand console_cmd(
    "console", "console LINE: write LINE to the proc entry (the firmware console) and print the console's reply",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (a.size() < 2) {
        out << "error: usage: console LINE\n";
        return;
      }
      std::string line = a[1];
      for (size_t i = 2; i < a.size(); ++i) line += " " + a[i];
      RingMark mark = ring_mark();
      auto rc = sim.kernel().procfs().write(kProcPath, line + "\n");
      if (!rc) {
        out << "error: no proc entry " << kProcPath << "\n";
        return;
      }
      if (*rc < 0) {
        out << "error: write refused (" << *rc << ")\n";
        return;
      }
      std::string reply = ring_since(mark);
      if (reply.empty()) {
        out << "(no console output)\n";
        return;
      }
      std::string current;
      for (char c : reply) {
        if (c == '\r') continue;
        if (c == '\n') {
          out << current << "\n";
          current.clear();
        } else {
          current.push_back(c);
        }
      }
      if (!current.empty()) out << current << "\n";
    });

}  // namespace

}  // namespace zkhost
