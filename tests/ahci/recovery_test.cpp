// Port error recovery on a booted machine, driven by the models' own
// faults: ATA errors and their sense, NCQ errors read from the NCQ error
// log, a failed or impossible log read, non-queued errors with other
// commands still issued, a hung drive recovered by the target reset and the
// COMRESET that follows, an interface overflow, and a link that comes back
// at once, later, or never. Every request completes exactly once and every
// command record goes back to the adapter's stack.
#include "ahci_fixture.h"
#include "pal/pal_internal.h"
#include "tasks/complete_task.h"

namespace ahcitest {
namespace {

uint32_t be32(const u8* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

class Recovery : public AhciTest {
 protected:
  void SetUp() override { boot_and_scan(); }

  // Nothing outstanding: every command record is back on the stack and no
  // flag holds a port.
  void expect_idle(u32 device) {
    OS_global_lock_guard g;
    EXPECT_EQ(FreeAHCICommandListIndex, AHCI_COMMAND_RECORDS);
    const PortInfoState& st = port(device).State;
    EXPECT_EQ(st.ulAhciPortFlags, 0u);
    EXPECT_EQ(st.PendingMask, 0u);
    EXPECT_EQ(st.NcqOutstanding, 0u);
    for (u32 s = 0; s < AHCI_SLOTS; ++s) EXPECT_FALSE(port(device).Slot[s].InUse) << "slot " << s;
    // The engine counted each completion once, through the layer's PAL_HISR.
    EXPECT_EQ(__atomic_load_n(&pdd[device].outstanding, __ATOMIC_SEQ_CST), 0u);
  }

  // A request completed once leaves its logical request's count at 0; a
  // second completion would take it below.
  static void expect_completed_once(const Command& c) {
    EXPECT_EQ(__atomic_load_n(&c.l->physical_count, __ATOMIC_SEQ_CST), 0u);
    EXPECT_EQ(c.p->outstanding, 0u);
  }

  // Reads of 8 blocks each at LBA 0, 8, 16 ... sent one after the other,
  // all within one kernel entry: firmware time stands still until the last
  // is sent, so a host slow between two sends cannot let the first ones end
  // before the others are queued beside them.
  std::vector<Command> send_reads(u32 device, int count) {
    zkplat::KernelEntry in_kernel;
    std::vector<Command> reads;
    for (int i = 0; i < count; ++i) {
      reads.push_back(make(device, cdb_rw(0x28, 8 * i, 8), 4096));
      EXPECT_TRUE(send(reads.back()));
    }
    return reads;
  }

  // A read of one block that must succeed with the medium's bytes.
  void expect_read_works(u32 device, uint64_t lba) {
    Command c = run_command(device, cdb_rw(0x28, lba, 1), 512);
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(c.error(), 0);
    EXPECT_EQ(Bytes(c.buffer.ptr, c.buffer.ptr + 512), medium_bytes(device, lba, 1));
    release(c);
  }

  // The layer freezes a device for a few seconds after its reset, so that
  // it settles; the heartbeat's freeze check ends that time.
  void wait_for_thaw(u32 device) {
    kernel().skip(3000);
    EXPECT_TRUE(eventually([&] {
      OS_global_lock_guard g;
      return !(pal_device(device)->DevState & PAL_DEVSTATE_FROZEN);
    })) << "device " << device << " stayed frozen";
  }
};

// Each ATA error the drive reports becomes its sense, in NCQ and non-NCQ
// commands alike, and the port takes commands again after it.
TEST_F(Recovery, EachAtaErrorGivesItsSense) {
  struct Case {
    const char* name;
    u8 status, error;
    u8 key, asc, ascq;
  };
  const Case cases[] = {
      {"device fault", 0x21, 0x00, 0x04, 0x44, 0x00}, {"no medium", 0x41, 0x02, 0x02, 0x3A, 0x00},
      {"uncorrectable", 0x41, 0x40, 0x03, 0x11, 0x00}, {"ID not found", 0x41, 0x10, 0x03, 0x14, 0x00},
      {"aborted", 0x41, 0x04, 0x0B, 0x00, 0x00},      {"medium changed", 0x41, 0x20, 0x06, 0x28, 0x00},
      {"medium change request", 0x41, 0x08, 0x06, 0x5A, 0x01}, {"interface CRC", 0x41, 0x80, 0x0B, 0x00, 0x00},
      // An error without a cause the drive names did not complete: never
      // NO SENSE, which recovery would take for good.
      {"no cause named", 0x41, 0x00, 0x0B, 0x00, 0x00},
  };
  for (bool ncq : {false, true}) {
    set_ncq(1, ncq);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << k.name << (ncq ? " (NCQ)" : ""));
      drive(1).fail({-1, k.status, k.error, 1});
      Command c = run_command(1, cdb_rw(0x28, 64, 1), 512);
      EXPECT_EQ(c.status(), 4);
      EXPECT_EQ(c.error(), 4);
      EXPECT_EQ(c.scsi(), 1);
      EXPECT_EQ(c.sense()[0] & 0x7F, 0x70);
      EXPECT_EQ(c.key(), k.key);
      EXPECT_EQ(c.asc(), k.asc);
      EXPECT_EQ(c.ascq(), k.ascq);
      expect_completed_once(c);
      release(c);
      expect_read_works(1, 64);
    }
  }
  expect_idle(1);
}

// An NCQ error: the drive aborts its whole queue; the adapter reads the NCQ
// error log, fails only the command the log names (with the log's LBA) and
// issues every other one again, which then moves its data.
TEST_F(Recovery, AnNcqErrorFailsOnlyTheCommandTheLogNames) {
  set_ncq(0, true);
  drive(0).set_latency(500'000'000);
  const uint64_t bad = 5 * 8 + 3;
  medium(0).inject(bad, 1, zksim::Medium::Fault::ReadError);
  Bytes data = pattern(64 * 512, 4);
  ASSERT_TRUE(medium(0).write(0, 64, data.data()).ok);
  uint64_t m = mark();
  std::vector<Command> reads = send_reads(0, 8);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Command& c = reads[i];
    ASSERT_TRUE(wait(c));
    expect_completed_once(c);
    if (i == 5) {
      EXPECT_EQ(c.status(), 4);
      EXPECT_EQ(c.error(), 4);
      EXPECT_EQ(c.key(), 3);
      EXPECT_EQ(c.asc(), 0x11);
      u8 key, asc, ascq, valid;
      u64 information;
      get_sense_info(c.p, &key, &asc, &ascq, &valid, &information);
      EXPECT_EQ(valid, 1);
      EXPECT_EQ(information, bad);
    } else {
      EXPECT_EQ(c.status(), 0);
      EXPECT_EQ(0, std::memcmp(c.buffer.ptr, data.data() + 8 * i * 512, 4096));
    }
  }
  EXPECT_TRUE(logged_since(m, "Fatal Error Interrupt Occured Port 0."));
  EXPECT_FALSE(drive(0).queue_error_pending());
  // Slot 0's header was lent to the log read and is back: a command in
  // slot 0 runs.
  drive(0).set_latency(0);
  for (int i = 0; i < 40; ++i) expect_read_works(0, i);
  for (Command& c : reads) release(c);
  expect_idle(0);
}

