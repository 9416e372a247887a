// The logical-volume commands through the host's pass-through: identify a
// unit, sense its status and mirror pairs, label it, fail a member, accept
// and bypass a failed state, and the do-not-remove status. Unit states come
// from a simple rule by level standing in for the RAID engine's.
#include <gtest/gtest.h>

#include "bmic/bmic_services.h"
#include "bmic/unit_commands.h"
#include "bmic_fixture.h"
#include "hal_marlow/i2c.h"
#include "ris/membership.h"

namespace {

using bmictest::Bytes;
using bmictest::Config;
using bmictest::le16;
using bmictest::le32;
using bmictest::le64;

class UnitCommands : public bmictest::BmicTest {
 protected:
  void boot_units(unsigned drives) {
    boot_with(drives);
    ristest::install_test_unit_state();
  }
  void create(unsigned unit, uint16_t ft, std::vector<unsigned> drives, uint16_t parity) {
    Config c;
    c.ft = ft;
    c.drives = std::move(drives);
    c.parity = parity;
    c.ctlr_drives = 16;
    std::vector<std::string> lines;
    ASSERT_TRUE(bmic_said(&lines, 0x51, uint8_t(unit), c.bytes()).ok()) << joined(lines);
  }
  Bytes status(unsigned unit, uint8_t command = 0x12) { return bmic(command, uint8_t(unit), {}, 1240).data; }
  Bytes identify(unsigned unit) { return bmic(0x10, uint8_t(unit), {}, 118).data; }
  zkhost::BmicResult fail(unsigned drive) { return bmic(0xF1, 0, {uint8_t(drive)}); }
  logical_data& record(unsigned unit) { return global_ris->array_config.unit[unit].current; }
};

TEST_F(UnitCommands, IdentifyUnitReportsTheUnitAndWhetherItCanBoot) {
  boot_units(4);
  create(0, 3, {0, 1, 2, 3}, 1);
  Bytes id = identify(0);
  bmictest::Geometry g = bmictest::geometry(3, 128);
  EXPECT_EQ(le16(id, 0), 512u);
  EXPECT_EQ(le32(id, 2), g.size);
  EXPECT_EQ(id[22], 3) << "fault tolerance";
  EXPECT_EQ(id[24], 0) << "bootable";
  EXPECT_EQ(id[25], 0) << "no BIOS drive map";
  EXPECT_EQ(le32(id, 26), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[30]), 8), "5157A001");
  EXPECT_EQ(le64(id, 94), g.size);
  EXPECT_EQ(std::memcmp(&id[102], record(0).inquiry_vpd_page_83_id, 16), 0);

  // A boot setting that names another unit keeps this one from booting.
  local_nvram_map* n = local_nvram_fields();
  std::memset(n->primary_boot_unit_id, 0x33, 16);
  EXPECT_EQ(identify(0)[24] & 1, 1);
  std::memcpy(n->primary_boot_unit_id, &id[102], 16);
  EXPECT_EQ(identify(0)[24] & 1, 0);
  record(0).volume_state = VOL_STATE_FAILED;
  EXPECT_EQ(identify(0)[24] & 1, 1) << "a failed unit cannot boot";
  record(0).volume_state = VOL_STATE_OK;

  // The BIOS drive map names units by their LUN address.
  bios_drive_map_valid = 1;
  const uint8_t entry[10] = {1, 0x81, 0, 0, 0, 0x40, 0, 0, 0, 0};
  std::memcpy(bios_drive_map[3], entry, sizeof entry);
  EXPECT_EQ(identify(0)[25], 0x81);
  Bytes other = identify(130);  // units from 128 on pass the intake
  EXPECT_EQ(le32(other, 26), 0xFFFFFFFFu);
  EXPECT_EQ(other[25], 0xFF);
  for (size_t i = 0; i < other.size(); ++i) {
    if (i == 25 || (i >= 26 && i < 30)) continue;
    EXPECT_EQ(other[i], 0) << i;
  }
}

