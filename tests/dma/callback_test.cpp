// Completion for a record's owner: SetDMACallback's kinds, CallbackDMA
// handing the request back once, and the two DMA wait lists.
#include "dma_fixture.h"

namespace {

using namespace dmatest;

std::vector<void*> g_calls;
void owner_function(void* request) { g_calls.push_back(request); }

bool on_physical_list(const physical_request* p) {
  for (physical_request* q = dma_wait_physicals; q; q = q->dma_next)
    if (q == p) return true;
  return false;
}

// The physical kinds: the request waits on the list while its transfer
// runs and its function gets the request, once, when the last operation
// ends; with 0x110 the count is the related request's.
TEST_F(DmaEngine, PhysicalRequestIsHandedBackOnceWhenItsTransferEnds) {
  for (u16 kind : {u16{DMA_CALLBACK_PHYSICAL}, u16{DMA_CALLBACK_RELATED}}) {
    SCOPED_TRACE(kind);
    g_calls.clear();
    physical_request* p = physical(nullptr);
    physical_request* related = physical(nullptr);
    p->related = related;
    hal_status_record& r = kind == DMA_CALLBACK_RELATED ? related->wcxc_transfer_status : p->wcxc_transfer_status;
    r.sequence_count = 2;
    SetDMACallback(owner_function, p, kind);
    EXPECT_TRUE(on_physical_list(p));

    Bytes a = bytes(512, 1), b(512);
    ASSERT_EQ(HAL_API_DMA_SimpleMove(0, addr(a), addr(b), 512, as_dma_record(&r)), 0);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_TRUE(on_physical_list(p));
    ASSERT_EQ(HAL_API_DMA_SimpleMove(0x08, addr(a), addr(b), 512, as_dma_record(&r)), 0);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], p);
    EXPECT_FALSE(on_physical_list(p));
    EXPECT_EQ(b, Bytes(512, 0));

    // A later count-down of the same record finds no function installed.
    r.sequence_count = 1;
    ASSERT_EQ(HAL_API_DMA_SimpleMove(0, addr(a), addr(b), 512, as_dma_record(&r)), 0);
    EXPECT_EQ(g_calls.size(), 1u);
    free_physical_request(p);
    free_physical_request(related);
  }
}

// A record of the caller's own: the function runs with no argument.
TEST_F(DmaEngine, OwnRecordCallsTheFunctionWithoutArgument) {
  g_calls.clear();
  hal_status_record r{};
  r.sequence_count = 1;
  SetDMACallback(owner_function, &r, DMA_CALLBACK_OWN);
  Bytes z = bytes(512, 2);
  ASSERT_EQ(HAL_API_DMA_PatternCheck(0, 0, 0, addr(z), 512, as_dma_record(&r)), 0);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], nullptr);
  EXPECT_EQ(r.status, HAL_STATUS_DMA_ERROR) << "the buffer was not zero";
}

// Requests leave the list from anywhere in it, and a callback installed
// again before the transfer ended does not link the request twice.
TEST_F(DmaEngine, WaitListStaysWholeWhateverTheOrder) {
  g_calls.clear();
  physical_request* p[3];
  for (auto*& q : p) {
    q = physical(nullptr);
    q->wcxc_transfer_status.sequence_count = 1;
    SetDMACallback(owner_function, q, DMA_CALLBACK_PHYSICAL);
  }
  SetDMACallback(owner_function, p[1], DMA_CALLBACK_PHYSICAL);
  u32 n = 0;
  for (physical_request* q = dma_wait_physicals; q; q = q->dma_next) ++n;
  EXPECT_EQ(n, 3u);

  Bytes a(64), b(64);
  for (int i : {1, 2, 0}) {
    ASSERT_EQ(HAL_API_DMA_SimpleMove(0, addr(a), addr(b), 64, as_dma_record(&p[i]->wcxc_transfer_status)), 0);
    EXPECT_FALSE(on_physical_list(p[i]));
  }
  EXPECT_EQ(dma_wait_physicals, nullptr);
  EXPECT_EQ(g_calls, (std::vector<void*>{p[1], p[2], p[0]}));
  for (auto* q : p) free_physical_request(q);
}

// A logical request's own record: it waits on the logical list, and at the
// end of its transfer it completes through the cache's completion when the
// transfer went well, or fails with status 4 when it did not.
TEST_F(DmaEngine, LogicalRequestCompletesThroughItsRecord) {
  struct Case {
    const char* what;
    u64 source;
    bool failed;
  };
  Bytes host = bytes(1024, 3), line(1024);
  for (const Case& k : {Case{"transfer done", addr(host), false}, Case{"transfer failed", 0, true}}) {
    SCOPED_TRACE(k.what);
    u32 free_before = logical_requests_available();
    logical_request* l = logical();
    completion_test::CompletionProbe probe;
    probe.attach(l);
    l->dma_status.sequence_count = 1;
    SetDMACallback(nullptr, l, DMA_CALLBACK_LOGICAL);
    AddLogicalTo_DMA_WaitQ(l);
    EXPECT_EQ(dma_wait_logicals, l);
    ASSERT_EQ(HAL_API_DMA_SimpleMove(0x02, k.source, addr(line), 1024, as_dma_record(&l->dma_status)), 0);
    EXPECT_EQ(dma_wait_logicals, nullptr);
    EXPECT_EQ(logical_requests_available(), free_before) << "the request went back";
    if (k.failed) {
      EXPECT_TRUE(klog_has("NO_DMA_WAIT_CACHE completed w/ error=0x20")) << "a line of its own, ended";
      EXPECT_EQ(probe.calls, 1);
      EXPECT_EQ(probe.status, 4);
    } else {
      EXPECT_EQ(line, host);
      EXPECT_EQ(probe.calls, 0) << "the cache's completion, not the general one";
    }
  }
}

}  // namespace
