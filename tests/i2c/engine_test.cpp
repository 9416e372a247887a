// The I2C engine and its requests on a machine with the cache module: page
// writes and the write cycle, devices that do not answer or stop answering,
// a stuck bus at start-up, writes deferred while the global lock is held,
// and the device table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bkgnd/bkgnd.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "hal_marlow/i2c_engine.h"
#include "halapi/hal_api.h"
#include "os/os.h"
#include "support/cache_fixture.h"
#include "support/eventually.h"

namespace {

// The background task makes deferred writes on its passes: tests that look
// at who makes them hold it first.
void hold_background(zkplat::Kernel& kernel) {
  host_background_pause = 1;
  ASSERT_TRUE(zktest::eventually(kernel, [] { return host_background_paused != 0; }));
}

using zktest::cache_machine;
using zktest::CacheModuleTest;

constexpr uint8_t kLocal = 0xA4, kCacheNvram = 0xA8;

class I2cEngine : public CacheModuleTest {
 protected:
  // The background task's temperature polls would share the engine the
  // tests break and count: the monitoring is stopped.
  void boot_cache(const zkhost::SimOptions& o = cache_machine()) {
    ASSERT_EQ(boot_with(o), 0);
    ASSERT_EQ(run("console services stop 1"), "services stop 1\n");
  }
  uint8_t* local() { return sim().machine().nvram_image(I2C_LOCAL_NVRAM); }
  zksim::I2cMemory* memory(uint8_t address, int bus = 0) {
    return dynamic_cast<zksim::I2cMemory*>(sim().machine().i2c_device(bus, address));
  }
};

TEST_F(I2cEngine, AWriteAcrossAPageGoesAsTwoChunksEachWaitingOutTheWriteCycle) {
  boot_cache();
  std::vector<uint8_t> data(20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  uint64_t pages = memory(kLocal)->page_writes();
  uint64_t seq = mark();
  // Offset 30 in pages of 32: 2 bytes, then 18. The memory refuses its
  // address for three probes after each page write.
  EXPECT_EQ(HAL_API_I2C_Write(I2C_LOCAL_NVRAM, data.data(), 30, 20), 20);
  EXPECT_EQ(memory(kLocal)->page_writes() - pages, 2u) << "one page write per chunk, no retry";
  EXPECT_EQ(memcmp(local() + 30, data.data(), 20), 0);
  EXPECT_FALSE(has_since(seq, "i2c_err: bad write"));

  // A write cycle longer than a hundred probes is reported; the data lands.
  device_faults(0, kLocal, [](zksim::I2cFaults& f) { f.write_cycle = 150; });
  seq = mark();
  EXPECT_EQ(HAL_API_I2C_Write(I2C_LOCAL_NVRAM, data.data(), 64, 4), 4);
  EXPECT_TRUE(has_since(seq, "I2C write exited after 151 iterations of 10 usec. location= 0x40"));
  EXPECT_EQ(memcmp(local() + 64, data.data(), 4), 0);
}

TEST_F(I2cEngine, ADeviceThatDoesNotAnswerIsRemovedAndComesBack) {
  boot_cache();
  device_faults(0, kCacheNvram, [](zksim::I2cFaults& f) { f.absent = true; });
  std::vector<uint8_t> buf(16, 0xEE);
  uint64_t seq = mark();
  EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, buf.data(), 0, 16), 0);
  EXPECT_EQ(buf, std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(has_since(seq, "i2c device change for handle 3: Removed"));
  EXPECT_TRUE(has_since(seq, "I2C not working! Handle= 0x3. Address= 0xa8. RetLength=0. wrCnt=0. rdCnt=16."));
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_I2C_WORKING, 0);

