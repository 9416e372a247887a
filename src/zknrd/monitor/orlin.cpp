// Periodic sampling of the management processor's commands: the polled
// mailbox, the fetch of its command, the answer that hands it back, and the
// alerts of an ownership held too long.
#include "bkgnd/bkgnd.h"
#include "bkgnd/bkgnd_services.h"
#include "bmic/cache_commands.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/ciss.h"
#include "halapi/hal_api.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "kernel/vmk.h"
#include "monitor/black_box.h"
#include "monitor/engine_services.h"
#include "monitor/flush_notices.h"
#include "monitor/perf_stats.h"
#include "monitor/sampling.h"
#include "os/os.h"
#include "resource/dump.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "tasks/io_path.h"

// Polls a mailbox in host memory by DMA and runs the command found there through the controller's
// normal command entry. check_for_orlin_command and the DMA completions step ps through stages: 0
// waits out the interval, 1 reads the ownership word, 2 has found the mailbox to be this
// controller's, 3 reads the command. The command then counts as outstanding, which blocks further
// polls until period_sampling_command_complete has tried to send the answer and hand the mailbox
// back. Nothing is polled before periodic_sampling_configure has set an interval and made the
// records. A cache flush under way also holds polling off.
periodic_sampling_state ps;
u32 ps_return_failures;
u32 ps_long_ownership_count;
void* periodic_sampling_host_address;
u32 sampling_flushes_received, sampling_flushes_completed;
u32 sampling_flush_received_action, sampling_flush_completed_action;

