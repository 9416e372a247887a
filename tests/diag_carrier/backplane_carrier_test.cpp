// The diagnostics' carrier interface as a management tool drives it on a
// board whose drives sit in carriers on its I2C backplane: registers, tray
// data by drive and by box and bay, LEDs, the reset and the one-shot clear,
// with the error code the host reads afterwards and what the carriers hold.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "support/diag_passthru.h"
#include "support/sim_fixture.h"

namespace {

using zktest::Bytes;
using zktest::hex;
using zktest::Reply;

class CarrierDiag : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    o.machine.i2c_backplane = true;
    o.machine.backplane_sides[0].carriers[0].firmware = 6;  // bay 1: has the one-shot
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
  }

  // Carrier request `req` with the index (or box) and the offset, value or
  // bay in the CDB; `tail` the rest of the simulator's command ("in N" or
  // "out HEX").
  Reply call(bool write, unsigned req, unsigned index, unsigned selector, unsigned length, const std::string& tail) {
    const std::string cdb = zktest::diag_cdb(write ? 0x27 : 0x26, 0x81, req, index, selector,
                                             {uint8_t(length & 0xFF), uint8_t(length >> 8 & 0xFF)});
    return zktest::parse_passthru(run(zktest::passthru(cdb, tail)));
  }
  // The error status of the last call, as the host reads it (and clears it).
  int error_status() {
    Reply r = call(false, 0xEF, 0, 0, 0, "in 1");
    return r.data.size() == 1 ? r.data[0] : -1;
  }
  // The `backplane` line of side 1's bay.
  std::string bay_line(int bay) {
    const std::string all = run("backplane");
    const std::string head = "side 1 bay " + std::to_string(bay) + " ";
    size_t at = all.find(head);
    return at == std::string::npos ? "" : all.substr(at, all.find('\n', at) - at);
  }
  bool has(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }
};

