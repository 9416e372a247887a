// Drive LEDs in an SES box on the test adapter, read from the control pages
// the enclosure model received: an online member, a failed member that is
// located, a member whose element number names no bay, a failed member
// being sanitized, a member predicted to fail; an update asked for outside
// the tasks that may run one waits for the background task; a page too
// short for the bays changes nothing; and a send that does not wait leaves
// the reserved LED request alone.
#include "bkgnd/bkgnd_services.h"
#include "bkgnd/housekeeping.h"
#include "encl/encl_fixture.h"
#include "encl/leds.h"
#include "resource/physical_request.h"
#include "support/configuration.h"
#include "tasks/parse_task.h"

namespace encl_test {
namespace {

constexpr u32 kFirst = 8, kBays = 5;

class SesLeds : public Encl {
 protected:
  void SetUp() override {
    Encl::SetUp();
    box_expander(28, kBox, kBays);
    for (u32 i = 0; i < kBays; ++i) {
      bay_drive(kFirst + i, 28, i, static_cast<u8>(i + 1));
      drive_params[kFirst + i].drive_present = 1;
    }
    sep_ = &sep(25, 28, kBays);
    // Drive 10's bay names element 0.
    sep_->patch_page(0x0A, 8 + 36 * 2 + 3, 0);
    discover();
    ASSERT_EQ(box().protocol, ENCL_MGMT_SES);
    zktest::set_configuration_loaded(true);
    zktest::clear_units();
    logical_data& u = zktest::unit_record(0);
    std::memset(&u, 0, sizeof u);
    u.volume_state = VOL_STATE_OK;
    u.fault_tolerance = 3;
    u.drive_count = kBays;
    for (u32 i = 0; i < kBays; ++i) u.drive_list[i] = static_cast<u8>(kFirst + i);
    zktest::configuration_image().array_config.configured_units = 1;
    std::memset(&blink_data, 0, sizeof blink_data);
    saved_first_cmd_ = FirstCmdFlag;
    FirstCmdFlag = 1;
  }
  void TearDown() override {
    FirstCmdFlag = saved_first_cmd_;
    std::memset(&blink_data, 0, sizeof blink_data);
    std::memset(zktest::configuration_image().array_config.global_drive_state, 0,
                sizeof zktest::configuration_image().array_config.global_drive_state);
    for (u32 i = 0; i < kBays; ++i) {
      drive_params[kFirst + i].sanitize_percent = 0;
      drive_params[kFirst + i].predictive_failure_logged = 0;
    }
    zktest::clear_units();
    zktest::set_configuration_loaded(false);
    Encl::TearDown();
  }
  u8* control(u32 bay) { return box().io_module[0].ses_pages.control_page + 8 + 4 * bay; }
  std::vector<u8> element(const std::vector<u8>& page, u32 bay) { return bytes(page, 8 + 4 * bay, 4); }
  E* sep_ = nullptr;
  u8 saved_first_cmd_ = 1;
};

TEST_F(SesLeds, DriveStatesBecomeTheirSlotElements) {
  auto& state = zktest::configuration_image().array_config.global_drive_state;
  state[9] = 1;                                   // failed in its units
  blink_data.drive[9] = 1;                        // and located
  state[11] = 1;                                  // failed, but being sanitized
  drive_params[11].sanitize_percent = 95;
  drive_params[12].predictive_failure_logged = 1;  // predicted to fail
  control(1)[1] = 0x22;                            // hot spare and rebuild asked before
  const size_t sent = sep_->sent_pages().size();
  run([] { update_drive_leds(65535); });
  auto pages = sep_->sent_pages();
  ASSERT_EQ(pages.size(), sent + 1);
  const auto& page = pages.back();
  EXPECT_EQ(element(page, 1), (std::vector<u8>{0x80, 0x80, 0x00, 0x00})) << "online: (b1 | 0x80) & 0xDD";
  EXPECT_EQ(element(page, 2), (std::vector<u8>{0x80, 0x00, 0x02, 0x20})) << "failed and located";
  EXPECT_EQ(element(page, 3), (std::vector<u8>{0x80, 0x00, 0x00, 0x00})) << "element 0 names no bay: untouched";
  EXPECT_EQ(element(page, 4)[3] & 0x20, 0) << "no fault while sanitized past 89 percent";
  EXPECT_EQ(element(page, 5), (std::vector<u8>{0xC0, 0x80, 0x00, 0x00})) << "predictive failure: PRDFAIL";
  EXPECT_EQ(drive_params[9].DriveControlLed, 0xA9);
  EXPECT_EQ(drive_params[9].DriveFault_LocateLedState, 0x500u);
  EXPECT_EQ(drive_params[9].DriveActivity_OnlineLedState, 64u);
  EXPECT_EQ(drive_params[8].DriveControlLed, 0x80);
  EXPECT_EQ(drive_params[8].DriveActivity_OnlineLedState, 2u);
  EXPECT_EQ(drive_params[12].DriveFault_LocateLedState, 0x200u);
  EXPECT_EQ(box().control_page_dirty, 0);

  // Again: the element error is reported once, and nothing changed is sent.
  run([] { update_drive_leds(65535); });
  EXPECT_EQ(sep_->sent_pages().size(), sent + 1);
  EXPECT_EQ(klog_count("ENCLOSURE ERROR: Box 2 Invalid array element number D010 SES array element number 0 (> 5)"),
            1u);

  // The locate ends through the locate-only road too.
  blink_data.drive[9] = 0;
  run([] { ses_drive_locate_led(); });
  pages = sep_->sent_pages();
  ASSERT_EQ(pages.size(), sent + 2);
  EXPECT_EQ(element(pages.back(), 2), (std::vector<u8>{0x80, 0x00, 0x00, 0x20}));
}

// Outside the tasks that run a pass (the test thread is in none), or with
// the global lock held, the marks wait for the background task's pass,
// which clears the deferral.
TEST_F(SesLeds, AnUpdateOutsideTheTasksWaitsForTheBackgroundPass) {
  zktest::configuration_image().array_config.global_drive_state[9] = 1;
  const size_t sent = sep_->sent_pages().size();
  update_drive_leds(65535);
  EXPECT_EQ(led_update_needed, 1);
  EXPECT_EQ(drive_led_update_needed[9], 1);
  EXPECT_EQ(sep_->sent_pages().size(), sent);
  run([] {
    if (led_update_needed) update_drive_leds(65535);
  });
  EXPECT_EQ(led_update_needed, 0);
  ASSERT_EQ(sep_->sent_pages().size(), sent + 1);
  EXPECT_EQ(element(sep_->sent_pages().back(), 2)[3], 0x20);

  // A task that holds the global lock leaves it to the background task too.
  zktest::configuration_image().array_config.global_drive_state[9] = 0;
  run([] {
    OS_int_global_disable();
    update_drive_leds(9);
    OS_int_global_enable();
  });
  EXPECT_EQ(led_update_needed, 1);
  EXPECT_EQ(sep_->sent_pages().size(), sent + 1);
  run([] { update_drive_leds(65535); });
  EXPECT_EQ(led_update_needed, 0);
  EXPECT_EQ(sep_->sent_pages().size(), sent + 2);
}

// While a pass runs, another request only marks its drives and asks the
// running pass for one more.
TEST_F(SesLeds, ARequestDuringAPassIsFoldedIntoIt) {
  zktest::configuration_image().array_config.global_drive_state[9] = 1;
  const size_t sent = sep_->sent_pages().size();
  update_leds_busy = 1;
  run([] { update_drive_leds(9); });
  EXPECT_EQ(update_leds_again, 1);
  EXPECT_EQ(drive_led_update_needed[9], 1);
  EXPECT_EQ(sep_->sent_pages().size(), sent);
  update_leds_busy = 0;
  update_leds_again = 0;
  run([] { update_drive_leds(65535); });
  EXPECT_EQ(update_leds_busy, 0);
  ASSERT_EQ(sep_->sent_pages().size(), sent + 1);
  EXPECT_EQ(element(sep_->sent_pages().back(), 2)[3], 0x20);
}

TEST_F(SesLeds, APageTooShortForTheBaysChangesNothing) {
  u8* page = box().io_module[0].ses_pages.control_page;
  page[2] = 0;
  page[3] = 8 + 4 * kBays - 1 - 4;
  const size_t sent = sep_->sent_pages().size();
  run([] { update_drive_leds(65535); });
  run([] { update_drive_leds(65535); });
  EXPECT_EQ(sep_->sent_pages().size(), sent);
  EXPECT_EQ(klog_count("ENCLOSURE ERROR: Box 2 Invalid page length of 23 < 28 for 5 bays"), 1u);
}

// Once the PARSE task takes host commands its sends do not wait: their
// records come from the pools, never the reserved LED request.
TEST_F(SesLeds, ASendThatDoesNotWaitLeavesTheLedRequestAlone) {
  ASSERT_NE(led_physical, nullptr);
  led_physical->actual_drive = 0x77;
  FirstCmdFlag = 0;
  zktest::configuration_image().array_config.global_drive_state[9] = 1;
  const size_t sent = sep_->sent_pages().size();
  run([] { update_drive_leds(9); });
  run([] {});
  EXPECT_EQ(led_physical->actual_drive, 0x77);
  ASSERT_EQ(sep_->sent_pages().size(), sent + 1);
  EXPECT_EQ(element(sep_->sent_pages().back(), 2)[3], 0x20);
}

}  // namespace
}  // namespace encl_test
