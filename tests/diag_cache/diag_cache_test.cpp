// The diagnostics' memory tests as a management tool runs them: the cache
// module's memory filled and checked by the engine (LFSR, pattern, walking
// ones and zeros, inverted data), the firmware-memory test, the ECC rules,
// and the data-retention test within one life and across restarts.
//
// The tests narrow the region the cache test covers (the firmware's own
// note of the backed memory's start and size) to keep the engine's work
// small; the module itself stays whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cache/cache_internal.h"
#include "cache/write_back_fixture.h"
#include "diag/diag.h"
#include "hal_marlow/hal_ram.h"
#include "halapi/ecc.h"
#include "halapi/hal_services.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "support/cache_fixture.h"
#include "support/diag_passthru.h"
#include "support/temp_dir.h"

namespace {

using zktest::Bytes;
using zktest::Reply;

constexpr uint32_t kMiB = 1u << 20;
constexpr uint64_t kPatch = 32ull << 20;  // where the narrowed regions lie in the module

// The stream of the engine's LFSR operations, from the rules the host's
// documentation gives: four lanes interleaved word by word, each starting
// at its seed.
uint32_t stream_word(uint64_t index) {
  static const uint32_t seeds[4] = {0xBDF67899u, 0xAB196390u, 0x99112345u, 0x19283746u};
  uint32_t x = seeds[index % 4];
  for (uint64_t j = 0; j < index / 4; ++j) {
    uint32_t bit = ((x >> 0) ^ (x >> 1) ^ (x >> 2) ^ (x >> 22)) & 1;
    x = (x >> 1) | (bit << 31);
  }
  return x;
}

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint64_t le64(const Bytes& b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }

class DiagCache : public zktest::CacheModuleTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::cache_machine();
    if (marker_) o.machine.cache_spd = {{96, 0x6B}};
    ASSERT_EQ(boot_with(o), 0);
    // The boot's own test of the module's memory is over.
    ASSERT_TRUE(eventually([] { return cache_initialised != 0; }));
    start_ = wcxc_ram_start;
    size_ = wcxc_ram_size;
  }
  void TearDown() override {
    if (sim_) region(0, size_);
    zktest::CacheModuleTest::TearDown();
  }

  // The region the cache tests cover from now on: `size` bytes at `offset`
  // into the module.
  void region(uint64_t offset, uint32_t size) {
    wcxc_ram_start = start_ + offset;
    wcxc_ram_size = size;
  }

  Reply read(unsigned code, unsigned req, unsigned in) {
    return zktest::parse_passthru(run(zktest::passthru(zktest::diag_cdb(0x26, code, req), "in " + std::to_string(in))));
  }
  static Bytes entry(uint8_t id, uint16_t sub, uint32_t iter) { return zktest::diag_entry(id, sub, iter); }
  // Runs a test list and returns the records it left.
  std::vector<Bytes> run_tests(const std::vector<Bytes>& entries) {
    Reply q = zktest::parse_passthru(run(zktest::diag_queue(entries)));
    EXPECT_EQ(q.status, "0") << q.text;
    Reply r = read(0xD3, 0, 36 * DIAG_RESULT_RECORDS);
    std::vector<Bytes> records;
    for (size_t at = 0; at + 36 <= r.data.size(); at += 36) {
      Bytes rec(r.data.begin() + at, r.data.begin() + at + 36);
      if (rec == Bytes(36, 0)) break;
      records.push_back(rec);
    }
    return records;
  }
  Bytes one(uint8_t id, uint16_t sub, uint32_t iter = 1) {
    std::vector<Bytes> r = run_tests({entry(id, sub, iter)});
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? Bytes(36, 0) : r[0];
  }
  // Bytes of the module's memory as the device holds them.
  Bytes memory(uint64_t offset, uint64_t count) {
    Bytes b;
    EXPECT_TRUE(asic().with_dma([&](zksim::DmaEngine& e) { return e.read_memory(offset, count, &b); }));
    return b;
  }
  bool backup_power_on() {
    return asic().peek(zksim::CacheModuleRegisters::kBackupEnable) & zksim::CacheModuleRegisters::kBackupEnableBit;
  }
  Bytes cache_nvram_counter() {
    std::string s = run("nvram 3 114 1");
    return {uint8_t(std::stoi(s, nullptr, 16))};
  }

  // Runs each pattern test over a region that starts 8 bytes past a 32-byte
  // boundary: the rows it leaves match the rules, and nothing past the
  // region's end is written.
  void patterns_leave_their_rows();

  bool marker_ = false;
  uint64_t start_ = 0;
  uint32_t size_ = 0;
};

