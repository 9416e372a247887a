// Pool 3 (XRRAM): address-sorted merging, shared buffers, the pool listing
// and its checks, refused sizes and counts, and a task waiting for a buffer.
#include "pools_fixture.h"

namespace {

using pooltest::kXrramRing;
using pooltest::list_length;
using pooltest::Pools;

// 131072 sectors less 16384 leaves 114688, which is 56 MiB.
constexpr u32 kPoolSectors = (64u << 20) / 512 - (8u << 20) / 512;

TEST_F(Pools, XrramFreeingTheMiddleOfThreeMergesAllAndReturnsTwoDescriptors) {
  EXPECT_EQ(MEM_Avail(MEM_POOL_XRRAM), kPoolSectors);
  EXPECT_EQ(MEM_Largest(MEM_POOL_XRRAM), kPoolSectors);
  xrram_descriptor *a, *b, *c;
  // Sizes are in 512-byte sectors, so 8 is 4096 bytes. The last argument is the number of frees
  // the buffer needs before it returns to the pool.
  u8* pa = static_cast<u8*>(XRRAM_Alloc(8, &a, 1));
  u8* pb = static_cast<u8*>(XRRAM_Alloc(8, &b, 1));
  u8* pc = static_cast<u8*>(XRRAM_Alloc(8, &c, 1));
  EXPECT_EQ(pa, XRRAM_start + XRRAM_SZ - 4096);  // cut from the top
  EXPECT_EQ(pb, pa - 4096);
  EXPECT_EQ(pc, pb - 4096);
  EXPECT_EQ(MEM_Largest(MEM_POOL_XRRAM), kPoolSectors - 24);

  // With b still busy, a has no free neighbour and becomes a buffer of its own, while c joins the
  // big one below it. That leaves two buffers for b to bridge.
  XRRAM_Free(a);
  XRRAM_Free(c);
  EXPECT_EQ(list_length(XRRAM_FreeBuf), 2u);
  EXPECT_LT(XRRAM_FreeBuf->end, XRRAM_FreeBuf->next->start);  // sorted, with b's hole between
  u32 spare = list_length(XRRAM_FreeDesc);
  XRRAM_Free(b);
  ASSERT_EQ(list_length(XRRAM_FreeBuf), 1u);
  // The big buffer, b and a held three descriptors; the merged buffer needs one, so two go back.
  EXPECT_EQ(list_length(XRRAM_FreeDesc), spare + 2);
  EXPECT_EQ(XRRAM_FreeBuf->start, reinterpret_cast<u64>(XRRAM_start));
  EXPECT_EQ(XRRAM_FreeBuf->size, XRRAM_SZ);
  EXPECT_EQ(MEM_Avail(MEM_POOL_XRRAM), kPoolSectors);
}

TEST_F(Pools, XrramSharedBufferReturnsOnItsLastFree) {
  xrram_descriptor* d;
  xrram_descriptor* other;
  XRRAM_Alloc(4, &d, 3);
  // Cut directly below d, so the two buffers touch. Touching must not count as overlapping.
  XRRAM_Alloc(1, &other, 1);
  EXPECT_EQ(overlapping_xfer_buffer(d, d), 1u);
  EXPECT_EQ(overlapping_xfer_buffer(d, other), 0u);
  // Taken after both allocations, so only frees of d can change it. The first two bring its count
  // from 3 to 1 and return nothing; the third gives back all 4 sectors.
  u32 before = MEM_Avail(MEM_POOL_XRRAM);
  XRRAM_Free(d);
  XRRAM_Free(d);
  EXPECT_EQ(MEM_Avail(MEM_POOL_XRRAM), before);
  EXPECT_EQ(d->free_count, 1u);
  XRRAM_Free(d);
  EXPECT_EQ(MEM_Avail(MEM_POOL_XRRAM), before + 4);
}

TEST_F(Pools, XrramListingPrintsItsHeadingsAndFindsNoFaultInAHealthyPool) {
  xrram_descriptor *a, *b;
  XRRAM_Alloc(3, &a, 1);
  XRRAM_Alloc(5, &b, 2);
  // Buffer b lies between a and the rest of the pool, so the freed a cannot merge. The pool then
  // has two free buffers and one busy one, as the totals below expect.
  XRRAM_Free(a);
  uint64_t seq = kernel_->klog().next_seq();
  show_xrram_pool();
  auto lines = console_since(seq);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("XRRAM_FreeDesc=0x", 0), 0u);
  EXPECT_EQ(lines[1].rfind("XRRAM_FreeBuf=0x", 0), 0u);
  EXPECT_EQ(lines[2], "XRRAM Pool");
  EXPECT_EQ(lines[3],
            " Index   Desc_Ptr   Start_Addr End_Addr   Size(Bytes) Next_Free  Free_Count Free_Desc? Free_Buf?");
  for (const auto& l : lines) EXPECT_NE(l.rfind("***", 0), 0u) << l;
  // Counted from the end, because the number of descriptor lines before the totals can vary. Free
  // is 114688 - 5 = 114683 sectors, times 512 gives 58717696 bytes.
  EXPECT_EQ(lines[lines.size() - 3], "Total free XRRAM:   58717696 bytes,   114683 sect, 2 desc");
  EXPECT_EQ(lines[lines.size() - 2], "Total busy XRRAM:       2560 bytes,        5 sect, 1 desc");
  EXPECT_EQ(lines[lines.size() - 1], "Total XRRAM pool:   58720256 bytes,   114688 sect, 3 desc");
}

