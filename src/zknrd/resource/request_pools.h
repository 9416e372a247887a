// The two fixed pools of request records, made once at start-up from pool 0:
// 1036 logical requests (eight of them reserved, one per task) and 1127
// physical requests. A task that finds a pool empty waits in the pool's
// eight-entry ring and is woken by a free.
#pragma once

#include "kernel/types.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"

constexpr u32 THREAD_LOGICAL_COUNT = 8;

extern logical_request* logical_pool_start;
extern physical_request* physical_pool_start;
// Logical requests reserved at start-up, by task number (entry 7 spare).
extern logical_request* thread_logical[THREAD_LOGICAL_COUNT];
extern u32 stall_id_lr[8];
extern u32 stall_lr_fifo_in;
extern u32 stall_lr_fifo_out;
extern u32 stall_id_pr[8];
extern u32 stall_pr_fifo_in;
extern u32 stall_pr_fifo_out;
// Times an allocation waited; alloc_logical_stall_c2 counts the further
// waits of a woken task that found the pool empty again.
extern u32 alloc_logical_stall_cnt;
extern u32 alloc_logical_stall_c2;
extern u32 alloc_physical_stall_cnt;

// 0, or all ones when the pool's block cannot be had.
int init_logical_request_pool(void);
int init_physical_request_pool(void);
// Wait while the pool is empty (call from a task then); never null.
logical_request* alloc_logical_request(void);
void free_logical_request(logical_request* request);
physical_request* alloc_physical_request(void);
void free_physical_request(physical_request* request);
// A pooled physical request with nothing of its last use: every field zero
// (no outcome, links, stripe, retry counts or transfer), its transfer on its
// inline list. Waits as alloc_physical_request does; never null.
physical_request* alloc_clean_physical_request(void);
// Clears what a request's last use left as its answer (driver status,
// adapter error, SCSI status, residual and sense), which the checks after a
// send would otherwise read as the new command's. For a request kept
// across uses, before each send.
void clear_physical_outcome(physical_request* request);
// For start-up code: takes a record without waiting; an empty pool is a lockup.
physical_request* alloc_physical_startup(void);
logical_request* get_thread_logical(void);
void free_logical_sg(logical_request* request);
void sanitize_physical(physical_request* request);
u32 logical_requests_available(void);
u32 physical_requests_available(void);
// Position in the free list counted from 1, or 0 when the record is in use.
u32 logical_request_is_free(const logical_request* request);
u32 physical_request_is_free(const physical_request* request);
void show_logical_request_pool(void);
void show_physical_request_pool(void);
// mode 0: every record ever used; 1: those in use. flag 0: check that the
// descriptors' byte counts add up to the block count.
void check_logicals(u32 mode, u32 flag);
