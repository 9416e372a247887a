// Unit fixture of the SCSI emulation tests: a kernel with general memory
// made as start-up makes it, console lines in the kernel log, and host
// commands (a command record and its logical request) built in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "halapi/ciss.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "scsi/emulation.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "scsi/volume_access.h"
#include "support/configuration.h"
#include "tasks/io_path.h"
#include "support/firmware_unit.h"
#include "zkplat/kernel.h"

namespace scsitest {

constexpr u8 kFill = 0xAA;  // what an error record holds before a handler runs

// A host command as parsing leaves it: the command record is the request's
// parent, and its error record receives status and sense.
struct HostCommand {
  listbuff record{};
  logical_request request{};

  // request_type: 0x1000003 to the controller LUN, 0x2000003 to a volume.
  HostCommand(u32 request_type, u8 unit, std::initializer_list<u8> cdb) {
    std::memset(&record.error, kFill, sizeof record.error);
    record.error.CommandStatus = 0;
    request.parent = &record;
    request.request_type = request_type;
    request.unit = unit;
    request.Command = 0x90;
    u32 i = 0;
    for (u8 b : cdb) request.cdb[i++] = b;
  }
  const ErrorInfo_struct& error() const { return record.error; }
  const u8* sense() const { return record.error.SenseInfo; }
};

constexpr u32 kToController = 0x1000003;
constexpr u32 kToVolume = 0x2000003;

class ScsiUnit : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override { start_kernel(200); }

  // A configuration whose unit `unit` is in state `state`; the others UNUSED.
  static void configure_volume(u8 unit, u8 state) {
    zktest::set_configuration_loaded(true);
    zktest::clear_units();
    zktest::unit_record(unit).volume_state = state;
  }

};

// Fixed-format sense: key, ASC, ASCQ as a triple for readable comparisons.
struct Kcq {
  u8 key, asc, ascq;
  bool operator==(const Kcq&) const = default;
};
inline Kcq kcq_of(const u8* sense) { return {static_cast<u8>(sense[2] & 0xF), sense[12], sense[13]}; }
inline std::ostream& operator<<(std::ostream& o, const Kcq& k) {
  char text[16];
  std::snprintf(text, sizeof text, "%X/%02X/%02X", k.key, k.asc, k.ascq);
  return o << text;
}

}  // namespace scsitest
