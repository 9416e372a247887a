// The hypervisor kernel's string, memory and print routines.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/types.h"

// Formats as the kernel does: like vsnprintf, except that %p prints the
// pointer as bare hexadecimal digits (16 unless a width is given), without
// a "0x" of its own.
int vmk_Vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);

inline int vmk_Snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
inline int vmk_Snprintf(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vmk_Vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}
inline int vmk_Sprintf(char* buf, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline int vmk_Sprintf(char* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vmk_Vsnprintf(buf, static_cast<size_t>(1) << 30, fmt, ap);
  va_end(ap);
  return n;
}
inline int vmk_Vsprintf(char* buf, const char* fmt, va_list ap) {
  return vmk_Vsnprintf(buf, static_cast<size_t>(1) << 30, fmt, ap);
}
#define vmk_Sscanf sscanf
inline char* vmk_Strncpy(char* dst, const char* src, size_t n) { return strncpy(dst, src, n); }
inline char* vmk_Strcpy(char* dst, const char* src) { return strcpy(dst, src); }
inline int vmk_Strcmp(const char* a, const char* b) { return strcmp(a, b); }
inline int vmk_Strncmp(const char* a, const char* b, size_t n) { return strncmp(a, b, n); }
inline void* vmk_Memcpy(void* dst, const void* src, size_t n) { return memcpy(dst, src, n); }
inline void* vmk_Memset(void* dst, int c, size_t n) { return memset(dst, c, n); }
inline int vmk_Memcmp(const void* a, const void* b, size_t n) { return memcmp(a, b, n); }
