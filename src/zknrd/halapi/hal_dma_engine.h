// The cache module's DMA engine itself: a pool of 2048 command descriptors
// (CDBs) chained in hardware, the completion queue of 2048 entries with its
// phase bit, and the engine's side of each operation of hal_dma.h. The
// engine exists once HAL_API_DMA_Init found the module's DMA window; until
// then (and without a module) every operation runs on the processor.
//
// The pool, the chain and the queue change under the global lock; every
// entry here takes it when the caller does not hold it.
#pragma once

#include "halapi/hal_dma.h"
#include "kernel/types.h"

constexpr u32 DMA_CDB_BYTES = 192;
constexpr u32 DMA_CDB_COUNT = 2048;
constexpr u32 DMA_COMPLETION_Q_BYTES = 16384;

// One pool entry: the CDB as the engine reads it, then the driver's fields.
struct dma_cdb {
  u8 cdb[DMA_CDB_BYTES];
  hal_status_record* record;  // the operation's completion record
  u32 phys_low, phys_high;    // the entry's own bus address
  dma_cdb* previous;          // the CDB last in the chain when this one was sent
  dma_sg_entry* sg_buffer;    // lists copied for this CDB (pool 1), or null
};
static_assert(sizeof(dma_cdb) == 224 && sizeof(dma_cdb) % 32 == 0);

// CDB bytes.
enum dma_opcode : u8 {
  DMA_OPC_NOP = 0x00,
  DMA_OPC_MOVE = 0x01,
  DMA_OPC_MULTICAST_MOVE = 0x05,
  DMA_OPC_PATTERN_CHECK = 0x40,
  DMA_OPC_PATTERN_FILL = 0x50,
  DMA_OPC_XOR = 0x60,
  DMA_OPC_MULTICAST_XOR = 0x68,
  DMA_OPC_LFSR_CHECK = 0x83,
  DMA_OPC_LFSR_FILL = 0x84,
};
constexpr u8 DMA_SPACE_HOST = 0, DMA_SPACE_MODULE = 2;
constexpr u8 DMA_DESC_LAST = 0x40, DMA_DESC_LIST = 0x80;

// Window 3 registers.
constexpr u32 DMA_REG_FIRST_LOW = 0x00, DMA_REG_FIRST_HIGH = 0x04, DMA_REG_CDB_SIZE = 0x10,
              DMA_REG_QUEUE_LOW = 0x18, DMA_REG_QUEUE_HIGH = 0x1C, DMA_REG_QUEUE_SIZE = 0x20, DMA_REG_DOORBELL = 0x2C;

extern dma_cdb* CDBPool[DMA_CDB_COUNT];
extern u32 CDBFreeCount;
extern u32 QDepth;  // CDBs sent and not yet completed
extern dma_cdb* last_cdb;
extern u64* completion_q_virt_start_addr;
extern u64* last_completion_q_virt_ptr;
extern u32 curr_dma_pass;

// 1 when the engine takes operations.
int HAL_DMA_engine_ready(void);
// Builds the pool and the queue and programs the engine. 1 when the module
// has no DMA window, else 0. The outputs are zeroed (the XOR window and the
// tag tables are not used).
int HAL_API_DMA_Init(u32 id, u32* xor_address, u8* multiplier_shift, void* table1, void* table2, void* table3);
// A zeroed CDB from the pool (waits while the pool is empty).
dma_cdb* HAL_DMA_Get_Init_CDB(void);
// Chains the CDB onto the engine.
void HAL_DMA_SendRequest(dma_cdb* cdb);
// Takes every entry the engine has completed and finishes its operation
// (runs completion functions). Called from the module's interrupt path and
// by every wait on a completion record.
void HAL_DMA_HWInterrupt(void);
void HAL_DMA_ReturnCompletion(u64 entry);
// Sends one no-operation CDB and waits for it.
void HAL_DMA_Test(void);

// The engine's side of the operations (hal_dma.cpp chooses it). Each
// returns 0 once its work is sent, or counts the record down with the error
// bit when an address has no bus address.
int dma_engine_simple_move(u32 flags, u64 source, u64 destination, u32 length, hal_status_record* record);
int dma_engine_multicast_move(u32 flags, u64 source, u64 destination1, u64 destination2, u32 length,
                              hal_status_record* record);
int dma_engine_sg_move(const dma_cdb_request* request);
int dma_engine_xor_parity(const dma_cdb_request* request);
// Pattern and LFSR fills and checks of module memory.
int dma_engine_fill_check(u8 opcode, bool inverted, u32 flags, u64 first, u64 second, u64 buffer, u32 length,
                          hal_status_record* record);

// The module memory test of the bring-up: the processor reaches the
// metadata range, the engine the module range. 1 when both hold.
int cache_access_test(u8* metadata, u64 module, u32 length);
