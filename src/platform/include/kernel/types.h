// Basic kernel types shared by every part of the kernel interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Supplies the fixed-width integers, page arithmetic, errors encoded as pointers and circular
// lists that other kernel headers build on. A list node sits inside its owner, and container_of
// gets from the node back to that owner.
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef u64 dma_addr_t;
typedef u64 phys_addr_t;
typedef unsigned gfp_t;
typedef int irqreturn_t;

#define GFP_KERNEL 0x10u
#define GFP_ATOMIC 0x20u
#define __GFP_ZERO 0x8000u

#define PAGE_SHIFT 12
#define PAGE_SIZE (1ul << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))

#ifndef container_of
#define container_of(ptr, type, member) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member)))
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

// Error pointers, as the kernel encodes them.
#define MAX_ERRNO 4095
inline void* ERR_PTR(long error) { return reinterpret_cast<void*>(error); }
inline long PTR_ERR(const void* ptr) { return reinterpret_cast<long>(ptr); }
// Codes -4095 to -1 land in the top 4095 addresses: -14 becomes 0xfffffffffffffff2, above the
// limit 0xfffffffffffff001. Null does not count as an error, so test for it separately where it
// can occur.
inline bool IS_ERR(const void* ptr) {
  return reinterpret_cast<unsigned long>(ptr) >= static_cast<unsigned long>(-MAX_ERRNO);
}

// Doubly linked list heads, used by wait queues and by the module.
struct list_head {
  list_head* next;
  list_head* prev;
};
inline void INIT_LIST_HEAD(list_head* l) { l->next = l->prev = l; }
inline bool list_empty(const list_head* l) { return l->next == l; }
inline void list_add_tail(list_head* n, list_head* head) {
  n->prev = head->prev;
  n->next = head;
  head->prev->next = n;
  head->prev = n;
}
inline void list_add(list_head* n, list_head* head) {
  n->next = head->next;
  n->prev = head;
  head->next->prev = n;
  head->next = n;
}
// Leaves e linked to itself, so list_empty(e) holds and a second call changes nothing. The links
// of e must not be null.
inline void list_del_init(list_head* e) {
  e->prev->next = e->next;
  e->next->prev = e->prev;
  INIT_LIST_HEAD(e);
}
