// The drive carriers' firmware update through the component-flash command,
// against the carrier model's bootloader, on one boot: a new image, the same
// image again, records the carrier refuses (taken at the third attempt, or
// not at all, leaving it in its bootloader for the next flash), images the
// flash refuses before the key (a bad header, no data record, malformed
// records), a key never answered and a carrier that stays in its
// bootloader; and the carriers power-on finds in the bootloader, with old
// firmware or of another type.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "commands_backplane.h"
#include "core/drive_params.h"
#include "encl/carrier_flash.h"
#include "management_client.h"
#include "support/as_task.h"
#include "support/cache_fixture.h"
#include "support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CarrierFlash : public zktest::CacheModuleTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::backplane_machine(5);
    o.machine.backplane_sides[0].carriers[2].in_bootloader = true;  // drive 2
    o.machine.backplane_sides[0].carriers[3].firmware = 4;          // drive 3
    o.machine.backplane_sides[1].carriers[0].type = 2;              // drive 4
    o.klog_echo = false;
    ASSERT_EQ(boot_with(o), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // An image from the simulator's carrier-image command.
  std::string image(const std::string& words) {
    const std::string path = dir_.path() + "/c.img";
    const std::string said = run("carrier-image " + path + " " + words);
    EXPECT_EQ(said.rfind("carrier image ", 0), 0u) << said;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  zkhost::BmicResult flash(uint8_t drive, const std::string& img) {
    zkhost::PassthruCommand p;
    p.cdb = {0x27, 0, drive, 1, 0, 0, 0x6C, uint8_t(img.size() >> 8), uint8_t(img.size()), 0};
    p.out.assign(img.begin(), img.end());
    mark_ = kernel().klog().next_seq();
    return zkhost::passthru_command(sim(), p);
  }
  // Console lines of the last flash holding the text.
  int said(const std::string& text) {
    int n = 0;
    for (const auto& l : kernel().klog().lines_since(mark_))
      if (l.text.find(text) != std::string::npos) ++n;
    return n;
  }
  struct State {
    unsigned fw;
    bool boot;
    uint64_t taken, refused;
  };
  State carrier(int side, int bay) {
    State s{};
    asic().with_i2c([&](zksim::I2cEngine&) {
      zksim::DriveCarrier* c = sim().machine().carrier(side, bay);
      s = {c->regs()[2], c->in_bootloader(), c->records_taken(), c->records_refused()};
      return 0;
    });
    return s;
  }
  zktest::TempDir dir_{"zk-carrier-"};
  uint64_t mark_ = 0;
};

TEST_F(CarrierFlash, ACarrierTakesItsImageThroughItsBootloader) {
  // A new version: every record from 0x1800 to the FF record, then the new firmware runs.
  const int64_t t0 = kernel().clock().now_ns();
  zkhost::BmicResult r = flash(1, image("6"));
  ASSERT_TRUE(r.ok()) << r.command_status;
  EXPECT_GE(kernel().clock().now_ns() - t0, 5'000'000'000) << "the key's pause and the restart's, in firmware time";
  EXPECT_EQ(said("Vesta Carrier Type 1 Image in ROM is version = 6"), 1);
  EXPECT_EQ(said("Vesta Carrier Flash: Start sending flash data."), 1);
  EXPECT_EQ(said("Vesta Carrier Flash: End sending flash data. handle = 12"), 1);
  State s = carrier(0, 1);
  EXPECT_EQ(s.fw, 6u);
  EXPECT_FALSE(s.boot);
  EXPECT_EQ(s.taken, 5u) << "four data records and the last";
  EXPECT_EQ(s.refused, 0u);
  EXPECT_EQ(drive_params[1].vc_fw_version, 6);
  EXPECT_NE(run("backplane").find("side 1 bay 2 carrier present type 1 fw 6"), std::string::npos);
  zkhost::BmicResult id = zkhost::bmic_command(sim(), {0x15, 0, 1u << 24, 0, {}, 2048});
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.data.at(1864), 6);

  // The same image: nothing to do.
  ASSERT_TRUE(flash(1, image("6")).ok());
  EXPECT_EQ(carrier(0, 1).taken, 5u);
  EXPECT_EQ(said("Image in ROM is version"), 0) << "printed once";

  // Three refusals of one record: the flash fails and the carrier stays in its bootloader.
  run("carrier 1 2 reject 3");
  r = flash(1, image("7"));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.command_status, 1u);
  EXPECT_EQ(said("Vesta Carrier Flash: PIC Failure writing program data. handle = 12 status = 0x00000055"), 1);
  EXPECT_EQ(said("Clearing flash flag"), 1);
  s = carrier(0, 1);
  EXPECT_EQ(s.refused, 3u);
  EXPECT_EQ(s.taken, 5u);
  EXPECT_TRUE(s.boot);
  // Found in its bootloader, it is sent the image again.
  run("carrier 1 2 clear");
  ASSERT_TRUE(flash(1, image("7")).ok());
  EXPECT_EQ(said("Vesta Carrier Flash: Vesta Carrier in bootloader mode.  handle = 12"), 1);
  EXPECT_EQ(carrier(0, 1).fw, 7u);
  // Two refusals: the third attempt takes the record.
  run("carrier 1 2 reject 2");
  ASSERT_TRUE(flash(1, image("8")).ok());
  s = carrier(0, 1);
  EXPECT_EQ(s.fw, 8u);
  EXPECT_EQ(s.refused, 5u);
  EXPECT_EQ(said("PIC Failure"), 0);
}

