// The load's vote among the copies of the configuration when drives come
// back after a life that saved it without them. On the SAS board a start
// with the first bay empty numbers the drives behind it one lower, so the
// copies that life saves name the slots of that numbering: a member that
// was away comes back into the slot that the newest copy's drive was saved
// as. The newest copy wins the vote wherever its drive sits, and the member
// that was away is rebuilt from it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

class CopyVote : public zktest::SimTest {
 protected:
  zkhost::SimOptions life(uint32_t empty) {
    zkhost::SimOptions o = zktest::memory_machine("sas");
    o.machine.data_dir = dir_.path();
    o.machine.drives = 4;
    o.machine.empty_ports = empty;
    return o;
  }
  void end_life() {
    std::ostringstream bye;
    EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
    sim_.reset();
  }
  std::string unit_line(const std::string& unit) {
    std::string volumes = run("volumes");
    size_t at = volumes.find(unit + " ");
    return at == std::string::npos ? "(no " + unit + ")" : volumes.substr(at, volumes.find('\n', at) - at);
  }

  zktest::TempDir dir_{"../dev/shm/zk-copy-vote"};
};

// A mirror whose first member is away is accepted degraded and written; the
// member comes back. A departure (docs/ARCHITECTURE.md, "Configuration
// load"): only copies that sit in the slot they name counted for the
// newest, so the member that was away won with its older copy, the present
// member was rebuilt over, and the volume read the older data as OK.
TEST_F(CopyVote, TheNewestCopyWinsWhereverItsDriveSits) {
  ASSERT_EQ(boot(life(0)), 0);
  ASSERT_NE(run("create 1 8,9 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 0 10 8M").find("created U01"), std::string::npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 256 4"), "wrote 256 blocks\n");
  ASSERT_EQ(run("write 0:0:0:1 0 64 6"), "wrote 64 blocks\n");
  end_life();

  ASSERT_EQ(boot(life(0x1)), 0);
  ASSERT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  ASSERT_NE(unit_line("U00").find("state DEGRADED"), std::string::npos) << unit_line("U00");
  ASSERT_EQ(run("write 0:0:0:0 0 128 5"), "wrote 128 blocks\n");
  end_life();

  ASSERT_EQ(boot(life(0)), 0);
  run("surface delay 0");
  EXPECT_NE(unit_line("U00").find("drives 8,9 "), std::string::npos) << unit_line("U00");
  EXPECT_NE(unit_line("U01").find("state OK"), std::string::npos) << unit_line("U01");
  EXPECT_EQ(run("check 0:0:0:0 0 128 5"), "check ok 128 blocks\n");
  EXPECT_EQ(run("check 0:0:0:0 128 128 4"), "check ok 128 blocks\n");
  EXPECT_EQ(run("check 0:0:0:1 0 64 6"), "check ok 64 blocks\n");
  // The member that was away holds the new blocks too once it is rebuilt:
  // the other one failed, they are read from it alone.
  run("skip 60");
  EXPECT_EQ(run("fail 9"), "failed D009\n");
  EXPECT_EQ(run("check 0:0:0:0 0 128 5"), "check ok 128 blocks\n");
}

}  // namespace
