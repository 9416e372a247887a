// Simulator commands of the SAS adapter's SGPIO target: its transmit and
// receive bytes, a loop-back of the transmit bytes into the drive-present
// inputs, a position whose drive-present input is stuck, and a position's
// receive byte.
#include <cstdio>
#include <ostream>
#include <string>

#include "sas/sas_ioc.h"
#include "hex_text.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Shows or changes the SGPIO state held by the board's SasIoc; nothing is stored here. The bare
// word prints that state, while loop, stuck and rx each check their words, call one setter and
// answer "ok". A refused line prints an error and changes nothing.
const char* const kUsage = "error: usage: sgpio | sgpio loop on|off | sgpio stuck POS 0|1|off | sgpio rx POS HEX\n";

void print(const zksim::SasIoc::Sgpio& s, std::ostream& out) {
  auto bytes = [](const std::array<uint8_t, 8>& b) { return hex_text(b.data(), b.size(), true); };
  out << "sgpio " << (s.present ? "present" : "absent") << " loop " << (s.loop ? "on" : "off") << "\n";
  out << "sgpio tx" << bytes(s.tx) << "\n";
  out << "sgpio rx" << bytes(s.rx) << "\n";
  // A negative entry means the position is not stuck, so only positions fixed at 0 or 1 are
  // listed.
  for (int i = 0; i < 8; ++i)
    if (s.stuck[static_cast<size_t>(i)] >= 0)
      out << "sgpio stuck " << i << " " << int(s.stuck[static_cast<size_t>(i)]) << "\n";
}

const SimCommand sgpio_cmd(
    "sgpio",
    "sgpio | sgpio loop on|off | sgpio stuck POS 0|1|off | sgpio rx POS HEX: the SAS adapter's SGPIO target "
    "(--sgpio): its eight transmit and receive bytes (one per position 0-7; receive bit 0 drive present when 0, "
    "bit 1 position absent, bit 2 group id); loop on makes a position's bit 0 read 0 exactly when its transmit "
    "byte is non-zero; stuck fixes a position's bit 0; rx sets a position's receive byte",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      // Null on a board without the adapter, so this test must stay ahead of every use of ioc.
      zksim::SasIoc* ioc = sim.machine().sas();
      if (!ioc) {
        out << "error: this board has no SAS adapter\n";
        return;
      }
      if (a.size() == 1) {
        print(ioc->sgpio(), out);
        return;
      }
      if (a.size() == 3 && a[1] == "loop" && (a[2] == "on" || a[2] == "off")) {
        ioc->set_sgpio_loop(a[2] == "on");
      } else if (a.size() == 4 && (a[1] == "stuck" || a[1] == "rx")) {
        // The upper bound is included: 0 to 7, one for each of the eight bytes in tx and rx.
        auto pos = parse_count(a[2], 7, 0);
        if (!pos) {
          out << "error: the position is a number from 0 to 7, not '" << a[2] << "'\n";
          return;
        }
        if (a[1] == "stuck") {
          if (a[3] != "0" && a[3] != "1" && a[3] != "off") {
            out << kUsage;
            return;
          }
          // "off" is stored as -1, the negative value that print leaves out.
          ioc->set_sgpio_stuck(static_cast<int>(*pos), a[3] == "off" ? -1 : a[3] == "1" ? 1 : 0);
        } else {
          // The byte may be typed with or without the prefix: "1f" becomes "0x1f", and "0x1f" is
          // passed on as it is.
          std::string hex = a[3].rfind("0x", 0) == 0 ? a[3] : "0x" + a[3];
          auto v = parse_count(hex, 0xFF, 0);
          if (!v) {
            out << "error: the receive byte is hex from 00 to ff, not '" << a[3] << "'\n";
            return;
          }
          ioc->set_sgpio_rx(static_cast<int>(*pos), static_cast<uint8_t>(*v));
        }
      } else {
        out << kUsage;
        return;
      }
      // Reached only after a setter was called; each refusal above returns first.
      out << "ok\n";
    });

}  // namespace

}  // namespace zkhost
