// The DMA/XOR engine of the cache module, driven as the firmware drives it
// on a machine with the module: every operation on module memory checked
// against what the module's memory then holds, the descriptor ring and the
// completion queue over many operations, the interrupts that deliver
// completions, and the engine's errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hal_marlow/hal_ram.h"
#include "halapi/ecc.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_engine.h"
#include "project_marlow/lockup.h"
#include "resource/mem.h"
#include "support/cache_fixture.h"
#include "tasks/task.h"

namespace {

using zktest::cache_machine;
using zktest::CacheModuleTest;
using Bytes = std::vector<uint8_t>;

// The firmware's LFSR stream, computed here on its own: four 32-bit lanes
// interleaved word by word, each stepping x -> (x >> 1) | ((b0^b1^b2^b22) << 31).
Bytes lfsr_bytes(uint32_t s0, uint32_t s1, uint32_t s2, uint32_t s3, size_t n, bool inverted) {
  uint32_t lane[4] = {s0, s1, s2, s3};
  Bytes out(n);
  for (size_t w = 0; w * 4 < n; ++w) {
    uint32_t& x = lane[w % 4];
    uint32_t v = inverted ? ~x : x;
    memcpy(&out[w * 4], &v, 4);
    uint32_t b = ((x >> 0) ^ (x >> 1) ^ (x >> 2) ^ (x >> 22)) & 1u;
    x = (x >> 1) | (b << 31);
  }
  return out;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 37 + i * 11 + (i >> 7));
  return b;
}

struct Record {
  hal_status_record r{};
  int completions = 0;
  static void done(void* record) { ++static_cast<Record*>(record)->completions; }
  explicit Record(u32 count = 1) {
    r.sequence_count = count;
    r.callback = done;
  }
  dma_completion_record* dma() { return as_dma_record(&r); }
  u32 count() const { return __atomic_load_n(&r.sequence_count, __ATOMIC_ACQUIRE); }
};

class DmaEngineSystem : public CacheModuleTest {
 protected:
  void SetUp() override { ASSERT_EQ(boot_with(cache_machine()), 0); }

  // Host memory the engine reaches (shared with the host, pool 1).
  u8* host(size_t n) {
    auto* p = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, static_cast<u32>(n)));
    blocks_.push_back(p);
    return p;
  }
  void TearDown() override {
    for (u8* p : blocks_) __mem_free(MEM_POOL_SHRAM, p);
    CacheModuleTest::TearDown();
  }
  static u64 va(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  static u64 bus(const void* p) { return OS_GetPhysicalAddress(p); }
  u64 module(u64 offset) { return wcxc_ram_start + offset; }
  // The module's memory as the device holds it.
  Bytes memory(u64 offset, size_t n) {
    Bytes out;
    EXPECT_TRUE(asic().with_dma([&](zksim::DmaEngine& e) { return e.read_memory(offset, n, &out); }));
    return out;
  }
  void put_memory(u64 offset, const Bytes& b) {
    auto* p = static_cast<u8*>(kernel().arena().ptr(wcxc_ram_start + offset));
    memcpy(p, b.data(), b.size());
  }
  bool finished(Record& r) {
    return eventually([&] { return r.count() == 0; });
  }
  static dma_sg_entry entry(u64 address, u32 length, bool module = false) {
    dma_sg_entry e{};
    e.address_low = static_cast<u32>(address);
    e.address_high = static_cast<u32>(address >> 32);
    e.length = length;
    if (module) e.zero[0] = DMA_SG_ENTRY_MODULE;
    return e;
  }

  std::vector<u8*> blocks_;
};

