// Small helpers of the SAS adapter: register access and the global lock
// taken only when the caller does not hold it (the little-endian fields of
// messages and replies are core/wire.h's).
#pragma once

#include "core/wire.h"
#include "kernel/types.h"
#include "pal/palapi.h"

inline u32 lsi_read(volatile u32* reg) { return PAL_API_ReadRegisterDword(const_cast<u32*>(reg)); }
inline void lsi_write(volatile u32* reg, u32 value) { PAL_API_WriteRegisterDword(const_cast<u32*>(reg), value); }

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
