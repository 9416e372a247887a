// The first two bytes of a drive's configuration copy name the slot it was
// written to, outside the copy's CRC. Spoiled on one drive while the power
// was off, the field neither hides the volume (the good copies win) nor
// moves the drive: the copy's own device table still places the drive
// where it sits.
#include <fcntl.h>
#include <unistd.h>

#include "lives/lives_fixture.h"

namespace {

using livestest::LivesTest;

class SlotField : public LivesTest {
 protected:
  // The slot field of the copy on the drive in `port` (64 MiB drives: the
  // reserved area is the last 65,536 blocks, the copy at its block 2048).
  static constexpr off_t kCopy = (131072 - 65536 + 2048) * 512ll;
  std::vector<uint8_t> slot_field(int port) {
    std::vector<uint8_t> b(2);
    int fd = ::open((dir_.path() + "/drive" + std::to_string(port) + ".img").c_str(), O_RDONLY);
    EXPECT_EQ(::pread(fd, b.data(), 2, kCopy), 2);
    ::close(fd);
    return b;
  }
  void set_slot_field(int port, std::vector<uint8_t> b) {
    int fd = ::open((dir_.path() + "/drive" + std::to_string(port) + ".img").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, b.data(), 2, kCopy), 2);
    ::close(fd);
  }
};

TEST_F(SlotField, ASpoiledSlotFieldHidesNoVolume) {
  zkhost::SimOptions o = machine(4, false);
  life(o, [&] {
    ASSERT_NE(run("create 5 0,1,2,3 8M").find("created U00"), std::string::npos);
    ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
    ASSERT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  });
  ASSERT_EQ(slot_field(1), (std::vector<uint8_t>{1, 0}));
  // Another member's slot, then a slot no drive holds.
  for (uint8_t slot : {2, 5}) {
    SCOPED_TRACE(slot);
    set_slot_field(1, {slot, 0});
    start(o);
    std::string v = volumes();
    EXPECT_NE(v.find("drives 0,1,2,3 blocks 16384 strip 128 state OK"), std::string::npos) << v;
    EXPECT_EQ(run("drives").find("unassigned"), std::string::npos) << run("drives");
    EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
    earlier_run([] {});
  }
}

}  // namespace
