// The rules of rapid parity initialisation that no drive of the simulated
// machine reaches: the command a drive gets by its kind (UNMAP with its
// parameter list, WRITE SAME, plain writes sized by the block size), the
// qualification of drive models by name prefix and firmware revision, and
// the checkpoint, which never passes a command still in flight.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bkgnd/rpi.h"
#include "resource/physical_request.h"
#include "ris/ris.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

struct CommandCase {
  const char* what;
  u8 flags;
  u64 capacity;
  u32 block_size;
  u64 block, left;
  u8 opcode;
  u32 count;
};

class RpiCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(RpiCommand, HasTheKindsBytesAndCap) {
  const CommandCase& c = GetParam();
  auto r = std::make_unique<physical_request>();
  u8 list[24];
  std::memset(list, 0xEE, sizeof list);
  u32 n = rpi_build_command(r.get(), c.flags, c.capacity, c.block_size, c.block, c.left, list);
  EXPECT_EQ(n, c.count);
  ASSERT_EQ(r->cdb[0], c.opcode);
  switch (c.opcode) {
    case 0x42:  // UNMAP: parameter list length 24; the list: 22, 16, one descriptor
      EXPECT_EQ(r->cdb_length, 10);
      EXPECT_EQ(be(r->cdb + 7, 2), 24u);
      EXPECT_EQ(be(list, 2), 22u);
      EXPECT_EQ(be(list + 2, 2), 16u);
      EXPECT_EQ(be(list + 4, 4), 0u);
      EXPECT_EQ(be(list + 8, 8), c.block);
      EXPECT_EQ(be(list + 16, 4), c.count);
      EXPECT_EQ(be(list + 20, 4), 0u);
      break;
    case 0x41:
    case 0x2A:
      EXPECT_EQ(r->cdb_length, 10);
      EXPECT_EQ(be(r->cdb + 2, 4), c.block);
      EXPECT_EQ(be(r->cdb + 7, 2), c.count);
      break;
    default:  // WRITE SAME(16), WRITE(16)
      EXPECT_EQ(r->cdb_length, 16);
      EXPECT_EQ(be(r->cdb + 2, 8), c.block);
      EXPECT_EQ(be(r->cdb + 10, 4), c.count);
      break;
  }
}

constexpr u64 kSmall = 1ull << 30, kBig = 1ull << 33;
INSTANTIATE_TEST_SUITE_P(
    Kinds, RpiCommand,
    testing::Values(
        CommandCase{"unmap", RPI_FLAG_UNMAP, kBig, 512, 0x123456789ull, kBig, 0x42, 0xFFFFFFFFu},
        CommandCase{"unmap_sata", RPI_FLAG_UNMAP | RPI_FLAG_SATA, kSmall, 512, 4096, 1u << 26, 0x42, 524288},
        CommandCase{"unmap_short", RPI_FLAG_UNMAP | RPI_FLAG_WRITE_SAME, kSmall, 512, 4096, 100, 0x42, 100},
        CommandCase{"same10", RPI_FLAG_WRITE_SAME, kSmall, 512, 8192, 1u << 20, 0x41, 16384},
        CommandCase{"same16_sata", RPI_FLAG_WRITE_SAME | RPI_FLAG_SATA, kSmall, 512, 8192, 1000, 0x93, 1000},
        CommandCase{"same16_big", RPI_FLAG_WRITE_SAME, kBig, 512, 8192, 1u << 20, 0x93, 16384},
        CommandCase{"write10", 0, kSmall, 512, 2048, 1u << 20, 0x2A, 2048},
        CommandCase{"write10_sata", RPI_FLAG_SATA, kSmall, 512, 2048, 7, 0x2A, 7},
        CommandCase{"write_4k_blocks", 0, kSmall, 4096, 2048, 1u << 20, 0x2A, 256},
        CommandCase{"write16", 0, kBig, 512, 0x100000000ull, 1u << 20, 0x8A, 2048}),
    [](const testing::TestParamInfo<CommandCase>& i) { return i.param.what; });

