// The simulator's `ocsd` command: the sensor table in host memory as the
// server's management processor reads it.
#include <cstdio>
#include <ostream>

#include "simulator.h"

namespace zkhost {

namespace {

// Registers a command that takes the sensor table straight from the machine's host memory and
// prints it twice, changing nothing. The first pass decodes entry by entry and gives the checksum
// verdict with each; the second shows the same bytes in hex, 32 to a row, so that a bad entry can
// be compared with what is really stored. An extra word or a missing table ends in one error line.
const SimCommand ocsd_cmd(
    "ocsd",
    "ocsd: the sensor table the controller keeps in host memory for the management processor: each entry "
    "(ok when its checksum is right), then the table's bytes",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (a.size() != 1) {
        out << "error: usage: ocsd\n";
        return;
      }
      const uint8_t* t = sim.machine().sensor_table();
      if (!t) {
        out << "error: no sensor table in host memory\n";
        return;
      }
      char line[256];
      for (size_t i = 0; i < zksim::kSensorEntries; ++i) {
        zksim::SensorEntry e = zksim::read_sensor_entry(t, i);
        std::snprintf(line, sizeof line,
                      "entry %zu type %u location %u caution %u max %u config 0x%04x status 0x%04x reading %u count %u "
                      "checksum 0x%08x %s\n",
                      i, e.type, e.location, e.caution, e.max_continuous, e.config, e.status, e.reading,
                      e.update_count, e.checksum, e.checksum_ok ? "ok" : "bad");
        out << line;
      }
      for (size_t at = 0; at < zksim::kSensorTableSize; at += 32) {
        out << "raw " << at << ":";
        // A row is always 32 bytes long, so kSensorTableSize has to stay a multiple of 32, or the
        // last row would read past the table.
        for (size_t b = 0; b < 32; ++b) {
          std::snprintf(line, sizeof line, " %02x", t[at + b]);
          out << line;
        }
        out << "\n";
      }
    });

}  // namespace

}  // namespace zkhost
