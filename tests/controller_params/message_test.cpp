// Message requests as the host sends them (a CISS message through the
// big pass-through): a volume's logical-unit reset, resets and task
// management toward a drive, the no-op, and rescans.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "ahci/ahci_controller.h"
#include "bkgnd/bkgnd.h"
#include "bmic/bmic_fixture.h"
#include "bmic/bmic_services.h"
#include "core/drive_params.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "sata/sata_device.h"
#include "support/eventually.h"
#include "tasks/io_path.h"
#include "zkplat/threads.h"

namespace {

using bmictest::Config;

// With firmware time standing still, the machine still works: polls until
// the condition holds (giving up after 10 s of real time).
bool while_time_stands_still(const std::function<bool()>& pred) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

constexpr const char* kVolume0 = "0000004000000000";
constexpr const char* kDrive1 = "0000000000000101";

class Messages : public bmictest::BmicTest {
 protected:
  static bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }
  int restarts(int port) { return sim().machine().ahci()->status(port).st_restarts; }
};

TEST_F(Messages, AVolumesLogicalUnitReset) {
  boot_raid5();
  std::string out = run(std::string("message ") + kVolume0 + " 0104");
  EXPECT_TRUE(has(out, "firmware: LUN Reset from host for unit U00 (cmds=")) << out;
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  // A unit that is not in use: a check condition with ILLEGAL REQUEST,
  // LOGICAL UNIT NOT SUPPORTED.
  out = run("message 0500004000000000 0104");
  EXPECT_TRUE(has(out, "command_status 1 target_status")) << out;
  EXPECT_TRUE(has(out, "sense_key 0x5 asc 0x25 ascq 0x00")) << out;
  // Anything but a logical-unit reset is invalid to a volume.
  out = run(std::string("message ") + kVolume0 + " 0103");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  EXPECT_TRUE(has(out, "Failed Message Request: Opcode=0x01 Message_type=0x03 status=0x04")) << out;
}

TEST_F(Messages, ResetsOfADrive) {
  boot_raid5();
  int before = restarts(1);
  std::string out = run(std::string("message ") + kDrive1 + " 0103");
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  // The reset puts the drive through a COMRESET; the port's engine starts
  // again once the drive has come back from it.
  run("skip 1");
  EXPECT_GT(restarts(1), before);
  EXPECT_TRUE(has(run("machine"), "port 1 st_restarts "));

  out = run(std::string("message ") + kDrive1 + " 0102");
  EXPECT_TRUE(has(out, "firmware: FAILED: vScsiReset: Bad reset type=2")) << out;
  EXPECT_TRUE(has(out, "Failed Message Request: Opcode=0x01 Message_type=0x02 status=0x04")) << out;
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  EXPECT_TRUE(has(out, "more_error_info 0000011801000000")) << out;

  // A logical-unit reset of a disk is a bad target; a path above 3 is refused.
  out = run(std::string("message ") + kDrive1 + " 0104");
  EXPECT_TRUE(has(out, "FAILED: vScsiReset: RESET_LOGUNIT Drive and LUN check")) << out;
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  out = run("message 0000000000850101 0103");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  // A target reset of an empty position.
  out = run("message 0000000000000901 0103");
  EXPECT_TRUE(has(out, "FAILED: vScsiReset: RESET_TARGET drive and LUN check")) << out;
  // A bus reset of an adapter the controller does not have.
  out = run("message 0000000000000000 0101000000000002");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  EXPECT_FALSE(has(out, "bus reset on SCSI_RESET")) << out;
}

TEST_F(Messages, TaskManagementAndTheNoOp) {
  boot_raid5();
  std::string out = run(std::string("message ") + kDrive1 + " 0009");
  EXPECT_TRUE(has(out, "firmware: ALERT: FAILED: Illegal TMF Type=0x9") || has(out, "FAILED: Illegal TMF Type=0x9"))
      << out;
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  out = run(std::string("message ") + kDrive1 + " 0000");
  EXPECT_TRUE(has(out, "FAILED: Illegal TMF Type=0x0")) << out;
  // A SATA drive has no abort task set.
  out = run(std::string("message ") + kDrive1 + " 0001");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  // Query task with an all-zero tag: refused without a search.
  out = run(std::string("message ") + kDrive1 + " 0004000000000000000000");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
  EXPECT_FALSE(has(out, "Tag not found")) << out;
  // A tag that no request of the drive carries.
  out = run(std::string("message ") + kDrive1 + " 0004000012345678");
  EXPECT_TRUE(has(out, "firmware: Tag not found D001")) << out;
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  out = run(std::string("message ") + kDrive1 + " 000d000012345678");
  EXPECT_TRUE(has(out, "TAG not match D001! :")) << out;

  out = run(std::string("message ") + kDrive1 + " 03");
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  EXPECT_FALSE(has(out, "firmware:")) << out;
  out = run(std::string("message ") + kDrive1 + " 07");
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;
}

