// The per-drive parameter records: start-up values, key names, the check
// against drive models whose firmware must be updated, the walk up a
// drive's parents, the console's field table, and the member order of a
// unit being created.
#include <string>

#include "engine_fixture.h"
#include "parse/event_log.h"

namespace {

using enginetest::EngineTest;

class DriveRecords : public EngineTest {
 protected:
  // A drive that answered INQUIRY with the product and revision given.
  void identify(u32 drive, const char* product, const char* revision = "0001") {
    drive_parms& p = drive_params[drive];
    p.inquiry_data[0] = 0;
    std::memset(&p.inquiry_data[16], ' ', 16);
    std::memcpy(&p.inquiry_data[16], product, std::strlen(product));
    std::memcpy(&p.inquiry_data[32], revision, 4);
    p.drive_present = 1;
  }
  std::string key_name(u32 drive) {
    build_drive_key_name(drive);
    return reinterpret_cast<const char*>(drive_params[drive].drive_key_name);
  }
  std::string short_key_name(u32 drive) {
    return reinterpret_cast<const char*>(drive_params[drive].short_drive_key_name);
  }
};

TEST_F(DriveRecords, StartUpValuesMarkEverySlotEmpty) {
  schedule_drive_request_init();
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    EXPECT_EQ(drive_params[d].qdepth_limit, 0xFFFF);
    EXPECT_EQ(drive_params[d].inquiry_data[0], INQUIRY_NO_DEVICE);
    EXPECT_EQ(drive_params[d].drive_present, 0);
    EXPECT_EQ(drive_params[d].capacity, 0u);
    EXPECT_FALSE(drive_slot_has_device(d));
  }
}

struct KeyCase {
  const char* what;
  u8 type;
  u64 capacity;  // blocks of 512 bytes
  u32 rpm;
  const char* serial;
  // The name's fields: kind, bus, size, speed, and the serial as shown.
  const char* kind;
  const char* bus;
  const char* size;
  const char* speed;
  const char* shown_serial;
};

TEST_F(DriveRecords, KeyNamesDescribeTheDrive) {
  const KeyCase cases[] = {
      {"300 GB 10,000 rpm SAS", PAL_DEVICE_SAS, 585937500, 10000, "   SN12345", "HDD_", "SAS__", "___300GB_",
       "10K_", "SN12345             "},
      {"1 TB 7,200 rpm SATA", PAL_DEVICE_SATA, 1953125000, 7200, "WD-XYZ", "HDD_", "SATA_", "__1000GB_", "07K_",
       "WD-XYZ              "},
      {"15,000 rpm", PAL_DEVICE_SAS, 292968750, 15000, "A", "HDD_", "SAS__", "___150GB_", "15K_",
       "A                   "},
      {"solid state", PAL_DEVICE_SAS, 781250000, 1, "S", "SSD_", "SAS__", "___400GB_", "00K_",
       "S                   "},
      // What does not fit its field is shown at the field's limit.
      {"too large and too fast", PAL_DEVICE_SAS, 4000000000000ull, 120000, "B", "HDD_", "SAS__", "999999GB_",
       "99K_", "B                   "},
      {"a serial of more than 20 characters", PAL_DEVICE_SAS, 585937500, 10000, "123456789012345678901234", "HDD_",
       "SAS__", "___300GB_", "10K_", "12345678901234567890"},
      {"a serial ended by a zero byte", PAL_DEVICE_SAS, 585937500, 10000, "AB\0CD", "HDD_", "SAS__", "___300GB_",
       "10K_", "AB                  "},
  };
  const std::string product = "ZK-HD0300S______";
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    identify(4, "ZK-HD0300S");
    adapter_->add_drive(4, c.type);
    drive_params[4].capacity = c.capacity;
    drive_params[4].block_size = 512;
    drive_params[4].rpm = c.rpm;
    std::memset(drive_params[4].serial_number, ' ', 40);
    std::memcpy(drive_params[4].serial_number, c.serial, std::strlen(c.serial));
    if (std::string(c.what).find("zero byte") != std::string::npos) drive_params[4].serial_number[2] = 0;
    std::string name = key_name(4);
    EXPECT_EQ(name, std::string("ZK_") + c.kind + c.bus + c.size + c.speed + product + "_" + c.shown_serial);
    EXPECT_EQ(name.size(), DRIVE_KEY_NAME_LENGTH);
    EXPECT_EQ(short_key_name(4), "ZK_" + product + "_" + c.shown_serial);
  }
  drive_params[4].inquiry_data[0] = INQUIRY_NO_DEVICE;
  EXPECT_EQ(key_name(4), "");
  EXPECT_EQ(short_key_name(4), "");
}

