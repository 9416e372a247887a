// The board-signal diagnostics as a host tool drives them through the
// diagnostics pass-through: the controller LED blink, raw reads and writes
// of the controller's I2C devices, and the SGPIO registers of the SAS
// adapter with their loop-back test; and the SGPIO request itself as a
// firmware task sends it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "encl/encl.h"
#include "encl/encl_services.h"
#include "halapi/hal_api.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "sas/sas_ioc.h"
#include "support/as_task.h"
#include "support/diag_passthru.h"
#include "support/sim_fixture.h"
#include "tasks/task.h"

namespace {

using zktest::Bytes;
using zktest::hex;
using zktest::Reply;

class DiagSignals : public zktest::SimTest {
 protected:
  void start(const zkhost::SimOptions& o) {
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
  }
  // The diagnostics command `code`: bytes 2-3 `w2`, 4-5 `w4`, then `tail_cdb` from byte 10.
  Reply command(uint8_t direction, unsigned code, unsigned req, unsigned w2, unsigned w4, const std::string& tail,
                const Bytes& tail_cdb = {}) {
    return zktest::parse_passthru(
        run(zktest::passthru(zktest::diag_cdb(direction, code, req, w2, w4, tail_cdb), tail)));
  }
  Reply read(unsigned code, unsigned req, unsigned in, unsigned w2 = 0, unsigned w4 = 0) {
    return command(0x26, code, req, w2, w4, "in " + std::to_string(in));
  }
  Reply queue(const Bytes& list) { return command(0x27, 0xD1, unsigned(list.size() / 8), 0, 0, "out " + hex(list)); }
  static Bytes entry(uint8_t id, uint16_t sub, uint32_t iter = 0) { return zktest::diag_entry(id, sub, iter); }
  // The one result record the last list left.
  Bytes result() {
    Reply r = read(0xD3, 0, 36);
    EXPECT_TRUE(klog_has("returning 1 results")) << r.text;
    return r.data;
  }
  size_t seen(const std::string& text) { return kernel().klog().count(text); }
  // The kernel-log line right after the last one containing `text`.
  std::string line_after(const std::string& text) {
    auto lines = kernel().klog().tail(400);
    for (size_t i = lines.size(); i-- > 1;)
      if (lines[i - 1].find(text) != std::string::npos) return lines[i];
    return "";
  }
  static Bytes record(uint8_t id, uint8_t code, uint16_t sub) {
    Bytes b(36, 0);
    b[0] = id, b[1] = code, b[2] = uint8_t(sub), b[3] = uint8_t(sub >> 8);
    return b;
  }
};

// ---------------------------------------------------------------------------
// The controller LED test and the I2C devices, on a board with the cache
// module (whose NVRAM is I2C device 3 at address 0xA8) and no SGPIO target.

class DiagBoard : public DiagSignals {
 protected:
  void SetUp() override { start(zktest::memory_machine("ahci", true)); }
};

TEST_F(DiagBoard, ControllerLedBlinksAClampedCount) {
  leds_save = 0x5A;
  EXPECT_NE(run("machine").find("board-leds 0x5a\n"), std::string::npos);
  Reply q = queue(entry(5, 1));
  EXPECT_EQ(q.status, "0") << q.text;
  EXPECT_TRUE(klog_has("<Diagnostic Test Command>"));
  EXPECT_TRUE(klog_has("0000: 05 00 01 00 00 00 00 00                         ........"));
  EXPECT_TRUE(klog_has("CONTROLLER/SGPIO LED TEST <TestID=0x05 SubTestID=0x0001 Iter=0>"));
  EXPECT_TRUE(klog_has("CONTROLLER BLINK TIME = 5"));
  EXPECT_EQ(line_after("CONTROLLER BLINK TIME = 5"), ".....");
  EXPECT_NE(run("machine").find("board-leds 0x00\n"), std::string::npos) << "the LEDs end off";
  EXPECT_EQ(result(), record(5, 0, 1));
  EXPECT_TRUE(klog_has("Test ID=0x05, Subtest ID=0x0001, Error Code=No Error"));
  read(0xD3, 0, 36);
  EXPECT_TRUE(klog_has("returning 0 results"));

  struct Case {
    uint32_t iterations;
    unsigned blinks;
  } cases[] = {{100, 20}, {7, 7}, {20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iterations);
    queue(entry(5, 1, c.iterations));
    std::string line = "CONTROLLER BLINK TIME = " + std::to_string(c.blinks);
    EXPECT_TRUE(klog_has(line));
    EXPECT_EQ(line_after(line), std::string(c.blinks, '.'));
    EXPECT_EQ(result(), record(5, 0, 1));
  }
  // Only sub-test 1 exists.
  queue(entry(5, 2, 5));
  EXPECT_TRUE(klog_has("Invalid LED Test"));
  EXPECT_EQ(result(), record(5, 255, 2));
}

TEST_F(DiagBoard, I2cReadsAndWritesTheDeviceWithinItsSize) {
  // A pattern written at 200 reads back through both ways of naming the
  // device (handle 3, address 0xA8) and stands in the device itself.
  Bytes pattern = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  Reply w = command(0x27, 0xD4, 3, 200, 0, "out " + hex(pattern));
  EXPECT_EQ(w.status, "0") << w.text;
  EXPECT_TRUE(klog_has("ACCESSING device 3: I2C address=0xA8:"));
  EXPECT_NE(run("nvram 3 200 6").find("11 22 33 44 55 66"), std::string::npos);
  for (unsigned name : {3u, 0xA8u}) {
    SCOPED_TRACE(name);
    // Offset 200, size 100: the 56 bytes to the device's end.
    Reply r = read(0xD4, name, 100, 200, 100);
    EXPECT_TRUE(klog_has("size=56 at Offset 200")) << r.text;
    EXPECT_TRUE(klog_has("READ SUCCESS: 56 bytes of I2C device 3"));
    ASSERT_EQ(r.data.size(), 100u) << r.text;
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 6), pattern);
    Bytes nv;
    std::string dump = run("nvram 3 200 56");
    for (size_t i = 0; i + 1 < dump.size(); i += 3) nv.push_back(uint8_t(std::stoi(dump.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 56), nv);
  }
  // Size 0 takes the host's length, limited to the device.
  Reply all = read(0xD4, 3, 300, 0, 0);
  EXPECT_TRUE(klog_has("size=256 at Offset 0")) << all.text;
  ASSERT_EQ(all.data.size(), 300u);
  EXPECT_EQ(Bytes(all.data.begin() + 200, all.data.begin() + 206), pattern);

