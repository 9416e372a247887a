// Memory errors of the cache module: what the memory controller reports,
// how each error is counted, reported and logged, and when one stops the
// firmware.
#include "halapi/ecc.h"

#include "cache/parity_log.h"
#include "cli/uart.h"
#include "halapi/fenwick_regs.h"
#include "kernel/io.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"
#include "tasks/task.h"

// Reads the memory controller's two status registers, from an interrupt or a poll, and turns each
// set bit listed in the source table into a severity and an address for one common handler. The
// handler counts the error, prints a limited number of reports and passes each known severity to
// the parity log. A corrected error goes no further; an uncorrectable one locks up the firmware
// after start-up, but earlier only marks the memory test. A status register is written back only
// after its errors are reported, because the detail dump reads the controller's registers again.
u32 corrected_ecc_messages;
u32 uncorrectable_ecc_messages;
u32 rt_corrected_ecc_messages;
// Doubled whenever the corrected count reaches it, so log_ecc_error is raised at 256, 512, 1024
// and so on, not for each error.
u32 next_log_threshold = 256;
u8 log_ecc_error;
u32 wcxc_cache_error_status;
u32 mem_ecc_test_status;

const u8 syndrome_table[SYNDROME_TABLE_SIZE] = {
    0x7f, 0x64, 0x0b, 0x70, 0x1f, 0x68, 0x13, 0x0d, 0x76, 0x0e, 0x31, 0x43, 0x7c, 0x15, 0x2a, 0x45, 0x7a, 0x16, 0x29, 0x46,
    0x70, 0x19, 0x26, 0x49, 0x32, 0x4c, 0x23, 0x54, 0x1a, 0x25, 0x4a, 0x75, 0x1c, 0x61, 0x07, 0x38, 0x52, 0x2c, 0x67,
};

namespace {

constexpr const char* kEccFile = "halapi/ecc";
constexpr u32 kPrintLimit = 1000;
constexpr u32 kRunTimePrintLimit = 10;
constexpr u32 kReadError = 128;

// Memory-controller window offsets.
constexpr u32 kMcUncorrectable = 0x200;
constexpr u32 kMcCorrectable = 0x220;
constexpr u32 kMcHwaLower = 0x240, kMcHwaUpper = 0x244;

// Where the controller keeps each kind of error: its status register and
// bit, and its address register (syndrome 8 bytes on, data 16).
struct ecc_source {
  u32 severity;
  u32 status;
  u32 bit;
  u32 address;
  const char* heading;
};
// A bit has a meaning only together with its register: 0x04 is a write uncorrectable error in
// 0x200 but a read correctable one in 0x220. A lookup must therefore match both.
constexpr ecc_source kSources[] = {
    {ECC_READ_UNCORRECTABLE, kMcUncorrectable, 0x10, 0x278, "Read Uncorrectable Error:\n"},
    {ECC_WRITE_UNCORRECTABLE, kMcUncorrectable, 0x04, 0x2B0, "Write Uncorrectable Error:\n"},
    {ECC_WRITE_PARTIAL_UNCORRECTABLE, kMcUncorrectable, 0x08, 0x2E0, "Write Partial Uncorrectable Error:\n"},
    {ECC_READ_CORRECTABLE, kMcCorrectable, 0x04, 0x260, "Read Correctable Error:\n"},
    {ECC_WRITE_CORRECTABLE, kMcCorrectable, 0x01, 0x298, "Write Correctable Error:\n"},
    {ECC_WRITE_PARTIAL_CORRECTABLE, kMcCorrectable, 0x02, 0x2C8, "Write Partial Correctable Error:\n"},
};
constexpr u32 kHardwareAssert = 0x01;

const ecc_source* source_of(u32 severity) {
  for (const auto& s : kSources)
    if (s.severity == severity) return &s;
  return nullptr;
}

bool correctable(u32 severity) {
  return severity == ECC_READ_CORRECTABLE || severity == ECC_WRITE_CORRECTABLE ||
         severity == ECC_WRITE_PARTIAL_CORRECTABLE;
}

// Reports every error of one status register and clears what it found.
void handle_status(u8* mc, u32 status_reg) {
  // One snapshot serves the tests and the write-back, so an error that arrives in between is not
  // cleared without a report.
  u32 found = readl(mc + status_reg);
  for (const auto& s : kSources)
    if (s.status == status_reg && (found & s.bit)) HAL_CO_RAM_ECC_Error(s.severity, readl(mc + s.address));
  // The register test is needed because 0x01 in the correctable register is an ordinary write
  // correctable error.
  if (status_reg == kMcUncorrectable && (found & kHardwareAssert)) {
    dump_hwa_status(mc);
    lockup_at(__func__, kEccFile, 412, HAL_UNCORRECTABLE_ECC_ERROR, found);
  }
  writel(found, mc + status_reg);
}

// Decodes a corrected error's syndrome word: four 7-bit syndromes.
void decode_syndrome(u32 address, u32 syndromes) {
  u32 nonzero = 0;
  u32 bit = 0xFFFFFFFFu;
  for (u32 i = 0; i < 4; ++i) {
    u8 s = static_cast<u8>((syndromes >> (8 * i)) & 0x7F);
    if (!s) continue;
    ++nonzero;
    bit = syndrome_lookup(s);
  }
  if (nonzero != 1) {
    UART_Print("    Multibit (> 2bits) Uncorrectable DDR Error Found!\n");
    return;
  }
  // An unknown syndrome has already been printed by the lookup, and there is no bit to name.
  if (bit == 0xFFFFFFFFu) return;
  UART_Print("    Corrected Bit   = DQ%02d\n", bit);
  // Bits 0 to 31 lie in four byte lanes, each moving the address by 4: bit 17 gives 17 / 8 = 2, so
  // address + 8. Higher bits get no address.
  if (bit < 32) UART_Print("    Calculated Addr = 0x%08x\n", address + 4 * (bit / 8));
}

}  // namespace

