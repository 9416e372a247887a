// The cache module's error registers: programming at bring-up, clearing, and
// the register prints of the error interrupt and the memory bring-up.
#include "halapi/fenwick_regs.h"

#include "cli/uart.h"
#include "kernel/io.h"
#include "kernel/vmk.h"

// Entry 0 doubles as the base for every BAR offset and as the test for a module, so the other
// windows must lie at their index times 0x1000 for the two ways of addressing to agree: window 6
// plus 0x300 is BAR offset 0x6300.
u8* fenwick_reg[FENWICK_WINDOWS];

namespace {

constexpr u32 ALL = 0xffffffff;

// Builds one table row; address, at_init and current stay zero until init_fenwick_err_regs fills
// them.
fenwick_error_reg row(u32 offset, const char* name, u32 type, u32 group, u32 mask, u32 setup) {
  fenwick_error_reg r{};
  r.offset = offset;
  r.mask = mask;
  r.setup = setup;
  r.type = type;
  r.group = group;
  // Copies at most 43 characters; the zeroed record supplies the terminator.
  for (u32 i = 0; name[i] && i + 1 < sizeof r.name; ++i) r.name[i] = name[i];
  return r;
}

}  // namespace

// Row order is both programming order and print order within a group. Mask and upgrade rows use
// setup, status rows use mask. Bits a status row leaves out can match a mask row's setup: 0x7104
// ignores 0x20000, which 0x7108 masks. The row count must stay equal to FENWICK_ERROR_REGS, since
// missing rows would be zeroed entries that bring-up still reads, at offset 0.
fenwick_error_reg fenwick_error_regs[FENWICK_ERROR_REGS] = {
    row(0x6408, "Top Host Int Mask", 1, 2, ALL, 0xfff7f000),
    row(0x6308, "Top Unc Err Mask", 1, 2, ALL, 0xf),
    row(0x6328, "Top Cor Err Mask", 1, 2, ALL, 0xf),
    row(0x6208, "PC Unc Corr Err Mask", 1, 2, ALL, 0x2),
    row(0x6228, "PC Cor Err Mask", 1, 2, ALL, 0x0),
    row(0x6238, "PC Cor Err Upgrade", 2, 2, ALL, 0x0),
    row(0x6248, "PC HWA Mask", 1, 2, ALL, 0x6),
    row(0x6258, "PC HWA Upgrade", 2, 2, ALL, 0xfffff),
    row(0x2208, "MC Unc Corr Err Mask", 1, 3, ALL, 0x2),
    row(0x2228, "MC Cor Err Mask", 1, 3, ALL, 0x18),
    row(0x2238, "MC Cor Err Upgrade", 2, 3, ALL, 0x0),
    row(0x2248, "MC HWA Mask Lwr", 1, 3, ALL, 0x0),
    row(0x224c, "MC HWA Mask Upr", 1, 3, ALL, 0x1),
    row(0x2258, "MC HWA Upgrade Lwr", 2, 3, ALL, 0xfffdffff),
    row(0x225c, "MC HWA Upgrade Upr", 2, 3, ALL, 0x2),
    row(0x3208, "DC Unc Corr Err Mask", 1, 4, ALL, 0x2),
    row(0x3228, "DC Cor Err Mask", 1, 4, ALL, 0x0),
    row(0x3238, "DC Cor Err Upgrade", 2, 4, ALL, 0x0),
    row(0x4208, "FC Unc Corr Err Mask", 1, 5, ALL, 0x1),
    row(0x4228, "FC Cor Err Mask", 1, 5, ALL, 0x2),
    row(0x4238, "FC Cor Err Upgrade", 2, 5, ALL, 0x0),
    row(0x6300, "Top Uncorrectable", 3, 1, ALL, 0),
    row(0x6320, "Top Correctable", 3, 1, ALL, 0),
    row(0x6400, "Top Host Interrupt Status", 3, 1, ALL, 0),
    row(0x2200, "MC Uncorrectable Error", 3, 3, ALL, 0),
    row(0x2220, "MC Correctable Error", 3, 3, ALL, 0),
    row(0x2240, "MC HWA Status Lower", 3, 3, ALL, 0),
    row(0x2244, "MC HWA Status Upper", 3, 3, 0xfffffffe, 0),
    row(0x3200, "DC Uncorrectable Error", 3, 4, ALL, 0),
    row(0x3220, "DC Correctable Error", 3, 4, ALL, 0),
    row(0x6200, "PC Uncorrectable Error", 3, 2, ALL, 0),
    row(0x6220, "PC Correctable Error", 3, 2, ALL, 0),
    row(0x6240, "PC HWA Status Lower", 3, 2, 0xfffffff9, 0),
    row(0x6244, "PC HWA Status Upper", 3, 2, ALL, 0),
    row(0x4200, "FC Uncorrectable Error", 3, 5, ALL, 0),
    row(0x4220, "FC Correctable Error", 3, 5, ALL, 0),
    row(0x70c8, "Device Status and Control", 4, 1, 0xf0000, 0),
    row(0x7104, "Top AER Unc Error", 3, 1, 0xfffdffff, 0),
    row(0x7108, "Top AER Unc Error Mask", 1, 1, 0x0, 0x20000),
    row(0x7110, "Top AER Cor Error", 3, 1, ALL, 0),
};