TEST_F(DmaEngineSystem, EveryOperationOnModuleMemory) {
  constexpr u32 n = 4096;
  const u64 m = 1 << 20;  // module offsets used here

  // Moves in and out.
  Bytes a = pattern(n, 1);
  u8* h = host(n);
  memcpy(h, a.data(), n);
  Record in;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_DEST_MODULE | DMA_WAIT, va(h), module(m), n, in.dma()), 0);
  EXPECT_EQ(in.r.status, 0);
  EXPECT_EQ(in.completions, 1);
  EXPECT_EQ(memory(m, n), a);
  u8* back = host(n);
  Record out;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_SRC_MODULE | DMA_WAIT, module(m), va(back), n, out.dma()), 0);
  EXPECT_EQ(Bytes(back, back + n), a);
  // cachemem shows the same bytes.
  char shown[32];
  snprintf(shown, sizeof shown, "%02x %02x %02x %02x\n", a[0], a[1], a[2], a[3]);
  EXPECT_EQ(run("cachemem 1048576 4"), shown);

  // XOR of module memory into host memory.
  Bytes b = pattern(n, 2);
  u8* x = host(n);
  memcpy(x, b.data(), n);
  Record xr;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_XOR | DMA_SRC_MODULE | DMA_WAIT, module(m), va(x), n, xr.dma()), 0);
  for (u32 i = 0; i < n; ++i) ASSERT_EQ(x[i], a[i] ^ b[i]) << i;

  // The three multicast forms (sent without waiting).
  u8* d1 = host(n);
  u8* d2 = host(n);
  memset(d1, 0, n);
  memcpy(d2, b.data(), n);
  Record mc;
  ASSERT_EQ(HAL_API_DMA_MulticastMove(DMA_SRC_MODULE, module(m), va(d1), va(d2), n, mc.dma()), 0);
  ASSERT_TRUE(finished(mc));
  EXPECT_EQ(Bytes(d1, d1 + n), a);
  EXPECT_EQ(Bytes(d2, d2 + n), a);
  memset(d1, 0, n);
  memcpy(d2, b.data(), n);
  Record mx;
  ASSERT_EQ(HAL_API_DMA_MulticastMove(DMA_SRC_MODULE | DMA_MULTICAST_XOR, module(m), va(d1), va(d2), n, mx.dma()), 0);
  ASSERT_TRUE(finished(mx));
  EXPECT_EQ(Bytes(d1, d1 + n), a);
  for (u32 i = 0; i < n; ++i) ASSERT_EQ(d2[i], a[i] ^ b[i]) << i;
  Bytes c = pattern(n, 3);
  memcpy(d1, c.data(), n);
  memcpy(d2, b.data(), n);
  Record px;
  ASSERT_EQ(HAL_API_DMA_MulticastMove(DMA_SRC_MODULE | DMA_XOR, module(m), va(d1), va(d2), n, px.dma()), 0);
  ASSERT_TRUE(finished(px));
  for (u32 i = 0; i < n; ++i) ASSERT_EQ(d1[i], a[i] ^ b[i] ^ c[i]) << i;

  // Scatter-gather moves: short lists piece by piece, long lists in one CDB.
  for (u16 pieces : {2, 5}) {
    SCOPED_TRACE(pieces);
    Bytes src = pattern(n, static_cast<uint8_t>(10 + pieces));
    u8* hs = host(n);
    memcpy(hs, src.data(), n);
    std::vector<dma_sg_entry> hl, ml;
    u32 size = n / pieces / 16 * 16;
    for (u16 i = 0; i < pieces; ++i) {
      u32 len = i + 1 == pieces ? n - size * i : size;
      hl.push_back(entry(bus(hs + size * i), len));
      // Module pieces out of order, so a wrong walk shows.
      ml.push_back(entry(module(2 * m + static_cast<u64>(pieces - 1 - i) * 8192), len, true));
    }
    Record sg(1);
    dma_cdb_request q{DMA_OP_SG_MOVE, DMA_CDB_FROM_HOST | DMA_CDB_ENGINE_DEST, n, pieces, hl.data(), pieces,
                      ml.data(), sg.dma(), 0};
    ASSERT_EQ(HAL_API_DMA_SendCDB(&q), 0);
    ASSERT_TRUE(finished(sg));
    EXPECT_EQ(sg.completions, 1);
    EXPECT_EQ(sg.r.status, 0);
    for (u16 i = 0; i < pieces; ++i) {
      u32 len = hl[i].length;
      EXPECT_EQ(memory(2 * m + static_cast<u64>(pieces - 1 - i) * 8192, len), Bytes(src.begin() + size * i, src.begin() + size * i + len));
    }
    u8* hb = host(n);
    memset(hb, 0, n);
    for (u16 i = 0; i < pieces; ++i) hl[i] = entry(bus(hb + size * i), hl[i].length);
    Record sb(1);
    dma_cdb_request r{DMA_OP_SG_MOVE, DMA_CDB_TO_HOST | DMA_CDB_ENGINE_SRC, n, pieces, ml.data(), pieces, hl.data(),
                      sb.dma(), 0};
    ASSERT_EQ(HAL_API_DMA_SendCDB(&r), 0);
    ASSERT_TRUE(finished(sb));
    EXPECT_EQ(Bytes(hb, hb + n), src);
  }

  // A read whose source list mixes module entries (marked) with host
  // entries given by their firmware address goes piece by piece.
  {
    Bytes part1 = pattern(1024, 21), part2 = pattern(1024, 22);
    put_memory(6 * m, part1);
    u8* hv = host(1024);
    memcpy(hv, part2.data(), 1024);
    std::vector<dma_sg_entry> src = {entry(module(6 * m), 1024, true), entry(va(hv), 1024)};
    u8* hb = host(2048);
    memset(hb, 0, 2048);
    dma_sg_entry dst = entry(bus(hb), 2048);
    Record mixed;
    dma_cdb_request q{DMA_OP_SG_MOVE, DMA_CDB_TO_HOST | DMA_CDB_ENGINE_SRC | DMA_CDB_MIXED, 2048, 2, src.data(), 1,
                      &dst, mixed.dma(), 0};
    ASSERT_EQ(HAL_API_DMA_SendCDB(&q), 0);
    ASSERT_TRUE(finished(mixed));
    EXPECT_EQ(mixed.completions, 1);
    EXPECT_EQ(mixed.r.status, 0);
    EXPECT_EQ(Bytes(hb, hb + 1024), part1);
    EXPECT_EQ(Bytes(hb + 1024, hb + 2048), part2);
  }

  // XOR parity of three blocks: contiguous, then spread over entries that
  // split the blocks.
  constexpr u32 blk = 1024;
  Bytes s3 = pattern(3 * blk, 7);
  put_memory(3 * m, s3);
  Bytes want(blk);
  for (u32 i = 0; i < blk; ++i) want[i] = s3[i] ^ s3[blk + i] ^ s3[2 * blk + i];
  u8* par = host(blk);
  dma_sg_entry one = entry(module(3 * m), 3 * blk, true);
  dma_sg_entry pd = entry(bus(par), blk);
  Record xp;
  dma_cdb_request xq{DMA_OP_XOR_PARITY, 0, 3 * blk, 1, &one, 1, &pd, xp.dma(), blk};
  ASSERT_EQ(HAL_API_DMA_SendCDB(&xq), 0);
  ASSERT_TRUE(finished(xp));
  EXPECT_EQ(Bytes(par, par + blk), want);
  std::vector<dma_sg_entry> split = {entry(module(3 * m), 1536, true), entry(module(3 * m + 1536), 512, true),
                                     entry(module(3 * m + 2048), 1024, true)};
  memset(par, 0, blk);
  Record xs;
  dma_cdb_request xsq{DMA_OP_XOR_PARITY, 0, 3 * blk, 3, split.data(), 1, &pd, xs.dma(), blk};
  ASSERT_EQ(HAL_API_DMA_SendCDB(&xsq), 0);
  ASSERT_TRUE(finished(xs));
  EXPECT_EQ(Bytes(par, par + blk), want);

  // More sources than a CDB holds: nothing is sent, the record ends with
  // the error bit.
  Record many;
  dma_cdb_request mq{DMA_OP_XOR_PARITY, 0, 9 * 128, 1, &one, 1, &pd, many.dma(), 128};
  ASSERT_EQ(HAL_API_DMA_SendCDB(&mq), 0);
  EXPECT_EQ(many.r.status, HAL_STATUS_DMA_ERROR);
  EXPECT_EQ(many.completions, 1);
  // Lists that end before the sources do: the same.
  Record shortl;
  dma_cdb_request sq{DMA_OP_XOR_PARITY, 0, 3 * 128, 2, split.data(), 1, &pd, shortl.dma(), 1024};
  sq.total_length = 4 * 1024;
  ASSERT_EQ(HAL_API_DMA_SendCDB(&sq), 0);
  EXPECT_EQ(shortl.r.status, HAL_STATUS_DMA_ERROR);
  EXPECT_EQ(shortl.completions, 1);

  // Pattern fill and check.
  const u64 p1 = 0x0123456789ABCDEFull, p2 = 0xFEDCBA9876543210ull;
  Record pf;
  ASSERT_EQ(HAL_API_DMA_PatternFill(DMA_DEST_MODULE | DMA_WAIT, p1, p2, module(4 * m), n, pf.dma()), 0);
  Bytes filled = memory(4 * m, n);
  for (u32 i = 0; i < n; i += 16) {
    ASSERT_EQ(memcmp(&filled[i], &p1, 8), 0) << i;
    ASSERT_EQ(memcmp(&filled[i + 8], &p2, 8), 0) << i;
  }
  Record pc;
  ASSERT_EQ(HAL_API_DMA_PatternCheck(DMA_SRC_MODULE | DMA_WAIT, p1, p2, module(4 * m), n, pc.dma()), 0);
  EXPECT_EQ(pc.r.status, 0);
  EXPECT_EQ(pc.completions, 1);  // once: from the completion, not again after the wait
  Record pm;
  ASSERT_EQ(HAL_API_DMA_PatternCheck(DMA_SRC_MODULE | DMA_WAIT, p2, p1, module(4 * m), n, pm.dma()), 0);
  EXPECT_EQ(pm.r.status, HAL_STATUS_DMA_ERROR);
  EXPECT_EQ(pm.completions, 1);

  // LFSR fill and check with the memory test's first seeds, plain and
  // inverted, against the stream computed here.
  const uint32_t s0 = 0xBDF67899, s1 = 0xAB196390, s2 = 0x99112345, s3w = 0x19283746;
  const u64 seed1 = static_cast<u64>(s1) << 32 | s0, seed2 = static_cast<u64>(s3w) << 32 | s2;
  constexpr u32 ln = 65536;
  for (bool inv : {false, true}) {
    SCOPED_TRACE(inv);
    Record lf;
    auto fill = inv ? HAL_API_DMA_LFSRFillInv : HAL_API_DMA_LFSRFill;
    auto check = inv ? HAL_API_DMA_LFSRCheckInv : HAL_API_DMA_LFSRCheck;
    ASSERT_EQ(fill(0x4040, seed1, seed2, module(5 * m), ln, lf.dma()), 0);
    EXPECT_EQ(memory(5 * m, ln), lfsr_bytes(s0, s1, s2, s3w, ln, inv));
    Record lc;
    ASSERT_EQ(check(0x4020, seed1, seed2, module(5 * m), ln, lc.dma()), 0);
    EXPECT_EQ(lc.r.status, 0);
    Record other;
    ASSERT_EQ(check(0x4020, seed2, seed1, module(5 * m), ln, other.dma()), 0);
    EXPECT_EQ(other.r.status, HAL_STATUS_DMA_ERROR);
  }

  // A move to the no-destination marker reads its source and writes nothing.
  Bytes before = memory(m, n);
  Record nop;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_SRC_MODULE | DMA_WAIT, module(m), 0xFFFFFFFFull, n, nop.dma()), 0);
  EXPECT_EQ(nop.r.status, 0);
  EXPECT_EQ(memory(m, n), before);

  // A host address with no bus address is never sent: the record ends with
  // the error bit and its completion runs once.
  Record bad;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_DEST_MODULE | DMA_WAIT, 0, module(m), n, bad.dma()), 0);
  EXPECT_EQ(bad.r.status, HAL_STATUS_DMA_ERROR);
  EXPECT_EQ(bad.completions, 1);
  EXPECT_EQ(memory(m, n), before);
}

