// Drive write caches and spin control: the write cache set from the
// controller's setting once a configuration is loaded (read from the drives'
// reserved areas through internal commands), the rules that keep it off,
// cache flushes, spinning drives down and up again.
#include "bringup_fixture.h"
#include "raid/drive_cache_control.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_load.h"
#include "support/ris_writer.h"
#include "tasks/disk_discovery.h"

namespace bringup {
namespace {

class DriveCache : public BringUp {
 protected:
  // A configuration copy on the drive's reserved area.
  void put_copy(u32 d, const ristest::ImageWriter& w) {
    ScsiTestDrive& s = drive(d);
    ristest::Bytes b = w.bytes(static_cast<uint16_t>(d));
    uint64_t first = s.blocks - RESERVED_AREA_BLOCKS + RIS_PLACE;
    for (size_t i = 0; i < b.size(); i += 512) std::memcpy(s.medium[first + i / 512].data(), &b[i], 512);
  }
  // A loaded configuration with the controller's setting, without drives.
  void configuration(u8 mscf) {
    static ris_image image;
    init_empty_ris(&image);
    image.ctlr.mscf = mscf;
    global_ris = &image;
  }
  void configure(u32 d) {
    ASSERT_GE(in_parse([d] { configure_drive_cache(d, nullptr, nullptr); }), 0);
  }
};

// Discovery turns every drive's write cache off; the configuration read from
// the drives then turns it on where the controller's setting says so and the
// drive lets it be changed.
TEST_F(DriveCache, TheLoadedConfigurationSetsTheDrivesWriteCaches) {
  ristest::ImageWriter w;
  w.mscf = MSCF_DRIVE_CACHE_ON;
  ristest::Volume& v = w.unit(0);
  v.state = 0;
  v.ft = 2;  // RAID 1
  v.drives = {0, 1};
  v.primary = 1;
  v.blocks = 1000;
  v.per_drive = 1000;
  for (u32 d : {0u, 1u}) {
    ScsiTestDrive& s = add(d);
    s.vendor = "TORVEX  ";  // its write cache can be changed
    put_copy(d, w);
  }
  add(2).vendor = "OTHER   ";  // its cannot
  ASSERT_GE(in_parse([] {
              ris_restart();
              get_discovered_device_info();
              load_config(0);
            }),
            0);
  ASSERT_EQ(ris_load_complete, 1);
  ASSERT_NE(global_ris, nullptr);
  EXPECT_EQ(global_ris->ctlr.mscf, MSCF_DRIVE_CACHE_ON) << "read from the drives";
  for (u32 d : {0u, 1u}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(drive(d).current(0x08, 2) & 0x04, 0x04);
    EXPECT_EQ(drive_params[d].write_cache_is_enabled, 1);
    EXPECT_EQ(drive_params[d].qdepth_limit, drive_params[d].wce_queue_depth_limit);
  }
  EXPECT_EQ(drive(2).current(0x08, 2) & 0x04, 0);
  EXPECT_EQ(drive_params[2].write_cache_is_enabled, 0);
}

// Whether a drive's write cache may be on.
TEST_F(DriveCache, WhatKeepsAWriteCacheOff) {
  struct Case {
    const char* what;
    u8 mscf;
    bool changeable;
    bool bad_firmware;
    bool on;
  };
  const Case cases[] = {
      {"the setting asks for it", MSCF_DRIVE_CACHE_ON, true, false, true},
      {"the setting refuses it", MSCF_DRIVE_CACHE_OFF, true, false, false},
      {"no setting", 0, true, false, false},
      {"the drive's cache cannot be changed", MSCF_DRIVE_CACHE_ON, false, false, false},
      {"the drive's firmware must not cache", MSCF_DRIVE_CACHE_ON, true, true, false},
  };
  u32 d = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScsiTestDrive& s = add(d);
    s.mode_pages[0x08].current[2] = 0;  // off as discovery left it
    drive_params[d].drive_present = 1;
    drive_params[d].write_cache_changeable = c.changeable;
    drive_params[d].bad_drive_fw_flags = c.bad_firmware ? BAD_FW_WRITE_CACHE_OFF : 0;
    drive_params[d].wce_queue_depth_limit = 7;
    drive_params[d].wcd_queue_depth_limit = 9;
    pdd[d].bus_reset_seen = 1;
    configuration(c.mscf);
    configure(d);
    EXPECT_EQ(drive_params[d].write_cache_is_enabled, c.on ? 1 : 0);
    EXPECT_EQ(s.current(0x08, 2) & 0x04, c.on ? 0x04 : 0);
    EXPECT_EQ(drive_params[d].qdepth_limit, c.on ? 7 : 9);
    EXPECT_EQ(pdd[d].bus_reset_seen, 0) << "cleared whenever the cache is configured";
    // Nothing changed on the drive: no MODE SELECT.
    EXPECT_EQ(s.selects().size(), c.on ? 1u : 0u);
    ++d;
  }
}

// Read-ahead follows disable_read_ahead through the caching page's RCD bit.
TEST_F(DriveCache, ReadAheadFollowsTheDrivesSetting) {
  ScsiTestDrive& s = add(0);
  s.mode_pages[0x08].current[2] = 0;
  drive_params[0].drive_present = 1;
  drive_params[0].disable_read_ahead = 1;
  configuration(0);
  configure(0);
  EXPECT_EQ(s.current(0x08, 2), 0x01);
  drive_params[0].disable_read_ahead = 0;
  configure(0);
  EXPECT_EQ(s.current(0x08, 2), 0x00);
  EXPECT_EQ(s.selects().size(), 2u);
}

// A flush goes to each present drive whose cache is on; a drive that does
// not know SYNCHRONIZE CACHE is not asked again, another failure is retried
// once.
TEST_F(DriveCache, Flushes) {
  for (u32 d = 0; d < 4; ++d) {
    add(d);
    drive_params[d].drive_present = 1;
    drive_params[d].write_cache_is_enabled = d != 3;
  }
  drive(1).sync_cache_supported = false;
  drive(2).fail(0x35, -1, 4, {4, 0x44, 0});
  u32 status = 99;
  ASSERT_GE(in_parse([&] { status = synchronize_drive_cache(ALL_DRIVES, nullptr, 0, 0); }), 0);
  EXPECT_GE(status, 4u) << "the last drive's status";
  EXPECT_EQ(drive(0).count(0x35), 1u);
  // Each internal command is also tried again by the send path (retry count 2).
  EXPECT_EQ(drive(1).count(0x35), 3u) << "one command";
  EXPECT_EQ(drive(2).count(0x35), 6u) << "two commands";
  EXPECT_EQ(drive(3).count(0x35), 0u) << "its cache is off";

  // Beyond 32-bit block numbers the 16-byte form is used.
  ASSERT_GE(in_parse([&] { status = synchronize_drive_cache(0, nullptr, 0x100000000ull, 8); }), 0);
  EXPECT_EQ(status, 0u);
  const auto cmds = drive(0).commands();
  EXPECT_EQ(cmds.back().cdb[0], 0x91);
  EXPECT_EQ(cmds.back().cdb[5], 0x01);
  EXPECT_EQ(cmds.back().cdb[13], 8);
  // A single drive whose cache is off gets nothing.
  ASSERT_GE(in_parse([&] { status = synchronize_drive_cache(3, nullptr, 0, 0); }), 0);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(drive(3).count(0x91) + drive(3).count(0x35), 0u);
}

// Drives spun down on the host's request are spun up again before the next
// command that is not a test or a start; the ERROR task's commands go as
// they are.
TEST_F(DriveCache, SpunDownDrivesAreSpunUpBeforeUse) {
  for (u32 d = 0; d < 3; ++d) {
    add(d);
    drive_params[d].drive_present = 1;
  }
  ASSERT_GE(in_parse([] { SpinDownInternalDrives(); }), 0);
  for (u32 d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(drive_params[d].isDriveSpunDown, 1);
    EXPECT_FALSE(drive(d).started);
    const auto cmds = drive(d).commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cdb[0], 0x1B);
    EXPECT_EQ(cmds[0].cdb[1] & 1, 1) << "immediate";
    EXPECT_EQ(cmds[0].cdb[4] & 1, 0) << "stop";
  }
  // A TEST UNIT READY does not wake it.
  ASSERT_GE(in_parse([] {
              physical_request* r = alloc_physical_request();
              test_unit_ready(0, r);
              free_physical_request(r);
            }),
            0);
  EXPECT_EQ(drive_params[0].isDriveSpunDown, 1);
  // A read does, first.
  drive(0).spin_up_ticks = 120;
  static u8 block[512];
  long ticks = in_parse([] {
    physical_request* r = alloc_physical_request();
    send_internal_command(0, OP_READ_10, 0, 0, block, 512, r, 100);
    free_physical_request(r);
  });
  EXPECT_EQ(ticks, 150) << "polled every 50 ticks until ready";
  EXPECT_EQ(drive_params[0].isDriveSpunDown, 0);
  const auto cmds = drive(0).commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[2].cdb[0], 0x1B);
  EXPECT_EQ(cmds[2].cdb[4] & 1, 1) << "start";
  EXPECT_EQ(cmds.back().cdb[0], 0x28);
}

// A drive that does not become ready in time is reported with the state of
// its spin-up.
TEST_F(DriveCache, ASpinUpThatNeverEndsIsReported) {
  ScsiTestDrive& s = add(0);
  s.started = false;
  s.spin_up_ticks = -1;
  drive_params[0].drive_present = 1;
  u32 status = 0;
  long ticks = in_parse([&] { status = RequestDriveSpinUpOrDown(0, 1, nullptr, nullptr); });
  EXPECT_GE(status, 4u);
  EXPECT_EQ(ticks, 4500);
  EXPECT_EQ(said("    expndr D030 drive=D000"), 1u);
  EXPECT_EQ(said("    status=0x4  ssuState=0x2  ssuFlag=0x3  KCQ=0x2:04:01"), 1u);
}

}  // namespace
}  // namespace bringup