// The offset is not range-checked. Callers that go on to read or write test fenwick_reg[0] first,
// as the result is null without a module.
u8* fenwick_bar_reg(u32 offset) { return fenwick_reg[0] ? fenwick_reg[0] + offset : nullptr; }

void init_fenwick_err_regs(void) {
  // Done before the module test, so a run without a module leaves no stale addresses behind.
  for (auto& r : fenwick_error_regs) r.address = nullptr;
  if (!fenwick_reg[0]) return;
  for (auto& r : fenwick_error_regs) {
    r.address = fenwick_bar_reg(r.offset);
    // Read before the setup value goes in, so at_init keeps what the register held on entry.
    r.at_init = readl(r.address);
    // The host interrupt mask belongs to the host driver, which unmasks the
    // sources when it hooks the module's interrupt.
    if ((r.type == FENWICK_MASK_REG || r.type == FENWICK_UPGRADE_REG) && r.offset != FENWICK_INT_MASK)
      writel(r.setup, r.address);
    r.current = readl(r.address);
  }
  // Must come before the clearing loop: it prints the errors while they are still latched, and it
  // rereads each status row into current, which that loop then writes back.
  print_error_specific_regs(readl(fenwick_bar_reg(FENWICK_INT_STATUS)));
  int found = 0;
  for (auto& r : fenwick_error_regs) {
    if (r.type != FENWICK_ERROR_STATUS_REG) continue;
    // Counts registers, not bits, and only for bits inside the mask. Top AER Unc Error reading
    // 0x20000 gives 0 after its mask 0xfffdffff, so it is cleared below but not counted.
    if (r.current & r.mask) ++found;
    if (r.current) {
      writel(r.current, r.address);
      // Leaves in current whatever is still set after the clear.
      r.current = readl(r.address);
    }
  }
  if (found) UART_Print("Found and cleared %d errors\n", found);
}

// Reads the live registers and leaves current alone. The host interrupt mask row is compared too,
// although bring-up does not write it, so its "Expected" note depends on what the host driver has
// programmed.
void print_setup_registers(void) {
  if (!fenwick_reg[0]) return;
  UART_Print("\n********* Run Time Mask/Upgrade Settings *********\n\n");
  for (const auto& r : fenwick_error_regs) {
    if (r.type != FENWICK_MASK_REG && r.type != FENWICK_UPGRADE_REG) continue;
    u32 v = readl(fenwick_bar_reg(r.offset));
    if (v != r.setup)
      UART_Print("+0x%x: %-25s= 0x%08x (Expected 0x%x)\n", r.offset, r.name, v, r.setup);
    else
      UART_Print("+0x%x: %-25s= 0x%08x\n", r.offset, r.name, v);
  }
}

// Works in two passes: the first reads every status row and marks the groups to show, the second
// prints from current, so the printed values are the ones that chose the group. A zero status
// drops the banner but still prints the top-level group.
void print_error_specific_regs(u32 status) {
  if (!fenwick_reg[0]) return;
  if (status) UART_Print("\n********* Error Registers. IS=0x%08x *********\n", status);
  bool marked[FENWICK_GROUP_FLASH + 1] = {};
  marked[FENWICK_GROUP_TOP] = true;
  for (auto& r : fenwick_error_regs) {
    if (r.type != FENWICK_ERROR_STATUS_REG && r.type != FENWICK_STATUS_REG) continue;
    r.current = readl(fenwick_bar_reg(r.offset));
    if (r.current & r.mask) marked[r.group] = true;
  }
  // Interrupt status bits mark a group even when its own registers read clean: 0x40 matches 0xC0
  // and brings in the memory controller's rows.
  if (status & 0x30) marked[FENWICK_GROUP_PACKET_CONVERTER] = true;
  if (status & 0xC0) marked[FENWICK_GROUP_MEM_CTLR] = true;
  if (status & 0x300) marked[FENWICK_GROUP_DMA] = true;
  if (status & 0xC00) marked[FENWICK_GROUP_FLASH] = true;

  // Indexed by fenwick_reg_group, so the order must follow that enum; groups start at 1 and entry
  // 0 is not printed.
  static const char* const kHeadings[] = {
      "", "Top Level:\n", "Packet Converter-Specific (0x6000):\n", "Memory Controller-Specific (0x2000):\n",
      "DMA-Specific (0x3000):\n", "Flash-Specific (0x4000):\n"};
  for (u32 g = FENWICK_GROUP_TOP; g <= FENWICK_GROUP_FLASH; ++g) {
    if (!marked[g]) continue;
    UART_Print("%s", kHeadings[g]);
    for (const auto& r : fenwick_error_regs) {
      if (r.group != g || (r.type != FENWICK_ERROR_STATUS_REG && r.type != FENWICK_STATUS_REG)) continue;
      // Shows which bits are not counted as errors: mask 0xfffffff9 prints "Mask out: 0x6".
      if (~r.mask)
        UART_Print("   +0x%x: %-25s= 0x%08x (Mask out: 0x%x)\n", r.offset, r.name, r.current, ~r.mask);
      else
        UART_Print("   +0x%x: %-25s= 0x%08x\n", r.offset, r.name, r.current);
    }
    // The end is inclusive, so this prints 40 words in ten rows.
    if (g == FENWICK_GROUP_MEM_CTLR) print_multiple_fenwick_regs(0x2260, 0x22FC);
  }
}