  // A write asking for more than the host sent stores only what it sent.
  Reply w2 = command(0x27, 0xD4, 3, 198, 6, "out 0a0b");
  EXPECT_EQ(w2.status, "0") << w2.text;
  EXPECT_TRUE(klog_has("size=2 at Offset 198"));
  EXPECT_NE(run("nvram 3 198 4").find("0a 0b 11 22"), std::string::npos);

  // Refused: an offset at the end, a device nobody has.
  Reply r = read(0xD4, 3, 100, 256, 100);
  EXPECT_EQ(r.status, "4") << r.text;
  EXPECT_TRUE(klog_has("I2C WRITE FAILED (BAD REQUEST):  I2C device = 3, requested size = 100, offset = 256"));
  r = read(0xD4, 0xF0, 16, 0, 16);
  EXPECT_EQ(r.status, "4") << r.text;
  EXPECT_TRUE(klog_has("BAD I2C device = 240"));
}

TEST_F(DiagBoard, FailedI2cTransfersReportThemselves) {
  // A good read leaves the device's bytes in the pool's buffer first.
  Bytes pattern(56, 0x5A);
  ASSERT_EQ(command(0x27, 0xD4, 3, 200, 0, "out " + hex(pattern)).status, "0");
  ASSERT_EQ(read(0xD4, 3, 100, 200, 100).data, [&] {
    Bytes b = pattern;
    b.resize(100, 0);
    return b;
  }());

  // Reads that stop short, and a device that stops answering: a failed
  // command with its sense data and zeros, not the bytes of a failed
  // attempt, whether the reply falls short of the host's buffer (100
  // bytes) or fills it (56).
  for (const char* fault : {"short 10 1000", "absent"}) {
    for (unsigned in : {100u, 56u}) {
      SCOPED_TRACE(std::string(fault) + " in " + std::to_string(in));
      ASSERT_EQ(run(std::string("i2c-fault 0 0xa8 ") + fault), "ok\n");
      size_t failed = seen("I2C read Failed: I2C device 3");
      Reply r = read(0xD4, 3, in, 200, 100);
      EXPECT_EQ(seen("I2C read Failed: I2C device 3"), failed + 1) << r.text;
      EXPECT_EQ(r.status, "1") << r.text;
      EXPECT_EQ(r.sense.substr(0, 6), "70000e") << r.text;
      EXPECT_NE(r.text.find("sense_key 0xe asc 0x40 ascq 0x00"), std::string::npos) << r.text;
      EXPECT_EQ(r.data, Bytes(in, 0));
      ASSERT_EQ(run("i2c-fault 0 0xa8 present"), "ok\n");
    }
  }
  ASSERT_EQ(run("i2c-fault 0 0xa8 absent"), "ok\n");

  // A write that is not taken fails (the firmware's status 4: the host
  // reads a target status).
  Reply w = command(0x27, 0xD4, 3, 0, 0, "out 0102");
  EXPECT_EQ(w.status, "1") << w.text;
  EXPECT_TRUE(klog_has("I2C write Failed: I2C device 3"));
  EXPECT_TRUE(klog_has("I2C Write Verify FAILED"));
  EXPECT_TRUE(klog_has("I2CWrite to I2C device 3 failed"));
}

