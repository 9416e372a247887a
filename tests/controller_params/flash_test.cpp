// COMPONENT_FLASH: the image length, the component, the carrier's drive,
// the host data the CDB promises, and the backup controller's firmware
// programmed from an image on the cache module's controller model.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bmic/bmic_services.h"
#include "cache/cache.h"
#include "halapi/hal_api.h"
#include "management_client.h"
#include "resource/rom_layout.h"
#include "support/cache_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class ComponentFlash : public zktest::CacheModuleTest {
 protected:
  void boot(bool cache) {
    ASSERT_EQ(boot_with(zktest::memory_machine("ahci", cache)), 0);
    ASSERT_TRUE(boot_commands_done());
  }
  // CDB 0x27 with command 0x6C: the component in byte 3, the drive in byte
  // 2, the image length in bytes 7-8; `sent` bytes of data.
  zkhost::BmicResult flash(uint8_t component, unsigned length, size_t sent, uint8_t drive = 0) {
    zkhost::PassthruCommand p;
    p.cdb = {0x27, 0, drive, component, 0, 0, 0x6C, uint8_t(length >> 8), uint8_t(length), 0};
    p.out.assign(sent, 0);
    for (size_t i = 0; i < sent; ++i) p.out[i] = uint8_t(i * 7);
    return zkhost::passthru_command(sim(), p);
  }
};

TEST_F(ComponentFlash, RefusalsWithoutACacheModule) {
  boot(false);
  struct Case {
    const char* name;
    uint8_t component;
    unsigned length;
    size_t sent;
    uint8_t drive;
  } const cases[] = {
      {"61441 bytes", 1, 61441, 4096, 0},
      {"no bytes", 1, 0, 16, 0},
      {"component 2", 2, 512, 512, 0},
      {"the backup controller without a module", 0, 512, 512, 0},
      {"a carrier of an absent drive", 1, 512, 512, 9},
      {"less host data than the length", 1, 1024, 512, 0},
  };
  for (const Case& c : cases) {
    zkhost::BmicResult r = flash(c.component, c.length, c.sent, c.drive);
    EXPECT_EQ(r.rc, 0) << c.name;
    EXPECT_EQ(r.command_status, 4u) << c.name;
  }
}

// Without a backplane the drive sits in no carrier: the flash fails.
TEST_F(ComponentFlash, ADriveWithoutACarrierFails) {
  boot(false);
  zkhost::BmicResult r = flash(1, 3000, 3000, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(klog_has("Vesta Carrier Flash: bad handle.. handle = 255"));
}

// The backup controller's firmware comes as Intel HEX text behind a header
// naming it and its version; each ':' line goes to the controller's
// bootloader as bytes.
std::string hex_record(uint16_t address, uint8_t type, const Bytes& data) {
  Bytes r = {uint8_t(data.size()), uint8_t(address >> 8), uint8_t(address), type};
  r.insert(r.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : r) sum = uint8_t(sum + b);
  r.push_back(uint8_t(-sum));
  std::string line = ":";
  char two[3];
  for (uint8_t b : r) {
    snprintf(two, sizeof two, "%02X", b);
    line += two;
  }
  return line;
}

// Version 0x15.03 (21.03); `middle` lines go between the program and the
// version record. The last line has no line end.
std::string pic_image(const std::vector<std::string>& middle = {}) {
  std::string text = "Kest Backup PIC image ver 1503\r\n";
  text += hex_record(0x0000, 0, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}) + "\r\n";
  for (const std::string& l : middle) text += l + "\r\n";
  text += hex_record(0x3FF0, 0, {0x15, 0x03}) + "\r\n";
  text += hex_record(0x0000, 1, {});
  return text;
}

class BackupControllerFlash : public ComponentFlash {
 protected:
  zkhost::BmicResult send(const std::string& image) {
    zkhost::PassthruCommand p;
    p.cdb = {0x27, 0, 0, 0, 0, 0, 0x6C, uint8_t(image.size() >> 8), uint8_t(image.size()), 0};
    p.out.assign(image.begin(), image.end());
    return zkhost::passthru_command(sim(), p);
  }
  uint8_t pic(uint32_t reg) {
    uint8_t v = 0;
    asic().with_i2c([&](zksim::I2cEngine&) { v = sim().machine().backup_controller()->reg(reg); });
    return v;
  }
  void boot_controller(const std::function<void(zksim::Machine&)>& before = {}) {
    zkhost::SimOptions o = zktest::memory_machine("ahci", true);
    ASSERT_EQ(boot_with(o, before), 0);
    ASSERT_TRUE(boot_commands_done());
    // The smallest module's memory is not backed, so the cache does not
    // claim it; the controller is there all the same.
    cache_board_present = 1;
  }
};

