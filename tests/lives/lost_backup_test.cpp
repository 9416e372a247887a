// Writes the cache acknowledged and then lost with the power, because the
// backup could not keep them: the next start says so where a host sees it
// (the cache's status word, its failure map) and fails the volumes that
// kept writes in the cache, so that no read passes the drives' older data
// off as good, until a host accepts the loss; once accepted, the volume
// stays usable in the lives after.
#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class LostBackup : public LivesTest {
 protected:
  std::string cache_field(const std::string& key) {
    std::string out = run("cache");
    size_t at = out.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
  }
  uint32_t status_word() { return static_cast<uint32_t>(std::stoul(cache_field("status"), nullptr, 16)); }
};

TEST_F(LostBackup, TheVolumeFailsUntilTheLossIsAccepted) {
  life(machine(4, false), [&] {
    ASSERT_NE(run("create 5 0,1,2,3 32M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  zkhost::SimOptions o = machine(4, true);
  // Lines held dirty by slow drives, and the capacitor gone at the cut.
  life_ending_in_a_cut(o, [&] {
    for (int d = 0; d < 4; ++d)
      if (!says("latency " + std::to_string(d) + " 60000", "ok")) return false;
    return says("write 0:0:0:0 0 64 7", "wrote 64 blocks") && says("write 0:0:0:0 5000 64 9", "wrote 64 blocks") &&
           says("cachemem lines", "line ") && says("capacitor absent", "ok");
  });
  start(o);
  EXPECT_TRUE(klog_has("FBWC -- Backup Fail: Found BDtF set"));
  EXPECT_EQ(cache_field("disable_code"), "27");
  EXPECT_NE(status_word() & 0x800, 0u) << "data lost";
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000001");
  EXPECT_NE(volumes().find("state FAILED"), std::string::npos) << volumes();
  EXPECT_EQ(run("check 0:0:0:0 0 64 7").rfind("error:", 0), 0u);
  EXPECT_EQ(run("check 0:0:0:0 5000 64 9").rfind("error:", 0), 0u);

  EXPECT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  EXPECT_NE(volumes().find("state OK"), std::string::npos) << volumes();
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000000");
  EXPECT_EQ(run("write 0:0:0:0 0 64 3"), "wrote 64 blocks\n");
  earlier_run([] {});
  // The loss is not laid on the volume again.
  start(o);
  EXPECT_NE(volumes().find("state OK"), std::string::npos) << volumes();
  EXPECT_EQ(run("check 0:0:0:0 0 64 3"), "check ok 64 blocks\n");
}

// A spare given to the failed volume sends its own configuration back; the
// volume stays failed for the writes it lost, in this life and the next,
// until a host accepts the loss.
TEST_F(LostBackup, ASpareGivenToTheFailedVolumeKeepsItFailed) {
  life(machine(4, false), [&] {
    ASSERT_NE(run("create 5 0,1,2 16M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  zkhost::SimOptions o = machine(4, true);
  life_ending_in_a_cut(o, [&] {
    for (int d = 0; d < 3; ++d)
      if (!says("latency " + std::to_string(d) + " 60000", "ok")) return false;
    return says("write 0:0:0:0 100 64 7", "wrote 64 blocks") && says("cachemem lines", "line ") &&
           says("capacitor absent", "ok");
  });
  start(o);
  ASSERT_NE(volumes().find("state FAILED"), std::string::npos) << volumes();
  EXPECT_EQ(run("spare 0 3"), "spares of U00 set\n");
  EXPECT_NE(volumes().find("state FAILED spare D003"), std::string::npos) << volumes();
  EXPECT_EQ(run("check 0:0:0:0 100 64 7").rfind("error:", 0), 0u);
  earlier_run([] {});
  start(o);
  EXPECT_NE(volumes().find("state FAILED"), std::string::npos) << volumes();
  EXPECT_EQ(run("check 0:0:0:0 100 64 7").rfind("error:", 0), 0u);
  EXPECT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  EXPECT_EQ(volumes().find("state FAILED"), std::string::npos) << volumes();
}

}  // namespace
