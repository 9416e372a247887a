// Drive commands through the adapter on a booted machine: reads and writes
// in their NCQ and non-NCQ forms moving the right bytes between host
// memory and the drive's medium, the flush, the refusals that never reach
// the drive, the scatter-gather limits of the PRD table, the 32 command
// slots and the non-NCQ command that waits for the NCQ queue to drain.
// (What the translation refuses is in translation_test.cpp.)
#include "ahci_fixture.h"

namespace ahcitest {
namespace {

class AdapterIo : public AhciTest {
 protected:
  void SetUp() override { boot_and_scan(); }
};

struct RwCase {
  const char* name;
  u8 read, write;
  bool ncq;
};

TEST_F(AdapterIo, ReadsAndWritesMoveTheRightBytes) {
  const RwCase cases[] = {
      {"10-byte DMA", 0x28, 0x2A, false},
      {"16-byte DMA", 0x88, 0x8A, false},
      {"10-byte NCQ", 0x28, 0x2A, true},
      {"16-byte NCQ", 0x88, 0x8A, true},
  };
  uint64_t lba = 1000;
  u8 seed = 1;
  for (const RwCase& k : cases) {
    SCOPED_TRACE(k.name);
    const u32 device = 1;
    const uint32_t blocks = 24;
    set_ncq(device, k.ncq);
    // Written from host memory in three scatter-gather entries, checked on
    // the medium itself.
    Bytes data = pattern(blocks * 512, seed++);
    Command w = make(device, cdb_rw(k.write, lba, blocks), blocks * 512, true, 4096);
    std::memcpy(w.buffer.ptr, data.data(), data.size());
    ASSERT_TRUE(send(w));
    ASSERT_TRUE(wait(w));
    EXPECT_EQ(w.status(), 0);
    EXPECT_EQ(w.error(), 0);
    EXPECT_EQ(medium_bytes(device, lba, blocks), data);
    release(w);

    // Put on the medium directly, read back into host memory.
    Bytes other = pattern(blocks * 512, seed++);
    ASSERT_TRUE(medium(device).write(lba + blocks, blocks, other.data()).ok);
    Command r = make(device, cdb_rw(k.read, lba + blocks, blocks), blocks * 512, false, 2048);
    ASSERT_TRUE(send(r));
    ASSERT_TRUE(wait(r));
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(Bytes(r.buffer.ptr, r.buffer.ptr + r.buffer.size), other);
    release(r);
    lba += 2 * blocks;
  }
  // Each completion came back through the layer's PAL_HISR to the drive
  // queue that sent it.
  EXPECT_EQ(__atomic_load_n(&pdd[1].outstanding, __ATOMIC_SEQ_CST), 0u);
  // A block beyond the ones written is untouched.
  EXPECT_EQ(medium_bytes(1, lba, 1), Bytes(512, 0));
}

TEST_F(AdapterIo, FlushReachesTheDrive) {
  uint64_t before = drive(2).flushes();
  for (u8 op : {0x35, 0x91}) {
    Bytes cdb(op == 0x91 ? 16 : 10, 0);
    cdb[0] = op;
    Command c = run_command(2, cdb);
    EXPECT_EQ(c.status(), 0);
    release(c);
  }
  EXPECT_EQ(drive(2).flushes(), before + 2);
}

TEST_F(AdapterIo, TheLongestTransferOfOneCommandGoesOut) {
  // 65,535 blocks: eight PRD entries of at most 4 MiB.
  const uint32_t blocks = 65535;
  Bytes data = pattern(blocks * 512ull, 9);
  ASSERT_TRUE(medium(3).write(0, blocks, data.data()).ok);
  Command c = make(3, cdb_rw(0x88, 0, blocks), blocks * 512, false, 4u << 20);
  ASSERT_TRUE(send(c));
  ASSERT_TRUE(wait(c));
  EXPECT_EQ(c.status(), 0);
  EXPECT_EQ(0, std::memcmp(c.buffer.ptr, data.data(), data.size()));
  release(c);
}

// The PRD table carries 1 to 33 entries of an even length of at most
// 4 MiB at even addresses; anything else fails the request before it is
// sent, as ILLEGAL REQUEST, INVALID FIELD IN CDB: never with the sense an
// earlier command left in the request (here a MEDIUM ERROR).
TEST_F(AdapterIo, ScatterGatherListsThePrdTableCannotCarryAreRefused) {
  struct Case {
    const char* name;
    uint32_t size, entry;
    std::function<void(physical_request*)> spoil;
    bool ok;
  };
  const Case cases[] = {
      {"33 entries", 33 * 512, 512, nullptr, true},
      // The engine clears the host flag bits of its bit-bucket entries,
      // whose addresses are bus addresses all the same.
      {"host flags with bits clear", 4 * 512, 512, [](physical_request* p) { p->physical_transfer.host_sg_flags = 1; },
       true},
      {"34 entries", 34 * 512, 512, nullptr, false},
      {"no entry", 512, 512, [](physical_request* p) { p->physical_transfer.sg_count = 0; }, false},
      {"odd address", 512, 512, [](physical_request* p) { p->physical_transfer.sg[0].address_low |= 1; }, false},
      {"odd length", 1024, 512, [](physical_request* p) { p->physical_transfer.sg[0].count = 511; }, false},
      {"an entry over 4 MiB", (4u << 20) + 512, (4u << 20) + 512, nullptr, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t m = mark();
    Command c = make(1, cdb_rw(0x28, 0, k.size / 512), k.size, false, k.entry);
    if (k.spoil) k.spoil(c.p);
    c.p->iop_error = 4;
    c.p->iop_scsi_status = 1;
    c.p->iop_sense_byte_0 = 0xF0;
    c.p->iop_sense_key = 3;
    c.p->iop_sense_code = 0x11;
    ASSERT_TRUE(send(c));
    ASSERT_TRUE(wait(c));
    EXPECT_EQ(c.status(), k.ok ? 0 : 4);
    if (!k.ok) {
      EXPECT_TRUE(logged_since(m, "Unable to create PRDT entry."));
      EXPECT_EQ(c.error(), 4);
      EXPECT_EQ(c.scsi(), 1);
      EXPECT_EQ(c.sense()[0], 0x70);
      EXPECT_EQ(c.key(), 0x05);
      EXPECT_EQ(c.asc(), 0x24);
    }
    release(c);
  }
}

// A non-NCQ command that arrives while NCQ commands are out waits in the
// pending slots and goes out once the last of them has completed.
TEST_F(AdapterIo, ANonNcqCommandWaitsForTheNcqQueueToDrain) {
  set_ncq(0, true);
  drive(0).set_latency(5'000'000'000);  // 5 s of firmware time a command
  std::vector<Command> reads;
  for (int i = 0; i < 4; ++i) {
    reads.push_back(make(0, cdb_rw(0x28, 100 + 8 * i, 8), 4096));
    ASSERT_TRUE(send(reads.back()));
  }
  Bytes sync(10, 0);
  sync[0] = 0x35;
  Command flush = make(0, sync);
  uint64_t flushes = drive(0).flushes();
  ASSERT_TRUE(send(flush));
  {
    OS_global_lock_guard g;
    const PortInfoState& st = port(0).State;
    EXPECT_EQ(st.NcqOutstanding, 4u);
    EXPECT_NE(st.PendingMask, 0u);
    EXPECT_TRUE(st.ulAhciPortFlags & AHCI_PORT_FLAG_ALONE);
  }
  EXPECT_EQ(drive(0).flushes(), flushes);
  for (Command& r : reads) {
    ASSERT_TRUE(wait(r));
    EXPECT_EQ(r.status(), 0);
  }
  ASSERT_TRUE(wait(flush));
  EXPECT_EQ(flush.status(), 0);
  EXPECT_EQ(drive(0).flushes(), flushes + 1);
  for (Command& r : reads) release(r);
  release(flush);
  drive(0).set_latency(0);
}

TEST_F(AdapterIo, ARequestWhenAllThirtyTwoSlotsAreBusyGoesBackAtOnce) {
  set_ncq(0, true);
  // The queue depth identification gave the drive would hold the 33rd back
  // before the adapter saw it.
  drive_params[0].qdepth_limit = 0;
  drive(0).set_latency(5'000'000'000);
  std::vector<Command> busy;
  for (int i = 0; i < 32; ++i) {
    busy.push_back(make(0, cdb_rw(0x28, 8 * i, 1), 512));
    ASSERT_TRUE(send(busy.back())) << "command " << i << " refused: " << int(busy.back().p->reject_code) << " state "
                                   << int(pal_device(0) ? pal_device(0)->DevState : 255);
  }
  uint64_t m = mark();
  Command extra = make(0, cdb_rw(0x28, 0, 1), 512);
  ASSERT_TRUE(send(extra));
  ASSERT_TRUE(wait(extra));
  EXPECT_TRUE(logged_since(m, "Ran out of AHCI command slots."));
  EXPECT_EQ(extra.status(), 4);
  EXPECT_EQ(extra.error(), 4);
  EXPECT_EQ(extra.scsi(), 20);
  drive(0).set_latency(0);
  kernel().skip(6000);
  for (Command& c : busy) {
    ASSERT_TRUE(wait(c));
    EXPECT_EQ(c.status(), 0);
    release(c);
  }
  release(extra);
}

// The adapter's stack of command records: an empty stack gives no frame,
// and the layer holds the request back instead of sending it.
TEST_F(AdapterIo, NoFrameIsGivenWhenEveryCommandRecordIsInUse) {
  std::vector<void*> taken;
  {
    OS_global_lock_guard g;
    while (void* r = PALRoot[0].PALAdapterOps.AllocRequest(&PALRoot[0], nullptr)) taken.push_back(r);
    EXPECT_EQ(taken.size(), static_cast<size_t>(AHCI_COMMAND_RECORDS));
    EXPECT_EQ(FreeAHCICommandListIndex, 0);
  }
  Command c = make(1, cdb_rw(0x28, 0, 1), 512);
  EXPECT_FALSE(send(c));
  {
    OS_global_lock_guard g;
    EXPECT_EQ(c.p->reject_code, QDR_NO_ADAPTER_MESSAGE);
    EXPECT_EQ(c.p->outstanding, 0u);
    EXPECT_EQ(AQF[0].flag[1], 1u) << "the drive waits for a free frame";
  }
  {
    OS_global_lock_guard g;
    for (void* r : taken) ahci_push_record(r);
  }
  ASSERT_TRUE(send(c));
  ASSERT_TRUE(wait(c));
  EXPECT_EQ(c.status(), 0);
  release(c);
}

}  // namespace
}  // namespace ahcitest
