// The I/O path's state: one record shared by the intake of host commands, the
// PARSE and CMPLT tasks, the request pools, the drive queues, the command
// timeouts and the background work. It has no operations of its own: each
// owner fills its part at start-up and the users read and write the fields
// directly.
//
// Locking: the host-request queue and the two free lists have spinlocks of
// their own; the retry, ready, completion, deferred-free and timeout lists and
// the wake flags change under the global lock; the counters change by atomic
// increments and decrements and may be read without a lock; the one-byte
// switches are written by commands and the console and read without a lock.
#pragma once

#include "kernel/types.h"
#include "os/os.h"

struct listbuff;
struct logical_request;
struct physical_request;

constexpr u32 IO_PATH_UNITS = 64;     // logical-volume slots
constexpr u32 IO_PATH_ADAPTERS = 2;   // drive adapters

// Bits of io_path_vars::run_state.
enum io_path_run_state : u8 {
  IO_PATH_STOPPING = 0x10,  // the stop sequence runs: new host commands go straight back
};

// A spinlock record in the free state, so that the record is usable before
// its owner initialises it at start-up.
#define IO_PATH_FREE_LOCK {1, OS_SPINLOCK_NO_OWNER, 0, 0, {}, 0}

struct io_path_vars {
  // --- The PARSE task and the host-request queue ---------------------------
  u32 parse_events;              // the PARSE task's event-group number (slot 0)
  listbuff* host_queue_head;     // accepted host commands, linked through their next pointer:
  listbuff* host_queue_tail;     //   appended by the CISS intake, popped by the PARSE task
  OS_spinlock host_queue_lock = IO_PATH_FREE_LOCK;  // the queue and the intake's free stack
  u32 parse_wake;                // set by whoever sets slot 0 when clear; cleared by PARSE on an empty queue
  u32 validate_command_lists;    // controller parameter: check host command lists strictly
  u32 cmds;                      // host commands accepted and not yet answered (atomic)
  u32 cmds_completed;            // host commands answered (atomic)
  u32 logical_io_start_time;     // timer value when cmds last rose from 0
  u8 run_state;                  // IO_PATH_STOPPING while the firmware stops
  u8 pending_unit_attention;     // report pending unit attentions (copied from the CISS table)
  u8 queue_attribute;            // honour the command list's task attribute

  logical_request* retry_head;   // logical requests waiting for a retry (retry link)
  logical_request* retry_tail;
  logical_request* ready_head;   // logical requests queued for the PARSE task (dispatch link)
  logical_request* ready_tail;
  u32 ready_count;               // requests on the ready list

  // --- Host I/O counts -----------------------------------------------------
  u32 diags_options;             // diagnostics and behaviour option bits
  u32 logical_io_submitted;      // logical requests started by the PARSE task
  u32 logical_io_completed;      // logical requests answered
  u32 active_host_read_count;    // host reads in progress (atomic)
  u32 host_reads_idle_time;      // low-precision timer when active_host_read_count last fell to 0
  u32 first_write_seen;          // 0 until the first volume write after start-up
  u32 active_write_thru_count;   // host writes in progress (atomic)
  u32 unit_host_requests[IO_PATH_UNITS];  // host reads and writes in progress per unit (atomic)

  // --- Volume flags ----------------------------------------------------------
  u8 host_io_seen;               // volume I/O seen since the background task last looked
  u8 volumes_offline;            // configuration commands change the volumes: volume I/O refused
  u8 expand_running;             // a volume expansion runs
  u8 expand_needed;              // the expand list is not empty
  u8 use_request_logical_data;   // volume I/O takes its logical data from the request
  u8 io_frozen;                  // the drive adapter froze its I/O
  u8 logical_io_block;           // logical I/O blocked (drive LEDs show no predictive failure)
  u8 data_trapped;               // dirty data held for volumes that are not available
  u8 adapter_restart_pending;    // a drive-adapter restart is pending
  u8 host_cache_memory_busy;     // the cache memory in host memory (memory_module 2) is taken:
                                 //   drive-firmware pieces are refused meanwhile

  // --- Request pools -------------------------------------------------------
  logical_request* logical_pool;  // head of the free logical requests
  OS_spinlock logical_pool_lock = IO_PATH_FREE_LOCK;
  physical_request* physical_pool;  // head of the free physical requests
  OS_spinlock physical_pool_lock = IO_PATH_FREE_LOCK;

  // --- Drive commands --------------------------------------------------------
  physical_request* timeout_head;  // requests with a timeout, by expiry (prev_outst/next_outst)
  physical_request* timeout_tail;
  u32 physicals_outstanding;       // sent to drives and not completed (atomic)
  u32 adapter_outstanding[IO_PATH_ADAPTERS];  // the same per adapter (atomic)

  // --- The CMPLT task --------------------------------------------------------
  u32 complete_events;            // the CMPLT task's event-group number (slot 4)
  u32 complete_wake;              // set by whoever sets slot 4 when clear; cleared by CMPLT
  physical_request* complete_head;  // physical requests for the CMPLT task (next_complete)
  physical_request* complete_tail;
  void* deferred_free_lpram_head;   // pool-0 blocks for CMPLT to free, linked through their first word

  // --- Switches --------------------------------------------------------------
  u8 lreq_logging;               // logical request log and start timestamps
  u8 preq_logging;               // physical request log
  u8 dma_logging;                // DMA log
  u8 console_logging;            // a further logging switch of the console
  u8 pms_running;                // performance statistics are gathered
  u8 driver_disabled;            // only internal commands of PAL_EVENT and ERROR reach the drives
  u8 disable_elevator;           // drive requests bypass the elevator order
  u8 encryption;                 // volume state comes from the encryption pseudo state
  u32 elevator_setting;          // the elevator's sweep limit (50 at start-up)
  u8 nvram_option;               // bit 3 of local non-volatile byte 332, read by parsing
  u8 artificial_failure_mode;    // fault injection on completions is armed
};

#undef IO_PATH_FREE_LOCK

extern io_path_vars IoPathVars;