namespace {

constexpr u32 kOptromAddress = 32, kOptromSize = 40, kOptromControl = 44;
constexpr u32 kDmaFromHost = 1026;  // a host address to firmware memory
constexpr u32 kXferToHost = 1025;
constexpr u32 kRecordAlignment = 32;
constexpr u32 kTagLow = 0x712A5, kTagHigh = 0xBADCC0DE;
constexpr u32 kAnswerWithoutSense = 16;
constexpr u8 kOwnerSwapped = 8;  // the error record's word that returns the mailbox
static_assert(sizeof(listbuff) <= PS_RECORD_BYTES);
static_assert(sizeof(CommandList_struct) <= PS_COMMAND_LIST_BYTES);

// The black-box section the mailbox's last sampling command carried: what
// it drained is the management processor's only once the answer went back.
// Until then it is kept and sent again, in place of new records, by the
// next sampling command from the mailbox.
constexpr u32 kBlackBoxSectionMax = 4 + 4096;
// Holds a whole section as it was sent: a 4-byte length that counts itself, then up to 4096 bytes
// of data.
u8 bb_unanswered[kBlackBoxSectionMax];
u32 bb_unanswered_length;  // 0: nothing waits for its answer
bool bb_in_answer;         // the command under way carries bb_unanswered

// Takes the global lock unless this thread holds it; says whether it took it.
bool take_lock() {
  // Interrupts already off are read as the lock being held, so these functions can be called with
  // or without it.
  if (!OS_interrupt_status_get()) return false;
  OS_int_global_disable();
  return true;
}
// Pass the result of the matching take_lock: a nested call got false, and the lock stays with the
// outer holder.
void give_lock(bool taken) {
  if (taken) OS_int_global_enable();
}

u32 hi(u64 v) { return static_cast<u32>(v >> 32); }
u32 lo(u64 v) { return static_cast<u32>(v); }

// Copies the word out bytewise, so the handover data needs no alignment; without a handover it
// reads as 0.
u32 optrom_word(u32 at) {
  if (!option_rom_handover) return 0;
  u32 v;
  vmk_Memcpy(&v, option_rom_handover + at, 4);
  return v;
}

void set_cfg_words(u32 word28, u32 word29) {
  if (!HAL_cfg_table) return;
  HAL_cfg_table->PeriodicSamplingCaps = word28;
  HAL_cfg_table->PeriodicSamplingHost = word29;
}

void print_interval(u32 ticks) {
  // A tick is 10 ms: 150 ticks make 1500 ms, printed as 1.500 seconds.
  u32 ms = ticks * 10;
  UART_Print("Orlin command polling interval=%u.%03u seconds, hostaddr=0x%X%08X.\n", ms / 1000, ms % 1000,
             hi(ps.host_address), lo(ps.host_address));
}

// The mailbox's address as the command record carries it.
void record_mailbox(listbuff* record, u64 address) {
  record->cl_addr_low = lo(address);
  record->cl_addr_high = hi(address);
}

// The record and buffers of the fetched commands, made once.
bool allocate_records() {
  // orlin_cmd_parent doubles as the mark that the records exist, so a second call allocates
  // nothing.
  if (ps.orlin_cmd_parent) return true;
  auto* record = static_cast<listbuff*>(mem_alloc_aligned(MEM_POOL_SHRAM, 1, PS_RECORD_BYTES, kRecordAlignment));
  physical_request* request = alloc_physical_request();
  auto* owner = static_cast<u32*>(__mem_alloc(MEM_POOL_SHRAM, 1, 4));
  if (!record || !request || !owner) {
    UART_Print("Unable to allocate memory for Orlin command\n");
    return false;
  }
  auto* command = static_cast<CommandList_struct*>(__mem_alloc(MEM_POOL_SHRAM, 1, PS_COMMAND_LIST_BYTES));
  if (!command) {
    UART_Print("Unable to allocate CommandList_struct for Orlin command\n");
    return false;
  }
  vmk_Memset(record, 0, PS_RECORD_BYTES);
  vmk_Memset(owner, 0, 4);
  vmk_Memset(command, 0, PS_COMMAND_LIST_BYTES);
  command->TagLower = kTagLow;
  command->TagUpper = kTagHigh;
  record->command = command;
  ps.dma_request = request;
  ps.ownership_buffer = owner;
  ps.orlin_cmd = command;
  // Set after the other pointers, because the rest of the code takes a non-null orlin_cmd_parent
  // to mean that all of them are usable.
  ps.orlin_cmd_parent = record;
  return true;
}

// The zeroing also wipes the tags and the link from the record to its command, so both are put
// back before the next fetch.
void clear_records() {
  vmk_Memset(ps.orlin_cmd_parent, 0, PS_RECORD_BYTES);
  vmk_Memset(ps.orlin_cmd, 0, PS_COMMAND_LIST_BYTES);
  ps.orlin_cmd->TagLower = kTagLow;
  ps.orlin_cmd->TagUpper = kTagHigh;
  ps.orlin_cmd_parent->command = ps.orlin_cmd;
}

// The one physical request lends its status record to both kinds of fetch, so only one DMA may be
// under way at a time.
hal_status_record* dma_record() { return &ps.dma_request->wcxc_transfer_status; }

// The DMA completion's owner function: the fetch under way ends.
void fetch_done(void*) {
  if (dma_record()->status) {
    // Nothing was read: the next poll starts again.
    if (!ps.orlin_command_outstanding) ps.last_orlin_command_fetch_time = OS_time_get();
    // A failed command fetch also returns to stage 0: ownership is read afresh before the command
    // is tried again.
    ps.orlin_command_fetch_stage = 0;
    return;
  }
  // Both fetches share this callback, and the stage tells which one ended. At any other stage the
  // completion is ignored.
  if (ps.orlin_command_fetch_stage == 1)
    period_sampling_ownership_fetch_complete();
  else if (ps.orlin_command_fetch_stage == 3)
    periodic_sampling_command_fetch_complete();
}

bool start_fetch(u64 from, void* to, u32 length) {
  hal_status_record* r = dma_record();
  // Cleared first, or fetch_done could take the failure of an earlier transfer for this one's.
  r->status = 0;
  r->sequence_count = 1;
  // The callback is in place before the move starts, since the completion may come at once. The
  // result is true when the move was accepted, not when it has finished.
  SetDMACallback(fetch_done, ps.dma_request, DMA_CALLBACK_PHYSICAL);
  return HAL_API_DMA_SimpleMove(kDmaFromHost, from, reinterpret_cast<uintptr_t>(to), length,
                                reinterpret_cast<dma_completion_record*>(r)) == 0;
}

}  // namespace

