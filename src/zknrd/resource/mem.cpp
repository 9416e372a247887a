// Stand-in until the memory pools are built: pool 0 only, straight on the
// OS layer's byte pool; no shared or transfer memory.
#include "resource/mem.h"

#include "kernel/vmk.h"
#include "os/os.h"

u8* SHRAM_START;
u8* XRRAM_start;
u32 XRRAM_SZ;
static OS_byte_pool System_Memory;

int MEM_Init(void* first_free) { return OS_byte_pool_create(&System_Memory, "MEM_LPRAM", first_free, 0x1FE8000); }

void* __mem_alloc(u32 pool, u32, u32 size) {
  void* p = nullptr;
  if (pool != MEM_POOL_LPRAM || OS_byte_allocate(&System_Memory, &p, size) != 0) return nullptr;
  return p;
}

void __mem_free(u32, void* address) { OS_byte_free(address); }
void* mem_alloc_aligned(u32 pool, u32 wait, u32 size, u32) { return __mem_alloc(pool, wait, size); }
void mem_free_aligned(u32 pool, void* address) { __mem_free(pool, address); }
int XRRAM_Init(void) { return 0; }
void* XRRAM_Alloc(u32, xrram_descriptor** descriptor, u32) {
  *descriptor = nullptr;
  return nullptr;
}
void XRRAM_Free(xrram_descriptor*) {}
u32 MEM_Avail(u32) { return 0; }
u32 MEM_Largest(u32) { return 0; }
void MEM_Info(void) {}
void MEM_Move(u32, void* destination, const void* source, u32 count) { vmk_Memcpy(destination, source, count); }
void* PAL_CO_AllocMemory(u32, u32 size) { return __mem_alloc(MEM_POOL_LPRAM, 1, size); }
void PAL_CO_FreeMemory(u32, void* address) { __mem_free(MEM_POOL_LPRAM, address); }
int ROM_layout_initialize(void) { return 0; }
void* ROM_layout_get_pointer(u32) { return nullptr; }