class DiagCacheMarker : public DiagCache {
 protected:
  DiagCacheMarker() { marker_ = true; }
};

// The first and the last 16-byte row of the patterns the pattern, walking
// and inversion tests leave, from the rules: the pair of the last step.
struct Row {
  uint16_t sub;
  uint64_t first, second;
};

std::vector<Row> expected_rows(bool marker) {
  std::vector<Row> rows;
  if (!marker) {
    uint64_t ones = 1, zeros = 0xFFFFFFFFFFFFFFFEull;
    for (int step = 1; step < 64; ++step) ones <<= 1, zeros = zeros << 1 | 1;
    rows.push_back({0x40, 0x5555555555555555ull, 0xAAAAAAAAAAAAAAAAull});
    rows.push_back({0x80, ~0ull, ones});
    rows.push_back({0x100, 0, zeros});
  } else {
    uint64_t ones = 0xFFFFFFFF00000001ull, zeros = 0x00000000FFFFFFFEull;
    for (int step = 1; step < 32; ++step) {
      ones = (ones & 0xFFFFFFFF00000000ull) | ((ones << 1) & 0xFFFFFFFFull);
      zeros = (zeros & 0xFFFFFFFF00000000ull) | (((zeros << 1) | 1) & 0xFFFFFFFFull);
    }
    rows.push_back({0x40, 0x55555555AAAAAAAAull, 0x55555555AAAAAAAAull});
    rows.push_back({0x80, ones, ones});
    rows.push_back({0x100, zeros, zeros});
  }
  // The inversion's last fill: the complement of its last pattern.
  rows.push_back({0x200, 0xAAAAAAAAAAAAAAAAull, 0xAAAAAAAAAAAAAAAAull});
  return rows;
}

void DiagCache::patterns_leave_their_rows() {
  constexpr uint32_t kSize = 64 * 1024;
  const uint64_t start = kPatch + 8;
  // The covered span: aligned up to 32, whole 32-byte units inside the region.
  const uint64_t first = kPatch + 32, end = first + ((kSize - 24) & ~31u);
  for (const Row& row : expected_rows(marker_)) {
    SCOPED_TRACE(row.sub);
    region(start, kSize);
    Bytes after = memory(start + kSize, 64);
    Bytes rec = one(2, row.sub, 1);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), (Bytes{2, 0, uint8_t(row.sub), uint8_t(row.sub >> 8)}));
    EXPECT_EQ(Bytes(rec.begin() + 4, rec.end()), Bytes(32, 0));
    for (uint64_t at : {first, end - 16}) {
      Bytes m = memory(at, 16);
      EXPECT_EQ(le64(m, 0), row.first) << std::hex << at;
      EXPECT_EQ(le64(m, 8), row.second) << std::hex << at;
    }
    EXPECT_EQ(memory(start + kSize, 64), after);
  }
}

TEST_F(DiagCache, PatternTestsLeaveTheirRowsInsideTheRegion) {
  patterns_leave_their_rows();
  EXPECT_TRUE(klog_has("CACHE TEST <TestID=0x02 SubTestID=0x0040 Iter=1>"));
  EXPECT_TRUE(klog_has("Cache size = 65536"));
  EXPECT_TRUE(klog_has("DWORD count   = 0x3F00"));
  EXPECT_TRUE(klog_has("Pattern Fill Passed"));
  EXPECT_TRUE(klog_has("Cache Walking Ones Test"));
  EXPECT_TRUE(klog_has("Cache Walking Zeros Test"));
  EXPECT_TRUE(klog_has("Walking Test Passed"));
  EXPECT_TRUE(klog_has("Data Inversion Test Passed"));
}

TEST_F(DiagCacheMarker, PatternTestsWithTheSpdMarker) { patterns_leave_their_rows(); }