// The low 16 bits are the interval in 1/256 seconds, and a second has 100 ticks: 256 gives 100
// ticks, 128 gives 50, and 2 gives 0, raised to 1. The largest, 65535, gives 25599, so nothing
// overflows. The upper bits are ignored here.
u32 periodic_sampling_ticks(u32 control) {
  u32 v = control & 0xFFFF;
  if (v == 0) return 0;
  // Any word above 0 polls: (2 x 100) >> 8 would be 0 ticks.
  u32 ticks = (v * 100) >> 8;
  return ticks ? ticks : 1;
}

void drvr_initiate_periodic_sampling(void) {
  if (!periodic_sampling_host_address || !option_rom_handover) {
    UART_Print("Orlin command polling not yet turned ON by Option ROM!\n");
    return;
  }
  u64 phys;
  vmk_Memcpy(&phys, option_rom_handover + kOptromAddress, 8);
  u32 size = optrom_word(kOptromSize), control = optrom_word(kOptromControl);
  UART_Print("Configuring Orlin periodic sampling:\n");
  UART_Print("   orlin_mem_phys=0x%llx, virt=0x%p, size=0x%x psc=0x%x\n", static_cast<unsigned long long>(phys),
             periodic_sampling_host_address, size, control);
  {
    // The guard's scope ends before the call to periodic_sampling_configure, which may allocate
    // and wants the lock free for that.
    OS_global_lock_guard g;
    ps.orlin_host_virt_addr = periodic_sampling_host_address;
    ps.host_address = reinterpret_cast<uintptr_t>(periodic_sampling_host_address) + PS_MAILBOX_OFFSET;
    ps.ownership_address = ps.host_address + PS_OWNERSHIP_OFFSET;
  }
  periodic_sampling_configure(control, nullptr);
}

// Starts, changes or stops the polling. With a null request the caller has already put the mailbox
// address into ps; with the mailbox's own command the address comes from that command's record.
void periodic_sampling_configure(u32 control, logical_request* request) {
  // A command that did not come through the mailbox leaves its set-up alone.
  if (request && (!ps.orlin_cmd_parent || request->parent != ps.orlin_cmd_parent)) return;
  bool taken = take_lock();
  u32 old_ticks = ps.orlin_command_fetch_interval;
  // Interval 0 keeps check_for_orlin_command from starting a fetch while the addresses change and
  // while the lock is given up below.
  ps.orlin_command_fetch_interval = 0;
  if (request) {
    const listbuff* record = ps.orlin_cmd_parent;
    // The low two bits are dropped, so the mailbox address is a multiple of 4: a low word of
    // 0x1003 becomes 0x1000.
    u64 address = static_cast<u64>(record->cl_addr_high) << 32 | (record->cl_addr_low & ~3u);
    // Address 0 turns polling off. The interval stays 0, as set above, and the alert is printed
    // after the lock is released.
    if (!address) {
      set_cfg_words(PS_CFG_OFF, 0);
      ps.periodic_sampling_control = 0;
      give_lock(taken);
      sob_alert("PSC: Invalid host address (0x%X%08X), disabling Orlin cmd fetching...\n", hi(address),
                lo(address));
      if (old_ticks) print_interval(0);
      return;
    }
    ps.host_address = address;
    ps.ownership_address = address + PS_OWNERSHIP_OFFSET;
  }
  u32 ticks = periodic_sampling_ticks(control);
  if (ticks) {
    bool first = !ps.orlin_cmd_parent;
    // Allocation runs without the lock if this call took it. If the caller held it already,
    // give_lock does nothing and the caller's lock stays held throughout.
    give_lock(taken);
    bool made = allocate_records();
    taken = take_lock();
    if (!made) {
      // Only a first set-up can get here, since existing records make allocate_records succeed.
      // With orlin_cmd_parent still null, no poll starts even though the interval is set below.
      ps.host_address = 0;
      ps.ownership_address = 0;
    } else {
      // Records just made are already zeroed. When a request is given, the records belong to the
      // command now running and must keep their contents.
      if (!request && !first) clear_records();
      if (HAL_cfg_table) HAL_cfg_table->PeriodicSamplingCaps = PS_CFG_FETCHING;
      record_mailbox(ps.orlin_cmd_parent, ps.host_address);
    }
  } else if (HAL_cfg_table) {
    HAL_cfg_table->PeriodicSamplingCaps = PS_CFG_OFF;
  }
  // These bits add up over several set-ups until ps_clear_bkgnd_sampling_control drops them, while
  // periodic_sampling_control holds just the latest word.
  ps.bkgnd_sampling_control |= control;
  ps.periodic_sampling_control = control;
  if (HAL_cfg_table) HAL_cfg_table->PeriodicSamplingHost = control & 0xFFFF;
  ps.orlin_command_fetch_interval = ticks;
  give_lock(taken);
  if (ticks != old_ticks) print_interval(ticks);
}

