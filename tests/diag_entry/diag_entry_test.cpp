// The diagnostics pass-through as a management tool drives it: the short
// commands answered at once, test lists queued and run by the background
// task, and the result records read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "pal/palmgr.h"
#include "support/diag_passthru.h"
#include "support/sim_fixture.h"

namespace {

using zktest::Bytes;
using zktest::Reply;

class DiagEntry : public zktest::SimTest {
 protected:
  void SetUp() override {
    zkhost::SimOptions o = zktest::memory_machine("ahci", cache_);
    // Only a whole module is backed cache memory.
    if (cache_) o.machine.cache_memory = zktest::kFullModule;
    ASSERT_EQ(boot(o), 0);
    raidstack_sob_logging = 1;  // console lines reach the kernel log
  }

  // A diagnostics command `code` with request byte `req` reading `in` bytes.
  Reply read(unsigned code, unsigned req, unsigned in, unsigned device = 0, unsigned selector = 0) {
    return parse(
        run(zktest::passthru(zktest::diag_cdb(0x26, code, req, device, selector), "in " + std::to_string(in))));
  }
  // A test list of `entries` entries from the bytes `list`.
  Reply queue(unsigned entries, const Bytes& list) {
    return parse(run(zktest::passthru(zktest::diag_cdb(0x27, 0xD1, entries), "out " + zktest::hex(list))));
  }
  static Bytes entry(uint8_t id, uint16_t sub, uint32_t iter = 0) { return zktest::diag_entry(id, sub, iter); }
  static Bytes cat(std::initializer_list<Bytes> parts) { return zktest::cat(parts); }
  static Reply parse(const std::string& text) { return zktest::parse_passthru(text); }
  // The times `text` stands in the kernel log.
  size_t seen(const std::string& text) { return kernel().klog().count(text); }

  bool cache_ = false;
};

class DiagEntryCache : public DiagEntry {
 protected:
  DiagEntryCache() { cache_ = true; }
};

TEST_F(DiagEntry, ShortCommandsAnswerAtOnce) {
  struct Case {
    unsigned code, req, in;
    const char* status;
    Bytes data;  // the leading bytes expected
    const char* line;
  };
  const Case cases[] = {
      {0xD7, 0, 4, "0", {5, 0, 5, 0}, "EMBEDDED DIAG VERSION 05 00 05"},
      {0x99, 0, 4, "4", {0, 0, 0, 0}, "INVALID DIAGS CODE: 0x99"},
      {0x42, 0, 4, "4", {0, 0, 0, 0}, "INVALID DIAGS CODE: 0x42"},
      {0xD3, 0, 36, "0", Bytes(36, 0), "returning 0 results"},
      {0xEA, 0, 4, "0", {0, 0, 0, 0}, "Number of corrected ecc messages = 0"},
      {0xEA, 1, 4, "0", {0, 0, 0, 0}, "Resetting number of corrected ecc messages"},
      {0xEA, 2, 4, "4", {0, 0, 0, 0}, nullptr},
      {0xEB, 0, 3, "0", {}, nullptr},
      {0xD8, 0, 36, "0", {}, nullptr},
      {0x81, 2, 4, "4", {}, "Invalid Vesta Carrier API function: 0x02"},
      // Element counts and status of a device in no enclosure: nothing is
      // read, and the host sees its whole buffer left over.
      {0x80, 17, 4, "2", {}, "BAD ENCLOSURE HANDLE"},
      {0x80, 18, 16, "2", {}, "Get page status of ElementType 0x0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Reply r = read(c.code, c.req, c.in);
    EXPECT_EQ(r.status, c.status) << r.text;
    ASSERT_EQ(r.data.size(), c.in) << r.text;
    EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), r.data.begin())) << r.text;
    if (c.line) {
      EXPECT_TRUE(klog_has(c.line)) << c.line;
    }
    if (r.status == "2") {
      EXPECT_NE(r.text.find("\nresidual " + std::to_string(c.in) + "\n"), std::string::npos) << r.text;
    }
  }
}

TEST_F(DiagEntry, SupportedTestsWithoutBackedCache) {
  Reply r = read(0xD0, 0, 64);
  ASSERT_EQ(r.status, "0") << r.text;
  Bytes want(64, 0);
  want[4] = 0xE0, want[5] = 0x03, want[16] = 0x06, want[24] = 0x1F, want[30] = 0x51;
  EXPECT_EQ(r.data, want) << r.text;
  EXPECT_TRUE(klog_has("TestID=0x0F Supported Tests=0x0051"));
  EXPECT_FALSE(klog_has("TestID=0x03 Supported Tests"));
}

TEST_F(DiagEntryCache, SupportedTestsWithBackedCacheOfferDataRetention) {
  Reply r = read(0xD0, 0, 64);
  ASSERT_EQ(r.status, "0") << r.text;
  EXPECT_EQ(r.data[6], 0x03);
  EXPECT_EQ(r.data[7], 0x00);
  EXPECT_TRUE(klog_has("TestID=0x03 Supported Tests=0x0003"));
}