// The index of the first match is itself the bit number that decode_syndrome prints; all ones
// means no match.
u32 syndrome_lookup(u8 syndrome) {
  for (u32 i = 0; i < SYNDROME_TABLE_SIZE; ++i)
    if (syndrome_table[i] == syndrome) return i;
  UART_Print("syndrome_lookup: unknown syndrome (code=0x%02x)!\n", syndrome);
  return 0xFFFFFFFFu;
}

// Bits 0 to 31 map to lanes 0 to 3, eight bits each, and everything above to lane 4: 17 gives 2,
// 35 gives 4. A negative bit gives all ones.
u32 find_error_lane(int bit) {
  if (bit < 0) return 0xFFFFFFFFu;
  if (bit < 32) return static_cast<u32>(bit) / 8;
  return 4;
}

void HAL_RAM_MCInterrupt(u8, u32 status) {
  u8* mc = fenwick_reg[FENWICK_MEM_CTLR];
  if (!mc) return;
  if (status & FENWICK_INT_MC_UNCORRECTABLE) handle_status(mc, kMcUncorrectable);
  if (status & FENWICK_INT_MC_CORRECTABLE) handle_status(mc, kMcCorrectable);
}

// Needs no interrupt status: both registers are read on every call, uncorrectable errors first as
// in the interrupt path.
void HAL_RAM_MCPoll(void) {
  u8* mc = fenwick_reg[FENWICK_MEM_CTLR];
  if (!mc) return;
  handle_status(mc, kMcUncorrectable);
  handle_status(mc, kMcCorrectable);
}