// Takes at most one step per call and never waits: stage 0 starts the ownership read once the
// interval is over, stage 2 starts the command read. At stages 1 and 3 a DMA is under way and its
// completion moves things on.
void check_for_orlin_command(void) {
  bool taken = take_lock();
  if (host_background_paused || !ps.orlin_command_fetch_interval || !ps.orlin_cmd_parent ||
      ps.orlin_command_outstanding || ps.flush_command_outstanding || reset_command_pending || ps.busy) {
    give_lock(taken);
    return;
  }
  // Turns away a nested call that arrives while a fetch is being started.
  ps.busy = 1;
  u32 now = OS_time_get();
  if (ps.orlin_command_fetch_stage == 0) {
    if (now - ps.last_orlin_command_fetch_time >= ps.orlin_command_fetch_interval) {
      // The stage changes before the DMA starts, because a completion that finds another stage is
      // dropped.
      ps.orlin_command_fetch_stage = 1;
      u64 from = ps.ownership_address;
      if (!start_fetch(from, ps.ownership_buffer, 4)) {
        // A fetch that could not start waits a full interval before the next try, which also
        // limits how often the message is printed.
        if (!ps.orlin_command_outstanding) ps.last_orlin_command_fetch_time = now;
        ps.orlin_command_fetch_stage = 0;
        UART_Print("DMA fetch of shared memory ownership (hostaddr=0x%X_%08X)\n", hi(from), lo(from));
      }
    }
  } else if (ps.orlin_command_fetch_stage == 2) {
    ps.orlin_command_fetch_stage = 3;
    u64 from = ps.host_address;
    if (!start_fetch(from, ps.orlin_cmd, PS_COMMAND_BYTES)) {
      // Ownership is already known, so the command fetch alone is tried again at the next call,
      // without waiting for the interval.
      ps.orlin_command_fetch_stage = 2;
      UART_Print("DMA fetch of Orlin command from host failed (hostaddr=0x%X_%08X, bytes=0x%X)\n", hi(from), lo(from),
                 PS_COMMAND_BYTES);
    }
  }
  ps.busy = 0;
  give_lock(taken);
}