TEST_F(DmaEngineSystem, AnEngineErrorMarksTheNextOperationsRecord) {
  u8* h = host(512);
  EXPECT_EQ(run("dma error 1"), "ok\n");
  Record failed;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_DEST_MODULE | DMA_WAIT, va(h), module(0), 512, failed.dma()), 0);
  EXPECT_EQ(failed.r.status, 0x20);
  EXPECT_EQ(failed.completions, 1);
  Record next;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_DEST_MODULE | DMA_WAIT, va(h), module(0), 512, next.dma()), 0);
  EXPECT_EQ(next.r.status, 0);
  EXPECT_NE(run("machine").find(" failed 1\n"), std::string::npos);
  EXPECT_EQ(run("dma clear"), "ok\n");
}

// A completion entry whose CDB has no address in the firmware's memory is
// reported and skipped: nothing is dereferenced, the queue goes on.
TEST_F(DmaEngineSystem, ACompletionNamingNoCdbIsSkipped) {
  uint64_t seq = mark();
  OS_int_global_disable();
  u64* slot = last_completion_q_virt_ptr;
  u32 depth = QDepth;
  ++QDepth;
  *slot = 0x1000 | static_cast<u64>(curr_dma_pass) << 4;
  HAL_DMA_HWInterrupt();
  EXPECT_EQ(QDepth, depth);
  EXPECT_EQ(last_completion_q_virt_ptr, slot + 1);
  OS_int_global_enable();
  EXPECT_TRUE(has_since(seq, "DEBUG ASSERT: CDB file="));
  EXPECT_EQ(current_lockup_code, 0u);
}

