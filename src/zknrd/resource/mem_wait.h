// The eight-entry wait rings of the pools (SHRAM, XRRAM, logical and
// physical requests): task numbers, each with the size it waits for, an in
// and an out index that advance by one and wrap from 7 to 0; in == out is
// empty. Callers hold the pool's spinlock.
//
// A task is in a ring at most once: a task woken by something else than the
// pool (its mailbox is shared with other waits) looks at the pool again and
// must not queue a second time, or the ring could overflow and lose every
// waiter. A task that gets what it waited for leaves the ring.
#pragma once

#include "kernel/types.h"

constexpr u32 MEM_WAIT_RING = 8;
constexpr u32 MEM_WAIT_NONE = 0xFFFFFFFFu;

struct mem_wait_ring {
  u32* ids;
  u32* sizes;  // null when every waiter waits for one record
  u32* in;
  u32* out;
};

inline u32 mem_wait_next(u32 i) { return (i + 1) % MEM_WAIT_RING; }

inline bool mem_wait_empty(const mem_wait_ring& r) { return *r.in == *r.out; }

inline bool mem_wait_contains(const mem_wait_ring& r, u32 id) {
  for (u32 i = *r.out; i != *r.in; i = mem_wait_next(i))
    if (r.ids[i] == id) return true;
  return false;
}

// Appends a task unless it is already queued; false when it is not queued
// (already there, not a task, or the ring is full).
inline bool mem_wait_push(const mem_wait_ring& r, u32 id, u32 size) {
  if (id >= MEM_WAIT_RING || mem_wait_contains(r, id) || mem_wait_next(*r.in) == *r.out) return false;
  r.ids[*r.in] = id;
  if (r.sizes) r.sizes[*r.in] = size;
  *r.in = mem_wait_next(*r.in);
  return true;
}

// Takes the entry at ring position pos out, keeping the order of the rest.
inline void mem_wait_remove_at(const mem_wait_ring& r, u32 pos) {
  for (u32 i = pos; mem_wait_next(i) != *r.in; i = mem_wait_next(i)) {
    r.ids[i] = r.ids[mem_wait_next(i)];
    if (r.sizes) r.sizes[i] = r.sizes[mem_wait_next(i)];
  }
  *r.in = (*r.in + MEM_WAIT_RING - 1) % MEM_WAIT_RING;
}

inline void mem_wait_remove(const mem_wait_ring& r, u32 id) {
  for (u32 i = *r.out; i != *r.in; i = mem_wait_next(i))
    if (r.ids[i] == id) {
      mem_wait_remove_at(r, i);
      return;
    }
}

// Takes the oldest waiter whose size is at most `available` off the ring and
// returns its task number (MEM_WAIT_NONE when none fits). The oldest waiter
// is preferred; a younger one is taken only when the older ones do not fit,
// so a large request at the head does not keep smaller ones waiting on
// memory that is free.
inline u32 mem_wait_take_fitting(const mem_wait_ring& r, u32 available) {
  for (u32 i = *r.out; i != *r.in; i = mem_wait_next(i)) {
    if (r.sizes && r.sizes[i] > available) continue;
    u32 id = r.ids[i];
    mem_wait_remove_at(r, i);
    return id;
  }
  return MEM_WAIT_NONE;
}
