// What the firmware says of a box managed by its enclosure processor, from
// that processor's identity as discovery found it: the storage system's
// name in the events, and the box's processor in a drive's failure record.
#include <cstring>
#include <string>
#include <vector>

#include "encl/encl_fixture.h"
#include "hw/board/board.h"
#include "monitor/mp_commands.h"
#include "parse/event_log.h"

namespace encl_test {
namespace {

std::string text(const std::vector<u8>& b, size_t at, size_t n) { return std::string(b.begin() + at, b.begin() + at + n); }

TEST_F(Encl, ProcessorIdentityNamesTheBoxAndFillsFailureRecords) {
  box_expander(28, kBox, 4);
  for (u32 i = 0; i < 4; ++i) bay_drive(8 + i, 28, i, static_cast<u8>(i + 1));
  sep(25, 28, 4);
  add_disk(5);  // on the controller, in no box
  discover();
  ASSERT_EQ(box().protocol, ENCL_MGMT_SES);
  ASSERT_EQ(box().active_sep, 25);

  EXPECT_STREQ(event_box_name(kBox), "ZKS-EXPANDER-EP");
  EXPECT_STREQ(event_box_name(kBox + 1), "Unknown") << "no box there";
  EXPECT_STREQ(event_box_name(16), "Unknown");

  std::memcpy(drive_params[25].serial_number, "SEPSERIAL0123456789X", 20);
  std::memcpy(board_serial_number, "BOARDSERIAL0001 ", 16);
  std::vector<u8> record(ACL_RECORD_BYTES);
  build_acl_record(9, 4, record.data());
  EXPECT_EQ(text(record, 28, 16), "BOARDSERIAL0001 ");
  EXPECT_EQ(text(record, 44, 16), "ZKS-EXPANDER-EP ");
  EXPECT_EQ(text(record, 60, 4), "0100");
  EXPECT_EQ(text(record, 64, 16), "SEPSERIAL0123456");
  EXPECT_EQ(record[80], kBox);
  EXPECT_EQ(record[81], 2);
  EXPECT_EQ(record[86], 4) << "the box's present drives";
  unsigned sum = 0;
  for (u8 c : record) sum += c;
  EXPECT_EQ(sum % 256, 0u);

  build_acl_record(5, 4, record.data());
  EXPECT_EQ(std::vector<u8>(record.begin() + 44, record.begin() + 80), std::vector<u8>(36, 0));
}

}  // namespace
}  // namespace encl_test
