// Settings the configuration keeps (controller parameters, the console's
// fields, the cache's layout, a volume's label and device identifier, the
// surface and monitoring intervals) are saved to the drives as they are
// set. While that save cannot be made, each is refused before it acts and
// says why, rather than answered as done and gone at the next start: while
// a volume waits for its missing drives (the save would be held back), and
// while the SAS adapter held in reset keeps the drives out of reach.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "management_client.h"
#include "support/sim_fixture.h"
#include "support/temp_dir.h"

namespace {

struct Setting {
  const char* what;    // the name the refusal gives
  const char* change;  // a simulator line, or "@label" (LABEL_UNIT of U01)
  const char* read;    // the line that reads the setting back
  const char* shown;   // the setting in what `read` prints
};

// Each changes the value a new configuration has.
const std::vector<Setting> kSettings = {
    {"SET_CTLR_PARAMS", "params set rebuild_priority 5", "params", R"(rebuild_priority \d+)"},
    {"set", "console set expand_priority 3", "params", R"(expand_priority \d+)"},
    {"SET_CACHE", "cache volume 1 off", "cache", R"(disable_map \S+)"},
    {"LABEL_UNIT", "@label", "volumes", R"(U01 [^\n]*( label "[^"]*"))"},
    {"SET DEVICE IDENTIFIER",
     "scsi 0:0:0:1 A40600000000000000440000 out 0102030449444e54"
     "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
     "00000000000",
     "scsi 0:0:0:1 A30500000000000000440000 in 68", R"(data \S+)"},
    {"SET_SURFACE_DELAY", "surface delay 7", "surface", R"(delay \d+)"},
    {"SET_MP_DELAY", "mp delay 5", "mp status", R"(\ndelay \d+)"},
};

class WaitingSettings : public zktest::SimTest {
 protected:
  zkhost::SimOptions life(const std::string& board, uint32_t empty) {
    zkhost::SimOptions o = zktest::memory_machine(board, true);
    o.machine.data_dir = dir_.path();
    o.machine.drives = 5;
    o.machine.empty_ports = empty;
    return o;
  }
  // The number of the drive in port (bay) `place`, as `drives` lists it.
  std::string drive_at(int place) {
    std::string list = run("drives");
    for (const char* in : {" in port ", " in bay "}) {
      std::string tail = in + std::to_string(place) + "\n";
      for (size_t end = list.find(tail); end != std::string::npos; end = list.find(tail, end + 1)) {
        size_t start = list.rfind('\n', end);
        start = start == std::string::npos ? 0 : start + 1;
        if (list.compare(start, 1, "D") == 0) return std::to_string(std::stoi(list.substr(start + 1, 3)));
      }
    }
    return "none";
  }
  void make_volumes() {
    // U00 in the last places: a SAS start with an empty bay numbers the
    // drives behind it lower.
    ASSERT_NE(run("create 1 " + drive_at(3) + "," + drive_at(4) + " 16M").find("created U00"), std::string::npos);
    ASSERT_NE(run("create 0 " + drive_at(0) + " 8M").find("created U01"), std::string::npos);
    run("surface delay 0");
  }
  std::string shown(const Setting& s) {
    std::string said = run(s.read);
    std::smatch m;
    if (!std::regex_search(said, m, std::regex(s.shown))) return "(not shown) " + said;
    return m.size() > 1 ? m.str(1) : m.str();
  }
  std::vector<std::string> all_shown() {
    std::vector<std::string> v;
    for (const Setting& s : kSettings) v.push_back(shown(s));
    return v;
  }
  // The change's answer and the firmware's console lines meanwhile.
  std::string change(const Setting& s) {
    std::string said;
    std::vector<std::string> lines = zkhost::firmware_lines_during(sim(), [&] {
      if (std::string(s.change) != "@label") {
        said = run(s.change);
        return;
      }
      std::vector<uint8_t> label(68, 0);
      for (int i = 0; i < 5; ++i) label[4 + i] = uint8_t("LABEL"[i]);
      said = "command_status " + std::to_string(zkhost::bmic_command(sim(), {0x57, 1, 0, 0, label, 0}).command_status);
    });
    for (const std::string& l : lines) said += "\n| " + l;
    return said;
  }
  void end_life() {
    std::ostringstream bye;
    EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
    sim_.reset();
  }

  zktest::TempDir dir_{"../dev/shm/zk-waiting-settings"};
};

class WaitingSettingsOnBoard : public WaitingSettings, public testing::WithParamInterface<const char*> {};

// U00's second member is away at a start: U00 waits for it (LOOSE_CABLE)
// and no configuration is saved until it is back or the host accepts the
// state. Every setting is refused with that reason and changes nothing, in
// that life or the next one with every drive; once the drives are back a
// setting is taken again. A departure (docs/ARCHITECTURE.md, "The write
// cache"): each was answered as done, and lost at the next start.
TEST_P(WaitingSettingsOnBoard, AreRefusedWhileAVolumeWaitsForItsDrives) {
  const std::string board = GetParam();
  ASSERT_EQ(boot(life(board, 0)), 0);
  make_volumes();
  const std::vector<std::string> before = all_shown();
  end_life();

  ASSERT_EQ(boot(life(board, 0x10)), 0);
  ASSERT_NE(run("volumes").find("state LOOSE_CABLE"), std::string::npos) << run("volumes");
  for (size_t i = 0; i < kSettings.size(); ++i) {
    const Setting& s = kSettings[i];
    std::string said = change(s);
    EXPECT_NE(said.find(std::string(s.what) + " refused: U00 waits for its missing drives"), std::string::npos)
        << s.change << ": " << said;
    EXPECT_EQ(shown(s), before[i]) << s.change;
  }
  end_life();

  ASSERT_EQ(boot(life(board, 0)), 0);
  EXPECT_EQ(all_shown(), before);
  EXPECT_EQ(run("params set rebuild_priority 5"), "ok\n");
  EXPECT_EQ(shown(kSettings[0]), "rebuild_priority 5");
}

INSTANTIATE_TEST_SUITE_P(Boards, WaitingSettingsOnBoard, testing::Values("ahci", "sas"),
                         [](const testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The SAS adapter is held in reset and its recovery has given the drives
// up: no save can reach them. Every setting is refused with that reason and
// stands as it was once the adapter is back. A departure (docs/
// ARCHITECTURE.md, "The write cache"): each was made, answered as failed (or,
// the device identifier, as done) and saved once the adapter came back.
TEST_F(WaitingSettings, AreRefusedWhileTheAdapterIsHeld) {
  ASSERT_EQ(boot(life("sas", 0)), 0);
  make_volumes();
  const std::vector<std::string> before = all_shown();
  for (const char* line : {"ioc hold-reset on", "ioc restart"}) ASSERT_EQ(run(line), "ok\n") << line;
  run("skip 40");
  for (size_t i = 0; i < kSettings.size(); ++i) {
    const Setting& s = kSettings[i];
    std::string said = change(s);
    EXPECT_NE(said.find(std::string(s.what) + " refused: the configuration cannot be saved while D0"),
              std::string::npos)
        << s.change << ": " << said;
  }
  EXPECT_EQ(run("ioc hold-reset off"), "ok\n");
  run("skip 60");
  EXPECT_EQ(all_shown(), before);
  end_life();
}

}  // namespace
