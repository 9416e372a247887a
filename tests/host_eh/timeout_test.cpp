// A host command the controller does not finish in its time: the midlayer
// runs the driver's error handlers in firmware time, and every command ends,
// with an error when it must, on a booted machine that holds the command (a
// slow drive, a firmware that hangs or takes no volume I/O, a SAS adapter
// that never comes back).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/volume_system.h"
#include "zk_nrd/zknrd.h"

namespace {

using Steps = std::vector<std::pair<std::string, int>>;

class HostTimeout : public zktest::SimTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(boot(zktest::volume_machine(2, 64ull << 20)), 0);
    run("surface delay 0");
    volume_.make(sim(), "1", "0,1", 64, "8M");
    ASSERT_TRUE(volume_.write(0, 64, 7u));
  }
  scsi_device* device() {
    auto d = kernel().scsi().device_list(host());
    for (const auto& i : d)
      if (i.type == 0) return scsi_device_lookup(host(), i.channel, i.id, i.lun);
    return nullptr;
  }
  Scsi_Host* host() { return kernel().scsi().hosts().front(); }
  ctlr_info* hba() { return reinterpret_cast<ctlr_info*>(host()->hostdata[0]); }
  zkplat::ScsiResult read(uint64_t lba, uint32_t blocks) {
    return volume_.send(zktest::HostVolume::cdb(false, lba, blocks), {}, blocks);
  }
  bool reads_back_image(uint64_t lba, uint32_t blocks, const zkplat::ScsiResult& r) {
    return r.data.size() == blocks * size_t{zktest::kVolumeBlock} &&
           std::equal(r.data.begin(), r.data.end(), volume_.image().begin() + lba * zktest::kVolumeBlock);
  }

  zktest::HostVolume volume_;
};

