// Volumes made, read back, refused, degraded and deleted from the
// simulator's command line on booted machines, as a storage engineer makes
// them: what the host's scan then shows is read with sg3-utils, and the
// drives' media tell that a refused command wrote nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hw/board/board.h"
#include "support/diag_passthru.h"
#include "volumes_fixture.h"

namespace {

using voltest::Bytes;
using voltest::le16;
using voltest::le32;
using voltest::le64;

constexpr uint64_t kReserved = 65536;

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}

bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

class Volumes : public voltest::VolumeTest {};

// RAID 5 over the four drives of the default machine: the host's scan shows
// it with the capacity the geometry gives, its NAA identifier in VPD page
// 0x83 and its default label; the drives keep it over a restart; deleting it
// drops the device from the scan. The first run is a child process of its
// own (the module's state belongs to one load).
TEST_F(Volumes, ARaid5IsSeenByTheHostKeptOverARestartAndDeleted) {
  std::string dir = ::testing::TempDir() + "zk-volumes-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  zkhost::SimOptions o = voltest::machine();
  o.machine.data_dir = dir;
  const std::string record = dir + "/first-run.txt";

  EXPECT_EXIT(
      {
        zkhost::Simulator first(o);
        if (first.boot() != 0) std::_Exit(10);
        std::ofstream out(record);
        for (const char* line : {"create 5 0,1,2,3", "volumes", "devices", "quit"}) {
          std::ostringstream said;
          first.execute(line, said);
          out << "> " << line << "\n" << said.str();
        }
        out.close();
        std::_Exit(out ? 0 : 11);
      },
      ::testing::ExitedWithCode(0), "");
  std::ifstream in(record);
  std::stringstream first;
  first << in.rdbuf();
  const std::string made = first.str();

  // Every drive holds 2^21 blocks, of which the last 65,536 are reserved:
  // three data drives of 2,031,616 blocks (a multiple of the 128-block strip).
  const uint64_t blocks = 3 * ((1ull << 21) - kReserved);
  ASSERT_TRUE(has_line(made, "created U00")) << "[" << made << "]";
  ASSERT_TRUE(has_line(made, "rescan rc 0")) << made;
  EXPECT_TRUE(has_line(made, "0:0:0:0 type 0 vendor \"ZK\" product \"LOGICAL VOLUME\" rev \"5.00\"")) << made;
  EXPECT_TRUE(has_line(made, "module unloaded")) << made;
  size_t listed = made.find("> volumes\n");
  ASSERT_NE(listed, std::string::npos);
  std::string volumes_before = made.substr(listed + 10, made.find("> devices") - listed - 10);
  EXPECT_EQ(volumes_before.rfind("U00 RAID 5 drives 0,1,2,3 blocks " + std::to_string(blocks) + " strip 128 state OK id ",
                                 0),
            0u)
      << volumes_before;

  boot_machine(o);
  EXPECT_EQ(run("volumes"), volumes_before) << "the same unit, identifier and label after the restart";
  auto seen = host_volumes();
  ASSERT_EQ(seen.size(), 1u);
  const zkplat::ScsiDeviceInfo v = seen[0];

  // The identifier and label the controller keeps, and what the host reads.
  zkhost::BmicResult id = bmic(0x10, 0, {}, 118);
  ASSERT_TRUE(id.ok());
  const Bytes& u = id.data;
  EXPECT_EQ(u[102], 0x65) << "NAA 6 and the company identifier's first nibble";
  EXPECT_EQ(u[102 + 3] & 0x0F, 0x1);
  EXPECT_EQ(u[102 + 4], 0x00);
  EXPECT_EQ(u[102 + 5], 0x1C);
  EXPECT_NE(volumes_before.find(" id " + hex(&u[102], 16) + " "), std::string::npos) << volumes_before;
  zkhost::BmicResult ctlr = bmic(0x11, 0, {}, 306);
  ASSERT_TRUE(ctlr.ok());
  char signature[9];
  std::snprintf(signature, sizeof signature, "%08X", le32(ctlr.data, 1));
  std::string label(reinterpret_cast<const char*>(&u[30]), 64);
  label.resize(label.find('\0'));
  std::string serial(reinterpret_cast<const char*>(board_serial_number), sizeof board_serial_number);
  serial.resize(serial.find('\0') == std::string::npos ? serial.size() : serial.find('\0'));
  ASSERT_EQ(label.size(), 8 + serial.size() + 4) << label;
  EXPECT_EQ(label.substr(0, 8), signature) << "the signature in upper-case hexadecimal";
  EXPECT_EQ(label.substr(8, serial.size()), serial);
  EXPECT_EQ(label.find_first_not_of("0123456789ABCDEF", 8 + serial.size()), std::string::npos) << label;
  EXPECT_NE(volumes_before.find(" label \"" + label + "\""), std::string::npos) << volumes_before;

  zkplat::ScsiResult page83 = scsi(v, {0x12, 0x01, 0x83, 0x00, 0xFF, 0x00}, 255);
  ASSERT_TRUE(page83.completed && page83.result == 0);
  const Bytes& p = page83.data;
  ASSERT_GE(p.size(), 24u);
  EXPECT_EQ(p[1], 0x83);
  EXPECT_EQ(p[4] & 0x0F, 1) << "binary";
  EXPECT_EQ(p[5] & 0x0F, 3) << "an NAA designator";
  ASSERT_EQ(p[7], 16);
  EXPECT_EQ(Bytes(p.begin() + 8, p.begin() + 24), Bytes(u.begin() + 102, u.begin() + 118));

  sgtool::Run vpd = tool(v, {"sg_vpd", "--page=di"});
  SKIP_WITHOUT_TOOL(vpd, "sg_vpd");
  EXPECT_EQ(vpd.exit_code, 0) << vpd.all();
  EXPECT_FALSE(sgtool::complains(vpd)) << vpd.all();
  EXPECT_NE(vpd.out.find("designator type: NAA,  code set: Binary"), std::string::npos) << vpd.out;
  EXPECT_NE(vpd.out.find("0x" + hex(&u[102], 16)), std::string::npos) << vpd.out;
  sgtool::Run inq = tool(v, {"sg_inq"});
  EXPECT_EQ(inq.exit_code, 0) << inq.all();
  EXPECT_NE(inq.out.find("Product identification: LOGICAL VOLUME"), std::string::npos) << inq.out;
  EXPECT_NE(inq.out.find("Peripheral device type: disk"), std::string::npos) << inq.out;
  sgtool::Run cap = tool(v, {"sg_readcap", "--16"});
  EXPECT_EQ(cap.exit_code, 0) << cap.all();
  EXPECT_NE(cap.out.find("Last LBA=" + std::to_string(blocks - 1)), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("Number of logical blocks=" + std::to_string(blocks)), std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("Logical block length=512 bytes"), std::string::npos) << cap.out;

  EXPECT_EQ(run("delete 0"), "deleted U00\nrescan rc 0\n");
  EXPECT_TRUE(host_volumes().empty()) << "the scan drops the deleted volume";
  EXPECT_EQ(run("volumes"), "no volumes\n");
  EXPECT_EQ(run("quit"), "module unloaded\n");
  sim_.reset();
  std::filesystem::remove_all(dir);
}

