// Copies on the drives whose checksum is right but whose unit record holds a
// field the mapping reads at a value its other fields do not make (a strip
// gap, a mirror count): the load puts the field back, says so, and the
// volume reads what was written before and takes new writes where they
// belong.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/uart.h"
#include "media/medium.h"
#include "ris/reserved_area.h"
#include "ris/ris_image.h"
#include "support/ris_writer.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace derivedtest {

constexpr uint64_t kCapacity = 131072;  // blocks: 64 MiB drives
constexpr uint64_t kRisBlock = kCapacity - RESERVED_AREA_BLOCKS + RIS_PLACE;
constexpr size_t kCurrentRecord = RIS_UNIT_AREA + 0x80;
constexpr size_t kArrayBlock = RIS_UNIT_AREA - 0x1008;
constexpr unsigned kArray = 255;  // a field of the array block, not of a unit

struct Damage {
  const char* name;
  const char* board;
  std::vector<const char*> first_life;  // makes the volume and writes to it
  unsigned unit;         // kArray: the field is in the array block
  size_t field, width;  // in the unit's current record
  uint32_t value;
  const char* said;  // the load's line
  std::vector<const char*> second_life;  // each answered "check ok" or "wrote"/"failed"
};

const Damage kDamages[] = {
    {"AStripGapOfZero", "ahci",
     {"create 5 0,1,2,3 8M", "create 1+0 0,1,2,3 4M", "write 0:0:0:1 100 300 13"},
     1, 512, 4, 0, "U01 current strip gap 0 taken as 65536",
     {"check 0:0:0:1 100 300 13", "write 0:0:0:1 2000 600 55", "check 0:0:0:1 2000 600 55",
      "check 0:0:0:1 100 300 13"}},
    {"AStripGapOfAllOnes", "sas",
     {"create 1+0 8,9,10,11 4M", "write 0:0:0:0 100 300 13"},
     0, 512, 4, 0xFFFFFFFF, "U00 current strip gap 4294967295 taken as 65536",
     {"check 0:0:0:0 100 300 13", "write 0:0:0:0 2000 600 55", "check 0:0:0:0 2000 600 55"}},
    // Blocks per drive below what the size takes: the rebuild onto the
    // spare would stop there, and the spare serve what it never got.
    {"BlocksPerDriveBelowTheSize", "ahci",
     {"create 1 0,1 8M", "spare 0 2", "write 0:0:0:0 9000 300 5"},
     0, 504, 8, 1024, "U00 current blocks per drive 1024 taken as 16384",
     {"fail 1", "sleep 60", "fail 0", "check 0:0:0:0 9000 300 5"}},
    // One copy: losing two of the three drives would fail the volume.
    {"AThreeWayMirrorCountedAsOneCopy", "ahci",
     {"create n-way 0,1,2 8M", "write 0:0:0:0 0 300 3"},
     0, 868, 1, 1, "U00 current mirror count 1 taken as 3",
     {"check 0:0:0:0 0 300 3", "write 0:0:0:0 0 300 9", "fail 0", "fail 1", "check 0:0:0:0 0 300 9"}},
    // The last unit in use below a unit the copy holds: the unit would be
    // dropped unseen, and the next save write the image without it.
    {"ALastUnitInUseBelowAUnitInUse", "ahci",
     {"create 1 0,1 8M", "create 1 2,3 8M", "write 0:0:0:1 100 300 13"},
     kArray, 0x2E, 1, 0, "configuration copy's last unit in use 0 taken as 1",
     {"check 0:0:0:1 100 300 13", "write 0:0:0:1 2000 60 55", "check 0:0:0:1 2000 60 55"}},
    // A count of configured units other than the records': the copy would
    // be refused on every drive, and both units with it.
    {"AConfiguredUnitCountBelowTheUnits", "sas",
     {"create 5 8,9,10 8M", "create 1 8,11 4M", "write 0:0:0:0 100 300 13", "write 0:0:0:1 100 300 14"},
     kArray, 0x2C, 1, 1, "configuration copy's configured unit count 1 taken as 2",
     {"check 0:0:0:0 100 300 13", "check 0:0:0:1 100 300 14"}},
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DerivedFields : public zktest::SimTest, public ::testing::WithParamInterface<Damage> {
 protected:
  zkhost::SimOptions machine() {
    zkhost::SimOptions o = zktest::memory_machine(GetParam().board);
    o.machine.data_dir = dir_.path();
    o.machine.drive_size = kCapacity * 512;
    return o;
  }
  // Sets the field in every drive's copy and makes the copy's checksum right.
  void damage(const Damage& d) {
    int copies = 0;
    for (int p = 0; p < 4; ++p) {
      zksim::FileMedium m(dir_.path() + "/drive" + std::to_string(p) + ".img", kCapacity);
      ristest::Bytes b(RIS_IMAGE_SIZE);
      ASSERT_TRUE(m.read(kRisBlock, b.size() / 512, b.data()).ok);
      if (ristest::rd32(&b[24]) == 0) continue;  // no member: no copy
      ++copies;
      uint8_t* f = d.unit == kArray ? b.data() + kArrayBlock + d.field
                                    : b.data() + kCurrentRecord + d.unit * RIS_LOGICAL_UNIT_SIZE + d.field;
      if (d.width == 8)
        ristest::be64(f, d.value);
      else if (d.width == 4)
        ristest::be32(f, d.value);
      else
        *f = uint8_t(d.value);
      const uint32_t size = ristest::rd32(&b[24]);
      ASSERT_GT(size, 8u);
      ristest::be32(&b[4], ristest::crc32_ieee(b.data() + 8, size - 8));
      ASSERT_TRUE(m.write(kRisBlock, b.size() / 512, b.data()).ok);
    }
    ASSERT_GE(copies, 2);
  }
  zktest::TempDir dir_{"zknrd-derived"};
};

TEST_P(DerivedFields, AreTakenFromTheUnitsOtherFieldsAtLoad) {
  const Damage& d = GetParam();
  ASSERT_FALSE(dir_.path().empty());
  earlier_run([&] {
    ASSERT_EQ(boot(machine()), 0);
    for (const char* line : d.first_life) {
      const std::string said = run(line);
      EXPECT_TRUE(said.find("created") != std::string::npos || said.find("wrote") != std::string::npos ||
                  said.find("spares of U") != std::string::npos)
          << line << ": " << said;
      run("surface delay 0");
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  damage(d);
  ASSERT_FALSE(HasFatalFailure());

  sim_ = std::make_unique<zkhost::Simulator>(machine());
  raidstack_sob_logging = 1;  // the load's lines reach the kernel log
  ASSERT_EQ(sim().boot(), 0);
  EXPECT_TRUE(klog_has(d.said));
  run("surface delay 0");
  for (const char* line : d.second_life) {
    const std::string verb = std::string(line).substr(0, 5);
    if (verb == "sleep") {
      run(line);
      continue;
    }
    const std::string said = run(line);
    const char* expected = verb == "check" ? "check ok" : verb == "write" ? "wrote" : "failed";
    EXPECT_EQ(said.rfind(expected, 0), 0u) << line << ": " << said;
  }
}

INSTANTIATE_TEST_SUITE_P(RisLoad, DerivedFields, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

}  // namespace derivedtest
