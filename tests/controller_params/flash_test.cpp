// COMPONENT_FLASH: the image length, the component, the carrier's drive,
// the host data the CDB promises, and the backup controller's image
// published only while the command runs.
#include <gtest/gtest.h>

#include <vector>

#include "bmic/bmic_services.h"
#include "bmic/bmic_services_standin.h"
#include "encl/enclosure_record_standin.h"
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
  EXPECT_EQ(standin_carrier_flash.count, 0u);
}

TEST_F(ComponentFlash, ACarrierTakesTheWholeImage) {
  boot(false);
  zkhost::BmicResult r = flash(1, 3000, 3000, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(standin_carrier_flash.count, 1u);
  EXPECT_EQ(standin_carrier_flash.drive, 1u);
  ASSERT_EQ(standin_carrier_flash.length, 3000u);
  for (unsigned i = 0; i < 3000; ++i) ASSERT_EQ(standin_carrier_flash.image[i], uint8_t(i * 7)) << i;
}

TEST_F(ComponentFlash, TheBackupControllersImageIsPublishedOnlyWhileItIsProgrammed) {
  boot(true);
  // The module's bring-up says it is present once the cache module's
  // service is built; until then the test says so.
  cache_board_present = 1;
  ASSERT_TRUE(flash(0, 2048, 2048).ok());
  EXPECT_EQ(bmic_standin.pic_programmed_length, 2048u);
  EXPECT_TRUE(bmic_standin.pic_published_during_program);
  EXPECT_TRUE(bmic_standin.pic_flashed_mark_seen);
  EXPECT_EQ(RLOT_ADDR_FLASH_PIC_FW, nullptr);
  EXPECT_EQ(cache_being_flashed, 0);

  // An image the validation refuses, and a programming that fails.
  bmic_standin.pic_image_valid = 0;
  EXPECT_EQ(flash(0, 2048, 2048).command_status, 4u);
  EXPECT_EQ(RLOT_ADDR_FLASH_PIC_FW, nullptr);
  bmic_standin.pic_image_valid = 1;
  bmic_standin.pic_program_result = 1;
  zkhost::BmicResult r = flash(0, 2048, 2048);
  EXPECT_NE(r.command_status, 0u);
  EXPECT_EQ(RLOT_ADDR_FLASH_PIC_FW, nullptr);
  EXPECT_EQ(cache_being_flashed, 0);
}

}  // namespace
