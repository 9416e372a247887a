// Simulator commands that break the SAS adapter's message unit: a fault
// with its code, a restart of its own, and holding it in reset.
#include <ostream>
#include <string>

#include "sas/sas_ioc.h"
#include "simulator.h"

namespace zkhost {

namespace {

const char* const kUsage = "error: usage: ioc fault CODE | ioc restart | ioc hold-reset on|off\n";

const SimCommand ioc_cmd(
    "ioc",
    "ioc fault CODE | restart | hold-reset on|off: the SAS adapter's IOC faults with a 16-bit code, resets "
    "itself (RESET, then READY until the next init), or stays in RESET after every reset until released",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      zksim::SasIoc* ioc = sim.machine().sas();
      if (!ioc) {
        out << "error: this board has no SAS adapter\n";
        return;
      }
      if (a.size() == 3 && a[1] == "fault") {
        auto code = parse_count(a[2], 0xFFFF, 0);
        if (!code) {
          out << "error: the fault code is a number from 0 to 0xffff, not '" << a[2] << "'\n";
          return;
        }
        ioc->fault(static_cast<uint16_t>(*code));
      } else if (a.size() == 2 && a[1] == "restart") {
        ioc->restart();
      } else if (a.size() == 3 && a[1] == "hold-reset" && (a[2] == "on" || a[2] == "off")) {
        ioc->hold_reset(a[2] == "on");
      } else {
        out << kUsage;
        return;
      }
      out << "ok\n";
    });

}  // namespace

}  // namespace zkhost
