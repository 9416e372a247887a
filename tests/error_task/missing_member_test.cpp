// A member missing when the machine boots: a redundant volume written
// through the host, the machine stopped, one member's drive taken away and
// the machine booted again (as when the drive was pulled while the server
// was down). The unit is LOOSE_CABLE and refuses host reads and writes with
// that state's sense, touching no drive, until the host accepts the state;
// then it is degraded, reads give back what was written before and new
// writes read back. Machines keep their drives in files; each run of the
// controller has a process of its own (the earlier one in a child).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "management_client.h"
#include "ris/drive_state.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "support/temp_dir.h"
#include "support/volume_system.h"
#include "volumes/volumes_fixture.h"

namespace {

struct MissingCase {
  const char* name;
  const char* level;
  const char* drives;
  std::vector<int> ports;
  int lost;  // the member's drive taken away
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

// What the host wrote before the restart: (first block, blocks, seed).
struct Written {
  uint64_t lba;
  uint32_t blocks;
  uint32_t seed;
};

class MissingMember : public voltest::VolumeTest, public ::testing::WithParamInterface<MissingCase> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // Boots a machine with drives on the given ports, kept in the test's directory.
  void boot_on(const std::vector<int>& ports) {
    sim_.reset();
    zkhost::SimOptions o = zktest::volume_machine();
    o.machine.data_dir = dir_.path();
    o.machine.drives = 0;
    for (int p : ports) {
      zksim::DriveDesc d;
      d.port = p;
      o.machine.drive_list.push_back(d);
    }
    boot_machine(o);
  }

  // The writes before the restart, sent or (after it) only put in the image.
  std::vector<Written> plan(uint64_t size) const {
    return {{0, 1000, 1}, {size / 2, 700, 2}, {size - 300, 300, 3}};
  }
  bool replay(bool send) {
    for (const Written& w : plan(volume_.ld()->blocks_on_volume)) {
      std::mt19937 random(w.seed);
      if (send ? !volume_.write(w.lba, w.blocks, random) : (volume_.fill(w.lba, w.blocks, random), false)) return false;
    }
    return true;
  }
  bool all_read_back() {
    bool good = true;
    for (const Written& w : plan(volume_.ld()->blocks_on_volume)) good = volume_.reads_back(w.lba, w.blocks) && good;
    return good;
  }

  // The sense the host got for a command, as (key, ASC, ASCQ).
  static std::vector<int> kcq(const zkplat::ScsiResult& r) {
    if (r.sense.size() < 14) return {};
    return {r.sense[2] & 0x0F, r.sense[12], r.sense[13]};
  }

