// The SAS adapter's IOC recovery with drives behind it, driven as the host
// does: an IOC that stays in reset for a while with drive commands out, a
// drive inserted once a recovery is over, and a query of a task still out.
#include <thread>

#include "halapi/ciss.h"
#include "management_client.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "sas_drives/sas_drives_fixture.h"
#include "support/eventually.h"
#include "support/volume_system.h"
#include "tasks/io_path.h"
#include "zkplat/threads.h"

namespace sasdrives {
namespace {

class DriveRecovery : public SasDrivesTest {
 protected:
  static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
};

// An IOC held in reset after a fault, while a read waits on a drive that
// holds it: the recovery ends the read at once (to be retried once the IOC
// is back) and the resets the engine asks for meanwhile are done by the
// recovery itself, so that neither a failed reset nor the last timeout
// stage stops the firmware, however long the IOC takes. The read, the
// volume and its data come through whole.
TEST_F(DriveRecovery, AnIocSlowToComeBackWithACommandOutKeepsTheVolumeAndItsData) {
  ASSERT_NO_FATAL_FAILURE(start(machine({}, 4, 48ull << 20, zkplat::Clock::kJump)));
  zktest::HostVolume volume;
  ASSERT_NO_FATAL_FAILURE(volume.make(sim(), "5", "8,9,10,11", 128, "8M"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  const std::string at = volume.address();
  ASSERT_EQ(run("write " + at + " 0 1536 31"), "wrote 1536 blocks\n");
  for (int hold : {3, 40}) {
    SCOPED_TRACE(hold);
    ASSERT_EQ(run("hang 9"), "ok\n");
    std::string read;
    // Blocks 128-255 are bay 1's first strip.
    std::jthread reader;
    uint64_t resets = 0;
    {
      // Held from before the read: the IOC faults while the read is out,
      // not after the firmware's own timeout has already dealt with it.
      zkplat::KernelEntry in_kernel;
      reader = zktest::start_behind(kernel(), [&] { read = run("check " + at + " 128 64 31"); });
      ASSERT_TRUE(zktest::eventually(kernel(), [&] { return ioc().bay_status(1).hung; }));
      resets = ioc().status().hard_resets;
      ASSERT_EQ(run("ioc hold-reset on"), "ok\n");
      ASSERT_EQ(run("ioc fault 0x4321"), "ok\n");
    }
    run("skip " + std::to_string(hold));
    ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
    reader.join();
    EXPECT_EQ(read, "check ok 64 blocks\n");
    ASSERT_TRUE(zktest::eventually(kernel(), [&] { return !adapter()->recovery_state; }, 120000));
    EXPECT_GT(ioc().status().hard_resets, resets);
    EXPECT_FALSE(kernel().fatal().happened()) << kernel().fatal().message();
  }
  EXPECT_FALSE(klog_has("reset failed, locking up"));
  EXPECT_FALSE(klog_has("Fail device"));
  EXPECT_TRUE(has(run("volumes"), "state OK")) << run("volumes");
  EXPECT_EQ(run("check " + at + " 0 1536 31"), "check ok 1536 blocks\n");
}

// A recovery after which a drive is missing drops the handle the IOC gave
// up at its reset; the IOC may hand that handle to the next drive, which
// then takes the missing drive's place in the map instead of being reset
// and removed under the old handle.
TEST_F(DriveRecovery, ADriveInsertedAfterARecoveryTakesTheMissingDrivesPlace) {
  zkhost::SimOptions o = machine({}, 5, 32ull << 20);
  o.machine.sas.facts.max_targets = 12;  // the expander, then four bays' places
  ASSERT_NO_FATAL_FAILURE(start(o));
  ASSERT_EQ(map_index(4), -1) << "no place for the fifth drive at boot";
  int place = map_index(0);
  ASSERT_GE(place, 0);
  ASSERT_EQ(run("ioc hold-reset on"), "ok\n");
  ASSERT_EQ(run("ioc fault 0x4321"), "ok\n");
  run("skip 3");
  ASSERT_EQ(run("pull 8"), "ok\n");
  ASSERT_EQ(run("ioc hold-reset off"), "ok\n");
  run("skip 10");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return !adapter()->recovery_state; }));
  EXPECT_EQ(adapter()->map[place].dev_handle, 0) << "the missing drive keeps no handle";
  ASSERT_EQ(run("pull 12"), "ok\n");
  ASSERT_EQ(run("insert 12"), "ok\n");
  run("skip 30");
  EXPECT_EQ(map_index(4), place);
  int drive = drive_of(4);
  ASSERT_GE(drive, 0);
  char name[8];
  snprintf(name, sizeof name, "D%03d", drive);
  std::string drives = run("drives");
  EXPECT_TRUE(has(drives, std::string(name) + " present")) << drives;
  EXPECT_TRUE(has(drives, "ZKSAS004")) << drives;
  // Nothing reset or removed the new drive.
  uint16_t h = ioc().bay_status(4).handle;
  for (const auto& l : ioc().tm_log()) {
    EXPECT_NE(l, "tm 3 " + hex(h)) << "after the insert";
    EXPECT_NE(l, "remove " + hex(h));
  }
}

// A spare rebuilt from a member with blocks it cannot read: the rebuild
// marks them unreadable on the spare through the drive's long blocks (a
// WRITE LONG of the length the drive asks for, with check bytes that no
// longer match) and finishes; the blocks answer MEDIUM ERROR and the rest
// of the volume reads back whole.
TEST_F(DriveRecovery, ASpareRebuiltOverBlocksItsSourceCannotReadFinishesAndMarksThem) {
  ASSERT_NO_FATAL_FAILURE(start(machine({}, 4, 48ull << 20, zkplat::Clock::kJump)));
  zktest::HostVolume volume;
  ASSERT_NO_FATAL_FAILURE(volume.make(sim(), "1", "8,9", 128, "8M"));
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  const std::string at = volume.address();
  ASSERT_EQ(run("write " + at + " 0 256 41"), "wrote 256 blocks\n");
  ASSERT_EQ(run("inject 8 0 16 read"), "ok\n");
  ASSERT_EQ(run("spare 0 10"), "spares of U00 set\n");
  run("fail 9");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("Ending rebuild U00 D010"); }, 120000));
  EXPECT_TRUE(klog_has("Ending rebuild U00 D010 status=0x0"));
  EXPECT_TRUE(klog_has("mark_bad_p: Drive=D010 bad_block=0x0..."));
  EXPECT_FALSE(klog_has("MBP: "));
  const std::string volumes = run("volumes");
  EXPECT_TRUE(has(volumes, "state OK")) << volumes;
  EXPECT_EQ(run("check " + at + " 64 192 41"), "check ok 192 blocks\n");
}