  device_faults(0, kCacheNvram, [](zksim::I2cFaults& f) { f.absent = false; });
  seq = mark();
  EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, buf.data(), 0, 16), 16);
  EXPECT_TRUE(has_since(seq, "i2c device change for handle 3: Added"));
  EXPECT_TRUE(has_since(seq, "Re-enabling i2c_working feature"));
  EXPECT_NE(sw_raid_feature_flags & SW_RAID_I2C_WORKING, 0);

  // The local memory is tried anyway: the engine starts the read, finds no
  // answer and cannot bring the device back.
  device_faults(0, kLocal, [](zksim::I2cFaults& f) { f.absent = true; });
  seq = mark();
  EXPECT_EQ(HAL_API_I2C_Read(I2C_LOCAL_NVRAM, buf.data(), 0, 16), 0);
  EXPECT_TRUE(has_since(seq, "Enter i2c_reset_engine. control_byte= 0xa4."));
  EXPECT_TRUE(has_since(seq, "We gave it our best shot, but still issues.  i2c_errors=0x0, ack_status=0x1"));
}

// A device that stops acknowledging in the middle of a write: the whole
// write is repeated, three attempts in all.
TEST_F(I2cEngine, AWriteNotAcknowledgedIsRepeatedThreeTimes) {
  boot_cache();
  std::vector<uint8_t> data(20, 0x5A);
  struct Case {
    int failing;     // write transactions that stop being acknowledged after 5 bytes
    int result;      // 3: the data bytes taken after the two offset bytes
    size_t reports;  // "bad write" lines
  };
  for (const Case& c : {Case{2, 20, 2}, Case{3, 3, 3}}) {
    SCOPED_TRACE(c.failing);
    device_faults(0, kLocal, [&](zksim::I2cFaults& f) {
      f.nak_data_after = 5;
      f.nak_data_times = c.failing;
    });
    uint64_t seq = mark();
    EXPECT_EQ(HAL_API_I2C_Write(I2C_LOCAL_NVRAM, data.data(), 32, 20), c.result);
    EXPECT_EQ(count_since(seq, "i2c_err: bad write to device 7"), c.reports);
  }
}

// A device that stops answering in the middle of a read: three attempts
// (the engine is brought back between them), then the bytes that came.
TEST_F(I2cEngine, AShortReadIsRetriedAndReportedWithWhatCame) {
  boot_cache();
  struct Case {
    int after;
    uint32_t length;
    const char* final_read;  // printed when the last byte failed
  };
  for (const Case& c : {Case{10, 64, nullptr}, Case{63, 64, "I2C Error ocurred at final read."}}) {
    SCOPED_TRACE(c.after);
    device_faults(0, kCacheNvram, [&](zksim::I2cFaults& f) {
      f.short_read_after = c.after;
      f.short_read_times = 100;
    });
    std::vector<uint8_t> buf(c.length);
    uint64_t seq = mark();
    EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, buf.data(), 0, c.length), c.after);
    EXPECT_TRUE(has_since(seq, "I2C not working! Handle= 0x3. Address= 0xa8. RetLength=" + std::to_string(c.after)));
    EXPECT_TRUE(has_since(seq, "I2C recovered.  whatFixedIt?=3."));
    if (c.final_read) {
      EXPECT_TRUE(has_since(seq, c.final_read));
    }
    device_faults(0, kCacheNvram, [](zksim::I2cFaults& f) { f.short_read_times = 0; });
    EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, buf.data(), 0, c.length), static_cast<int>(c.length));
  }
}

// Lines held low when the engine is set up: the recovery steps run in turn
// until one frees them.
struct StuckCase {
  const char* name;
  zksim::I2cStuck stuck;
  int fixed_by;  // 0: never freed
  unsigned try_map;
};
void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

using Release = zksim::I2cStuck::Release;
const StuckCase kStuckCases[] = {
    // The stop of the first step meets the held line and latches an error:
    // the pulse of step 2 frees the line, clearing the error (step 3) heals.
    // (The set-up's own toggle of the lines is the first pulse.)
    {"data_line_two_pulses", {Release::Clocks, 2, 2}, 3, 0xE},
    {"clock_line_five_pulses", {Release::Clocks, 1, 5}, 4, 0x1E},
    {"until_bus_reset", {Release::BusReset, 2, 0}, 5, 0x2E},
    {"until_bridge_reset", {Release::BridgeReset, 2, 0}, 6, 0x6E},
    {"never", {Release::Never, 2, 0}, 0, 0x6E},
};