// Judges the ownership word just read: its low half names the owner, and a match with this
// controller's slot opens the way to the command fetch. The rest only reports ownerships held too
// long.
void period_sampling_ownership_fetch_complete(void) {
  bool taken = take_lock();
  if (ps.orlin_command_fetch_stage != 1) {
    give_lock(taken);
    return;
  }
  u32 now = OS_time_get();
  ps.ownership = *ps.ownership_buffer;
  const u32 owner = ps.ownership & 0xFFFF;
  const u32 slot = bb_pci_slot();
  // The unsigned difference survives a wrap of the tick counter: from 0xFFFFFFFB to 5 is 10 ticks.
  // It measures how long another owner has held the mailbox without change.
  const u32 elapsed = now - ps.debug_prev_owner_change_time;
  const bool same_interval = ps.orlin_command_fetch_interval == ps.debug_prev_sample_interval;
  const bool same_owner = owner == ps.debug_prev_owner;
  const u32 previous = ps.debug_prev_owner;
  if (same_interval && elapsed > PS_LONG_HOLD_TICKS && !ps.debug_is_owner_timeout) {
    if (same_owner && owner != slot) {
      sob_alert("Ownership of shared memory with Orlin has been held for %u sec by owner 0x%X\n", elapsed / 100,
                owner);
      // One alert per hold: the flag silences later samples until the hold is seen to end below.
      ps.debug_is_owner_timeout = 1;
    } else if (!same_owner) {
      sob_alert("Ownership of shared memory with Orlin was held for %u sec by owner 0x%X, new owner = 0x%0X\n",
                elapsed / 100, previous, owner);
    }
  }
  // The clock keeps running only while the same other owner is seen at an unchanged interval. A
  // new owner, this controller's own turn or a new interval restarts it.
  if (!(owner != slot && same_owner && same_interval)) {
    if (ps.debug_is_owner_timeout)
      sob_info("Ownership of shared memory with Orlin has finally been released after %u sec by owner 0x%X, new "
               "owner = 0x%X\n",
               elapsed / 100, previous, owner);
    ps.debug_is_owner_timeout = 0;
    ps.debug_prev_owner_change_time = now;
  }
  ps.debug_prev_owner = owner;
  ps.debug_prev_sample_interval = ps.orlin_command_fetch_interval;
  if (owner == slot) {
    // The start time is taken once per ownership. A command fetched again because its answer could
    // not be returned keeps the first time, so the hold is measured in full.
    if (!ps.is_owner) {
      ps.is_owner = 1;
      ps.ownership_start = now;
      ps_long_ownership_count = 0;
    } else if (now - ps.ownership_start > PS_LONG_HOLD_TICKS) {
      // Counts every sample beyond the limit but alerts at the first; a new ownership sets the
      // count back to 0.
      if (ps_long_ownership_count++ == 0)
        sob_alert("Ownership of shared memory with Orlin has been held for %u sec by this controller\n",
                  (now - ps.ownership_start) / 100);
    }
    ps.orlin_command_fetch_stage = 2;
  } else {
    if (!ps.orlin_command_outstanding) ps.last_orlin_command_fetch_time = now;
    ps.orlin_command_fetch_stage = 0;
  }
  give_lock(taken);
}

void periodic_sampling_command_fetch_complete(void) {
  bool taken = take_lock();
  if (ps.orlin_command_fetch_stage != 3) {
    give_lock(taken);
    return;
  }
  // Set before the command is handed over, so that no poll can fetch into the same record while it
  // runs.
  ps.orlin_command_outstanding = 1;
  pms_management_command_begun();
  ps.orlin_cmd_parent->command = ps.orlin_cmd;
  // The record carries the current mailbox address, which periodic_sampling_configure reads back
  // if this command sets up the sampling.
  record_mailbox(ps.orlin_cmd_parent, ps.host_address);
  OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  HAL_CO_CISS_NewCommand(ps.orlin_cmd_parent);
  OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
  ps.orlin_command_fetch_stage = 0;
  give_lock(taken);
}

