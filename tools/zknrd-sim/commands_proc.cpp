// Simulator command of the driver's proc entry: `proc` reads it as a host
// process does (`console`, in commands_console.cpp, writes to it).
#include <ostream>
#include <string>

#include "simulator.h"

namespace zkhost {

namespace {

constexpr const char* kProcPath = "driver/zknrd/zknrd0";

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

}  // namespace

}  // namespace zkhost
