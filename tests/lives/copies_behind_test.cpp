// A mirror whose member failed in a life whose saves reached no drive (the
// other member went too, and the other unit's drive was away): the next
// start finds only copies older than the controller's last save, another
// unit waits for its drive, and the mirror's members are both present. The
// member that failed missed the last write, and nothing present says so:
// the mirror's reads and writes, the host's and the console's, are refused
// as the unit is reported (NOT_AVAILABLE), not served from that member.
#include <utility>

#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class CopiesBehind : public LivesTest {};

TEST_F(CopiesBehind, AUnitWhoseMembersMayHaveMissedLaterSavesIsRefusedWhileOthersWait) {
  zkhost::SimOptions o = machine(3, true);
  life(o, [&] {
    ASSERT_NE(run("create 1 0,2 8M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 0 1 8M").find("created U01"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("pull 1"), "ok\n");  // U01 fails; the save reaches drives 0 and 2
  });
  zkhost::SimOptions away = o;
  away.machine.empty_ports = 1u << 1;
  life(away, [&] {
    ASSERT_EQ(run("write 0:0:0:0 100 8 5"), "wrote 8 blocks\n");  // held by the write-back cache
    ASSERT_EQ(run("pull 0"), "ok\n");
    // The cache's line then reaches drive 2 alone.
    ASSERT_TRUE(
        zktest::eventually(kernel(), [&] { return run("cachemem lines").find(" dirty 0x") == std::string::npos; }));
    ASSERT_EQ(run("pull 2"), "ok\n");  // no drive left to save to
  });

  start(away);
  std::string v = volumes();
  EXPECT_NE(v.find("U00 RAID 1 drives 0,2 blocks 16384 strip 128 state NOT_AVAILABLE"), std::string::npos) << v;
  EXPECT_NE(v.find("U01 RAID 0 drives 1 blocks 16384 strip 128 state LOOSE_CABLE"), std::string::npos) << v;
  const std::pair<const char*, const char*> refused[] = {
      {"check 0:0:0:0 100 8 5", "error: status 0x02"},
      {"write 0:0:0:0 200 8 6", "error: status 0x02"},
      {"console ciss read_10 unit=0 block=100 count=1", "block=0x64 count=0x1 status=0x04\n   Command 0x20 FAILED!"},
      {"console ciss write_10 unit=0 block=100 count=1", "block=0x64 count=0x1 status=0x04\n   Command 0x30 FAILED!"},
  };
  for (const auto& [command, answer] : refused) {
    std::string got = run(command);
    EXPECT_NE(got.find(answer), std::string::npos) << command << " -> " << got;
  }
}

}  // namespace