TEST_F(Pools, XrramListingReportsInconsistentDescriptors) {
  xrram_descriptor* a;
  XRRAM_Alloc(2, &a, 1);
  // Only start moves, so start plus size now falls 512 bytes short of end. This one change gives
  // both the end address complaint and the overlap.
  a->start -= 512;                  // a busy buffer reaching into the free one below it
  XRRAM_FreeBuf->free_count = 7;    // a free buffer that still counts users
  uint64_t seq = kernel_->klog().next_seq();
  show_xrram_pool();
  // The lines are joined because the test asks only that each complaint appears, not where or in
  // what order.
  std::string all;
  for (const auto& l : console_since(seq)) all += l + "\n";
  EXPECT_NE(all.find("inconsistent end_addr!"), std::string::npos);
  EXPECT_NE(all.find("on Free Buffer pool but free_count!=0"), std::string::npos);
  EXPECT_NE(all.find("overlaps busy buf"), std::string::npos);
}

TEST_F(Pools, XrramListingOfAPoolNeverMade) {
  XRRAM_FreeBuf = nullptr;
  uint64_t seq = kernel_->klog().next_seq();
  show_xrram_pool();
  // The whole output is compared, so the listing must stop after this one line and print no
  // headings or totals.
  EXPECT_EQ(console_since(seq), std::vector<std::string>{"XRRAM pool not allocated"});
}

struct XrramLockup {
  const char* name;
  // A plain function pointer, so the cases below must be lambdas that capture nothing.
  void (*run)();
  u32 code;
};

class XrramRefuses : public Pools, public ::testing::WithParamInterface<XrramLockup> {};

TEST_P(XrramRefuses, WithItsLockup) {
  EXPECT_EQ(lockup_of(GetParam().run), GetParam().code);
  EXPECT_TRUE(klog_has("file=resource/xrram"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XrramRefuses,
    ::testing::Values(XrramLockup{"ZeroSectors",
                                  [] {
                                    xrram_descriptor* d;
                                    XRRAM_Alloc(0, &d, 1);
                                  },
                                  225u},
                      XrramLockup{"MoreThanThePool",
                                  [] {
                                    xrram_descriptor* d;
                                    // One sector more than the whole pool could never be met by
                                    // any free, so it is refused with the same code as zero
                                    // sectors.
                                    XRRAM_Alloc(kPoolSectors + 1, &d, 1);
                                  },
                                  225u},
                      XrramLockup{"FreeOnceTooOften",
                                  [] {
                                    xrram_descriptor* d;
                                    XRRAM_Alloc(1, &d, 1);
                                    XRRAM_Free(d);
                                    // The count of 1 was used up by the first free, so this one
                                    // finds no user left to release.
                                    XRRAM_Free(d);
                                  },
                                  224u},
                      XrramLockup{"FreeCountZero",
                                  [] {
                                    xrram_descriptor* d;
                                    // A count of zero is accepted here. The expected 224 is the
                                    // code of a free too many, not the 225 of a refused
                                    // allocation.
                                    XRRAM_Alloc(1, &d, 0);
                                    XRRAM_Free(d);
                                  },
                                  224u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pools, XrramWaiterGetsTheBufferWhenItsLastUserFreesIt) {
  xrram_descriptor* all;
  // The whole pool goes to one buffer with two users, so even 16 sectors must wait until both have
  // freed it.
  XRRAM_Alloc(kPoolSectors, &all, 2);
  std::atomic<bool> done{false};
  // Read before the task starts, so its stall is the only one counted in the difference.
  u32 stalls = alloc_xrram_stall_cnt;
  run_task(3, [&] {
    xrram_descriptor* d;
    XRRAM_Alloc(16, &d, 1);
    done = true;
  });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kXrramRing, 3); }));
  XRRAM_Free(all);  // one user left
  // Time for the task to run if the first free had wrongly released the buffer.
  settle();
  EXPECT_FALSE(done);
  XRRAM_Free(all);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  // The task waited through two frees but counts as one stall.
  EXPECT_EQ(alloc_xrram_stall_cnt, stalls + 1);
}

}  // namespace