void HAL_CO_RAM_ECC_Error(u32 severity, u32 address) {
  if (correctable(severity)) {
    ++corrected_ecc_messages;
    bool print;
    if (!startup_complete) {
      print = corrected_ecc_messages < kPrintLimit;
    } else {
      // At run time a flood of corrected errors would drown the console.
      print = rt_corrected_ecc_messages < kRunTimePrintLimit;
      // Counted after the test, so the first ten run-time errors (counts 0 to 9) are printed.
      // Errors from start-up do not use up this allowance.
      ++rt_corrected_ecc_messages;
    }
    if (print) {
      sob_alert("Corrected ECC Error, Status=0x%08X Addr=0x%08X\n", severity, address);
      dump_hw_specific_ecc_error_info(severity);
    }
    log_parity_error(address, 1, kReadError);
    // Equality is enough because the count rises by one per call and the threshold moves only when
    // it is hit.
    if (corrected_ecc_messages == next_log_threshold) {
      log_ecc_error = 1;
      next_log_threshold *= 2;
    }
    return;
  }
  if (severity == ECC_READ_UNCORRECTABLE || severity == ECC_MULTIPLE_UNCORRECTABLE ||
      severity == ECC_WRITE_UNCORRECTABLE || severity == ECC_WRITE_PARTIAL_UNCORRECTABLE) {
    ++uncorrectable_ecc_messages;
    if (uncorrectable_ecc_messages < kPrintLimit) {
      if (severity == ECC_MULTIPLE_UNCORRECTABLE)
        UART_Print("Multiple Uncorrectable ECC Error: Status=0x%08X Addr=0x%08X\n", severity, address);
      else
        UART_Print("Single Uncorrectable ECC Error: Status=0x%08X Addr=0x%08X\n", severity, address);
      // Prints nothing for ECC_MULTIPLE_UNCORRECTABLE, which has no entry in kSources.
      dump_hw_specific_ecc_error_info(severity);
    }
    log_parity_error(address, 1, kReadError);
    if (startup_complete) {
      wcxc_cache_error_status |= 1;
      lockup_at(__func__, kEccFile, 468, HAL_UNCORRECTABLE_ECC_ERROR, address);
    }
    // Before start-up ends the module's memory is not in use yet: it is
    // marked failed and left out.
    mem_ecc_test_status |= 1;
    return;
  }
  UART_Print("HAL_CO_RAM_ECC_Error() called with unknown severity value, severity = %u\n", severity);
}

void dump_hw_specific_ecc_error_info(u32 severity) {
  u8* mc = fenwick_reg[FENWICK_MEM_CTLR];
  const ecc_source* s = source_of(severity);
  if (!mc || !s) return;
  // For a read correctable error these are 0x260 for the address, 0x268 for the syndrome and 0x270
  // for the data.
  u32 address = readl(mc + s->address);
  u32 syndromes = readl(mc + s->address + 8);
  UART_Print("%s", s->heading);
  UART_Print("    Addr Register   = 0x%08x\n", address);
  UART_Print("    Syndrome        = 0x%08x\n", syndromes);
  UART_Print("    Data            = 0x%08x\n", readl(mc + s->address + 16));
  if (!correctable(severity))
    UART_Print("    HWA Status      = 0x%08x:%08x\n", readl(mc + kMcHwaUpper), readl(mc + kMcHwaLower));
  // Partial-write corrections show the raw syndrome word only.
  if (severity == ECC_READ_CORRECTABLE || severity == ECC_WRITE_CORRECTABLE) decode_syndrome(address, syndromes);
}

// Bits 0 to 63 are data and 64 to 71 are check bits numbered from 0, so 66 prints as ECC[02];
// anything higher prints as unknown.
void print_ecc_error_info(u32 bit, u32 status, u64 data) {
  char line[40];
  if (bit < 64)
    vmk_Snprintf(line, sizeof line, "...Incorr. Bit = DATA[%02u]\n", bit);
  else if (bit < 72)
    vmk_Snprintf(line, sizeof line, "...Incorr. Bit = ECC[%02u]\n", bit - 64);
  else
    vmk_Snprintf(line, sizeof line, "...Incorr. Bit = ??\n");
  UART_Print("%s", line);
  UART_Print("...Int. Status = %#04x\n", status);
  UART_Print("...Data        = %#016llx\n", static_cast<unsigned long long>(data));
}
