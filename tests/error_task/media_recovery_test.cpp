// Blocks that cannot be read: a block made unreadable for good (WRITE LONG
// in the form each drive takes, and the read that checks it), and the
// remap of a block that a redundant volume rebuilds. Booted machines with
// the SATA model's own media faults, and a SAS-type test drive for the
// forms a SATA drive on the board's own adapter never sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bringup/bringup_fixture.h"
#include "bringup/passthru_output.h"
#include "core/drive_params.h"
#include "cli/uart.h"
#include "emulation/sg_tools.h"
#include "machine/machine.h"
#include "media/medium.h"
#include "parse/error_task.h"
#include "ris/ris.h"
#include "ris/vol_state.h"
#include "sata/sata_drive.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"

namespace {

constexpr uint32_t kBlock = 512;

std::string hex_block(uint64_t block) {
  char s[32];
  snprintf(s, sizeof s, "0x%llX", static_cast<unsigned long long>(block));
  return s;
}

// ---------------------------------------------------------------------------
// A RAID 5 volume on the AHCI board.

class MediaRecovery : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", false);
    o.machine.drives = 5;
    o.machine.drive_size = 48ull << 20;
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
    ASSERT_TRUE(boot_commands_done());
  }

  void make(const std::string& drives) { make_level("5", drives); }
  void make_level(const std::string& level, const std::string& drives) {
    std::string said = run("create " + level + " " + drives + " 8M 64");
    ASSERT_EQ(said.find("error"), std::string::npos) << said;
    for (Scsi_Host* h : kernel().scsi().hosts())
      for (const auto& d : kernel().scsi().device_list(h))
        if (d.channel == 0 && d.type == 0) {
          host_ = h;
          id_ = d.id;
          lun_ = d.lun;
        }
    ASSERT_NE(host_, nullptr) << said;
    unit_ = get_logical_data(0);
    ASSERT_NE(unit_, nullptr);
    image_.assign(unit_->blocks_on_volume * kBlock, 0);
  }

  static std::vector<uint8_t> cdb(bool write, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> c(10, 0);
    c[0] = write ? 0x2A : 0x28;
    for (int b = 0; b < 4; ++b) c[2 + b] = static_cast<uint8_t>(lba >> (24 - 8 * b));
    c[7] = static_cast<uint8_t>(blocks >> 8);
    c[8] = static_cast<uint8_t>(blocks);
    return c;
  }
  bool write(uint64_t lba, uint32_t blocks, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> data(blocks * size_t{kBlock});
    for (auto& b : data) b = static_cast<uint8_t>(random());
    std::memcpy(image_.data() + lba * kBlock, data.data(), data.size());
    auto r = kernel().scsi().execute(host_, 0, id_, lun_, cdb(true, lba, blocks), DMA_TO_DEVICE, data, 0, 1);
    return r.completed && r.result == 0;
  }
  bool reads_back(uint64_t lba, uint32_t blocks) {
    auto r = kernel().scsi().execute(host_, 0, id_, lun_, cdb(false, lba, blocks), DMA_FROM_DEVICE, {},
                                     blocks * kBlock, 1);
    return r.completed && r.result == 0 && r.data.size() == blocks * size_t{kBlock} &&
           std::memcmp(r.data.data(), image_.data() + lba * kBlock, r.data.size()) == 0;
  }
  zksim::Medium* medium(uint8_t drive) { return sim().machine().medium_on_port(drive); }
  // The member whose media hold the volume block as last written (5: none).
  uint8_t holder(uint64_t volume_block) {
    const uint32_t df = unit_->distribution_factor;
    std::vector<uint8_t> want(image_.begin() + volume_block * kBlock, image_.begin() + (volume_block + 1) * kBlock);
    uint64_t row = volume_block / (df * unit_->primary_drive_count);
    uint64_t block = unit_->drive_offset + row * df + volume_block % df;
    uint8_t d = 0;
    while (d < 5 && media(d, block) != want) ++d;
    return d;
  }
  zksim::SataDrive* sata(uint8_t drive) { return sim().machine().sata_drive(drive); }
  std::vector<uint8_t> media(uint8_t drive, uint64_t block) {
    std::vector<uint8_t> v(kBlock);
    medium(drive)->read(block, 1, v.data());
    return v;
  }
  uint8_t remap_pending() { return global_ris->array_config.remap_pending; }
  // Rows whose members, read straight off the media, do not XOR to zero.
  long parity_rows_wrong() {
    const uint32_t df = unit_->distribution_factor;
    long wrong = 0;
    for (uint64_t row = 0; row < unit_->blocks_per_drive / df; ++row) {
      std::vector<uint8_t> sum(df * size_t{kBlock}, 0), strip(sum.size());
      for (uint32_t j = 0; j < unit_->drive_count; ++j) {
        medium(unit_->drive_list[j])->read(unit_->drive_offset + row * df, df, strip.data());
        for (size_t i = 0; i < sum.size(); ++i) sum[i] ^= strip[i];
      }
      wrong += std::any_of(sum.begin(), sum.end(), [](uint8_t b) { return b != 0; });
    }
    return wrong;
  }
  bool all_read_back() {
    for (uint64_t lba = 0; lba < unit_->blocks_on_volume; lba += 256)
      if (!reads_back(lba, static_cast<uint32_t>(std::min<uint64_t>(256, unit_->blocks_on_volume - lba)))) {
        ADD_FAILURE() << "blocks from " << lba;
        return false;
      }
    return true;
  }

  Scsi_Host* host_ = nullptr;
  unsigned id_ = 0, lun_ = 0;
  logical_data* unit_ = nullptr;
  std::vector<uint8_t> image_;
};