class StuckBus : public CacheModuleTest, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(StuckBus, IsRecoveredAtStartUpOrI2cIsSwitchedOff) {
  const StuckCase& c = GetParam();
  ASSERT_EQ(boot_with(cache_machine(), [&](zksim::Machine& m) {
              m.cache_registers()->with_i2c([&](zksim::I2cEngine& e) { e.faults().stuck = c.stuck; });
            }),
            0);
  EXPECT_TRUE(klog_has("I2C lines in use at init!  SDA/SCL = " + std::to_string(c.stuck.lines) +
                       ". Attempting reset..."));
  char map[16];
  snprintf(map, sizeof map, "0x%x", c.try_map);
  if (c.fixed_by) {
    EXPECT_TRUE(klog_has("I2C recovered.  whatFixedIt?=" + std::to_string(c.fixed_by) + ". tryMap=" + map));
    EXPECT_TRUE(klog_has("PASSED: I2C Initialization"));
    EXPECT_FALSE(klog_has("NVRAM not accessible"));
  } else {
    EXPECT_TRUE(klog_has(std::string("We gave it our best shot, but still issues.") ));
    EXPECT_TRUE(klog_has("I2C reset did not work! SDA/SCL = 2. Mayday.."));
    EXPECT_TRUE(klog_has("!!! I2C initialization Failed"));
    EXPECT_TRUE(klog_has("I2C initialization failure .. disabling I2C."));
    EXPECT_TRUE(klog_has("FAILED: I2C Initialization (rtn=0x00000001)"));
    EXPECT_TRUE(klog_has("I2C_Init: Local NVRAM not accessible!!!"));
    EXPECT_EQ(i2c_initiator[I2C_LOCAL_NVRAM], I2C_INITIATOR_NONE);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckBus, ::testing::ValuesIn(kStuckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An engine that never ends a step: each wait gives up after 5 s.
TEST_F(I2cEngine, AnEngineThatNeverAnswersTimesOut) {
  boot_cache();
  engine_faults([](zksim::I2cEngineFaults& f) { f.hang = true; });
  std::vector<uint8_t> buf(4, 0xEE);
  uint64_t seq = mark();
  EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, buf.data(), 0, 4), 0);
  EXPECT_EQ(count_since(seq, "ACK TIMEOUT: Printing regs:"), 3u);  // three passes of the probe
  EXPECT_TRUE(has_since(seq, "i2c device change for handle 3: Removed"));
  EXPECT_EQ(buf, std::vector<uint8_t>(4, 0));
}

// Steps that end later, as on hardware: each one ends through the module's
// interrupt (status bit 19, event slot 16).
TEST_F(I2cEngine, StepsEndThroughTheInterruptWhenTheEngineTakesItsTime) {
  boot_cache();
  engine_faults([](zksim::I2cEngineFaults& f) { f.slow = true; });
  std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(HAL_API_I2C_Write(I2C_CACHE_NVRAM, data.data(), 16, 8), 8);
  std::vector<uint8_t> back(8);
  EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, back.data(), 16, 8), 8);
  EXPECT_EQ(back, data);
  EXPECT_TRUE(eventually([&] { return (asic().status() & zksim::CacheModuleRegisters::kI2cEvent) == 0; }))
      << "every event was taken";
}

