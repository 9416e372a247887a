// The pools on a booted machine: start-up makes them, prints the memory
// report, and the transfer pool exists once the DMA/XOR engine is set up.
#include "cli/uart.h"
#include "core/sg.h"
#include "pal/hot_plug.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris_image.h"
#include "parse/error_task.h"
#include "support/sim_fixture.h"

namespace {

using zktest::memory_machine;
using zktest::SimTest;

TEST_F(SimTest, BootMakesThePoolsAndReportsThem) {
  raidstack_sob_logging = 1;
  ASSERT_EQ(boot(memory_machine("sas", false)), 0);
  EXPECT_TRUE(klog_has("PASSED: Memory Initialization"));
  EXPECT_TRUE(klog_has("LREQ        1036          8       1028    0%"));
  EXPECT_TRUE(klog_has("PREQ        1127          0       1127    0%"));
  EXPECT_TRUE(klog_has("Shared Memory Avail 8384512 bytes"));
  // Without the cache module its memory and engine do not come up.
  EXPECT_TRUE(klog_has("FAILED: HAL_API_RAM_Init  status=0x2."));
  EXPECT_TRUE(klog_has("FAILED: DMAXOR Controller Initialization (rtn=0x00000003)"));
  ASSERT_TRUE(boot_commands_done());
  // Start-up keeps buffers for good: the bit bucket of drive transfers, the
  // configuration's save buffer, the ERROR task's recovery buffers, the
  // hot-plug handling's buffer and the monitor data's buffer of each of the
  // 32 drive slots (5 sectors each).
  const u32 kept = BIT_BUCKET_SECTORS + RIS_IMAGE_SECTORS + 2 * RECOVERY_BUFFER_SECTORS + 2 + recovery_read_buffer_size +
                   HOT_PLUG_BUFFER_SECTORS + 32 * 5;
  EXPECT_EQ(MEM_Avail(MEM_POOL_XRRAM), XRRAM_SZ / 512 - kept);
  EXPECT_EQ(MEM_Largest(MEM_POOL_XRRAM), XRRAM_SZ / 512 - kept);
  EXPECT_EQ(XRRAM_start, SHRAM_START + 0x800000);
  EXPECT_EQ(logical_requests_available(), 1028u - 1) << "reset recovery keeps one for good";
  EXPECT_EQ(run("quit"), "module unloaded\n");
}

}  // namespace
