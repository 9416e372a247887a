// The host copy of host commands: pieces of the host's scatter-gather list
// reached through the host driver's record of each descriptor's buffer (or
// mapped from its physical address for the management processor's command),
// from an offset on, in both directions, skipping the bit bucket, and never
// past the end of the list.
#include "core/host_copy.h"
#include "emulation_fixture.h"
#include "halapi/hal_api.h"
#include "monitor/pms.h"
#include "resource/logical_request.h"
#include "scsi/emulation.h"

namespace {

using namespace emultest;

// A host command with descriptors of the given lengths, each its own buffer
// filled with the fill byte, and its logical request as parsing leaves it.
class HostCopy : public EmulationTest {
 protected:
  void make(std::initializer_list<uint32_t> lengths, u32 request_type = 0x2000003) {
    block_ = std::make_unique<zknrd_command_block>();
    std::memset(block_.get(), 0, sizeof *block_);
    auto self = reinterpret_cast<uint64_t>(block_.get());
    block_->cmd.TagLower = static_cast<u32>(self);
    block_->cmd.TagUpper = static_cast<u32>(self >> 32);
    block_->cmdindex = ZKNRD_NOT_IN_POOL;
    record_ = listbuff{};
    record_.command = &block_->cmd;
    request_ = logical_request{};
    request_.parent = &record_;
    request_.request_type = request_type;
    request_.sg = request_.simple_array;
    buffers_.clear();
    auto& arena = kernel().arena();
    for (uint32_t len : lengths) {
      uint64_t phys = *arena.host_pool().alloc(len, 16);
      auto* p = static_cast<uint8_t*>(arena.ptr(phys));
      std::memset(p, kFill, len);
      uint32_t i = request_.sg_count++;
      request_.simple_array[i] = {static_cast<u32>(phys), static_cast<u32>(phys >> 32), len, 0};
      block_->buf_vaddr[i] = p;
      buffers_.push_back({p, len});
    }
  }
  void bit_bucket(uint32_t i) {
    request_.simple_array[i].address_low = request_.simple_array[i].address_high = 0xFFFFFFFFu;
    block_->buf_vaddr[i] = nullptr;
  }
  // What the host's buffers hold, end to end.
  Bytes host() const {
    Bytes all;
    for (auto [p, n] : buffers_) all.insert(all.end(), p, p + n);
    return all;
  }
  u32 copy(const Bytes& local, u32 offset, u32 flags) {
    return MEM_SGHostCopy(&request_, reinterpret_cast<uintptr_t>(local.data()), static_cast<u32>(local.size()), offset,
                          flags, nullptr);
  }

  std::unique_ptr<zknrd_command_block> block_;
  listbuff record_{};
  logical_request request_{};
  std::vector<std::pair<uint8_t*, uint32_t>> buffers_;
};

Bytes counting(size_t n, uint8_t first = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST_F(HostCopy, ToTheHostFromAnOffsetAcrossDescriptors) {
  struct Case {
    uint32_t offset, bytes;
  };
  for (Case k : {Case{0, 40}, Case{10, 20}, Case{16, 8}, Case{30, 10}, Case{5, 0}}) {
    SCOPED_TRACE(testing::Message() << k.offset << "+" << k.bytes);
    make({16, 8, 16});
    Bytes local = counting(k.bytes, 1);
    EXPECT_EQ(copy(local, k.offset, SCSI_COPY_TO_HOST), 0u);
    Bytes want(40, kFill);
    std::copy(local.begin(), local.end(), want.begin() + k.offset);
    EXPECT_EQ(host(), want);
  }
}

TEST_F(HostCopy, FromTheHost) {
  make({16, 8, 16});
  for (auto [p, n] : buffers_)
    for (uint32_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(p - buffers_[0].first + i);
  Bytes all = host();
  Bytes local(20, 0);
  EXPECT_EQ(MEM_SGHostCopy(&request_, reinterpret_cast<uintptr_t>(local.data()), 20, 12, SCSI_COPY_FROM_HOST, nullptr),
            0u);
  EXPECT_EQ(local, Bytes(all.begin() + 12, all.begin() + 32));
}

// Data the host discards: its bytes are neither written nor read, and the
// controller side moves on over them.
TEST_F(HostCopy, BitBucketIsSkipped) {
  make({8, 8, 8});
  bit_bucket(1);
  Bytes local = counting(24, 1);
  EXPECT_EQ(copy(local, 0, SCSI_COPY_TO_HOST), 0u);
  Bytes got = host();
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 8), Bytes(local.begin(), local.begin() + 8));
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 16), Bytes(8, kFill));
  EXPECT_EQ(Bytes(got.begin() + 16, got.end()), Bytes(local.begin() + 16, local.end()));
}