TEST_F(Messages, RescanAllRunsOnlyWithHotPlugOff) {
  boot_raid5();
  std::string drives = run("drives");
  std::string out = run("message 0000000000000000 0200");
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  EXPECT_FALSE(has(out, "firmware:")) << out;

  // Hot-plug handling switched off by the host's pause of the background
  // task without hot plug.
  EXPECT_TRUE(has(run("background suspend nohotplug"), "background suspended"));
  EXPECT_EQ(disable_hot_plug_events & 0x01, 0x01);
  uint64_t before = 0, after = 0;
  auto lines = zkhost::firmware_lines_during(sim(), [&] {
    std::ostringstream o;
    zkplat::KernelEntry in_kernel;
    before = kernel().clock().jiffies();
    sim().execute("message 0000000000000000 0200", o);
    after = kernel().clock().jiffies();
    out = o.str();
  });
  // The delay is firmware time the command itself waits.
  EXPECT_GE(after - before, 1000u);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  size_t delay = text.find("MsgReq_ScanAll: delay");
  size_t scan = text.find("MsgReq_ScanAll: calling PAL_API_ScanDevices()");
  EXPECT_NE(delay, std::string::npos) << text;
  EXPECT_NE(scan, std::string::npos) << text;
  EXPECT_LT(delay, scan) << text;
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  EXPECT_EQ(run("drives"), drives);
  for (unsigned d = 4; d < 32; ++d) {
    EXPECT_EQ(drive_params[d].inquiry_data[0], '?') << d;
    EXPECT_EQ(drive_params[d].qdepth_limit, 65535) << d;
  }
}

}  // namespace

namespace {

// A host pass-through read waiting on a drive that stopped answering is on
// the timeout list: a query task with its tag finds it, and once it has
// completed the same tag is not found.
TEST_F(Messages, TheTagSearchFindsOnlyARequestStillOut) {
  boot_raid5();
  sim().machine().sata_device(1)->hang();
  // Firmware time at the pace of real time: the read waits out its time
  // limit while the test looks for it.
  kernel().clock().set_scale(1);
  std::thread reader([&] {
    zkhost::PassthruCommand p;
    p.lun = {0, 0, 0, 0, 0, 0, 1, 1};
    p.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    p.in = 512;
    p.timeout = 60;
    zkhost::passthru_command(sim(), p);
  });
  uint32_t low = 0, high = 0;
  ASSERT_TRUE(while_time_stands_still([&] {
    OS_global_lock_guard g;
    for (physical_request* r = IoPathVars.timeout_head; r; r = r->next_outst) {
      if (r->drive != 1 || r->originator_code != ORIG_PASS_THROUGH || !r->logical) continue;
      auto* c = static_cast<listbuff*>(r->logical->parent);
      low = c->command->TagLower;
      high = c->command->TagUpper;
      return true;
    }
    return false;
  })) << "outstanding " << IoPathVars.physicals_outstanding << " head " << (void*)IoPathVars.timeout_head
      << " cmds " << IoPathVars.cmds;
  auto tag_cdb = [&](uint8_t type) {
    char text[64];
    snprintf(text, sizeof text, "00%02x0000%02x%02x%02x%02x%02x%02x%02x%02x", type, low & 0xFF, (low >> 8) & 0xFF,
             (low >> 16) & 0xFF, low >> 24, high & 0xFF, (high >> 8) & 0xFF, (high >> 16) & 0xFF, high >> 24);
    return std::string(text);
  };
  std::string out = run(std::string("message ") + kDrive1 + " " + tag_cdb(4));
  EXPECT_FALSE(has(out, "Tag not found")) << out;
  EXPECT_TRUE(has(out, "PAL_API_QueryTask returned UNSUCCESSFUL")) << out;
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;

  // The drive's recovery ends the read.
  kernel().clock().set_scale(zkplat::Clock::kJump);
  reader.join();
  out = run(std::string("message ") + kDrive1 + " " + tag_cdb(4));
  EXPECT_TRUE(has(out, "firmware: Tag not found D001")) << out;
  out = run(std::string("message ") + kDrive1 + " " + tag_cdb(13));
  EXPECT_TRUE(has(out, "TAG not match D001! :")) << out;
}

}  // namespace