TEST_F(CarrierFlash, AFlashedCarriersVersionsAndTypeAreReadAgain) {
  drive_params[1].vc_carrier_type = 0;
  ASSERT_TRUE(flash(1, image("6")).ok());
  EXPECT_EQ(drive_params[1].vc_fw_version, 6);
  EXPECT_EQ(drive_params[1].vc_carrier_type, 1);
}

TEST_F(CarrierFlash, ImagesTheCarrierCouldNotTakeAreRefusedBeforeTheKey) {
  const std::string good = image("9");
  const size_t first = good.find(":101800");
  ASSERT_NE(first, std::string::npos);
  auto with_record = [&](const std::string& record) {
    std::string t = good;
    t.insert(first, record + "\r\n");
    return t;
  };
  std::string long_record = ":1C180000";
  for (int i = 0; i < 28; ++i) long_record += "00";
  long_record += "CC";
  struct Case {
    const char* name;
    std::string image;
    const char* message;
  } const cases[] = {
      {"a spoiled header", image("9 bad-header"), "Vesta Carrier Flash: Did not find proper header."},
      {"an end record before the data", image("9 no-data"), "Vesta Carrier Flash: First data record not found."},
      {"28 data bytes", with_record(long_record), "Vesta Carrier Flash: First data record not found."},
      {"a length that is not hex", with_record(":G0180000"), "Vesta Carrier Flash: First data record not found."},
      {"a record past the end", good.substr(0, good.find(":000000FF01")) + ":10181000AABB",
       "Vesta Carrier Flash: First data record not found."},
      {"no last record", good.substr(0, good.find(":000000FF01")), "Vesta Carrier Flash: First data record not found."},
      {"a header cut short", good.substr(0, 30), "Vesta Carrier Flash: Did not find proper header."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zkhost::BmicResult r = flash(1, c.image);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(said(c.message), 1);
    const State s = carrier(0, 1);
    EXPECT_FALSE(s.boot);
    EXPECT_EQ(s.taken + s.refused, 0u);
    EXPECT_EQ(s.fw, 5u);
  }

  // The simulator's words for carriers and images, refused when malformed.
  for (const char* line : {"carrier 1 2 reject", "carrier 1 2 reject x", "carrier 1 2 jam", "carrier 3 1 clear",
                           "tray 1 9", "tray 1", "carrier-image", "carrier-image /dev/null 300"})
    EXPECT_EQ(run(line).rfind("error: ", 0), 0u) << line;

  // A key the carrier never answers, and a carrier that stays in its bootloader.
  run("carrier 1 2 nokey");
  EXPECT_FALSE(flash(1, good).ok());
  EXPECT_EQ(said("Vesta Carrier Flash: error in response to sending flash key. response = 0x"), 1);
  EXPECT_FALSE(carrier(0, 1).boot);
  run("carrier 1 2 clear");
  run("carrier 1 2 stuck");
  EXPECT_FALSE(flash(1, good).ok());
  EXPECT_EQ(said("Vesta Carrier Flash: PIC in bootloader mode after flashing. handle = 12"), 1);
  EXPECT_TRUE(carrier(0, 1).boot);
}

TEST_F(CarrierFlash, WhatPowerOnFindsDecidesTheFlash) {
  const std::string img = image("9");
  // In its bootloader without a valid type: flashed as type 1 whatever it ran.
  ASSERT_TRUE(flash(2, img).ok());
  EXPECT_EQ(said("Vesta Carrier Flash: Vesta Carrier in bootloader mode.  handle = 13"), 1);
  State s = carrier(0, 2);
  EXPECT_EQ(s.fw, 9u);
  EXPECT_FALSE(s.boot);
  EXPECT_EQ(s.taken, 5u);
  // Firmware 4 is never flashed.
  ASSERT_TRUE(flash(3, img).ok());
  EXPECT_EQ(carrier(0, 3).fw, 4u);
  EXPECT_EQ(carrier(0, 3).taken, 0u);
  // Another type: said, left alone, and refused to the host.
  ASSERT_FALSE(flash(4, img).ok());
  EXPECT_EQ(said("Vesta Carrier Flash does not support Vesta Carrier type 2 handle = 19"), 1);
  EXPECT_EQ(carrier(1, 0).taken, 0u);

  // Without an image (the firmware has none of its own), a carrier of type
  // 1 or of type 0 is refused before the key.
  for (uint8_t type : {1, 0}) {
    asic().with_i2c([&](zksim::I2cEngine&) { return sim().machine().carrier(1, 0)->regs()[1] = type; });
    mark_ = kernel().klog().next_seq();
    u32 rc = 1;
    ASSERT_TRUE(zktest::run_as_task(kernel(), TASK_BKGND, [&] { rc = vesta_carrier_flash(19, nullptr, 0, 1); }, "flash"));
    EXPECT_EQ(rc, 0u) << unsigned(type);
    EXPECT_EQ(said("Vesta Carrier Flash: Did not find proper header."), 1) << unsigned(type);
    EXPECT_FALSE(carrier(1, 0).boot);
  }
}

TEST(CarrierOption, BootIsAPowerOnStateOfItsOwn) {
  zksim::MachineDesc m;
  EXPECT_EQ(zkhost::set_carrier(m, "1:3:boot"), "");
  EXPECT_TRUE(m.backplane_sides[0].carriers[2].in_bootloader);
  EXPECT_FALSE(m.backplane_sides[0].carriers[1].in_bootloader);
  EXPECT_NE(zkhost::set_carrier(m, "1:3:booted"), "");
}

}  // namespace
