// The proc entry on a booted machine, read and written as a host process
// does: the report, the serial-output switch, console lines and their
// answers, the refusals; the SCSI host's proc information; the host and
// device attributes.
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "cli/cli_input.h"
#include "kernel/errno.h"
#include "kernel/slab.h"
#include "project_marlow/lockup.h"
#include "proc_fixture.h"

namespace {

using proctest::ConsoleLog;
using proctest::kProcPath;
using proctest::ProcTest;
using zktest::memory_machine;

std::string format(const char* fmt, auto... args) {
  char buf[1024];
  snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

constexpr u8 kVolume1[8] = {0, 0, 1, 0x40, 0, 0, 0, 0};

// ---------------------------------------------------------------------------
// Reading

TEST_F(ProcTest, ReadShowsTheBannerAndOneLinePerVolumeOrEnclosureWithoutChangingThem) {
  ASSERT_EQ(boot(), 0);
  add_device(0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, TYPE_RAID, 0, "CONTROLLER");
  add_device(1, 0, {0, 0, 1, 0x40, 0, 0, 0, 0}, TYPE_DISK, 3, "LOGICAL VOLUME");
  add_device(2, 0, {0, 0, 1, 0, 0, 0, 0, 0}, TYPE_ENCLOSURE, 0, "SEP");
  zknrd_scsi_dev& mirror = add_device(3, 0, {0, 0, 3, 0x40, 0, 0, 0, 0}, TYPE_DISK, 6, "THREE WAY MIRROR");
  memcpy(hba()->firmware_version, "5.02", 4);

  // The n-way mirror's own attribute, before and after a read.
  scsi_device sdev{};
  sdev.host = shost();
  sdev.hostdata = &mirror;
  EXPECT_EQ(kernel().scsi().device_attribute(&sdev, "raid_level"), "RAID 1(ADM)\n");

  const char* hba_name = vmklnx_get_vmhba_name(shost());
  int host = static_cast<int>(shost()->host_no);
  // The boot's own commands (the probe's INQUIRY, the scan) went one at a time.
  std::string want =
      format(
          "zknrd0: ZK Corvane Q57xr Controller\nBoard ID: 0x%08x\nFirmware Version: 5.02\nIRQ: %d\n"
          "VMkernel device name: %s\nDriver Version: ZK ZKNRD Driver (v 5.0.0.98-1OEM)\nDriver Build: 0\n"
          "Logical drives: 2\nCurrent # commands on controller: 0\nMax # commands on controller since init: 1\n",
          hba()->board_id, static_cast<int>(hba()->intr[0]), hba_name) +
      format("zknrd0/C%d:B0:T1:L0\t%s:C0:T1:L0\tDirect-Access    \tLOGICAL VOLUME  \tRAID 5\n", host, hba_name) +
      format("zknrd0/C%d:B0:T2:L0\t%s:C0:T2:L0\tEnclosure        \tSEP             \tRAID 0\n", host, hba_name) +
      format("zknrd0/C%d:B0:T3:L0\t%s:C0:T3:L0\tDirect-Access    \tTHREE WAY MIRROR\tRAID UNKNOWN\n", host, hba_name);
  EXPECT_EQ(run("proc"), want);

  // A departure (docs/ARCHITECTURE.md, "Departures"): levels above 5 print
  // as unknown, but the device keeps its level.
  EXPECT_EQ(mirror.raid_level, 6);
  EXPECT_EQ(kernel().scsi().device_attribute(&sdev, "raid_level"), "RAID 1(ADM)\n");
  EXPECT_EQ(kernel().procfs().read(kProcPath), want);
}

TEST_F(ProcTest, AnUnreadFirmwareVersionShowsAsBlanks) {
  ASSERT_EQ(boot(memory_machine("sas")), 0);
  memset(hba()->firmware_version, 0, sizeof hba()->firmware_version);
  std::string text = run("proc");
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_NE(text.find("\nFirmware Version:     \n"), std::string::npos) << text;
  EXPECT_NE(text.find("zknrd0: ZK Corvane Q59xr Controller\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Max # commands on controller since init: 1\n")) << text;
}

TEST_F(ProcTest, ReadFromAnOffsetPastTheEndAndWhileAnotherReadRuns) {
  ASSERT_EQ(boot(), 0);
  add_device(1, 0, {0, 0, 1, 0x40, 0, 0, 0, 0}, TYPE_DISK, 0, "LOGICAL VOLUME");
  std::vector<char> page(PAGE_SIZE);
  char* start = nullptr;
  int eof = 0;
  int size = zknrd_proc_get_info(page.data(), &start, 0, PAGE_SIZE, &eof, hba());
  ASSERT_GT(size, 100);
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(start, page.data());
  std::string whole(page.data(), static_cast<size_t>(size));

  EXPECT_EQ(zknrd_proc_get_info(page.data(), &start, 100, PAGE_SIZE, &eof, hba()), size - 100);
  EXPECT_EQ(std::string(start, static_cast<size_t>(size - 100)), whole.substr(100));
  // At and past the end: nothing, not a negative count.
  EXPECT_EQ(zknrd_proc_get_info(page.data(), &start, size, PAGE_SIZE, &eof, hba()), 0);
  EXPECT_EQ(zknrd_proc_get_info(page.data(), &start, size + 500, PAGE_SIZE, &eof, hba()), 0);

  // Another read in progress: -16, and its mark is left to it.
  hba()->proc_busy = 1;
  EXPECT_EQ(zknrd_proc_get_info(page.data(), &start, 0, PAGE_SIZE, &eof, hba()), -EBUSY);
  EXPECT_EQ(hba()->proc_busy, 1u);
  hba()->proc_busy = 0;
  EXPECT_EQ(kernel().procfs().read(kProcPath), whole);
}

// The proc layer refuses the directory or the entry: the driver loads and
// serves the host without it, and unloading leaves nothing behind.
class ProcRefused : public ProcTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProcRefused, TheDriverLoadsAndUnloadsWithoutTheEntry) {
  sim_ = std::make_unique<zkhost::Simulator>(memory_machine());
  kernel().faults().arm(GetParam());
  ASSERT_EQ(sim().boot(), 0);
  EXPECT_EQ(kernel().faults().hits(GetParam()), 1);
  EXPECT_FALSE(kernel().procfs().exists(kProcPath));
  EXPECT_EQ(run("proc"), "error: no proc entry driver/zknrd/zknrd0\n");
  EXPECT_EQ(kernel().scsi().hosts().size(), 1u);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_TRUE(kernel().procfs().list().empty());
}

INSTANTIATE_TEST_SUITE_P(Points, ProcRefused, ::testing::Values("proc_mkdir", "create_proc_entry"),
                         [](const auto& info) { return std::string(info.param); });

// The firmware locks up and keeps the global lock for good; the host can
// still read the report and hand lines to the console, which the lockup
// loop serves.
TEST_F(ProcTest, AfterALockupTheReportStillReadsAndTheConsoleStillTakesLines) {
  ASSERT_EQ(boot(), 0);
  add_device(1, 0, {0, 0, 1, 0x40, 0, 0, 0, 0}, TYPE_DISK, 3, "LOGICAL VOLUME");
  std::string before = kernel().procfs().read(kProcPath).value_or("");
  ASSERT_NE(before.find("\tRAID 5\n"), std::string::npos) << before;

  // The console's forced lockup, written as a host process does: the
  // writer's thread is the one that stops for good. It has the machine
  // before firmware time moves, so the wait cannot run out first.
  zkplat::Kernel* k = &kernel();
  {
    zkplat::KernelEntry in;
    zktest::start_behind(kernel(), [k] { k->procfs().write(kProcPath, "test lockup\n"); }).detach();
    ASSERT_TRUE(zktest::eventually(kernel(), [&] { return kernel().fatal().happened(); }, 60000));
  }
  ASSERT_NE(current_lockup_code, 0u);

  // A read that waited for the firmware's lock would never come back, so
  // it runs on a thread of its own.
  auto read = std::make_shared<std::promise<std::optional<std::string>>>();
  std::future<std::optional<std::string>> report = read->get_future();
  std::thread([k, read] { read->set_value(k->procfs().read(kProcPath)); }).detach();
  ASSERT_EQ(report.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(report.get(), before);

  EXPECT_EQ(write_proc("show\n"), 5);

  // Threads of the stopped machine keep using it.
  static auto* kept = new std::vector<std::unique_ptr<zkhost::Simulator>>();
  kept->push_back(std::move(sim_));
}

// ---------------------------------------------------------------------------
// Writing: the serial-output switch

struct SwitchCase {
  const char* name;
  const char* text;
  u32 before, after;
  const char* line;
  friend void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }
};

class SerialOutputSwitch : public ProcTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SerialOutputSwitch, SwitchesOnTheWrittenLengthAlone) {
  const SwitchCase& c = GetParam();
  ASSERT_EQ(boot(), 0);
  raidstack_sob_logging = c.before;
  ConsoleLog log;
  std::string text = c.text;
  EXPECT_EQ(write_proc(text), static_cast<int>(text.size()));
  EXPECT_EQ(raidstack_sob_logging, c.after);
  EXPECT_EQ(klog_count(c.line), 1u);
  EXPECT_EQ(log.since(), "");  // nothing went to the console
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SerialOutputSwitch,
    ::testing::Values(SwitchCase{"enable_line", "enable serial output buffer\n", 0, 1,
                                 "zknrd: Turning on ctlr logging"},
                      SwitchCase{"disable", "disable serial output buffer", 1, 0, "zknrd: Turning off ctlr logging"},
                      SwitchCase{"enable_prefix", "enab", 0, 1, "zknrd: Turning on ctlr logging"},
                      SwitchCase{"empty_write", "", 0, 1, "zknrd: Turning on ctlr logging"},
                      SwitchCase{"disable_prefix", "dis", 1, 0, "zknrd: Turning off ctlr logging"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcTest, TheSwitchDecidesWhetherConsoleLinesReachTheKernelLog) {
  ASSERT_EQ(boot(), 0);
  ASSERT_EQ(write_proc("disable serial output buffer\n"), 29);
  UART_Print("console line while off\n");
  ASSERT_EQ(write_proc("enable serial output buffer\n"), 28);
  UART_Print("console line while on\n");
  run("console sho");
  EXPECT_FALSE(klog_has("console line while off"));
  EXPECT_TRUE(klog_has("console line while on"));
  EXPECT_TRUE(klog_has("   Unknown CLI command, sho"));
}

// ---------------------------------------------------------------------------
// Writing: console lines

// A write hands its text to the console; the firmware's tasks run its lines
// and the console log shows the echo and the answers.
TEST_F(ProcTest, ConsoleLinesGetTheConsolesAnswerLineByLine) {
  ASSERT_EQ(boot(), 0);
  ConsoleLog log;
  auto write_and_wait = [&](const std::string& text) {
    int n = write_proc(text);
    EXPECT_TRUE(zktest::eventually(kernel(), [] { return cli_console_busy() == 0; })) << text;
    return n;
  };
  EXPECT_EQ(write_and_wait("Hello World\r\n"), 13);
  EXPECT_EQ(write_and_wait("two\nlines,here\n"), 15);
  EXPECT_EQ(write_and_wait("  \t \n"), 5);  // no word: nothing to answer
  EXPECT_EQ(write_and_wait("!Forced\n"), 8);
  EXPECT_EQ(write_and_wait("\"Keep Case\" x\n"), 14);
  EXPECT_EQ(log.since(),
            "Hello World\n   Unknown CLI command, hello\n"
            "two\n   Unknown CLI command, two\n"
            "lines,here\n   Unknown CLI command, lines\n"
            "   \n"
            "!Forced\n   Unknown CLI command, forced\n"
            "\"Keep Case\" x\n   Unknown CLI command, \"Keep Case\"\n");
  // The simulator's command writes a line and shows the console's output.
  EXPECT_EQ(run("console Sho config"), "Sho config\n   Unknown CLI command, sho\n");
}

TEST_F(ProcTest, WritesTheConsoleCannotTakeAreRefused) {
  ASSERT_EQ(boot(), 0);
  ConsoleLog log;
  // Longer than the console's 255 characters: refused before anything is
  // copied (the line buffer holds 256 bytes).
  kernel().faults().arm("copy_from_user");
  EXPECT_EQ(write_proc(std::string(255, 'x') + "\n"), -EFAULT);
  EXPECT_EQ(write_proc(std::string(4000, 'x')), -EFAULT);
  EXPECT_EQ(kernel().faults().hits("copy_from_user"), 0);
  // A copy that fails.
  EXPECT_EQ(write_proc("show\n"), -EFAULT);
  EXPECT_EQ(kernel().faults().hits("copy_from_user"), 1);

  // The longest line the console takes (its answer is cut to the console's
  // 255-character line).
  EXPECT_EQ(write_proc(std::string(254, 'y') + "\n"), 255);
  // A line the console still holds is not overwritten. The background
  // task's pass takes the console's input too, so it may take the line before
  // the write comes: tried until the write finds it held.
  int written = 0;
  for (int i = 0; i < 100 && written != -EFAULT; ++i) {
    while (host_cli_pass_through("pending", 7) != 0) {
      check_for_cli_input();
      kernel().sleep(10);  // the console task takes what it holds
    }
    written = write_proc("show\n");
  }
  EXPECT_EQ(written, -EFAULT);
  check_for_cli_input();
  EXPECT_TRUE(zktest::eventually(kernel(), [&] { return write_proc("show\n") == 5; }));
  EXPECT_TRUE(zktest::eventually(kernel(), [] { return cli_console_busy() == 0; }));
  // The 254-character line ran whole; the held text and the line that
  // finally got in make one line.
  std::string out = log.since();
  EXPECT_NE(out.find(std::string(254, 'y') + "\n   Unknown CLI command, " + std::string(230, 'y') + "\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("show\n")) << out;
  EXPECT_NE(out.find("   Unknown CLI command, pending"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// The SCSI host's proc information

TEST_F(ProcTest, HostProcInfoListsTheHostAndItsDevicesWithinTheBuffer) {
  ASSERT_EQ(boot(), 0);
  add_device(0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, TYPE_RAID, 0, "CONTROLLER");
  add_device(1, 0, {0, 0, 1, 0x40, 0, 0, 0, 0}, TYPE_DISK, 3, "LOGICAL VOLUME");
  add_device(2, 0, {0, 0, 1, 0, 0, 0, 0, 0x22}, TYPE_ENCLOSURE, 0, "SEP");
  int host = static_cast<int>(shost()->host_no);
  std::string want = format(
      "ZK ZKNRD Driver (v 5.0.0.98-1OEM) (v 5.0.0.98 - 1OEM)\nzknrd0: SCSI host: %d nr_cmds: %d\n"
      "c%db0t1l0 00 0x0000014000000000\nc%db0t2l0 13 0x0000010000000022\n",
      host, hba()->nr_cmds, host, host);

  std::vector<char> buf(4096);
  char* start = nullptr;
  int n = zknrd_proc_info(shost(), buf.data(), &start, 0, 4096, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(start, static_cast<size_t>(n)), want);
  n = zknrd_proc_info(shost(), buf.data(), &start, 20, 4096, 0);
  EXPECT_EQ(std::string(start, static_cast<size_t>(n)), want.substr(20));
  EXPECT_EQ(zknrd_proc_info(shost(), buf.data(), &start, 5000, 4096, 0), 0);

  // A buffer with room for the banner only: 80 bytes stay free, and
  // nothing is written beyond the buffer's length.
  std::vector<char> small(200, '#');
  n = zknrd_proc_info(shost(), small.data(), &start, 0, 150, 0);
  EXPECT_EQ(n, 70);
  EXPECT_EQ(std::string(start, 70), want.substr(0, 70));
  EXPECT_EQ(std::string(small.begin() + 150, small.end()), std::string(50, '#'));
  std::vector<char> tiny(64, '#');
  EXPECT_EQ(zknrd_proc_info(shost(), tiny.data(), &start, 0, 16, 0), 0);
  EXPECT_EQ(std::string(tiny.begin() + 16, tiny.end()), std::string(48, '#'));

  // A write gets nothing; a host without a record is refused.
  std::vector<char> written(32, 'w');
  EXPECT_EQ(zknrd_proc_info(shost(), written.data(), &start, 0, 32, 1), 0);
  EXPECT_EQ(std::string(written.begin(), written.end()), std::string(32, 'w'));
  Scsi_Host bare{};
  EXPECT_EQ(zknrd_proc_info(&bare, buf.data(), &start, 0, 4096, 0), -EINVAL);
}

// ---------------------------------------------------------------------------
// Attributes

TEST_F(ProcTest, HostAttributes) {
  ASSERT_EQ(boot(), 0);
  auto& scsi = kernel().scsi();
  if (!hba()->inq_data) hba()->inq_data = static_cast<u8*>(kzalloc(64, GFP_KERNEL));
  memcpy(hba()->inq_data + 32, "1.23A", 5);
  atomic_set(&hba()->commands_outstanding, 3);
  EXPECT_EQ(scsi.host_attribute(shost(), "firmware_revision"), "1.23A\n");
  EXPECT_EQ(scsi.host_attribute(shost(), "commands_outstanding"), "3\n");
  EXPECT_EQ(scsi.host_attribute(shost(), "transport_mode"), "performant\n");
  EXPECT_EQ(scsi.host_attribute(shost(), "resettable"), "0\n");
  atomic_set(&hba()->commands_outstanding, 0);
  // Without the controller's INQUIRY data the revision is empty.
  kfree(hba()->inq_data);
  hba()->inq_data = nullptr;
  EXPECT_EQ(scsi.host_attribute(shost(), "firmware_revision"), "");
}

struct DeviceCase {
  const char* name;
  u8 lun_address[8];
  u8 raid_level;
  const char* raid_text;
  const char* lunid;
  friend void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.name; }
};

class DeviceAttributes : public ProcTest, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceAttributes, ReadTheDevicesEntry) {
  const DeviceCase& c = GetParam();
  ASSERT_EQ(boot(), 0);
  zknrd_scsi_dev& d = add_device(1, 0, {}, TYPE_DISK, c.raid_level, "X");
  memcpy(d.scsi3addr, c.lun_address, 8);
  for (u8 i = 0; i < 16; ++i) d.device_id[i] = static_cast<u8>(i * 17);
  scsi_device sdev{};
  sdev.host = shost();
  sdev.hostdata = &d;
  auto& scsi = kernel().scsi();
  EXPECT_EQ(scsi.device_attribute(&sdev, "raid_level"), c.raid_text);
  EXPECT_EQ(scsi.device_attribute(&sdev, "lunid"), c.lunid);
  EXPECT_EQ(scsi.device_attribute(&sdev, "unique_id"), "00112233445566778899AABBCCDDEEFF\n");
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceAttributes,
    ::testing::Values(
        DeviceCase{"volume_raid5", {0, 0, 1, 0x40, 0, 0, 0, 0}, 3, "RAID 5\n", "0x0000014000000000\n"},
        DeviceCase{"volume_nway_mirror", {0, 0, 2, 0x40, 0, 0, 0, 0}, 6, "RAID 1(ADM)\n", "0x0000024000000000\n"},
        DeviceCase{"volume_level_beyond_the_table",
                   {0, 0, 2, 0x7F, 0, 0, 0, 0},
                   200,
                   "RAID UNKNOWN\n",
                   "0x0000027f00000000\n"},
        DeviceCase{"not_a_volume", {0, 0, 0x40, 0, 0, 0, 0, 0}, 0, "N/A\n", "0x0000400000000000\n"},
        DeviceCase{"physical_form", {0, 0, 1, 0x80, 0, 0, 0, 1}, 0, "N/A\n", "0x0000018000000001\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcTest, ADeviceWithoutAnEntryHasNoAttributes) {
  ASSERT_EQ(boot(), 0);
  scsi_device sdev{};
  sdev.host = shost();
  char buf[4096];
  for (device_attribute** a = zknrd_dev_attrs; *a; ++a)
    EXPECT_EQ((*a)->show(&sdev.sdev_gendev, *a, buf), -ENODEV) << (*a)->attr.name;
}

}  // namespace
