// The SMBIOS lookups of the resource record, against the tables a machine's
// system firmware leaves in memory, well formed and not.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "machine/machine.h"
#include "zk_nrd/zknrd_resources.h"
#include "zkplat/kernel.h"

namespace {

zksim::MachineDesc bare_machine() {
  zksim::MachineDesc d;
  d.data_dir.clear();
  d.drives = 0;
  return d;
}

constexpr uint32_t kNoLength = 0xDEADBEEF;

struct AreaCase {
  const char* name;
  uint64_t size;
  bool kib;
  bool found;
  uint32_t length;
  friend void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }
};

class ReservedArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(ReservedArea, SizeIsReadInBytesOrKiB) {
  const AreaCase& c = GetParam();
  zkplat::Kernel k;
  auto d = bare_machine();
  d.xfer_size = c.size;
  d.xfer_size_in_kib = c.kib;
  zksim::Machine m(k, d);
  uint32_t length = kNoLength;
  uint64_t phys = zknrd_smbios_get_raid_resources("$XFB", &length);
  if (c.found) {
    EXPECT_EQ(phys, 0x40000000u);
    EXPECT_EQ(length, c.length);
  } else {
    EXPECT_EQ(phys, 0u);
    EXPECT_EQ(length, kNoLength);  // untouched
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReservedArea,
    ::testing::Values(AreaCase{"bytes", 128ull << 20, false, true, 128u << 20},
                      // 0x80000400: 0x400 KiB
                      AreaCase{"kib_1MiB", 1ull << 20, true, true, 1u << 20},
                      AreaCase{"kib_64MiB", 64ull << 20, true, true, 64u << 20},
                      // 0x80400000: 4 GiB in KiB wraps to 0 in 32 bits, so names no memory
                      AreaCase{"kib_wraps_to_zero", 4ull << 30, true, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Smbios, LooksUpEachAreaBySignature) {
  zkplat::Kernel k;
  auto d = bare_machine();
  d.rac = true;
  zksim::Machine m(k, d);
  uint32_t length = 0;
  EXPECT_EQ(zknrd_smbios_get_raid_resources("$RAC", &length), 0x50000000u);
  EXPECT_EQ(length, 16u << 20);
  EXPECT_EQ(zknrd_smbios_get_raid_resources("$XFB", &length), 0x40000000u);
  EXPECT_EQ(length, 64u << 20);
  length = kNoLength;
  EXPECT_EQ(zknrd_smbios_get_raid_resources("$ZZZ", &length), 0u);
  EXPECT_EQ(length, kNoLength);
  // Only the two record types are served.
  uint8_t buf[64];
  EXPECT_EQ(get_SMBIOS_record(1, nullptr, buf, sizeof buf), 0);
}

TEST(Smbios, CacheModuleSupportComesFromRecord0xDB) {
  struct Case {
    bool record, bit;
    uint32_t want;
  };
  for (Case c : {Case{true, true, 1}, Case{true, false, 0}, Case{false, true, 0}}) {
    zkplat::Kernel k;
    auto d = bare_machine();
    d.smbios_record_db = c.record;
    d.smbios_cache_supported = c.bit;
    zksim::Machine m(k, d);
    EXPECT_EQ(zknrd_smbios_check_cache_module_support(), c.want) << c.record << c.bit;
  }
}

TEST(Smbios, NoEntryPointIsReported) {
  zkplat::Kernel k;
  auto d = bare_machine();
  d.smbios = false;
  zksim::Machine m(k, d);
  uint32_t length = kNoLength;
  EXPECT_EQ(zknrd_smbios_get_raid_resources("$XFB", &length), 0u);
  EXPECT_EQ(length, kNoLength);
  EXPECT_TRUE(k.klog().contains("Counld not find SMBIOS pointer in memory"));
}

// Hand-made ROM contents: an entry point at `ep` naming a table at 0xF0100.
class BrokenSmbios : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = std::make_unique<zksim::Machine>(k_, bare_machine());
    rom_ = static_cast<uint8_t*>(k_.arena().ptr(0xF0000));
    memset(rom_, 0, 0x10000);
  }
  void entry_point(uint32_t ep, uint16_t table_len) {
    memcpy(rom_ + ep, "_SM_", 4);
    uint32_t addr = 0xF0100;
    memcpy(rom_ + ep + 0x16, &table_len, 2);
    memcpy(rom_ + ep + 0x18, &addr, 4);
  }
  uint8_t* table() { return rom_ + 0x100; }
  // A platform-capabilities record saying "supported" at p.
  void db_record(uint8_t* p) {
    p[0] = 0xDB;
    p[1] = 20;
    p[16] = 0x08;
  }
  int cache_supported() { return static_cast<int>(zknrd_smbios_check_cache_module_support()); }

  zkplat::Kernel k_;
  std::unique_ptr<zksim::Machine> machine_;
  uint8_t* rom_ = nullptr;
};

TEST_F(BrokenSmbios, WellFormedTableIsRead) {
  // The fixture's own layout, correct: a record with one string, then 0xDB.
  entry_point(0, 32);
  uint8_t* t = table();
  t[0] = 1;
  t[1] = 4;
  memcpy(t + 4, "ab\0\0", 4);
  db_record(t + 8);
  t[28] = t[29] = 0;
  EXPECT_EQ(cache_supported(), 1);
}

TEST_F(BrokenSmbios, FormattedPartPastTheTableEndsTheWalk) {
  entry_point(0, 8);
  uint8_t* t = table();
  t[0] = 0xDB;
  t[1] = 20;  // 20 bytes claimed, 8 in the table
  t[16] = 0x08;
  EXPECT_EQ(cache_supported(), 0);
}

TEST_F(BrokenSmbios, ShortRecordsServeOnlyTheirOwnBytes) {
  // A 0xDB record of 8 bytes has no word at 16; a 0xE5 record shorter than
  // its header has no entries.
  entry_point(0, 64);
  uint8_t* t = table();
  t[0] = 0xDB;
  t[1] = 8;
  t[8] = 0;
  t[9] = 0;
  t[10] = 0xE5;
  t[11] = 8;
  t[16] = 0x08;  // byte 16 of the 0xDB record, were it 20 bytes long
  memcpy(t + 30, "$XFB", 4);  // an entry, were the 0xE5 record 36 bytes long
  uint32_t addr = 0x40000000;
  memcpy(t + 34, &addr, 4);
  EXPECT_EQ(cache_supported(), 0);
  uint32_t length = kNoLength;
  EXPECT_EQ(zknrd_smbios_get_raid_resources("$XFB", &length), 0u);
}

TEST_F(BrokenSmbios, AnchorInTheLastSlotIsNotAnEntryPoint) {
  // Its table fields would lie past the 0xFFFF bytes mapped.
  memcpy(rom_ + 0xFFF0, "_SM_", 4);
  EXPECT_EQ(cache_supported(), 0);
  EXPECT_TRUE(k_.klog().contains("Counld not find SMBIOS pointer in memory"));
  EXPECT_FALSE(k_.klog().contains("Could not get start of smbios"));
}

TEST_F(BrokenSmbios, UnmappableTableIsReported) {
  entry_point(0, 32);
  uint32_t addr = 0xFFFFFFF0;  // runs past the end of memory
  memcpy(rom_ + 0x18, &addr, 4);
  EXPECT_EQ(cache_supported(), 0);
  EXPECT_TRUE(k_.klog().contains("Could not get start of smbios"));
}

TEST_F(BrokenSmbios, AreaAtAddressZeroIsNoArea) {
  entry_point(0, 40);
  uint8_t* t = table();
  t[0] = 0xE5;
  t[1] = 36;
  memcpy(t + 20, "$XFB", 4);
  uint32_t size = 128u << 20;
  memcpy(t + 32, &size, 4);  // address 0
  uint32_t length = kNoLength;
  EXPECT_EQ(zknrd_smbios_get_raid_resources("$XFB", &length), 0u);
  EXPECT_EQ(length, kNoLength);
}

}  // namespace
