// A drive-firmware update whose drive took the new firmware stays
// completed, even when the drive left before the completed status reached
// its record: the record then still says the flash was under way, and the
// drive, back in the same run or at the next start, runs the new revision.
// A flash of the revision the drive already ran cannot be told from the
// record; asked for in the same run, it is completed as that run saw it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "bkgnd/ddff.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "sata/sata_device.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace ddffcompleted {

bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct Case {
  const char* name;
  bool asked_in_the_same_run;
  const char* revision;  // of the image; the drives run ZK01
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CompletedStatus : public zktest::SimTest, public ::testing::WithParamInterface<Case> {
 protected:
  zkhost::SimOptions options() {
    zkhost::SimOptions o = zktest::memory_machine("ahci");
    o.machine.drives = 3;
    o.machine.drive_size = 64ull << 20;
    o.machine.data_dir = dir_.path() + "/data";
    return o;
  }
  std::string drives_firmware(unsigned drive) {
    const std::string all = run("drives");
    const size_t at = all.find("D00" + std::to_string(drive) + " ");
    if (at == std::string::npos) return "no line";
    const size_t f = all.find("firmware \"", at);
    return all.substr(f + 10, all.find('"', f + 10) - f - 10);
  }
  zktest::TempDir dir_{"zk-ddff-done"};
};

// Drive 1 answers every command after 2 s of firmware time, so the write
// of its completed status is still under way when it is pulled. Put back,
// it is asked for its status in the same run, or the controller starts
// again first.
TEST_P(CompletedStatus, StaysCompletedWhenTheDriveLeftBeforeTheStatusReachedIt) {
  const bool asked_in_the_same_run = GetParam().asked_in_the_same_run;
  const std::string revision = GetParam().revision;
  ASSERT_FALSE(dir_.path().empty());
  const std::string image = dir_.path() + "/zk02.img";
  earlier_run([&] {
    ASSERT_EQ(boot(options()), 0);
    ASSERT_EQ(run("drive-fw image " + revision + " " + image), "ok 49184 bytes\n");
    ASSERT_TRUE(contains(run("drive-fw stage 1 " + image + (revision == "ZK01" ? " same" : "")), "staged"));
  });
  ASSERT_FALSE(HasFatalFailure());

  earlier_run([&] {
    sim_ = std::make_unique<zkhost::Simulator>(options());
    raidstack_sob_logging = 1;
    sim().machine().sata_device(1)->set_latency(2000 * 1000000ll);
    ASSERT_EQ(sim().boot(), 0);
    ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("D001: Completed"); }, 120000));
    EXPECT_EQ(run("pull 1").find("error"), std::string::npos);
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return !(ddff_state & DDFF_RUNNING); }, 120000));
    EXPECT_EQ(run("insert 1").find("error"), std::string::npos);
    ASSERT_TRUE(zktest::eventually(kernel(), [] { return drive_present(1) != 0; }, 60000));
    run("sleep 15");
    if (asked_in_the_same_run) {
      EXPECT_TRUE(contains(run("drive-fw status 1"), "drive 1 status 16 completed\n"));
      EXPECT_EQ(drives_firmware(1), revision);
    }
  });
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_EQ(boot(options()), 0);
  const std::string status = run("drive-fw status 1");
  EXPECT_TRUE(contains(status, "drive 1 status 16 completed\n")) << status;
  EXPECT_EQ(drives_firmware(1), revision);
}

INSTANTIATE_TEST_SUITE_P(Ddff, CompletedStatus,
                         ::testing::Values(Case{"AskedInTheSameRun", true, "ZK02"},
                                           Case{"AskedAtTheNextStart", false, "ZK02"},
                                           Case{"TheSameRevisionAskedInTheSameRun", true, "ZK01"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace ddffcompleted
