// The SCSI command table as other code looks it up: names, CDB lengths, data
// directions, the read/write rows, the media-error short-circuit, internal
// command transfer flags, the ATAPI data-out opcodes, and the block address
// and count of a CDB.
#include <gtest/gtest.h>

#include <set>

#include "scsi/scsi.h"
#include "scsi/sense.h"

namespace {

struct Row {
  u32 opcode;
  const char* name;
  u32 cdb_length, direction, supported, read_write, short_circuit_disable, smgr_flags;
};

TEST(ScsiTable, LookupsAnswerPerOpcode) {
  const Row rows[] = {
      {0x00, "TEST_UNIT_READY", 6, 1, 1, 0, 0, 0},
      {0x02, "", 6, 0, 0, 0, 1, 0},  // unnamed, 6-byte group
      {0x03, "REQ_SENSE", 6, 2, 1, 0, 0, 2},
      {0x04, "FORMAT_UNIT", 6, 4, 0, 0, 1, 1},  // named but refused
      {0x08, "READ_6", 6, 2, 1, 1, 0, 2},
      {0x0A, "WRITE_6", 6, 4, 1, 1, 1, 1},
      {0x1E, "PREVENT_REMOVAL", 6, 1, 1, 0, 0, 0},
      {0x28, "READ_10", 10, 2, 1, 1, 0, 2},
      {0x2A, "WRITE_10", 10, 4, 1, 1, 1, 1},
      {0x35, "SYNC_CACHE_10", 10, 1, 1, 0, 0, 0},
      {0x53, "XD_WR_RD_10", 10, 6, 0, 0, 1, 3},
      {0x5B, "", 10, 0, 0, 0, 1, 0},
      {0x60, "", 0, 0, 0, 0, 1, 0},  // the 0x60-0x7F group has no length
      {0x7F, "", 0, 0, 0, 0, 1, 0},
      {0x80, "", 16, 0, 0, 0, 1, 0},
      {0x85, "ATA_PASSTHRU_16", 16, 0, 0, 0, 1, 0},
      {0x88, "READ_16", 16, 2, 1, 1, 0, 2},
      {0x8A, "WRITE_16", 16, 4, 1, 1, 1, 1},
      {0x9F, "SRV_ACTION_OUT", 16, 4, 0, 0, 0, 1},
      {0xA0, "REPORT_LUNS", 12, 2, 1, 0, 0, 2},
      {0xA8, "READ_12", 12, 2, 1, 1, 0, 2},
      {0xAA, "WRITE_12", 12, 4, 1, 1, 1, 1},
      {0xBF, "", 12, 0, 0, 0, 1, 0},
      {0xC0, "CISS_DATA_IN", 16, 2, 1, 0, 0, 2},
      {0xC3, "CISS_REPORT_PHYS_LUNS", 16, 2, 1, 0, 0, 2},
      {0xC5, "PARAID_SCSI_PASSTHRU", 0, 0, 0, 0, 1, 0},
      {0xDD, "DROP_DEAD", 0, 1, 1, 0, 0, 0},
      {0xE2, "ZK_SEP_PASS_THRU_10", 0, 0, 0, 0, 1, 0},
      {0xFF, "", 0, 0, 0, 0, 1, 0},
      // Past the table: nothing is read from beyond it.
      {0x100, "", 0, 0, 0, 0, 1, 0},
      {0xFFFFFFFF, "", 0, 0, 0, 0, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << r.opcode);
    EXPECT_STREQ(scsi_opcode_to_ascii(r.opcode), r.name);
    EXPECT_EQ(scsi_opcode_to_CDB_length(r.opcode), r.cdb_length);
    EXPECT_EQ(scsi_opcode_to_data_direction(r.opcode), r.direction);
    EXPECT_EQ(scsi_target_opcode_supported(r.opcode), r.supported);
    EXPECT_EQ(scsi_opcode_is_read_or_write(r.opcode), r.read_write);
    EXPECT_EQ(scsi_short_circuit_disable_opcode(r.opcode), r.short_circuit_disable);
    if (r.opcode < 256) {
      EXPECT_EQ(scsi_opcode_to_smgr_flags(r.opcode), r.smgr_flags);
    }
  }
  // The transfer flags take the low 8 bits of what they are given.
  EXPECT_EQ(scsi_opcode_to_smgr_flags(0x12A), 1u);
  EXPECT_EQ(scsi_opcode_to_smgr_flags(0x353), 3u);
}

TEST(ScsiTable, UnnamedRowsAreRefusedWithTheirGroupLength) {
  auto group_length = [](u32 op) -> u32 {
    if (op < 0x20) return 6;
    if (op < 0x60) return 10;
    if (op < 0x80) return 0;
    if (op < 0xA0) return 16;
    if (op < 0xC0) return 12;
    return 0;
  };
  u32 named = 0;
  for (u32 op = 0; op < 256; ++op) {
    const scsi_cmd_row& row = scsi_cmd_table.row[op];
    if (row.name) {
      ++named;
      continue;
    }
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << op);
    EXPECT_EQ(row.handler, scsi_invalid_command);
    EXPECT_EQ(row.flags, 0);
    EXPECT_EQ(row.cdb_length, group_length(op));
  }
  EXPECT_EQ(named, 79u);
}