// A query task whose tag is a host command still out on a SAS drive asks the
// IOC about that very command, which the drive holds: the host is told the
// task is present (CISS status 13). Once the command has ended, the same tag
// is not found.
TEST_F(DriveRecovery, AQueryTaskFindsTheHostsCommandTheDriveHolds) {
  ASSERT_NO_FATAL_FAILURE(start(machine({}, 4, 32ull << 20)));
  const int drive = drive_of(1);
  ASSERT_GE(drive, 0);
  ASSERT_EQ(run("hang 9"), "ok\n");
  char lun[17];
  snprintf(lun, sizeof lun, "000000000000%02x01", drive);
  // The read is sent behind the test's own entry, and firmware time moves
  // only in the test's waits: from the search to the query's answer it
  // stands still, so the command cannot time out before the query asks.
  std::string out, query;
  std::jthread reader;
  {
    zkplat::KernelEntry in;
    reader = zktest::start_behind(kernel(), [&] {
      zkhost::PassthruCommand p;
      p.lun = {0, 0, 0, 0, 0, 0, uint8_t(drive), 1};
      p.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
      p.in = 512;
      p.timeout = 60;
      zkhost::passthru_command(sim(), p);
    });
    uint32_t low = 0, high = 0;
    ASSERT_TRUE(zktest::eventually(kernel(), [&] {
      OS_global_lock_guard g;
      for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst) {
        if (r->drive != drive || r->originator_code != ORIG_PASS_THROUGH || !r->logical) continue;
        auto* c = static_cast<listbuff*>(r->logical->parent);
        low = c->command->TagLower;
        high = c->command->TagUpper;
        return true;
      }
      return false;
    }));
    ASSERT_TRUE(ioc().bay_status(1).hung);
    char cdb[64];
    snprintf(cdb, sizeof cdb, "00040000%02x%02x%02x%02x%02x%02x%02x%02x", low & 0xFF, (low >> 8) & 0xFF,
             (low >> 16) & 0xFF, low >> 24, high & 0xFF, (high >> 8) & 0xFF, (high >> 16) & 0xFF, high >> 24);
    query = std::string("message ") + lun + " " + cdb;
    out = run(query);
  }
  EXPECT_TRUE(has(out, "command_status 13 task_present")) << out;
  EXPECT_TRUE(has(out, "Failed Message Request: Opcode=0x00 Message_type=0x04 status=0x0D")) << out;
  bool asked = false;
  uint16_t h = ioc().bay_status(1).handle;
  for (const auto& l : ioc().tm_log()) asked = asked || l.rfind("tm 7 " + hex(h) + " ", 0) == 0;
  EXPECT_TRUE(asked);
  EXPECT_TRUE(ioc().release(1));
  reader.join();
  out = run(query);
  EXPECT_TRUE(has(out, "Tag not found")) << out;
}

}  // namespace
}  // namespace sasdrives
