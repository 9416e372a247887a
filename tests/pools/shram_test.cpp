// Pool 1 (SHRAM): splitting, merging, descriptors running out, refused
// frees, and tasks waiting for room.
#include "pools_fixture.h"

namespace {

using pooltest::kShramRing;
using pooltest::kShramTop;
using pooltest::list_length;
using pooltest::Pools;
using pooltest::ring_count;

// The 8-byte header in front of a block holds a pointer to its descriptor, so index -1 from the
// caller's address reads it. Pass only an address that a pool 1 allocation returned.
shram_descriptor* desc_of(void* block) { return static_cast<shram_descriptor**>(block)[-1]; }

TEST_F(Pools, ShramCutsBlocksFromTheTopAndMergesFreedNeighbours) {
  EXPECT_EQ(SHRAM_Avail(), 0x7FF000u);
  EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), MEM_Largest(MEM_POOL_SHRAM));
  u8* top = SHRAM_START + kShramTop;

  void* a = __mem_alloc(MEM_POOL_SHRAM, 1, 1);  // 8 rounded plus the 8-byte header
  // The block is cut at top - 16, and the caller gets the address 8 bytes further on, past the
  // header.
  EXPECT_EQ(a, top - 16 + 8);
  EXPECT_EQ(desc_of(a)->end, reinterpret_cast<u64>(top));
  EXPECT_EQ(SHRAM_Avail(), 0x7FF000u - 16);
  // 100 rounds up to 104, and the header makes it 112.
  void* b = __mem_alloc(MEM_POOL_SHRAM, 1, 100);  // 112 bytes, just below a
  void* c = __mem_alloc(MEM_POOL_SHRAM, 1, 24);   // 32 bytes, just below b
  EXPECT_EQ(b, top - 16 - 112 + 8);
  EXPECT_EQ(c, top - 16 - 112 - 32 + 8);

  __mem_free(MEM_POOL_SHRAM, a);  // no free neighbour: a buffer of its own
  __mem_free(MEM_POOL_SHRAM, c);  // joins the big free buffer below it
  EXPECT_EQ(list_length(SHRAM_FreeBuf), 2u);
  // Three descriptors are in use: the big free buffer, which took in c, the freed a, and b, which
  // is still busy. The merge gave c's descriptor back.
  EXPECT_EQ(list_length(SHRAM_FreeDesc), SHRAM_DESCRIPTORS - 3);
  __mem_free(MEM_POOL_SHRAM, b);  // both neighbours free: one buffer again
  ASSERT_EQ(list_length(SHRAM_FreeBuf), 1u);
  EXPECT_EQ(SHRAM_FreeBuf->start, reinterpret_cast<u64>(SHRAM_START) + 0x1000);
  EXPECT_EQ(SHRAM_FreeBuf->end, reinterpret_cast<u64>(top));
  // Joining b to both sides releases two more descriptors, so only the one for the single free
  // buffer stays in use.
  EXPECT_EQ(list_length(SHRAM_FreeDesc), SHRAM_DESCRIPTORS - 1);
  EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), 0x7FF000u);
}

TEST_F(Pools, ShramHandsOutTheWholeBufferWhenDescriptorsRunOut) {
  // Each block takes one descriptor and the free buffer keeps one, so SHRAM_DESCRIPTORS - 1 blocks
  // use up the list.
  for (u32 i = 0; i < SHRAM_DESCRIPTORS - 1; ++i) ASSERT_NE(__mem_alloc(MEM_POOL_SHRAM, 1, 8), nullptr);
  EXPECT_EQ(SHRAM_FreeDesc, nullptr);
  u32 left = SHRAM_Avail();
  // Splitting needs a second descriptor and none is left, so the free buffer is handed over
  // unsplit, however small the request.
  void* last = __mem_alloc(MEM_POOL_SHRAM, 1, 8);
  EXPECT_EQ(desc_of(last)->size, left);  // the rest of the buffer goes with the block
  EXPECT_EQ(SHRAM_Avail(), 0u);
  __mem_free(MEM_POOL_SHRAM, last);
  EXPECT_EQ(SHRAM_Avail(), left);
}

TEST_F(Pools, ShramRefusesAnImpossibleSizeInsteadOfWaitingForEver) {
  // The header counts too: 0x7FF000 + 8 is more than the pool can ever hold, so waiting would
  // never end.
  EXPECT_EQ(SHRAM_Alloc(0x7FF000), nullptr);
  // Rounding this up and adding the header in 32 bits would wrap round to 8, which must not pass
  // for a small request.
  EXPECT_EQ(SHRAM_Alloc(0xFFFFFFFFu), nullptr);
  EXPECT_NE(SHRAM_Alloc(0x7FF000 - 8), nullptr);  // exactly the whole pool
}

struct BadFree {
  const char* name;
  // A function rather than an address, because the cases are built before the fixture has set up
  // the pools. The test body calls it once they exist.
  void* (*address)();
};

class ShramBadFree : public Pools, public ::testing::WithParamInterface<BadFree> {};