// A copy that needs more than the list holds copies what fits and reports
// an error; it never reads a descriptor past the list's count.
TEST_F(HostCopy, CopyLongerThanTheListStopsAtItsEnd) {
  make({16, 8});
  request_.simple_array[2] = {0x1000, 0, 4096, 0};  // a stale descriptor past the count
  Bytes local = counting(64, 1);
  EXPECT_NE(copy(local, 0, SCSI_COPY_TO_HOST), 0u);
  EXPECT_EQ(host(), Bytes(local.begin(), local.begin() + 24));
  EXPECT_NE(copy(local, 30, SCSI_COPY_TO_HOST), 0u) << "an offset past the list";
  EXPECT_EQ(host(), Bytes(local.begin(), local.begin() + 24));
}

TEST_F(HostCopy, NothingToCopyOrNowhereToCopyTo) {
  make({16});
  Bytes local = counting(16, 1);
  EXPECT_EQ(MEM_SGHostCopy(&request_, reinterpret_cast<uintptr_t>(local.data()), 0, 0, SCSI_COPY_TO_HOST, nullptr), 0u);
  EXPECT_EQ(host(), Bytes(16, kFill));

  block_->buf_vaddr[0] = nullptr;  // the host driver has no record of the buffer
  EXPECT_NE(copy(local, 0, SCSI_COPY_TO_HOST), 0u);
  request_.parent = nullptr;  // no host command at all
  EXPECT_NE(copy(local, 0, SCSI_COPY_TO_HOST), 0u);

}

// A request of the firmware's own names its buffers by address: asked for a
// copy by the processor, the bridge copies to and from them directly.
TEST_F(HostCopy, FirmwareRequestsAreCopiedThroughTheBridge) {
  make({8, 8, 8}, 0x2008000);
  for (u32 i = 0; i < 3; ++i) {
    auto a = reinterpret_cast<uintptr_t>(buffers_[i].first);
    request_.simple_array[i].address_low = static_cast<u32>(a);
    request_.simple_array[i].address_high = static_cast<u32>(static_cast<u64>(a) >> 32);
  }
  bit_bucket(1);
  Bytes local = counting(20, 1);
  EXPECT_EQ(copy(local, 2, SCSI_COPY_TO_HOST), 0u);
  Bytes want(24, kFill);
  for (u32 i = 0; i < 6; ++i) want[2 + i] = local[i];
  for (u32 i = 14; i < 20; ++i) want[16 + i - 14] = local[i];
  EXPECT_EQ(host(), want);  // the bit bucket's bytes are neither read nor written
}

// The management processor's command carries physical addresses in the
// hand-over area it shares with the firmware, which are mapped.
TEST_F(HostCopy, ManagementProcessorCommandUsesPhysicalAddresses) {
  make({8, 8});
  const drvr_region* area = nullptr;
  for (u32 i = 0; i < raid_resource_inf.region_count; ++i)
    if (raid_resource_inf.regions[i].type == DRVR_REGION_HANDOVER_1) area = &raid_resource_inf.regions[i];
  ASSERT_NE(area, nullptr);
  for (uint32_t i = 0; i < 2; ++i) {
    uint64_t phys = area->phys + 64 + 8 * i;
    request_.simple_array[i].address_low = static_cast<u32>(phys);
    request_.simple_array[i].address_high = static_cast<u32>(phys >> 32);
    buffers_[i].first = reinterpret_cast<uint8_t*>(area->virt) + 64 + 8 * i;
    std::memset(buffers_[i].first, kFill, 8);
    block_->buf_vaddr[i] = nullptr;
  }
  ps.orlin_cmd_parent = &record_;
  Bytes local = counting(16, 1);
  EXPECT_EQ(copy(local, 0, SCSI_COPY_TO_HOST), 0u);
  ps.orlin_cmd_parent = nullptr;
  EXPECT_EQ(host(), local);
}

}  // namespace
