// The lockup: the firmware's fatal stop.
//
// A fatal check takes four steps: lockup_save_ints_enabled, take the global
// lock, print the LOCKUP (or ASSERT) line, HAL_CO_LockUp. lockup_at and
// assert_failed_at do all four.
#pragma once

#include "kernel/types.h"

// Lockup codes used by the runtime.
enum lockup_code : u32 {
  HAL_INIT_FAILED = 19,
  LU_MEM_INVALID_CFG = 160,
  LU_NU_INVALID_TASK_ID = 175,
  LU_QUEUE_RECEIVE_FAILED = 176,
  LU_QUEUE_SEND_FAILED = 177,
  LU_THREAD_OUT_OF_ORDER = 180,
  LU_THREAD_UNAVAILABLE = 181,
  LU_MEMORY_ALLOC_FAILED = 207,
  LU_ASSERTION_ERROR = 227,
};

u32 lockup_save_ints_enabled(void);
[[noreturn]] void HAL_CO_LockUp(u32 code, u32 detail);
[[noreturn]] void lockup_at(const char* function, const char* file, u32 line, u32 code, u32 detail);
[[noreturn]] void assert_failed_at(const char* expression, const char* function, const char* file, u32 line);

extern u32 current_lockup_code;
extern u32 current_lockup_detail;