  zktest::HostVolume volume_;
  zktest::TempDir dir_{"zknrd-missing"};
};

TEST_P(MissingMember, RefusesHostIOUntilAcceptedThenServesDegraded) {
  const MissingCase& c = GetParam();
  earlier_run([&] {
    boot_on(c.ports);
    volume_.make(sim(), c.level, c.drives, 64, "8M");
    ASSERT_TRUE(replay(true));
    EXPECT_TRUE(all_read_back());
  });

  std::vector<int> left;
  for (int p : c.ports)
    if (p != c.lost) left.push_back(p);
  boot_on(left);
  ASSERT_NE(global_ris, nullptr);
  ASSERT_TRUE(volume_.attach(sim(), 0));
  logical_data* ld = volume_.ld();
  ASSERT_TRUE(replay(false));

  EXPECT_EQ(ld->volume_state, VOL_STATE_LOOSE_CABLE);
  EXPECT_NE(run("volumes").find("state LOOSE_CABLE"), std::string::npos) << run("volumes");
  EXPECT_EQ(global_ris->array_config.global_drive_state[c.lost], DRIVE_FAILED);
  EXPECT_FALSE(volume_.scanned()) << "a unit not connected is not taken by the host's scan";

  // Reads and writes sent to the volume's address (as a tool reaches a
  // volume the scan did not take) are refused with the state's sense, and
  // the write reaches no drive; the volume is not ready either.
  const uint8_t keeper = static_cast<uint8_t>(left.front());
  const auto before = volume_.media(keeper, ld->drive_offset, 64);
  auto to_unit = [&](std::vector<uint8_t> cdb, std::vector<uint8_t> out, size_t in) {
    zkhost::PassthruCommand p;
    p.lun[3] = 0x40;  // unit 0
    p.cdb = std::move(cdb);
    p.out = std::move(out);
    p.in = in;
    return zkhost::passthru_command(sim(), p);
  };
  const std::vector<uint8_t> kHardwareLooseCable = {0x04, 0x67, 0x06}, kNotReadyFailed = {0x02, 0x3E, 0x01};
  struct Refusal {
    const char* what;
    zkhost::BmicResult r;
    std::vector<uint8_t> kcq;
    const char* decoded;
  } refusals[] = {
      {"read", to_unit(zktest::HostVolume::cdb(false, 0, 8), {}, 8 * zktest::kVolumeBlock), kHardwareLooseCable,
       "Sense key: Hardware Error\nAdditional sense: Attachment of logical unit failed"},
      {"write", to_unit(zktest::HostVolume::cdb(true, 0, 8), std::vector<uint8_t>(8 * zktest::kVolumeBlock, 0x5A), 0),
       kHardwareLooseCable, "Sense key: Hardware Error\nAdditional sense: Attachment of logical unit failed"},
      {"test unit ready", to_unit(std::vector<uint8_t>(6, 0), {}, 0), kNotReadyFailed,
       "Sense key: Not Ready\nAdditional sense: Logical unit failure"},
  };
  const bool decoder = !sgtool::find_program("sg_decode_sense").empty() && workdir_.ok();
  for (const Refusal& f : refusals) {
    SCOPED_TRACE(f.what);
    ASSERT_EQ(f.r.rc, 0);
    EXPECT_EQ(f.r.command_status, 1u) << "target status";
    EXPECT_EQ(f.r.scsi_status, 0x02) << "CHECK CONDITION";
    ASSERT_GE(f.r.sense.size(), 14u);
    EXPECT_EQ((std::vector<uint8_t>{uint8_t(f.r.sense[2] & 0x0F), f.r.sense[12], f.r.sense[13]}), f.kcq);
    if (!decoder) continue;  // sg3-utils missing: the bytes above stand alone
    std::vector<std::string> argv = {sgtool::find_program("sg_decode_sense")};
    for (uint8_t b : f.r.sense) {
      char hex[4];
      snprintf(hex, sizeof hex, "%02x", b);
      argv.push_back(hex);
    }
    sgtool::Run decoded = sgtool::spawn(workdir_, argv);
    EXPECT_NE(decoded.out.find(f.decoded), std::string::npos) << decoded.all();
  }
  EXPECT_EQ(volume_.media(keeper, ld->drive_offset, 64), before);

  // Accepted: degraded, and the data is all there.
  EXPECT_EQ(run("accept 0"), "accepted U00\nrescan rc 0\n");
  EXPECT_EQ(ld->volume_state, VOL_STATE_DEGRADED);
  EXPECT_NE(run("volumes").find("state DEGRADED"), std::string::npos) << run("volumes");
  ASSERT_TRUE(volume_.attach(sim(), 0));
  EXPECT_TRUE(volume_.scanned()) << "the host takes the accepted unit";
  ASSERT_TRUE(replay(false));
  EXPECT_TRUE(all_read_back());
  std::mt19937 random(9);
  ASSERT_TRUE(volume_.write(100, 400, random));
  ASSERT_TRUE(volume_.write(3000, 129, random));
  EXPECT_TRUE(all_read_back());
  EXPECT_TRUE(volume_.reads_back(3000, 129));
  EXPECT_EQ(ld->volume_state, VOL_STATE_DEGRADED);
}

INSTANTIATE_TEST_SUITE_P(Levels, MissingMember,
                         ::testing::Values(MissingCase{"raid5", "5", "0,1,2", {0, 1, 2}, 1},
                                           MissingCase{"raid1", "1", "0,1", {0, 1}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
