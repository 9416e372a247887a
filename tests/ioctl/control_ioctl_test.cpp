// The information codes of the control device and the SCSI host, in their
// native and 32-bit forms, and how every code refuses what it cannot use.
#include "ioctl_fixture.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "support/configuration.h"

namespace {

using ioctltest::IoctlTest;
using ioctltest::Route;
using ioctltest::UserMem;

std::vector<uint8_t> le32(u32 v) { return {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}; }

class InfoCodes : public IoctlTest, public ::testing::WithParamInterface<std::pair<Route, bool>> {};

TEST_P(InfoCodes, AnswerAsTheTableSaysOnEveryRoute) {
  auto [route, compat] = GetParam();
  start();
  struct pci_dev* pdev = hba()->pdev;
  std::vector<uint8_t> pci = {pdev->bus->number, u8(pdev->devfn), 0, 0};
  for (u8 b : le32(hba()->board_id)) pci.push_back(b);
  std::vector<uint8_t> lun = le32(shost()->host_no & 0xFFFF);
  for (u8 b : le32(1)) lun.push_back(b);
  for (u8 b : le32(0)) lun.push_back(b);
  struct Case {
    unsigned cmd;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {ZKNRD_IOCTL_GETPCIINFO, pci},
      {ZKNRD_IOCTL_GETINTINFO, std::vector<uint8_t>(8, 0)},
      {ZKNRD_IOCTL_GETNODENAME, std::vector<uint8_t>(16, 0)},
      {ZKNRD_IOCTL_GETHEARTBEAT, le32(0)},
      {ZKNRD_IOCTL_GETBUSTYPES, le32(0)},
      // the four characters of the revision from the probe's INQUIRY
      {ZKNRD_IOCTL_GETFIRMVER, std::vector<uint8_t>(hba()->firmware_version, hba()->firmware_version + 4)},
      {ZKNRD_IOCTL_GETDRIVVER, le32(1)},
      {ZKNRD_IOCTL_GETLUNINFO, lun},
  };
  for (const Case& c : cases) {
    UserMem out(c.want.size() + 8);
    memset(out.get(), 0xEE, out.size());
    EXPECT_EQ(via(route, c.cmd, out.get(), compat), 0) << std::hex << c.cmd;
    EXPECT_EQ(out.bytes(0, c.want.size()), c.want) << std::hex << c.cmd;
    EXPECT_EQ(out.bytes(c.want.size(), 8), std::vector<uint8_t>(8, 0xEE)) << "wrote past the record " << c.cmd;
  }
  // Setting values: a coalescing pair of (0, 0) is refused, any other is
  // taken and changes nothing; a node name is read and ignored.
  UserMem in(16);
  in.put(zknrd_coalesce_info{5, 0});
  EXPECT_EQ(via(route, ZKNRD_IOCTL_SETINTINFO, in.get(), compat), 0);
  in.put(zknrd_coalesce_info{0, 0});
  EXPECT_EQ(via(route, ZKNRD_IOCTL_SETINTINFO, in.get(), compat), -EINVAL);
  EXPECT_EQ(via(route, ZKNRD_IOCTL_SETNODENAME, in.get(), compat), 0);
  // Rescans take no argument, and each runs a scan: a volume that comes and
  // goes between them comes and goes in the midlayer.
  zktest::clear_units();
  zktest::set_configuration_loaded(true);
  auto volume_seen = [&] {
    for (const auto& d : kernel().scsi().device_list(shost()))
      if (d.channel == 0 && d.id == 0 && d.lun == 1) return true;
    return false;
  };
  bool present = false;
  for (unsigned cmd : {ZKNRD_IOCTL_REVALIDVOLS, ZKNRD_IOCTL_DEREGDISK, ZKNRD_IOCTL_REGNEWD, ZKNRD_IOCTL_REVALIDVOLS}) {
    present = !present;
    zktest::unit_record(1).volume_state = present ? VOL_STATE_OK : VOL_STATE_UNUSED;
    EXPECT_EQ(via(route, cmd, nullptr, compat), 0) << std::hex << cmd;
    EXPECT_EQ(volume_seen(), present) << std::hex << cmd;
  }
  zktest::set_configuration_loaded(false);
}

INSTANTIATE_TEST_SUITE_P(Routes, InfoCodes,
                         ::testing::Values(std::make_pair(Route::ControlDevice, false),
                                           std::make_pair(Route::ControlDevice, true),
                                           std::make_pair(Route::ScsiHost, false), std::make_pair(Route::ScsiHost, true)),
                         [](const auto& info) {
                           return std::string(info.param.first == Route::ControlDevice ? "control" : "host") +
                                  (info.param.second ? "_compat" : "_native");
                         });

TEST_F(IoctlTest, FirmwareVersionIsTheControllersInquiryRevision) {
  start();
  auto* inq = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
  memcpy(inq + 32, "5.00A", 5);
  hba()->inq_data = inq;  // freed with the adapter's memory at unload
  UserMem out(4);
  ASSERT_EQ(control(ZKNRD_IOCTL_GETFIRMVER, out.get()), 0);
  EXPECT_EQ(out.bytes(0, 4), (std::vector<uint8_t>{'5', '.', '0', '0'}));
}

TEST_F(IoctlTest, BadArgumentsAreRefusedNativeAndCompat) {
  start();
  u8 kernel_memory[128] = {};  // not the process's memory
  const unsigned with_data[] = {ZKNRD_IOCTL_GETPCIINFO, ZKNRD_IOCTL_GETINTINFO,  ZKNRD_IOCTL_SETINTINFO,
                                ZKNRD_IOCTL_GETNODENAME, ZKNRD_IOCTL_SETNODENAME, ZKNRD_IOCTL_GETHEARTBEAT,
                                ZKNRD_IOCTL_GETBUSTYPES, ZKNRD_IOCTL_GETFIRMVER,  ZKNRD_IOCTL_GETDRIVVER,
                                ZKNRD_IOCTL_PASSTHRU,    ZKNRD_IOCTL_BIG_PASSTHRU};
  for (bool compat : {false, true}) {
    for (unsigned cmd : with_data) {
      EXPECT_EQ(control(cmd, nullptr, compat), -EINVAL) << std::hex << cmd << " compat " << compat;
      EXPECT_EQ(control(cmd, kernel_memory, compat), -EFAULT) << std::hex << cmd << " compat " << compat;
    }
    // The LUN information has no null test: the copy fails.
    EXPECT_EQ(control(ZKNRD_IOCTL_GETLUNINFO, nullptr, compat), -EFAULT);
    EXPECT_EQ(control(ZKNRD_IOCTL_GETLUNINFO, kernel_memory, compat), -EFAULT);
    // The 32-bit records are read from the caller too.
    for (unsigned cmd : {ZKNRD_IOCTL_PASSTHRU32, ZKNRD_IOCTL_BIG_PASSTHRU32}) {
      if (!compat) continue;
      EXPECT_EQ(control(cmd, kernel_memory, true), -EFAULT) << std::hex << cmd;
      EXPECT_EQ(control(cmd, nullptr, true), -EFAULT) << std::hex << cmd;
    }
  }
  EXPECT_TRUE(passthru_idle());
}

TEST_F(IoctlTest, UnknownCodesAreRefusedDifferentlyByEachEntry) {
  start();
  // Native: anything else is ENOTTY, with the code printed.
  EXPECT_EQ(control(0x1234, nullptr), -ENOTTY);
  EXPECT_TRUE(klog_has("Returning ENOTTY, cmd: 00001234"));
  // The 32-bit pass-through codes mean nothing to the native entry.
  EXPECT_EQ(control(ZKNRD_IOCTL_PASSTHRU32, nullptr), -ENOTTY);
  // Compat: two more codes go on to the native entry, which refuses them.
  EXPECT_EQ(control(ZKNRD_IOCTL_RESCANDISK, nullptr, true), -ENOTTY);
  EXPECT_TRUE(klog_has("Returning ENOTTY, cmd: 00004210"));
  EXPECT_EQ(host(ZKNRD_IOCTL_REGNEWDISK, nullptr, true), -ENOTTY);
  EXPECT_TRUE(klog_has("Returning ENOTTY, cmd: 4004420d"));
  // Any other code is not an ioctl at all.
  EXPECT_EQ(control(0x1234, nullptr, true), -ENOIOCTLCMD);
  EXPECT_TRUE(klog_has("ZkDebugPrint: zknrd_compat_ioctl: BAD Ioctl cmd = 0x1234"));
}

TEST_F(IoctlTest, TheControlDeviceServesOnlyItsOwnMajor) {
  start();
  UserMem out(8);
  const int major = cch_dev.major;
  ASSERT_GT(major, 0);
  struct Case {
    unsigned rdev;
    bool drop_adapter;
    long want;
    const char* line;
  };
  const Case native[] = {
      {0, false, -ENODEV, "<4>ZKNRD: Invalid Char Device major: 0"},
      {unsigned(major + 1) << MINORBITS, false, -ENODEV, "No matching char dev found for major number"},
      {unsigned(major) << MINORBITS, true, -ENODEV, "Failed lookup of character device for major number"},
      {unsigned(major) << MINORBITS, false, 0, nullptr},
  };
  for (const Case& c : native) {
    inode ino{c.rdev};
    file f{};
    ctlr_info* saved = cch_dev.h;
    if (c.drop_adapter) cch_dev.h = nullptr;
    EXPECT_EQ(zknrd_char_fops.open(&ino, &f), 0);
    EXPECT_EQ(zknrd_char_fops.ioctl(&ino, &f, ZKNRD_IOCTL_GETPCIINFO, reinterpret_cast<unsigned long>(out.get())),
              c.want);
    // The 32-bit entry tests the major and the adapter, not the match.
    long want32 = c.rdev == 0 || c.drop_adapter ? -ENODEV : 0;
    EXPECT_EQ(zknrd_char_fops.compat_ioctl(&f, ZKNRD_IOCTL_GETPCIINFO, reinterpret_cast<unsigned long>(out.get())),
              want32);
    cch_dev.h = saved;
    if (c.line) {
      EXPECT_TRUE(klog_has(c.line)) << c.line;
    }
  }
  EXPECT_TRUE(klog_has("<4>zknrd: Invalid Char Device major: 0"));
}

}  // namespace