// With the global lock held a read is refused and a write of a shared image
// is kept for later; the later write is made from the image.
TEST_F(I2cEngine, WritesMadeWithTheLockHeldAreDeferredAndNeverDropped) {
  boot_cache();
  // What makes the deferred write: an explicit flush, or the next request.
  for (const char* how : {"flush", "later request"}) {
    SCOPED_TRACE(how);
    uint8_t value = how[0] == 'f' ? 0x11 : 0x22;
    uint64_t seq = mark();
    OS_int_global_disable();
    local_nvram_contents[500] = value;
    EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 8186);
    uint8_t b = 0xEE;
    EXPECT_EQ(HAL_API_I2C_Read(I2C_LOCAL_NVRAM, &b, 0, 1), 0);
    // Checked while the lock is still held: once it is free, the background
    // task's pass may make the deferred write at any moment.
    EXPECT_NE(local()[500], value) << "nothing written yet";
    EXPECT_EQ(i2c_writes_pending.local_pending, 1);
    OS_int_global_enable();
    EXPECT_EQ(count_since(seq, "deferring i2c write for device 7, total_count=1"), 2u);
    EXPECT_TRUE(has_since(seq, "DONT CALL I2C READ WITH INTS DISABLED!"));

    if (how[0] == 'f') {
      // The background task's pass may be making it already: the flush then
      // leaves it to that pass, which ends soon.
      process_deferred_i2c_writes();
      EXPECT_TRUE(eventually([] { return i2c_writes_pending.local_pending == 0; }));
      EXPECT_TRUE(has_since(seq, "Background/flush local i2c..."));
    } else {
      // Any request to the memory makes the deferred write first (or waits
      // for a flush of the image already under way, the background task's),
      // so it reads what was written.
      EXPECT_EQ(HAL_API_I2C_Read(I2C_LOCAL_NVRAM, &b, 500, 1), 1);
      EXPECT_EQ(b, value);
    }
    EXPECT_TRUE(eventually([] { return i2c_writes_pending.local_pending == 0; }));
    EXPECT_EQ(local()[500], value);
    EXPECT_EQ(local()[4096 + 500], value);
    EXPECT_EQ(i2c_writes_pending.local_pending, 0);
    EXPECT_EQ(i2c_writes_pending.total_count, 0);
  }
}

// The lockup path holds the global lock for good: its write of the lockup
// history neither defers nor waits for the interrupt (whose handler needs
// that lock), nor for the clock, which stands still while the heartbeat's
// timer waits for the lock.
TEST_F(I2cEngine, ThePolledWriteNeedsNeitherTheInterruptNorTheClock) {
  boot_cache();
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow engine" : "engine done at once");
    engine_faults([&](zksim::I2cEngineFaults& f) { f.slow = slow; });
    uint8_t value = slow ? 0x3D : 0x3C;
    OS_int_global_disable();
    // A write deferred before the stop is made by the polled one.
    local_nvram_contents[1500] = value;
    EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 8186);
    EXPECT_EQ(i2c_writes_pending.local_pending, 1);
    // More than a firmware second: the heartbeat's timer is due and waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    local_nvram_contents[1501] = value;
    int n = I2C_WriteDevicePolled(I2C_LOCAL_NVRAM, local_nvram_contents);
    OS_int_global_enable();
    EXPECT_EQ(n, 8186);
    EXPECT_EQ(local()[1500], value);
    EXPECT_EQ(local()[1501], value);
    EXPECT_EQ(local()[4096 + 1501], value);
    EXPECT_EQ(i2c_writes_pending.local_pending, 0);
  }
}

// A bus reset makes the deferred writes first, then resets each initiator's
// bus; discovery can be run again.
TEST_F(I2cEngine, ABusResetFlushesDeferredWritesFirst) {
  boot_cache();
  hold_background(kernel());
  OS_int_global_disable();
  local_nvram_contents[700] = 0x5E;
  EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 8186);
  // The background task's pass may make the deferred write before the reset
  // does: either way it comes before the reset.
  uint64_t seq = mark();
  OS_int_global_enable();
  EXPECT_EQ(HAL_API_I2C_Reset_Bus(1, 500), 0);
  EXPECT_EQ(local()[700], 0x5E);
  std::vector<std::string> lines = lines_since(seq);
  auto at = [&](const char* text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  EXPECT_GE(at("Background/flush local i2c..."), 0);
  EXPECT_GT(at("reset i2c bus 1"), at("Background/flush local i2c..."));
  EXPECT_EQ(asic().with_i2c([](zksim::I2cEngine& e) { return e.selected_bus(); }), 0);

  seq = mark();
  HAL_API_I2C_ReDiscover();
  EXPECT_TRUE(has_since(seq, "8 total i2c devices were discovered on fenwick i2c bus"));
}