TEST_F(UnitCommands, FailingMembersChangesTheUnitsStateAndTheStatusReportsIt) {
  boot_units(6);
  Bytes unused = status(3);
  EXPECT_EQ(unused[0], VOL_STATE_UNUSED);
  const uint16_t offsets[] = {1056, 1060, 1064, 1068, 1072, 1136, 1200};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(le16(unused, 1004 + 2 * i), offsets[i]);
  EXPECT_EQ(le16(unused, 1018), 32u);
  EXPECT_EQ(le32(unused, 1020), 1240u);
  EXPECT_EQ(le16(unused, 1024), 1232u);
  EXPECT_EQ(le32(unused, 1044), 1056u);
  EXPECT_EQ(le32(unused, 1048), 1236u);

  create(0, 3, {0, 1, 2, 3}, 1);
  create(1, 2, {4, 5}, 1);
  Bytes s = status(0);
  EXPECT_EQ(s[0], VOL_STATE_OK);
  for (unsigned d = 0; d < 4; ++d) EXPECT_EQ(s[1200 + d], 100) << d;
  EXPECT_EQ(le32(s, 539), 0u);

  ASSERT_TRUE(fail(1).ok());
  s = status(0);
  EXPECT_EQ(s[0], VOL_STATE_DEGRADED);
  EXPECT_EQ(le32(s, 539), 0x2u) << "failed map";
  EXPECT_EQ(le32(s, 1056), 0x2u);
  EXPECT_EQ(s[1201], 0);
  EXPECT_EQ(status(0, 0x19)[0], VOL_STATE_DEGRADED) << "no expand: the original status is the same";
  EXPECT_EQ(bmic(0xF1, 0, {1}).command_status, 4u) << "a drive that is gone cannot be failed";

  // The drive number in the CDB when the command carries no data.
  ASSERT_TRUE(bmic(0xF1, 0, {}, 0, 2u << 24).ok());
  EXPECT_EQ(status(0)[0], VOL_STATE_FAILED);
  EXPECT_EQ(le32(status(0), 539), 0x6u);

  ASSERT_TRUE(fail(5).ok());
  EXPECT_EQ(status(1)[0], VOL_STATE_DEGRADED);
  ASSERT_TRUE(fail(4).ok());
  EXPECT_EQ(status(1)[0], VOL_STATE_FAILED);
  EXPECT_EQ(bmic(0xF1, 0, {40}).command_status, 4u);
}

// The status's drive maps and words, read from a unit whose member 1 is
// served by spare 4 being rebuilt, whose drive 2 is offline and drive 3 is
// left with one of its two paths, with latch bits and per-drive remap words.
TEST_F(UnitCommands, TheStatusReportsReplacementsPathsOfflineLatchesAndRemaps) {
  boot_units(6);
  Config c;
  c.ft = 3;
  c.drives = {0, 1, 2, 3};
  c.spares = {4};
  c.ctlr_drives = 16;
  ASSERT_TRUE(set_config(0, c).ok());
  for (unsigned d = 0; d < 5; ++d) PALMGR.PALDeviceInfo[d].PathMap = 0x3;
  Bytes s = status(0);
  EXPECT_EQ(s[1027], 0x01) << "every drive has a second path";
  EXPECT_EQ(le32(s, 1028), 0u);

  logical_data& ld = record(0);
  ld.spare_map[1] = 4;
  ld.unit_drive_state[1] = DRIVE_FAILED;
  ld.unit_drive_state[4] = DRIVE_REBUILDING;
  drive_params[2].offline = 1;
  PALMGR.PALDeviceInfo[3].PathMap = 0x1;
  ld.latch_bitmap[0] = 0x0006;
  ld.latch_bitmap[1] = 0x8000;
  for (unsigned d = 0; d < 4; ++d) global_ris->array_config.remap_data[d] = uint16_t(0x100 + d);
  s = status(0);
  drive_params[2].offline = 0;

  for (unsigned at : {827u, 1064u}) EXPECT_EQ(le32(s, at), 0x10u) << "replacement map at " << at;
  for (unsigned d = 0; d < 32; ++d) {
    EXPECT_EQ(s[843 + d], d == 4 ? 1 : 0) << "the member drive " << d << " replaces, 8-bit";
    EXPECT_EQ(le16(s, 1072 + 2 * d), d == 4 ? 1u : 0u) << "and 16-bit";
  }
  for (unsigned at : {539u, 1056u}) EXPECT_EQ(le32(s, at), 0x2u) << "failed map at " << at;
  for (unsigned at : {811u, 1060u}) EXPECT_EQ(le32(s, at), 0x10u) << "rebuilding map at " << at;
  EXPECT_EQ(s[1027], 0x02) << "a drive lost its second path";
  for (unsigned at : {1028u, 1232u}) EXPECT_EQ(le32(s, at), 0x8u) << "missing-path map at " << at;
  EXPECT_EQ(le32(s, 1236), 0x4u) << "offline map";
  for (unsigned at : {971u, 1068u}) {
    EXPECT_EQ(le16(s, at), 0x0006u) << "latch words at " << at;
    EXPECT_EQ(le16(s, at + 2), 0x8000u);
  }
  for (unsigned i = 0; i < 4; ++i) {
    uint16_t want = uint16_t(0x100 + ld.drive_list[i]);
    EXPECT_EQ(le16(s, 555 + 2 * i), want) << "remap word of list position " << i;
    EXPECT_EQ(le16(s, 1136 + 2 * i), want);
  }
  EXPECT_EQ(le16(s, 555 + 2 * 4), 0u);
}