// The same block unreadable on two members cannot be rebuilt: each member's
// copy is made unreadable for good through the SATA adapter (WRITE LONG in
// its write-uncorrectable form becomes WRITE UNCORRECTABLE EXT), the check
// read finds the medium error naming the block (no "MBP:" line), and a read
// of the drive itself, decoded by sg_decode_sense, says so too, until the
// block is written again.
TEST_F(MediaRecovery, ABlockThatCannotBeRebuiltIsMadeUnreadableForGood) {
  make("0,1,2");
  ASSERT_TRUE(write(0, 256, 1));
  const uint64_t bad = unit_->drive_offset + 5;
  medium(1)->inject(bad, 1, zksim::Medium::Fault::ReadError);
  medium(2)->inject(bad, 1, zksim::Medium::Fault::ReadError);

  auto r = kernel().scsi().execute(host_, 0, id_, lun_, cdb(false, 0, 256), DMA_FROM_DEVICE, {}, 256 * kBlock, 1);
  EXPECT_TRUE(r.completed);
  EXPECT_NE(r.result, 0);
  // The member whose request the task takes first is marked (the other's
  // may be, once the first can no longer help rebuild it).
  const std::string block = " bad_block=" + hex_block(bad);
  ASSERT_TRUE(zktest::eventually(kernel(), [&] {
    return klog_has("mark_bad_p: Drive=D001" + block) || klog_has("mark_bad_p: Drive=D002" + block);
  }));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return remap_pending() == 0; }));
  std::vector<uint8_t> marked;
  for (uint8_t d : {1, 2})
    if (klog_has("mark_bad_p: Drive=D00" + std::to_string(d) + block)) {
      marked.push_back(d);
      EXPECT_TRUE(klog_has("FAILED: pblock regen request D00" + std::to_string(d)));
    }
  EXPECT_FALSE(klog_has("MBP:"));
  EXPECT_EQ(unit_->volume_state, VOL_STATE_OK);

  medium(1)->clear_faults();
  medium(2)->clear_faults();
  for (uint8_t d : marked) {
    SCOPED_TRACE(int(d));
    EXPECT_TRUE(sata(d)->uncorrectable(bad));
    // READ (10) of the block on the drive, through the host's pass-through.
    char read10[32];
    snprintf(read10, sizeof read10, "2800%08X00000100", static_cast<unsigned>(bad));
    std::string out = run("passthru " + bringup::drive_lun(d) + " " + std::string(read10) + " in 512");
    ASSERT_NE(out.find("command_status 1"), std::string::npos) << out;
    size_t at = out.find("sense ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string sense = out.substr(at + 6, out.find('\n', at) - at - 6);
    sgtool::Workdir dir;
    sgtool::Run decoded = sgtool::spawn(dir, {sgtool::find_program("sg_decode_sense"), "--nospace", sense});
    EXPECT_NE(decoded.out.find("Medium Error"), std::string::npos) << decoded.all();
    EXPECT_NE(decoded.out.find("Unrecovered read error"), std::string::npos) << decoded.all();
    char info[40];
    snprintf(info, sizeof info, "Info fld=0x%llx", static_cast<unsigned long long>(bad));
    EXPECT_NE(decoded.out.find(info), std::string::npos) << decoded.all();
    EXPECT_EQ(decoded.out.find("Valid=0"), std::string::npos) << decoded.all();
  }

  // Written again, the block reads.
  ASSERT_TRUE(write(0, 256, 2));
  EXPECT_TRUE(reads_back(0, 256));
  EXPECT_FALSE(sata(1)->uncorrectable(bad));
  EXPECT_FALSE(sata(2)->uncorrectable(bad));
}

