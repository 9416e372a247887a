// An expand cut short by a stop or a brown-out: the progress record in the
// cache module's memory (kept on the capacitor through a brown-out) lets
// the next start resume it at the chunk and pass it names, and a start
// without the module, or with both copies of the record spoiled, fails the
// volume instead of guessing where its data are.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bkgnd/expand_services.h"
#include "expand/expand_fixture.h"
#include "sata/sata_device.h"
#include "support/kept_memory.h"

namespace {

using expandtest::Bytes;
using expandtest::ExpandTest;

class ExpandStop : public ExpandTest {
 protected:
  // The first copy of the progress record as the module's memory holds it.
  Bytes record() {
    std::istringstream in(run("cachemem 56 104"));
    Bytes out;
    unsigned v;
    while (in >> std::hex >> v) out.push_back(uint8_t(v));
    return out;
  }
  static uint64_t chunk_start(const Bytes& r) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | r[8 + i];
    return v;
  }
  // First life: the volume written whole, the expand started on slow
  // drives, and the machine stopped once the first chunk is done.
  void stop_during(int pass) {
    earlier_run([&] {
      start();
      make("5", "0,1,2", "16M");
      write_whole(11);
      image_ = volume_.image();
      slow_drives(50);
      ASSERT_EQ(run("expand 0 0,1,2,3 5 24M"), "expanding U00\n");
      ASSERT_TRUE(zktest::eventually(kernel(), [&] { return blocks_left() != 0; })) << volumes_line();
      // The stop waits for the chunk in flight: the progress then names
      // the next chunk's read.
      for (int d = 0; d < 4; ++d) sim().machine().sata_device(d)->set_latency(int64_t(15) * 1000000000);
      bool there = false;
      for (int i = 0; i < 400 && !there; ++i) {
        Bytes r = record();
        there = r.size() == 104 && r[2] == 1 && r[3] == pass && chunk_start(r) > 0;
        if (!there) run("skip 5");
      }
      ASSERT_TRUE(there) << run("cachemem 56 16");
    });
  }

  // Makes the record name the chunk before the one it names, in its write
  // pass, as a stop in the middle of that write leaves it: the buffer
  // still holds that chunk, and the old layout no longer does.
  void rewind_to_write_pass() {
    zktest::KeptMemory memory(dir_.path(), zktest::kFullModule);
    Bytes bytes = memory.read(56, 104);
    ASSERT_EQ(bytes.size(), 104u);
    u32 w[26];
    std::memcpy(w, bytes.data(), sizeof w);
    auto* r = reinterpret_cast<expand_progress_record*>(w);
    ASSERT_EQ(r->pass, 0);
    ASSERT_GE(r->chunk_start, r->iteration_block_count);
    r->chunk_start -= r->iteration_block_count;
    r->chunk_count = r->iteration_block_count;
    r->chunk_end = r->chunk_start + r->chunk_count - 1;
    r->blocks_left_to_expand += r->chunk_count;
    r->pass = 1;
    r->checksum = 0;
    u32 sum = 0;
    for (u32 v : w) sum += v;
    r->checksum = EXPAND_PROGRESS_SUM - sum;
    std::memcpy(bytes.data(), w, sizeof w);
    for (uint64_t at : {56u, 160u}) ASSERT_TRUE(memory.write(at, bytes));
    ASSERT_TRUE(memory.save());
  }

  Bytes image_;
};

class ExpandResume : public ExpandStop, public testing::WithParamInterface<int> {};

TEST_P(ExpandResume, AtTheChunkAndPassItSaved) {
  stop_during(0);
  if (GetParam() == 1) rewind_to_write_pass();
  start();
  ASSERT_TRUE(ends_ok()) << volumes_line();
  ASSERT_TRUE(volume_.attach(sim(), 0));
  ASSERT_EQ(volume_.ld()->blocks_on_volume, 49152u);
  std::memcpy(volume_.image().data(), image_.data(), image_.size());
  EXPECT_TRUE(volume_.reads_back(0, image_.size() / 512, 2048));
  EXPECT_TRUE(rows_xor_to_zero({0, 1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(Passes, ExpandResume, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& i) { return i.param ? "write" : "read"; });

// The volume is FAILED with reason 2 (SENSE_UNIT_STATUS byte 537: 0x80 for
// the failure, with the reason).
void expect_failed_reason_2(ExpandTest& t, zkhost::Simulator& sim) {
  zkhost::BmicResult s = zkhost::bmic_command(sim, {0x12, 0, 0, 0, {}, 1240});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.data[0], 1) << "FAILED";
  EXPECT_EQ(s.data[537], 0x82);
  (void)t;
}

TEST_F(ExpandStop, AStartWithoutTheModuleFailsTheVolume) {
  stop_during(0);
  start(false);
  expect_failed_reason_2(*this, sim());
  EXPECT_NE(volumes_line().find("state FAILED"), std::string::npos) << volumes_line();
}

TEST_F(ExpandStop, AStartWithBothRecordsSpoiledFailsTheVolume) {
  stop_during(0);
  {
    zktest::KeptMemory memory(dir_.path(), zktest::kFullModule);
    for (uint64_t at : {56u + 96, 160u + 96}) ASSERT_TRUE(memory.write(at, {0x5A}));
    ASSERT_TRUE(memory.save());
  }
  start();
  expect_failed_reason_2(*this, sim());
}

// A brown-out in the middle of an expand: the module's memory stays on the
// capacitor, so the next start finds the progress record and the chunk
// buffer there and the expand goes on from the chunk it names.
TEST_F(ExpandStop, ABrownOutResumesFromTheRecordInTheModulesMemory) {
  const std::string kept = dir_.path() + "/written.img";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto fail = [](int code) { _exit(code); };
    start();
    make("5", "0,1,2", "16M");
    write_whole(13);
    {
      std::ofstream out(kept, std::ios::binary);
      out.write(reinterpret_cast<const char*>(volume_.image().data()), std::streamsize(volume_.image().size()));
      if (!out.good()) fail(2);
    }
    slow_drives(50);
    if (run("expand 0 0,1,2,3 5 24M") != "expanding U00\n") fail(3);
    bool there = false;
    for (int i = 0; i < 400 && !there; ++i) {
      Bytes r = record();
      there = r.size() == 104 && r[2] == 1 && chunk_start(r) > 0;
      if (!there) run("skip 1");
    }
    if (!there) fail(4);
    run("power-cut brownout");
    _exit(5);  // the cut ends the process itself
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the first life failed at step " << WEXITSTATUS(status);

  start();
  EXPECT_TRUE(klog_has("FBWC -- Brown Out: Found BRN set"));
  ASSERT_TRUE(ends_ok()) << volumes_line();
  ASSERT_TRUE(volume_.attach(sim(), 0));
  std::ifstream in(kept, std::ios::binary);
  Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(image.size(), 32768u * 512);
  std::memcpy(volume_.image().data(), image.data(), image.size());
  EXPECT_TRUE(volume_.reads_back(0, image.size() / 512, 2048));
  EXPECT_TRUE(rows_xor_to_zero({0, 1, 2, 3}));
}

}  // namespace