TEST_P(ShramBadFree, StopsWithLockup162) {
  // Made outside lockup_of, so the setup, including the first free of DoubleFree, has to succeed.
  // Only the free on the next line may lock up.
  void* address = GetParam().address();
  EXPECT_EQ(lockup_of([address] { __mem_free(MEM_POOL_SHRAM, address); }), 162u);
  EXPECT_TRUE(klog_has("LOCKUP: function=SHRAM_Free, file=resource/shram"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShramBadFree,
    ::testing::Values(
        BadFree{"DoubleFree",
                [] {
                  // Cut first, this block lies at the top with p directly under it. The first free
                  // of p therefore joins the big free buffer, and the second passes an address
                  // inside that buffer.
                  void* below = __mem_alloc(MEM_POOL_SHRAM, 1, 64);
                  void* p = __mem_alloc(MEM_POOL_SHRAM, 1, 64);
                  (void)below;
                  __mem_free(MEM_POOL_SHRAM, p);
                  return p;
                }},
        BadFree{"NotABlock", [] { return static_cast<void*>(SHRAM_START + 0x10000); }},
        BadFree{"OutsideThePool", [] { return __mem_alloc(MEM_POOL_LPRAM, 0, 64); }},
        BadFree{"Null", [] { return static_cast<void*>(nullptr); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaves the pool with nothing free; returns blocks of the given sizes
// (header included) and, last, the block holding the rest of the pool.
std::vector<void*> fill_shram(std::initializer_list<u32> needs) {
  std::vector<void*> blocks;
  // The header adds the 8 bytes back, so each block takes exactly its need, provided that is a
  // multiple of 8.
  for (u32 need : needs) blocks.push_back(__mem_alloc(MEM_POOL_SHRAM, 1, need - 8));
  // Works because a fresh pool cut only from the top still has one free buffer, so all that is
  // available is in one piece. With an empty list this block is the whole pool.
  blocks.push_back(__mem_alloc(MEM_POOL_SHRAM, 1, SHRAM_Avail() - 8));
  EXPECT_EQ(SHRAM_Avail(), 0u);
  return blocks;
}

TEST_F(Pools, ShramWaitersAreServedInArrivalOrder) {
  // Each waiter needs 4000 + 8 = 4008 bytes. One freed 4096-byte block serves one of them and
  // leaves 88, too little for the other.
  auto blocks = fill_shram({4096, 4096});
  std::atomic<int> order{0}, a_done{0}, b_done{0};
  run_task(0, [&] {
    __mem_alloc(MEM_POOL_SHRAM, 1, 4000);
    a_done = ++order;
  });
  // Task 1 starts only once task 0 is in the ring, which fixes the arrival order.
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kShramRing, 0); }));
  run_task(1, [&] {
    __mem_alloc(MEM_POOL_SHRAM, 1, 4000);
    b_done = ++order;
  });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kShramRing, 1); }));

  __mem_free(MEM_POOL_SHRAM, blocks[0]);
  ASSERT_TRUE(eventually([&] { return a_done != 0; }));
  // Gives task 1 time to run if it was woken wrongly; without the pause the check for 0 could pass
  // too early.
  settle();
  EXPECT_EQ(b_done, 0);
  __mem_free(MEM_POOL_SHRAM, blocks[1]);
  ASSERT_TRUE(eventually([&] { return b_done != 0; }));
  EXPECT_EQ(a_done, 1);
  EXPECT_EQ(b_done, 2);
  EXPECT_EQ(ring_count(kShramRing), 0u);
}

TEST_F(Pools, ShramFreeThatOnlyFitsAYoungerWaiterWakesIt) {
  auto blocks = fill_shram({4096});
  std::atomic<bool> big_done{false}, small_done{false};
  run_task(0, [&] {
    __mem_alloc(MEM_POOL_SHRAM, 1, 1u << 20);
    big_done = true;
  });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kShramRing, 0); }));
  run_task(1, [&] {
    __mem_alloc(MEM_POOL_SHRAM, 1, 1000);
    small_done = true;
  });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kShramRing, 1); }));

  __mem_free(MEM_POOL_SHRAM, blocks[0]);  // 4 KiB: too small for the oldest waiter
  ASSERT_TRUE(eventually([&] { return small_done.load(); }));
  EXPECT_FALSE(big_done);
  EXPECT_TRUE(mem_wait_contains(kShramRing, 0));  // the oldest keeps its place

  // The rest of the pool, nearly 8 MiB, covers the 1 MiB request. Task 0 must finish before the
  // test returns, since it writes big_done by reference.
  __mem_free(MEM_POOL_SHRAM, blocks.back());
  ASSERT_TRUE(eventually([&] { return big_done.load(); }));
}

TEST_F(Pools, ShramOneFreeServesEveryWaiterItHasRoomFor) {
  // Three requests of 2000 + 8 bytes need 6024, so 8192 holds them all. There is no second free,
  // so a pool that woke one waiter per free would leave two stuck.
  auto blocks = fill_shram({8192});
  std::atomic<int> done{0};
  for (u32 t = 0; t < 3; ++t) {
    run_task(t, [&] {
      __mem_alloc(MEM_POOL_SHRAM, 1, 2000);
      ++done;
    });
    ASSERT_TRUE(eventually([t] { return mem_wait_contains(kShramRing, t); }));
  }
  __mem_free(MEM_POOL_SHRAM, blocks[0]);  // room for all three
  EXPECT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_EQ(ring_count(kShramRing), 0u);
}

TEST_F(Pools, ShramStaleWakesDoNotQueueATaskTwice) {
  auto blocks = fill_shram({});
  std::atomic<bool> done{false};
  run_task(2, [&] {
    __mem_alloc(MEM_POOL_SHRAM, 1, 64);
    done = true;
  });
  ASSERT_TRUE(eventually([] { return mem_wait_contains(kShramRing, 2); }));
  // Each wake can make task 2 look again, find no room and go back to waiting. It must keep its
  // one ring entry and not add another.
  for (int i = 0; i < 10; ++i) OS_queue_send(mailbox[2], nullptr, 0);  // wakes that are not the pool's
  settle();
  EXPECT_FALSE(done);
  EXPECT_EQ(ring_count(kShramRing), 1u);
  __mem_free(MEM_POOL_SHRAM, blocks.back());
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(ring_count(kShramRing), 0u);
}

}  // namespace