TEST_F(DiagBoard, WithoutAnSgpioDeviceNothingIsSent) {
  Reply r = read(0x80, 8, 12);
  EXPECT_EQ(r.status, "1") << r.text;
  EXPECT_TRUE(klog_has("SGPIO STATUS = 0x00000004"));
  EXPECT_EQ(r.data, Bytes(12, 0));

  queue(entry(7, 1));
  EXPECT_TRUE(klog_has("SGPIO TEST <TestID=0x07 SubTestID=0x0001 Iter=0>"));
  EXPECT_TRUE(klog_has("SGPIO TEST - No external SGPIO device detected."));
  EXPECT_EQ(result(), record(7, 161, 1));

  u32 status = 0;
  ASSERT_TRUE(zktest::run_as_task(kernel(), TASK_BKGND, [&] {
    u8 frame[16] = {0x40, 0x02, 0x01, 0x00, 0x02};
    u8 response[12] = {};
    status = sendsgpio_virtualsmp_request(2, response, frame, sizeof response, 1, 0);
  }, "sgpio"));
  EXPECT_EQ(status, 4u);
}

// ---------------------------------------------------------------------------
// A SAS board whose adapter has the SGPIO target, drives on its own phys.

class DiagSgpio : public DiagSignals {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("sas");
    o.machine.sas.topology.expander = false;
    o.machine.sas.topology.sgpio = true;
    o.machine.drives = 2;
    start(o);
  }
  zksim::SasIoc& ioc() { return *sim().machine().sas(); }
};

TEST_F(DiagSgpio, RegistersReadAndWrittenByTheHost) {
  ASSERT_EQ(run("sgpio rx 2 05"), "ok\n");
  Reply r = read(0x80, 8, 12);
  EXPECT_EQ(r.status, "0") << r.text;
  EXPECT_EQ(r.data, (Bytes{0x41, 0x02, 0x00, 0x00, 0x01, 0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x01}));
  // A write takes its eight bytes from CDB bytes 2-5 and 10-13.
  r = command(0x27, 0x80, 8, 0x0001, 0x0403, "out 00", {0x05, 0x06, 0x07, 0x08});
  EXPECT_EQ(r.status, "0") << r.text;
  EXPECT_EQ(ioc().sgpio().tx, (std::array<uint8_t, 8>{1, 0, 3, 4, 5, 6, 7, 8}));
  EXPECT_NE(run("sgpio").find("sgpio tx 01 00 03 04 05 06 07 08"), std::string::npos);
  // Bytes 2-3 are the device field of the other requests: for this one they
  // are transmit bytes, whatever their value.
  r = command(0x27, 0x80, 8, 0xA0A0, 0x0000, "out 00", {0x00, 0x00, 0x00, 0xA0});
  EXPECT_EQ(r.status, "0") << r.text;
  EXPECT_EQ(ioc().sgpio().tx, (std::array<uint8_t, 8>{0xA0, 0xA0, 0, 0, 0, 0, 0, 0xA0}));
}

