// A host write whose scatter-gather list has more elements than the
// cache's transfers take (255): it goes around the cache to the drives, as
// a request of too many lines does, instead of stopping the firmware. (The
// host driver sends at most 32 elements and keeps the firmware's view of
// only those, so the test sees where the write went, not its data.)
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_internal.h"
#include "dispatch/dispatch_fixture.h"
#include "os/os.h"
#include "write_back_fixture.h"

namespace {

class LongList : public cache_test::WriteBackTest {
 protected:
  // Hands the command to the controller's intake, as the host driver does,
  // and waits for its answer.
  bool submit_and_wait(dispatch_test::HostCommand& c) {
    uint32_t before = __atomic_load_n(&IoPathVars.logical_io_completed, __ATOMIC_SEQ_CST);
    OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
    u32 index = listbuff_pool_index;
    OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
    if (!index) return false;
    c.taken_by_intake(free_listbuff_pool[index - 1]);
    raidstack.submit(c.cl());
    return zktest::eventually(
        kernel(), [&] { return __atomic_load_n(&IoPathVars.logical_io_completed, __ATOMIC_SEQ_CST) > before; });
  }
};

TEST_F(LongList, AWriteOfMoreThan255ElementsGoesAroundTheCache) {
  boot_with_volume();
  dispatch_test::idle_logicals = logical_requests_available();
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.flush_hold = 1;  // what the cache took would stay there
  }
  // 300 blocks at 0, one element each: one in the command, a chain to the
  // other 299.
  constexpr u32 kBlocks = 300;
  auto* data = static_cast<uint8_t*>(__mem_alloc(MEM_POOL_SHRAM, 1, kBlocks * 512));
  auto* chain = static_cast<sg_descriptor*>(__mem_alloc(MEM_POOL_SHRAM, 1, (kBlocks - 1) * sizeof(sg_descriptor)));
  ASSERT_NE(data, nullptr);
  ASSERT_NE(chain, nullptr);
  for (u32 i = 1; i < kBlocks; ++i) {
    u64 a = OS_virt_to_phys(data + 512 * i);
    chain[i - 1] = {static_cast<u32>(a), static_cast<u32>(a >> 32), 512, 0};
  }
  dispatch_test::HostCommand c(4);
  c.volume(0).cdb({0x2A, 0, 0, 0, 0, 0, 0, kBlocks >> 8, kBlocks & 0xFF, 0});
  c.cl()->Type = ciss_type_byte(0, CISS_ATTR_SIMPLE, CISS_XFER_WRITE);
  c.sg(0) = {OS_virt_to_phys(data), 512, 0};
  c.sg(1) = {OS_virt_to_phys(chain), (kBlocks - 1) * 16, CISS_SG_CHAIN};
  c.descriptors(2, static_cast<u16>(kBlocks + 1));
  uint64_t writes = drive_counts("writes");
  ASSERT_TRUE(submit_and_wait(c));
  EXPECT_EQ(c.host_error().CommandStatus, 0);
  EXPECT_EQ(run("cachemem lines").find("volume"), std::string::npos) << "nothing of it in the cache";
  EXPECT_FALSE(sim().fatal());
  EXPECT_GT(drive_counts("writes"), writes) << "the drives took it while the flush was held";
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    cache.flush_hold = 0;
  }
  __mem_free(MEM_POOL_SHRAM, chain);
  __mem_free(MEM_POOL_SHRAM, data);
}

}  // namespace
