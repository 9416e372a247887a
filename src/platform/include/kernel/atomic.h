// Atomic counters and bit operations on plain memory.
#pragma once

#include "kernel/types.h"

// Gives atomic operations on ordinary integers through the compiler's __atomic builtins. The add,
// subtract, increment and decrement helpers reduce to atomic_add_return or atomic_sub_return,
// while the bit operations turn a bit number into a word index and a mask and work on that one
// word. Loads, stores and updates here are sequentially consistent; the fences at the end order
// the accesses around them.
struct atomic_t {
  int counter;
};
#define ATOMIC_INIT(i) {(i)}

inline int atomic_read(const atomic_t* v) { return __atomic_load_n(&v->counter, __ATOMIC_SEQ_CST); }
inline void atomic_set(atomic_t* v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_SEQ_CST); }
inline int atomic_add_return(int i, atomic_t* v) {
  return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline int atomic_sub_return(int i, atomic_t* v) {
  return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
}
inline void atomic_add(int i, atomic_t* v) { atomic_add_return(i, v); }
inline void atomic_sub(int i, atomic_t* v) { atomic_sub_return(i, v); }
inline void atomic_inc(atomic_t* v) { atomic_add_return(1, v); }
inline void atomic_dec(atomic_t* v) { atomic_sub_return(1, v); }
inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
inline int atomic_dec_return(atomic_t* v) { return atomic_sub_return(1, v); }
// Tests the result of the decrement itself, so when two callers drop a count of 2, exactly one
// gets true. A count already at 0 goes to -1 and gives false.
inline bool atomic_dec_and_test(atomic_t* v) { return atomic_sub_return(1, v) == 0; }
// Returns the value found, whether or not it stored: a failed exchange writes that value into old.
// With counter 5, (5, 7) stores 7 and returns 5, while (4, 7) stores nothing and returns 5, so the
// caller succeeded when the result equals the old it passed.
inline int atomic_cmpxchg(atomic_t* v, int old, int nw) {
  __atomic_compare_exchange_n(&v->counter, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}

// Compare-and-exchange and exchange on any naturally aligned scalar.
template <typename T>
inline T cmpxchg(T* ptr, T old, T nw) {
  __atomic_compare_exchange_n(ptr, &old, nw, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return old;
}
template <typename T>
inline T xchg(T* ptr, T nw) {
  return __atomic_exchange_n(ptr, nw, __ATOMIC_SEQ_CST);
}

#define BITS_PER_LONG 64
// Bit numbers run on across an array of words: bit 70 is bit 6 of word 1.
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BIT_MASK(nr) (1ul << ((nr) % BITS_PER_LONG))

inline void set_bit(unsigned long nr, volatile unsigned long* addr) {
  __atomic_or_fetch(const_cast<unsigned long*>(addr) + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
inline void clear_bit(unsigned long nr, volatile unsigned long* addr) {
  __atomic_and_fetch(const_cast<unsigned long*>(addr) + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
}
// The fetch returns the word from before the change, so of several callers racing to set a clear
// bit only one gets 0.
inline int test_and_set_bit(unsigned long nr, volatile unsigned long* addr) {
  unsigned long old = __atomic_fetch_or(const_cast<unsigned long*>(addr) + BIT_WORD(nr), BIT_MASK(nr),
                                        __ATOMIC_SEQ_CST);
  return (old & BIT_MASK(nr)) != 0;
}
inline int test_and_clear_bit(unsigned long nr, volatile unsigned long* addr) {
  unsigned long old = __atomic_fetch_and(const_cast<unsigned long*>(addr) + BIT_WORD(nr), ~BIT_MASK(nr),
                                         __ATOMIC_SEQ_CST);
  return (old & BIT_MASK(nr)) != 0;
}
inline int test_bit(unsigned long nr, const volatile unsigned long* addr) {
  return (__atomic_load_n(const_cast<const unsigned long*>(addr) + BIT_WORD(nr), __ATOMIC_SEQ_CST) &
          BIT_MASK(nr)) != 0;
}
// First clear bit below size, or size when every bit is set.
unsigned long find_first_zero_bit(const unsigned long* addr, unsigned long size);

#define smp_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
// Neither this nor smp_wmb keeps an earlier store ahead of a later load; that takes smp_mb.
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
// Restrains the compiler only: no instruction is emitted, so the processor may still reorder.
#define barrier() __asm__ __volatile__("" ::: "memory")