TEST_F(BackupControllerFlash, AnImageIsProgrammedLineByLineAndTheNewVersionRuns) {
  boot_controller();
  ASSERT_EQ(pic(14), 20);
  zkhost::BmicResult r = send(pic_image());
  ASSERT_TRUE(r.ok()) << r.command_status;
  EXPECT_TRUE(klog_has("  Kest PIC version in ROM=21.03"));
  EXPECT_TRUE(klog_has("  Updating PIC Firmware From Version 20 To Version 21"));
  EXPECT_TRUE(klog_has("PIC flash complete, new version = 21.03"));
  EXPECT_TRUE(klog_has("    PIC flashed successfully."));
  EXPECT_EQ(pic(14), 21);
  EXPECT_EQ(pic(15), 'A');
  EXPECT_EQ(RLOT_ADDR_FLASH_PIC_FW, nullptr);
  EXPECT_EQ(cache_being_flashed, 0);
}

// Images the validation refuses leave the controller alone; lines the
// parser or the controller refuse leave it in its bootloader, marked as a
// hardware error until an image programs.
TEST_F(BackupControllerFlash, BadImagesAreRefusedAndAFailedProgrammingLeavesTheBootloader) {
  boot_controller();
  std::string wrong_name = pic_image();
  wrong_name[5] = 'b';
  std::string bad_version = pic_image();
  bad_version[26] = 'x';
  struct Refused {
    const char* name;
    std::string image;
  } const refused[] = {{"another name", wrong_name}, {"a version that is not hex", bad_version},
                       {"shorter than its header", "Kest Backup PIC "}};
  for (const Refused& c : refused) {
    EXPECT_EQ(send(c.image).command_status, 4u) << c.name;
    EXPECT_EQ(pic(15), 'A') << c.name;
  }
  asic().with_i2c([&](zksim::I2cEngine&) { sim().machine().backup_controller()->raw(14) = 19; });
  EXPECT_EQ(send(pic_image()).command_status, 4u);
  EXPECT_TRUE(klog_has("  FBWC - PIC running version less than the minimum required for flashing."));
  asic().with_i2c([&](zksim::I2cEngine&) { sim().machine().backup_controller()->raw(14) = 20; });

  std::string bad_sum = hex_record(0x0010, 0, {1, 2, 3, 4});
  bad_sum[bad_sum.size() - 1] ^= 1;
  struct Failed {
    const char* name;
    std::string line;
    const char* said;
  } const failed[] = {
      {"a wrong checksum", bad_sum, "  PIC Flash Status 0xE2 for line 0x3"},
      {"a line longer than its buffer", hex_record(0x0010, 0, Bytes(28, 0xA5)),
       "  FAILED: fbwcflsh_convert_line_to_hex: Buffer overflow. "},
      {"a character that is not hex", ":0400100001020G04E5", "  FAILED: PIC ASCII Hex file contains invalid character."},
      {"half a byte", ":04001000010203040", "  FAILED: PIC ASCII Hex file contains invalid character."},
  };
  for (const Failed& c : failed) {
    uint64_t seq = mark();
    EXPECT_NE(send(pic_image({c.line})).command_status, 0u) << c.name;
    EXPECT_TRUE(has_since(seq, c.said)) << c.name;
    EXPECT_TRUE(has_since(seq, "    FAILED: PIC flashing.")) << c.name;
    EXPECT_TRUE(has_since(seq, "Setting FBWC bootloader error")) << c.name;
    EXPECT_EQ(pic(15), 'S') << c.name;
    EXPECT_EQ(pic(14), 20) << c.name;
    EXPECT_EQ(fbwc_flash_data[FBWC_CONTROLLER_STATE] & 3, 3) << c.name;
    EXPECT_NE(fbwc_flash_data[FBWC_CACHING_UNSAFE], 0) << c.name;
  }
  // The longest line that fits (27 data bytes, a 32-byte page) is taken.
  uint64_t seq = mark();
  ASSERT_TRUE(send(pic_image({hex_record(0x0010, 0, Bytes(27, 0xA5))})).ok());
  EXPECT_TRUE(has_since(seq, "Clearing FBWC hardware error"));
  EXPECT_EQ(pic(15), 'A');
  EXPECT_EQ(pic(14), 21);
  EXPECT_EQ(fbwc_flash_data[FBWC_CONTROLLER_STATE] & 3, 0);
  EXPECT_EQ(fbwc_flash_data[FBWC_CACHING_UNSAFE], 0);
}

// A controller that a power loss left in its bootloader is reported at
// boot and takes an image whatever version it ran.
TEST_F(BackupControllerFlash, AControllerLeftInItsBootloaderIsReportedAndCanBeProgrammed) {
  boot_controller([](zksim::Machine& m) {
    m.backup_controller()->leave_in_bootloader();
    m.backup_controller()->raw(14) = 12;
  });
  EXPECT_TRUE(klog_has("FAILED: FBWC - PIC device stuck in bootloader."));
  EXPECT_EQ(fbwc_flash_data[FBWC_CONTROLLER_STATE] & 3, 3);
  ASSERT_TRUE(send(pic_image()).ok());
  EXPECT_TRUE(klog_has("Clearing FBWC hardware error"));
  EXPECT_EQ(pic(14), 21);
}

}  // namespace
