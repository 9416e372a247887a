// The DMA/XOR engine's operations as they run without a cache module: what
// each one does to memory, how it counts its completion record down and
// calls the completion function, the flags that change that, and how bad
// input is reported.
#include <atomic>
#include <chrono>
#include <thread>

#include "dma_fixture.h"

namespace {

using namespace dmatest;

// Copies and XORs: the XOR works in whole 64-bit words and leaves a shorter
// tail alone; flags that name module memory or the engine change nothing
// without one, and bits the flag word does not define are ignored.
TEST_F(DmaEngine, SimpleMoveCopiesOrXorsWholeWords) {
  struct Case {
    const char* what;
    u32 flags;
    u32 length, offset;
    size_t changed;  // bytes of the destination that change
    bool xor_;
  };
  const Case cases[] = {
      {"copy", 0, 4096, 0, 4096, false},
      {"copy of 7 bytes", 0, 7, 0, 7, false},
      {"XOR of 7 bytes does nothing", 0x08, 7, 0, 0, true},
      {"XOR of 12 bytes takes one word", 0x08, 12, 0, 8, true},
      {"XOR at odd addresses", 0x08, 4096 + 5, 3, 4096, true},
      {"XOR and wait (the verify compare)", 0x4008, 1000, 0, 1000, true},
      {"module source without a module", 0x28, 520, 0, 520, true},
      {"0x402: a copy from a host address", 0x402, 300, 0, 300, false},
      {"0x6020: a copy from module memory, waited for", 0x6020, 64, 0, 64, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes src = bytes(k.length + 16, 1), dst = bytes(k.length + 16, 2);
    const Bytes before = dst;
    Record rec;
    ASSERT_EQ(HAL_API_DMA_SimpleMove(k.flags, addr(src) + k.offset, addr(dst) + k.offset, k.length, rec.dma()), 0);
    for (size_t i = 0; i < dst.size(); ++i) {
      size_t j = i - k.offset;
      bool inside = i >= k.offset && j < k.changed;
      uint8_t want = !inside ? before[i] : k.xor_ ? static_cast<uint8_t>(before[i] ^ src[i]) : src[i];
      ASSERT_EQ(dst[i], want) << "byte " << i;
    }
    EXPECT_EQ(rec.r.sequence_count, 0u);
    EXPECT_EQ(rec.completions, 1);
    EXPECT_EQ(rec.r.status, 0);
  }
}

// One operation finishes one count; the completion function runs only on
// the step to 0, and an intermediate piece (0x8000) counts nothing.
TEST_F(DmaEngine, CompletionCountsDownOnceAndCallsOnTheLastStep) {
  struct Case {
    const char* what;
    u32 flags, count;
    bool function;
    u32 count_after;
    int completions;
  };
  const Case cases[] = {
      {"the last operation", 0, 1, true, 0, 1},
      {"one of two", 0, 2, true, 1, 0},
      {"intermediate piece", 0x8000, 1, true, 1, 0},
      {"nothing outstanding", 0, 0, true, 0, 0},
      {"no completion function", 0, 1, false, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes src = bytes(64, 3), dst(64);
    Record rec(k.count, k.function);
    ASSERT_EQ(HAL_API_DMA_SimpleMove(k.flags, addr(src), addr(dst), 64, rec.dma()), 0);
    EXPECT_EQ(dst, src);
    EXPECT_EQ(rec.r.sequence_count, k.count_after);
    EXPECT_EQ(rec.completions, k.completions);
  }
  // No record at all: the move still happens.
  Bytes src = bytes(64, 4), dst(64);
  ASSERT_EQ(HAL_API_DMA_SimpleMove(0, addr(src), addr(dst), 64, nullptr), 0);
  EXPECT_EQ(dst, src);
}

// A null address touches nothing: the owner sees the error bit and its
// completion still comes, so nothing waits for good.
TEST_F(DmaEngine, NullAddressIsReportedNotFollowed) {
  Bytes buf = bytes(64, 5);
  const Bytes before = buf;
  struct Case {
    const char* what;
    u64 source, destination;
    u32 flags;
  };
  const Case cases[] = {
      {"no source", 0, addr(buf), 0},
      {"no destination", addr(buf), 0, 0},
      {"XOR without a source", 0, addr(buf), 0x08},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Record rec;
    ASSERT_EQ(HAL_API_DMA_SimpleMove(k.flags, k.source, k.destination, 64, rec.dma()), 0);
    EXPECT_EQ(rec.r.status, HAL_STATUS_DMA_ERROR);
    EXPECT_EQ(rec.completions, 1);
    EXPECT_EQ(buf, before);
  }
  EXPECT_TRUE(klog_has("nrd: HAL_API_DMA_SimpleMove: Address of 0!!!"));

  Record rec;
  ASSERT_EQ(HAL_API_DMA_MulticastMove(0x08, addr(buf), addr(buf) + 8, 0, 32, rec.dma()), 0);
  EXPECT_EQ(rec.r.status, HAL_STATUS_DMA_ERROR);
  EXPECT_EQ(rec.completions, 1);
  EXPECT_EQ(buf, before);
}

// The multicast forms, each counted once: the XOR of two strips into one
// destination (as the parity completion asks), the multicast XOR, and the
// plain copy to two places. Both XOR flags at once are refused untouched.
TEST_F(DmaEngine, MulticastMoveForms) {
  const size_t n = 2048 + 24;
  struct Case {
    const char* what;
    u32 flags;
  };
  for (const Case& k : {Case{"XOR of two sources", 0x0A}, Case{"multicast XOR", 0x80}, Case{"two copies", 0}}) {
    SCOPED_TRACE(k.what);
    Bytes s = bytes(n, 6), d1 = bytes(n, 7), d2 = bytes(n, 8);
    const Bytes d1_before = d1, d2_before = d2;
    Record rec;
    ASSERT_EQ(HAL_API_DMA_MulticastMove(k.flags, addr(s), addr(d1), addr(d2), static_cast<u32>(n), rec.dma()), 0);
    if (k.flags & 0x08) {
      EXPECT_EQ(d1, xored(xored(d1_before, s, n), d2_before, n));
      EXPECT_EQ(d2, d2_before);
    } else if (k.flags & 0x80) {
      EXPECT_EQ(d1, s);
      EXPECT_EQ(d2, xored(d2_before, s, n));
    } else {
      EXPECT_EQ(d1, s);
      EXPECT_EQ(d2, s);
    }
    EXPECT_EQ(rec.r.sequence_count, 0u);
    EXPECT_EQ(rec.completions, 1);
  }

  Bytes s = bytes(64, 9), d1 = bytes(64, 10), d2 = bytes(64, 11);
  const Bytes d1_before = d1, d2_before = d2;
  Record rec;
  EXPECT_NE(HAL_API_DMA_MulticastMove(0x88, addr(s), addr(d1), addr(d2), 64, rec.dma()), 0);
  EXPECT_TRUE(klog_has("HAL_API_DMA_MulticastMove: unsupported req"));
  EXPECT_EQ(d1, d1_before);
  EXPECT_EQ(d2, d2_before);
  EXPECT_EQ(rec.r.sequence_count, 1u);
  EXPECT_EQ(rec.r.status, 0);
  EXPECT_EQ(rec.completions, 0);
}

// Fills store the 128-bit pattern with the second argument first; a zero
// pattern clears any length. The processor's fill counts the record down
// without calling its completion function.
TEST_F(DmaEngine, PatternFillStoresThePatternAndOnlyCounts) {
  Bytes buf = bytes(48, 12);
  Record rec;
  ASSERT_EQ(HAL_API_DMA_PatternFill(0, 0x0706050403020100ull, 0x1111111111111111ull, addr(buf), 32, rec.dma()), 0);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(buf[i], (i % 16) < 8 ? i % 16 : 0x11) << "byte " << i;
  EXPECT_EQ(buf[32], bytes(48, 12)[32]) << "nothing past the length";
  EXPECT_EQ(rec.r.sequence_count, 0u);
  EXPECT_EQ(rec.completions, 0);

  Bytes odd = bytes(40, 13);
  Record zero;
  ASSERT_EQ(HAL_API_DMA_PatternFill(0, 0, 0, addr(odd), 24, zero.dma()), 0);
  EXPECT_EQ(Bytes(odd.begin(), odd.begin() + 24), Bytes(24, 0));
  EXPECT_EQ(odd[24], bytes(40, 13)[24]);
  EXPECT_EQ(zero.r.sequence_count, 0u);
}

// Checks compare every 16-byte unit; a mismatch sets the error bit; the
// completion function runs either way.
TEST_F(DmaEngine, PatternCheckFindsAMismatchAnywhere) {
  const u64 w0 = 0x0123456789ABCDEFull, w1 = 0xFEDCBA9876543210ull;
  const u32 length = 8192;
  for (long bad : {-1L, 0L, 15L, 4096L + 9, static_cast<long>(length) - 1}) {
    SCOPED_TRACE(bad);
    Bytes buf(length);
    Record fill(1, false);
    ASSERT_EQ(HAL_API_DMA_PatternFill(0, w1, w0, addr(buf), length, fill.dma()), 0);
    if (bad >= 0) buf[static_cast<size_t>(bad)] ^= 0x40;
    Record rec;
    ASSERT_EQ(HAL_API_DMA_PatternCheck(0, w1, w0, addr(buf), length, rec.dma()), 0);
    EXPECT_EQ(rec.r.status, bad < 0 ? 0 : HAL_STATUS_DMA_ERROR);
    EXPECT_EQ(rec.completions, 1);
  }
}

TEST_F(DmaEngine, ZeroCheckFindsOneNonZeroByte) {
  const u32 length = 4096;
  for (long at : {-1L, 0L, 511L, 2049L, static_cast<long>(length) - 1}) {
    SCOPED_TRACE(at);
    Bytes buf(length);
    if (at >= 0) buf[static_cast<size_t>(at)] = 0x01;
    EXPECT_EQ(XOR_ZeroCheck(addr(buf), length, 0), at < 0 ? 1 : 0);
    // The same with the global lock held.
    OS_int_global_disable();
    EXPECT_EQ(XOR_ZeroCheck(addr(buf), length, 0), at < 0 ? 1 : 0);
    OS_int_global_enable();
  }
  EXPECT_EQ(XOR_ZeroCheck(0, length, 0), 0) << "no buffer is not a zero buffer";
}

// A non-zero pattern fill, and any check, must cover whole 16-byte units:
// 24 bytes stop the firmware. One stop per process, so one operation each.
using PatternOp = int (*)(u32, u64, u64, u64, u32, dma_completion_record*);
class PartUnit : public DmaEngine, public testing::WithParamInterface<PatternOp> {};

TEST_P(PartUnit, StopsTheFirmware) {
  Bytes buf(32);
  EXPECT_EQ(lockup_of([&] {
              Record rec;
              GetParam()(0, 1, 1, addr(buf), 24, rec.dma());
            }),
            static_cast<u32>(HAL_BAD_DMA_CDB));
}
INSTANTIATE_TEST_SUITE_P(Pattern, PartUnit, testing::Values(HAL_API_DMA_PatternFill, HAL_API_DMA_PatternCheck));

// 0x4000 returns only when the record's count is 0, however many
// operations that takes; the zero fill asks for it when its caller holds
// the global lock.
TEST_F(DmaEngine, WaitFlagReturnsOnlyWhenTheCountIsZero) {
  Bytes a = bytes(256, 14), b(256), c(256);
  Record rec(2);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    HAL_API_DMA_SimpleMove(0x4000, addr(a), addr(b), 256, rec.dma());
    returned = true;
  });
  // The waiter cannot return while the second operation is outstanding.
  // Its first operation is awaited in real time: it needs the waiter's
  // thread, not firmware time, and firmware time could run out while the
  // host kept that thread off its processor. (The waiter spins outside the
  // machine, so firmware time still moves for the sleep below.)
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (__atomic_load_n(&rec.r.sequence_count, __ATOMIC_ACQUIRE) != 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_EQ(__atomic_load_n(&rec.r.sequence_count, __ATOMIC_ACQUIRE), 1);
  kernel_->sleep(5);
  EXPECT_FALSE(returned);
  ASSERT_EQ(HAL_API_DMA_SimpleMove(0, addr(a), addr(c), 256, rec.dma()), 0);
  waiter.join();
  EXPECT_EQ(b, a);
  EXPECT_EQ(c, a);
  EXPECT_EQ(rec.completions, 1);

  Bytes z = bytes(512, 15);
  Record fill;
  OS_int_global_disable();
  ASSERT_EQ(XOR_ZeroFill(addr(z), 512, fill.dma(), 0), 0);
  OS_int_global_enable();
  EXPECT_EQ(fill.r.sequence_count, 0u);
  EXPECT_EQ(z, Bytes(512, 0));
}

// The XOR parity operation: the destination becomes the XOR of total /
// block sources, laid one after another in one entry or taken from a list
// whose entries a source may span.
TEST_F(DmaEngine, XorParityCombinesEverySource) {
  const u32 block = 1024;
  Bytes strips = bytes(3 * block, 16);
  Bytes want(block);
  for (u32 i = 0; i < 3 * block; ++i) want[i % block] ^= strips[i];

  struct Case {
    const char* what;
    std::vector<std::pair<u32, u32>> entries;  // offset, length into `strips`
  };
  const Case cases[] = {
      {"one entry, sources at 0, 1 and 2 blocks", {{0, 3 * block}}},
      {"one entry per source", {{0, block}, {block, block}, {2 * block, block}}},
      {"sources spanning entries", {{0, 100}, {100, 1500}, {1600, 8}, {1608, 3 * block - 1608}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<dma_sg_entry> src;
    for (auto [off, len] : k.entries) {
      u64 a = addr(strips) + off;
      src.push_back({static_cast<u32>(a), static_cast<u32>(a >> 32), len, {}, 0});
    }
    Bytes parity = bytes(block, 17);
    u64 p = addr(parity);
    dma_sg_entry dst{static_cast<u32>(p), static_cast<u32>(p >> 32), block, {}, 0};
    Record rec;
    dma_cdb_request q{DMA_OP_XOR_PARITY, 0, 3 * block, static_cast<u16>(src.size()), src.data(), 1, &dst, rec.dma(),
                      block};
    ASSERT_EQ(HAL_API_DMA_SendCDB(&q), 0);
    EXPECT_EQ(parity, want);
    EXPECT_EQ(rec.r.status, 0);
    EXPECT_EQ(rec.completions, 1);
  }
}

// A scatter-gather move by the processor: the host side is the host
// command named in the record, buffer n for its list's entry n; the pieces
// follow the smaller of the two current entries.
TEST_F(DmaEngine, ScatterGatherMoveReachesTheHostCommandsBuffers) {
  CommandList_struct* c = host_block();
  // The block is tagged by its own address.
  auto* block = reinterpret_cast<zknrd_command_block*>(static_cast<uintptr_t>(u64{c->TagUpper} << 32 | c->TagLower));
  Bytes host0 = bytes(1000, 18), host1 = bytes(3000, 19);
  block->buf_vaddr[0] = host0.data();
  block->buf_vaddr[1] = host1.data();
  listbuff command{};
  command.command = c;
  auto entry = [](const void* p, u32 len) {
    u64 a = addr(p);
    return dma_sg_entry{static_cast<u32>(a), static_cast<u32>(a >> 32), len, {}, 0};
  };

  // Host to local: 4000 bytes into three local pieces of other sizes.
  Bytes local(4000);
  std::vector<dma_sg_entry> host_list = {entry(nullptr, 1000), entry(nullptr, 3000)};
  std::vector<dma_sg_entry> local_list = {entry(local.data(), 1500), entry(local.data() + 1500, 500),
                                          entry(local.data() + 2000, 2000)};
  Record rec;
  rec.r.host_command = &command;
  dma_cdb_request in{DMA_OP_SG_MOVE, DMA_CDB_FROM_HOST, 4000, 2, host_list.data(), 3, local_list.data(), rec.dma(), 0};
  ASSERT_EQ(HAL_API_DMA_SendCDB(&in), 0);
  Bytes want = host0;
  want.insert(want.end(), host1.begin(), host1.end());
  EXPECT_EQ(local, want);
  EXPECT_EQ(rec.r.status, 0);
  EXPECT_EQ(rec.completions, 1);

  // Local to host, 3500 of the 4000 bytes.
  Bytes fresh = bytes(4000, 20);
  std::vector<dma_sg_entry> from = {entry(fresh.data(), 4000)};
  Record out;
  out.r.host_command = &command;
  dma_cdb_request back{DMA_OP_SG_MOVE, DMA_CDB_TO_HOST, 3500, 1, from.data(), 2, host_list.data(), out.dma(), 0};
  ASSERT_EQ(HAL_API_DMA_SendCDB(&back), 0);
  EXPECT_EQ(host0, Bytes(fresh.begin(), fresh.begin() + 1000));
  EXPECT_EQ(Bytes(host1.begin(), host1.begin() + 2500), Bytes(fresh.begin() + 1000, fresh.begin() + 3500));
  EXPECT_EQ(host1[2500], bytes(3000, 19)[2500]);
  EXPECT_EQ(out.completions, 1);

  // Lists shorter than the total, or no host command: the error bit, and
  // the completion still comes.
  struct Case {
    const char* what;
    u32 total;
    listbuff* command;
  };
  for (const Case& k : {Case{"lists too short", 5000, &command}, Case{"no host command", 100, nullptr}}) {
    SCOPED_TRACE(k.what);
    Record bad;
    bad.r.host_command = k.command;
    dma_cdb_request q{DMA_OP_SG_MOVE, DMA_CDB_FROM_HOST, k.total, 2, host_list.data(), 3, local_list.data(), bad.dma(), 0};
    ASSERT_EQ(HAL_API_DMA_SendCDB(&q), 0);
    EXPECT_EQ(bad.r.status, HAL_STATUS_DMA_ERROR);
    EXPECT_EQ(bad.completions, 1);
  }
}

// What cannot start says so and leaves the record alone: an unknown
// scatter-gather operation, and the LFSR operations, which only the engine
// has.
TEST_F(DmaEngine, RefusedOperationsLeaveTheRecordAlone) {
  Bytes buf(64);
  Record rec;
  dma_cdb_request q{2, 0, 64, 0, nullptr, 0, nullptr, rec.dma(), 0};
  EXPECT_NE(HAL_API_DMA_SendCDB(&q), 0);
  EXPECT_TRUE(klog_has("HAL_API_DMA_SendCDB: Invalid opcode 0x2"));
  using lfsr = int (*)(u32, u64, u64, u64, u32, dma_completion_record*);
  for (lfsr f : {HAL_API_DMA_LFSRFill, HAL_API_DMA_LFSRCheck, HAL_API_DMA_LFSRFillInv, HAL_API_DMA_LFSRCheckInv})
    EXPECT_NE(f(0x4040, 1, 2, addr(buf), 64, rec.dma()), 0);
  EXPECT_EQ(rec.r.sequence_count, 1u);
  EXPECT_EQ(rec.r.status, 0);
  EXPECT_EQ(rec.completions, 0);
  EXPECT_EQ(buf, Bytes(64, 0));
}

// The memory call-outs: kind 0 from general memory, kind 1 from the memory
// shared with the host, nothing else.
TEST_F(DmaEngine, MemoryCallOutsKnowTwoKinds) {
  hal_co_table table{};
  HAL_CO_Init(&table);
  u32 shared = MEM_Avail(MEM_POOL_SHRAM);
  void* a = table.alloc(0, 256);
  void* b = table.alloc(1, 256);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_LT(MEM_Avail(MEM_POOL_SHRAM), shared);
  EXPECT_EQ(table.alloc(2, 256), nullptr);
  table.free(0, a);
  table.free(1, b);
  EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), shared);
}

}  // namespace
