// The request, allocation and DMA logs without a booted machine: the "log"
// command's texts and refusals, the rings' wrap and stop, the latency stop,
// and the four printers over rings filled by hand.
#include <cstring>
#include <string>

#include "console/cli_fixture.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "monitor/monitor.h"
#include "monitor/req_log.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "tasks/io_path.h"

namespace {

// Drives the log rings in three ways: console commands sent through line(), records pushed by
// calling the recorders or the allocator directly, and printers called with hand-made argument
// words. The rings, indexes and enable flags are globals shared by all three, so a test creates a
// ring with a "log" command before recording into it or filling slots by hand. SetUp clears this
// state and TearDown turns logging off before the base class shuts down. Printing can change state
// too: showing a wrapping request log or the allocation log stops it.
class ReqLog : public clitest::CliUnitTest {
 protected:
  void SetUp() override {
    CliUnitTest::SetUp();
    // Each test starts without logs (the pools are new with the kernel).
    lrequest_log = nullptr;
    // A pointer left over from the previous test would send the next "log" command down its path
    // for deallocating an old log, with memory from a pool that is gone.
    prequest_log = nullptr;
    malloc_log = nullptr;
    dma_log = nullptr;
    lrequest_log_size = prequest_log_size = malloc_log_size = dma_log_size = 0;
    lrequest_log_global_ptr = nullptr;
    malloc_log_enabled = 0;
    IoPathVars.lreq_logging = IoPathVars.preq_logging = IoPathVars.dma_logging = 0;
    // The first "log lreq" of a test prints its line about enabling PMS only because this starts
    // at 0.
    IoPathVars.pms_running = 0;
  }
  void TearDown() override {
    // The flags go down before the base class does, so that nothing it releases is recorded into a
    // ring that is being torn down.
    malloc_log_enabled = 0;
    IoPathVars.lreq_logging = IoPathVars.preq_logging = IoPathVars.dma_logging = 0;
    CliUnitTest::TearDown();
  }
  // A completed firmware request of `count` blocks at `block`.
  static void complete(u64 block, u32 count = 8, u8 command = 0x30) {
    // The zeroed request has request_type 0, which marks it as a firmware request. A latency limit
    // therefore ignores it, and tests can fill a ring without tripping one.
    logical_request r{};
    r.unit = 0;
    r.Command = command;
    r.block = block;
    r.count = count;
    log_lreq(&r);
  }
  // The index is a slot in the ring, not an age: once the ring has wrapped, slot 0 no longer holds
  // the oldest record.
  static lreq_log_record& lrec(u32 i) { return lrequest_log[i]; }
  // One of the four printers with the words of "show KIND [ARG]".
  std::string show(const std::string& kind, const std::string& arg = "") {
    // The first out() throws away earlier output, so the final one returns the printer's text
    // alone. The strings are locals because the printers take writable char pointers, which must
    // stay valid during the call.
    out();
    std::string w0 = "show", w1 = kind, w2 = arg;
    char* words[] = {w0.data(), w1.data(), w2.data()};
    int count = arg.empty() ? 2 : 3;
    if (kind == "lreq") show_lreq_log(count, words);
    if (kind == "preq") show_preq_log(count, words);
    if (kind == "dma") show_dma_log(count, words);
    if (kind == "malloc") show_malloc_log();
    return out();
  }
};

// The steps build on each other: the first "log stop" must run before any log exists, and later
// texts depend on which logs earlier commands left allocated, running or stopped.
TEST_F(ReqLog, CommandTextsAndRefusals) {
  EXPECT_EQ(line("log"),
            "   lreq\n   preq\n   malloc\n   dma\n   stop\n"
            "   stop trace (sets trace mask to 0 at same time logs are stopped)\n   all\n");
  EXPECT_EQ(line("log foo"), "");
  EXPECT_EQ(line("log stop"),
            "   Lreq log wasn't enabled.\n   Preq log wasn't enabled.\n   DMA log wasn't enabled.\n");
  EXPECT_EQ(line("log lreq"),
            "   Usage:  log lreq <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n");
  EXPECT_EQ(line("log preq"), "   Usage:  log preq <request_count> [wrap[:max_lat[_lockup]=#]]\n");
  EXPECT_EQ(line("log malloc"), "   Usage:  log malloc <count>\n");
  EXPECT_EQ(line("log dma"), "   Usage:  log dma <request_count> [wrap]\n");

  // Sizes that do not fit 32 bits are refused, not wrapped to a few bytes.
  for (const char* l : {"log lreq 107374183", "log preq 67108864", "log malloc 134217728", "log dma 59652324",
                        "log lreq 0x100000001"}) {
    // A logical record takes 40 bytes, so 107374183 of them need 4294967320 bytes, which is 2^32 +
    // 24. Cut to 32 bits that would be a successful allocation of 24 bytes for a ring believed to
    // hold millions of records.
    EXPECT_EQ(line(l), "  MEMORY ALLOCATION FAILED\n") << l;
  }
  EXPECT_EQ(lrequest_log, nullptr);
  EXPECT_EQ(prequest_log, nullptr);
  EXPECT_EQ(IoPathVars.lreq_logging, 0);

  // A latency wider than the 32 bits it is kept in is refused: kept as its
  // low bits it would stop the logs (or lock the firmware up) at the first
  // request.
  for (const char* l : {"log preq 5 wrap:max_lat_lockup=0x100000001", "log lreq 5 wrap:max_lat=0x100000000",
                        "log lreq 5 wrap:max_lat_lockup=99999999999"}) {
    // The low 32 bits of 0x100000001 are 1 and those of 0x100000000 are 0, limits that nearly any
    // request exceeds. Only parts of the text are compared, since the usage line differs between
    // lreq and preq.
    const std::string said = line(l);
    EXPECT_NE(said.find("too large"), std::string::npos) << l << ": " << said;
    EXPECT_NE(said.find("   Usage:  log "), std::string::npos) << l << ": " << said;
  }
  EXPECT_EQ(prequest_log, nullptr);
  EXPECT_EQ(prequest_log_max_latency, 0u);
  EXPECT_EQ(IoPathVars.preq_logging, 0);

  // A sampled global must be one of the console's globals.
  EXPECT_EQ(line("log lreq 4 wrap 0x1234"),
            "   Usage:  log lreq <request_count> [wrap[:max_lat[_lockup]=#]] [&global_var]\n");
  EXPECT_EQ(lrequest_log, nullptr);

  EXPECT_EQ(line("log lreq 10"),
            "   Logging next 10 host requests (400 bytes LPRAM needed).\n   Automatically enabling PMS.\n"
            "   Logging will STOP when log is full (wrap disabled).\n"
            "   Use 'show lreq' to view logical request log contents.\n"
            "   Log will remain allocated until erased via 'log lreq 0'\n");
  EXPECT_EQ(IoPathVars.lreq_logging, 1);
  EXPECT_EQ(IoPathVars.pms_running, 1);
  // PMS already runs from the previous command, so its line is missing here, while the old ring is
  // freed first. Latencies count in units of 10 microseconds: 50000 is 0.5 seconds.
  EXPECT_EQ(line("log lreq 5 wrap:max_lat=50000 &cmds"),
            "   Deallocating old logical request log.\n"
            "   Logging next 5 host requests (200 bytes LPRAM needed).\n"
            "   Log will WRAP until a request completes with latency > 0.50000 seconds.\n"
            "   Use 'show lreq' to view logical request log contents.\n"
            "   Log will remain allocated until erased via 'log lreq 0'\n");
  EXPECT_EQ(lrequest_log_global_ptr, &IoPathVars.cmds);
  EXPECT_STREQ(lrequest_log_global_name, "&cmds");
  EXPECT_EQ(lrequest_log_max_latency, 50000u);
  EXPECT_EQ(line("log preq 3 wrap:max_lat_lockup=100"),
            "   Logging next 3 physical disk requests (192 bytes LPRAM needed).\n"
            "   Log will WRAP until a request completes with latency > 0.00100 seconds.\n"
            "   *** Firmware will lock up when max latency reached!\n"
            "   Use 'show preq' to view physical request log contents.\n"
            "   Log will remain allocated until erased via 'log preq 0'\n");
  EXPECT_EQ(prequest_log_max_latency_lockup, 1);
  EXPECT_EQ(line("log dma 2 wrap"),
            "   Logging next 2 DMA requests (144 bytes LPRAM needed).\n"
            "   Log will WRAP (circular log) until manually stopped.\n"
            "   Use 'show dma' to view dma request log contents.\n"
            "   Log will remain allocated until erased via 'log dma 0'\n");
  EXPECT_EQ(line("log stop trace"),
            "   Lreq logging stopped.\n   Preq logging stopped.\n   DMA logging stopped.\n"
            "   Setting trace mask to 0.\n");
  // The two refusals differ by allocation: a log that still exists but is off reports "ALREADY
  // stopped", one that was not created reports "wasn't enabled".
  EXPECT_EQ(line("log stop"),
            "   Lreq logging ALREADY stopped.\n   Preq logging ALREADY stopped.\n   DMA logging ALREADY stopped.\n");
  EXPECT_NE(lrequest_log, nullptr) << "stopped logs stay for show";
  EXPECT_EQ(line("log lreq 0"), "   Deallocating old logical request log.\n   Zero log size specified.\n");
  EXPECT_EQ(lrequest_log, nullptr);
  EXPECT_EQ(line("log malloc 0"), "   Zero log size specified.\n");
}

TEST_F(ReqLog, AllCreatesTheFourLogsWrapping) {
  std::string said = line("log all");
  for (const char* name : {"lreq", "preq", "malloc", "dma"})
    EXPECT_NE(said.find(std::string("\n### 'log ") + name + " 1024 wrap' ###\n"), std::string::npos) << name;
  EXPECT_EQ(lrequest_log_size, 1024u);
  EXPECT_EQ(lrequest_log_wrap, 1);
  EXPECT_EQ(dma_log_wrap, 1);
  EXPECT_EQ(malloc_log_enabled & 1, 1);
  malloc_log_enabled = 0;
}

TEST_F(ReqLog, RingsStopWhenFullOrWrap) {
  line("log lreq 3");
  // Five requests meet three slots: blocks 0 to 2 are kept and the other two dropped. The index
  // rests at 3, one past the last slot.
  for (u64 b = 0; b < 5; ++b) complete(b);
  EXPECT_EQ(lrequest_log_index, 3u);
  EXPECT_EQ(lrequest_log_wrapped, 0);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(lrec(i).block, i);

  line("log lreq 3 wrap");
  // Blocks 0, 1 and 2 fill the slots, then 3 and 4 overwrite slots 0 and 1. The index ends at 2,
  // which is both the next slot to write and the oldest record.
  for (u64 b = 0; b < 5; ++b) complete(b);
  EXPECT_EQ(lrequest_log_index, 2u);
  EXPECT_EQ(lrequest_log_wrapped, 1);
  EXPECT_EQ(lrec(0).block, 3u);
  EXPECT_EQ(lrec(1).block, 4u);
  EXPECT_EQ(lrec(2).block, 2u);
  // The printer starts at the oldest: record 2 of the ring.
  std::string shown = show("lreq");
  EXPECT_NE(shown.find("   Stopped logging (since WRAP enabled).\n"), std::string::npos);
  size_t first = shown.find("0x0000000002"), last = shown.find("0x0000000004");
  ASSERT_NE(first, std::string::npos) << shown;
  EXPECT_LT(first, last);
  EXPECT_EQ(IoPathVars.lreq_logging, 0);

  // The allocation log always wraps.
  line("log malloc 2");
  // Three events go into two slots: the first allocation takes slot 0, the free takes slot 1, and
  // the second allocation overwrites slot 0. That leaves the 96-byte allocation in slot 0 and the
  // free, now the oldest, in slot 1, so the printer must list Free before Alloc.
  void* a = __mem_alloc(MEM_POOL_LPRAM, 0, 64);
  __mem_free(MEM_POOL_LPRAM, a);
  void* b = __mem_alloc(MEM_POOL_LPRAM, 0, 96);
  EXPECT_EQ(malloc_log_wrapped, 1);
  EXPECT_EQ(malloc_log_index, 1u);
  EXPECT_EQ(malloc_log[0].operation, 1);
  EXPECT_EQ(malloc_log[0].size, 96u);
  EXPECT_EQ(malloc_log[1].operation, 0);
  std::string m = show("malloc");
  EXPECT_EQ(m.rfind("   Stopped logging\nTime       Alloc? Pool BufAddr    Size     TID Caller\n", 0), 0u) << m;
  EXPECT_NE(m.find(" Free   0    0x"), std::string::npos) << m;
  EXPECT_NE(m.find(" Alloc  0    0x"), std::string::npos) << m;
  EXPECT_LT(m.find(" Free "), m.find(" Alloc "));
  EXPECT_EQ(malloc_log_enabled & 1, 0);
  __mem_free(MEM_POOL_LPRAM, b);
  EXPECT_EQ(malloc_log_index, 1u) << "nothing recorded once stopped";
  EXPECT_EQ(line("log malloc 0"), "   Deallocating old malloc log.\n   Zero log size specified.\n");
}

TEST_F(ReqLog, ASlowHostRequestStopsBothLogs) {
  line("log lreq 10 wrap:max_lat=50000");
  line("log preq 10");
  IoPathVars.lreq_logging = 1;
  listbuff host{};
  host.latency = 1;
  // The start lies 60000 counts back, 0.6 seconds, which is past the limit of 50000 set above.
  host.start_time = HAL_API_Timer_ReadLPTimer() - 60000;
  logical_request r{};
  r.Command = 0x30;
  r.request_type = 1;
  r.parent = &host;
  // A firmware request as slow stops nothing: only host requests count.
  r.request_type = 0;
  r.lreq_log_enabled = 1;
  r.start_time = host.start_time;
  // This request is recorded as well, in slot 0, which is why the index reads 2 after the host
  // request that follows.
  log_lreq(&r);
  EXPECT_EQ(IoPathVars.lreq_logging, 1);
  r.request_type = 1;
  // The request that breaks the limit is itself written before logging stops, so it is the newest
  // record in the ring. The physical log stops with it although that log has no limit of its own.
  log_lreq(&r);
  EXPECT_EQ(IoPathVars.lreq_logging, 0);
  EXPECT_EQ(IoPathVars.preq_logging, 0);
  EXPECT_TRUE(klog_has("Logging stopped (max lreq latency exceeded)"));
  EXPECT_EQ(lrequest_log_index, 2u);
  EXPECT_GE(lrec(1).completion_time - lrec(1).start_time, 60000u);
  log_lreq(&r);
  EXPECT_EQ(lrequest_log_index, 2u) << "stopped";
}

TEST_F(ReqLog, ASlowDriveCommandLocksUpWhenAsked) {
  line("log preq 5 wrap:max_lat_lockup=100");
  physical_request p{};
  p.actual_drive = 1;
  p.cdb[0] = 0x28;
  // One millisecond is 100 counts: 99 stops nothing.
  u32 now = HAL_API_Timer_ReadLPTimer();
  // A start 50 counts back is half the limit of 100, which leaves room for the time that passes
  // before the record is made.
  log_preq(&p, now - 50);
  EXPECT_EQ(IoPathVars.preq_logging, 1);
  // The lambda captures nothing, so it builds its own request. At 150 counts it passes the limit,
  // and the log message must be written as well as the lockup code raised.
  EXPECT_EQ(lockup_of([] {
              physical_request slow{};
              slow.actual_drive = 1;
              slow.cdb[0] = 0x28;
              log_preq(&slow, HAL_API_Timer_ReadLPTimer() - 150);
            }),
            LU_LOG_MAX_LATENCY);
  EXPECT_TRUE(klog_has("Logging stopped (max preq latency exceeded)"));
  EXPECT_EQ(IoPathVars.lreq_logging, 0);
}

TEST_F(ReqLog, PhysicalRecordsReadTheCdb) {
  line("log preq 4");
  physical_request p{};
  p.actual_drive = 3;
  // READ(16) keeps its block address big-endian in bytes 2 to 9 and its length in bytes 10 to 13:
  // here 0x100001000, which needs more than 32 bits, and 0x100.
  const u8 read16[16] = {0x88, 0, 0, 0, 0, 1, 0, 0, 0x10, 0x00, 0, 0, 0x01, 0x00};
  std::memcpy(p.cdb, read16, 16);
  log_preq(&p, HAL_API_Timer_ReadLPTimer());
  const u8 write10[10] = {0x2A, 0, 0x00, 0x12, 0x34, 0x56, 0, 0x00, 0x20, 0};
  // Clearing all 16 bytes keeps the tail of the longer READ(16) out of the 10-byte command copied
  // next.
  std::memset(p.cdb, 0, 16);
  std::memcpy(p.cdb, write10, 10);
  log_preq(&p, 0);
  EXPECT_EQ(prequest_log[0].block, 0x100001000ull);
  EXPECT_EQ(prequest_log[0].block_count, 0x100u);
  EXPECT_EQ(prequest_log[0].opcode, 0x88);
  EXPECT_EQ(prequest_log[1].block, 0x123456u);
  EXPECT_EQ(prequest_log[1].block_count, 0x20u);
  EXPECT_EQ(prequest_log[1].start_time, prequest_log[1].completion_time) << "no start: the completion stands in";
  // The filter looks for a block inside a range, not for an equal start: 0x123456 plus 0x20 blocks
  // ends before 0x123476, so 0x123460 falls within the write but not within the read.
  std::string s = show("preq", "block=0x123460");
  EXPECT_NE(s.find(" Limiting log entries to those containing LBA 0x123460\n"), std::string::npos);
  EXPECT_NE(s.find("D003 0x2A 0x000123456 0x0020    1    0 0x00 0x00000000\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("0x88"), std::string::npos) << "filtered out";
}

// The printers over rings filled by hand.
class ReqLogPrinters : public ReqLog {
 protected:
  // The start is set 10 counts before the completion, so these rows show a latency of 10. Both
  // block counts begin equal; a test that needs them to differ changes the returned record in
  // place.
  lreq_log_record& host(u32 i, u32 completion, u32 blocks, u64 block = 0, u8 unit = 0) {
    lreq_log_record& r = lrequest_log[i];
    r = {};
    r.unit = unit;
    r.command = 0x20;
    r.request_type = 1;
    r.start_time = completion - 10;
    r.completion_time = completion;
    r.block_count = r.host_block_count = blocks;
    r.block = block;
    return r;
  }
};

TEST_F(ReqLogPrinters, LogicalLogLinesFiltersAndThroughput) {
  EXPECT_EQ(show("lreq"), "   Logical request logging is not enabled.\n");
  line("log lreq 4");
  IoPathVars.lreq_logging = 0;
  std::string empty = show("lreq");
  EXPECT_TRUE(empty.ends_with("---- ---------- ------- --- ---- ------------ ------ ------ ---- ---- ---- ----------\n\n"))
      << empty;

  // One host request: its line, no throughput.
  host(0, 1000, 8, 0x10, 120);
  // In a ring that has not wrapped, the index is also the number of valid records, so raising it
  // by hand makes the filled slots visible to the printer.
  lrequest_log_index = 1;
  std::string one = show("lreq");
  EXPECT_NE(one.find(" Displaying entire log (no 'block=' parameter specified)\n"), std::string::npos);
  EXPECT_NE(one.find("   0        990      10 U99 0x20 0x0000000010 0x0008 0x0008    0 0x00 0x00 0x00000001\n"),
            std::string::npos)
      << one;
  EXPECT_EQ(one.find("Avg"), std::string::npos);

  // Three reads of 204,800 blocks a second apart: the first opens the window.
  host(0, 100000, 204800, 0x100000);
  // Blocks 0xFF8 to 0x1007 contain 0x1000 although the request starts below it. The range test
  // uses block_count, here 16, while the throughput uses the host count of 204,800.
  host(1, 200000, 204800, 0x0FF8).block_count = 16;
  lrequest_log[1].request_type = 0x400001;  // the host count counts
  host(2, 300000, 204800, 0x1000).block_count = 0;
  lrequest_log[2].request_type = 0x400001;
  lrequest_log_index = 3;
  std::string s = show("lreq", "block=0x1000");
  EXPECT_NE(s.find(" Limiting log entries to those containing LBA 0x1000\n"), std::string::npos);
  EXPECT_NE(s.find("   1     199990      10 U00 0x20 0x0000000FF8"), std::string::npos) << s;
  EXPECT_EQ(s.find("\n   2 "), std::string::npos) << "a request of 0 blocks holds no block";
  EXPECT_EQ(s.find("\n   0 "), std::string::npos);
  // The filter hides lines but not data from the average: record 1 is the only one listed, and a
  // single host request would give no average at all.
  EXPECT_NE(s.find("Avg    98 MiB/sec and     1 IO/sec for HOST requests\n\n"), std::string::npos) << s;

  // The products do not wrap at 32 bits: 2^32 blocks over one second.
  host(0, 100000, 1);
  // Two requests of 2^31 blocks add up to 2^32, whose low 32 bits are 0, so a 32-bit sum would
  // print no throughput.
  host(1, 200000, 0x80000000u);
  host(2, 200000, 0x80000000u);
  std::string big = show("lreq");
  EXPECT_NE(big.find("Avg 2061584 MiB/sec and     2 IO/sec for HOST requests\n"), std::string::npos) << big;
}

TEST_F(ReqLogPrinters, AWrappedRingPrintsFromTheWriteIndex) {
  line("log lreq 1000 wrap &cmds");
  for (u32 i = 0; i < 1000; ++i) host(i, 1000 + i, 1, i).global_value = 0xAB;
  // With the ring marked as wrapped, row 0 comes from slot 400 (start 1390, block 0x190) and row
  // 999 from slot 399 (start 1389, block 0x18F). The reference number counts rows, not slots.
  lrequest_log_index = 400;
  lrequest_log_wrapped = 1;
  std::string s = show("lreq");
  EXPECT_NE(s.find("ReqType    &cmds\n"), std::string::npos);
  EXPECT_NE(s.find("---------- ----------\n"), std::string::npos);
  EXPECT_NE(s.find("   0       1390      10 U00 0x20 0x0000000190"), std::string::npos) << s.substr(0, 2000);
  EXPECT_NE(s.find(" 999       1389      10 U00 0x20 0x000000018F"), std::string::npos);
  EXPECT_NE(s.find("0x00000001 0x000000AB\n"), std::string::npos);
  size_t lines = 0;
  for (char c : s) lines += c == '\n';
  EXPECT_EQ(lines, 1000u + 12u);
}

TEST_F(ReqLogPrinters, DmaLogFiltersByType) {
  EXPECT_EQ(show("dma"), "   DMA request logging is not enabled.\n");
  line("log dma 4");
  const u8 descriptor[2] = {5, 0x2A};
  // Addresses sit as low word, then high word, so 0x1000 and 0x1 print as 0x00000001:00001000. The
  // ninth word, 512, prints ahead of the addresses as 0x00000200.
  const u32 words[10] = {7, 0x10, 0x1000, 0x1, 0x2000, 0x2, 0x3000, 0x3, 512, 9};
  log_dma(0xAA, descriptor, 2, words, nullptr);
  log_dma(0xBB, descriptor, 3, words, nullptr);
  std::string s = show("dma", "request=3");
  EXPECT_NE(s.find(" Limiting log entries to those containing request type 0x3\n DMA request log:\n"),
            std::string::npos);
  EXPECT_NE(s.find(
                " 000000BB 05 2a 03 0x00000007 0x00000010 0x00000200 0x00000001:00001000 0x00000002:00002000 "
                "0x00000003:00003000 0x00000009\n"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("000000AA"), std::string::npos);
  EXPECT_NE(show("dma").find("000000AA"), std::string::npos);
  // A type past 8 bits, or one that cannot be read, filters nothing: it
  // would list another type's entries.
  EXPECT_EQ(show("dma", "request=0x103"), "(value '0x103' too large for its field, at most 0xFF)\n"
                                          "   Usage:  show dma [request=<number>]\n");
  // The message speaks of 0, yet the printer ends with its usage text and lists no entries of type
  // 0.
  EXPECT_EQ(show("dma", "request=zz"), "(invalid numeric value 'zz' treated as 0)\n"
                                       "   Usage:  show dma [request=<number>]\n");
}

}  // namespace