// Ends the mailbox's command: puts the returned ownership into the error record, sends that record
// to the host as the answer, then reopens polling.
void period_sampling_command_complete(void) {
  listbuff* record = ps.orlin_cmd_parent;
  ErrorInfo_struct* e = &record->error;
  const CommandList_struct* c = record->command;
  // Exchanging the halves gives the mailbox back: 0x00020005, read as owned by slot 5, is returned
  // as 0x00050002, so the low half names the other side.
  const u32 swapped = ps.ownership >> 16 | ps.ownership << 16;
  vmk_Memcpy(e->MoreErrInfo + (kOwnerSwapped - 8), &swapped, 4);
  const u64 reply = c->ErrDescAddr;
  const u32 length = c->ErrDescLen;
  const u32 cmd = c->CDB[6];
  u32 now = OS_time_get();
  bool delivered = false;
  // Neither 0 nor all ones is a usable length, so nothing is sent and the mailbox remains this
  // controller's. Repeated failures are counted, but only the first raises an alert.
  if (length == 0 || length == 0xFFFFFFFFu) {
    if (ps_return_failures++ == 0)
      sob_alert("Problem returning shared memory ownership to Orlin, host address=0x%X%08X, XferLen=%u, cmd=0x%X\n",
                hi(reply), lo(reply), length, cmd);
  } else {
    // Without sense data 16 bytes are enough, and they include the ownership word at byte 8. With
    // sense data the host's whole length is used, cut to the size of the record: a length of 48
    // sends 16 bytes without sense and 48 with it, if the record is that long.
    u32 n = e->SenseLen == 0 ? kAnswerWithoutSense : length;
    if (n > length) n = length;  // never past the room the host gave
    if (n > sizeof *e) n = sizeof *e;
    ps.last_completion_time = now;
    if (ps.is_owner && now - ps.ownership_start > PS_LONG_HOLD_TICKS)
      sob_alert("Ownership of shared memory with Orlin held for extended time. ownership_time=%u sec, cmd=0x%X\n",
                (now - ps.ownership_start) / 100, cmd);
    if (ps_return_failures) {
      sob_info("Returning ownership of shared memory to Orlin after %u attempts, host address=0x%X%08X, XferLen=%u, "
               "cmd=0x%X\n",
               ps_return_failures, hi(reply), lo(reply), length, cmd);
      ps_return_failures = 0;
    }
    ps.is_owner = 0;
    void* to = reply ? OS_phys_to_virt(reply) : nullptr;
    if (to) {
      HAL_API_Bridge_HostXfer(kXferToHost, to, e, n);
      delivered = true;
    } else
      UART_Print("Orlin reply address 0x%X%08X is not host memory\n", hi(reply), lo(reply));
  }
  // The next poll is an interval after this command's end (the command
  // that ends is the outstanding one), so that an answer that cannot be
  // returned is not run again at every pass.
  bool taken = take_lock();
  ps.last_orlin_command_fetch_time = now;
  ps.orlin_command_fetch_stage = 0;
  // Cleared only after the transfer call, because the next fetch overwrites the command and record
  // the answer was built from.
  ps.orlin_command_outstanding = 0;
  pms_management_command_ended();
  // An answer that went back delivers the black box it carried; one that
  // did not keeps it for the next command.
  if (bb_in_answer && delivered) bb_unanswered_length = 0;
  bb_in_answer = false;
  give_lock(taken);
}

// Writes the black-box section of a reply. A command from the mailbox first gets the section still
// waiting for its answer; other requests get new records and leave the kept copy alone.
void periodic_sampling_fill_bb_data(const logical_request* request, u8* section, u8* buffer_start, u32 buffer_size,
                                    u32 control) {
  const bool mailbox =
      ps.orlin_cmd_parent && request->parent == ps.orlin_cmd_parent && (control & BB_CONTROL_BLACK_BOX) != 0;
  // A section starting at or beyond the buffer's end has room 0; a plain subtraction would wrap to
  // a huge number.
  const u32 room = buffer_size > static_cast<u32>(section - buffer_start)
                       ? buffer_size - static_cast<u32>(section - buffer_start)
                       : 0;
  if (mailbox && bb_unanswered_length) {
    if (bb_unanswered_length <= room) {
      vmk_Memcpy(section, bb_unanswered, bb_unanswered_length);
      OS_global_lock_guard g;
      bb_in_answer = true;
      return;
    }
    UART_Print("Black box data of an unanswered command dropped: %u bytes do not fit the reply\n",
               bb_unanswered_length);
    bb_unanswered_length = 0;
  }
  fill_bb_data(section, buffer_start, buffer_size, control);
  if (!mailbox) return;
  const u32 length = get_le32(section);
  OS_global_lock_guard g;
  // A length of 4 is an empty section and needs no copy; one larger than bb_unanswered is not kept
  // either.
  if (length > 4 && length <= kBlackBoxSectionMax) {
    vmk_Memcpy(bb_unanswered, section, length);
    bb_unanswered_length = length;
  }
  bb_in_answer = true;
}

// Puts the next poll a full interval away. While a command is outstanding the time is left alone,
// since its completion sets it.
void periodic_sampling_reset_timer(void) {
  OS_global_lock_guard g;
  if (!ps.orlin_command_outstanding) ps.last_orlin_command_fetch_time = OS_time_get();
}

