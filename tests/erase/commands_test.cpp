// The requests of an erase: ERASE's checks (each refusal changes nothing),
// the host's abort and clear, and the console's "test erase".
#include <gtest/gtest.h>

#include "bkgnd/erase.h"
#include "core/drive_params.h"
#include "erase/erase_fixture.h"
#include "management_client.h"

namespace {

using erasetest::Bytes;
using erasetest::EraseTest;

void put16(Bytes& b, size_t at, unsigned v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(Bytes& b, size_t at, unsigned v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

// An ERASE buffer as a tool fills it: the header, then the words.
Bytes request(unsigned drives, unsigned units, size_t length = 220, unsigned physical_at = 28,
              unsigned logical_at = 92) {
  Bytes b(length, 0);
  if (length >= 12) {
    put32(b, 0, physical_at);
    put32(b, 4, logical_at);
    put16(b, 8, drives);
    put16(b, 10, units);
  }
  return b;
}

class EraseCommands : public EraseTest {
 protected:
  void SetUp() override {
    start_machine(options());
    raid5();
  }
  zkhost::BmicResult erase(const Bytes& b) { return zkhost::bmic_command(sim(), {0xE4, 0, 0, 0, b, 0}); }
  // Nothing queued, running or left anywhere.
  bool untouched() { return run("erase") == "no erase\n" && erase_needed == 0; }
};

TEST_F(EraseCommands, InconsistentRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    Bytes b;
  } cases[] = {
      {"shorter than 29 bytes", request(4, 0, 28)},
      {"40 physical entries", request(40, 0, 220)},
      {"65 logical entries", request(0, 65, 220)},
      {"a physical array past the data", request(32, 0, 80)},
      {"a logical array past the data", request(0, 64, 200)},
      {"an array far past the data", request(1, 0, 220, 0xFFFFFFF0)},
      {"a start on an unused volume", [] {
         Bytes b = request(0, 2);
         put16(b, 92 + 2, 1);
         return b;
       }()},
      {"a sanitize of a SATA drive", [] {
         Bytes b = request(4, 0);
         put16(b, 28 + 6, 0x80 | 0x08 | 1);
         return b;
       }()},
  };
  for (const Case& c : cases) {
    Bytes b = c.b;
    // A start of drive 0's erase rides along where there is room: a check
    // that let the request through would queue it.
    if (b.size() >= 30 && std::string(c.name).find("volume") == std::string::npos &&
        std::string(c.name).find("sanitize") == std::string::npos)
      put16(b, 28, 1);
    zkhost::BmicResult r = erase(b);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.command_status, 4u) << c.name;
    EXPECT_TRUE(untouched()) << c.name << ": " << run("erase");
  }
  EXPECT_NE(run("volumes").find("state OK"), std::string::npos);
}

// The host stops a running erase (reason 0x65) and then clears it; the
// drive is back online.
TEST_F(EraseCommands, AHostAbortStopsTheEraseAndASecondClearsIt) {
  ASSERT_EQ(run("latency 3 20"), "ok\n");
  run("erase drive 3 pattern 2");
  ASSERT_TRUE(wait_for("Erase starting, physical drive D003"));
  std::string said = run("erase abort drive 3");
  EXPECT_NE(said.find("Erase aborted by host, physical drive D003 re-enabled"), std::string::npos) << said;
  EXPECT_TRUE(says("D003", "aborted reason 0x65")) << state_of("D003");
  said = run("erase abort drive 3");
  EXPECT_NE(said.find("Erase status cleared by host, physical drive D003 re-enabled"), std::string::npos) << said;
  EXPECT_EQ(state_of("D003"), "");
  run("sleep 5");
  EXPECT_FALSE(klog_has("D003 Physical drive erase complete"));
  EXPECT_EQ(drive_record(3)->offline, 0);
}

// "test erase": bad words print the usage line, a drive's patterns 4-7
// (which would read as a sanitize) are refused, unknown drives and units
// are named; a good request queues the erase.
TEST_F(EraseCommands, TheConsoleQueuesOnlyWhatItCanErase) {
  const std::string usage = "   Usage:  test erase pattern=<pattern> {pdrive=<pdrive#> | unit=<unit#>}";
  struct Case {
    const char* line;
    std::string said;
  } cases[] = {
      {"test erase pattern=8 pdrive=1", usage},
      {"test erase pattern=4 pdrive=1", usage},
      {"test erase pattern=7 pdrive=3", usage},
      {"test erase pattern=2", usage},
      {"test erase pattern=2 pdrive=1 unit=0", usage},
      {"test erase colour=2 pdrive=1", usage},
      {"test erase pattern=2 pdrive=40", "   Invalid drive number D040"},
      {"test erase pattern=2 unit=5", "   Invalid unit number U05"},
      {"test erase pattern=2 unit=64", "   Invalid unit number U64"},
  };
  for (const Case& c : cases) {
    std::string said = run(std::string("console ") + c.line);
    EXPECT_NE(said.find(c.said), std::string::npos) << c.line << ": " << said;
    EXPECT_TRUE(untouched()) << c.line;
  }
  std::string said = run("console test erase pattern=2 pdrive=3");
  EXPECT_NE(said.find("   Note this CLI command doesn't (yet) exercise the BMIC Erase command."), std::string::npos)
      << said;
  ASSERT_TRUE(wait_for("D003 Physical drive erase complete"));
  EXPECT_TRUE(zero(3, 0, erasetest::kDriveBlocks));
}

}  // namespace