TEST_F(UnitCommands, RebuildProgressIsThatOfTheUnitsOwnRebuild) {
  boot_units(4);
  create(0, 2, {0, 1}, 1);
  create(1, 2, {2, 3}, 1);
  uint64_t per_drive = record(0).blocks_per_drive;
  // The background task is held, so that the rebuild set up here is only
  // reported, not run.
  ASSERT_TRUE(bmic(0x98, 0).ok());
  for (unsigned unit : {0u, 1u}) {
    record(unit).volume_state = VOL_STATE_REBUILDING;
    record(unit).unit_drive_state[2 * unit + 1] = DRIVE_REBUILDING;
  }
  rebuild_position()->unit = 0;
  rebuild_position()->drive_rebuilding = 1;
  rebuild_position()->blocks_left_to_rebuild = uint32_t(per_drive / 4);
  rebuild_running = 1;

  Bytes s = status(0);
  EXPECT_EQ(s[0], VOL_STATE_REBUILDING);
  EXPECT_EQ(s[1201], 75) << "a quarter left";
  EXPECT_EQ(s[1200], 100);
  EXPECT_EQ(s[425], 1);
  EXPECT_EQ(s[987], 1);
  EXPECT_EQ(le16(s, 1002), 1u);
  EXPECT_EQ(le64(s, 988), per_drive / 4);
  EXPECT_EQ(le32(s, 421), per_drive / 4);
  EXPECT_EQ(le32(s, 811), 0x2u) << "rebuilding map";

  // The other unit waits for its turn: the running rebuild is not its own.
  s = status(1);
  EXPECT_EQ(le32(s, 811), 0x8u);
  EXPECT_EQ(s[1203], 0);
  EXPECT_EQ(le64(s, 988), 0u);
  EXPECT_EQ(s[425], 0);
}

TEST_F(UnitCommands, MirrorPairsOfEachMirroringLevel) {
  boot_units(10);
  create(0, 2, {0, 1, 2, 3}, 2);
  create(1, 3, {4, 5, 6}, 1);
  create(2, 6, {7, 8, 9}, 2);
  zkhost::BmicResult r = bmic(0x5D, 0, {}, 588);
  ASSERT_TRUE(r.ok());
  const Bytes& p = r.data;
  for (unsigned d = 0; d < 32; ++d) {
    unsigned expected = d == 0 ? 2 : d == 2 ? 0 : d == 1 ? 3 : d == 3 ? 1 : d;
    EXPECT_EQ(le16(p, 2 * d), expected) << d;
    EXPECT_EQ(le16(p, 524 + 2 * d), expected) << d;
  }
  EXPECT_EQ(le16(p, 512), 524u);
  EXPECT_EQ(le16(p, 514), 32u);
  EXPECT_EQ(le32(p, 516), 588u);
  EXPECT_EQ(le32(p, 520), 524u);

  Bytes nway = bmic(0x5D, 2, {}, 588).data;
  for (unsigned d : {7, 8, 9}) EXPECT_EQ(le16(nway, 2 * d), 0u) << "every copy of mirror set 0";
  EXPECT_EQ(bmic(0x5D, 1, {}, 588).command_status, 4u) << "RAID 5 has no mirrors";
  EXPECT_EQ(bmic(0x5D, 5, {}, 588).command_status, 4u) << "unused";
}

