// The SCSI midlayer against a small test driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kernel/errno.h"
#include "kernel/scsi.h"
#include "kernel/sched.h"
#include "zkplat/kernel.h"

namespace {

// Runs the simulated SCSI midlayer against a tiny host driver whose callbacks are gathered in tmpl
// and keep their counts in the one global g. A host is allocated from the template, given a SAS
// transport, added and then scanned, which creates its device. Commands sent with execute() reach
// queuecommand, which completes them before it returns. The lifecycle test resets g at its start,
// and the last test covers refusals armed by name.
struct Driver {
  int busy_left = 0;
  int queued = 0;
  int scans = 0;
  int slaves = 0;
  bool scan_done = false;
};
Driver g;

int queuecommand(scsi_cmnd* cmd, void (*done)(scsi_cmnd*)) {
  // A busy return neither counts the command nor calls done, because the midlayer keeps it and
  // tries again.
  if (g.busy_left > 0) {
    --g.busy_left;
    return SCSI_MLQUEUE_HOST_BUSY;
  }
  ++g.queued;
  if (cmd->cmnd[0] == 0x12) {
    // Standard INQUIRY data: type 0x0c is a RAID controller, and 31 is the number of bytes after
    // the fifth (36 - 5). Vendor, product and revision are fixed-width fields at 8, 16 and 32,
    // padded with spaces and not terminated.
    uint8_t inq[36] = {0x0c, 0, 5, 2, 31};
    memcpy(inq + 8, "ZK      ", 8);
    memcpy(inq + 16, "Test Array      ", 16);
    memcpy(inq + 32, "1.00", 4);
    // With use_sg set, request_buffer points to a scatterlist instead of to the data itself.
    if (cmd->use_sg) {
      auto* sg = static_cast<scatterlist*>(cmd->request_buffer);
      unsigned at = 0;
      for (unsigned i = 0; i < cmd->use_sg; ++i) {
        // Each segment takes the next part of the reply, so the lengths together must not exceed
        // its 36 bytes.
        memcpy(sg_virt(&sg[i]), inq + at, sg[i].length);
        at += sg[i].length;
      }
    } else {
      memcpy(cmd->request_buffer, inq, 36);
    }
    cmd->result = DID_OK << 16;
  } else {
    cmd->result = (DRIVER_SENSE << 24) | 0x02;  // CHECK CONDITION with sense
    // 0x70 marks fixed-format sense data, whose byte 2 carries the sense key; 5 is ILLEGAL
    // REQUEST.
    cmd->sense_buffer[0] = 0x70;
    cmd->sense_buffer[2] = 0x05;
  }
  // Called last, once result, data and sense are in place, since completion hands the command
  // back.
  done(cmd);
  return 0;
}

void scan_start(Scsi_Host* shost) {
  ++g.scans;
  scsi_add_device(shost, 0, 0, 0);
  g.scan_done = true;
}
int scan_finished(Scsi_Host*, unsigned long) { return g.scan_done; }
// Counts the devices set up, which lets the test see that adding an address twice creates nothing
// new.
int slave_alloc(scsi_device*) {
  ++g.slaves;
  return 0;
}

ssize_t show_mode(class_device*, char* buf) { return sprintf(buf, "performant\n"); }
class_device_attribute mode_attr = {{"transport_mode", 0444}, show_mode, nullptr};
// The null entry ends the list.
class_device_attribute* host_attrs[] = {&mode_attr, nullptr};

int initiator(Scsi_Host*, u64* addr) {
  *addr = 0x5001122334455667ull;
  return SUCCESS;
}
sas_function_template sas_fns = {nullptr, nullptr, nullptr, nullptr, initiator, nullptr};

// Built by a lambda called on the spot; t{} leaves every callback not named here null.
scsi_host_template tmpl = [] {
  scsi_host_template t{};
  t.name = "test";
  t.queuecommand = queuecommand;
  t.scan_start = scan_start;
  t.scan_finished = scan_finished;
  t.slave_alloc = slave_alloc;
  t.this_id = -1;
  t.shost_attrs = host_attrs;
  return t;
}();

std::atomic<int> g_polls{0};
irqreturn_t poll_handler(int, void*) {
  ++g_polls;
  return 1;
}

TEST(ScsiMidlayer, HostLifecycleScanAndCommands) {
  zkplat::Kernel k;
  g = {};
  Scsi_Host* shost = scsi_host_alloc(&tmpl, sizeof(void*));
  ASSERT_NE(shost, nullptr);
  shost->transportt = sas_attach_transport(&sas_fns);
  ASSERT_EQ(scsi_add_host(shost, nullptr), 0);
  // The value comes from initiator(), reached through the transport set before the host was added.
  EXPECT_EQ(k.scsi().initiator_sas_address(shost), 0x5001122334455667ull);
  scsi_scan_host(shost);
  EXPECT_EQ(g.scans, 1);
  ASSERT_EQ(k.scsi().devices(shost).size(), 1u);
  scsi_device* d = scsi_device_lookup(shost, 0, 0, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, TYPE_RAID);
  EXPECT_STREQ(d->vendor, "ZK      ");
  EXPECT_EQ(scsi_add_device(shost, 0, 0, 0), 0);  // an address already present
  EXPECT_EQ(g.slaves, 1);
  EXPECT_TRUE(scsi_is_host_device(d->sdev_gendev.parent->parent));

  // Host busy is retried; scatter-gather lists carry the data.
  g.busy_left = 3;
  // Three busy answers are followed by an accepted fourth try, with the 36 bytes spread over 3
  // segments.
  auto r = k.scsi().execute(shost, 0, 0, 0, {0x12, 0, 0, 0, 36, 0}, DMA_FROM_DEVICE, {}, 36, 3);
  EXPECT_EQ(r.busy_retries, 3);
  ASSERT_TRUE(r.completed);
  EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 32), "Test Array      ");
  // A list longer than the host takes never reaches the driver.
  shost->sg_tablesize = 2;
  r = k.scsi().execute(shost, 0, 0, 0, {0x12, 0, 0, 0, 36, 0}, DMA_FROM_DEVICE, {}, 36, 3);
  EXPECT_EQ(r.queue_rc, -EINVAL);
  EXPECT_FALSE(r.completed);
  // Two segments are exactly the limit and pass.
  r = k.scsi().execute(shost, 0, 0, 0, {0x12, 0, 0, 0, 36, 0}, DMA_FROM_DEVICE, {}, 36, 2);
  EXPECT_TRUE(r.completed);
  shost->sg_tablesize = 0;
  r = k.scsi().execute(shost, 0, 0, 0, {0x00, 0, 0, 0, 0, 0}, DMA_NONE, {}, 0);
  // The macro drops the lowest bit of the status, so CHECK CONDITION, 0x02, reads as 1.
  EXPECT_EQ(status_byte(r.result), 1);
  ASSERT_FALSE(r.sense.empty());
  EXPECT_EQ(r.sense[2], 5);

  EXPECT_EQ(k.scsi().host_attribute(shost, "transport_mode"), "performant\n");
  EXPECT_FALSE(k.scsi().host_attribute(shost, "nonesuch"));
  vmklnx_scsi_register_poll_handler(shost, 42, poll_handler, nullptr);
  EXPECT_EQ(k.scsi().poll(shost), 1);
  vmklnx_scsiIoQueueInfo q[2] = {{0, 64}, {1, 65}};
  EXPECT_EQ(vmklnx_scsi_register_ioqueue(shost, 2, q), 0);
  EXPECT_EQ(k.scsi().ioqueues(shost).size(), 2u);
  EXPECT_EQ(vmklnx_scsi_get_num_ioqueue(24), 4);
  EXPECT_STREQ(vmklnx_get_vmhba_name(shost), "hba0");

  // The host goes out of use first, and the final put comes last because shost->transportt is
  // still read before it.
  scsi_remove_host(shost);
  EXPECT_TRUE(k.scsi().hosts().empty());
  sas_release_transport(shost->transportt);
  scsi_host_put(shost);
}

TEST(ScsiMidlayer, InjectedRefusals) {
  zkplat::Kernel k;
  k.faults().arm("scsi_host_alloc");
  EXPECT_EQ(scsi_host_alloc(&tmpl, 8), nullptr);
  Scsi_Host* shost = scsi_host_alloc(&tmpl, 8);
  ASSERT_NE(shost, nullptr);
  k.faults().arm("scsi_add_host");
  // A failed add leaves the host with the caller, so it is given up with scsi_host_put alone.
  EXPECT_LT(scsi_add_host(shost, nullptr), 0);
  k.faults().arm("sas_attach_transport");
  EXPECT_EQ(sas_attach_transport(&sas_fns), nullptr);
  scsi_host_put(shost);
}

}  // namespace