// A write that reads the rest of its row to make the parity finds one of
// those blocks unreadable: the block is rebuilt from the others and written
// back to its member (the remap record is cleared once saved), the read
// counts as recovered for the write, which goes on with its parity marked
// to be rebuilt ("QPSR: URE overwrite handling triggered."), and every
// block reads back, also once the write's own member is failed.
TEST_F(MediaRecovery, AnUnreadableBlockReadForAWriteIsRebuiltAndTheWriteGoesOn) {
  make("0,1,2,3,4");
  ASSERT_TRUE(write(0, 512, 3));
  const uint64_t offset = unit_->drive_offset;
  // The members of the first row's strips 0 and 1 (64 blocks each).
  const uint8_t target = holder(3), other = holder(64 + 3);
  ASSERT_LT(target, 5);
  ASSERT_LT(other, 5);
  const std::string drive = "D00" + std::to_string(other);
  sata(other)->inject_uncorrectable(offset + 3, 1);

  // Until the parity is first made whole, a small write reads the rest of
  // its row rather than the old data and parity.
  ASSERT_EQ(unit_->srf & 0x01, 0) << "the parity initialisation has ended already";
  ASSERT_TRUE(write(3, 1, 4));
  EXPECT_TRUE(klog_has(drive + " Op=28 PLErr=00 IopErr=04 S=01 KCQ=3:11:00"));
  EXPECT_TRUE(klog_has("QPSR: URE overwrite handling triggered."));
  EXPECT_EQ(remap_pending(), 0);
  EXPECT_FALSE(klog_has("Fail device: " + drive));
  EXPECT_FALSE(klog_has("mark_bad_p"));
  EXPECT_FALSE(sata(other)->uncorrectable(offset + 3));
  EXPECT_EQ(media(other, offset + 3),
            std::vector<uint8_t>(image_.begin() + 67 * kBlock, image_.begin() + 68 * kBlock))
      << "the rebuilt block is written back";
  EXPECT_EQ(media(target, offset + 3), std::vector<uint8_t>(image_.begin() + 3 * kBlock, image_.begin() + 4 * kBlock))
      << "the host's new data is on its member";
  EXPECT_TRUE(reads_back(0, 512));
  // The parity rebuilt for the write holds the write's data: with the
  // member that took it out, its blocks come back from the others.
  EXPECT_EQ(parity_rows_wrong(), 0);
  EXPECT_EQ(run("fail " + std::to_string(target)), "failed D00" + std::to_string(target) + "\n");
  EXPECT_EQ(unit_->volume_state, VOL_STATE_DEGRADED);
  EXPECT_TRUE(all_read_back());
}