namespace {

// A rescan clears the drive records only once no drive request is out: a
// read waiting on a drive that stopped answering ends (its time limit and
// the drive's recovery end it) before the devices are scanned again.
TEST_F(Messages, RescanAllWaitsForTheDrivesRequests) {
  boot_raid5();
  // No surface pass, and the monitor pass (which reads every drive's
  // temperature once a configuration exists) over: the drive request waited
  // for must be the host's read.
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  ASSERT_TRUE(zktest::eventually(kernel(), [] { return !mon_perf_needed && !mon_perf_running; }));
  {
    OS_global_lock_guard g;
    disable_hot_plug_events |= 0x80;
  }
  sim().machine().sata_device(2)->hang();
  kernel().clock().set_scale(1);
  std::thread reader([&] {
    zkhost::PassthruCommand p;
    p.lun = {0, 0, 0, 0, 0, 0, 2, 1};
    p.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    p.in = 512;
    p.timeout = 60;
    zkhost::passthru_command(sim(), p);
  });
  ASSERT_TRUE(while_time_stands_still([&] {
    return __atomic_load_n(&IoPathVars.physicals_outstanding, __ATOMIC_ACQUIRE) != 0;
  }));
  kernel().clock().set_scale(zkplat::Clock::kJump);
  std::string out = run("message 0000000000000000 0200");
  reader.join();
  EXPECT_TRUE(has(out, "command_status 0 success")) << out;
  // The read (opcode 28) ended before the records were cleared and the
  // devices scanned again.
  size_t read_ended = out.find("D002 Op=28");
  EXPECT_NE(read_ended, std::string::npos) << out;
  EXPECT_LT(read_ended, out.find("MsgReq_ScanAll: calling PAL_API_ScanDevices()")) << out;
  EXPECT_EQ(__atomic_load_n(&IoPathVars.physicals_outstanding, __ATOMIC_ACQUIRE), 0u);
}

}  // namespace

namespace {

// On the AHCI board the adapter refuses every bus reset: the host is told
// the reset was not done (CISS status 4) and the controller goes on, its
// volume whole. The timed fault injection's adapter reset goes on the same
// way, on to the drive resets of the same firing.
TEST_F(Messages, ARefusedBusResetIsAnsweredAndTheControllerGoesOn) {
  boot_raid5();
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  run("ioctl rescan");
  ASSERT_EQ(run("write 0:0:0:0 0 512 21"), "wrote 512 blocks\n");
  std::string out = run("message 0000000000000000 0101");
  EXPECT_TRUE(has(out, "vScsiReset: Adapter 0 bus reset on SCSI_RESET")) << out;
  EXPECT_TRUE(has(out, "FAILED: vScsiReset: PAL_API_ResetAllPorts for bus=0")) << out;
  EXPECT_TRUE(has(out, "Failed Message Request: Opcode=0x01 Message_type=0x01 status=0x04")) << out;
  EXPECT_TRUE(has(out, "command_status 4 invalid")) << out;

  int before = restarts(1);
  auto lines = zkhost::firmware_lines_during(sim(), [&] {
    EXPECT_TRUE(has(run("inject-faults 1 5 0x3 drives 1 adapters 0"), "ok\n"));
    EXPECT_TRUE(zktest::eventually(kernel(), [&] { return restarts(1) > before; }));
    EXPECT_TRUE(has(run("inject-faults 0 0 0"), "ok\n"));
  });
  std::string said;
  for (const auto& l : lines) said += l + "\n";
  EXPECT_TRUE(has(said, "FAILED: PAL_API ResetAllPorts bus=0 (inject_fault)")) << said;
  EXPECT_TRUE(has(said, "PALResetDevice: D001")) << said;

  EXPECT_FALSE(kernel().fatal().happened());
  EXPECT_EQ(run("check 0:0:0:0 0 512 21"), "check ok 512 blocks\n");
  EXPECT_TRUE(has(run("volumes"), "state OK")) << run("volumes");
}

// An I_T nexus reset the adapter does not offer (the AHCI board's) is
// answered as a failed reset; the drive it names was not touched and stays
// a healthy member.
TEST_F(Messages, AnItNexusResetTheAdapterCannotDoLeavesTheDriveInItsVolume) {
  boot_raid5();
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  run("ioctl rescan");
  ASSERT_EQ(run("write 0:0:0:0 0 512 22"), "wrote 512 blocks\n");
  std::string out = run(std::string("message ") + kDrive1 + " 0105");
  EXPECT_TRUE(has(out, "FAILED: vScsiReset: PAL_API_DeviceITNexusReset D001")) << out;
  EXPECT_TRUE(has(out, "command_status 6 hardware_error")) << out;
  EXPECT_FALSE(has(out, "Fail device")) << out;
  run("skip 5");
  EXPECT_FALSE(klog_has("Fail device: D001"));
  EXPECT_TRUE(has(run("volumes"), "state OK")) << run("volumes");
  EXPECT_EQ(run("check 0:0:0:0 0 512 22"), "check ok 512 blocks\n");
  // The drive takes commands as before: nothing is left marked.
  EXPECT_EQ(pal_device(1)->DevState & PAL_DEVSTATE_RESET, 0);
}

}  // namespace