// Many operations wrap the completion queue; completions reach the
// firmware through the interrupt alone (nobody waits here).
struct Delivery {
  const char* name;
  bool msix;
};

class CompletionDelivery : public CacheModuleTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(CompletionDelivery, WrapsTheQueueThroughTheInterrupt) {
  zkhost::SimOptions o = cache_machine();
  o.machine.cache_msix = GetParam().msix;
  ASSERT_EQ(boot_with(o), 0);
  auto* h = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, 64));
  u64 before = 0;
  asic().with_dma([&](zksim::DmaEngine& e) { before = e.cdbs_completed(); });
  constexpr int kOps = 2100;
  for (int i = 0; i < kOps; ++i) {
    Record r;
    h[0] = static_cast<u8>(i);
    ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_DEST_MODULE, reinterpret_cast<uintptr_t>(h), wcxc_ram_start + 64 * (i % 64),
                                     64, r.dma()),
              0);
    ASSERT_TRUE(eventually([&] { return r.count() == 0; })) << i;
    ASSERT_EQ(r.completions, 1);
  }
  EXPECT_EQ(current_lockup_code, 0u);
  u64 done = 0;
  asic().with_dma([&](zksim::DmaEngine& e) { done = e.cdbs_completed(); });
  EXPECT_EQ(done - before, static_cast<u64>(kOps));
  OS_int_global_disable();
  EXPECT_EQ(QDepth, 0u);
  EXPECT_EQ(CDBFreeCount, DMA_CDB_COUNT - 1);  // the last CDB stays out for its link
  // Boot's three operations and these: past one whole pass of the queue.
  ASSERT_GT(done, DMA_CDB_COUNT);
  EXPECT_EQ(curr_dma_pass, (done / DMA_CDB_COUNT) % 2 ? 0u : 1u);
  EXPECT_EQ(last_completion_q_virt_ptr, completion_q_virt_start_addr + done % DMA_CDB_COUNT);
  OS_int_global_enable();
  // The line's handler reads and acknowledges the status; entry 0 is the
  // completion's own vector and leaves it alone.
  EXPECT_EQ(asic().status() & 1, GetParam().msix ? 1u : 0u);
  __mem_free(MEM_POOL_SHRAM, h);
}

