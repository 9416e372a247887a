// A drive pulled or put in while the AHCI adapter's port recovery holds the
// firmware's lock: the presence change waits in the port's error register
// for the port interrupt, which runs once the lock is let go. The recovery
// restarts the port (and COMRESETs it) meanwhile; the change must outlive
// that, or the firmware never learns that the drive left or came.
#include <gtest/gtest.h>

#include "ahci/ahci_controller.h"
#include "core/drive_params.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal_ahci/pal_ahci.h"
#include "rebuild/rebuild_fixture.h"

namespace {

class RecoveryWindow : public rebuildtest::RebuildTest {
 protected:
  zksim::AhciController& hba() { return *sim().machine().ahci(); }
  bool present(u32 d) {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    const drive_parms* p = drive_record(d);
    return p && p->drive_present;
  }
};

TEST_F(RecoveryWindow, APullOrAnInsertionDuringThePortsRecoveryIsStillSeen) {
  // Four drives on six ports, no volume: ports 4 and 5 are empty.
  start(zktest::volume_machine(4, 48ull << 20, zkplat::Clock::kJump));
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return present(1); }, 60 * 1000));
  AhciPalInfo* info = ahci_info(0);
  ASSERT_NE(info, nullptr);

  // Drive 1 is pulled while the firmware's reset of it runs: the reset
  // finds no link, fails what the port held and restarts the port.
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    hba().pull(1);
    EXPECT_EQ(PAL_API_ResetDevice(1, PAL_ACTIVE_PATH), 0u);
  }
  EXPECT_TRUE(wait_for("Device hot removed in port 1", 60)) << "the pull was lost";
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return !present(1); }, 60 * 1000));

  // A drive put in the empty port 4 while the command-list timer restarts
  // that port (a request sent to the empty port started it) with a COMRESET.
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    StartCommandListProcessing(info, 4);
    ASSERT_TRUE(info->Port[4].State.CommandListTimerDue);
    hba().insert(4, sim().machine().sata_device_shared(1));
    CommandListTimerRoutine(0);
  }
  EXPECT_TRUE(wait_for("Device hot added in port 4", 60)) << "the insertion was lost";
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return present(4); }, 60 * 1000));
}

}  // namespace
