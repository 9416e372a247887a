// The SAS adapter's enclosure table, kept from the IOC's enclosure status
// events, and its SGPIO device: an SMP read of the GPIO registers at the
// adapter's own address after every scan, raising the device when it
// answers and removing it when it stops.
#include "pal/pal_internal.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "sas/sas_defs.h"
#include "sas_drives_fixture.h"

namespace sasdrives {
namespace {

class Enclosures : public SasDrivesTest {
 protected:
  u32 used() { return adapter()->enclosures_used; }
  const LsiEnclosureEntry& entry(u32 i) { return adapter()->enclosures[i]; }
  void event(uint16_t handle, uint8_t reason, uint64_t id, uint16_t slots, uint32_t phys) {
    ASSERT_TRUE(ioc().send_enclosure_event(handle, reason, id, slots, 0, phys));
    run("skip 1");
  }
};

TEST_F(Enclosures, StatusEventsKeepTheTable) {
  ASSERT_NO_FATAL_FAILURE(start(machine({}, 2)));
  // The expander's enclosure came with port enable.
  ASSERT_EQ(used(), 1u);
  EXPECT_EQ(entry(0).logical_id, ioc().config().topology.expander_address);
  EXPECT_EQ(entry(0).num_slots, 16u);

  const uint64_t id = 0x500143801234B000ull;
  event(7, zksim::mpi::kEnclosureAdded, id, 4, 0x10);
  ASSERT_EQ(used(), 2u);
  EXPECT_EQ(entry(1).handle, 7u);
  event(7, zksim::mpi::kEnclosureAdded, id, 4, 0x10);
  EXPECT_TRUE(klog_has("PAL Shim: Enclosure Add already in table 500143801234b000"));
  EXPECT_EQ(used(), 2u);
  // Gone, then back with another handle on a phy it had: the same entry,
  // refreshed; on other phys only, another enclosure.
  event(7, zksim::mpi::kEnclosureNotResponding, id, 4, 0x10);
  EXPECT_EQ(entry(1).missing, 1u);
  event(9, zksim::mpi::kEnclosureAdded, id, 4, 0x30);
  EXPECT_EQ(used(), 2u);
  EXPECT_EQ(entry(1).handle, 9u);
  EXPECT_EQ(entry(1).missing, 0u);
  EXPECT_EQ(entry(1).phy_bits, 0x30u);
  event(10, zksim::mpi::kEnclosureAdded, id, 4, 0x40);
  EXPECT_EQ(used(), 3u);

  event(11, zksim::mpi::kEnclosureNotResponding, 0x1234, 4, 0);
  EXPECT_TRUE(klog_has("PAL Shim: Enclosure Remove not in table 0000000000001234"));
  event(12, zksim::mpi::kEnclosureAdded, 0x5678, 0, 0x80);
  EXPECT_TRUE(klog_has("PAL Shim: Enclosure Add with 0 slots 0000000000005678"));
  // The table holds the IOC's enclosure count and one more.
  const u32 room = adapter()->enclosure_entries;
  for (u32 i = used(); i < room; ++i) event(static_cast<uint16_t>(20 + i), zksim::mpi::kEnclosureAdded, 0x9000 + i, 2, 0);
  EXPECT_EQ(used(), room);
  event(99, zksim::mpi::kEnclosureAdded, 0xABCD, 2, 0);
  EXPECT_TRUE(klog_has("PAL Shim: Enclosure table full 000000000000abcd"));
  EXPECT_EQ(used(), room);
}

// The SGPIO device: none without the target; with it, a device of type 8
// at the map size's index whose SMP requests reach the target; removed
// once the target stops answering (or answers every register with bit 1).
TEST_F(Enclosures, TheSgpioDeviceFollowsItsTarget) {
  zkhost::SimOptions o = machine({}, 2);
  o.machine.sas.topology.expander = false;
  o.machine.sas.topology.sgpio = true;
  ASSERT_NO_FATAL_FAILURE(start(o));
  LsiAdapterExtension* x = adapter();
  ASSERT_EQ(x->sgpio_handle, x->map_size);
  const PALDeviceInfo_t* sgpio = pal_in_use(PAL_SGPIO_INDEX);
  ASSERT_NE(sgpio, nullptr);
  EXPECT_EQ(sgpio->PALDeviceType, PAL_DEVICE_SGPIO);

  struct Step {
    bool present;
    std::array<uint8_t, 8> registers;
    bool device;
  } steps[] = {
      {true, {0xA0, 0, 0, 0, 0, 0, 0, 0}, true},
      {true, {0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02}, false},
      {true, {}, true},
      {false, {}, false},
  };
  for (const Step& s : steps) {
    ioc().set_sgpio(s.present, s.registers);
    {
      // As discovery's end does: the scan with the handle the table knows.
      zkplat::KernelEntry in_kernel;
      x->root->PALAdapterOps.ScanUpdateSGPIO(x->root, x->sgpio_handle == 0xFFFFFFFFu ? ~0ull : x->sgpio_handle);
    }
    run("skip 2");
    EXPECT_EQ(x->sgpio_handle != 0xFFFFFFFFu, s.device);
    const PALDeviceInfo_t* e = pal_in_use(PAL_SGPIO_INDEX);
    EXPECT_EQ(e != nullptr && e->PALDeviceType == PAL_DEVICE_SGPIO, s.device);
  }
}

}  // namespace
}  // namespace sasdrives