TEST_F(DiagCache, SizeIterationsAndInvalidSubtests) {
  // Below 1024 bytes every sub-test, even an undefined one, is refused.
  region(kPatch, 1000);
  std::vector<Bytes> list;
  for (uint16_t sub : {0x20, 0x40, 0x80, 0x100, 0x200, 0x10}) list.push_back(entry(2, sub, 1));
  std::vector<Bytes> recs = run_tests(list);
  ASSERT_EQ(recs.size(), list.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i][1], 153) << i;
    EXPECT_EQ(recs[i][2] | recs[i][3] << 8, list[i][2] | list[i][3] << 8);
  }
  EXPECT_TRUE(klog_has("Cache Test Failed size = 1000"));
  // No count below the kilobyte the region keeps back.
  EXPECT_TRUE(klog_has("DWORD count   = 0x0"));
  EXPECT_FALSE(klog_has("Cache End Address"));

  // Iterations 0 records a pass and touches nothing; an undefined sub-test
  // records 255.
  region(kPatch, 16 * kMiB);
  Bytes before = memory(kPatch, 4096), tail = memory(kPatch + 8 * kMiB, 4096);
  list.clear();
  for (uint16_t sub : {0x20, 0x40, 0x80, 0x100, 0x200}) list.push_back(entry(2, sub, 0));
  list.push_back(entry(2, 0x400, 1));
  recs = run_tests(list);
  ASSERT_EQ(recs.size(), list.size());
  for (size_t i = 0; i + 1 < recs.size(); ++i) EXPECT_EQ(recs[i][1], 0) << i;
  EXPECT_EQ(recs.back()[1], 255);
  EXPECT_TRUE(klog_has("Invalid Cache Test "));
  EXPECT_EQ(memory(kPatch, 4096), before);
  EXPECT_EQ(memory(kPatch + 8 * kMiB, 4096), tail);
}

// The host's command stays open until its list has run: a count of passes
// beyond the bound is refused before any memory is touched.
TEST_F(DiagCache, IterationsAreBounded) {
  region(kPatch, 16 * kMiB);
  Bytes before = memory(kPatch, 4096);
  struct Case {
    uint16_t sub;
    uint32_t iterations;
    uint8_t code;
  };
  const Case cases[] = {
      {0x20, 0xFFFFFFFFu, 255}, {0x40, 0xFFFFFFFFu, 255}, {0x80, 1001, 255}, {0x100, 4096, 255}, {0x200, 1001, 255},
  };
  std::vector<Bytes> list;
  for (const Case& c : cases) list.push_back(entry(2, c.sub, c.iterations));
  std::vector<Bytes> recs = run_tests(list);
  ASSERT_EQ(recs.size(), list.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i][1], cases[i].code) << i;
    EXPECT_EQ(recs[i][2] | recs[i][3] << 8, cases[i].sub) << i;
  }
  EXPECT_TRUE(klog_has("Cache Test Failed iterations = 4294967295 (at most 1000)"));
  // The memory test alike, for the sub-tests that run passes.
  recs = run_tests({entry(1, 0x0007, 0xFFFFFFFFu), entry(1, 0x0004, 1001)});
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Bytes(recs[0].begin(), recs[0].begin() + 4), (Bytes{1, 255, 7, 0}));
  EXPECT_EQ(Bytes(recs[1].begin(), recs[1].begin() + 4), (Bytes{1, 255, 4, 0}));
  EXPECT_TRUE(klog_has("Memory Test Failed iterations = 4294967295 (at most 1000)"));
  EXPECT_EQ(memory(kPatch, 4096), before);
  // The bound itself runs.
  region(kPatch, 4096);
  Bytes rec = one(2, 0x40, 1000);
  EXPECT_EQ(rec[1], 0);
  EXPECT_TRUE(klog_has("CACHE TEST <TestID=0x02 SubTestID=0x0040 Iter=1000>"));
}