// At each stage of the ladder, which entry ends the command, what the host
// gets, and what state the device is left in; a later command to the device
// works once what held the command is gone.
TEST_F(HostTimeout, TheErrorHandlerEndsEveryCommand) {
  struct Case {
    const char* what;
    std::vector<std::string> hold;     // lines that make the machine hold the command
    unsigned timeout_s;                // the device's time-out
    bool timed_out;
    Steps eh;
    bool completed;                    // the driver returned it, good, with its data
    bool offline;
    std::vector<std::string> release;  // lines that let the command go
  };
  const Case cases[] = {
      {"a slow drive within the time-out", {"latency 0 5000", "latency 1 5000"}, 30, false, {}, true, false,
       {"latency 0 0", "latency 1 0"}},
      {"a slow drive past a short time-out: it returns during the abort's wait",
       {"latency 0 5000", "latency 1 5000"}, 2, true, {{"abort", FAILED}, {"device reset", SUCCESS}}, true, false,
       {"latency 0 0", "latency 1 0"}},
      // The console takes the line at its next poll, while the slowed read
      // is in flight.
      {"a firmware that hangs for a minute: the command returns during the abort's wait",
       {"latency 0 2000", "latency 1 2000", "console --nowait test hang"}, 30, true,
       {{"abort", FAILED}, {"device reset", SUCCESS}}, true, false, {"latency 0 0", "latency 1 0"}},
      // The logical-unit reset cannot quiesce the held read and is answered
      // as failed; the volume itself is ready, and stays.
      {"a controller that takes no volume I/O: the read fails, the volume stays",
       {"console set global driver_disabled 1"}, 30, true,
       {{"abort", FAILED}, {"device reset", SUCCESS}}, false, false,
       // Clearing the switch sends what it held (the forced line: the
       // console's own task may wait on a held request).
       {"console !set global driver_disabled 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scsi_device* sdev = device();
    ASSERT_NE(sdev, nullptr);
    const std::string timeout = std::to_string(c.timeout_s);
    ASSERT_EQ(run("attr " + volume_.address() + " timeout " + timeout), "timeout " + timeout + "\n");
    for (const auto& line : c.hold) run(line);

    zkplat::ScsiResult r = read(0, 16);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.eh, c.eh);
    EXPECT_EQ(r.completed, c.completed);
    EXPECT_EQ(r.offline, c.offline);
    EXPECT_EQ(run("attr " + volume_.address() + " state"), c.offline ? "state offline\n" : "state running\n");
    // A rescan ends too, whatever the controller still answers.
    EXPECT_EQ(run("scan"), "host 0: 2 devices\n");
    if (c.completed) {
      EXPECT_EQ(r.result, 0);
      EXPECT_TRUE(reads_back_image(0, 16, r));
    } else {
      // Still the controller's: kept, with its memory, and a time-out.
      EXPECT_TRUE(r.kept);
      EXPECT_EQ(host_byte(r.result), DID_TIME_OUT);
      if (c.offline) {
        EXPECT_EQ(run("read " + volume_.address() + " 0 8"), "error: not completed at lba 0 (device offline)\n");
        // A pass-through, which waits without limit, is not sent to a
        // controller that left the error handler's waits unanswered.
        EXPECT_EQ(run("volumes"), "error: the controller does not answer\n");
      } else {
        // The controller answered every wait of the recovery, and answers
        // while it still holds the read.
        EXPECT_NE(run("volumes").find("U00 RAID 1"), std::string::npos);
      }
    }

    // What held the command goes; the controller returns what it kept, once,
    // and the device is set running again as an operator would.
    for (const auto& line : c.release) run(line);
    // A management command sent straight after what held the controller
    // went is answered: the controller returns what it held meanwhile.
    EXPECT_NE(run("volumes").find("U00 RAID 1"), std::string::npos);
    run("skip 60");
    EXPECT_EQ(atomic_read(&hba()->commands_outstanding), 0);
    // Once it has returned what it held, the controller takes pass-throughs.
    EXPECT_NE(run("volumes").find("U00 RAID 1"), std::string::npos);
    if (c.offline) {
      EXPECT_EQ(run("attr " + volume_.address() + " state running"), "state running\n");
    }
    // The first command after resets may meet their unit attention.
    kernel().scsi().execute(host(), sdev->channel, sdev->id, sdev->lun, {0, 0, 0, 0, 0, 0}, DMA_NONE, {}, 0);
    zkplat::ScsiResult later = read(16, 32);
    EXPECT_TRUE(later.completed);
    EXPECT_EQ(later.result, 0);
    EXPECT_TRUE(reads_back_image(16, 32, later));
    EXPECT_FALSE(later.timed_out);
    scsi_device_put(sdev);
  }
  // Nothing a row held outlives the module: every task stops and its heap
  // is empty.
  std::ostringstream bye;
  EXPECT_EQ(sim().shutdown(bye), 0);
  EXPECT_EQ(bye.str(), "module unloaded\n");
}

// A SAS adapter that faults while held in reset never comes back: a write to
// its volume ends, failed, once the error handler is done, and so does every
// later command to it. The controller itself answers each wait of the
// recovery (its logical-unit reset, which cannot quiesce the held write, is
// answered as failed), so the volume stays and management commands are
// answered.
class SasAdapterTimeout : public zktest::SimTest {};

TEST_F(SasAdapterTimeout, AVolumeBehindAnAdapterThatNeverRecoversFailsItsCommands) {
  ASSERT_EQ(boot(zktest::memory_machine("sas")), 0);
  ASSERT_NE(run("create 5 8,9,10 16M").find("created U00"), std::string::npos);
  run("surface delay 0");
  for (const char* line : {"ioc hold-reset on", "ioc fault 0x4321", "skip 3"}) EXPECT_EQ(run(line), "ok\n") << line;
  EXPECT_EQ(run("write 0:0:0:0 100 64 9"), "error: not completed at lba 100 (timed out)\n");
  EXPECT_EQ(run("read 0:0:0:0 0 8"), "error: not completed at lba 0 (timed out)\n");
  EXPECT_NE(run("volumes").find("U00 RAID 5"), std::string::npos);
  EXPECT_NE(run("devices").find("0:0:0:0 type 0 vendor \"ZK\" product \"LOGICAL VOLUME\" rev \"5.00\"\n"),
            std::string::npos);
}

}  // namespace
