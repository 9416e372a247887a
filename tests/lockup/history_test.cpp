// The lockup history in the local non-volatile memory and its queries, on a
// started machine, read back as the hardware holds the image.
#include <algorithm>
#include <cstring>

#include "hal_marlow/i2c.h"
#include "halapi/hal_api.h"
#include "lockup_support.h"
#include "ris/ris.h"
#include "tasks/task.h"

namespace {

using lockup_test::history_entry;
using lockup_test::LockupTest;
using lockup_test::set_history_code;

constexpr uint16_t kOld = 0x77;  // a code already in the ring

void clear_ring() {
  memset(local_nvram_contents + LOCKUP_HISTORY_OFFSET, 0, LOCKUP_HISTORY_ENTRIES * 12);
}

TEST_F(LockupTest, RingSlotChoiceAndTheClearedNextEntry) {
  boot_machine();
  struct Case {
    const char* name;
    std::vector<int> used;  // slots holding a code before the lockup
    int slot;               // where it goes
    int cleared;            // whose code is cleared
  };
  std::vector<int> all(16);
  for (int i = 0; i < 16; ++i) all[i] = i;
  std::vector<int> first14(all.begin(), all.begin() + 14), first15(all.begin(), all.begin() + 15);
  std::vector<int> hole_at_3 = all;
  hole_at_3.erase(hole_at_3.begin() + 3);
  const Case cases[] = {
      {"blank", {}, 0, 1},
      {"five used", {0, 1, 2, 3, 4}, 5, 6},
      {"14 and 15 free", first14, 14, 15},
      {"only 15 free", first15, 15, 0},
      {"all used", all, 0, 1},
      {"a hole", hole_at_3, 3, 4},
      {"only 15 used", {15}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_ring();
    for (int s : c.used) set_history_code(local_nvram_contents, static_cast<uint32_t>(s), kOld);
    log_in_local_nvram(LU_MEM_BAD_ADDR, 0, 0);
    for (uint32_t s = 0; s < 16; ++s) {
      uint16_t want = kOld;
      int slot = static_cast<int>(s);
      if (slot == c.slot)
        want = 162;
      else if (slot == c.cleared || std::find(c.used.begin(), c.used.end(), slot) == c.used.end())
        want = 0;
      EXPECT_EQ(history_entry(nvram(), s).code, want) << "slot " << s;
    }
  }
}

TEST_F(LockupTest, EntryFormsBeforeAndAfterStartUp) {
  boot_machine();
  std::vector<uint8_t> ris(0x28000);
  ris[0x6028] = 0xD4, ris[0x6029] = 0xC3, ris[0x602A] = 0xB2, ris[0x602B] = 0xA1;
  struct Case {
    const char* name;
    bool started, with_image;
    lockup_test::HistoryEntry want;
    uint8_t last_code;  // byte 415 afterwards (0x55 before)
  };
  const Case cases[] = {
      {"started", true, true, {0xDEAD, 162, 0xA1B2C3D4u, 500, 0xBEEF}, 162},
      {"started, no image", true, false, {0xDEAD, 162, 0, 500, 0xBEEF}, 162},
      {"starting", false, true, {0xA5, 162, 0, 500, 0}, 0x55},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_ring();
    local_nvram_contents[LOCKUP_LAST_CODE_OFFSET] = 0x55;
    startup_complete = c.started;
    global_ris = c.with_image ? reinterpret_cast<ris_image*>(ris.data()) : nullptr;
    log_in_local_nvram(LU_MEM_BAD_ADDR, 0x1A5, 0xDEADBEEF);
    auto e = history_entry(nvram(), 0);
    EXPECT_EQ(e.detail_high, c.want.detail_high);
    EXPECT_EQ(e.code, c.want.code);
    EXPECT_EQ(e.update_counter, c.want.update_counter);
    EXPECT_EQ(e.revision, c.want.revision);
    EXPECT_EQ(e.detail_low, c.want.detail_low);
    EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET], c.last_code);
  }
  startup_complete = 1;
  global_ris = nullptr;
}

// Nothing is written before the I2C devices are up, and a corrected memory
// error (233) is logged once however often it comes.
TEST_F(LockupTest, WhatIsNotWritten) {
  boot_machine();
  clear_ring();
  i2c_init_complete = 0;
  log_in_local_nvram(LU_MEM_BAD_ADDR, 0, 0);
  i2c_init_complete = 1;
  EXPECT_EQ(history_entry(nvram(), 0).code, 0);
  EXPECT_EQ(history_entry(local_nvram_contents, 0).code, 0);

  log_in_local_nvram(DLU_MEMORY_CORR_ERR, 0, 0);
  log_in_local_nvram(LU_MEM_BAD_ADDR, 0, 0);
  std::vector<uint8_t> before(nvram(), nvram() + LOCAL_NVRAM_SIZE);
  log_in_local_nvram(DLU_MEMORY_CORR_ERR, 0, 0);
  EXPECT_EQ(std::vector<uint8_t>(nvram(), nvram() + LOCAL_NVRAM_SIZE), before);
  EXPECT_EQ(history_entry(nvram(), 0).code, 233);
  EXPECT_EQ(history_entry(nvram(), 1).code, 162);
  EXPECT_EQ(history_entry(nvram(), 2).code, 0);
}

TEST_F(LockupTest, LastLockupQueries) {
  boot_machine();
  for (uint32_t i = 0; i < 10; ++i) {
    uint32_t w = 0x11111111u * (i + 1);
    memcpy(local_nvram_contents + LOCKUP_REGISTERS_OFFSET + 4 * i, &w, 4);
  }
  local_nvram_contents[LOCKUP_LAST_CODE_OFFSET - 1] = 0x5A;
  log_in_local_nvram(LU_MEM_BAD_ADDR, 0, 0);
  EXPECT_EQ(get_last_lockup(), 162u);

  print_last_lockup();
  EXPECT_TRUE(lines_in_order({" Last lockup (code=0xa2) registers:",
                              " 11111111 22222222 33333333 44444444 55555555 66666666 77777777 88888888 99999999 "
                              "AAAAAAAA"}));

  // The image write's result: both copies written.
  EXPECT_EQ(clear_last_lockup(), 8186);
  EXPECT_TRUE(klog_has("Clearing last lockup (code=0xA2) from NVRAM"));
  EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET], 0);
  EXPECT_EQ(nvram()[LOCKUP_LAST_CODE_OFFSET - 1], 0x5A);  // only byte 415 is cleared
  EXPECT_EQ(history_entry(nvram(), 0).code, 162);         // the history stays
  EXPECT_EQ(get_last_lockup(), 162u);

  // The host clears at every wellness message: a second clear keeps the code
  // (and finds nothing to write).
  EXPECT_EQ(clear_last_lockup(), 4096);
  EXPECT_TRUE(klog_has("Clearing last lockup (code=0x0) from NVRAM"));
  EXPECT_EQ(get_last_lockup(), 162u);
  EXPECT_EQ(last_lockup_saved, 162);
}

}  // namespace