// A listed model below its minimum firmware is flagged and reported once
// per model; at or above the minimum, not listed, or not present: no flags.
TEST_F(DriveRecords, DrivesBelowTheirMinimumFirmwareAreFlaggedAndReportedOnce) {
  u32 events = total_events_logged;
  identify(1, "ZK-HD1200S-A", "ZK03");
  check_device_fw_update_needed(1);
  EXPECT_EQ(drive_params[1].bad_drive_model_flags, 0x01);
  EXPECT_EQ(drive_params[1].bad_drive_fw_flags, 0x03);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(drive_params[1].min_fw), 4), "ZK04");
  EXPECT_EQ(total_events_logged, events + 1);

  identify(2, "ZK-HD1200S-B", "ZK01");
  check_device_fw_update_needed(2);
  EXPECT_EQ(drive_params[2].bad_drive_fw_flags, 0x03);
  EXPECT_EQ(total_events_logged, events + 1);  // the model was reported already

  identify(3, "ZK-HD1200S", "ZK04");
  check_device_fw_update_needed(3);
  EXPECT_EQ(drive_params[3].bad_drive_model_flags, 0x01);
  EXPECT_EQ(drive_params[3].bad_drive_fw_flags, 0);

  identify(5, "OTHER MODEL", "0001");
  check_device_fw_update_needed(5);
  EXPECT_EQ(drive_params[5].bad_drive_model_flags, 0);
  EXPECT_EQ(drive_params[5].bad_drive_fw_flags, 0);

  identify(6, "ZK-HD1200S", "ZK01");
  drive_params[6].drive_present = 0;
  drive_params[6].bad_drive_fw_flags = 0x55;
  check_device_fw_update_needed(6);
  EXPECT_EQ(drive_params[6].bad_drive_fw_flags, 0);
  EXPECT_EQ(total_events_logged, events + 1);
}

// The walk up a drive's parents finds a switch expander, ends at the
// controller, and ends even when a broken table makes the parents a loop.
TEST_F(DriveRecords, SwitchExpanderUpstream) {
  for (u32 d : {5u, 20u, 21u, 22u}) adapter_->add_drive(d, d == 5 ? PAL_DEVICE_SAS : PAL_DEVICE_EXPANDER);
  auto parent = [](u32 d, u16 p) { PALMGR.PALDeviceInfo[d].Path[0].ParentIndex = p; };
  parent(5, 20);
  parent(20, 21);
  parent(21, PAL_PARENT_CONTROLLER);
  EXPECT_EQ(is_switch_exp_upstream(5), 0u);
  PALMGR.PALDeviceInfo[21].DevFlags |= PAL_DEVFLAG_SWITCH_EXPANDER;
  EXPECT_EQ(is_switch_exp_upstream(5), 1u);
  PALMGR.PALDeviceInfo[21].DevFlags &= ~PAL_DEVFLAG_SWITCH_EXPANDER;
  parent(21, 22);
  parent(22, 20);  // a loop
  EXPECT_EQ(is_switch_exp_upstream(5), 0u);
  parent(5, 29);   // above 28: no parent
  PALMGR.PALDeviceInfo[29].DevFlags = PAL_DEVFLAG_SWITCH_EXPANDER;
  EXPECT_EQ(is_switch_exp_upstream(5), 0u);
}

TEST_F(DriveRecords, CapacityCannotBeChanged) {
  drive_params[1].capacity = 1000;
  EXPECT_EQ(set_drive_capacity(1, 2000, nullptr, nullptr), 4u);
  EXPECT_EQ(drive_params[1].capacity, 1000u);
}

// The field table names 65 fields in the console's order, each inside the
// record, and the console's dump shows them by name.
TEST_F(DriveRecords, TheFieldTableNamesTheRecord) {
  u32 rows = 0;
  for (const field_desc* f = drive_parms_fields; f->name; ++f, ++rows)
    EXPECT_LE(f->offset + f->count * f->size, sizeof(drive_parms)) << f->name;
  EXPECT_EQ(rows, 65u);
  EXPECT_STREQ(drive_parms_fields[0].name, "qdepth_limit");
  EXPECT_STREQ(drive_parms_fields[22].name, "remembered_len_inf_excpt");
  EXPECT_STREQ(drive_parms_fields[28].name, "serial_number");
  EXPECT_EQ(drive_parms_fields[28].count, 40u);
  EXPECT_STREQ(drive_parms_fields[64].name, "short_drive_key_name");
  EXPECT_EQ(drive_parms_fields[64].count, 41u);
  drive_params[3].hot_plugs = 0x1234;
  dump_data_struct(&drive_params[3], sizeof(drive_parms), drive_parms_fields, 0, 0);
  EXPECT_TRUE(klog_has("hot_plugs"));
}

// Members are taken enclosure by enclosure, the enclosure with the fewest
// first; over parity groups they are then dealt so that each group spans
// the enclosures.
TEST_F(DriveRecords, NewUnitsSpreadTheirMembersOverEnclosures) {
  const u8 box_of[] = {0, 0, 0, 1, 1, 255};
  for (u32 d = 0; d < 6; ++d) drive_params[d].box_index = box_of[d];
  logical_data unit{};
  unit.drive_count = 6;
  for (u8 d = 0; d < 6; ++d) unit.drive_list[d] = d;
  unit.data_dist_mode = DIST_STRIPED;
  reorder_drive_map(&unit);
  EXPECT_EQ(std::vector<u8>(unit.drive_list, unit.drive_list + 6), (std::vector<u8>{5, 3, 4, 0, 1, 2}));

  for (u8 d = 0; d < 6; ++d) unit.drive_list[d] = d;
  unit.data_dist_mode = DIST_STRIPED_GROUPS;
  unit.parity_groups = 2;
  unit.parity_drives_per_group = 1;
  reorder_drive_map(&unit);
  EXPECT_EQ(std::vector<u8>(unit.drive_list, unit.drive_list + 6), (std::vector<u8>{5, 4, 1, 3, 0, 2}));
}

}  // namespace
