// Memory errors of the cache module, injected into its DDR controller and
// taken through its interrupt: counting, reports, the syndrome decode, the
// log, and the stop an uncorrectable error makes once start-up is over.
#include <cstring>

#include "hal_marlow/i2c.h"
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cache/parity_log.h"
#include "halapi/ecc.h"
#include "os/os.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "support/cache_fixture.h"
#include "support/firmware_unit.h"
#include "tasks/task.h"

namespace {

using zktest::cache_machine;
using zktest::CacheModuleTest;

class Ecc : public CacheModuleTest {
 protected:
  // Injects a read-correctable error and waits until it was counted.
  void corrected(uint32_t address, uint32_t syndrome) {
    u32 before = corrected_ecc_messages;
    ASSERT_TRUE(asic().inject_ecc(1, address, syndrome, 0));
    ASSERT_TRUE(eventually([&] { return corrected_ecc_messages == before + 1; }));
    kernel().irq().drain();
  }
};

TEST_F(Ecc, ACorrectedErrorIsCountedReportedAndLogged) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  // The bring-up's engine completions may leave status bit 0 set (their
  // vector does not acknowledge it): cleared, so the status is the error's.
  asic().mmio_write(0x6400, 1, 4);
  uint64_t seq = mark();
  ASSERT_TRUE(asic().inject_ecc(1, 0x1000, 0x64, 0xCAFE));
  ASSERT_TRUE(eventually([] { return corrected_ecc_messages == 1; }));
  kernel().irq().drain();
  std::vector<std::string> want = {
      "ALERT: Corrected ECC Error, Status=0x00000001 Addr=0x00001000",
      "Read Correctable Error:",
      "    Addr Register   = 0x00001000",
      "    Syndrome        = 0x00000064",
      "    Data            = 0x0000cafe",
      "    Corrected Bit   = DQ01",
      "    Calculated Addr = 0x00001000",
  };
  for (const auto& w : want) EXPECT_TRUE(has_since(seq, w)) << w;
  EXPECT_TRUE(has_since(seq, "Unexpected fenwick interrupt! IS=0x80. Non-Fatal."));
  // Logged in the cache NVRAM: one read error, entry 0 = (address / 8, length).
  EXPECT_EQ(cache_nvram_contents[0] | cache_nvram_contents[1] << 8, 1);
  u32 entry[2];
  std::memcpy(entry, cache_nvram_contents + 4, 8);
  EXPECT_EQ(entry[0], 0x1000u / 8);
  EXPECT_EQ(entry[1], 1u);
  EXPECT_EQ(asic().peek(0x2220), 0u) << "the controller's status was cleared";
  EXPECT_EQ(rt_corrected_ecc_messages, 1u);
  EXPECT_EQ(uncorrectable_ecc_messages, 0u);
}

TEST_F(Ecc, TheSyndromeNamesTheCorrectedBit) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  struct Case {
    uint32_t syndrome;
    std::vector<std::string> lines;
    const char* not_printed;
  };
  const Case cases[] = {
      {0x0E, {"    Corrected Bit   = DQ09", "    Calculated Addr = 0x00002004"}, nullptr},
      // A check bit has no address of its own.
      {0x61 << 8, {"    Corrected Bit   = DQ33"}, "Calculated Addr"},
      {0x64 | (0x0B << 16), {"    Multibit (> 2bits) Uncorrectable DDR Error Found!"}, "Corrected Bit"},
      {0x7E, {"syndrome_lookup: unknown syndrome (code=0x7e)!"}, "Corrected Bit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syndrome);
    uint64_t seq = mark();
    corrected(0x2000, c.syndrome);
    for (const auto& l : c.lines) EXPECT_TRUE(has_since(seq, l)) << l;
    if (c.not_printed) {
      EXPECT_FALSE(has_since(seq, c.not_printed));
    }
  }
}

// At run time only the first ten corrected errors are shown; every one is
// counted, and the count doubling from 256 asks for the error to be logged.
TEST_F(Ecc, AtRunTimeTheFirstTenAreShownAndTheThresholdDoubles) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  OS_int_global_disable();
  corrected_ecc_messages = 250;
  OS_int_global_enable();
  uint64_t seq = mark();
  const u32 events = total_events_logged;
  for (int i = 0; i < 11; ++i) corrected(0x100 * i, 0x64);
  EXPECT_EQ(corrected_ecc_messages, 261u);
  EXPECT_EQ(rt_corrected_ecc_messages, 11u);
  EXPECT_EQ(count_since(seq, "Corrected ECC Error"), 10u);
  // The request to log the error is taken by the idle task, which logs the
  // event (it may have done so already).
  EXPECT_TRUE(eventually([&] { return log_ecc_error == 0 && total_events_logged != events; }));
  EXPECT_EQ(next_log_threshold, 512u);
  EXPECT_EQ(cache_nvram_contents[0] | cache_nvram_contents[1] << 8, 11);
}

