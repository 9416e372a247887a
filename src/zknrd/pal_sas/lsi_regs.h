// Small helpers of the SAS adapter: register access, little-endian fields
// of messages and replies, and the global lock taken only when the caller
// does not hold it.
#pragma once

#include "kernel/types.h"
#include "pal/palapi.h"

inline u32 lsi_read(volatile u32* reg) { return PAL_API_ReadRegisterDword(const_cast<u32*>(reg)); }
inline void lsi_write(volatile u32* reg, u32 value) { PAL_API_WriteRegisterDword(const_cast<u32*>(reg), value); }

inline u16 get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
inline u32 get32(const u8* p) { return static_cast<u32>(get16(p)) | static_cast<u32>(get16(p + 2)) << 16; }
inline u64 get64(const u8* p) { return static_cast<u64>(get32(p)) | static_cast<u64>(get32(p + 4)) << 32; }
inline void put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void put32(u8* p, u32 v) {
  put16(p, static_cast<u16>(v));
  put16(p + 2, static_cast<u16>(v >> 16));
}
inline void put64(u8* p, u64 v) {
  put32(p, static_cast<u32>(v));
  put32(p + 4, static_cast<u32>(v >> 32));
}

// The global lock for a scope, taken only when not already held: taking it
// again would do nothing and the inner release would free it early.
struct LsiLock {
  bool taken;
  LsiLock() : taken(!PAL_API_IsGlobalLockHeld()) {
    if (taken) PAL_API_GetGlobalLock();
  }
  ~LsiLock() {
    if (taken) PAL_API_ReleaseGlobalLock();
  }
  LsiLock(const LsiLock&) = delete;
  LsiLock& operator=(const LsiLock&) = delete;
};
