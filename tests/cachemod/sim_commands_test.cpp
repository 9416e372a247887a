// The simulator's commands that break the cache module and show its memories.
#include <gtest/gtest.h>

#include <string>

#include "hal_marlow/i2c.h"
#include "halapi/ecc.h"
#include "support/cache_fixture.h"

namespace {

using zktest::cache_machine;
using zktest::CacheModuleTest;

// Sends text commands to a booted simulator through run() and compares the printed answers with
// what the firmware itself sees: its ECC message counter, its I2C reads and its NVRAM contents.
// The first test boots with the cache module, injects faults, reads memory back, then tries lines
// that must be refused. The second boots a machine without the module and expects refusals.
class CacheCommands : public CacheModuleTest {};

TEST_F(CacheCommands, InjectAndShow) {
  ASSERT_EQ(boot_with(cache_machine()), 0);
  EXPECT_EQ(run("ecc 1 0x40 0x64"), "ok\n");
  // The count is polled because the firmware may log the error some time after the command has
  // answered.
  EXPECT_TRUE(eventually([] { return corrected_ecc_messages == 1; }));

  EXPECT_EQ(run("i2c-fault 0 0xa8 absent"), "ok\n");
  uint8_t b[4];
  // An absent device gives a count of 0 instead of the 4 bytes asked for.
  EXPECT_EQ(I2C_Read(I2C_CACHE_NVRAM, b, 0, 4), 0);
  EXPECT_EQ(run("i2c-fault 0 0xa8 present"), "ok\n");
  // A write the firmware made while the device was gone (the error's log)
  // marked it removed: it is used again once the firmware has seen it back.
  EXPECT_TRUE(eventually([&] { return I2C_Read(I2C_CACHE_NVRAM, b, 0, 4) == 4; }));

  // Byte 415 is the second of the two bytes read from 414, hence "00 a2"; its second copy lies
  // 4096 higher, at 4511.
  local_nvram_contents[415] = 0xA2;
  EXPECT_EQ(I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents), 8186);
  EXPECT_EQ(run("nvram 7 414 2"), "00 a2\n");
  EXPECT_EQ(run("nvram 7 4511 1"), "a2\n");  // the second copy
  EXPECT_EQ(run("i2c-bus clocks 3"), "ok\n");
  EXPECT_EQ(run("i2c-bus clear"), "ok\n");

  struct Refusal {
    const char* line;
    const char* starts;
  };
  // Some rows sit just past a limit: two bytes from 0x1fffffff reach 0x20000000, the offset the
  // poison row shows is already outside.
  for (const Refusal& r : {Refusal{"ecc 3 0", "error: usage: ecc"}, Refusal{"ecc 1", "error: usage: ecc"},
                           Refusal{"i2c-fault 0 0x12 absent", "error: no I2C device there"},
                           Refusal{"i2c-fault 0 0xa8 nak", "error: usage: i2c-fault"},
                           Refusal{"i2c-bus sideways", "error: usage: i2c-bus"},
                           Refusal{"nvram 3 250 7", "error: no such memory"},
                           Refusal{"cachemem", "error: usage: cachemem"},
                           Refusal{"cachemem 0 65537", "error: usage: cachemem"},
                           Refusal{"cachemem 0x1fffffff 2", "error: outside the module's memory"},
                           Refusal{"cachemem-fault stuck 0 8", "error: usage: cachemem-fault"},
                           Refusal{"cachemem-fault poison 0x20000000", "error: outside the module's memory"},
                           Refusal{"dma error", "error: usage: dma"},
                           Refusal{"dma error -1", "error: usage: dma"}}) {
    std::string out = run(r.line);
    // rfind from position 0 matches only at the start, so the rest of the message may vary.
    EXPECT_EQ(out.rfind(r.starts, 0), 0u) << r.line << ": " << out;
  }
  std::string help = run("help");
  for (const char* c : {"ecc SEVERITY", "i2c-fault BUS", "i2c-bus clocks", "nvram HANDLE", "cachemem OFFSET",
                        "cachemem-fault poison", "dma error N"})
    EXPECT_NE(help.find(c), std::string::npos) << c;
}

TEST_F(CacheCommands, WithoutTheModuleTheyRefuse) {
  ASSERT_EQ(boot_with(zktest::memory_machine()), 0);
  EXPECT_EQ(run("ecc 1 0x40"), "error: no cache module (start with --cache)\n");
  EXPECT_EQ(run("i2c-bus clear"), "error: no cache module (start with --cache)\n");
  // Unlike its neighbours, nvram reports a missing memory, not a missing module.
  EXPECT_EQ(run("nvram 7 0 1").rfind("error: no such memory", 0), 0u);
  for (const char* c : {"cachemem 0", "cachemem-fault clear", "dma clear"})
    EXPECT_EQ(run(c), "error: no cache module (start with --cache)\n") << c;
}

}  // namespace
