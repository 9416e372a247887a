// The cache module's ASIC: its register windows and the table of its error,
// mask and upgrade registers that bring-up programs and the error interrupt
// prints. The windows are set by HAL_API_Init (and HAL_API_ReInit) and are
// all null without a module; every routine here returns at once then.
// Register access needs no lock; the printers run in any context.
#pragma once

#include "kernel/types.h"

constexpr u32 FENWICK_WINDOWS = 8;
constexpr u32 FENWICK_WINDOW_SIZE = 0x1000;
enum fenwick_window : u32 {
  FENWICK_GENERAL = 0,
  FENWICK_I2C = 1,
  FENWICK_MEM_CTLR = 2,
  FENWICK_DMA = 3,
  FENWICK_FLASH = 4,
  FENWICK_TOP = 6,  // packet converter, top-level interrupt and error registers
  FENWICK_PCIE = 7,
};
extern u8* fenwick_reg[FENWICK_WINDOWS];

// Offsets from the register BAR.
constexpr u32 FENWICK_INT_STATUS = 0x6400;  // a 1 written clears
constexpr u32 FENWICK_INT_MASK = 0x6408;    // 1 masks
constexpr u32 FENWICK_SCRATCH_REVISION = 0x60;
constexpr u32 FENWICK_RESET = 0xE0;         // window 0, word 56

// Interrupt status bits.
constexpr u32 FENWICK_INT_DMA = 0x1;
constexpr u32 FENWICK_INT_ERRORS = 0xFFE;
constexpr u32 FENWICK_INT_FATAL = 0x552;
constexpr u32 FENWICK_INT_MC_UNCORRECTABLE = 0x40;
constexpr u32 FENWICK_INT_MC_CORRECTABLE = 0x80;
constexpr u32 FENWICK_INT_I2C = 0x80000;
constexpr u32 FENWICK_INT_UNMASK = 0xF7F000;   // DMA, errors and the I2C event unmasked
constexpr u32 FENWICK_INT_MASK_ALL = 0xFFFFFF;

enum fenwick_reg_type : u32 {
  FENWICK_MASK_REG = 1,
  FENWICK_UPGRADE_REG = 2,
  FENWICK_ERROR_STATUS_REG = 3,
  FENWICK_STATUS_REG = 4,
};
enum fenwick_reg_group : u32 {
  FENWICK_GROUP_TOP = 1,
  FENWICK_GROUP_PACKET_CONVERTER = 2,
  FENWICK_GROUP_MEM_CTLR = 3,
  FENWICK_GROUP_DMA = 4,
  FENWICK_GROUP_FLASH = 5,
};

struct fenwick_error_reg {
  u32 offset;
  u8* address;  // set at bring-up
  u32 at_init;  // found at bring-up
  u32 current;
  u32 mask;     // status rows: the bits that count as errors
  u32 setup;
  u32 type;     // fenwick_reg_type
  u32 group;    // fenwick_reg_group
  char name[44];
};
constexpr u32 FENWICK_ERROR_REGS = 40;
extern fenwick_error_reg fenwick_error_regs[FENWICK_ERROR_REGS];

// The register at a BAR offset; null without a module.
u8* fenwick_bar_reg(u32 offset);

// Writes the mask and upgrade rows, clears the error status rows, prints the
// error registers and "Found and cleared %d errors" when there were any.
void init_fenwick_err_regs(void);
void print_setup_registers(void);
void print_error_specific_regs(u32 status);
// BAR registers from first up to end, four words a row.
void print_multiple_fenwick_regs(u32 first, u32 end);
// The memory controller's hardware-assert status, when any is set.
void dump_hwa_status(u8* mem_ctlr_window);
// Prints and clears every error status register the memory bring-up cares about.
void clear_Fenwick_errors(void);
