// A unit's own configuration sent back while its expand is queued or
// running (a spare added, as a storage tool does it: the configuration read
// back, the spare map set, the buffer sent with SET_CONFIG; or the same
// layout under a new configuration signature): the expand stays. Until it ends, the unit's data lies wholly or in part in
// the layout it had, which only the expand's records know; dropped, the
// unit would go on in its new layout over blocks that are not its data.
// Every block the host was acknowledged, before and after the spare, reads
// back at the next start, whether the life ended in a quit or a power cut.
// The same layout with a larger size is refused while the expand is
// pending: taken, it would drop the expand with the data where it was.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bkgnd/expand_services.h"
#include "lives/lives_fixture.h"
#include "management_client.h"
#include "tasks/io_path.h"

namespace {

constexpr uint8_t kSenseConfig = 0x50, kSetConfig = 0x51;
constexpr size_t kConfigSize = 372;

// The unit's configuration as SENSE_CONFIG gives it, `change`d and sent
// back with SET_CONFIG.
zkhost::BmicResult send_back(zkhost::Simulator& sim, const std::function<void(std::vector<uint8_t>&)>& change) {
  zkhost::BmicResult sensed = zkhost::bmic_command(sim, {kSenseConfig, 0, 0, 0, {}, kConfigSize});
  if (!sensed.ok() || sensed.data.size() != kConfigSize) return sensed;
  std::vector<uint8_t> b = sensed.data;
  change(b);
  return zkhost::bmic_command(sim, {kSetConfig, 0, 0, 0, b, 0});
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

struct SentBackRow {
  const char* name;
  bool spare;          // a spare added, else the same layout under a new signature
  const char* level;
  const char* members;
  const char* expand;  // the expand's drives and level
  bool running;        // the expand is under way (a member made slow) when the spare is added, else queued
  bool cut;            // the life ends in a power cut, else in a quit
};

void PrintTo(const SentBackRow& row, std::ostream* os) { *os << row.name; }

class ExpandSentBack : public livestest::LivesTest, public testing::WithParamInterface<SentBackRow> {};

TEST_P(ExpandSentBack, TheExpandStaysAndEveryAcknowledgedBlockReadsBack) {
  const SentBackRow& row = GetParam();
  const zkhost::SimOptions o = machine(5, true);
  bool expanding = false;
  auto body = [&] {
    if (!says(std::string("create ") + row.level + " " + row.members + " 16M 128", "created U00") ||
        !says("surface delay 0", "surface delay 0") || !says("write 0:0:0:0 0 2000 3", "wrote 2000 blocks"))
      return false;
    if (!row.running && !says("background suspend", "background suspended")) return false;
    if (row.running && !says("latency 1 20", "ok")) return false;
    if (!says(std::string("expand 0 ") + row.expand, "expanding U00")) return false;
    if (row.running) {
      bool under_way = false;
      for (int ms = 0; ms < 20000 && !under_way; ++ms) {
        under_way = IoPathVars.expand_running && xp.chunk_start > 0;
        if (!under_way) kernel().sleep(1);
      }
      if (!under_way) {
        fprintf(stderr, "the expand never got under way: %s", volumes().c_str());
        return false;
      }
    }
    if (!says("write 0:0:0:0 8250 43 1", "wrote 43 blocks")) return false;
    // The new signature is sent with background work paused mid-expand: no
    // chunk's save of the expand's progress follows it before the cut.
    if (!row.spare && !says("background suspend", "background suspended")) return false;
    if (row.spare ? !says("spare 0 4", "spares of U00 set")
                  : !send_back(sim(), [](std::vector<uint8_t>& b) { put32(b, 0, 0x5A17C0DEu); }).ok())
      return false;
    // A life cut can tell the state only in its output; the next life's
    // checks show what a dropped expand loses.
    expanding = says("volumes", row.running ? "state EXPANDING" : "state NEEDS_EXPAND");
    return says("write 0:0:0:0 100 43 2", "wrote 43 blocks");
  };
  if (row.cut) {
    ASSERT_NO_FATAL_FAILURE(life_ending_in_a_cut(o, body));
  } else {
    life(o, [&] { ASSERT_TRUE(body()); });
    EXPECT_TRUE(expanding);
  }
  life(o, [&] {
    for (const char* check : {"check 0:0:0:0 8250 43 1", "check 0:0:0:0 100 43 2", "check 0:0:0:0 143 1857 3"}) {
      const std::string want = std::string("check ok ") + (std::string(check).ends_with(" 3") ? "1857" : "43") +
                               " blocks\n";
      EXPECT_EQ(run(check), want) << check;
    }
    EXPECT_TRUE(volumes_show(row.spare ? "blocks 32768 strip 128 state OK spare D004" : "blocks 32768 strip 128 state OK id"))
        << volumes();
    EXPECT_EQ(run("check 0:0:0:0 8250 43 1"), "check ok 43 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 0 100 3"), "check ok 100 blocks\n");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ExpandSentBack,
    testing::Values(SentBackRow{"raid4_to_raid5_queued_quit", true, "4", "0,1,2", "0,1,2 5", false, false},
                    SentBackRow{"raid4_to_raid5_queued_cut", true, "4", "0,1,2", "0,1,2 5", false, true},
                    SentBackRow{"raid5_more_drives_running_quit", true, "5", "0,1,2", "0,1,2,3 5", true, false},
                    SentBackRow{"raid1_to_raid5_running_cut", true, "1", "0,1", "0,1,2 5", true, true},
                    SentBackRow{"raid5_more_drives_running_new_signature_cut", false, "5", "0,1,2", "0,1,2,3 5", true,
                                true}),
    [](const testing::TestParamInfo<SentBackRow>& i) { return std::string(i.param.name); });

TEST_F(ExpandSentBack, ALargerSizeIsRefusedWhileTheExpandIsPending) {
  const zkhost::SimOptions o = machine(4, true);
  life(o, [&] {
    ASSERT_NE(run("create 4 0,1,2 16M 128").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 8250 43 1"), "wrote 43 blocks\n");
    ASSERT_EQ(run("background suspend"), "background suspended\n");
    ASSERT_EQ(run("expand 0 0,1,2 5"), "expanding U00\n");
    zkhost::BmicResult r = send_back(sim(), [](std::vector<uint8_t>& b) {
      for (int i = 0; i < 8; ++i) b[16 + i] = uint8_t(uint64_t(40000) >> (8 * i));
      put32(b, 74, 40000);
    });
    EXPECT_FALSE(r.ok());
    EXPECT_NE(volumes().find("RAID 5 drives 0,1,2 blocks 32768 strip 128 state NEEDS_EXPAND"), std::string::npos)
        << volumes();
  });
  life(o, [&] {
    EXPECT_TRUE(volumes_show("RAID 5 drives 0,1,2 blocks 32768 strip 128 state OK")) << volumes();
    EXPECT_EQ(run("check 0:0:0:0 8250 43 1"), "check ok 43 blocks\n");
  });
}

}  // namespace
