// READ CAPACITY (10) and (16) of the volumes in the configuration, sent as
// host commands and read by sg_readcap.
#include "emulation_fixture.h"

namespace {

using namespace emultest;

// Byte 1 is zero, the address fills bytes 2 to 5 most significant first, and PMI is byte 8. Both
// default to zero; a non-zero value is there to provoke a refusal.
Bytes read_capacity10(uint32_t lba = 0, uint8_t pmi = 0) {
  Bytes b = {0x25, 0};
  for (uint8_t x : be32(lba)) b.push_back(x);
  b.insert(b.end(), {0, 0, pmi, 0});
  return b;
}
// The 64-bit address goes out as two big-endian halves in bytes 2 to 9, then the allocation length
// in bytes 10 to 13. The service action is a parameter so that a test can send one the firmware
// must refuse.
Bytes read_capacity16(uint32_t allocation, uint64_t lba = 0, uint8_t pmi = 0, uint8_t action = 0x10) {
  Bytes b = {0x9E, action};
  for (uint8_t x : be32(static_cast<uint32_t>(lba >> 32))) b.push_back(x);
  for (uint8_t x : be32(static_cast<uint32_t>(lba))) b.push_back(x);
  for (uint8_t x : be32(allocation)) b.push_back(x);
  b.insert(b.end(), {pmi, 0});
  return b;
}

TEST_F(EmulationTest, ReadCapacityReportsEachVolumesSize) {
  struct Case {
    uint8_t unit;
    uint64_t blocks;
    uint8_t shift;
    // The 10-byte form has 32 bits for the last address, so 2^33 blocks report 0xFFFFFFFF. Unit 2
    // gives the same value honestly: 0x100000000 blocks end exactly there.
    uint32_t last10;
    uint64_t last16;
    uint32_t length;
  };
  // The block count is in 512-byte units whatever the shift: 8000 with shift 3 is 8000 / 8 = 1000
  // blocks of 512 << 3 = 4096 bytes, last address 999.
  const Case cases[] = {
      {0, 1000, 0, 999, 999, 512},
      {1, 0xFFFFFFFFull, 0, 0xFFFFFFFE, 0xFFFFFFFE, 512},
      {2, 0x100000000ull, 0, 0xFFFFFFFF, 0xFFFFFFFF, 512},
      {3, 1ull << 33, 0, 0xFFFFFFFF, (1ull << 33) - 1, 512},
      {4, 8000, 3, 999, 999, 4096},  // 4096-byte blocks: the count in them
      {63, 2048, 0, 2047, 2047, 512},
  };
  for (const Case& k : cases) add_volume(k.unit, k.blocks).physical_block_shift = k.shift;
  for (const Case& k : cases) {
    // The plus promotes the uint8_t, which would otherwise print as a character.
    SCOPED_TRACE(+k.unit);
    Reply r10 = command(volume_lun(k.unit), read_capacity10(), 64);
    ASSERT_TRUE(r10.completed);
    EXPECT_EQ(r10.command_status, CMD_SUCCESS);
    EXPECT_EQ(get_be32(r10.data, 0), k.last10);
    EXPECT_EQ(get_be32(r10.data, 4), k.length);
    // Only 8 bytes are sent into the 64-byte buffer, and the command still counts as a plain
    // success, not an underrun.
    EXPECT_TRUE(r10.untouched_from(8));

    Reply r16 = command(volume_lun(k.unit), read_capacity16(32), 32);
    EXPECT_EQ(r16.command_status, CMD_SUCCESS);
    EXPECT_EQ(get_be64(r16.data, 0), k.last16);
    EXPECT_EQ(get_be32(r16.data, 8), k.length);
    EXPECT_EQ(r16.data[12], 0);
    EXPECT_EQ(r16.data[13], 0);
    // The buffer starts as 0xEE, so zeros here show that the firmware wrote the whole 32-byte
    // reply.
    EXPECT_EQ(Bytes(r16.data.begin() + 14, r16.data.end()), Bytes(18, 0));
  }
}

// Byte 13: the largest physical block exponent of the members present, each
// member taken through the spare map.
TEST_F(EmulationTest, ReadCapacity16ReportsTheMembersLargestPhysicalBlock) {
  logical_data& ld = add_volume(0, 1000);
  // add_volume lays out two members, so the third needs both the count and its own drive_list
  // entry.
  ld.drive_count = 3;
  ld.drive_list[2] = 2;
  ld.spare_map[1] = 7;  // drive 7 stands in for member 1
  for (uint32_t d : {0u, 2u, 7u}) drive_params[d].drive_present = 1;
  drive_params[0].physical_block_size_shift_factor = 1;
  drive_params[1].physical_block_size_shift_factor = 3;  // replaced: not counted
  drive_params[7].physical_block_size_shift_factor = 2;
  drive_params[2].physical_block_size_shift_factor = 0;
  // The members resolve to drives 0, 7 and 2 with exponents 1, 2 and 0, so the answer is 2; a 3
  // would mean the replaced drive 1 was counted.
  EXPECT_EQ(command(volume_lun(0), read_capacity16(32), 32).data[13], 2);
  drive_params[7].drive_present = 0;  // a spare that is not there counts for nothing
  EXPECT_EQ(command(volume_lun(0), read_capacity16(32), 32).data[13], 1);
}

TEST_F(EmulationTest, ReadCapacity16AllocationLength) {
  add_volume(0, 1000);
  struct Case {
    uint32_t allocation;
    size_t sent;
    uint16_t command_status;
    uint32_t residual;
  };
  // The residual is measured against the CDB's allocation length, not the 64-byte buffer: 12 is
  // filled completely and leaves none, while 64 gets the 32-byte reply and leaves 64 - 32 = 32.
  const Case cases[] = {{0, 0, CMD_SUCCESS, 0},
                        {12, 12, CMD_SUCCESS, 0},
                        {32, 32, CMD_SUCCESS, 0},
                        {64, 32, CMD_DATA_UNDERRUN, 32}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.allocation);
    Reply r = command(volume_lun(0), read_capacity16(k.allocation), 64);
    EXPECT_EQ(r.written(), k.sent);
    EXPECT_TRUE(r.untouched_from(k.sent));
    EXPECT_EQ(r.command_status, k.command_status);
    EXPECT_EQ(r.residual, k.residual);
  }
}

