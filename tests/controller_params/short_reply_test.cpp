// Controller reads whose reply is shorter than the host's buffer, as a tool
// reads them through the pass-through: the host is told how much of its
// buffer is left (a data underrun with the residual count), while a read
// that fills the buffer is plain success and a refused one stays refused.
#include <gtest/gtest.h>

#include <string>

#include "bmic/bmic_fixture.h"

namespace {

class ShortReplies : public bmictest::BmicTest {
 protected:
  // The value after "KEY " on the line that holds it.
  static std::string field(const std::string& out, const std::string& key) {
    size_t at = out.find("\n" + key + " ");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return out.substr(at, out.find_first_of(" \n", at) - at);
  }
  // A controller read of command `command` for unit `unit` into `in` bytes.
  std::string read(unsigned command, unsigned unit, unsigned in) {
    char cdb[32];
    snprintf(cdb, sizeof cdb, "26%02x00000000%02x000000", unit, command);
    return run("passthru 0000000000000000 " + std::string(cdb) + " in " + std::to_string(in));
  }
};

TEST_F(ShortReplies, AreUnderrunsWithTheirResidual) {
  boot_raid5();
  // SENSE_CONFIG's reply is 372 bytes.
  std::string out = read(0x50, 0, 372);
  EXPECT_EQ(field(out, "command_status"), "0") << out;
  EXPECT_EQ(field(out, "residual"), "0") << out;
  out = read(0x50, 0, 1000);
  EXPECT_EQ(field(out, "command_status"), "2") << out;
  EXPECT_EQ(field(out, "residual"), "628") << out;
  // A buffer shorter than the reply is filled: nothing is left over.
  out = read(0x50, 0, 100);
  EXPECT_EQ(field(out, "command_status"), "0") << out;
  // A read the controller refuses (a unit beyond the table) is no underrun.
  out = read(0x50, 70, 1000);
  EXPECT_NE(field(out, "command_status"), "2") << out;
  EXPECT_NE(field(out, "command_status"), "0") << out;
  EXPECT_EQ(field(out, "residual"), "0") << out;
}

}  // namespace