TEST_F(CarrierDiag, RequestsAndTheirErrorCodes) {
  struct Case {
    const char* name;
    bool write;
    unsigned req, index, selector, length;
    std::string tail;
    const char* status;  // command_status
    int code;            // the error status read afterwards
    const char* line;    // the console line, or null
  };
  const Case cases[] = {
      {"registers of a carrier that is not present", false, 0, 7, 0, 0, "in 16", "0", 1,
       "diag_vc_read_registers: The specified vesta carrier is not present"},
      {"registers asked in the write direction", true, 0, 1, 0, 0, "out 00", "4", 0, nullptr},
      {"a region past the NVRAM's end", false, 1, 1, 200, 57, "in 64", "0", 4,
       "diag_vc_read_write_nvram: Can not read\\write the specified region"},
      {"an NVRAM length of 0", false, 1, 1, 0, 0, "in 8", "4", 0, nullptr},
      {"NVRAM of a carrier that is not present", false, 1, 6, 0, 8, "in 8", "0", 1,
       "diag_vc_read_write_nvram: The specified vesta carrier is not present"},
      {"an LED value of 11", true, 4, 0, 11, 0, "out 00", "0", 4,
       "diag_vc_led_control: The specified LED parameter is not valid"},
      {"LEDs of a carrier that is not present", true, 4, 5, 1, 0, "out 00", "0", 1,
       "diag_vc_led_control: The specified vesta carrier is not present"},
      {"LEDs asked in the read direction", false, 4, 0, 1, 0, "in 1", "4", 0, nullptr},
      {"a one-shot clear in the read direction", false, 6, 0, 0, 0, "in 1", "4", 0, nullptr},
      {"a box beyond the sixteen", false, 7, 300, 1, 16, "in 16", "0", 4,
       "diag_vc_read_write_nvram_box_bay: box or bay is OUT_OF_BOUNDS. box = 300 bay = 1"},
      {"a bay beyond a backplane's eight", false, 7, 0, 9, 16, "in 16", "0", 4,
       "diag_vc_read_write_nvram_box_bay: box or bay is OUT_OF_BOUNDS. box = 0 bay = 9"},
      {"bay 0", true, 7, 0, 0, 16, "out " + std::string(32, '0'), "0", 4,
       "diag_vc_read_write_nvram_box_bay: box or bay is OUT_OF_BOUNDS. box = 0 bay = 0"},
      {"a box-and-bay length above 256", false, 7, 0, 1, 512, "in 600", "0", 4,
       "diag_vc_read_write_nvram_box_bay: length is OUT_OF_BOUNDS. length = 512"},
      {"a box-and-bay length of 0", false, 7, 0, 1, 0, "in 16", "4", 0, nullptr},
      {"a bay of the box without a carrier's backplane half", false, 7, 0, 5, 16, "in 16", "0", 2,
       "diag_vc_read_write_nvram_box_bay: Could not read the vesta carrier's NVRAM because of a transfer error"},
      {"an undefined request", false, 2, 0, 0, 0, "in 1", "4", 0, "Invalid Vesta Carrier API function: 0x02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.write, c.req, c.index, c.selector, c.length, c.tail);
    EXPECT_EQ(r.status, c.status) << r.text;
    if (c.line) {
      EXPECT_TRUE(klog_has(c.line)) << c.line;
    }
    EXPECT_EQ(error_status(), c.code);
    EXPECT_EQ(error_status(), 0) << "read once, the error status is clear";
  }
  // The revision, and the error status kept over a revision read.
  EXPECT_EQ(call(false, 0xFF, 0, 0, 0, "in 1").data, Bytes{5});
  call(false, 0, 7, 0, 0, "in 16");
  EXPECT_EQ(call(false, 0xFF, 0, 0, 0, "in 1").data, Bytes{5});
  EXPECT_EQ(error_status(), 1);
  // An I2C failure names the bus.
  ASSERT_EQ(run("i2c-fault 1 0xD2 nak 50"), "ok\n");
  call(false, 0, 1, 0, 0, "in 16");
  EXPECT_TRUE(klog_has("diag_vc_read_registers: Could not read vesta carrier registers because of I2C error"));
  EXPECT_EQ(error_status(), 2);
}

TEST_F(CarrierDiag, RegistersTrayDataLedsAndTheOneShot) {
  // Carrier 1 (bay 2): its registers as the carrier holds them.
  Reply r = call(false, 0, 1, 0, 0, "in 16");
  ASSERT_EQ(r.data.size(), 16u) << r.text;
  EXPECT_EQ(r.data[2], 5);
  EXPECT_EQ(r.data[12], 7);
  EXPECT_EQ(error_status(), 0);

  // Tray data by drive: the last 56 bytes are a region of their own.
  const Bytes mine = [] {
    Bytes b(56);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0x30 + i);
    return b;
  }();
  call(true, 1, 1, 200, 56, "out " + hex(mine));
  EXPECT_EQ(error_status(), 0);
  r = call(false, 1, 1, 200, 56, "in 56");
  EXPECT_EQ(r.data, mine) << r.text;
  EXPECT_TRUE(has(bay_line(2), "wp 0")) << "the protection stays lifted";
  // By box and bay the record starts at offset 0; a write there is read
  // back by drive.
  const Bytes by_index = call(false, 1, 1, 0, 250, "in 250").data;
  EXPECT_EQ(call(false, 7, 0, 2, 250, "in 250").data, by_index);
  const Bytes head{1, 2, 3, 4, 5, 6, 7, 8};
  call(true, 7, 0, 2, 8, "out " + hex(head));
  EXPECT_EQ(error_status(), 0);
  EXPECT_EQ(call(false, 1, 1, 0, 8, "in 8").data, head);

  // LEDs of one carrier, then of every carrier.
  call(true, 4, 2, 5, 0, "out 00");
  EXPECT_EQ(error_status(), 0);
  EXPECT_TRUE(has(bay_line(3), "led3 0x00 led5 0x01")) << bay_line(3);
  call(true, 4, 0xFFFF, 3, 0, "out 00");
  EXPECT_EQ(error_status(), 0);
  for (int bay = 1; bay <= 4; ++bay) EXPECT_TRUE(has(bay_line(bay), "led3 0x10 led5 0x00")) << bay_line(bay);

  // The one-shot is cleared on the carrier whose firmware has it.
  call(true, 6, 0, 0, 0, "out 00");
  EXPECT_TRUE(klog_has("diag_vc_clear_activity_one_shot: start"));
  EXPECT_EQ(error_status(), 0);
  EXPECT_TRUE(has(bay_line(1), "r13 0x02")) << bay_line(1);
  for (int bay = 2; bay <= 4; ++bay) EXPECT_TRUE(has(bay_line(bay), "r13 0x00")) << bay_line(bay);

  // The reset leaves the carriers answering.
  r = call(false, 3, 0, 0, 0, "in 1");
  EXPECT_EQ(r.status, "0") << r.text;
  EXPECT_TRUE(klog_has("diag_vc_reset_carriers: Resetting all vesta carriers attached to the controller"));
  EXPECT_EQ(error_status(), 0);
  EXPECT_EQ(call(false, 0, 1, 0, 0, "in 16").data.size(), 16u);
  EXPECT_EQ(error_status(), 0);
}

}  // namespace