// A machine whose drives finish their queued commands in the order they
// took them: a test that needs commands still queued behind a failing one
// does not depend on the drive's own (seeded) order.
class RecoveryInOrder : public Recovery {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = ahci_machine();
    o.machine.ahci.strict.ncq_out_of_order = false;
    boot_and_scan(o);
  }
};

// The log read itself fails: every request of the port fails with
// selection timeout, and the port is usable again after the firmware's
// reset.
TEST_F(RecoveryInOrder, AFailedNcqLogReadFailsEveryRequestOfThePort) {
  set_ncq(2, true);
  drive(2).set_latency(1'000'000'000);
  medium(2).inject(11, 1, zksim::Medium::Fault::ReadError);
  drive(2).fail({0x2F, 0x41, 0x04, 1});  // READ LOG EXT aborted
  uint64_t m = mark();
  std::vector<Command> reads = send_reads(2, 4);
  int failed = 0;
  for (Command& c : reads) {
    ASSERT_TRUE(wait(c));
    expect_completed_once(c);
    if (c.status()) {
      EXPECT_EQ(c.error(), 10);
      ++failed;
    }
    release(c);
  }
  EXPECT_GE(failed, 2);  // the bad one and every one still queued with it
  EXPECT_TRUE(logged_since(m, "Read Log EXT failed during NCQ error recover."));
  drive(2).set_latency(0);
  ASSERT_EQ(PAL_API_ResetDevice(2, PAL_ACTIVE_PATH), 0u);
  wait_for_thaw(2);
  expect_read_works(2, 0);
  expect_idle(2);
}

// Without a command record for the log read the port does not wait for
// ever: its requests fail for a retry and the port runs again.
TEST_F(Recovery, AnNcqLogReadWithoutARecordFailsTheRequestsForARetry) {
  set_ncq(3, true);
  drive(3).set_latency(5'000'000'000);
  // Every read meets a bad block, so that no read that ended good gives a
  // record back for the log read.
  medium(3).inject(0, 32, zksim::Medium::Fault::ReadError);
  std::vector<Command> reads = send_reads(3, 4);
  std::vector<void*> taken;
  {
    OS_global_lock_guard g;
    while (void* r = ahci_pop_record()) taken.push_back(r);
  }
  uint64_t m = mark();
  for (Command& c : reads) {
    ASSERT_TRUE(wait(c));
    expect_completed_once(c);
    EXPECT_EQ(c.status(), 4);
    EXPECT_EQ(c.error(), 14);
    release(c);
  }
  EXPECT_TRUE(logged_since(m, "PAL_AHCI_FailAllRequests"));
  {
    OS_global_lock_guard g;
    for (void* r : taken) ahci_push_record(r);
  }
  drive(3).set_latency(0);
  EXPECT_FALSE(drive(3).queue_error_pending());
  EXPECT_TRUE(eventually([&] { return (port_register(3, AHCI_PxCMD) & AHCI_PxCMD_ST) != 0; }));
  medium(3).clear_faults();
  expect_read_works(3, 8);
  expect_idle(3);
}

// A non-queued command fails while others are issued behind it: those are
// not lost with the stopped engine, they run when it starts again.
TEST_F(Recovery, ANonQueuedErrorKeepsTheCommandsIssuedBehindIt) {
  set_ncq(1, false);
  drive(1).set_latency(1'000'000'000);
  medium(1).inject(2, 1, zksim::Medium::Fault::ReadError);
  Bytes data = pattern(32 * 512, 6);
  ASSERT_TRUE(medium(1).write(8, 32, data.data()).ok);
  std::vector<Command> reads = send_reads(1, 5);
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(i);
    Command& c = reads[i];
    ASSERT_TRUE(wait(c)) << "a command issued behind the failed one was lost";
    expect_completed_once(c);
    if (i == 0) {
      EXPECT_EQ(c.status(), 4);
      EXPECT_EQ(c.asc(), 0x11);
      EXPECT_EQ(c.sense()[0], 0xF0);
      EXPECT_EQ(be32(c.sense() + 3), 2u);
    } else {
      EXPECT_EQ(c.status(), 0);
      EXPECT_EQ(0, std::memcmp(c.buffer.ptr, data.data() + (i - 1) * 4096, 4096));
    }
    release(c);
  }
  drive(1).set_latency(0);
  expect_idle(1);
}

// A target reset while the NCQ error log is being read: what the port holds
// fails with target reset, and the log is read again once the port runs,
// so that the drive leaves its error state and takes commands.
TEST_F(Recovery, ATargetResetDuringNcqRecoveryReadsTheLogAgain) {
  set_ncq(1, true);
  drive(1).set_latency(2'000'000'000);
  // Every read meets a bad block: none ends good before the error.
  medium(1).inject(0, 32, zksim::Medium::Fault::ReadError);
  std::vector<Command> reads = send_reads(1, 4);
  ASSERT_TRUE(eventually([&] {
    OS_global_lock_guard g;
    return (port(1).State.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) != 0;
  }));
  ASSERT_EQ(PAL_API_ResetDevice(1, PAL_ACTIVE_PATH), 0u);
  for (Command& c : reads) {
    ASSERT_TRUE(wait(c));
    expect_completed_once(c);
    EXPECT_EQ(c.status(), 4);
    EXPECT_EQ(c.error(), 23);
    release(c);
  }
  kernel().skip(600);
  EXPECT_TRUE(eventually([&] {
    OS_global_lock_guard g;
    return !drive(1).queue_error_pending() && port(1).State.ulAhciPortFlags == 0;
  }));
  drive(1).set_latency(0);
  wait_for_thaw(1);
  medium(1).clear_faults();
  expect_read_works(1, 8);
  expect_idle(1);
}

// A drive that stops answering: the command times out, the firmware's
// command timeout asks for the device's reset, and the target reset
// COMRESETs the drive (held for at least 1 ms so that the drive sees it) and
// fails what the port held (target reset, the link being up); the port
// starts again once the drive is no longer busy, and the drive answers.
TEST_F(Recovery, AHungDriveIsRecoveredByTheTargetResetAndACOMRESET) {
  drive(2).hang();
  Command c = make(2, cdb_rw(0x28, 5, 1), 512);
  c.p->timeout_value = 2;
  int comresets = hba().status(2).comresets;
  uint64_t m = mark();
  ASSERT_TRUE(send(c));
  kernel().sleep(200);
  EXPECT_FALSE(done(c));
  EXPECT_TRUE(eventually([&] {
    kernel().skip(500);
    return done(c);
  })) << "the hung command was never recovered";
  EXPECT_TRUE(logged_since(m, "Op=0x28 LBA=0x5 cmds=1 retry=0 reset=0: RESET DEVICE"));
  EXPECT_TRUE(logged_since(m, "D002 p0: reset on timeout or link fault..."));
  expect_completed_once(c);
  EXPECT_EQ(c.status(), 4);
  // A command aborted on its timeout is counted as timed out (11), whatever
  // the adapter answered for it.
  EXPECT_EQ(c.error(), 11);
  release(c);
  kernel().skip(600);
  EXPECT_GT(hba().status(2).comresets, comresets);
  EXPECT_EQ(hba().status(2).short_comresets, 0);
  EXPECT_FALSE(drive(2).hung());
  wait_for_thaw(2);
  expect_read_works(2, 5);
  expect_idle(2);
}

// A link that dropped: requests fail with selection timeout without
// touching the port; the target reset (link down: selection timeout too)
// restarts the port through the command-list timer's COMRESET.
TEST_F(Recovery, ADroppedLinkComesBackThroughTheTargetReset) {
  hba().drop_link(3);
  Command c = run_command(3, cdb_rw(0x28, 0, 1), 512);
  EXPECT_EQ(c.status(), 4);
  EXPECT_EQ(c.error(), 10);
  release(c);
  ASSERT_EQ(PAL_API_ResetDevice(3, PAL_ACTIVE_PATH), 0u);
  kernel().skip(600);
  EXPECT_TRUE(eventually([&] { return (hba().status(3).det) == 3; }));
  wait_for_thaw(3);
  expect_read_works(3, 0);
  expect_idle(3);
}

// An interface overflow stops the port for a COMRESET from the command-list
// timer; the command that overflowed did not complete and neither did the
// one waiting behind it: both fail for a retry when the drive is back at
// once or within the COMRESET timer's 500 ms, with selection timeout when
// the link never comes back or the drive stays busy past both timers. None
// completes good without its data.
TEST_F(Recovery, AnInterfaceOverflowFailsWhatThePortHeldAndRestartsItWithACOMRESET) {
  struct Case {
    const char* name;
    int64_t link_delay_ms, busy_ms;
    const char* message;
    u8 error;
  };
  const Case cases[] = {
      {"link back at once", 0, 0, "COM Reset has immediately cleared the problem.", 14},
      {"link back later", 200, 0, "First COM Reset did not immediately clear problem.  Waiting 500msec...", 14},
      {"drive busy a while", 0, 300, "First COM Reset did not immediately clear problem.  Waiting 500msec...", 14},
      {"link never back", 600'000, 0,
       "!! Port COM Reset did not clear problem.  Failing all requests with selection timeout", 10},
  };
  u32 device = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    set_ncq(device, false);
    hba().set_link_delay(device, k.link_delay_ms * 1'000'000);
    hba().set_reset_busy(device, k.busy_ms * 1'000'000);
    hba().arm_fault(device, zksim::PortFault::Overflow);
    uint64_t m = mark();
    Command first = make(device, cdb_rw(0x28, 0, 1), 512);
    ASSERT_TRUE(send(first));
    ASSERT_TRUE(eventually([&] { return logged_since(m, "Non-Fatal Error Interrupt Occured Port"); }));
    Command second = make(device, cdb_rw(0x28, 1, 1), 512);
    ASSERT_TRUE(send(second));
    kernel().skip(600);
    if (k.link_delay_ms || k.busy_ms) kernel().skip(600);
    for (Command* c : {&first, &second}) {
      ASSERT_TRUE(wait(*c));
      expect_completed_once(*c);
      EXPECT_EQ(c->status(), 4);
      EXPECT_EQ(c->error(), k.error);
      release(*c);
    }
    EXPECT_TRUE(logged_since(m, k.message));
    EXPECT_EQ(hba().status(device).short_comresets, 0);
    if (k.error == 14) {
      hba().set_link_delay(device, 0);
      wait_for_thaw(device);
      expect_read_works(device, 1);
    }
    expect_idle(device);
    ++device;
  }
}

// A link or host-bus error stops the port without the device failing the
// command: it did not complete and fails for a retry (no sense, never a
// CHECK CONDITION that recovery could take for good), or, queued, is issued
// again and moves its data; the port runs again either way.
TEST_F(Recovery, ALinkOrBusErrorNeverCompletesACommandGoodWithoutItsData) {
  struct Case {
    const char* name;
    zksim::PortFault fault;
    bool ncq;
  };
  const Case cases[] = {
      {"interface fatal", zksim::PortFault::InterfaceFatal, false},
      {"host bus data", zksim::PortFault::HostBusData, false},
      {"interface fatal (NCQ)", zksim::PortFault::InterfaceFatal, true},
      {"host bus data (NCQ)", zksim::PortFault::HostBusData, true},
  };
  const u32 device = 2;
  Bytes data = pattern(4096, 9);
  ASSERT_TRUE(medium(device).write(16, 8, data.data()).ok);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    set_ncq(device, k.ncq);
    hba().arm_fault(device, k.fault);
    uint64_t m = mark();
    Command c = make(device, cdb_rw(0x28, 16, 8), 4096);
    ASSERT_TRUE(send(c));
    kernel().skip(600);
    ASSERT_TRUE(wait(c));
    expect_completed_once(c);
    EXPECT_TRUE(logged_since(m, "Fatal Error Interrupt Occured Port 2."));
    if (c.status() == 0) {
      EXPECT_TRUE(k.ncq);
      EXPECT_EQ(Bytes(c.buffer.ptr, c.buffer.ptr + 4096), data);
    } else {
      EXPECT_EQ(c.status(), 4);
      EXPECT_EQ(c.error(), 14);
      EXPECT_EQ(c.scsi(), 0);
    }
    release(c);
    kernel().skip(600);
    wait_for_thaw(device);
    expect_read_works(device, 16);
    expect_idle(device);
  }
}

// A write whose data list is shorter than the blocks its CDB names stops
// the link every time it runs. Issued alone it fails at once; queued, the
// error names no command and every stopped command is issued again, so the
// adapter gives it up after a bounded number of those: it ends failed for a
// retry, without sense, nothing of it reaches the medium past the data the
// host gave, and the port then serves commands.
TEST_F(Recovery, ACommandThatAlwaysStopsTheLinkEndsFailed) {
  const u32 device = 2;
  const Bytes before = medium_bytes(device, 40, 9);
  for (bool ncq : {false, true}) {
    SCOPED_TRACE(ncq ? "NCQ" : "DMA");
    set_ncq(device, ncq);
    uint64_t m = mark();
    Command c = make(device, cdb_rw(0x2A, 40, 9), 8 * 512, true);
    std::memset(c.buffer.ptr, 0x5A, c.buffer.size);
    ASSERT_TRUE(send(c));
    ASSERT_TRUE(wait(c)) << "the write was issued again for good";
    expect_completed_once(c);
    EXPECT_EQ(c.status(), 4);
    EXPECT_EQ(c.error(), 14);
    EXPECT_EQ(c.scsi(), 0);
    release(c);
    EXPECT_TRUE(logged_since(m, "Fatal Error Interrupt Occured Port 2."));
    EXPECT_EQ(logged_since(m, "failed after 4 fatal errors; not issued again."), ncq);
    kernel().skip(600);
    wait_for_thaw(device);
    expect_read_works(device, 40);
    expect_idle(device);
  }
  EXPECT_EQ(medium_bytes(device, 48, 1), Bytes(before.begin() + 8 * 512, before.end()));
}

// A non-fatal interface error (the link recovered) is reported and
// cleared; the command it happened in completes good with its data and the
// port goes on.
TEST_F(Recovery, ANonFatalInterfaceErrorLeavesTheCommandGood) {
  const u32 device = 3;
  Bytes data = pattern(512, 11);
  ASSERT_TRUE(medium(device).write(7, 1, data.data()).ok);
  for (bool ncq : {false, true}) {
    SCOPED_TRACE(ncq ? "NCQ" : "DMA");
    set_ncq(device, ncq);
    hba().arm_fault(device, zksim::PortFault::InterfaceNonFatal);
    uint64_t m = mark();
    Command c = run_command(device, cdb_rw(0x28, 7, 1), 512);
    EXPECT_EQ(c.status(), 0);
    EXPECT_EQ(Bytes(c.buffer.ptr, c.buffer.ptr + 512), data);
    release(c);
    EXPECT_TRUE(logged_since(m, "Non-Fatal Error Interrupt Occured Port 3."));
    EXPECT_FALSE(logged_since(m, "PAL_AHCI_FailAllRequests"));
    EXPECT_EQ(port_register(device, AHCI_PxIS) & AHCI_PxIS_ERRORS, 0u);
    expect_read_works(device, 7);
    expect_idle(device);
  }
}

// The target reset takes every command of the port from the drive (a
// COMRESET): a slow drive's queued reads fail with target reset and none of
// them moves data into its buffer afterwards.
TEST_F(Recovery, ATargetResetLeavesNothingOfThePortInTheDrive) {
  const u32 device = 0;
  set_ncq(device, true);
  drive(device).set_latency(1'000'000'000);
  std::vector<Command> reads = send_reads(device, 3);
  ASSERT_TRUE(eventually([&] { return hba().status(static_cast<int>(device)).queued_in_device == 3; }));
  ASSERT_EQ(PAL_API_ResetDevice(device, PAL_ACTIVE_PATH), 0u);
  EXPECT_EQ(hba().status(static_cast<int>(device)).queued_in_device, 0);
  for (Command& c : reads) {
    ASSERT_TRUE(wait(c));
    expect_completed_once(c);
    EXPECT_EQ(c.status(), 4);
    EXPECT_EQ(c.error(), 23);
  }
  kernel().skip(3000);
  for (Command& c : reads) {
    EXPECT_EQ(Bytes(c.buffer.ptr, c.buffer.ptr + 4096), Bytes(4096, 0xEE)) << "data moved after the reset";
    release(c);
  }
  drive(device).set_latency(0);
  wait_for_thaw(device);
  expect_read_works(device, 3);
  expect_idle(device);
}

// A target reset while the link is down fails what the port holds with
// selection timeout; with the link up, with target reset.
TEST_F(Recovery, ATargetResetFailsWithSelectionTimeoutWhenTheLinkIsDown) {
  for (bool link_up : {false, true}) {
    SCOPED_TRACE(link_up ? "link up" : "link down");
    const u32 device = link_up ? 2 : 1;
    set_ncq(device, false);
    drive(device).set_latency(1'000'000'000);
    Command c = make(device, cdb_rw(0x28, 0, 1), 512);
    ASSERT_TRUE(send(c));
    if (!link_up) hba().drop_link(static_cast<int>(device));
    ASSERT_EQ(PAL_API_ResetDevice(device, PAL_ACTIVE_PATH), 0u);
    ASSERT_TRUE(wait(c));
    expect_completed_once(c);
    EXPECT_EQ(c.status(), 4);
    EXPECT_EQ(c.error(), link_up ? 23 : 10);
    release(c);
    drive(device).set_latency(0);
    kernel().skip(1200);
    EXPECT_TRUE(eventually([&] { return hba().status(static_cast<int>(device)).det == 3; }));
    wait_for_thaw(device);
    expect_read_works(device, 0);
    expect_idle(device);
  }
}

}  // namespace
}  // namespace ahcitest