TEST(ScsiTable, NamesLookUpWithoutRegardToCase) {
  EXPECT_EQ(scsi_ascii_to_opcode("read_10"), 0x28u);
  EXPECT_EQ(scsi_ascii_to_opcode("Inquiry"), 0x12u);
  EXPECT_EQ(scsi_ascii_to_opcode("DROP_DEAD"), 0xDDu);
  EXPECT_EQ(scsi_ascii_to_opcode("ciss_report_log_luns"), 0xC2u);
  // Prefixes and extensions of a name are not the name; no unnamed row matches.
  for (const char* none : {"READ_1", "READ_100", "NO_SUCH_COMMAND", ""}) {
    EXPECT_EQ(scsi_ascii_to_opcode(none), 256u) << none;
  }
  EXPECT_EQ(scsi_ascii_to_opcode(nullptr), 256u);
  // Every name leads back to its own row.
  for (u32 op = 0; op < 256; ++op) {
    if (scsi_cmd_table.row[op].name) {
      EXPECT_EQ(scsi_ascii_to_opcode(scsi_opcode_to_ascii(op)), op);
    }
  }
}

TEST(ScsiTable, InitMarksTheAtapiDataOutOpcodes) {
  const std::set<u32> out = {0x04, 0x0A, 0x2A, 0x2E, 0x2F, 0xAA, 0xAE, 0xAF, 0x8A, 0x8E, 0x8F, 0x15, 0x55,
                             0x4C, 0x3B, 0x3F, 0x5B, 0x53, 0x5D, 0x54, 0xA3, 0xB6, 0xBF, 0x1D, 0xE3};
  for (u32 op = 0; op < 256; ++op) EXPECT_EQ(scsi_opcode_is_atapi_data_out(op), 0u) << "before init, " << op;
  scsi_init();
  for (u32 op = 0; op < 256; ++op)
    EXPECT_EQ(scsi_opcode_is_atapi_data_out(op), out.count(op) ? 1u : 0u) << "opcode 0x" << std::hex << op;
  EXPECT_EQ(scsi_opcode_is_atapi_data_out(0x12A), 1u);  // low 8 bits
}

TEST(ScsiTable, CdbBlockAddressAndCount) {
  struct Case {
    std::vector<u8> cdb;
    u32 recognised;
    u64 lba;
    u32 count;
  };
  const Case cases[] = {
      // 6-byte: 21-bit address (bits 5-7 of byte 1 are not address), a count of 0 stays 0.
      {{0x08, 0xFF, 0x12, 0x34, 0x00, 0}, 1, 0x1F1234, 0},
      {{0x0A, 0x01, 0x00, 0x02, 0x80, 0}, 1, 0x10002, 0x80},
      {{0x13, 0x00, 0x00, 0x10, 0x01, 0}, 1, 0x10, 1},
      {{0x28, 0, 0x01, 0x02, 0x03, 0x04, 0xEE, 0xFF, 0xFF, 0}, 1, 0x01020304, 0xFFFF},
      {{0x2F, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0x00, 0x08, 0}, 1, 0xFFFFFFFF, 8},
      // WRITE(12) with a transfer length of 65,536.
      {{0xAA, 0, 0x00, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0, 0}, 1, 0x1000, 65536},
      {{0xAF, 0, 0, 0, 0, 7, 0x80, 0, 0, 0, 0, 0}, 1, 7, 0x80000000},
      {{0x88, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x11, 0x22, 0x33, 0x44, 0, 0},
       1,
       0x0102030405060708ull,
       0x11223344},
      {{0x8E, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 1, 1ull << 32, 2},
      {{0x91, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0}, 1, 9, 3},
      // Not a block command of the list, synchronize cache (10) included.
      {{0x35, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0, 0, 0},
      {{0x12, 0, 0, 0, 36, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << +c.cdb[0]);
    u8 cdb[16] = {};
    std::copy(c.cdb.begin(), c.cdb.end(), cdb);
    u64 lba = 0xDEADBEEF;
    u32 count = 0xDEAD;
    EXPECT_EQ(scsi_cdb_to_lba(cdb, &lba, &count), c.recognised);
    EXPECT_EQ(lba, c.lba);
    EXPECT_EQ(count, c.count);
    // Either output may be absent.
    EXPECT_EQ(scsi_cdb_to_lba(cdb, nullptr, &count), c.recognised);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(scsi_cdb_to_lba(cdb, &lba, nullptr), c.recognised);
    EXPECT_EQ(lba, c.lba);
  }
}

}  // namespace
