// Copies between host memory reached by DMA and controller memory go
// through the DMA/XOR engine: synchronously (waited for) or against the
// caller's status record, skipping the bit bucket.
#include "core/host_copy.h"
#include "engine_fixture.h"
#include "halapi/hal_dma.h"


namespace {

using enginetest::EngineTest;

constexpr u32 kToHost = 0x1;
constexpr u32 kAsync = 0x4;

TEST_F(EngineTest, CopiesOfDmaReachedHostMemoryGoThroughTheEngine) {
  auto& arena = kernel().arena();
  u64 host[3];
  for (u64& h : host) {
    h = *arena.host_pool().alloc(256, 16);
    std::memset(arena.ptr(h), 0xEE, 256);
  }
  logical_request* l = request(1, 0, 1)->logical;
  l->request_type = 0;  // the firmware's own request: host memory by DMA
  l->sg_count = 3;
  // The engine reaches host memory at the address the firmware sees it by.
  for (u32 i = 0; i < 3; ++i) {
    auto a = reinterpret_cast<uintptr_t>(arena.ptr(host[i]));
    l->simple_array[i] = {static_cast<u32>(a), static_cast<u32>(static_cast<u64>(a) >> 32), 256, 0};
  }
  l->simple_array[1].address_low = l->simple_array[1].address_high = SG_BIT_BUCKET_WORD;
  // 600 bytes from offset 100: 156 into the first buffer, 256 skipped over
  // the bit bucket, 188 into the third.
  u8 local[600];
  for (u32 i = 0; i < sizeof local; ++i) local[i] = static_cast<u8>(i);
  EXPECT_EQ(MEM_SGHostCopy(l, reinterpret_cast<uintptr_t>(local), 600, 100, kToHost, nullptr), 0u);
  auto* h0 = static_cast<u8*>(arena.ptr(host[0]));
  auto* h2 = static_cast<u8*>(arena.ptr(host[2]));
  EXPECT_EQ(h0[99], 0xEE);
  EXPECT_EQ(h0[100], 0);
  EXPECT_EQ(h0[255], 155);
  EXPECT_EQ(h2[0], static_cast<u8>(412));
  EXPECT_EQ(h2[187], static_cast<u8>(599));
  EXPECT_EQ(h2[188], 0xEE);

  // From the host, against the caller's record: its count says what runs.
  u8 back[768] = {};
  hal_status_record status{};
  EXPECT_EQ(MEM_SGHostCopy(l, reinterpret_cast<uintptr_t>(back), 768, 0, kAsync,
                           reinterpret_cast<dma_completion_record*>(&status)),
            0u);
  EXPECT_TRUE(eventually([&] { return __atomic_load_n(&status.sequence_count, __ATOMIC_ACQUIRE) == 0; }));
  EXPECT_EQ(back[100], 0);
  EXPECT_EQ(back[255], 155);
  EXPECT_EQ(back[256], 0);  // the bit bucket's bytes are not read
  EXPECT_EQ(back[511], 0);
  EXPECT_EQ(back[512], static_cast<u8>(412));
  EXPECT_EQ(back[767], 0xEE);
}

}  // namespace
