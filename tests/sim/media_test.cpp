// Drive media: data, sparseness, injected errors, persistence.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <span>
#include <vector>

#include "media/medium.h"

namespace {

template <typename M>
void round_trip(M& m) {
  std::vector<uint8_t> w(512 * 3), r(512 * 3);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(m.write(100, 3, w.data()).ok);
  ASSERT_TRUE(m.read(100, 3, r.data()).ok);
  EXPECT_EQ(w, r);
  std::vector<uint8_t> z(512, 0xFF);
  ASSERT_TRUE(m.read(5000, 1, z.data()).ok);
  EXPECT_EQ(z, std::vector<uint8_t>(512, 0));
}

TEST(Medium, MemoryRoundTripAndSparseZeros) {
  zksim::MemoryMedium m(1 << 20);
  round_trip(m);
  EXPECT_EQ(m.resident_chunks(), 1u);
}

// Writes that cross a chunk, one that crosses from one 256 MiB stretch of
// the medium into the next, and one at the end of a medium far larger than
// the host's memory: each reads back, the blocks around it read as zeros,
// and only the chunks written hold memory.
TEST(Medium, MemoryFarApartAndAcrossStretches) {
  constexpr uint64_t kStretch = (256ull << 20) / 512;  // blocks
  zksim::MemoryMedium m(1ull << 40);
  struct Case {
    uint64_t lba;
    uint64_t blocks;
    size_t chunks;  // 64 KiB chunks the write touches
  };
  const Case cases[] = {{127, 2, 2}, {kStretch - 3, 8, 2}, {5 * kStretch + 64, 1, 1}, {(1ull << 40) - 4, 4, 1}};
  size_t chunks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lba);
    std::vector<uint8_t> w(c.blocks * 512), r(w.size() + 1024, 0xFF);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 13 + c.lba);
    ASSERT_TRUE(m.write(c.lba, c.blocks, w.data()).ok);
    chunks += c.chunks;
    bool last = c.lba + c.blocks == m.blocks();
    uint64_t from = c.lba - 1, count = c.blocks + (last ? 1 : 2);
    ASSERT_TRUE(m.read(from, count, r.data()).ok);
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 512), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(std::equal(w.begin(), w.end(), r.begin() + 512));
    if (!last) {
      EXPECT_EQ(std::vector<uint8_t>(r.begin() + 512 + w.size(), r.begin() + 1024 + w.size()),
                std::vector<uint8_t>(512, 0));
    }
  }
  EXPECT_EQ(m.resident_chunks(), chunks);
}

TEST(Medium, InjectedErrorsStopAtTheFirstBadBlock) {
  zksim::MemoryMedium m(1000);
  std::vector<uint8_t> w(512 * 10, 0xAB), r(512 * 10, 0);
  m.inject(105, 2, zksim::Medium::Fault::ReadError);
  ASSERT_TRUE(m.write(100, 10, w.data()).ok);  // writes are not affected
  auto res = m.read(100, 10, r.data());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.bad_lba, 105u);
  EXPECT_EQ(r[5 * 512 - 1], 0xAB);  // blocks before the bad one arrived
  EXPECT_EQ(r[5 * 512], 0);         // the bad one and beyond did not
  m.inject(200, 1, zksim::Medium::Fault::WriteError);
  EXPECT_FALSE(m.write(195, 10, w.data()).ok);
  m.clear_faults();
  EXPECT_TRUE(m.read(100, 10, r.data()).ok);
}

