// The logical request's field table and its console dump.
#include "resource/logical_request.h"

#include "cli/uart.h"
#include "kernel/vmk.h"

// Gives two separate views of a logical request: a short table for the generic record dump, and a
// printer that formats a fuller set of fields itself without using the table. Sizes in the table
// are plain numbers, so they must follow any change to the structure, and the null row must stay
// last because it ends the walk. The pdrive row shows a byte that the block row also covers, as
// the two share storage.
const field_desc logical_request_fields[] = {
    {"unit", 1, 1, offsetof(logical_request, unit)},
    {"pdrive", 1, 1, offsetof(logical_request, pdrive)},
    {"block", 1, 8, offsetof(logical_request, block)},
    {"count", 1, 4, offsetof(logical_request, count)},
    {"cdb", 16, 1, offsetof(logical_request, cdb)},
    {nullptr, 0, 0, 0},
};

namespace {

constexpr u32 kDumpMaxDescriptors = 128;
constexpr const char* kIndent = "  ";

// The two halves print as one 64-bit number: high 1 and low 0x20 give 0x100000020.
void print_descriptor(const char* list, u32 index, const sg_descriptor& d) {
  UART_Print("%s %s[%d]: Address -- 0x%x%08x, Count -- %d\n", kIndent, list, static_cast<int>(index), d.address_high,
             d.address_low, static_cast<int>(d.count));
}

}  // namespace

void print_logical_request(const logical_request* r) {
  // Printed before the null check, so that a null request still leaves a line on the console.
  UART_Print("Logical request %p\n", static_cast<const void*>(r));
  if (!r) return;
  UART_Print("  Unit: %d\n", r->unit);
  UART_Print("  Command: %d\n", r->Command);
  UART_Print("  Status: %d\n", r->Status);
  UART_Print("  Retry Count: %d\n", r->retry_count);
  UART_Print("  fatal_phys_drive: %d\n", r->fatal_phys_drive);
  UART_Print("  lreq_log_enabled: %d\n", r->lreq_log_enabled);
  UART_Print("  wake_id: %d\n", r->wake_id);
  UART_Print("  request_type: 0x%x\n", r->request_type);
  UART_Print("  parent: %p\n", r->parent);
  UART_Print("  block: %lld\n", static_cast<long long>(r->block));
  UART_Print("  block_count: %d\n", static_cast<int>(r->count));
  UART_Print("  physical_count: %d\n", static_cast<int>(r->physical_count));
  UART_Print("%sSG Pointers: sg 0x%08X simple_array 0x%08X\n", kIndent,
             static_cast<u32>(reinterpret_cast<uintptr_t>(r->sg)),
             static_cast<u32>(reinterpret_cast<uintptr_t>(r->simple_array)));
  UART_Print("%sSG Count: %d\n", kIndent, static_cast<int>(r->sg_count));
  // Limits the listing however large the request's count is.
  u32 n = r->sg_count < kDumpMaxDescriptors ? r->sg_count : kDumpMaxDescriptors;
  const sg_descriptor* sg = r->sg;
  for (u32 i = 0; i < n; ++i) {
    if (i < SG_INLINE_COUNT) {
      print_descriptor("simple_array", i, r->simple_array[i]);
      // The list behind sg is printed here only where it differs from the inline copy, so matching
      // entries appear once, under simple_array.
      if (sg && vmk_Memcmp(&sg[i], &r->simple_array[i], sizeof(sg_descriptor)) != 0) print_descriptor("sg", i, sg[i]);
    } else if (sg && sg != r->simple_array) {
      print_descriptor("sg", i, sg[i]);
    }
  }
  UART_Print("  callback: %p\n", reinterpret_cast<void*>(r->callback));
  UART_Print("  private: %p\n", r->private_data);
}
