// The cache module's memory errors: the memory controller's interrupt, the
// counting, reporting and logging of each ECC error, and the decoding of its
// syndrome. Runs from the module's interrupt with the global lock held.
#pragma once

#include "kernel/types.h"

enum ecc_severity : u32 {
  ECC_READ_CORRECTABLE = 1,
  ECC_READ_UNCORRECTABLE = 2,
  ECC_MULTIPLE_UNCORRECTABLE = 3,
  ECC_WRITE_CORRECTABLE = 4,
  ECC_WRITE_UNCORRECTABLE = 5,
  ECC_WRITE_PARTIAL_CORRECTABLE = 6,
  ECC_WRITE_PARTIAL_UNCORRECTABLE = 7,
};

extern u32 corrected_ecc_messages;
extern u32 uncorrectable_ecc_messages;
extern u32 rt_corrected_ecc_messages;  // corrected errors counted after start-up
extern u32 next_log_threshold;         // 256, then doubled each time it is reached
extern u8 log_ecc_error;               // the corrected count reached a threshold
extern u32 wcxc_cache_error_status;    // bit 0: an uncorrectable error after start-up
extern u32 mem_ecc_test_status;        // bit 0: an uncorrectable error before start-up ended

constexpr u32 SYNDROME_TABLE_SIZE = 39;
extern const u8 syndrome_table[SYNDROME_TABLE_SIZE];

void HAL_RAM_MCInterrupt(u8 vector, u32 status);
// Takes the errors the memory controller has latched and not yet reported,
// as its interrupt would; called with the global lock held.
void HAL_RAM_MCPoll(void);
void HAL_CO_RAM_ECC_Error(u32 severity, u32 address);
// The bit a 7-bit syndrome names, or all ones (with a message).
u32 syndrome_lookup(u8 syndrome);
// The byte lane of a data bit: 0-3, 4 above bit 31, all ones for a negative bit.
u32 find_error_lane(int bit);
void dump_hw_specific_ecc_error_info(u32 severity);
void print_ecc_error_info(u32 bit, u32 status, u64 data);