TEST_F(DiagEntry, QueuedListRunsInTheBackgroundAndLeavesItsRecords) {
  Reply q = queue(1, entry(5, 1));
  EXPECT_EQ(q.status, "0") << q.text;
  EXPECT_TRUE(klog_has("<Diagnostic Test Command>"));
  EXPECT_TRUE(klog_has("0000: 05 00 01 00 00 00 00 00                         ........"));
  EXPECT_TRUE(klog_has("CONTROLLER/SGPIO LED TEST <TestID=0x05 SubTestID=0x0001 Iter=0>"));
  Reply r = read(0xD3, 0, 36);
  EXPECT_EQ(r.status, "0") << r.text;
  EXPECT_TRUE(klog_has("returning 1 results"));
  Bytes want(36, 0);
  want[0] = 5, want[2] = 1;
  EXPECT_EQ(r.data, want);
  EXPECT_TRUE(klog_has("Test ID=0x05, Subtest ID=0x0001, Error Code=No Error"));
  // Reading the results clears them.
  read(0xD3, 0, 36);
  EXPECT_TRUE(klog_has("returning 0 results"));
}

TEST_F(DiagEntry, AnInvalidTestIdEndsTheList) {
  // The third entry never runs.
  Reply q = queue(3, cat({entry(8, 2, 1), entry(4, 4), entry(12, 1)}));
  EXPECT_EQ(q.status, "4") << q.text;
  EXPECT_TRUE(klog_has("SAS TEST <TestID= 0x08 SubTestID=0x0002 Iter=1>"));
  EXPECT_TRUE(klog_has("Invalid TestID given by application"));
  EXPECT_FALSE(klog_has("SAS PATTERN TEST"));
  Reply r = read(0xD3, 0, 108);
  EXPECT_TRUE(klog_has("returning 2 results"));
  EXPECT_TRUE(klog_has("Test ID=0x04, Subtest ID=0x0004, Error Code=255/0xFF"));
  ASSERT_EQ(r.data.size(), 108u);
  EXPECT_EQ(Bytes(r.data.begin() + 36, r.data.begin() + 40), (Bytes{4, 255, 4, 0}));
  EXPECT_EQ(Bytes(r.data.begin() + 72, r.data.end()), Bytes(36, 0));
}

TEST_F(DiagEntry, ListEdges) {
  // No entries: completes good and runs nothing.
  Reply q = queue(0, entry(8, 2));
  EXPECT_EQ(q.status, "0") << q.text;
  EXPECT_EQ(seen("<Diagnostic Test Command>"), 0u);
  // A list shorter than its count: the missing entry reads as TestID 0.
  q = queue(2, entry(12, 1));
  EXPECT_EQ(q.status, "4") << q.text;
  Reply r = read(0xD3, 0, 72);
  EXPECT_TRUE(klog_has("Test ID=0x00, Subtest ID=0x0000, Error Code=255/0xFF"));
  ASSERT_EQ(r.data.size(), 72u);
  EXPECT_EQ(Bytes(r.data.begin() + 36, r.data.begin() + 40), (Bytes{0, 255, 0, 0}));
  // Data retention without backed cache memory: refused, no record.
  q = queue(1, entry(3, 2));
  EXPECT_EQ(q.status, "4") << q.text;
  EXPECT_TRUE(klog_has("The requirements for the Data Retention Test are not met"));
  EXPECT_TRUE(klog_has("Please ensure a fully charged super-cap is attached"));
  EXPECT_FALSE(klog_has("DATA RETENTION TEST <"));
  read(0xD3, 0, 36);
  EXPECT_TRUE(klog_has("returning 0 results"));
}

TEST_F(DiagEntry, TheResultTableKeepsItsFirstSixteenRecords) {
  Bytes list;
  for (unsigned i = 0; i < 17; ++i) list = cat({list, entry(12, uint16_t(i + 1))});
  Reply q = queue(17, list);
  EXPECT_EQ(q.status, "0") << q.text;
  EXPECT_EQ(seen("Diagnostic result table is full"), 1u);
  Reply r = read(0xD3, 0, 17 * 36);
  EXPECT_TRUE(klog_has("returning 16 results"));
  ASSERT_EQ(r.data.size(), 17u * 36);
  EXPECT_EQ(r.data[15 * 36 + 2], 16);  // the sixteenth entry's record
  EXPECT_EQ(Bytes(r.data.begin() + 16 * 36, r.data.end()), Bytes(36, 0));
}

TEST_F(DiagEntry, DeviceInterface) {
  unsigned lowest = 0xFFFF;
  for (unsigned i = 0; i < PAL_DEVICE_TABLE_ENTRIES && lowest == 0xFFFF; ++i)
    if (PALMGR.PALDeviceInfo[i].InUse == 1) lowest = i;
  ASSERT_LT(lowest, 32u);
  Reply r = read(0x80, 0, 2, 0xFFFF, 0x00FF);
  EXPECT_EQ(r.status, "0") << r.text;
  EXPECT_EQ(r.data, (Bytes{uint8_t(lowest), 0}));
  // The next one after the last is none.
  r = read(0x80, 0, 2, 31, 0x00FF);
  EXPECT_EQ(r.data, (Bytes{0xFF, 0xFF}));
  // A type nothing has.
  r = read(0x80, 0, 2, 0xFFFF, 0x0006);
  EXPECT_EQ(r.data, (Bytes{0xFF, 0xFF}));
  r = read(0x80, 255, 2);
  EXPECT_EQ(r.data, (Bytes{2, 0}));
  r = read(0x80, 1, 60, lowest);
  EXPECT_EQ(r.status, "0") << r.text;
  ASSERT_EQ(r.data.size(), 60u);
  EXPECT_NE(r.data[8], 0);  // the vendor
  r = read(0x80, 1, 60, 32);
  EXPECT_EQ(r.status, "4") << r.text;
  EXPECT_TRUE(klog_has("BAD device number"));
  r = read(0x80, 3, 2, lowest);
  EXPECT_EQ(r.status, "4") << r.text;
}

}  // namespace
