// An enclosure processor's SES pages as the firmware reads them (a type-6
// entry whose commands the enclosure model answers): each page comes whole
// through its length and then its read, and the phy watch's check of an
// expander's enclosure processor logs the expander and connector elements
// whose status says they are failing, and nothing else.
#include <vector>

#include "encl/encl.h"
#include "encl/ses_pages.h"
#include "parse/event_log.h"
#include "raid/reset_recovery.h"
#include "resource/mem.h"
#include "sas_link_fixture.h"

namespace sas_link {
namespace {

using E = zksim::EnclosureTarget;
constexpr u32 kSep = 12;
constexpr u64 kLogicalId = 0x500143801234A000ull;

// Events of class 2, code 6, detail 12 (an element's status says it fails)
// logged after the sequence number given.
int bad_elements_logged(u32 after) {
  int n = 0;
  event_slot* s = event_ring;
  for (u32 i = 0; s && i < 300; ++i, s = s->link)
    if (s->record.sequence > after && s->record.event_class == 2 && s->record.subclass == 6 && s->record.detail == 12)
      ++n;
  return n;
}

TEST_F(SasLink, SesPagesComeWholeThroughTheirLengthAndRead) {
  E& sep = add_enclosure(kSep, kLogicalId, 8);
  ASSERT_TRUE(sep.set_slot_address(2, 0x5000C50012345678ull));
  ASSERT_TRUE(sep.set_element_status(E::kCooling, 1, E::kStatusCritical));
  for (u8 page : {0x00, 0x01, 0x02, 0x07, 0x0A}) {
    SCOPED_TRACE(static_cast<int>(page));
    const std::vector<uint8_t> want = sep.page(page);
    ASSERT_GT(want.size(), 8u);
    u32 length = 0, status = 9, read = 9;
    std::vector<uint8_t> got;
    run([&] {
      status = ses_page_length(page, kSep, &length);
      auto* b = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length + 4));
      if (!b) return;
      read = ses_received_diags_page(page, kSep, b, length + 4);
      got.assign(b, b + length + 4);
      __mem_free(MEM_POOL_SHRAM, b);
    });
    EXPECT_LE(status, 3u);
    EXPECT_EQ(length + 4, want.size());
    EXPECT_LE(read, 3u);
    EXPECT_EQ(got, want);
  }
  // A page the processor does not have: a failed status and no length.
  u32 length = 99, status = 0;
  run([&] { status = ses_page_length(0x05, kSep, &length); });
  EXPECT_GT(status, 3u);
  EXPECT_EQ(length, 0u);
  // Outside the firmware's tasks nothing could wait for the command; an
  // expander, which answers SMP alone, is not asked.
  EXPECT_GT(ses_page_length(0x01, kSep, &length), 3u);
  add_expander(28, 4);
  const u32 sent = adapter_->sent_count();
  run([&] { status = ses_page_length(0x01, 28, &length); });
  EXPECT_GT(status, 3u);
  EXPECT_EQ(adapter_->sent_count(), sent);
}

TEST_F(SasLink, TheStatusCheckLogsFailingExpanderAndConnectorElements) {
  E& sep = add_enclosure(kSep, kLogicalId, 4);
  // Failing (predicted failure with critical status): one connector, logged,
  // and a power supply, which is no phy's element. Critical alone is not
  // failing.
  ASSERT_TRUE(sep.set_element_status(E::kConnector, 2, E::kPredictedFailure | E::kStatusCritical));
  ASSERT_TRUE(sep.set_element_status(E::kPower, 0, E::kPredictedFailure | E::kStatusCritical));
  ASSERT_TRUE(sep.set_element_status(E::kConnector, 3, E::kStatusCritical));
  const u32 before = total_events_logged;
  run([] { check_expander_phy_status(kSep); });
  EXPECT_EQ(said("check_expander_phy_status: Invalid"), 0u);
  EXPECT_GE(sep.page_reads(0x01), 1u);
  EXPECT_GE(sep.page_reads(0x02), 1u);
  EXPECT_EQ(bad_elements_logged(before), 1);

  // The expander element failing too: two more.
  ASSERT_TRUE(sep.set_element_status(E::kExpander, 0, E::kPredictedFailure | E::kStatusCritical));
  const u32 second = total_events_logged;
  run([] { check_expander_phy_status(kSep); });
  EXPECT_EQ(bad_elements_logged(second), 2);
}

}  // namespace
}  // namespace sas_link