TEST_F(DiagSgpio, LoopBackTestPassesAndFailsOnAStuckPosition) {
  ASSERT_EQ(run("sgpio loop on"), "ok\n");
  Reply q = queue(entry(7, 1));
  EXPECT_EQ(q.status, "0") << q.text;
  EXPECT_TRUE(klog_has("PASSED: SGPIO test"));
  EXPECT_EQ(result(), record(7, 0, 1));
  EXPECT_EQ(ioc().sgpio().tx, (std::array<uint8_t, 8>{}));

  // Position 3 carries drive bit 0, which every odd step of phase 1 expects.
  ASSERT_EQ(run("sgpio stuck 3 1"), "ok\n");
  queue(entry(7, 1));
  EXPECT_TRUE(klog_has("FAILED: SGPIO test: error code = 0xA0"));
  EXPECT_TRUE(klog_has("exp = 0x11  act = 0x10"));
  Bytes want = record(7, 0xA0, 1);
  want[4] = 1;      // the step
  want[8] = 0x11;   // bay mask AND p
  want[12] = 0x10;  // what was read
  EXPECT_EQ(result(), want);
}

TEST_F(DiagSgpio, TheRequestCarriesItsFrameInTheCdb) {
  struct Out {
    u32 status = 99;
    Bytes cdb;
    Bytes response;
  };
  // Waited sends use the LED request, whose CDB stays to be read.
  static u8 response[12];
  auto send = [&](u8 cmd, Bytes frame, u32 length, u32 wait) {
    Out o;
    frame.resize(16, 0);
    EXPECT_TRUE(zktest::run_as_task(kernel(), TASK_BKGND, [&] {
      std::memset(response, 0xEE, sizeof response);
      o.status = sendsgpio_virtualsmp_request(cmd, response, frame.data(), length, wait, 1);
      if (!wait) return;
      o.response.assign(response, response + length);
      o.cdb.assign(led_physical->cdb, led_physical->cdb + 16);
    }, "sgpio"));
    return o;
  };
  ASSERT_NE(led_physical, nullptr);
  const u32 logical = logical_requests_available(), physical = physical_requests_available();
  // The read: bytes 0-4 of the frame, the rest of the CDB clear.
  Out o = send(2, {0x40, 0x02, 0x01, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 9, 9, 9, 9, 9, 9, 9, 9}, 12, 1);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.cdb, (Bytes{0x40, 0x02, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(o.response, (Bytes{0x41, 0x02, 0x00, 0x00, 1, 1, 1, 1, 1, 1, 1, 1}));
  // The write: frame bytes 8-15 as well.
  o = send(0x82, {0x40, 0x82, 0x03, 0x00, 0x02, 0xAA, 0xBB, 0xCC, 1, 2, 3, 4, 5, 6, 7, 8}, 4, 1);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.cdb, (Bytes{0x40, 0x82, 0x03, 0x00, 0x02, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(o.response, (Bytes{0x41, 0x82, 0x00, 0x00}));
  EXPECT_EQ(ioc().sgpio().tx, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Another function: the alert, and the cleared CDB (with the command's
  // opcode) goes out and is refused.
  o = send(5, {0x40, 0x05, 0x01, 0x00, 0x02}, 12, 1);
  EXPECT_TRUE(klog_has("SetupandSendVirtualSmpRequest: Error! cmd not supported"));
  EXPECT_GE(o.status, 4u);
  Bytes cleared(16, 0);
  cleared[0] = 0x40;
  EXPECT_EQ(o.cdb, cleared);
  // Not waiting: 0 at once, the write lands later.
  o = send(0x82, {0x40, 0x82, 0x03, 0x00, 0x02, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}, 4, 0);
  EXPECT_EQ(o.status, 0u);
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    return ioc().sgpio().tx == std::array<uint8_t, 8>{8, 7, 6, 5, 4, 3, 2, 1};
  }));
  // The hot-plug task's records are its own: even unasked it waits.
  u32 hot = 99;
  Bytes hot_frame = {0x40, 0x82, 0x03, 0x00, 0x02, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(zktest::run_as_task(kernel(), TASK_PAL_EVENT, [&] {
    hot = sendsgpio_virtualsmp_request(0x82, response, hot_frame.data(), 4, 0, 0);
  }, "hot"));
  EXPECT_EQ(hot, 0u);
  EXPECT_EQ(ioc().sgpio().tx, (std::array<uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9}));
  // Every request went back to its pool, the last one by its completion
  // (the firmware's own work may have held one when the counts were taken).
  EXPECT_TRUE(zktest::eventually(kernel(), [&] {
    return logical_requests_available() >= logical && physical_requests_available() >= physical;
  })) << logical_requests_available() << "/" << logical << " " << physical_requests_available() << "/" << physical;
}

}  // namespace