// Every level the controller builds, made with `create` on six drives and
// read back with SENSE CONFIGURATION: the level, the drives in the order
// given, the strip, the whole of what the drives hold (the last 65,536
// blocks of each are reserved) and the blocks used on each drive; the host
// then sees a volume of that size.
TEST_F(Volumes, EveryLevelIsMadeAndReadBack) {
  boot_machine(voltest::machine(6, 64ull << 20));
  const uint64_t per_drive = (64ull << 20) / 512 - kReserved;
  struct Case {
    const char* level;
    const char* drives;
    unsigned strip;
    unsigned ft;
    std::vector<unsigned> list;
    unsigned data_drives;
    const char* shown;  // the level as `volumes` names it
  };
  const Case cases[] = {
      {"0", "1,0", 64, 0, {1, 0}, 2, "0"},
      {"1", "2,3", 128, 2, {2, 3}, 1, "1"},
      {"1+0", "0,1,2,3", 32, 2, {0, 1, 2, 3}, 2, "1+0"},
      {"4", "3,4,5", 16, 1, {3, 4, 5}, 2, "4"},
      {"5", "0,1,2,3,4,5", 256, 3, {0, 1, 2, 3, 4, 5}, 5, "5"},
      {"5+1", "0,1,2,3,4,5", 64, 4, {0, 1, 2, 3, 4, 5}, 2, "5+1"},
      {"n-way", "0,1,2", 128, 6, {0, 1, 2}, 1, "n-way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    std::string said = run(std::string("create ") + c.level + " " + c.drives + " 0 " + std::to_string(c.strip));
    ASSERT_EQ(said.rfind("created U00\n", 0), 0u) << said;
    const uint64_t size = c.data_drives * per_drive;
    std::string list;
    for (unsigned d : c.list) list += (list.empty() ? "" : ",") + std::to_string(d);
    EXPECT_NE(said.find("U00 RAID " + std::string(c.shown) + " drives " + list + " blocks " + std::to_string(size) +
                        " strip " + std::to_string(c.strip) + " state OK "),
              std::string::npos)
        << said;

    Bytes s = sense_config(0);
    ASSERT_EQ(s.size(), 372u);
    EXPECT_EQ(s[4], 2);
    EXPECT_EQ(s[6], 2) << "striped";
    EXPECT_EQ(le16(s, 10), c.list.size());
    EXPECT_EQ(le16(s, 12), c.ft);
    EXPECT_EQ(le16(s, 14), c.list.size() - c.data_drives);
    EXPECT_EQ(le64(s, 16), size);
    EXPECT_EQ(le16(s, 24), 512u);
    EXPECT_EQ(le16(s, 50), c.strip);
    EXPECT_EQ(le32(s, 66), 0u);
    EXPECT_EQ(le64(s, 242), per_drive);
    uint32_t map = 0;
    for (size_t i = 0; i < c.list.size(); ++i) {
      map |= 1u << c.list[i];
      EXPECT_EQ(le16(s, 308 + 2 * i), c.list[i]) << "position " << i;
    }
    EXPECT_EQ(le32(s, 98), map);
    EXPECT_EQ(le32(s, 300), map);
    EXPECT_EQ(le32(s, 114), 0u);

    auto seen = host_volumes();
    ASSERT_EQ(seen.size(), 1u);
    zkplat::ScsiResult cap = scsi(seen[0], {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0}, 32);
    ASSERT_TRUE(cap.completed && cap.result == 0 && cap.data.size() == 32);
    uint64_t last = 0;
    for (int i = 0; i < 8; ++i) last = last << 8 | cap.data[i];
    EXPECT_EQ(last + 1, size);
    ASSERT_EQ(run("delete 0"), "deleted U00\nrescan rc 0\n");
  }
}

// Buffers the controller cannot build are refused with the firmware's
// reason and the invalid-request status, whether `create` makes them or a
// tool sends them whole; not a block of any drive changes and the volume
// already there stays as it was.
TEST_F(Volumes, InvalidConfigurationsAreRefusedAndTheDrivesStayAsTheyWere) {
  boot_machine(voltest::machine(6, 64ull << 20));
  ASSERT_EQ(run("create 1 0,1 16M").rfind("created U00\n", 0), 0u);
  // The background scan would initialise the mirror meanwhile.
  ASSERT_EQ(run("surface delay 0"), "surface delay 0\n");
  const std::string volumes = run("volumes");
  const std::vector<uint64_t> before = media_digest();
  const std::string refused = "refused: command_status 4 invalid\n";

  struct CliCase {
    const char* command;
    const char* reason;
  };
  const CliCase from_cli[] = {
      {"create 5+1 2,3,4,5", "set_cfg: RAID 5+1 requires at least 6 disks (4)"},
      {"create 1 2,3,4", "set_cfg: RAID 1/10 requires even drive count (ODM not supported)!"},
      {"create 1+0 2,3,4", "set_cfg: RAID 1/10 requires even drive count (ODM not supported)!"},
      {"create n-way 2,3,4,5", "set_cfg: N-Way Mirroring only supports N between 3 and 3"},
      {"create 5 2,3,4 16M 100", "set_cfg: invalid strip size (FT=3, DF=100 blocks)"},
      {"create 5 2,3,4 16M 0", "set_cfg: invalid strip size (FT=3, DF=0 blocks)"},
      {"create 0 2,3,9", "set_cfg: drive in map is not present! (D009)"},
      // Two data drives of 65,536 blocks each hold 0x20000 blocks.
      {"create 5 2,3,4 1G", "set_cfg: too many blocks (0x200000 > avail=0x20000)"},
  };
  for (const CliCase& c : from_cli) {
    SCOPED_TRACE(c.command);
    std::string said = run(c.command);
    EXPECT_NE(said.find(std::string("firmware: ") + c.reason + "\n"), std::string::npos) << said;
    EXPECT_NE(said.find(refused), std::string::npos) << said;
    EXPECT_EQ(said.find("created"), std::string::npos) << said;
  }

  // Buffers no `create` makes: a RAID 5 over drives 2-4 unless changed.
  auto buffer = [](auto change) {
    Bytes b(372, 0);
    voltest::put32(b, 0, 0x5157A001);
    b[6] = 2;
    voltest::put16(b, 8, 3);
    voltest::put16(b, 10, 3);
    voltest::put16(b, 12, 3);
    voltest::put16(b, 14, 1);
    voltest::put16(b, 24, 512);
    voltest::put16(b, 50, 128);
    voltest::put32(b, 98, 0x1C);
    voltest::put32(b, 256, 372);
    change(b);
    return b;
  };
  struct BufferCase {
    const char* name;
    Bytes buffer;
    const char* reason;
  };
  const BufferCase sent[] = {
      {"fault tolerance 5", buffer([](Bytes& b) { voltest::put16(b, 12, 5); }), "set_cfg: unknown fault tolerance! (5)"},
      {"fault tolerance 7", buffer([](Bytes& b) { voltest::put16(b, 12, 7); }), "set_cfg: unknown fault tolerance! (7)"},
      {"over the data of U00",
       buffer([](Bytes& b) {
         voltest::put16(b, 12, 0);
         voltest::put16(b, 8, 2);
         voltest::put16(b, 10, 2);
         voltest::put32(b, 98, 0x3);
       }),
       "set_cfg: new vol would overlap existing data"},
      {"a data drive in the spare map", buffer([](Bytes& b) { voltest::put32(b, 114, 0x10); }),
       "set_cfg: data drive in spare map! (D004)"},
      {"33 drives", buffer([](Bytes& b) { voltest::put16(b, 10, 33); }), "set_cfg: invalid phys drive cnt (33)"},
      {"more than 32 on the controller", buffer([](Bytes& b) { voltest::put16(b, 8, 40); }),
       "set_cfg: invalid phys drive cnt (40)"},
      {"drive count not the map's", buffer([](Bytes& b) { voltest::put16(b, 10, 2); }),
       "set_cfg: drive bitmap count (3) did not match phys drive count field (2)"},
  };
  for (const BufferCase& c : sent) {
    SCOPED_TRACE(c.name);
    zkhost::BmicResult r;
    auto lines = zkhost::firmware_lines_during(sim(), [&] { r = bmic(0x51, 1, c.buffer); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.command_status, 4u) << "invalid request";
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find(std::string(c.reason) + "\n"), std::string::npos) << all;
  }

  EXPECT_EQ(run("volumes"), volumes);
  EXPECT_EQ(media_digest(), before) << "a refused configuration wrote to a drive";
}

// A member failed on request: a RAID 1 and a RAID 5 lose redundancy with
// one member gone and fail with two, as the volume commands report; the
// unit's status names the failed drive.
TEST_F(Volumes, FailedMembersChangeTheStateTheVolumeCommandsReport) {
  boot_machine(voltest::machine(6, 64ull << 20));
  ASSERT_EQ(run("create 1 0,1 16M").rfind("created U00\n", 0), 0u);
  ASSERT_EQ(run("create 5 2,3,4 16M").rfind("created U01\n", 0), 0u);
  auto states = [&] {
    std::string said = run("volumes"), out;
    std::istringstream in(said);
    for (std::string l; std::getline(in, l);) {
      size_t at = l.find(" state ");
      out += l.substr(0, 3) + (at == std::string::npos ? " ?" : " " + l.substr(at + 7, l.find(' ', at + 7) - at - 7)) +
             ";";
    }
    return out;
  };
  auto failed_map = [&](unsigned unit) {
    zkhost::BmicResult r = bmic(0x12, uint8_t(unit), {}, 1240);
    EXPECT_TRUE(r.ok());
    return r.ok() ? le32(r.data, 539) : 0u;
  };
  EXPECT_EQ(states(), "U00 OK;U01 OK;");

  EXPECT_EQ(run("fail 1"), "failed D001\n");
  EXPECT_EQ(states(), "U00 DEGRADED;U01 OK;");
  EXPECT_EQ(failed_map(0), 0x2u);
  EXPECT_EQ(run("fail 3"), "failed D003\n");
  EXPECT_EQ(states(), "U00 DEGRADED;U01 DEGRADED;");
  EXPECT_EQ(failed_map(1), 0x8u);
  EXPECT_EQ(run("fail 2"), "failed D002\n");
  EXPECT_EQ(states(), "U00 DEGRADED;U01 FAILED;");
  EXPECT_EQ(failed_map(1), 0xCu);
  EXPECT_EQ(run("fail 0"), "failed D000\n");
  EXPECT_EQ(states(), "U00 FAILED;U01 FAILED;");

  // A drive that is not there cannot be failed: the tool refuses the
  // number the controller does not list, and the controller refuses it too.
  std::string said = run("fail 9");
  EXPECT_EQ(said, "error: no drive D009 (drives lists the controller's drives)\n") << said;
  zktest::Reply r = zktest::parse_passthru(run(zktest::passthru("270000000000F1000100", "out 09")));
  EXPECT_EQ(r.status, "4") << r.text;
}

// An unassigned drive failed on request stays in its port: `drives` lists
// it with its failure, as it lists failed members, also once a volume is
// made on other drives (a fresh configuration keeps why an absent drive
// failed); the commands that name a drive take its number and the
// controller answers for it.
TEST_F(Volumes, AFailedUnassignedDriveIsListedWithItsFailure) {
  boot_machine(voltest::machine(4, 64ull << 20));
  EXPECT_EQ(run("fail 3"), "failed D003\n");
  auto listed = [&] {
    std::string said = run("drives");
    size_t at = said.find("D003 ");
    return at == std::string::npos ? said : said.substr(at, said.find('\n', at) - at);
  };
  const std::string entry = listed();
  EXPECT_EQ(entry.rfind("D003 absent unassigned ", 0), 0u) << entry;
  EXPECT_NE(entry.find(" failure 4 (failed by the host) in port 3"), std::string::npos) << entry;
  for (const char* command : {"mark-bad 3 100", "erase drive 3"})
    EXPECT_EQ(run(command).find("no drive D003"), std::string::npos) << command;
  ASSERT_EQ(run("create 1 0,1 8M").rfind("created U00\n", 0), 0u);
  EXPECT_EQ(listed(), entry);
}

}  // namespace
