// Console print and the console log ring.
#pragma once

#include "kernel/types.h"

// Serial-output logging: console lines go to the kernel log while it is 1.
extern u32 raidstack_sob_logging;

int UART_Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_alert(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_passfail(int failed, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void sob_init(void);
void sob_put_data(u32 length, const void* bytes);
