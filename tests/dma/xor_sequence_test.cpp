// The XOR steps of parity work as the completion path runs them on the
// DMA/XOR engine: strips read into a transfer buffer are XORed into the
// parity buffer (two at a time, then a last odd one), and only then does
// the request go on to its completion.
#include "dma_fixture.h"
#include "resource/physical_request.h"

namespace {

using namespace dmatest;
using completion_test::completion_list_length;

TEST_F(DmaEngine, ParityOfEveryNumberOfStripsReachesTheCompletion) {
  const u32 strip = 4096;
  struct Case {
    const char* what;
    u8 sources;  // xor_multiply_count
    u8 xor_read;
  };
  const Case cases[] = {
      {"one strip", 1, 0},        {"two strips", 2, 0},      {"three strips", 3, 0},
      {"four strips", 4, 0},      {"five strips", 5, 0},     {"one read XORed in (xor_read)", 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    u32 strips = k.sources ? k.sources : 1;
    u32 free_sectors = XRRAM_Avail();
    xrram_descriptor* d = nullptr;
    auto* buffer = static_cast<u8*>(XRRAM_Alloc(strips * strip / 512, &d, 1));
    ASSERT_NE(buffer, nullptr);
    Bytes data = bytes(strips * strip, k.sources);
    std::memcpy(buffer, data.data(), data.size());
    Bytes parity = bytes(strip, 40);
    Bytes want = parity;
    for (u32 i = 0; i < strips * strip; ++i) want[i % strip] ^= data[i];

    physical_request* p = physical(nullptr);
    p->cdb[0] = 0x28;
    p->physical_transfer.buffer_index = d;
    p->physical_transfer.bytes_to_transfer = strip;
    p->parity_buffer_address = parity.data();
    p->xor_multiply_count = k.sources;
    p->xor_read = k.xor_read;
    to_completion_task(p);

    EXPECT_EQ(parity, want);
    EXPECT_EQ(XRRAM_Avail(), free_sectors) << "the transfer buffer went back";
    ASSERT_EQ(completion_list_length(), 1u) << "the request went on to its completion";
    EXPECT_EQ(IoPathVars.complete_head, p);
    EXPECT_EQ(p->wcxc_transfer_status.status, 0);
    IoPathVars.complete_head = IoPathVars.complete_tail = nullptr;
    free_physical_request(p);
  }
}

}  // namespace
