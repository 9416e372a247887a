// The cache, flush and small controller commands sent as a management tool
// sends them: the cache status and its per-volume map (kept over a boot),
// the set command's refusals that change nothing, buffers shorter than the
// header, the flush that returns only when the dirty lines are on the
// drives, the flush that leaves the cache disabled, the power action after
// the drives spun down, and the request-sense and phy-loss commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache_commands_fixture.h"
#include "cachemod/cache_module.h"
#include "machine/machine.h"
#include "monitor/flush_notices.h"
#include "resource/mem.h"
#include "zkplat/threads.h"
#include "project_marlow/start.h"
#include "core/drive_params.h"

namespace {

using namespace cache_commands_test;
using CacheCommands = CacheCommandsTest;

TEST_F(CacheCommands, TheStatusRecordAndAVolumesMapThatOutlivesABoot) {
  boot_configured();
  std::string shown = run("cache");
  for (const char* line : {"enabled yes\n", "disable_code 0\n", "status 0x00010001\n", "total_mib 528\n",
                           "read_mib 16\n", "write_mib 512\n", "batteries 1\n", "disable_map 0x0000000000000000\n"})
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;

  zkhost::PassthruCommand sense;
  sense.cdb = {0x26, 0, 0, 0, 0, 0, kSenseCache, 0x01, 0x18, 0};
  sense.in = kStatusSize;
  zkhost::BmicResult raw = zkhost::passthru_command(sim(), sense);
  ASSERT_TRUE(raw.ok());
  ASSERT_EQ(raw.data.size(), kStatusSize);
  EXPECT_EQ(le16(raw.data, 9), 256u);
  EXPECT_EQ(le16(raw.data, 11), 264u);
  EXPECT_EQ(le32(raw.data, 16), 280u);
  EXPECT_EQ(le16(raw.data, 20), 64u);
  EXPECT_EQ(raw.data[215], 12);
  EXPECT_EQ(raw.data[217], 10);
  EXPECT_EQ(raw.data[230], 0x1C);
  // The capacitor-backed module: its one battery charged, the backup
  // controller's firmware version and control and status registers 1-3 as
  // the model holds them.
  uint8_t pic[15] = {};
  sim().machine().cache_registers()->with_i2c([&](zksim::I2cEngine&) {
    for (uint32_t r = 0; r < 15; ++r) pic[r] = sim().machine().backup_controller()->reg(r);
  });
  EXPECT_EQ(le16(raw.data, 42), 1u);
  EXPECT_NE(pic[14], 0);
  EXPECT_EQ(raw.data[221], pic[14]);
  EXPECT_NE(pic[0] | pic[2], 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(raw.data[248 + i], pic[i]) << i;
  EXPECT_NE(shown.find("battery_status 0x0001\n"), std::string::npos) << shown;
  // The module's manufacturing data were read at start-up.
  EXPECT_TRUE(klog_has("DIMM SN=ZKCM"));
  EXPECT_NE(run("subsystem").find("cache_serial ZKCM"), std::string::npos) << run("subsystem");

  std::string off = run("cache volume 1 off");
  EXPECT_NE(off.find("Set Cache Configuration: Write=512 MiB, Read=16 MiB"), std::string::npos) << off;
  EXPECT_NE(off.find("Initializing cache: Write=512 MiB, Read=16 MiB"), std::string::npos) << off;
  EXPECT_NE(run("cache").find("disable_map 0x0000000000000002\n"), std::string::npos);

  // Volume 1's writes reach its members at once; volume 0's stay in the
  // module while the members are slow.
  all_latency(2000);
  uint64_t writes = drive_counts("writes");
  ASSERT_EQ(run("write 0:0:0:1 0 64 3"), "wrote 64 blocks\n");
  EXPECT_GE(drive_counts("writes") - writes, 2u);
  EXPECT_EQ(run("cachemem lines").find("volume 1 "), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:0 0 64 4"), "wrote 64 blocks\n");
  EXPECT_NE(run("cachemem lines").find("volume 0 tag 0x0 dirty 0xffffffff"), std::string::npos);
  all_latency(0);

  earlier_run([] {});
  ASSERT_EQ(boot(machine()), 0);
  EXPECT_NE(run("cache").find("disable_map 0x0000000000000002\n"), std::string::npos) << run("cache");
  ASSERT_EQ(run("check 0:0:0:0 0 64 4"), "check ok 64 blocks\n");
  ASSERT_EQ(run("check 0:0:0:1 0 64 3"), "check ok 64 blocks\n");
}

// Refused set commands answer their status and change nothing.
struct Refusal {
  const char* name;
  uint8_t cache_type;
  std::vector<std::pair<size_t, uint32_t>> words;  // 16-bit fields changed in the sensed buffer
  size_t length;
  unsigned command_status;                       // 4 invalid (0x10), 1 failed (0x04)
  std::vector<const char*> lines;
};

class SetRefusals : public CacheCommandsTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SetRefusals, LeaveTheCacheAsItWas) {
  const Refusal& c = GetParam();
  boot_configured();
  std::vector<uint8_t> before = sensed();
  std::vector<uint8_t> b = set_buffer();
  for (auto [at, v] : c.words) put16(b, at, v);
  b.resize(c.length);
  std::vector<std::string> lines;
  zkhost::BmicResult r = send({kSetCache, c.cache_type, 0, 0, b, 0}, &lines);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.command_status, c.command_status);
  if (c.command_status == 1) {
    ASSERT_GE(r.sense.size(), 14u);
    EXPECT_EQ(r.sense[2] & 0x0F, 3);
    EXPECT_EQ(r.sense[12], 0x11);
    EXPECT_EQ(r.sense[13], 0);
  }
  for (const char* l : c.lines) EXPECT_TRUE(said(lines, l)) << l;
  EXPECT_EQ(sensed(), before);
  EXPECT_NE(run("cache").find("enabled yes\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetRefusals,
    ::testing::Values(
        Refusal{"ReadOfOneMiB", 0, {{4, 1}, {6, 512}}, kStatusSize, 4,
                {"Cache Cfg Buf Invalid: Requested read size=1 MiB.  Minimum size=2 MiB", "Bad parameters",
                 "Set Cache Configuration: unsuccessful"}},
        Refusal{"DisableFlagTwo", 0, {{8, 2}}, kStatusSize, 4, {"Cache Cfg Buf Invalid: Disable flag = 0x02"}},
        Refusal{"MapPastTheBuffer", 0, {{9, 300}}, kStatusSize, 1,
                {"Set Cache Configuration: Offset to ECDU map is invalid"}},
        Refusal{"UnknownCacheType", 1, {}, kStatusSize, 1, {"Unknown cache type (1)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A buffer that stops before the header's length reads as zero past the
// host's data: its map is the first word and its flags are the
// configuration's; a map whose second word lies past the data has that
// word zero.
TEST_F(CacheCommands, ShortBuffersReadAsZeroPastTheHostsData) {
  boot_configured();
  std::vector<uint8_t> b(24, 0);
  put32(b, 0, 0x2);
  ASSERT_TRUE(send({kSetCache, 0, 0, 0, b, 0}).ok());
  EXPECT_NE(run("cache").find("disable_map 0x0000000000000002\n"), std::string::npos);

  b = set_buffer();
  put16(b, 20, 32);  // a 32-bit map at 256: only its first word is sent
  put32(b, 256, 0x1);
  b.resize(260);
  ASSERT_TRUE(send({kSetCache, 0, 0, 0, b, 0}).ok());
  EXPECT_NE(run("cache").find("disable_map 0x0000000000000001\n"), std::string::npos);
}

// A parameter list that is missing, or stops before the fields every set
// takes (the map, the sizes, the disable flag, the map's place and size),
// is the host's error: refused as invalid, not as a medium error, and
// nothing of it is applied (a first byte of 0xff would turn the write cache
// off for volumes 0-7).
TEST_F(CacheCommands, MissingAndShortParameterListsAreRefusedAndApplyNothing) {
  boot_configured();
  const std::vector<uint8_t> before = sensed();
  for (size_t length : {0, 1, 12, 23}) {
    std::vector<uint8_t> b = set_buffer();
    b[0] = 0xFF;
    b.resize(length);
    std::vector<std::string> lines;
    zkhost::BmicResult r = send({kSetCache, 0, 0, 0, b, 0}, &lines);
    EXPECT_EQ(r.rc, 0) << length;
    EXPECT_EQ(r.command_status, 4u) << length;
    EXPECT_TRUE(said(lines, length ? "Set Cache Configuration: buffer too short (" + std::to_string(length) +
                                         " bytes, at least 24)"
                                   : "Set Cache Configuration: No S/G information"))
        << length;
    EXPECT_EQ(sensed(), before) << length;
  }
  EXPECT_NE(run("cache").find("enabled yes\n"), std::string::npos);
}

// A set buffer larger than any free block of firmware memory is refused at
// once, not waited for with every other host command behind it.
TEST_F(CacheCommands, ASetBufferTheMemoryCannotHoldIsRefused) {
  boot_configured();
  std::vector<uint8_t> before = sensed();
  constexpr u32 kBuffer = 1000000;
  std::vector<void*> taken;
  {
    zkplat::KernelEntry in_kernel;
    while (void* p = __mem_alloc(MEM_POOL_LPRAM, 0, kBuffer)) taken.push_back(p);
  }
  std::vector<uint8_t> b = set_buffer();
  b.resize(kBuffer);
  std::vector<std::string> lines;
  zkhost::BmicResult r = send({kSetCache, 0, 0, 0, b, 0}, &lines);
  {
    zkplat::KernelEntry in_kernel;
    for (void* p : taken) __mem_free(MEM_POOL_LPRAM, p);
  }
  EXPECT_EQ(r.command_status, 1u);
  EXPECT_TRUE(said(lines, "Set Cache Configuration: unable to allocate buffer (1000000)")) << lines.size();
  EXPECT_EQ(sensed(), before);
  b.resize(kStatusSize);
  EXPECT_TRUE(send({kSetCache, 0, 0, 0, b, 0}).ok()) << "with the memory back a set is taken again";
}

TEST_F(CacheCommands, AFlushAnswersOnlyWhenEveryLineIsOnTheDrives) {
  boot_configured();
  all_latency(300);
  ASSERT_EQ(run("write 0:0:0:0 0 256 5"), "wrote 256 blocks\n");
  ASSERT_NE(run("cachemem lines").find("volume 0 tag"), std::string::npos);
  ASSERT_NE(run("cache flush").find("flushed\n"), std::string::npos);
  EXPECT_EQ(run("cachemem lines").find("volume 0 tag"), std::string::npos) << run("cachemem lines");
  all_latency(0);
  ASSERT_EQ(run("check 0:0:0:0 0 256 5"), "check ok 256 blocks\n");

  // A disable flag of 2 is refused and changes nothing.
  std::vector<uint8_t> flush(32, 0);
  flush[0] = 2;
  EXPECT_EQ(send({kFlushCache, 0, 0, 0, flush, 0}).command_status, 4u);
  EXPECT_NE(run("cache").find("enabled yes\n"), std::string::npos);

  // Flushed and left disabled (reason 2) until the next set command.
  ASSERT_NE(run("cache flush disable").find("flushed\n"), std::string::npos);
  std::string shown = run("cache");
  EXPECT_NE(shown.find("enabled no\ndisable_code 2\n"), std::string::npos) << shown;
  uint64_t writes = drive_counts("writes");
  ASSERT_EQ(run("write 0:0:0:0 0 64 6"), "wrote 64 blocks\n");
  EXPECT_GT(drive_counts("writes"), writes) << "the write goes to the drives";
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  EXPECT_NE(run("cache").find("enabled yes\ndisable_code 0\n"), std::string::npos);
}

// The drives are spun down before the power action runs. The chipset's
// SATA translation answers the stop itself, so the firmware's own marks
// show it.
TEST_F(CacheCommands, APowerActionRunsAfterTheDrivesSpunDown) {
  boot_configured();
  std::string out = run("cache flush");
  EXPECT_EQ(out.find("System Power Action"), std::string::npos) << out;
  for (u32 d = 0; d < 4; ++d) EXPECT_EQ(drive_record(d)->isDriveSpunDown, 0) << d;
  EXPECT_EQ(last_power_action, 0u);
  out = run("cache flush action 4");
  EXPECT_NE(out.find("System Power Action specified, spa=0x04, df=0x00"), std::string::npos) << out;
  for (u32 d = 0; d < 4; ++d) EXPECT_EQ(drive_record(d)->isDriveSpunDown, 1) << d;
  EXPECT_EQ(last_power_action, 4u);
  // Periodic sampling hears of the flush with its power action on arrival
  // and at the end.
  EXPECT_EQ(sampling_flush_received_action, 4u);
  EXPECT_EQ(sampling_flush_completed_action, 4u);
}

TEST_F(CacheCommands, RequestSenseDataAndPhyLossInformationCarryNothing) {
  boot_configured();
  zkhost::BmicResult sense = send({0x14, 0, 0, 0, {}, 1088});
  ASSERT_TRUE(sense.ok());
  EXPECT_EQ(sense.data, std::vector<uint8_t>(1088, 0));
  EXPECT_TRUE(send({0x1B, 0, 0, 0, std::vector<uint8_t>(16, 0xFF), 0}).ok());
  zkhost::BmicResult get = send({0x1C, 0, 0, 0, {}, 16});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get.data, std::vector<uint8_t>(16, 0));
}

}  // namespace