void periodic_sampling_cfgtable_updated(u32 value) {
  OS_global_lock_guard g;
  if (!ps.orlin_cmd_parent || (value & 0xFFFF) == (ps.periodic_sampling_control & 0xFFFF)) return;
  // Only the interval half is replaced: 0x00030100 with a value of 0x80 becomes 0x00030080, and
  // polling goes from 100 to 50 ticks. A value of 0 stops it.
  ps.periodic_sampling_control = (ps.periodic_sampling_control & ~0xFFFFu) | (value & 0xFFFF);
  ps.orlin_command_fetch_interval = periodic_sampling_ticks(value);
  if (!ps.orlin_command_outstanding) ps.last_orlin_command_fetch_time = OS_time_get();
}

void periodic_sampling_flush_received(u32 power_action) {
  // The action is stored before the count rises, so a reader that sees the new count does not find
  // the action of an earlier flush.
  __atomic_store_n(&sampling_flush_received_action, power_action, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&sampling_flushes_received, 1, __ATOMIC_SEQ_CST);
  OS_global_lock_guard g;
  ps.flush_command_outstanding = 1;
}

void periodic_sampling_flush_completed(u32 power_action) {
  __atomic_store_n(&sampling_flush_completed_action, power_action, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&sampling_flushes_completed, 1, __ATOMIC_SEQ_CST);
  OS_global_lock_guard g;
  u32 now = OS_time_get();
  // Only a flush that ends more than an interval after the previous one postpones the next poll.
  // Flushes in quick succession would otherwise push it back for ever.
  if (now - ps.last_flush_command_time > ps.orlin_command_fetch_interval && !ps.orlin_command_outstanding)
    ps.last_orlin_command_fetch_time = now;
  ps.last_flush_command_time = now;
  ps.flush_command_outstanding = 0;
}

// What the background task's temperature polls ask of the sampling.
u32 ps_bkgnd_sampling_control(void) { return ps.bkgnd_sampling_control; }
void ps_clear_bkgnd_sampling_control(void) { ps.bkgnd_sampling_control = 0; }
u32 orlin_command_fetch_interval(void) { return ps.orlin_command_fetch_interval; }

namespace {

// Describes one member by name, count, size and offset. Entries written out in full below give
// their own label or size, such as orlin_phys_req for dma_request.
#define PS_FIELD(name) {#name, 1, sizeof(periodic_sampling_state::name), offsetof(periodic_sampling_state, name)}
const field_desc orlin_ps_fields_table[] = {
    PS_FIELD(orlin_cmd_parent),
    {"orlin_phys_req", 1, 8, offsetof(periodic_sampling_state, dma_request)},
    PS_FIELD(orlin_host_virt_addr),
    PS_FIELD(orlin_cmd),
    {"ownership_buffer", 1, 8, offsetof(periodic_sampling_state, ownership_buffer)},
    PS_FIELD(host_address),
    PS_FIELD(ownership_address),
    PS_FIELD(ownership),
    PS_FIELD(periodic_sampling_control),
    PS_FIELD(bkgnd_sampling_control),
    PS_FIELD(orlin_command_fetch_stage),
    PS_FIELD(orlin_command_fetch_interval),
    {"ownership_start", 1, 4, offsetof(periodic_sampling_state, ownership_start)},
    PS_FIELD(last_orlin_command_fetch_time),
    PS_FIELD(last_flush_command_time),
    PS_FIELD(last_completion_time),
    PS_FIELD(debug_prev_owner_change_time),
    PS_FIELD(debug_prev_owner),
    PS_FIELD(debug_prev_sample_interval),
    PS_FIELD(is_owner),
    PS_FIELD(debug_is_owner_timeout),
    PS_FIELD(orlin_command_outstanding),
    PS_FIELD(flush_command_outstanding),
    {"busy", 1, 1, offsetof(periodic_sampling_state, busy)},
    {nullptr, 0, 0, 0},
};
#undef PS_FIELD

}  // namespace

// A const object at namespace scope is private to its source file unless declared extern; this
// pointer makes the otherwise hidden table reachable from outside.
extern const field_desc* const orlin_ps_fields = orlin_ps_fields_table;

// The slot and the current tick count come first, so that the owner and the tick times in the dump
// can be compared with them.
void cli_show_orlin(void) {
  UART_Print("PCI slot = %u, current_time = %u\n", bb_pci_slot(), OS_time_get());
  dump_data_struct(&ps, sizeof ps, orlin_ps_fields, 0, 0);
}