TEST_F(EmulationTest, ReadCapacityRefusals) {
  add_volume(0, 1000);
  add_volume(1, 1000, VOL_STATE_UNUSED);
  struct Case {
    const char* what;
    Lun lun;
    Bytes cdb;
    uint8_t asc;
  };
  // Address 1 << 40 has a zero low word, so it is refused only if the upper half is checked too. A
  // volume in the unused state is answered like one that does not exist.
  const Case cases[] = {
      {"10: PMI", volume_lun(0), read_capacity10(0, 1), 0x24},
      {"10: address", volume_lun(0), read_capacity10(5), 0x24},
      {"16: PMI", volume_lun(0), read_capacity16(32, 0, 1), 0x24},
      {"16: address", volume_lun(0), read_capacity16(32, 1ull << 40), 0x24},
      {"16: another service action", volume_lun(0), read_capacity16(32, 0, 0, 0x11), 0x24},
      {"10: unused volume", volume_lun(1), read_capacity10(), 0x25},
      {"16: no such volume", volume_lun(40), read_capacity16(32), 0x25},
      {"10: the controller LUN", controller_lun(), read_capacity10(), 0x20},
      {"16: the controller LUN", controller_lun(), read_capacity16(32), 0x20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Reply r = command(k.lun, k.cdb, 64);
    EXPECT_EQ(r.command_status, CMD_TARGET_STATUS);
    // key() and asc() return 0xFF when the sense data is too short, so a refusal without sense
    // fails here.
    EXPECT_EQ(r.key(), 0x05);
    EXPECT_EQ(r.asc(), k.asc);
    EXPECT_TRUE(r.untouched_from(0));
  }
  // Without a configuration no volume exists.
  zktest::set_configuration_loaded(false);
  // The same command succeeds in form while the configuration is loaded, so 0x25 comes from its
  // absence alone.
  EXPECT_EQ(command(volume_lun(0), read_capacity10(), 64).asc(), 0x25);
}

TEST_F(EmulationTest, SgReadcapReadsBothForms) {
  add_volume(2, 1ull << 33);
  add_volume(6, 8000).physical_block_shift = 3;
  struct Case {
    uint8_t unit;
    std::vector<std::string> argv;
    std::vector<std::string> shows;
  };
  // 2^33 blocks of 512 bytes make the 4398046511104 bytes expected from the long form.
  const Case cases[] = {
      // The 10-byte answer says the volume is too large for it: the tool
      // asks again in the 16-byte form.
      {2, {"sg_readcap"}, {"indicates device capacity too large", "Last LBA=8589934591"}},
      {2, {"sg_readcap", "--16"}, {"Last LBA=8589934591", "Number of logical blocks=8589934592",
                                    "Logical block length=512 bytes", "Device size: 4398046511104 bytes"}},
      {6, {"sg_readcap"}, {"Last LBA=999", "Number of logical blocks=1000", "Logical block length=4096 bytes"}},
      {6, {"sg_readcap", "--16"}, {"Number of logical blocks=1000", "Logical blocks per physical block exponent=0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << +k.unit << " " << k.argv.size());
    sgtool::Run run = run_tool(volume_lun(k.unit), k.argv);
    // This must precede the exit code check: a missing tool yields an empty Run, which would
    // otherwise count as a failure.
    SKIP_WITHOUT_TOOL(run, "sg_readcap");
    EXPECT_EQ(run.exit_code, 0) << run.all();
    EXPECT_FALSE(sgtool::complains(run)) << run.all();
    for (const std::string& s : k.shows) EXPECT_NE(run.out.find(s), std::string::npos) << s << "\n" << run.out;
  }
}

}  // namespace