TEST_F(DiagCache, LfsrFindsAStuckBitAndNamesTheWord) {
  // A stuck bit in the second (last) block of a 16 MiB region.
  const uint64_t fault = kPatch + 8 * kMiB + 0x100000;
  ASSERT_EQ(run("cachemem-fault stuck " + std::to_string(fault) + " 3"), "ok\n");
  // Under 8 MiB no block fits: no pass runs, so the fault goes unseen.
  region(kPatch, 4 * kMiB);
  Bytes rec = one(2, 0x20);
  EXPECT_EQ(rec[1], 0);
  EXPECT_TRUE(klog_has("LFSR Test Passed"));
  EXPECT_FALSE(klog_has("Analyzing Address"));

  region(kPatch, 16 * kMiB);
  rec = one(2, 0x20);
  EXPECT_EQ(rec[1], 1);
  EXPECT_TRUE(klog_has("LFSR Test Failed:  error code = 0x01"));
  EXPECT_TRUE(klog_has("-----DATA MISMATCH-----"));
  // The stream restarts at each block: the word is lane 0's 0x10000th value,
  // plain when its bit 3 is clear, else the inverted stream's.
  uint32_t value = stream_word(0x100000 / 4);
  uint32_t expected = (value & 8) ? ~value : value;
  EXPECT_EQ(le32(rec, 4), uint32_t(start_ + fault));
  EXPECT_EQ(le32(rec, 8), expected);
  char line[64];
  snprintf(line, sizeof line, "Expected : 0x%08X", expected);
  EXPECT_TRUE(klog_has(line)) << line;
  snprintf(line, sizeof line, "Address  : 0x%08llx ", static_cast<unsigned long long>(start_ + fault));
  EXPECT_TRUE(klog_has(line)) << line;
  // The analysis covers the last block's own length.
  EXPECT_EQ(kernel().klog().count("Analyzing Address"), 1u);
  char end[32];
  snprintf(end, sizeof end, "%08llx", static_cast<unsigned long long>(start_ + kPatch + 8 * kMiB + 0x7FF800 - 4));
  bool found = false;
  for (const auto& l : kernel().klog().tail(400))
    if (l.find("Analyzing Address") != std::string::npos) {
      std::string lower = l;
      for (char& c : lower) c = char(tolower(c));
      found = lower.find(end) != std::string::npos;
    }
  EXPECT_TRUE(found) << end;
}

TEST_F(DiagCache, EccRulesAndTheMemoryTest) {
  // A corrected error counted before a cache test fails it at once.
  ASSERT_EQ(run("ecc 1 0x1000"), "ok\n");
  ASSERT_TRUE(eventually([] { return corrected_ecc_messages == 1; }));
  region(kPatch, 64 * 1024);
  Bytes before = memory(kPatch, 256);
  Bytes rec = one(2, 0x80);
  EXPECT_EQ(rec[1], 9);
  EXPECT_EQ(le32(rec, 4), 1u);
  EXPECT_EQ(le32(rec, 8), 0u);
  EXPECT_EQ(memory(kPatch, 256), before);
  // The memory test: an undefined mask, then the ECC count, which it clears.
  std::vector<Bytes> recs = run_tests({entry(1, 0x0008, 1), entry(1, 0x0100, 1)});
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(Bytes(recs[0].begin(), recs[0].begin() + 4), (Bytes{1, 255, 8, 0}));
  EXPECT_TRUE(klog_has("Invalid Memory Test!"));
  EXPECT_EQ(Bytes(recs[1].begin(), recs[1].begin() + 4), (Bytes{1, 7, 0, 1}));
  EXPECT_EQ(le32(recs[1], 4), 1u);
  EXPECT_EQ(read(0xEA, 0, 4).data, (Bytes{0, 0, 0, 0}));
}

TEST_F(DiagCache, ACorrectedErrorDuringAWalkingStepFailsIt) {
  // The error comes while the steps run: each check passes, yet the test
  // fails with the count.
  region(kPatch, 1 * kMiB);
  sim().machine().at(int64_t(kernel().clock().now_ns()) + 2'000'000,
                     [this] { asic().inject_ecc(1, 0x1000, 0, 0); });
  Bytes rec = one(2, 0x80, 200);
  EXPECT_EQ(rec[1], 9);
  EXPECT_EQ(le32(rec, 4), 1u);
  EXPECT_EQ(le32(rec, 8), 0u);
  EXPECT_TRUE(klog_has("Walking Test Failed:  error code = 0x09"));
}

