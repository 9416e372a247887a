// The test event generator: while diagnostics option bit 16 is set, each
// pass of the background task logs the next event of a fixed list with
// random parameters.
#include "halapi/hal_timer.h"
#include "parse/event_log.h"
#include "resource/logical_request.h"
#include "resource/rng.h"

namespace {

// One row: the event and the moduli of the random p1, p2 and p3 (0 gives 0).
struct auto_event {
  u8 event_class, subclass, detail;
  u16 modulus[3];
};

constexpr u16 kDrives = 32, kUnits = 8, kStates = 25, kBoxes = 8, kElements = 8;

constexpr auto_event auto_event_list[] = {
    {1, 0, 0, {kDrives, 2, 2}},   {1, 0, 1, {kDrives, 2, 2}},    {1, 1, 0, {0, kElements, kBoxes}},
    {1, 1, 1, {0, kElements, kBoxes}}, {1, 2, 0, {0, kElements, kBoxes}}, {1, 2, 1, {0, kElements, kBoxes}},
    {1, 3, 0, {0, kElements, kBoxes}}, {1, 3, 1, {0, kElements, kBoxes}}, {2, 2, 0, {0, kElements, kBoxes}},
    {2, 2, 1, {0, kElements, kBoxes}}, {2, 2, 2, {0, kElements, kBoxes}}, {2, 4, 0, {32, 0xFFFF, 0}},
    {2, 4, 1, {32, 0xFFFF, 0}},   {2, 5, 0, {8, 0, 0}},          {3, 0, 0, {0, kElements, kBoxes}},
    {3, 0, 1, {0, kElements, kBoxes}}, {3, 0, 2, {0, kElements, kBoxes}}, {3, 1, 0, {0, kElements, kBoxes}},
    {3, 1, 2, {0, kElements, kBoxes}}, {3, 2, 0, {0, 0, kBoxes}},  {3, 2, 2, {0, 0, kBoxes}},
    {3, 3, 0, {0, 0, kBoxes}},    {3, 3, 1, {0, 0, kBoxes}},     {3, 4, 0, {16, 8, 4}},
    {3, 4, 1, {16, 8, 4}},        {3, 4, 2, {16, 8, 4}},         {4, 0, 0, {kDrives, 64, 2}},
    {4, 0, 1, {kDrives, 64, 2}},  {4, 1, 0, {kDrives, 0, 0}},    {5, 0, 0, {kUnits, kStates, kStates}},
    {5, 0, 1, {kUnits, 0, 0}},    {5, 0, 2, {kUnits, kDrives, 2}}, {5, 0, 3, {kUnits, kDrives, kDrives}},
    {5, 1, 0, {kUnits, 0, 4}},    {5, 1, 1, {kUnits, 4, 0xFFFF}}, {5, 2, 1, {kUnits, 4, 0xFFFF}},
    {5, 2, 0, {kUnits, 0, 0}},    {1, 5, 0, {kDrives, 0, 0}},    {1, 5, 1, {kDrives, 0, 0}},
};
static_assert(sizeof(auto_event_list) / sizeof(auto_event_list[0]) == 39);

u32 next_row;
bool seeded;

u32 draw(u16 modulus) { return modulus ? static_cast<u32>(rand()) % modulus : 0; }

}  // namespace

void auto_generate_event(void) {
  if (!seeded) {
    srand(HAL_API_Timer_ReadLPTimer());
    seeded = true;
  }
  const auto_event& row = auto_event_list[next_row];
  next_row = (next_row + 1) % (sizeof(auto_event_list) / sizeof(auto_event_list[0]));
  u64 p1 = draw(row.modulus[0]);
  u64 p2 = draw(row.modulus[1]);
  u32 p3 = draw(row.modulus[2]);
  if (row.event_class == EVENT_CLASS_LOGICAL_DRIVE && row.subclass == 1 && row.detail == 0) {
    // A drive's fatal error names the failed request; a temporary one with
    // random fields stands for it while the event is logged.
    logical_request request{};
    request.unit = static_cast<u8>(p1);
    request.fatal_phys_drive = static_cast<u8>(draw(kDrives));
    request.block = draw(0xFFFF);
    request.count = draw(256) + 1;
    log_event(row.event_class, row.subclass, row.detail, p1, reinterpret_cast<uintptr_t>(&request), p3,
              static_cast<u32>(request.block), request.count);
    return;
  }
  log_event(row.event_class, row.subclass, row.detail, p1, p2, p3, 0, 0);
}