INSTANTIATE_TEST_SUITE_P(Vectors, CompletionDelivery,
                         ::testing::Values(Delivery{"msix_entry_0", true}, Delivery{"line", false}),
                         [](const auto& i) { return std::string(i.param.name); });

// A bit stuck at 1 in the module's memory: the engine's check finds it, and
// cachemem shows it.
TEST_F(DmaEngineSystem, AStuckBitFailsTheChecks) {
  const u64 at = 0x300000;
  Record fill;
  ASSERT_EQ(HAL_API_DMA_PatternFill(DMA_DEST_MODULE | DMA_WAIT, 0, 0, module(at), 256, fill.dma()), 0);
  Record clean;
  ASSERT_EQ(HAL_API_DMA_PatternCheck(DMA_SRC_MODULE | DMA_WAIT, 0, 0, module(at), 256, clean.dma()), 0);
  EXPECT_EQ(clean.r.status, 0);
  EXPECT_EQ(run("cachemem-fault stuck 0x300021 2"), "ok\n");
  Record refill;
  ASSERT_EQ(HAL_API_DMA_PatternFill(DMA_DEST_MODULE | DMA_WAIT, 0, 0, module(at), 256, refill.dma()), 0);
  Record stuck;
  ASSERT_EQ(HAL_API_DMA_PatternCheck(DMA_SRC_MODULE | DMA_WAIT, 0, 0, module(at), 256, stuck.dma()), 0);
  EXPECT_EQ(stuck.r.status, HAL_STATUS_DMA_ERROR);
  EXPECT_EQ(run("cachemem 0x300020 3"), "00 04 00\n");
  EXPECT_EQ(run("cachemem-fault clear"), "ok\n");
}

