// A unit that loses a member while another unit waits for its drives (a
// start with members missing leaves the configuration unsaved until the
// host accepts): the loss cannot be recorded on the drives, so no write
// that misses the member is acknowledged. A unit that lost more than it
// can bear fails; one that still stands serves its reads and refuses
// writes until the host accepts. The next start, with every drive, finds
// the data as last acknowledged.
#include <ostream>
#include <string>
#include <vector>

#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

struct Row {
  const char* name;
  const char* board;
  const char* level;
  std::vector<int> members;  // port numbers; the first is the one lost
  const char* loss;          // "pull" or "inject"
  bool cache;
  bool shared;  // the waiting unit is a mirror of its drive and the lost one
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr int kAhciPorts = 6;
constexpr int kSasPorts = 8;

class MemberLostWhileAUnitWaits : public LivesTest, public ::testing::WithParamInterface<Row> {
 protected:
  bool sas() const { return std::string(GetParam().board) == "sas"; }
  int ports() const { return sas() ? kSasPorts : kAhciPorts; }
  // Drive numbers: SAS bays are numbered from 8.
  int drive(int port) const { return sas() ? port + 8 : port; }
  int waiting_port() const { return ports() - 1; }
  std::string list() const {
    std::string s;
    for (int p : GetParam().members) s += (s.empty() ? "" : ",") + std::to_string(drive(p));
    return s;
  }
  zkhost::SimOptions options(bool waiting) {
    zkhost::SimOptions o = machine(ports(), GetParam().cache, GetParam().board);
    // The write under test never reaches the cache: the smallest module.
    if (GetParam().cache) o.machine.cache_memory = 64ull << 20;
    if (waiting) o.machine.empty_ports = 1u << waiting_port();
    return o;
  }
  bool redundant() const { return std::string(GetParam().level) != "0"; }
  // Takes the member away as the row says.
  void lose_member() {
    int lost = drive(GetParam().members[0]);
    if (std::string(GetParam().loss) == "pull") {
      ASSERT_EQ(run("pull " + std::to_string(lost)), "ok\n");
    } else {
      // Every block of the drive fails: the write that finds it fails it,
      // and is not acknowledged either (away from the blocks checked
      // later: what it left on the other members is undefined; in a zone
      // written before, which takes writes while a unit waits).
      ASSERT_EQ(run("inject " + std::to_string(lost) + " 0 131072 both"), "ok\n");
      std::string wrote = run("write 0:0:0:0 512 64 5");
      EXPECT_EQ(wrote.rfind("error:", 0), 0u) << wrote;
    }
    run("sleep 2");
    ASSERT_NE(run("drives").find("D" + std::string(lost < 10 ? "00" : "0") + std::to_string(lost) + " absent"),
              std::string::npos)
        << run("drives");
  }
};

TEST_P(MemberLostWhileAUnitWaits, NoWriteMissingTheMemberIsAcknowledged) {
  life(options(false), [&] {
    ASSERT_NE(run(std::string("create ") + GetParam().level + " " + list() + " 8M").find("created U00"),
              std::string::npos);
    std::string waiting = std::to_string(drive(waiting_port()));
    if (GetParam().shared) waiting = "1 " + waiting + "," + std::to_string(drive(GetParam().members[0]));
    else waiting = "0 " + waiting;
    ASSERT_NE(run("create " + waiting + " 4M").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 256 3"), "wrote 256 blocks\n");
  });

  life(options(true), [&] {
    ASSERT_NE(volumes().find("state LOOSE_CABLE"), std::string::npos) << volumes();
    lose_member();
    std::string wrote = run("write 0:0:0:0 0 256 4");
    EXPECT_EQ(wrote.rfind("error:", 0), 0u) << wrote;
    if (redundant()) {
      EXPECT_NE(wrote.find("NOT READY"), std::string::npos) << wrote;
      EXPECT_EQ(run("check 0:0:0:0 0 256 3"), "check ok 256 blocks\n") << "reads are served by the other members";
      EXPECT_EQ(volumes().find("FAILED"), std::string::npos) << volumes();
    } else {
      EXPECT_NE(wrote.find("LOGICAL UNIT FAILURE"), std::string::npos) << wrote;
      EXPECT_NE(volumes().find("U00 RAID 0 drives " + list() + " blocks 16384 strip 128 state FAILED"),
                std::string::npos)
          << volumes();
      EXPECT_TRUE(klog_has("U00 lost D")) << "the loss is said";
      EXPECT_NE(run("check 0:0:0:0 0 256 3").find("LOGICAL UNIT FAILURE"), std::string::npos);
    }
  });

  // Every drive back: the unit is whole with what was acknowledged, on the
  // member that was lost too (read through it with another member failed).
  life(options(false), [&] {
    EXPECT_EQ(volumes().find("FAILED"), std::string::npos) << volumes();
    EXPECT_EQ(run("check 0:0:0:0 0 256 3"), "check ok 256 blocks\n");
    if (!redundant()) return;
    ASSERT_NE(run("fail " + std::to_string(drive(GetParam().members[1]))).find("failed D"), std::string::npos);
    EXPECT_EQ(run("check 0:0:0:0 0 256 3"), "check ok 256 blocks\n");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Levels, MemberLostWhileAUnitWaits,
    ::testing::Values(Row{"Raid0Ahci", "ahci", "0", {0, 1}, "pull", false, false},
                      Row{"Raid0AhciSharedWithTheWaitingUnit", "ahci", "0", {0, 1}, "pull", false, true},
                      Row{"Raid5SasSharedWithTheWaitingUnit", "sas", "5", {0, 1, 2}, "pull", false, true},
                      Row{"Raid1Ahci", "ahci", "1", {0, 1}, "pull", false, false},
                      Row{"Raid5AhciCache", "ahci", "5", {0, 1, 2}, "pull", true, false},
                      Row{"Raid4AhciMediaErrors", "ahci", "4", {0, 1, 2}, "inject", false, false},
                      Row{"Raid10Sas", "sas", "1+0", {0, 1, 2, 3}, "pull", false, false},
                      Row{"Raid51SasCache", "sas", "5+1", {0, 1, 2, 3, 4, 5}, "pull", true, false},
                      Row{"NwaySas", "sas", "n-way", {0, 1, 2}, "pull", false, false},
                      Row{"Raid0SasCache", "sas", "0", {0, 1}, "pull", true, false}),
    [](const ::testing::TestParamInfo<Row>& i) { return std::string(i.param.name); });

// The host accepts the waiting unit's state in the same life: the loss is
// saved with it, writes are taken again, and the lost member comes back at
// the next start to be rebuilt, not served as current.
class AcceptedInTheSameLife : public LivesTest {};

TEST_F(AcceptedInTheSameLife, TheLostMemberIsRebuiltWithTheWritesItMissed) {
  zkhost::SimOptions all = machine(kAhciPorts, false);
  life(all, [&] {
    ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 0 5 4M").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 256 3"), "wrote 256 blocks\n");
  });
  zkhost::SimOptions waiting = all;
  waiting.machine.empty_ports = 1u << 5;
  life(waiting, [&] {
    ASSERT_EQ(run("pull 0"), "ok\n");
    run("sleep 2");
    EXPECT_EQ(run("write 0:0:0:0 0 256 4").rfind("error:", 0), 0u);
    ASSERT_NE(run("accept 1").find("accepted U01"), std::string::npos);
    EXPECT_NE(volumes().find("U00 RAID 1 drives 0,1 blocks 16384 strip 128 state DEGRADED"), std::string::npos)
        << volumes();
    EXPECT_EQ(run("write 0:0:0:0 0 256 4"), "wrote 256 blocks\n");
  });
  life(all, [&] {
    EXPECT_TRUE(volumes_show("U00 RAID 1 drives 0,1 blocks 16384 strip 128 state OK")) << volumes();
    ASSERT_EQ(run("fail 1"), "failed D001\n");
    EXPECT_EQ(run("check 0:0:0:0 0 256 4"), "check ok 256 blocks\n");
  });
}

// Write-back lines acknowledged before the member left are not counted
// written by the other members alone (nor, on RAID 0, by none): they stay
// held, and reach every member at the next start.
class HeldLines : public LivesTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeldLines, ReachTheLostMemberAtTheNextStart) {
  const std::string level = GetParam();
  zkhost::SimOptions all = machine(kAhciPorts, true);
  life(all, [&] {
    ASSERT_NE(run("create " + level + " 0,1 8M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 0 5 4M").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 64 3"), "wrote 64 blocks\n");
  });
  // The cache is laid out for the configuration at the start after it.
  life(all, [&] { ASSERT_EQ(run("surface delay 0"), "surface delay 0\n"); });
  zkhost::SimOptions waiting = all;
  waiting.machine.empty_ports = 1u << 5;
  life(waiting, [&] {
    ASSERT_EQ(run("latency 0 3000"), "ok\n");
    ASSERT_EQ(run("latency 1 3000"), "ok\n");
    ASSERT_EQ(run("write 0:0:0:0 0 64 4"), "wrote 64 blocks\n");
    ASSERT_EQ(run("pull 0"), "ok\n");
    run("sleep 5");
    ASSERT_EQ(run("latency 1 0"), "ok\n");
    run("sleep 5");
    EXPECT_NE(run("cachemem lines").find("volume 0 tag 0x0 dirty"), std::string::npos) << run("cachemem lines");
  });
  life(all, [&] {
    EXPECT_TRUE(zktest::eventually(kernel(), [&] { return run("cachemem lines").find("dirty") == std::string::npos; }))
        << run("cachemem lines");
    EXPECT_EQ(volumes().find("FAILED"), std::string::npos) << volumes();
    // The mirror read through the member that was lost.
    if (level == "1") ASSERT_EQ(run("fail 1"), "failed D001\n");
    EXPECT_EQ(run("check 0:0:0:0 0 64 4"), "check ok 64 blocks\n");
  });
}

INSTANTIATE_TEST_SUITE_P(Levels, HeldLines, ::testing::Values("1", "0"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string("Raid") + i.param;
                         });

}  // namespace

// While a unit waits no save is made, so the first write to a zone never
// written could not be recorded, and a rebuild at a later start would skip
// the zone and serve what the new drive held there. Such a write is
// refused until the wait ends; a zone written before takes writes.
class NeverWrittenZones : public LivesTest {};

TEST_F(NeverWrittenZones, TakeNoFirstWriteWhileAUnitWaits) {
  zkhost::SimOptions all = machine(kAhciPorts, false);
  life(all, [&] {
    ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 0 5 4M").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 64 3"), "wrote 64 blocks\n");
  });
  zkhost::SimOptions waiting = all;
  waiting.machine.empty_ports = 1u << 5;
  std::string first;
  life(waiting, [&] {
    ASSERT_NE(volumes().find("state LOOSE_CABLE"), std::string::npos) << volumes();
    first = run("write 0:0:0:0 12000 64 6");
    EXPECT_EQ(first.rfind("error:", 0), 0u) << first;
    EXPECT_NE(first.find("NOT READY"), std::string::npos) << first;
    EXPECT_EQ(run("write 0:0:0:0 0 64 4"), "wrote 64 blocks\n");
  });
  // A member replaced while the machine was off is rebuilt whole: every
  // acknowledged block reads back through it.
  life(all, [&] {
    ASSERT_EQ(run("pull 1"), "ok\n");
    run("sleep 2");
    ASSERT_EQ(run("insert 1 blank"), "ok\n");
    EXPECT_TRUE(zktest::eventually(kernel(), [&] { return volumes_show("U00 RAID 1 drives 0,1 blocks 16384 strip 128 state OK"); }))
        << volumes();
    ASSERT_EQ(run("fail 0"), "failed D000\n");
    EXPECT_EQ(run("check 0:0:0:0 0 64 4"), "check ok 64 blocks\n");
    if (first == "wrote 64 blocks\n") EXPECT_EQ(run("check 0:0:0:0 12000 64 6"), "check ok 64 blocks\n");
  });
}