TEST(RpiQualification, NeedsTheModelPrefixAndAnEqualOrHigherRevision) {
  static const rpi_qualified_model table[] = {
      {"ZKQ SSD", "B200"}, {"QUILL 12G", "0007"}, {nullptr, nullptr}};
  struct Case {
    const char* model;
    const char* revision;
    u32 qualified;
  };
  for (Case c : {Case{"ZKQ SSD 960     ", "B200", 1}, Case{"ZKQ SSD 960     ", "C001", 1},
                 Case{"ZKQ SSD 960     ", "B1ZZ", 0}, Case{"ZKQ SS          ", "Z999", 0},
                 Case{"QUILL 12G       ", "0010", 1}, Case{"QUILL 12G       ", "0006", 0},
                 Case{"OTHER MODEL     ", "9999", 0}}) {
    SCOPED_TRACE(c.model);
    SCOPED_TRACE(c.revision);
    EXPECT_EQ(rpi_model_qualified(table, c.model, 16, c.revision), c.qualified);
  }
  // The machine's own tables list nothing: its drives take plain writes.
  EXPECT_EQ(rpi_model_qualified(rpi_unmap_models, "ZKSIM SATA DISK ", 16, "ZK01"), 0u);
  EXPECT_EQ(rpi_model_qualified(rpi_write_same_models, "ZKSIM SATA DISK ", 16, "ZK01"), 0u);
}

// The checkpoint is the least over the members of the first block of the
// oldest command in flight (the current block when none is), never below
// the data start: an UNMAP of many blocks still in flight keeps it at its
// start, wherever the members' current blocks stand.
class RpiCheckpoint : public testing::Test {
 protected:
  void SetUp() override {
    image_ = std::make_unique<ris_image>();
    global_ris = image_.get();
    logical_data& ld = image_->array_config.unit[0].current;
    ld.volume_state = 18;
    ld.fault_tolerance = FT_RAID5;
    ld.drive_count = 3;
    for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) ld.spare_map[d] = static_cast<u8>(d);
    ld.drive_list[0] = 0;
    ld.drive_list[1] = 1;
    ld.drive_list[2] = 2;
    ld.drive_offset = 4096;
    ld.blocks_per_drive = 1u << 24;
    for (u32 d = 0; d < RPI_DRIVES; ++d) {
      RPI_info[d] = rpi_entry{};
      RPI_info[d].unit = d < 3 ? 0 : RPI_NO_UNIT;
      for (u64& s : rpi_in_flight[d]) s = ~0ull;
    }
  }
  void TearDown() override { global_ris = nullptr; }
  std::unique_ptr<ris_image> image_;
};

TEST_F(RpiCheckpoint, NeverPassesACommandInFlight) {
  RPI_info[0].current = 9000000;
  RPI_info[1].current = 8000000;
  RPI_info[2].current = 9500000;
  // Drive 0's oldest command, an UNMAP of 4,000,000 blocks, is still out;
  // drive 2 has two out.
  rpi_in_flight[0][1] = 5000000;
  rpi_in_flight[0][2] = 8500000;
  rpi_in_flight[2][0] = 9400000;
  rpi_in_flight[2][3] = 7000000;
  EXPECT_EQ(rpi_checkpoint_of(&image_->array_config.unit[0].current, 0), 5000000u);
  rpi_in_flight[0][1] = ~0ull;
  EXPECT_EQ(rpi_checkpoint_of(&image_->array_config.unit[0].current, 0), 7000000u) << "another member lags behind the least current";
  rpi_in_flight[2][3] = ~0ull;
  EXPECT_EQ(rpi_checkpoint_of(&image_->array_config.unit[0].current, 0), 8000000u) << "nothing older than the least current";
  RPI_info[1].current = 100;
  EXPECT_EQ(rpi_checkpoint_of(&image_->array_config.unit[0].current, 0), 4096u) << "never below the data start";
}

}  // namespace