TEST_F(DiagCache, MemoryTestPassesAndLeavesTheBitStream) {
  std::vector<Bytes> recs = run_tests({entry(1, 0x0007, 1)});
  ASSERT_EQ(recs.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(Bytes(recs[i].begin(), recs[i].begin() + 4), (Bytes{1, 0, uint8_t(1u << i), 0})) << i;
  EXPECT_EQ(kernel().klog().count("Moving Inversion Test Passed"), 2u);
  EXPECT_TRUE(klog_has("Moving Inversion Normal Test"));
  EXPECT_TRUE(klog_has("Moving Inversion Turbo Test"));
  EXPECT_TRUE(klog_has("FBT Test Passed"));
  EXPECT_TRUE(klog_has("System Memory Avilable for testing = 0x"));
  // The region was freed but keeps the bit stream of the last step: word 0
  // 0x1FC0F872 and t = 10, each word the last shifted left with bit 3 of t
  // shifted in, t shifted left taking bit 1 when the last word's top bit
  // was set.
  uintptr_t at = 0;
  for (const auto& l : kernel().klog().tail(400)) {
    size_t p = l.find("start_addr = 0x");
    if (p == std::string::npos) continue;
    std::string hex = l.substr(p + 15);
    if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
    at = std::stoull(hex, nullptr, 16);
  }
  ASSERT_NE(at, 0u);
  // Past the first kilobyte, which the pool may use once the block is free.
  const volatile uint32_t* words = reinterpret_cast<const volatile uint32_t*>(at);
  uint32_t w = 0x1FC0F872u, t = 10;
  for (int i = 0; i < 512; ++i) {
    if (i >= 256) {
      ASSERT_EQ(words[i], w) << i;
    }
    uint32_t nw = w << 1 | ((t >> 3) & 1), nt = t << 1 | ((w & 0x80000000u) ? 2 : 0);
    w = nw, t = nt;
  }
}

TEST_F(DiagCache, DataRetentionWithinOneLife) {
  const std::string kSignature = "Disable normal mode startup for cache power-cycling testing";
  // A region that is not whole 8 MiB blocks of at least 16 MiB is refused.
  region(0, 12 * kMiB);
  Bytes rec = one(3, 1, 0);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), (Bytes{3, 154, 1, 0}));
  EXPECT_EQ(diag_data_retention_testing(), 0u);

  // 16 MiB: the zero fill, then the stream from byte 256 to 16 MiB only.
  region(0, 16 * kMiB);
  rec = one(3, 1, 0);
  EXPECT_EQ(Bytes(rec.begin(), rec.begin() + 4), (Bytes{3, 0, 1, 0}));
  EXPECT_TRUE(klog_has("Data Fill Test Passed"));
  EXPECT_TRUE(klog_has("Cache module size:          16MiB"));
  Bytes head = memory(0, 256);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 59), kSignature);
  EXPECT_EQ(Bytes(head.begin() + 59, head.end()), Bytes(256 - 59, 0));
  for (uint64_t off : {uint64_t{256}, uint64_t{8 * kMiB}, uint64_t{16 * kMiB - 16}}) {
    Bytes m = memory(off, 16);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(le32(m, 4 * k), stream_word((off - 256) / 4 + k)) << std::hex << off;
  }
  EXPECT_TRUE(backup_power_on());
  EXPECT_EQ(::backup_power_on, 1) << "the cache's own note of the switch";
  EXPECT_EQ(cache_nvram_counter(), Bytes{0});
  EXPECT_EQ(diag_data_retention_testing(), 1u);
  // Its verify reads the same layout back.
  rec = one(3, 2, 0);
  EXPECT_EQ(rec[1], 0);
  EXPECT_TRUE(klog_has("Data Verify Test Passed"));
  EXPECT_EQ(diag_data_retention_testing(), 0u);
  EXPECT_FALSE(backup_power_on());
  // The cache switches the power on again when it next holds dirty data.
  EXPECT_EQ(::backup_power_on, 0);
  EXPECT_EQ(memory(0, 59), Bytes(59, 0));

  // A stuck bit in the stream: the verify fails with the word, and cleans up.
  rec = one(3, 1, 0);
  ASSERT_EQ(rec[1], 0);
  uint32_t value = stream_word((0x200000 - 256) / 4);
  int bit = 0;
  while (value >> bit & 1) ++bit;
  ASSERT_EQ(run("cachemem-fault stuck " + std::to_string(0x200000 + bit / 8) + " " + std::to_string(bit % 8)),
            "ok\n");
  rec = one(3, 2, 0);
  EXPECT_EQ(rec[1], 1);
  EXPECT_EQ(le32(rec, 4), uint32_t(start_ + 0x200000));
  EXPECT_EQ(le32(rec, 8), value);
  EXPECT_TRUE(klog_has("Data Verify Test Failed:  error code = 0x01"));
  EXPECT_EQ(diag_data_retention_testing(), 0u);
  EXPECT_FALSE(backup_power_on());
  run("cachemem-fault clear");

  // A failed restore recorded by the backup controller: 12, still cleaned up.
  fbwc_flash_data[FBWC_RESTORE_FAILED] = 1;
  rec = one(3, 2, 0);
  fbwc_flash_data[FBWC_RESTORE_FAILED] = 0;
  EXPECT_EQ(rec[1], 12);
  EXPECT_EQ(cache_nvram_counter(), Bytes{0});
  rec = one(3, 3, 0);
  EXPECT_EQ(rec[1], 255);
  EXPECT_TRUE(klog_has("Invalid Cache Test: 0x0003"));
}

