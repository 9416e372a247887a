// The module heap and virtual memory. All of it lives in the simulated
// physical RAM, so every pointer handed out has a physical address.
#pragma once

#include "kernel/types.h"

// Module heap: grows from heap_initial up to heap_max, refuses beyond.
void* vmklnx_kmalloc(size_t size, gfp_t flags);
void vmklnx_kfree(const void* ptr);
inline void* kmalloc(size_t size, gfp_t flags) { return vmklnx_kmalloc(size, flags); }
inline void* kzalloc(size_t size, gfp_t flags) { return vmklnx_kmalloc(size, flags | __GFP_ZERO); }
inline void kfree(const void* ptr) { vmklnx_kfree(ptr); }

#define PAGE_KERNEL 0x63u
typedef unsigned pgprot_t;

void* __vmalloc(unsigned long size, gfp_t flags, pgprot_t prot);
void* vmalloc(unsigned long size);
void vfree(const void* addr);
