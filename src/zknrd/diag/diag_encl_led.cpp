// The enclosure LED test: one of six drive-slot LED patterns, drawn
// without repeats until all six were shown, set on every slot of every SES
// enclosure; and the stop that clears what the last pattern set.
//
// Background task, without the global lock (the control pages are sent
// waiting).
#include <cstring>

#include "cli/uart.h"
#include "diag/diag.h"
#include "halapi/hal_timer.h"
#include "resource/mem.h"
#include "resource/rng.h"

u8 rand_initialize;
u8 bp_LED_tests_run;
u8 LastElementType;
u8 Last_Select[4];

namespace {

constexpr u8 kArraySlot = 0x17;
constexpr u8 kSelect = 0x80;
constexpr u32 kPatterns = 6;
constexpr u8 kAllShown = (1u << kPatterns) - 1;
constexpr u32 kFlagsSesBoxActive = 0x1400;

}  // namespace

void SendToAllEnclosure(u8 type, const u8* control, const u8* mask) {
  u8 value[4];
  u8 select[4];
  std::memcpy(value, control, 4);
  std::memcpy(select, mask, 4);
  LastElementType = type;
  std::memcpy(Last_Select, select, 4);
  value[0] |= kSelect;
  for (u32 d = FindNextDevice(0xFFFF, kFlagsSesBoxActive, nullptr); d != 0xFFFF;
       d = FindNextDevice(d, kFlagsSesBoxActive, nullptr)) {
    // One value per element of the type, counted in full.
    u32 position;
    const u32 total = GetNumberOfElements(d, 1, type, &position) + GetNumberOfElements(d, 2, type, &position);
    auto* copies = total ? static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, 4 * total)) : nullptr;
    if (total && !copies) continue;
    for (u32 i = 0; i < total; ++i) std::memcpy(copies + 4 * i, value, 4);
    SetSelectedEnclosureControl(d, type, copies, 4 * total, select);
    if (copies) __mem_free(MEM_POOL_LPRAM, copies);
  }
}

void diag_execute_enclosure_LED_test(u16 subtest) {
  diag_result* r = diag_current_result();
  std::memset(r, 0, sizeof *r);
  r->test_id = DIAG_TEST_ENCLOSURE_LED;
  r->subtest_id = subtest;
  if (!rand_initialize) {
    srand(HAL_API_Timer_ReadLPTimer());
    rand_initialize = 1;
  }
  switch (subtest) {
    case 1:
    case 32: {
      if (bp_LED_tests_run == kAllShown) bp_LED_tests_run = 0;
      u32 n;
      do {
        n = static_cast<u32>(rand()) % kPatterns;
      } while (bp_LED_tests_run & (1u << n));
      bp_LED_tests_run = static_cast<u8>(bp_LED_tests_run | (1u << n));
      u8 control[4] = {0, 0, 0, 0};
      const u8 mask[4] = {0x40, 0x82, 0x02, 0x20};
      switch (n) {
        case 0:
          UART_Print("---GREEN---\n");
          control[1] |= 0x80;
          break;
        case 1:
          UART_Print("---BLINKING GREEN---\n");
          control[1] |= 0x02;
          break;
        case 2:
          UART_Print("---BLUE---\n");
          control[2] |= 0x02;
          break;
        case 3:
          UART_Print("---BLINKING YELLOW---\n");
          UART_Print("---BLUE---\n");
          control[0] |= 0x40;
          control[2] |= 0x02;
          break;
        case 4:
          UART_Print("---YELLOW---\n");
          control[3] |= 0x20;
          break;
        default:
          UART_Print("---BLINKING YELLOW---\n");
          control[0] |= 0x40;
          break;
      }
      SendToAllEnclosure(kArraySlot, control, mask);
      const u32 v = (n >> 1) + 128 * (n % 2);
      UART_Print("LED test is %u\n", v);
      r->data[0] = static_cast<u8>(v);
      r->error_code = 0;
      break;
    }
    case 16:
    case 64: {
      UART_Print("STOP LED BLINKING\n");
      const u8 control[4] = {0, 0, 0, 0};
      SendToAllEnclosure(LastElementType ? LastElementType : kArraySlot, control, Last_Select);
      r->error_code = 0;
      break;
    }
    default:
      UART_Print("Invalid Enclosure LED Test!\n");
      r->error_code = DIAG_ERROR_INVALID;
  }
  diag_commit_result();
}