// With the global lock held nothing else takes completions: a sender that
// finds the pool empty takes them itself instead of waiting for a tick.
TEST_F(DmaEngineSystem, AnEmptyPoolIsRefilledFromTheQueue) {
  u8* h = host(64);
  std::vector<Record> records(2100);
  OS_int_global_disable();
  for (auto& r : records)
    ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_DEST_MODULE, va(h), module(0), 64, r.dma()), 0);
  HAL_DMA_HWInterrupt();
  OS_int_global_enable();
  for (auto& r : records) {
    EXPECT_EQ(r.count(), 0u);
    EXPECT_EQ(r.completions, 1);
  }
}

// Before start-up has completed, an uncorrectable read marks the memory
// test; a move to the no-destination marker still reads its source.
TEST_F(DmaEngineSystem, ANoDestinationMoveReadsItsSource) {
  ASSERT_TRUE(eventually([] { return startup_complete != 0; }));
  startup_complete = 0;
  EXPECT_EQ(run("cachemem-fault poison 0x200010"), "ok\n");
  Record r;
  ASSERT_EQ(HAL_API_DMA_SimpleMove(DMA_SRC_MODULE | DMA_WAIT, module(0x200000), 0xFFFFFFFFull, 64, r.dma()), 0);
  EXPECT_EQ(r.r.status, HAL_STATUS_DMA_ERROR);
  ASSERT_TRUE(eventually([] { return uncorrectable_ecc_messages == 1; }));
  kernel().irq().drain();
  EXPECT_EQ(mem_ecc_test_status & 1, 1u);
  EXPECT_TRUE(klog_has("Single Uncorrectable ECC Error: Status=0x00000002 Addr=0x00200010"));
  EXPECT_EQ(current_lockup_code, 0u);
  EXPECT_EQ(run("cachemem-fault clear"), "ok\n");
}

// An uncorrectable error where the engine reads, after start-up, stops the
// machine; cachemem only looks and raises nothing.
TEST_F(DmaEngineSystem, APoisonedReadAfterStartUpStopsTheMachine) {
  ASSERT_TRUE(eventually([] { return startup_complete != 0; }));
  EXPECT_EQ(run("cachemem-fault poison 0x100040"), "ok\n");
  EXPECT_EQ(run("cachemem 0x100040 4").size(), 12u);
  kernel().irq().drain();
  EXPECT_EQ(uncorrectable_ecc_messages, 0u);
  // Sent without waiting: the stop may take the global lock before the
  // completion is taken.
  u8* h = host(512);
  static Record r;
  HAL_API_DMA_SimpleMove(DMA_SRC_MODULE, module(0x100000), va(h), 512, r.dma());
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
  EXPECT_TRUE(klog_has("Single Uncorrectable ECC Error: Status=0x00000002 Addr=0x00100040"));
  EXPECT_EQ(current_lockup_code, static_cast<u32>(HAL_UNCORRECTABLE_ECC_ERROR));
  EXPECT_TRUE(sim().fatal());
  blocks_.clear();
  keep_machine();
}

}  // namespace