TEST_F(I2cEngine, DeferralsThatWouldLoseDataAreRefused) {
  zkhost::SimOptions o = cache_machine();
  o.machine.i2c_backplane = true;
  boot_cache(o);
  hold_background(kernel());
  std::vector<uint8_t> big(320, 1), small(4, 2), other(4, 3);
  struct Case {
    const char* name;
    u32 handle, offset;
    const std::vector<uint8_t>* data;
    int result;
    int status;  // of "bad deferral"; 0 for none
  };
  uint8_t different[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  std::vector<uint8_t> not_the_image(different, different + 4);
  const Case cases[] = {
      {"backplane write too long", I2C_HD_NVRAM_A1, 0, &big, 0, 2},
      {"backplane write kept", I2C_HD_NVRAM_A1, 16, &small, 4, 0},
      {"a second one elsewhere in the slot", I2C_HD_NVRAM_A1, 32, &other, 0, 2},
      {"the local memory, not what its image says", I2C_LOCAL_NVRAM, 600, &not_the_image, 0, 3},
      {"a register device", I2C_FBWC_REGISTERS, 0, &small, 0, 3},
  };
  // All under one hold of the lock, so that nothing (the background task's
  // pass included) makes the kept write between the cases.
  uint64_t before = mark();
  OS_int_global_disable();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t seq = mark();
    int n = HAL_API_I2C_Write(c.handle, c.data->data(), c.offset, static_cast<u32>(c.data->size()));
    EXPECT_EQ(n, c.result);
    if (c.status)
      EXPECT_TRUE(has_since(seq, "i2c_err: bad deferral. status = " + std::to_string(c.status)));
    else
      EXPECT_TRUE(has_since(seq, "SnA Device=0xa0 . Index= 0. num_cons_defers= 1"));
  }
  OS_int_global_enable();
  // The kept backplane write reaches its device (bus 1, behind the
  // multiplexer) with the next request, or the background task's pass.
  uint8_t b;
  EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, &b, 0, 1), 1);
  EXPECT_TRUE(eventually([] { return !i2c_writes_pending.sna[0].pending; }));
  EXPECT_TRUE(has_since(before, "processing deferred sna i2c write. index=0, total_count=0"));
  zksim::I2cMemory* backplane = memory(0xA0, 1);
  ASSERT_NE(backplane, nullptr);
  EXPECT_EQ(memcmp(backplane->data() + 16, small.data(), 4), 0);
  EXPECT_EQ(i2c_writes_pending.sna[0].most_consecutive_defers, 1u);
}

// A device being flashed answers only its flashing code; others wait it out
// or are refused.
TEST_F(I2cEngine, ADeviceBeingFlashedServesOnlyItsOwnTransfer) {
  boot_cache();
  uint8_t own[4] = {9, 9, 9, 9};
  uint64_t seq = mark();
  I2C_Dev_State_Update(I2C_CACHE_NVRAM, own, 8, 1);
  EXPECT_TRUE(has_since(seq, "Cache/MFG:    Setting flash flag at"));
  EXPECT_EQ(HAL_API_I2C_Write(I2C_CACHE_NVRAM, own, 8, 4), 4);  // the flashing code's own write

  // Anyone else waits 150 x 11 ticks, then is refused (nothing reaches the device).
  std::vector<uint8_t> buf(4, 0xEE);
  EXPECT_EQ(HAL_API_I2C_Read(I2C_CACHE_NVRAM, buf.data(), 0, 4), 0);
  EXPECT_EQ(buf, std::vector<uint8_t>(4, 0));
  EXPECT_TRUE(has_since(seq, "i2c read request made while pic flash in progress.  Attempting to wait it out..."));
  EXPECT_TRUE(has_since(seq, "Rejecting i2c request because PIC Flash didn't complete within 15 seconds!"));

  // A flash that ends while the request waits lets it through.
  seq = mark();
  int got = -1;
  std::vector<uint8_t> all(12);
  std::jthread reader;
  {
    zkplat::KernelEntry in_kernel;  // the read waits until the flash ends, not out its 15 seconds
    reader = zktest::start_behind(kernel(), [&] { got = HAL_API_I2C_Read(I2C_CACHE_NVRAM, all.data(), 0, 12); });
    ASSERT_TRUE(eventually([&] { return has_since(seq, "Attempting to wait it out"); }));
    I2C_Dev_State_Update(I2C_CACHE_NVRAM, nullptr, 0, 0);
  }
  reader.join();
  EXPECT_EQ(got, 12);
  EXPECT_EQ(memcmp(all.data() + 8, own, 4), 0);
  EXPECT_TRUE(has_since(seq, "Cache/MFG:    Clearing flash flag at"));
  EXPECT_TRUE(has_since(seq, "PIC flash finished, proceeding with read..."));
}

