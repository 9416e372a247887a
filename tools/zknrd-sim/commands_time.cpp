// The firmware time now, for a tool that drives zknrd-sim line by line and
// measures how much firmware time each command took.
#include <ostream>

#include "simulator.h"

namespace zkhost {

namespace {

const SimCommand time_cmd("time", "time: the firmware time now, in seconds (to the nanosecond)",
                          [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                            if (a.size() != 1) {
                              out << "error: usage: time\n";
                              return;
                            }
                            out << "firmware time " << zksim::StepCut::seconds(sim.kernel().sched().now_ns())
                                << " s\n";
                          });

}  // namespace

}  // namespace zkhost