TEST_F(UnitCommands, LabelsAreStoredAndSaved) {
  boot_units(2);
  create(0, 2, {0, 1}, 1);
  Bytes label(68, 0);
  bmictest::put32(label, 0, 0x11223344);
  std::memcpy(&label[4], "Database volume", 15);
  ASSERT_TRUE(bmic(0x57, 0, label).ok());
  Bytes id = identify(0);
  EXPECT_EQ(le32(id, 26), 0x11223344u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[30])), "Database volume");
  Bytes copy = copy_on(1);
  EXPECT_EQ(std::memcmp(&copy[ristest::kUnitArea], "Database volume", 16), 0) << "saved with the configuration";

  EXPECT_EQ(bmic(0x57, 0, Bytes(10, 'x')).command_status, 4u) << "a short buffer names no label";
  EXPECT_EQ(le32(identify(0), 26), 0x11223344u);
}

TEST_F(UnitCommands, AcceptingAndBypassingALatchedFailure) {
  boot_units(4);
  create(0, 2, {0, 1}, 1);
  create(1, 2, {2, 3}, 1);

  EXPECT_EQ(bmic(0xE0, 130).command_status, 4u) << "no unit 130: invalid";
  zkhost::BmicResult r = bmic(0xE0, 0);
  EXPECT_EQ(r.command_status, 1u) << "nothing latched to accept";
  ASSERT_GE(r.sense.size(), 14u);
  EXPECT_EQ(r.sense[2] & 0x0F, 3);
  EXPECT_EQ(r.sense[12], 0x11);
  EXPECT_EQ(status(0)[0], VOL_STATE_OK);

  // A failure latched at load: the drives are back, the unit stays failed
  // until the host accepts it.
  sldd[0][0] = 1;
  record(0).volume_state = VOL_STATE_FAILED;
  EXPECT_EQ(status(0)[535], 1);
  ASSERT_TRUE(bmic(0xE0, 0).ok());
  EXPECT_EQ(status(0)[0], VOL_STATE_OK);
  EXPECT_EQ(sldd[0][0], 0);

  // A unit failed by force: bypassing it clears the forced failure.
  global_ris->ctlr.unit_forced_failure[0] |= 2;
  global_ris->array_config.forced_failure[0] |= 2;
  record(1).volume_state = VOL_STATE_FAILED;
  Bytes s = status(1);
  EXPECT_EQ(s[536], 1);
  EXPECT_EQ(s[537] & 0x80, 0x80);
  ASSERT_TRUE(bmic(0x52, 1).ok());
  s = status(1);
  EXPECT_EQ(s[0], VOL_STATE_OK);
  EXPECT_EQ(s[536], 0);
  EXPECT_EQ(s[537], 0);

  // Bypassing any other unit resumes rapid parity initialisation where it
  // was under way.
  record(1).srf |= 0x80;
  ASSERT_TRUE(bmic(0x52, 0).ok());
  EXPECT_EQ(record(1).volume_state, VOL_STATE_RPI_ONGOING);
}

TEST_F(UnitCommands, ADriveMustNotBeRemovedWhenItsUnitWouldLoseData) {
  boot_units(5);
  create(0, 0, {0, 1}, 0);
  create(1, 3, {2, 3, 4}, 1);
  raid_api[0].drive_redundancy = [](u32, logical_data*) -> u32 { return 0; };
  raid_api[3].drive_redundancy = [](u32, logical_data*) -> u32 { return 1; };
  for (unsigned d = 0; d < 5; ++d) update_do_not_remove_status(d);
  EXPECT_EQ(drive_record(0)->do_not_remove_flag, 1) << "RAID 0 keeps no copy";
  EXPECT_EQ(drive_record(1)->do_not_remove_flag, 1);
  EXPECT_EQ(drive_record(2)->do_not_remove_flag, 0);

  record(0).unit_drive_state[1] = DRIVE_FAILED;
  update_do_not_remove_status(1);
  EXPECT_EQ(drive_record(1)->do_not_remove_flag, 0) << "a failed member holds nothing to lose";
}

}  // namespace