TEST_F(I2cEngine, HandlesAndAddressesOutsideTheTableAreRefused) {
  boot_cache();
  uint8_t b[4];
  uint64_t seq = mark();
  EXPECT_EQ(HAL_API_I2C_Read(32, b, 0, 1), 0);
  EXPECT_TRUE(has_since(seq, "i2c_err: handle 32 too large"));
  seq = mark();
  EXPECT_EQ(HAL_API_I2C_Write(I2C_HANDLE_NONE, b, 0, 1), 0);
  EXPECT_FALSE(has_since(seq, "i2c_err"));

  // By address: 0xD0 is a carrier controller on both backplane sides.
  uint8_t descriptor[8] = {};
  descriptor[5] = 0xD0;
  seq = mark();
  EXPECT_EQ(HAL_API_I2C_Direct_Read(descriptor, 0, 1, b), -1);
  EXPECT_TRUE(has_since(seq, "i2c_err: Found 2 matches!!"));
  descriptor[5] = 0xAA;
  EXPECT_EQ(HAL_API_I2C_Direct_Read(descriptor, 4, 1, b), 1);
  EXPECT_EQ(b[0], 1);  // the SPD's density code of 512 MiB
}

// The device table as callers see it.
TEST_F(I2cEngine, DeviceParametersAndMemorySizes) {
  boot_cache();
  i2c_device_params p{};
  ASSERT_EQ(HAL_API_I2C_GetDeviceParams(I2C_SPD, &p), 0);
  EXPECT_EQ(p.type, 2);
  EXPECT_EQ(p.bus, 0);
  EXPECT_EQ(p.address, 0xAA);
  EXPECT_EQ(p.offset_bytes, 1);
  EXPECT_EQ(p.size, 256u);
  EXPECT_EQ(p.page_size, 8u);
  ASSERT_EQ(HAL_API_I2C_GetDeviceParams(I2C_FBWC_REGISTERS, &p), 0);
  EXPECT_EQ(p.type, 1);
  EXPECT_NE(HAL_API_I2C_GetDeviceParams(I2C_HOST_NVRAM, &p), 0);  // no initiator reaches it

  struct Case {
    u32 handle, size, is_nvram;
  };
  // On this board the engine reaches the backplane memories (handle 9).
  for (const Case& c : {Case{1, 2048, 1}, Case{3, 256, 1}, Case{7, 8192, 1}, Case{9, 256, 1}, Case{2, 0, 0},
                        Case{4, 0, 0}, Case{29, 0, 0}, Case{40, 0, 0}}) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(I2C_NVRAMSize(c.handle), c.size);
    EXPECT_EQ(I2C_IsNVRAM(c.handle), c.is_nvram);
  }
}

