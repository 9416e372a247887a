// TEST UNIT READY, START STOP UNIT, RESERVE and RELEASE, SYNCHRONIZE CACHE
// and the device identifier (MAINTENANCE IN and OUT), sent as host commands.
#include <set>

#include "hw/board/services.h"
#include "emulation_fixture.h"
#include "support/test_adapter.h"

namespace {

using namespace emultest;

const Bytes kTestUnitReady = {0x00, 0, 0, 0, 0, 0};
const Bytes kReserve = {0x16, 0, 0, 0, 0, 0};
const Bytes kRelease = {0x17, 0, 0, 0, 0, 0};
const Bytes kSyncCache = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
Bytes start_stop(bool start) { return {0x1B, 0, 0, 0, static_cast<uint8_t>(start ? 1 : 0), 0}; }
Bytes maintenance(uint8_t opcode, uint8_t action, uint32_t length) {
  Bytes b = {opcode, action, 0, 0, 0, 0};
  for (uint8_t x : be32(length)) b.push_back(x);
  b.push_back(0);
  b.push_back(0);
  return b;
}

struct Outcome {
  uint16_t command_status;
  uint8_t key, asc, ascq;
};
void expect_outcome(const Reply& r, const Outcome& o) {
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(r.command_status, o.command_status);
  if (o.command_status == CMD_TARGET_STATUS) {
    EXPECT_EQ(r.scsi_status, 0x02);
    EXPECT_EQ(r.key(), o.key);
    EXPECT_EQ(r.asc(), o.asc);
    EXPECT_EQ(r.ascq(), o.ascq);
  }
}
constexpr Outcome kGood = {CMD_SUCCESS, 0, 0, 0};
constexpr Outcome kNoVolume = {CMD_TARGET_STATUS, 5, 0x25, 0};
constexpr Outcome kNotForTheController = {CMD_TARGET_STATUS, 5, 0x20, 0};

TEST_F(EmulationTest, TestUnitReadyFollowsTheVolumeState) {
  struct Case {
    uint8_t state;
    Outcome outcome;
  };
  const Case cases[] = {
      {VOL_STATE_OK, kGood},
      {VOL_STATE_DEGRADED, kGood},
      {VOL_STATE_REBUILDING, kGood},
      {VOL_STATE_EXPANDING, kGood},
      {VOL_STATE_OVERHEATED, kGood},
      {VOL_STATE_EJECTED, kGood},
      {VOL_STATE_FAILED, {CMD_TARGET_STATUS, 2, 0x3E, 0x01}},
      {VOL_STATE_WRONG_REPLACE, {CMD_TARGET_STATUS, 2, 0x3E, 0x01}},
      {VOL_STATE_LOOSE_CABLE, {CMD_TARGET_STATUS, 2, 0x3E, 0x01}},
      {VOL_STATE_NOT_AVAILABLE, {CMD_TARGET_STATUS, 2, 0x3E, 0x01}},
      {VOL_STATE_ERASING, {CMD_TARGET_STATUS, 2, 0x04, 0x04}},
      {VOL_STATE_RPI_ONGOING, {CMD_TARGET_STATUS, 2, 0x04, 0x04}},
      {VOL_STATE_RPI_PENDING, {CMD_TARGET_STATUS, 2, 0x04, 0x04}},
      {VOL_STATE_UNUSED, kNoVolume},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(+k.state);
    add_volume(4, 1000, k.state);
    expect_outcome(command(volume_lun(4), kTestUnitReady, 0), k.outcome);
  }
  expect_outcome(command(volume_lun(20), kTestUnitReady, 0), kNoVolume);
  // The controller is always ready, with or without a configuration.
  expect_outcome(command(controller_lun(), kTestUnitReady, 0), kGood);
  zktest::set_configuration_loaded(false);
  expect_outcome(command(controller_lun(), kTestUnitReady, 0), kGood);
  expect_outcome(command(volume_lun(4), kTestUnitReady, 0), kNoVolume);
}

// A volume starts and stops with nothing to do; a stop sent to the
// controller LUN flushes the write cache (the flush stops the host sensor
// table's service around it and asks for its restart a minute later).
TEST_F(EmulationTest, StartStopUnit) {
  service_slot& ocsd = service_meta[SERVICE_OCSD];
  ocsd.running = 1;  // a machine without the cache module does not start it
  add_volume(0, 1000);
  for (bool start : {true, false}) {
    expect_outcome(command(volume_lun(0), start_stop(start), 0), kGood);
    expect_outcome(command(volume_lun(9), start_stop(start), 0), kNoVolume);
  }
  EXPECT_EQ(ocsd.running, 1u);

  expect_outcome(command(controller_lun(), start_stop(true), 0), kGood);
  EXPECT_TRUE(klog_has("Start-Unit cmd rcvd for controller LUN"));
  EXPECT_EQ(ocsd.running, 1u);

  expect_outcome(command(controller_lun(), start_stop(false), 0), kGood);
  EXPECT_TRUE(klog_has("Shut-Down cmd rcvd for controller LUN"));
  EXPECT_TRUE(klog_has("Stopping OCSD"));
  EXPECT_EQ(ocsd.running, 0u);
  EXPECT_EQ(ocsd.restart_pending, 1u);
  EXPECT_EQ(ocsd.restart_delay, 6000u);
}

TEST_F(EmulationTest, ReserveAndReleaseSucceedForExistingVolumesOnly) {
  add_volume(0, 1000, VOL_STATE_FAILED);
  for (const Bytes& cdb : {kReserve, kRelease}) {
    SCOPED_TRACE(+cdb[0]);
    expect_outcome(command(volume_lun(0), cdb, 0), kGood);
    expect_outcome(command(volume_lun(1), cdb, 0), kNoVolume);
    expect_outcome(command(controller_lun(), cdb, 0), kNotForTheController);
  }
}

// The drives of the volume, and those of its layout before an expand, flush
// their own caches (those whose cache is on); other drives and the
// controller's cache are left alone.
TEST_F(EmulationTest, SynchronizeCacheFlushesTheVolumesDrives) {
  hold_background();  // only the flushes reach the adapter
  service_meta[SERVICE_OCSD].running = 1;  // stopped only by a flush of the controller's cache
  zktest::TestAdapter adapter;
  adapter.set_mode(zktest::TestAdapter::Mode::Immediate);
  for (u32 d : {0u, 1u, 4u, 9u, 17u, 30u, 5u}) {
    adapter.add_drive(d);
    drive_params[d].write_cache_is_enabled = d == 5 ? 0 : 1;
  }
  logical_data& ld = add_volume(2, 1000);
  ld.drive_count = 3;
  ld.drive_list[0] = 4;
  ld.drive_list[1] = 9;
  ld.drive_list[2] = 17;
  ld.drive_list[3] = 5;  // its cache is off: nothing to flush
  ld.drive_count = 4;
  // Drive 30 belongs to the unit's layout before a pending expansion.
  logical_unit& lu = global_ris->array_config.unit[2];
  lu.pre_expand = ld;
  lu.pre_expand.drive_count = 1;
  lu.pre_expand.drive_list[0] = 30;
  global_ris->array_config.expand_count = 1;
  global_ris->array_config.expanding_units[0] = 2;
  add_volume(3, 1000);  // drives 0 and 1
  expect_outcome(command(volume_lun(2), kSyncCache, 0), kGood);
  std::set<u32> flushed;
  for (const auto& s : adapter.sent()) {
    EXPECT_EQ(s.opcode, 0x35);
    flushed.insert(s.drive);
  }
  EXPECT_EQ(flushed, (std::set<u32>{4, 9, 17, 30}));
  EXPECT_EQ(adapter.sent_count(), 4u);
  EXPECT_TRUE(service_meta[SERVICE_OCSD].running) << "no flush of the controller's cache";

  expect_outcome(command(volume_lun(5), kSyncCache, 0), kNoVolume);
  expect_outcome(command(controller_lun(), kSyncCache, 0), kNotForTheController);
  EXPECT_EQ(adapter.sent_count(), 4u);
}

// SET DEVICE IDENTIFIER keeps 68 bytes (a u32 and the label) in the
// configuration and saves it; REPORT DEVICE IDENTIFIER gives them back.
TEST_F(EmulationTest, DeviceIdentifierRoundTrip) {
  add_volume(6, 1000);
  Bytes parameters = {0x12, 0x34, 0x56, 0x78};
  for (int i = 0; i < 64; ++i) parameters.push_back(static_cast<uint8_t>('a' + i % 26));
  uint32_t saves = saves_done();
  expect_outcome(command(volume_lun(6), maintenance(0xA4, 0x06, 68), 68, 2, parameters), kGood);
  EXPECT_TRUE(eventually([&] { return saves_done() == saves + 1; }));

  Reply r = command(volume_lun(6), maintenance(0xA3, 0x05, 200), 200);
  expect_outcome(r, kGood);
  Bytes want = {0, 0, 0, 68};
  want.insert(want.end(), parameters.begin(), parameters.end());
  EXPECT_EQ(r.first(72), want);
  EXPECT_TRUE(r.untouched_from(72));
  // The allocation length cuts the reply.
  Reply cut = command(volume_lun(6), maintenance(0xA3, 0x05, 10), 200);
  EXPECT_EQ(cut.first(10), Bytes(want.begin(), want.begin() + 10));
  EXPECT_TRUE(cut.untouched_from(10));
}

TEST_F(EmulationTest, DeviceIdentifierRefusals) {
  add_volume(6, 1000);
  struct Case {
    const char* what;
    Lun lun;
    Bytes cdb;
    uint32_t buffer;
    Outcome outcome;
  };
  const Case cases[] = {
      {"list length 64", volume_lun(6), maintenance(0xA4, 0x06, 64), 68, {CMD_TARGET_STATUS, 5, 0x24, 0}},
      {"list length 72", volume_lun(6), maintenance(0xA4, 0x06, 72), 72, {CMD_TARGET_STATUS, 5, 0x24, 0}},
      {"another action out", volume_lun(6), maintenance(0xA4, 0x07, 68), 68, {CMD_TARGET_STATUS, 5, 0x24, 0}},
      {"another action in", volume_lun(6), maintenance(0xA3, 0x0C, 68), 68, {CMD_TARGET_STATUS, 5, 0x24, 0}},
      // The host buffer holds less than the list length it announces.
      {"short buffer", volume_lun(6), maintenance(0xA4, 0x06, 68), 40, {CMD_TARGET_STATUS, 5, 0x24, 0}},
      {"no volume", volume_lun(7), maintenance(0xA4, 0x06, 68), 68, kNoVolume},
      {"controller out", controller_lun(), maintenance(0xA4, 0x06, 68), 68, kNotForTheController},
      {"controller in", controller_lun(), maintenance(0xA3, 0x05, 68), 68, kNotForTheController},
  };
  uint32_t saves = saves_done();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    bool out = k.cdb[0] == 0xA4;
    expect_outcome(command(k.lun, k.cdb, k.buffer, 1, out ? Bytes(k.buffer, 0x41) : Bytes{}),
                   k.outcome);
  }
  EXPECT_EQ(saves_done(), saves);
  EXPECT_FALSE(save_ris_needed);
  const uint8_t* head = logical_unit_head(6);
  EXPECT_EQ(Bytes(head, head + 68), Bytes(68, 0)) << "the identifier is unchanged";
}

}  // namespace