// One member's block of a row stays unreadable whatever is written to it.
// A write to another member's block of that row needs it for the row's new
// parity: the parity is made from the row's old data instead, so the write
// succeeds every time, nothing is failed, and the parity on the media holds
// the new data.
TEST_F(MediaRecovery, AWriteOverARowWithABlockThatStaysUnreadableSucceeds) {
  make("0,1,2");
  ASSERT_TRUE(write(0, 512, 3));
  const uint64_t offset = unit_->drive_offset;
  const uint8_t target = holder(3), other = holder(64 + 3);
  ASSERT_LT(target, 3);
  ASSERT_LT(other, 3);
  medium(other)->inject(offset + 3, 1, zksim::Medium::Fault::ReadError);

  for (uint32_t seed : {4u, 5u}) {
    SCOPED_TRACE(seed);
    EXPECT_TRUE(write(3, 1, seed));
    EXPECT_TRUE(reads_back(3, 1));
  }
  EXPECT_EQ(media(target, offset + 3),
            std::vector<uint8_t>(image_.begin() + 3 * kBlock, image_.begin() + 4 * kBlock));
  EXPECT_EQ(unit_->volume_state, VOL_STATE_OK);
  EXPECT_FALSE(klog_has("Fail device"));
  medium(other)->clear_faults();
  EXPECT_EQ(parity_rows_wrong(), 0);
  EXPECT_TRUE(reads_back(0, 512));
}

// A read of many blocks that cannot be rebuilt (a RAID 0 volume) fails
// with its data not regenerated, and the host's command is tried again.
// On the retried read a SATA drive's own report of the block is not
// trusted: the drive's blocks are read one at a time from the first, with
// read-ahead off, and the first one that fails is the one named
// ("PR ... Unrecovered read LBA="), not a later one.
TEST_F(MediaRecovery, ARetriedReadOfASataDriveIsSearchedBlockByBlock) {
  ASSERT_NO_FATAL_FAILURE(make_level("0", "0,1"));
  ASSERT_TRUE(write(0, 256, 5));
  // Volume blocks 64..127 are the second member's first strip.
  const uint64_t first = unit_->drive_offset, bad = first + 37;
  sata(1)->inject_uncorrectable(bad, 1);
  sata(1)->inject_uncorrectable(bad + 9, 1);

  auto r = kernel().scsi().execute(host_, 0, id_, lun_, cdb(false, 0, 256), DMA_FROM_DEVICE, {}, 256 * kBlock, 1);
  EXPECT_TRUE(r.completed);
  EXPECT_NE(r.result, 0);
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("Unrecovered read LBA="); }));
  EXPECT_TRUE(klog_has(" D001 Unrecovered read LBA=" + hex_block(bad)));
  EXPECT_FALSE(klog_has("Unrecovered read LBA=" + hex_block(bad + 9)));
  EXPECT_FALSE(klog_has(" D000 Unrecovered read"));
  EXPECT_EQ(drive_record(1)->disable_read_ahead, 0) << "read-ahead is on again after the search";
  EXPECT_FALSE(klog_has("Fail device: D001"));
  EXPECT_TRUE(sata(1)->uncorrectable(bad)) << "nothing could rebuild the block";

  // Written again, every block reads.
  ASSERT_TRUE(write(0, 256, 6));
  EXPECT_TRUE(reads_back(0, 256));
}

// A write that its drive refuses, on a volume that cannot rebuild it: the
// block is made unreadable (nothing holds its data), and the host is told
// that the write failed, not that it was done.
struct RefusedWriteCase {
  const char* name;
  const char* level;
  const char* drives;
  bool degraded;  // another member is failed before the write
};
void PrintTo(const RefusedWriteCase& c, std::ostream* os) { *os << c.name; }