// A host's scatter-gather list: pieces that end inside blocks. Data, a
// corrupt block whose first byte lies in a later piece, and a read error
// that stops the run must land where one flat buffer would have them.
TEST(Medium, PiecesActAsOneBuffer) {
  zksim::MemoryMedium m(1000);
  std::vector<uint8_t> w(512 * 6);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  std::vector<uint8_t> host(w.size() + 64, 0xEE);
  // 700 | 300 | 1 block and 36 bytes | the rest, in memory out of order.
  const size_t sizes[] = {700, 300, 548, w.size() - 1548};
  const size_t places[] = {1824, 1524, 2524, 0};
  auto pieces_of = [&](std::vector<uint8_t>& mem) {
    std::vector<std::span<uint8_t>> p;
    for (int i = 0; i < 4; ++i) p.emplace_back(mem.data() + places[i], sizes[i]);
    return p;
  };
  auto flat = [&](const std::vector<uint8_t>& mem) {
    std::vector<uint8_t> v;
    for (int i = 0; i < 4; ++i) v.insert(v.end(), mem.begin() + places[i], mem.begin() + places[i] + sizes[i]);
    return v;
  };
  size_t at = 0;
  for (int i = 0; i < 4; at += sizes[i++]) std::memcpy(host.data() + places[i], w.data() + at, sizes[i]);
  auto pieces = pieces_of(host);
  ASSERT_TRUE(m.write(100, 6, pieces).ok);
  std::vector<uint8_t> r(w.size());
  ASSERT_TRUE(m.read(100, 6, r.data()).ok);
  EXPECT_EQ(r, w);

  // Block 102 starts 24 bytes into the third piece.
  m.corrupt(102);
  m.inject(104, 1, zksim::Medium::Fault::ReadError);
  std::vector<uint8_t> back(host.size(), 0xEE);
  auto into = pieces_of(back);
  auto res = m.read(100, 6, into);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.bad_lba, 104u);
  std::vector<uint8_t> want(w.begin(), w.begin() + 4 * 512);
  want[2 * 512] ^= 1;
  want.resize(w.size(), 0xEE);  // nothing from the bad block on
  EXPECT_EQ(flat(back), want);
  EXPECT_EQ(back[host.size() - 1], 0xEE);  // beyond the pieces untouched
}

TEST(Medium, RangesPastTheEndFail) {
  zksim::MemoryMedium m(100);
  std::vector<uint8_t> b(512 * 4);
  auto res = m.read(98, 4, b.data());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.bad_lba, 100u);
  EXPECT_FALSE(m.write(1000, 1, b.data()).ok);
}

TEST(Medium, FileImagesPersist) {
  char tmpl[] = "/tmp/zkmediumXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/d.img";
  std::vector<uint8_t> w(512, 0x5A), r(512);
  {
    zksim::FileMedium m(path, 8192);
    round_trip(m);
    ASSERT_TRUE(m.write(7, 1, w.data()).ok);
  }
  {
    zksim::FileMedium m(path, 8192);
    ASSERT_TRUE(m.read(7, 1, r.data()).ok);
    EXPECT_EQ(w, r);
  }
  unlink(path.c_str());
  rmdir(tmpl);
}

// An image that cannot be written past a point (a file-size limit here, a
// full file system alike): a run that crosses it moves the blocks before
// it and fails at the first block it could not write, whichever way the
// run is given; the image says why, once. Run in a child, which alone
// has the limit.
TEST(Medium, AnImageThatCannotGrowFailsAtTheFirstBlockItRefuses) {
  char tmpl[] = "/tmp/zkmediumXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/d.img";
  { zksim::FileMedium made(path, 8192); }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1 << 20, 1 << 20};  // 2048 blocks
    setrlimit(RLIMIT_FSIZE, &limit);
    zksim::FileMedium m(path, 8192);
    std::vector<uint8_t> w(512 * 4, 0x5A), r(512 * 4);
    auto whole = m.write(2046, 4, w.data());
    std::span<uint8_t> halves[] = {{w.data(), 1024}, {w.data() + 1024, 1024}};
    auto pieces = m.write(2047, 4, zksim::Pieces(halves));
    bool before = m.read(2046, 2, r.data()).ok && r[0] == 0x5A && r[1023] == 0x5A;
    int code = (!whole.ok && whole.bad_lba == 2048 ? 0 : 1) | (!pieces.ok && pieces.bad_lba == 2048 ? 0 : 2) |
               (before ? 0 : 4) | (m.failure().find("File too large") != std::string::npos ? 0 : 8) |
               (m.failure().find(path) != std::string::npos ? 0 : 16);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  unlink(path.c_str());
  rmdir(tmpl);
}

TEST(Medium, ParseSize) {
  EXPECT_EQ(zksim::parse_size("512M"), 512ull << 20);
  EXPECT_EQ(zksim::parse_size("2G"), 2ull << 30);
  EXPECT_EQ(zksim::parse_size("4096"), 4096u);
  EXPECT_EQ(zksim::parse_size("12Q"), 0u);
  EXPECT_EQ(zksim::parse_size(""), 0u);
}

}  // namespace
