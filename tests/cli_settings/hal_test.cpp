// The console's "hal" command on a booted machine with a cache module: the
// I2C devices through the models, the GPIO and LED words, the refusals of
// the DMA move, and the chip's registers and DDR with register access
// allowed by the platform NVRAM (and refused without it).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "halapi/hal_api.h"
#include "machine/machine.h"
#include "support/eventually.h"
#include "support/sim_fixture.h"
#include "support/text.h"

namespace {

using zktest::lines_of;
using zktest::has;

class ConsoleHal : public zktest::SimTest {
 protected:
  // An AHCI board with a cache module (the smallest, or for the DDR the
  // board's own, whose memory holds the write cache); `misc_ctrl` goes into
  // the platform NVRAM's MPI control table.
  void start(uint8_t misc_ctrl, bool full_module = false) {
    raidstack_sob_logging = 1;
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    if (full_module) o.machine.cache_memory = zktest::kFullModule;
    if (misc_ctrl) o.machine.mpi_misc_ctrl = misc_ctrl;
    sim_ = std::make_unique<zkhost::Simulator>(o);
    ASSERT_EQ(sim().boot(), 0);
    ASSERT_TRUE(boot_commands_done());
  }
};

TEST_F(ConsoleHal, DevicesThroughTheHardwareLayer) {
  ASSERT_NO_FATAL_FAILURE(start(0));
  std::vector<std::string> l = lines_of(console("hal"));
  ASSERT_EQ(l.size(), 13u);
  EXPECT_EQ(l[0], "   i2c");
  EXPECT_EQ(l[12], "   prng");

  l = lines_of(console("hal i2c show_handles"));
  ASSERT_EQ(l.size(), 32u);
  EXPECT_EQ(l[7], "   [7] local_nvram");
  EXPECT_EQ(l[30], "   [30] ddr_vref_dram");
  EXPECT_EQ(l[31], "All handles not listed are reserved");

  const std::string i2c_usage =
      "   Usage:  hal i2c show_handles\n   Usage:  hal i2c read  <handle#> <offset> <#bytes>\n"
      "   Usage:  hal i2c write <handle#> <offset> <byte>\n"
      "   Syntax:  hal i2c direct_read <bus> <addr> <timeout> <offset> <len>\n"
      "   Syntax:  hal i2c direct_write <bus> <addr> <timeout> <offset> <data_byte>\n   Syntax:  hal i2c discover\n";
  const std::string gpio_usage =
      "   Usage:  hal gpio show_handles\n   Usage:  hal gpio read <handle#>\n"
      "   Usage:  hal gpio write <handle#> <value>\n";
  const struct {
    const char* line;
    std::string said;
  } cases[] = {
      {"hal kek", "   Unrecognized hal parameter, kek\n"},
      {"hal crypto_test", "   Unrecognized hal parameter, crypto_test\n"},
      {"hal i2cx", "   Unrecognized hal parameter, i2cx\n"},
      {"hal i2c", i2c_usage},
      {"hal i2c read 7 0", i2c_usage},
      {"hal i2c probe", "Unknown command probe\n" + i2c_usage},
      {"hal i2c read 32 0 4", "ALERT:    Invalid device handle!\n"},
      {"hal i2c write 32 0 4", "ALERT:    Invalid device handle!\n"},
      {"hal i2c direct_read 0 0x9a 100 0 1", "Successful read of 1 bytes: 0x23 \n"},
      {"hal i2c direct_read 0 0x9a 100 0 257", "   Invalid length!\n"},
      {"hal i2c direct_read 0 0x12 100 0 1", "i2c_err: Found 0 matches!!\nI2C read failed (0xFFFFFFFF)\n"},
      {"hal i2c write 3 200 0x5a", "   OK\n"},
      {"hal gpio", gpio_usage},
      {"hal gpio read 12", "   Invalid device handle!\n"},
      {"hal gpio write 8 1", "   Invalid device handle!\n"},
      {"hal gpio probe 1", gpio_usage},
      {"hal leds", "   Usage:  hal leds bitmap\n"},
      {"hal leds 5", "  Setting LEDs and leds_save to 0x05\n"},
      {"hal batt", "   Usage:  hal batt {on | off}\n"},
      {"hal fbwc", "   Usage:  hal fbwc get_status\n   Usage:  hal fbwc erase\n"},
      {"hal dma local 0 0 0 1 2", "ERROR: ENCRYPTION_SUPPORT is disabled\n"},
      {"hal dma sideways 0 0 16",
       "   Usage:  hal dma <LOCAL|TO_HOST|FROM_HOST> <src> <dest> <count> [DEK_idx, tweak]\n"},
      // Addresses outside module memory and the host's regions move nothing.
      {"hal dma local 0 0x1000 16", " (API return status ignored)  HAL_DMA_status=0x20\n"},
      {"hal dma to_host 0x10 0x20 16", " (API return status ignored)  HAL_DMA_status=0x20\n"},
      {"hal reg read 0 4", "CLI access to fenwick register space is not enabled.\n"},
      {"hal ram write 0x200 1", "CLI access to fenwick register space is not enabled.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(console(c.line), c.said) << c.line;
  EXPECT_TRUE(console("hal i2c discover").ends_with("i2c devices were discovered on fenwick i2c bus\n   OK\n"));
  EXPECT_EQ(leds_save, 5u);
  EXPECT_EQ(run("nvram 3 200 1"), "5a\n");
  std::string dump = console("hal i2c read 3 200 2");
  EXPECT_TRUE(has(dump, "5A") || has(dump, "5a")) << dump;

  l = lines_of(console("hal gpio show_handles"));
  ASSERT_EQ(l.size(), 12u);
  EXPECT_EQ(l[0], "   [0] cpld (ro)");
  EXPECT_EQ(l[11], "   [11] flash_mem_present (ro)");
  l = lines_of(console("hal fbwc get_status"));
  ASSERT_EQ(l.size(), 7u);
  EXPECT_EQ(l[0], "Data returned from call to HAL_API_FBWC_Flash_GetStatus:");
  EXPECT_TRUE(l[3].starts_with("valid_status   = 0x"));
}

TEST_F(ConsoleHal, RegistersAndDdrWithAccessAllowed) {
  ASSERT_NO_FATAL_FAILURE(start(4, true));
  const std::string dword = "   Invalid offset/length! Requires DWORD alignment\n";
  const std::string scratch = "   Invalid offset!. Must be between 0x200 and 0x400\n";
  const struct {
    const char* line;
    std::string said;  // the whole reply, or its start when it ends without a line end
  } cases[] = {
      {"hal reg read 0x7FF8 4", "Reading 4 bytes from fenwick_reg+0x7ff8\n"},
      {"hal reg read 0x7FFC 4", dword},
      {"hal reg read 0 6", dword},
      {"hal reg read 2 4", dword},
      {"hal reg read 0 0", dword},
      {"hal reg read 0xFFFFFFFFFFFFFFFC 8", dword},
      {"hal reg write 0x7FFC 0", "Writing 0x00000000 to fenwick_reg+0x7ffc\n"},
      {"hal reg write 0x8000 0", "   Invalid offset!\n"},
      {"hal reg write 0x7FFE 0", "   Invalid offset!\n"},
      {"hal reg", "   Syntax:  hal reg read <offset> <#bytes>\n   Syntax:  hal reg write <offset> <data>\n"},
      {"hal ram write 0x1FC 1", scratch},
      {"hal ram write 0x404 1", scratch},
      {"hal ram write 0x402 1", scratch},
      {"hal ram write 0x200 0xA5A5A5A5", "Writing 0xa5a5a5a5 to cache_start+0x200\n"},
      {"hal ram write 0x400 0x12345678", "Writing 0x12345678 to cache_start+0x400\n"},
      {"hal ram read 0x400 4", "Reading 4 bytes from cache_start+0x400\n"},
      {"hal ram read 0x400 6", dword},
      {"hal ram read 0xFFFFFFFFFFFFFFFC 8", dword},
      {"hal ram access_cache", "Accessing cache... DummyRead: 0xa5a5a5a5. Interrupt Status=0x"},
      {"hal ram arm", "Arming DDR...\nBefore: 0x"},
      {"hal ram", "   Syntax:  hal ram read <offset> <#bytes>\n"},
      // The fill runs until a break: never from a forced line.
      {"!hal ram ddr_write", "   Sorry that CLI command is disallowed in lock-up & ISR context\n"},
  };
  for (const auto& c : cases) {
    std::string said = console(c.line);
    if (c.said.ends_with("\n") && c.said.find("Reading") == std::string::npos && !c.said.starts_with("   Syntax"))
      EXPECT_EQ(said, c.said) << c.line;
    else
      EXPECT_TRUE(said.starts_with(c.said)) << c.line << "\n" << said;
  }
  EXPECT_EQ(run("cachemem 0x400 4"), "78 56 34 12\n");
  EXPECT_TRUE(has(console("hal ram read 0x400 4"), "12345678"));
  EXPECT_TRUE(has(console("hal reg read 0x100 4"), "00000036"));

  // A move inside the module memory runs; a range running past it does not.
  char line[96];
  const unsigned long long base = raid_resource_inf.cache_window_mapping;
  std::snprintf(line, sizeof line, "hal dma local 0x%llx 0x%llx 4", base + 0x200, base + 0x300);
  EXPECT_EQ(console(line), " (API return status ignored)  HAL_DMA_status=0x0\n");
  EXPECT_TRUE(has(console("hal ram read 0x300 4"), "a5a5a5a5") || has(console("hal ram read 0x300 4"), "A5A5A5A5"));
  std::snprintf(line, sizeof line, "hal dma local 0x%llx 0x%llx 0x%x", base + 0x200, base + 0x300,
                raid_resource_inf.cache_window_mapped_length);
  EXPECT_EQ(console(line), " (API return status ignored)  HAL_DMA_status=0x20\n");

  // One correctable error, reported through the module's interrupt.
  EXPECT_TRUE(console("hal ram force_cor").starts_with("forcing cor read error\n"));
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("ALERT: Corrected ECC Error"); }));
}