TEST_F(I2cEngine, ClockDivider) {
  boot_cache();
  struct Case {
    u32 engine, hz;
    int rc;
    uint8_t divider;      // in the engine's register 12, when set
    const char* message;  // or null
  };
  const Case cases[] = {
      {1, 100000, 0, 20, nullptr},
      {1, 300000, 0, 6, "i2c_speed_set: engine 1 requested: 300000 Hz, actual: 333333 Hz."},
      {1, 0, 1, 0, "i2c_speed_set received 0 frequency or bad engine count. 0 Hz"},
      {3, 100000, 1, 0, "i2c_speed_set received 0 frequency or bad engine count. 100000 Hz"},
      {1, 3000000, 1, 0, "i2c_speed_set received invalid frequency. 3000000 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hz);
    uint64_t seq = mark();
    EXPECT_EQ(i2c_speed_set(c.engine, c.hz), c.rc);
    if (c.divider) {
      EXPECT_EQ(asic().mmio_read(0x1000 + 16 * c.engine + 12, 1), c.divider);
    }
    if (c.message) {
      EXPECT_TRUE(has_since(seq, c.message));
    }
  }
}

struct DiscoveryCase {
  const char* name;
  const char* board;
  bool backplane;
  int found;
  const char* backplane_line;
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

const DiscoveryCase kDiscoveryCases[] = {
    {"ahci", "ahci", false, 8, "i2c backplane not actually detected on patsburg"},
    {"ahci_with_backplane", "ahci", true, 14, "i2c backplane detected on patsburg"},
    {"sas", "sas", false, 8, nullptr},
};

class Discovery : public CacheModuleTest, public ::testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, ListsWhatTheEngineReaches) {
  const DiscoveryCase& c = GetParam();
  zkhost::SimOptions o = cache_machine(c.board);
  o.machine.i2c_backplane = c.backplane;
  ASSERT_EQ(boot_with(o), 0);
  EXPECT_TRUE(klog_has("Begin discovering i2c devices..."));
  EXPECT_TRUE(klog_has("Bootstrap:    Hdl= 01. Addr= 0xac. V= N/A. Data= 0x 00 00 00 00 00 00 00 00"));
  EXPECT_TRUE(klog_has("SPD i2c:      Hdl= 04. Addr= 0xaa. V= 106."));
  EXPECT_TRUE(klog_has("Local nvram:  Hdl= 07. Addr= 0xa4."));
  EXPECT_TRUE(klog_has("Flash/PIC:    Hdl= 08. Addr= 0xa6. V= 020."));
  EXPECT_TRUE(klog_has("Cache Sensor: Hdl= 31. Addr= 0x9a. V= N/A. Data= 0x 23 23 00 00 06"));
  EXPECT_TRUE(klog_has(std::to_string(c.found) + " total i2c devices were discovered on fenwick i2c bus"));
  // The backplane's devices go to the engine on AHCI boards, to the SAS
  // adapter's I2C on SAS boards.
  bool ahci = std::string(c.board) == "ahci";
  EXPECT_EQ(klog_has("Including SnA discovery on fenwick:"), ahci);
  EXPECT_EQ(klog_has("Including SnA discovery on LSI:"), !ahci);
  // The SAS adapter's row lists what it reaches once it is up.
  EXPECT_EQ(klog_has(" total i2c devices were discovered on PAL i2c bus"), !ahci);
  if (c.backplane) {
    // Each side's NVRAM, and the carriers of the bays that hold drives.
    EXPECT_TRUE(klog_has("SnA:          Hdl= 27. Addr= 0xa0. V= 01-00."));
    EXPECT_TRUE(klog_has("SnA:          Hdl= 14. Addr= 0xd6. V= 05-07."));
  }
  if (c.backplane_line) {
    EXPECT_TRUE(klog_has(c.backplane_line));
  }
  EXPECT_EQ(i2c_initiator[I2C_HD_NVRAM_A1], ahci ? I2C_INITIATOR_ENGINE : I2C_INITIATOR_ADAPTER);
  EXPECT_NE(sw_raid_feature_flags & SW_RAID_I2C_WORKING, 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, Discovery, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without the cache module nothing reaches the memories: start-up says so and
// goes on, and no transfer waits for anything.
TEST_F(I2cEngine, WithoutTheCacheModuleNothingWaitsForI2c) {
  ASSERT_EQ(boot_with(zktest::memory_machine()), 0);
  EXPECT_TRUE(klog_has("HAL I2C bus not detected. "));
  EXPECT_TRUE(klog_has("I2C_Init: Bootstrap NVRAM not accessible!!!"));
  EXPECT_TRUE(klog_has("I2C_Init: Local NVRAM not accessible!!!"));
  EXPECT_TRUE(klog_has("PASSED: I2C Initialization"));
  EXPECT_FALSE(klog_has("Begin discovering i2c devices"));
  uint64_t seq = mark();
  uint8_t b[16];
  EXPECT_EQ(HAL_API_I2C_Read(I2C_LOCAL_NVRAM, b, 0, 16), 0);
  EXPECT_EQ(HAL_API_I2C_Write(I2C_LOCAL_NVRAM, b, 0, 16), 0);
  EXPECT_FALSE(has_since(seq, "i2c") || has_since(seq, "I2C")) << "the stubs move nothing and say nothing";
  EXPECT_EQ(sim().machine().nvram_image(I2C_LOCAL_NVRAM), nullptr);
}

}  // namespace
