// Periodic sampling: the management processor leaves one CISS command list
// at a time in a mailbox in host memory and hands the mailbox over through
// an ownership word; the controller polls that word, fetches the command
// when the word names its PCI slot, runs it like any CISS command and
// answers by writing the error information back, which returns the
// mailbox.
//
// Locking: the stage, flags and times change under the global lock (taken
// when the caller does not hold it); the fetches complete in the DMA
// completion's context, the answer in the completion path.
#pragma once

#include "kernel/types.h"

struct listbuff;
struct logical_request;
struct physical_request;
struct CommandList_struct;

constexpr u32 PS_MAILBOX_OFFSET = 32;      // into the option ROM's region
constexpr u32 PS_COMMAND_BYTES = 68;       // the command list the mailbox holds
constexpr u32 PS_OWNERSHIP_OFFSET = 76;    // the ownership word, in the mailbox
constexpr u32 PS_RECORD_BYTES = 332;
constexpr u32 PS_COMMAND_LIST_BYTES = 1088;
constexpr u32 PS_CFG_FETCHING = 0x17F0001;
constexpr u32 PS_CFG_OFF = 0x17F0000;
constexpr u32 PS_LONG_HOLD_TICKS = 11999;

struct periodic_sampling_state {
  listbuff* orlin_cmd_parent;
  physical_request* dma_request;
  void* orlin_host_virt_addr;
  CommandList_struct* orlin_cmd;
  u32* ownership_buffer;
  u64 host_address;
  u64 ownership_address;
  u32 ownership;
  u32 periodic_sampling_control;
  u32 bkgnd_sampling_control;
  u32 orlin_command_fetch_stage;
  u32 orlin_command_fetch_interval;
  u32 ownership_start;
  u32 last_orlin_command_fetch_time;
  u32 last_flush_command_time;
  u32 last_completion_time;
  u32 debug_prev_owner_change_time;
  u32 debug_prev_owner;
  u32 debug_prev_sample_interval;
  u8 is_owner;
  u8 debug_is_owner_timeout;
  u8 orlin_command_outstanding;
  u8 flush_command_outstanding;
  u8 busy;
};
extern periodic_sampling_state ps;
// Consecutive answers that could not be returned, and long-ownership
// counts of the current ownership.
extern u32 ps_return_failures;
extern u32 ps_long_ownership_count;

// The mapped region the option ROM handed over, or null.
extern void* periodic_sampling_host_address;

// The interval word (1/256 s) in 10 ms ticks.
u32 periodic_sampling_ticks(u32 control);

void drvr_initiate_periodic_sampling(void);
// From the option ROM's set-up (no request) and from the sampling command.
void periodic_sampling_configure(u32 control, logical_request* request);
void check_for_orlin_command(void);
void period_sampling_ownership_fetch_complete(void);
void periodic_sampling_command_fetch_complete(void);
// The mailbox's command finished (notify_completion).
void period_sampling_command_complete(void);
void periodic_sampling_reset_timer(void);
// The black-box section of a sampling command's reply (fill_bb_data with
// the command's control word). A command from the mailbox whose answer
// could not be returned keeps what it drained: the next one from the
// mailbox sends that again instead of draining more.
void periodic_sampling_fill_bb_data(const logical_request* request, u8* section, u8* buffer_start, u32 buffer_size,
                                    u32 control);
// The host's periodic-sampling word of the configuration table (byte 116).
void periodic_sampling_cfgtable_updated(u32 value);
void cli_show_orlin(void);