// The test over restarts: a fill, lives ended by a brown-out (the memory
// stays on the capacitor), and the start-ups that count them.
class DataRetentionRestarts : public zktest::CacheModuleTest {
 protected:
  zkhost::SimOptions machine() {
    zkhost::SimOptions o = zktest::cache_machine();
    o.machine.data_dir = dir_.path();
    return o;
  }
  // A life in a child process, ended by a brown-out; false when `life`
  // failed.
  bool life(const std::function<bool()>& body) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      if (boot_with(machine()) != 0) _exit(3);
      if (!body()) _exit(4);
      run("power-cut brownout");
      _exit(5);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
    return WEXITSTATUS(status) == 0;
  }
  uint8_t counter_on_file() {
    std::ifstream f(dir_.path() + "/cache-nvram.img", std::ios::binary);
    f.seekg(114);
    return uint8_t(f.get());
  }
  // The counter as a later start-up finds it; byte 127 keeps the first 128
  // bytes summing to 0.
  void set_counter_on_file(uint8_t v) {
    std::fstream f(dir_.path() + "/cache-nvram.img", std::ios::binary | std::ios::in | std::ios::out);
    char image[128];
    f.read(image, sizeof image);
    image[127] = char(image[127] - (v - image[114]));
    image[114] = char(v);
    f.seekp(0);
    f.write(image, sizeof image);
  }
  zktest::TempDir dir_{"zk-retention"};
};

TEST_F(DataRetentionRestarts, FifthStartUpValidatesAndEndsTheTest) {
  ASSERT_TRUE(life([&] {
    std::string r = run("passthru 0000000000000000 2700000000004200d101 out 0300010000000000");
    return r.find("command_status 0") != std::string::npos && klog_has("Data Fill Test Passed");
  }));
  EXPECT_EQ(counter_on_file(), 0);
  ASSERT_TRUE(life([&] {
    return klog_has("DIAGS: Data retention testing, reboot 1 (Max=5)") && diag_data_retention_testing() == 1 &&
           (asic().peek(zksim::CacheModuleRegisters::kBackupEnable) & zksim::CacheModuleRegisters::kBackupEnableBit);
  }));
  EXPECT_EQ(counter_on_file(), 1);
  // Reboots 2 to 4 go alike.
  set_counter_on_file(4);
  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("DIAGS: Maximum reboots of 5 with data retention testing reached"));
  EXPECT_TRUE(klog_has("DIAGS: Validating retention data ...PASS"));
  EXPECT_TRUE(klog_has("Diags: Performing cleanup for test"));
  EXPECT_EQ(diag_data_retention_testing(), 0u);
  EXPECT_EQ(diag_data_retention_discarded(), 1u);
  EXPECT_EQ(run("nvram 3 114 1"), "00\n");
  EXPECT_FALSE(asic().peek(zksim::CacheModuleRegisters::kBackupEnable) & zksim::CacheModuleRegisters::kBackupEnableBit);
}

// A write cache that cannot be stopped (lines locked by failed flushes)
// refuses the fill with 15, and the volumes' hold flags go back as they were.
using DataRetentionHold = cache_test::WriteBackTest;

TEST_F(DataRetentionHold, ACacheThatCannotStopRefusesTheFill) {
  boot_with_volume({}, "0");
  ASSERT_EQ(run("ata-error 0 write 0 32768 0x20"), "ok\n");
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(run("write 0:0:0:0 " + std::to_string(k * 2048) + " 32 " + std::to_string(20 + k)), "wrote 32 blocks\n");
  ASSERT_EQ(run("skip 20"), "ok\n");
  ASSERT_TRUE(global_ris && (global_ris->ctlr.cache_flags & 1));
  ASSERT_NE(cache.lines_perm_locked, 0u);
  std::string r = run("passthru 0000000000000000 2700000000004200d101 out 0300010000000000");
  EXPECT_NE(r.find("command_status 0"), std::string::npos) << r;
  r = run("passthru 0000000000000000 2600000000004200d300 in 36");
  EXPECT_NE(r.find("data 0000: 03 0f 01 00"), std::string::npos) << r;
  EXPECT_TRUE(kernel().klog().contains("Data Fill Test Failed:  error code = 0x0F"));
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) EXPECT_EQ(cache.vol[v].cache_disabled, 0) << v;
  EXPECT_EQ(diag_data_retention_testing(), 0u);
}

}  // namespace
