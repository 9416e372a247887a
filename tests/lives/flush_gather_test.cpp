// A flush gathers many dirty lines into one write; over small strips every
// strip a drive gets is a piece of its own, more than the AHCI adapter's
// command table holds. The writes sent to the drives are cut to what the
// adapter takes: the lines kept over a power cut reach every member at the
// next start, no member is failed for a request the controller built too
// big, and every acknowledged write reads back.
#include <atomic>
#include <cstring>
#include <vector>

#include "core/sg.h"
#include "lives/lives_fixture.h"
#include "os/os.h"
#include "raid/drive_queue.h"
#include "resource/request_pools.h"
#include "ris/ris.h"

namespace {

using livestest::LivesTest;

// The ranges acknowledged before the cut, each written in pieces small
// enough for the cache to take (larger writes go through to the drives).
struct Range {
  int lba, blocks, seed, piece;
};
constexpr Range kRanges[] = {{0, 2048, 5, 128}, {5000, 700, 6, 70}};

class FlushGather : public LivesTest {
 protected:
  size_t dirty_lines() {
    std::string l = run("cachemem lines");
    size_t n = 0;
    for (size_t at = l.find(" dirty 0x"); at != std::string::npos; at = l.find(" dirty 0x", at + 1)) ++n;
    return n;
  }
  static std::string command(const char* verb, int lba, int blocks, int seed) {
    return std::string(verb) + " 0:0:0:0 " + std::to_string(lba) + " " + std::to_string(blocks) + " " +
           std::to_string(seed);
  }
  bool write_pieces(const Range& r) {
    for (int at = 0; at < r.blocks; at += r.piece)
      if (!says(command("write", r.lba + at, r.piece, r.seed), "wrote " + std::to_string(r.piece) + " blocks"))
        return false;
    return true;
  }
  void expect_data() {
    for (const Range& r : kRanges)
      EXPECT_EQ(run(command("check", r.lba, r.blocks, r.seed)), "check ok " + std::to_string(r.blocks) + " blocks\n");
  }
};

TEST_F(FlushGather, RestoredLinesOverSmallStripsReachEveryMember) {
  life(machine(4, false), [&] {
    // Two data drives of 8 KiB strips, each mirrored.
    ASSERT_NE(run("create 1+0 0,1,2,3 8M 16").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  });
  zkhost::SimOptions o = machine(4, true);
  // Slow drives keep the lines dirty until the cut.
  life_ending_in_a_cut(o, [&] {
    for (int d = 0; d < 4; ++d)
      if (!says("latency " + std::to_string(d) + " 5000", "ok")) return false;
    for (const Range& r : kRanges)
      if (!write_pieces(r)) return false;
    return says("cachemem lines", " dirty 0x");
  });

  start(o);
  EXPECT_TRUE(klog_has(" dirty lines found"));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return dirty_lines() == 0; })) << run("cachemem lines");
  EXPECT_FALSE(klog_has("exceeds AHCI limit"));
  EXPECT_FALSE(klog_has("Fail device"));
  EXPECT_NE(volumes().find("state OK"), std::string::npos) << volumes();
  expect_data();
  // Each copy holds the data: after a restart (nothing in the cache) the
  // first copies are failed and the second ones answer alone.
  earlier_run([] {});
  start(o);
  ASSERT_EQ(run("fail 0"), "failed D000\n");
  ASSERT_EQ(run("fail 1"), "failed D001\n");
  expect_data();
}

// A write the adapter cannot build (more descriptors than its command
// table holds) is refused as an invalid CDB: a fault of the controller's
// own making. The write fails; the drive stays a member of its volume.
struct Outcome {
  std::atomic<int> count{0};
  std::atomic<int> failed{0};
  static void notifier(logical_request* r, void* arg) {
    auto* o = static_cast<Outcome*>(arg);
    if (r->Status & 0x04) ++o->failed;
    ++o->count;
  }
};

TEST_F(FlushGather, AWriteTheAdapterCannotBuildFailsWithoutFailingTheDrive) {
  start(zktest::memory_machine());
  ASSERT_NE(run("create 1 0,1 8M").find("created U00"), std::string::npos);
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  constexpr u32 kPieces = 40;  // each its own descriptor
  std::vector<u8> data(kPieces * 2 * 512, 0x5A);
  Outcome done;
  {
    OS_global_lock_guard g;
    logical_data* ld = get_logical_data(0);
    ASSERT_NE(ld, nullptr);
    logical_request* l = alloc_logical_request();
    std::memset(l, 0, offsetof(logical_request, simple_array));
    l->sg = l->simple_array;
    for (u32 i = 0; i < kPieces; ++i) {
      u64 a = reinterpret_cast<uintptr_t>(&data[i * 2 * 512]);  // every other block: no two adjoin
      l->sg[i] = {static_cast<u32>(a), static_cast<u32>(a >> 32), 512, 0};
    }
    l->sg_count = kPieces;
    l->unit = 0;
    l->count = kPieces;
    l->wake_id = 6;
    l->fatal_phys_drive = 0xFF;
    l->notifier = Outcome::notifier;
    l->notifier_arg = &done;
    l->physical_count = 1;
    physical_request* p = alloc_physical_request();
    std::memset(p, 0, sizeof *p);
    p->logical = l;
    p->originator_code = ORIG_HOST_IO;
    p->operation_type = DISK_OPERATION;
    p->drive = ld->drive_list[1];
    p->actual_drive = p->drive;
    p->block = ld->drive_offset;
    p->stripe_length = kPieces;
    p->physical_transfer.sg_ptr = p->physical_transfer.sg;
    p->physical_transfer.bytes_to_transfer = kPieces * 512;
    p->physical_transfer.sg_offset = 0;
    build_sg(p, kPieces, kPieces, 0);
    build_cdb(0x2A, p, p->block, kPieces, 0);
    queue_drive_request(p);
  }
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return done.count.load() > 0; }));
  EXPECT_EQ(done.failed.load(), 1);
  EXPECT_TRUE(klog_has("exceeds AHCI limit"));
  EXPECT_FALSE(klog_has("Fail device"));
  EXPECT_NE(volumes().find("state OK"), std::string::npos) << volumes();
  EXPECT_EQ(run("drives").find("failure"), std::string::npos) << run("drives");
}

}  // namespace