class RefusedWrite : public MediaRecovery, public ::testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(RefusedWrite, IsReportedFailed) {
  const RefusedWriteCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_level(c.level, c.drives));
  ASSERT_TRUE(write(0, 256, 7));
  const uint8_t target = holder(3);
  ASSERT_LT(target, 5);
  if (c.degraded) {
    uint8_t d = unit_->drive_list[0] == target ? unit_->drive_list[1] : unit_->drive_list[0];
    ASSERT_EQ(run("fail " + std::to_string(d)), "failed D00" + std::to_string(d) + "\n");
  }
  medium(target)->inject(unit_->drive_offset + 3, 1, zksim::Medium::Fault::WriteError);
  EXPECT_FALSE(write(3, 1, 8));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return remap_pending() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(MediaRecovery, RefusedWrite,
                         ::testing::Values(RefusedWriteCase{"raid0", "0", "0,1", false},
                                           RefusedWriteCase{"degraded_raid1", "1", "0,1", true},
                                           RefusedWriteCase{"degraded_raid5", "5", "0,1,2", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// WRITE LONG by what the drive supports, on test drives.

// The WRITE LONG side of a SAS-type drive: what its Extended INQUIRY page
// would say it supports (write-uncorrectable 0x08, correction disable
// 0x04), a long block of 512 data bytes and 8 check bytes that READ LONG
// gives and WRITE LONG takes (other lengths are refused with the length
// indicator and the difference), and blocks whose check bytes no longer
// match, which reads refuse with a medium error naming them (or, for a
// drive that misreports, another block or none).
struct LongBlocks {
  static constexpr uint32_t kLong = 520;
  enum class Names { Block, NextBlock, Nothing };
  uint8_t support = 0;
  Names names = Names::Block;
  std::set<uint64_t> unreadable;
  std::vector<std::vector<uint8_t>> sent;  // its WRITE LONG and READ LONG CDBs
  std::vector<uint8_t> long_written;

  static uint8_t check_byte(const uint8_t* data, uint32_t i) {
    uint8_t c = static_cast<uint8_t>(0x5A + i);
    for (uint32_t k = i; k < kBlock; k += 8) c ^= data[k];
    return c;
  }
  static void good(physical_request* r) {
    r->driver_status = 0;
    r->iop_error = 0;
    r->iop_scsi_status = 0;
  }
  static uint8_t* entry(physical_request* r) {
    const sg_descriptor& e = r->physical_transfer.sg_ptr[0];
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(uint64_t(e.address_high) << 32 | e.address_low));
  }
  static void sense(physical_request* r, uint8_t key, uint8_t asc, bool ili, bool valid, uint32_t info) {
    r->driver_status = 4;
    r->iop_error = 4;
    r->iop_scsi_status = 1;
    uint8_t s[18] = {static_cast<uint8_t>(valid ? 0xF0 : 0x70), 0, static_cast<uint8_t>(key | (ili ? 0x20 : 0)),
                     static_cast<uint8_t>(info >> 24), static_cast<uint8_t>(info >> 16),
                     static_cast<uint8_t>(info >> 8), static_cast<uint8_t>(info), 10, 0, 0, 0, 0, asc, 0, 0, 0, 0,
                     0};
    std::memcpy(&r->iop_sense_byte_0, s, sizeof s);
  }

  // True when it answered the request.
  bool answer(physical_request* r, std::map<uint64_t, std::array<uint8_t, 512>>& medium) {
    const uint8_t* c = r->cdb;
    bool ten = c[0] == 0x3F || c[0] == 0x3E;
    bool sixteen = (c[0] == 0x9F || c[0] == 0x9E) && (c[1] & 0x1F) == 0x11;
    if (ten || sixteen) {
      sent.emplace_back(c, c + (ten ? 10 : 16));
      uint64_t lba = 0;
      for (int b = 0; b < (ten ? 4 : 8); ++b) lba = lba << 8 | c[2 + b];
      uint32_t length = ten ? (c[7] << 8 | c[8]) : (c[12] << 8 | c[13]);
      bool write = c[0] == 0x3F || c[0] == 0x9F;
      if (write && (c[1] & 0x40)) {
        bool refused = !(support & 0x08) || ((c[1] & 0x80) && !(support & 0x04)) || length != 0;
        if (refused) sense(r, 5, 0x24, false, false, 0);
        else {
          unreadable.insert(lba);
          good(r);
        }
        return true;
      }
      if (length != kLong) {
        sense(r, 5, 0x24, true, true, length - kLong);
        return true;
      }
      uint8_t* data = entry(r);
      auto& block = medium[lba];
      if (write) {
        long_written.assign(data, data + kLong);
        std::memcpy(block.data(), data, kBlock);
        bool matches = true;
        for (uint32_t i = 0; i < 8; ++i) matches = matches && data[kBlock + i] == check_byte(data, i);
        if (!matches) unreadable.insert(lba);
        else unreadable.erase(lba);
      } else {
        std::memcpy(data, block.data(), kBlock);
        for (uint32_t i = 0; i < 8; ++i) data[kBlock + i] = check_byte(block.data(), i);
      }
      good(r);
      return true;
    }
    if (c[0] == 0x28 || c[0] == 0x88) {
      bool tenr = c[0] == 0x28;
      uint64_t lba = 0;
      for (int b = 0; b < (tenr ? 4 : 8); ++b) lba = lba << 8 | c[2 + b];
      uint32_t count = tenr ? (c[7] << 8 | c[8]) : (c[10] << 24 | c[11] << 16 | c[12] << 8 | c[13]);
      auto it = unreadable.lower_bound(lba);
      if (it != unreadable.end() && *it < lba + count) {
        uint64_t info = *it + (names == Names::NextBlock ? 1 : 0);
        if (info >> 32) {
          // Descriptor format with an information descriptor.
          sense(r, 3, 0x11, false, false, 0);
          uint8_t s[20] = {0x72, 3, 0x11, 0, 0, 0, 0, 12, 0x00, 0x0A, 0x80, 0};
          for (int b = 0; b < 8; ++b) s[12 + b] = static_cast<uint8_t>(info >> (56 - 8 * b));
          std::memcpy(&r->iop_sense_byte_0, s, sizeof s);
        } else {
          sense(r, 3, 0x11, false, names != Names::Nothing, static_cast<uint32_t>(info));
        }
        return true;
      }
    }
    return false;
  }
};

class WriteLong : public bringup::BringUp {
 protected:
  void SetUp() override {
    BringUp::SetUp();
    adapter_->responder = [this](physical_request* r) {
      auto it = drives_.find(r->actual_drive);
      if (it == drives_.end()) {
        r->driver_status = 4;
        r->iop_error = 11;
        return;
      }
      if (!blocks_.answer(r, it->second->medium)) it->second->answer(r);
    };
  }
  void TearDown() override {
    PALRoot[0].kind = PAL_ADAPTER_SAS;
    BringUp::TearDown();
  }
  // mark_ure in the PARSE task; its status.
  u32 mark(u32 drive, u64 block) {
    u32 status = 99;
    EXPECT_GE(in_parse([&] { status = mark_ure(drive, block); }), 0);
    return status;
  }

  LongBlocks blocks_;
};

// Each drive gets the form it takes: the write-uncorrectable bit where its
// Extended INQUIRY page says so (with correction disabled when that is
// supported too), and so on a SATA drive of the board's own adapter, whose
// translation takes no other form; the 16-byte service action above
// 0xFFFFFFFF; a SATA drive elsewhere the 520-byte long block in order; a
// drive that takes neither the long block it names after refusing the
// length it was given, read first so that only its check bytes change.
TEST_F(WriteLong, EachDriveGetsTheFormItTakes) {
  struct Case {
    const char* name;
    u8 type;
    u32 adapter;
    u8 support;  // the drive's Extended INQUIRY bits, and the test drive's
    u64 block;
    std::vector<std::vector<u8>> cdbs;  // the WRITE LONG and READ LONG CDBs sent
  };
  const u64 high = 0x1'0000'0010ull;
  const Case cases[] = {
      {"write uncorrectable", PAL_DEVICE_SAS, PAL_ADAPTER_SAS, 0x08, 0x1234,
       {{0x3F, 0x40, 0, 0, 0x12, 0x34, 0, 0, 0, 0}}},
      {"and correction disabled", PAL_DEVICE_SAS, PAL_ADAPTER_SAS, 0x0C, 0x1235,
       {{0x3F, 0xC0, 0, 0, 0x12, 0x35, 0, 0, 0, 0}}},
      {"sixteen-byte form", PAL_DEVICE_SAS, PAL_ADAPTER_SAS, 0x0C, high,
       {{0x9F, 0xD1, 0, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0}}},
      {"SATA drive of the board's adapter", PAL_DEVICE_SATA, PAL_ADAPTER_AHCI, 0x0C, 0x1236,
       {{0x3F, 0xC0, 0, 0, 0x12, 0x36, 0, 0, 0, 0}}},
      {"SATA drive elsewhere", PAL_DEVICE_SATA, PAL_ADAPTER_SAS, 0, 0x1237,
       {{0x3F, 0, 0, 0, 0x12, 0x37, 0, 0x02, 0x08, 0}}},
      {"long block named by the drive", PAL_DEVICE_SAS, PAL_ADAPTER_SAS, 0, 0x1238,
       {{0x3F, 0, 0, 0, 0x12, 0x38, 0, 0, 0, 0},
        {0x3E, 0, 0, 0, 0x12, 0x38, 0, 0x02, 0x08, 0},
        {0x3F, 0, 0, 0, 0x12, 0x38, 0, 0x02, 0x08, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add(0, c.type);
    PALRoot[0].kind = c.adapter;
    drive_params[0].drive_present = 1;
    drive_params[0].ext_inq_support_flags = c.support;
    blocks_.support = c.support;
    blocks_.sent.clear();
    std::array<uint8_t, 512> data;
    for (uint32_t i = 0; i < kBlock; ++i) data[i] = static_cast<uint8_t>(i * 3);
    drive(0).medium[c.block] = data;

    size_t before = said("mark_bad_p: Drive=D000 bad_block=" + hex_block(c.block) + "...");
    EXPECT_EQ(mark(0, c.block), 0u);
    EXPECT_EQ(said("mark_bad_p: Drive=D000 bad_block=" + hex_block(c.block) + "..."), before + 1);
    EXPECT_EQ(blocks_.sent, c.cdbs);
    EXPECT_TRUE(blocks_.unreadable.count(c.block));
    if (c.type == PAL_DEVICE_SATA && c.support == 0) {
      ASSERT_EQ(blocks_.long_written.size(), 520u);
      for (uint32_t i = 0; i < 520; ++i) ASSERT_EQ(blocks_.long_written[i], static_cast<uint8_t>(i));
    } else if (c.cdbs.size() == 3) {
      // The data as it was; the check bytes turned over.
      ASSERT_EQ(blocks_.long_written.size(), 520u);
      EXPECT_TRUE(std::equal(data.begin(), data.end(), blocks_.long_written.begin()));
      for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(blocks_.long_written[kBlock + i], static_cast<uint8_t>(~LongBlocks::check_byte(data.data(), i)));
    }
  }
  EXPECT_EQ(said("MBP:"), 0u);
}

// The check read: a drive that names another block, or none, is reported;
// a drive that refuses every form is not read, and the marking fails.
TEST_F(WriteLong, TheCheckReadReportsADriveThatDoesNotNameTheBlock) {
  add(0);
  drive_params[0].drive_present = 1;
  drive_params[0].ext_inq_support_flags = 0x08;
  blocks_.support = 0x08;

  blocks_.names = LongBlocks::Names::NextBlock;
  EXPECT_EQ(mark(0, 0x500), 0u);
  EXPECT_EQ(said("MBP: D000 reported wrong URE LBA, marked=0x500 info=0x501!"), 1u);

  blocks_.names = LongBlocks::Names::Nothing;
  EXPECT_EQ(mark(0, 0x600), 0u);
  EXPECT_EQ(said("MBP: No INFO data from D000 when reading known URE block!"), 1u);

  // A drive whose Extended INQUIRY page promises what it then refuses.
  blocks_.support = 0;
  size_t reads = drive(0).count(0x28);
  EXPECT_GE(mark(0, 0x700), 4u);
  EXPECT_EQ(drive(0).count(0x28), reads) << "no check read after a failed marking";
  EXPECT_FALSE(blocks_.unreadable.count(0x700));
}

}  // namespace
