// Internal commands as drives see them: the CDBs built from descriptors,
// answers longer than their callers knew read header first, the unit
// attention cleared, and the operation codes no row describes.
#include "bringup_fixture.h"
#include "project_marlow/lockup.h"

namespace bringup {
namespace {

class InternalCommand : public BringUp {
 protected:
  u8 send(u8 opcode, u8 flags, void* buffer, u32 length) {
    u8 status = 0xFF;
    EXPECT_GE(in_parse([&] {
                physical_request* r = alloc_physical_request();
                status = send_internal_command(0, opcode, flags, 0, buffer, length, r);
                free_physical_request(r);
              }),
              0);
    return status;
  }
  std::vector<ScsiTestDrive::Command> sent(u8 opcode) {
    std::vector<ScsiTestDrive::Command> out;
    for (const auto& c : drive(0).commands())
      if (c.cdb[0] == opcode) out.push_back(c);
    return out;
  }
};

// The standard INQUIRY's header (5 bytes, read as 6) tells how much more
// there is; the second pass reads that, never more than the caller asked.
TEST_F(InternalCommand, InquiryIsReadHeaderFirst) {
  add(0).inquiry_additional = 31;
  static u8 buffer[96];
  EXPECT_EQ(send(OP_INQUIRY, 0, buffer, sizeof buffer), 0);
  auto inquiries = sent(OP_INQUIRY);
  ASSERT_EQ(inquiries.size(), 2u);
  EXPECT_EQ(inquiries[0].cdb[3] << 8 | inquiries[0].cdb[4], 6);
  EXPECT_EQ(inquiries[1].cdb[3] << 8 | inquiries[1].cdb[4], 36);
  EXPECT_EQ(buffer[4], 31);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 8), 8), "TESTVEND");
  EXPECT_EQ(buffer[40], 0) << "nothing past what the drive has";

  // An answer longer than the buffer is cut to the buffer.
  drive(0).inquiry_additional = 200;
  EXPECT_EQ(send(OP_INQUIRY, 0, buffer, 60), 0);
  inquiries = sent(OP_INQUIRY);
  ASSERT_EQ(inquiries.size(), 4u);
  EXPECT_EQ(inquiries[3].cdb[4], 60);
}

// A header that grows at every read is read again three times at most.
TEST_F(InternalCommand, AHeaderThatNeverSettlesEndsAfterThreeRepeats) {
  ScsiTestDrive& s = add(0);
  s.inquiry_additional = 31;
  s.inquiry_growth = 20;
  static u8 buffer[200];
  EXPECT_EQ(send(OP_INQUIRY, 0, buffer, sizeof buffer), 0);
  EXPECT_EQ(sent(OP_INQUIRY).size(), 4u);
  EXPECT_EQ(said("ALERT: D000 internal_command op=0x12 inconsistent header len (bc=96,sg=76)"), 1u);
}

// REQUEST SENSE asks for at most the 18 bytes of fixed-format sense.
TEST_F(InternalCommand, RequestSenseAsksForEighteenBytes) {
  add(0);
  static u8 buffer[32];
  EXPECT_EQ(send(OP_REQUEST_SENSE, 0, buffer, sizeof buffer), 0);
  auto senses = sent(OP_REQUEST_SENSE);
  ASSERT_EQ(senses.size(), 1u);
  EXPECT_EQ(senses[0].cdb[4], 18);
}

// The attempt's own sense decides: the REQUEST SENSE that reports the unit
// attention clears it, and the next one, clean, ends the wait.
TEST_F(InternalCommand, UnitAttentionIsClearedByRequestSense) {
  add(0).unit_attention = true;
  static u8 buffer[18];
  u8 result = 0xFF;
  ASSERT_GE(in_parse([&] {
              physical_request* r = alloc_physical_request();
              result = clear_ua_condition(0, r, buffer);
              free_physical_request(r);
            }),
            0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sent(OP_REQUEST_SENSE).size(), 2u);
  EXPECT_FALSE(drive(0).unit_attention);
}

// Mode pages are asked for with their page control, and MODE SELECT always
// goes in page format.
TEST_F(InternalCommand, ModePageCdbs) {
  add(0);
  static u8 buffer[37];
  EXPECT_EQ(send(OP_MODE_SENSE_6, MODE_CHANGEABLE | 0x08, buffer, sizeof buffer), 0);
  auto senses = sent(OP_MODE_SENSE_6);
  ASSERT_EQ(senses.size(), 2u) << "header first";
  EXPECT_EQ(senses[0].cdb[2], 0x48);
  EXPECT_EQ(senses[0].cdb[4], 14);
  EXPECT_EQ(senses[1].cdb[4], 32);
  buffer[0] = 0;
  buffer[12] &= 0x7F;
  EXPECT_EQ(send(OP_MODE_SELECT_6, 0, buffer, 32), 0);
  auto selects = sent(OP_MODE_SELECT_6);
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_EQ(selects[0].cdb[1], MODE_SELECT_PF);
  EXPECT_EQ(selects[0].cdb[4], 32);
}

// An operation code the firmware has no row for stops it.
TEST_F(InternalCommand, AnOpcodeWithoutARowLocksUp) {
  add(0);
  std::thread([] {
    physical_request* r = alloc_physical_request();
    internal_command_desc d{};
    d.opcode = 0x99;
    d.logical = thread_logical[TASK_IDLE];
    d.physical = r;
    internal_command(&d);
  }).detach();
  for (int i = 0; i < 20000 && !current_lockup_code; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(current_lockup_code, 204u);
  EXPECT_EQ(drive(0).commands().size(), 0u) << "nothing was sent";
  EXPECT_TRUE(klog_has("LOCKUP: function=build, file=core/internal"));
}

}  // namespace
}  // namespace bringup