// Uncorrectable errors by when they come: before start-up ends the module's
// memory is only marked failed; after, the firmware stops with lockup 17.
struct Uncorrectable {
  const char* name;
  bool started;
  int severity;     // 0: a memory-controller hardware assert
  bool stops;
  std::vector<std::string> lines;
};
void PrintTo(const Uncorrectable& c, std::ostream* os) { *os << c.name; }

const Uncorrectable kUncorrectable[] = {
    {"read_after_start_up",
     true,
     2,
     true,
     {"Single Uncorrectable ECC Error: Status=0x00000002 Addr=0x00003000", "Read Uncorrectable Error:",
      "    HWA Status      = 0x00000000:00000000", "LOCKUP: code=0x11"}},
    {"write_before_start_up",
     false,
     5,
     false,
     {"Single Uncorrectable ECC Error: Status=0x00000005 Addr=0x00003000", "Write Uncorrectable Error:"}},
    {"hardware_assert",
     true,
     0,
     true,
     {"MC Hardware Asserts status=0x00000002:00000001 first_err=0x00000002:00000001", "LOCKUP: code=0x11"}},
};

class UncorrectableEcc : public CacheModuleTest, public ::testing::WithParamInterface<Uncorrectable> {};

TEST_P(UncorrectableEcc, TakesItsPathByTime) {
  const Uncorrectable& c = GetParam();
  ASSERT_EQ(boot_with(cache_machine()), 0);
  startup_complete = c.started;
  if (c.severity)
    ASSERT_TRUE(asic().inject_ecc(c.severity, 0x3000, 0, 0));
  else
    asic().inject_hw_assert(2, 1);
  if (c.stops) {
    ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(60)));
    ASSERT_TRUE(kernel().klog().wait_for("Waiting for CLI input...", std::chrono::seconds(60)));
    EXPECT_EQ(current_lockup_code, static_cast<u32>(HAL_UNCORRECTABLE_ECC_ERROR));
    EXPECT_EQ(wcxc_cache_error_status & 1, c.severity ? 1u : 0u);
  } else {
    ASSERT_TRUE(eventually([] { return uncorrectable_ecc_messages == 1; }));
    kernel().irq().drain();
    EXPECT_EQ(mem_ecc_test_status & 1, 1u);
    EXPECT_EQ(wcxc_cache_error_status, 0u);
    EXPECT_EQ(current_lockup_code, 0u);
    EXPECT_EQ(asic().peek(0x2200), 0u);
  }
  for (const auto& l : c.lines) EXPECT_TRUE(klog_has(l)) << l;
  // The lockup stops the interrupt thread inside the handler for good.
  if (c.stops) keep_machine();
}

INSTANTIATE_TEST_SUITE_P(Cases, UncorrectableEcc, ::testing::ValuesIn(kUncorrectable),
                         [](const auto& info) { return std::string(info.param.name); });

class EccDecode : public zktest::FirmwareUnitTest {};

TEST_F(EccDecode, SyndromesAndLanes) {
  start_kernel(50);
  struct Syndrome {
    u8 code;
    u32 bit;
  };
  // A syndrome names the first bit that holds it (0x70 is in the table twice).
  for (const Syndrome& s : {Syndrome{0x7f, 0}, Syndrome{0x64, 1}, Syndrome{0x70, 3}, Syndrome{0x67, 38},
                            Syndrome{0x7e, 0xFFFFFFFFu}})
    EXPECT_EQ(syndrome_lookup(s.code), s.bit) << int(s.code);
  EXPECT_TRUE(klog_has("syndrome_lookup: unknown syndrome (code=0x7e)!"));
  struct Lane {
    int bit;
    u32 lane;
  };
  for (const Lane& l : {Lane{0, 0}, Lane{7, 0}, Lane{8, 1}, Lane{23, 2}, Lane{31, 3}, Lane{32, 4}, Lane{-1, 0xFFFFFFFFu}})
    EXPECT_EQ(find_error_lane(l.bit), l.lane) << l.bit;

  HAL_CO_RAM_ECC_Error(9, 0);
  EXPECT_TRUE(klog_has("HAL_CO_RAM_ECC_Error() called with unknown severity value, severity = 9"));
  print_ecc_error_info(65, 0x12, 0xABCDEF);
  EXPECT_TRUE(klog_has("...Incorr. Bit = ECC[01]"));
  EXPECT_TRUE(klog_has("...Int. Status = 0x12"));
  EXPECT_TRUE(klog_has("...Data        = 0x00000000abcdef"));
}

}  // namespace