// A row is built in line and printed when the next one starts; the last, perhaps partial, row goes
// out after the loop.
void print_multiple_fenwick_regs(u32 first, u32 end) {
  if (!fenwick_reg[0]) return;
  // One console line per row of four words.
  char line[80];
  int at = 0;
  for (u32 off = first; off <= end; off += 4) {
    if ((off - first) % 16 == 0) {
      if (at) UART_Print("%s", line);
      at = vmk_Snprintf(line, sizeof line, "\n   +0x%x: ", off);
    }
    // Appends at the running length. A row needs at most 17 characters of prefix and 36 of data,
    // which fits the 80-byte buffer; more words per row would need a larger one.
    at += vmk_Snprintf(line + at, sizeof line - static_cast<size_t>(at), "%08x ", readl(fenwick_bar_reg(off)));
  }
  if (at) UART_Print("%s", line);
  UART_Print("\n\n");
}

// Takes the memory controller's window, not the BAR base, so 0x240 here is BAR offset 0x2240. It
// only reads; the first-error pair is fetched only when an assert is set.
void dump_hwa_status(u8* mc) {
  if (!mc) return;
  u32 lower = readl(mc + 0x240);
  u32 upper = readl(mc + 0x244);
  if (lower || upper)
    UART_Print("MC Hardware Asserts status=0x%08x:%08x first_err=0x%08x:%08x\n", upper, lower, readl(mc + 0x254),
               readl(mc + 0x250));
}

// Goes through the windows rather than fenwick_error_regs, so it does not depend on
// init_fenwick_err_regs having run, and it skips each unmapped window by itself.
void clear_Fenwick_errors(void) {
  struct clear_row {
    u32 window;
    u32 offset;
    const char* text;
  };
  static const clear_row kRows[] = {
      {6, 0x300, "Fenwick PC top_uncorr_error_status=0x%08x\n"},
      {6, 0x320, "Fenwick PC top_corr_error_status  =0x%08x\n"},
      {6, 0x400, "Fenwick PC host_int_status_lo     =0x%08x\n"},
      {2, 0x200, "Fenwick MC uc_err_stat_lo         =0x%08x\n"},
      {2, 0x220, "Fenwick MC corr_err_stat_lo       =0x%08x\n"},
      {2, 0x240, "Fenwick MC hwa_stat_lo            =0x%08x\n"},
      {2, 0x244, "Fenwick MC hwa_stat_hi            =0x%08x\n"},
      {3, 0x200, "Fenwick DMA uc_err_stat_lo        =0x%08x\n"},
      {3, 0x220, "Fenwick DMA corr_err_stat_lo      =0x%08x\n"},
      {3, 0x240, "Fenwick DMA hwa_stat_lo          =0x%08x\n"},
      {4, 0xC8, "Fenwick Flash uc_err_stat_lo      =0x%08x\n"},
      {4, 0xDC, "Fenwick Flash corr_err_stat_lo    =0x%08x\n"},
      {7, 0x104, "Fenwick PCI unc_err_status        =0x%08x\n"},
      {7, 0x110, "Fenwick PCI corr_err_status       =0x%08x\n"},
  };
  for (const auto& c : kRows) {
    u8* w = fenwick_reg[c.window];
    if (!w) continue;
    u32 v = readl(w + c.offset);
    if (!v) continue;
    // The row's text is the format string, so each one must take exactly one 32-bit value.
    UART_Print(c.text, v);
    // Writes back only the bits just read and printed, so a different bit latched in between is
    // not cleared unseen.
    writel(v, w + c.offset);
  }
}