TEST_F(ConsoleHal, ThePatternFillStopsAtABreakAndIsChecked) {
  ASSERT_NO_FATAL_FAILURE(start(4, true));
  run("console --nowait hal ram ddr_write");
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return klog_has("count=0"); }));
  run("serial x");
  // The fill ends at the break and the console runs lines again.
  ASSERT_TRUE(zktest::eventually(kernel(), [&] { return has(console("calc 1 + 1"), "= 2(0x2)"); }));
  // The fill ends after a pass, or within one at a progress step: one run
  // of records, or two that meet, or one followed by memory not yet filled.
  std::string said = console("hal ram ddr_read");
  EXPECT_TRUE(said.starts_with("Reading/verifying DDR pattern...\nStart of DDR...(")) << said;
  EXPECT_TRUE(has(said, "scanning ddr...\n")) << said;
  EXPECT_FALSE(has(said, "Error at")) << said;
  EXPECT_TRUE(said.ends_with("\n done\n") || said.ends_with("Unable to find continuing val\n")) << said;

  // A word changed in the scratch area breaks the run there, and the value
  // found to go on with does not continue it.
  console("hal ram write 0x200 5");
  said = console("hal ram ddr_read");
  EXPECT_TRUE(has(said, "\nDiscontinuity at ")) << said;
  EXPECT_TRUE(has(said, "\nError at ")) << said;
  EXPECT_FALSE(has(said, " done")) << said;
}

}  // namespace
