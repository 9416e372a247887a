// Physical addresses, mappings and register access.
//
// Simulated RAM is one arena whose offsets are physical addresses: the
// translations are arithmetic. Register windows of PCI functions are mapped
// to addresses that fault when touched directly: only readl/writel and
// friends reach them, and those call the device model.
#pragma once

#include "kernel/types.h"

phys_addr_t virt_to_phys(const volatile void* addr);
void* phys_to_virt(phys_addr_t addr);
// Machine addresses are physical addresses here.
u64 vmk_VA2MA(const void* addr);
void* vmk_MA2VA(u64 ma);

#define _PAGE_PWT 0x008ul
#define _PAGE_PCD 0x010ul
#define _PAGE_NX (1ul << 63)

void* ioremap(phys_addr_t offset, unsigned long size);
void* ioremap_nocache(phys_addr_t offset, unsigned long size);
void* __ioremap(phys_addr_t offset, unsigned long size, unsigned long flags);
void iounmap(volatile void* addr);

u8 readb(const volatile void* addr);
u16 readw(const volatile void* addr);
u32 readl(const volatile void* addr);
u64 readq(const volatile void* addr);
void writeb(u8 value, volatile void* addr);
void writew(u16 value, volatile void* addr);
void writel(u32 value, volatile void* addr);
void writeq(u64 value, volatile void* addr);

// Pages of simulated RAM and mapping them into one contiguous range.
struct page;
struct page* virt_to_page(const void* addr);
struct page* pfn_to_page(unsigned long pfn);
unsigned long page_to_pfn(const struct page* page);
void* page_address(const struct page* page);
#define VM_MAP 0x4u
void* vmap(struct page** pages, unsigned int count, unsigned long flags, unsigned prot);
void vunmap(const void* addr);
