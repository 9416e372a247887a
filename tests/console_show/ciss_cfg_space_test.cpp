// `show ciss_cfg_space` as a user runs it: the bridge information record
// dumped as the controller keeps it, 60 bytes, its identity first and the
// PCI Express link where the record holds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/sim_cli.h"

namespace {

// The bytes of the dump lines (" 0xNNNN: XX XX ...  chars") after `from`.
std::vector<uint8_t> dumped_after(const std::string& text, const std::string& from) {
  std::vector<uint8_t> b;
  size_t at = text.find(from);
  if (at == std::string::npos) return b;
  while ((at = text.find('\n', at)) != std::string::npos && text.compare(at + 1, 3, " 0x") == 0) {
    std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    for (size_t i = 9; i + 2 <= line.size() && line[i] != ' '; i += 3)
      b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    ++at;
  }
  return b;
}

TEST(ShowCissCfgSpace, DumpsTheSixtyByteRecord) {
  std::string out;
  ASSERT_EQ(zktest::run_simulator("--memory --cache --pcie-link 2x8",
                                  "console show version\\nconsole show ciss_cfg_space\\nquit\\n", &out),
            0)
      << out;
  ASSERT_NE(out.find("  Device ID                 = 0x1C048086\n"), std::string::npos) << out;
  std::vector<uint8_t> record = dumped_after(out, "show ciss_cfg_space\n");
  ASSERT_EQ(record.size(), 60u) << out;
  // Vendor and device id, as `show version` gives them.
  EXPECT_EQ(record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24, 0x1C048086) << out;
  // The controller's PCI Express capability id at 24, its link status at
  // 42: 5.0 GT/s on 8 lanes.
  EXPECT_EQ(record[24], 0x10) << out;
  EXPECT_EQ(record[42] | record[43] << 8, 0x0082) << out;
}

}  // namespace
