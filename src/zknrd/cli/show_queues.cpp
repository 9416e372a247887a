// The console's queue printers and its "queues" section: the request that
// has waited longest on each list of the I/O path, the write cache's retry
// queues, the units and drives with work in hand and their queues.
#include "bkgnd/expand_services.h"
#include "cache/cache_internal.h"
#include "cli/queue_printers.h"
#include "cli/show_printers.h"
#include "cli/uart.h"
#include "core/ldd.h"
#include "core/drive_params.h"
#include "halapi/ciss.h"
#include "halapi/hal_dma_callback.h"
#include "halapi/hal_timer.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/recover_internal.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/schedule.h"
#include "raid/stripe_lock.h"
#include "resource/cli_break.h"
#include "resource/physical_request.h"
#include "ris/raid_offload.h"
#include "tasks/heartbeat.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"

namespace {

constexpr u32 kNotHostAge = 0x800;      // request_type bit: a host request's arrival is not its age
constexpr u32 kWatchMask = RT_HOST | RT_PRIORITIZED;  // 0x40001
constexpr u32 kAllDrives = 0xFFFFFFFFu;
constexpr u32 kUnitsListed = STRIPE_LOCK_UNITS;
constexpr const char* kRetryNames[4] = {"Fl_Lock", "RA_Lock", "DMALock", "Wrt_RAM"};

// The printers: each walks one list of waiting work and reports the
// request that has waited longest (or, with threshold 1, every request).
// The show command's queue and stripe-lock sections call them with the
// global lock held; they only read.
//
// Ages are LP-timer units (100,000 a second) against the reference time
// `now` and print as seconds with five decimals. The age of a logical
// request: a host request whose host command was stamped at its arrival
// (performance statistics on) is as old as that; another request stamped at
// its start (logical-request logging on) as old as that; any other is 0.
//
// Threshold 1 prints every element with its running depth; any other
// threshold prints at the end of the list only the oldest element, and only
// when its age is at least the threshold and above 0. A non-zero type mask
// passes over (still counting) the elements whose logical request's type
// shares no bit with it, except with threshold 1. Every walk stops at its
// pool's size and then says so once.

// The next element of a list, or null at its end. A null link function
// means the list is its head alone.
using cli_lreq_link = logical_request* (*)(const logical_request* element);
using cli_preq_link = physical_request* (*)(const physical_request* element);

// Age of a logical request against `now`.
u32 cli_logical_request_age(const logical_request* request, u32 now);

void cli_print_oldest_waiting_logical(const char* name, logical_request* head, cli_lreq_link next, u32 now,
                                      u32 type_mask, u32 threshold);
// drive all ones prints each request's own drive. With timeouts (the list
// of outstanding requests) TO is the second the request times out at less
// the current second, else 0.
void cli_print_oldest_waiting_physical(const char* name, u32 drive, physical_request* head, cli_preq_link next,
                                       u32 now, u32 type_mask, u32 threshold, bool timeouts = false);
// The 257 chains of one unit's row of the stripe-lock hash (heads only).
void cli_print_oldest_locked_stripe(const char* name, u32 unit, stripe_lock* const* heads, u32 now, u32 type_mask,
                                    u32 threshold);

u32 seconds(u32 age) { return age / 100000; }
u32 fraction(u32 age) { return age % 100000; }

// The oldest-element bookkeeping of one walk (see the printers above).
template <typename T>
class oldest_walk {
 public:
  oldest_walk(const char* name, u32 limit, u32 now, u32 mask, u32 threshold)
      : name_(name), limit_(limit), now_(now), mask_(mask), threshold_(threshold) {}

  // One element; false ends the walk (the pool's size passed, or a break).
  template <typename Print>
  bool visit(T* element, const logical_request* owner, Print print) {
    if (depth_ == limit_) {
      UART_Print("   *** %s: list longer than its pool\n", name_);
      return false;
    }
    ++depth_;
    if (mask_ && threshold_ != 1 && !(owner && (owner->request_type & mask_))) return true;
    u32 age = cli_logical_request_age(owner, now_);
    if (threshold_ == 1) {
      if (cli_check_break_requested()) return false;
      print(element, depth_, age);
      return true;
    }
    if (age > largest_) {
      largest_ = age;
      candidate_ = element;
    }
    return true;
  }

  template <typename Print>
  void finish(Print print) {
    if (threshold_ == 1 || !candidate_ || largest_ < threshold_) return;
    if (cli_check_break_requested()) return;
    print(candidate_, depth_, largest_);
  }

 private:
  const char* name_;
  u32 limit_, now_, mask_, threshold_;
  u32 depth_ = 0, largest_ = 0;
  T* candidate_ = nullptr;
};

void print_logical(const char* name, const logical_request* r, u32 depth, u32 age) {
  UART_Print("   * %s depth=%-2u, LR=0x%p(op=0x%02X b=0x%09llX c=0x%03X t=0x%X) DMA(f=0x%X sc=%u) T=%u.%05u\n", name,
             depth, static_cast<const void*>(r), r->Command, static_cast<unsigned long long>(r->block), r->count,
             r->request_type, r->dma_status.flags, r->sg_count, seconds(age), fraction(age));
}

void print_physical(const char* name, u32 drive, const physical_request* r, u32 depth, u32 age, u32 timeout) {
  const u8* cdb = r->cdb;
  u64 block = cdb_block(cdb);
  u32 count = cdb_count(cdb);
  const logical_request* l = r->logical;
  UART_Print("   * %s[D%03u] depth=%-2u, PR=0x%p(op=0x%02X b=0x%09llX c=0x%03X) LR(v=%u b=0x%09llX t=0x%X) "
             "DMA(f=0x%X sc=%u) T=%u.%05u TO=%u\n",
             name, drive == kAllDrives ? r->drive : drive, depth, static_cast<const void*>(r), cdb[0],
             static_cast<unsigned long long>(block), count, l ? l->unit : 0u,
             static_cast<unsigned long long>(l ? l->block : 0), l ? l->request_type : 0u,
             r->physical_transfer.flags, r->physical_transfer.sg_count, seconds(age), fraction(age), timeout);
}

// Links of the lists this section walks.
logical_request* dma_link(const logical_request* r) { return r->dma_next; }
logical_request* cache_link(const logical_request* r) {
  return cache_info(const_cast<logical_request*>(r))->next;
}
physical_request* free_link(const physical_request* r) { return r->next_free; }
physical_request* outstanding_link(const physical_request* r) { return r->next_outst; }
physical_request* dma_physical_link(const physical_request* r) { return r->dma_next; }
physical_request* recover_link(const physical_request* r) { return r->next_recover; }
physical_request* complete_link(const physical_request* r) { return r->next_complete; }
physical_request* stripe_link(const physical_request* r) { return r->next_stripe; }
physical_request* elevator_link(const physical_request* r) { return r->elevator_down; }

// Requests on a cache list, counted up to the pool's size.
u32 cache_list_length(logical_request* head) {
  u32 n = 0;
  for (logical_request* r = head; r && n < LOGICAL_REQUEST_COUNT; r = cache_link(r)) ++n;
  return n;
}

// The time ages are measured against: the lockup's when the firmware
// stopped, else now.
u32 reference_time() { return current_lockup_code ? current_lockup_time : HAL_API_Timer_ReadLPTimer(); }

bool unit_busy(u32 u) {
  const cache_volume& v = cache.vol[u];
  if (IoPathVars.unit_host_requests[u] || v.queued_retries || v.outstanding_flushes) return true;
  for (u32 n = 0; n < STRIPE_LOCK_BUCKETS; ++n)
    if (st_lock_hash_table[u][n]) return true;
  return ldd[u].stripe_wait_head || v.write_space_head;
}

u8 device_state(u32 drive) {
  const PALDeviceInfo_t* d = pal_device(drive);
  return d ? d->DevState : 0;
}

u32 queue_limit(u32 drive) {
  const drive_parms* p = drive_record(drive);
  return p ? p->qdepth_limit : 0;
}

// The pointer lines with the oldest request of the lists they head.
void print_io_path_lists(u32 now, u32 threshold) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  UART_Print("   cmd_request_q_head    (list *) = 0x%p\n", static_cast<void*>(IoPathVars.host_queue_head));
  UART_Print("   cmd_request_q_tail    (list *) = 0x%p\n", static_cast<void*>(IoPathVars.host_queue_tail));
  UART_Print("   Retry_QHead           (lreq *) = 0x%p\n", static_cast<void*>(IoPathVars.retry_head));
  UART_Print("   queued_for_dispatch   (lreq *) = 0x%X\n", IoPathVars.ready_count);
  UART_Print("   cache_ready_q_head    (lreq *) = 0x%p\n", static_cast<void*>(cache_ready_queue_head()));
  UART_Print("   Flush_Retry_QHead     (lreq *) = 0x%p\n", static_cast<void*>(cache.flush_retry_head));
  UART_Print("   quiesce_wait_logical  (lreq *) = 0x%p\n", static_cast<void*>(quiesce_waiting_logical));
  UART_Print("   dma_wait_logicals     (lreq *) = 0x%p\n", static_cast<void*>(dma_wait_logicals));
  cli_print_oldest_waiting_logical("dma_w_l", dma_wait_logicals, dma_link, now, 0, threshold);
  UART_Print("   using_old_cfg_expand  (lreq *) = 0x%p\n", static_cast<void*>(logicals_using_old_cfg_expand));
  UART_Print("   wait_physical_head    (preq *) = 0x%p\n", static_cast<void*>(wait_physical_head));
  cli_print_oldest_waiting_physical("wait_p", kAllDrives, wait_physical_head, free_link, now, 0, threshold);
  UART_Print("   outstanding_physicals (preq *) = 0x%p\n", static_cast<void*>(IoPathVars.timeout_head));
  cli_print_oldest_waiting_physical("outst_phys", kAllDrives, IoPathVars.timeout_head, outstanding_link, now, 0,
                                    threshold, true);
  UART_Print("   dma_wait_physicals    (preq *) = 0x%p\n", static_cast<void*>(dma_wait_physicals));
  cli_print_oldest_waiting_physical("dma_w_p", kAllDrives, dma_wait_physicals, dma_physical_link, now, 0, threshold);
  UART_Print("   recover_q_head        (preq *) = 0x%p\n", static_cast<void*>(recover_q_head));
  cli_print_oldest_waiting_physical("recover_q", kAllDrives, recover_q_head, recover_link, now, 0, threshold);
  if (active_recover_request)
    UART_Print("   active_recover_request(preq *) = 0x%p\n", static_cast<void*>(active_recover_request));
  UART_Print("   Phys_CompleteQHead    (preq *) = 0x%p\n", static_cast<void*>(IoPathVars.complete_head));
  cli_print_oldest_waiting_physical("compl_q", kAllDrives, IoPathVars.complete_head, complete_link, now, 0,
                                    threshold);
#pragma GCC diagnostic pop
}

// The cache's four retry queues (the write-space queue is kept per unit)
// and each unit's write-space queue.
void print_cache_retry_lists(u32 now, u32 threshold) {
  char label[32];
  for (u32 q = 0; q < 4; ++q) {
    logical_request* head = cache_retry_queue_head(q);
    u32 queued = 0;
    if (q == 3)
      for (u32 u = 0; u < CACHE_VOLUMES; ++u) queued += cache_list_length(cache.vol[u].write_space_head);
    else
      queued = cache_list_length(head);
    if (!head && !(queued & 0xFFFF)) continue;
    UART_Print("   cache.retry_q_head[%s](lreq *) = 0x%p, cache.retries_queued[%s] = %u\n", kRetryNames[q],
               static_cast<void*>(head), kRetryNames[q], queued & 0xFFFF);
    vmk_Snprintf(label, sizeof label, "cache_rt[%s]", kRetryNames[q]);
    cli_print_oldest_waiting_logical(label, head, cache_link, now, 0, threshold);
  }
  for (u32 u = 0; u < CACHE_VOLUMES; ++u) {
    if (!cache.vol[u].write_space_head) continue;
    vmk_Snprintf(label, sizeof label, "   cache_rt_wr[U%02u]", u);
    cli_print_oldest_waiting_logical(label, cache.vol[u].write_space_head, cache_link, now, kWatchMask,
                                     cli_queue_watch_threshold);
  }
}

void print_unit_queues() {
  bool header = false;
  for (u32 u = 0; u < kUnitsListed; ++u) {
    if (!unit_busy(u)) continue;
    if (!header) {
      UART_Print("\nLogical unit queues:\n");
      UART_Print("    ActHostReqs CacheRetries FlushReqs  STLHashTbl STWaitHead RtWRamHead\n");
      UART_Print("    ----------- ------------ ---------  ---------- ---------- ----------\n");
      header = true;
    }
    const cache_volume& v = cache.vol[u];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("U%02u %11u %12u %9u  0x%08p 0x%08p 0x%08p\n", u, IoPathVars.unit_host_requests[u], v.queued_retries,
               v.outstanding_flushes, static_cast<void*>(&st_lock_hash_table[u][0]),
               static_cast<void*>(ldd[u].stripe_wait_head), static_cast<void*>(v.write_space_head));
#pragma GCC diagnostic pop
  }
  // A unit's lock requests never wait for a free lock record here (an
  // exhausted pool stops the firmware): there is no such list to show.
}

void print_oldest_logicals(u32 now, u32 threshold, bool listing) {
  UART_Print(listing ? "\nLogicals waiting on queues (*):\n" : "\nOldest waiting logicals:\n");
  for (u32 u = 0; u < kUnitsListed; ++u) {
    cli_print_oldest_locked_stripe("st_lock", u, st_lock_hash_table[u], now, 0, threshold);
    cli_print_oldest_waiting_physical("st_wait", kAllDrives, ldd[u].stripe_wait_head, stripe_link, now, 0,
                                      threshold);
    if (LogicalDriveReqDeQMap >> u & 1) UART_Print("U%02u: ReqDeQMap bit=%u\n", u, 1u);
  }
}

void print_drive_queues() {
  bool header = false;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    const pdd_record& p = pdd[d];
    if (!p.queued && !p.outstanding && !p.reset) continue;
    if (!header) {
      UART_Print("\nPhysical drive queue depths:\n");
      UART_Print("     !Outst (int  re-Q elev spill hostR lowP) Outst (hostR HoQ huge reset limit)  DS\n");
      UART_Print("     ---------------------------------------- ---------------------------------- ----\n");
      header = true;
    }
    UART_Print("D%03u %6u  %4u %4u %4u %5u %5u %4u  %5u  %5u %3u %4u %5u %5u  0x%02X\n", d, p.queued,
               elevator_queue_depth(p.int_q_head), p.re_q ? 1u : 0u, elevator_queue_depth(p.elev_q_head),
               elevator_queue_depth(p.spill_q_head), 0u, elevator_queue_depth(p.lowP_q_head), p.outstanding, 0u, 0u,
               p.huge, static_cast<u32>(p.reset), queue_limit(d), device_state(d));
  }
  header = false;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    const pdd_record& p = pdd[d];
    if (!p.queued) continue;
    if (!header) {
      UART_Print("\nPhysical drive queue head pointers (HEX):\n");
      UART_Print("     int_q    re-Q     elev_q   spill_q  lowP_q\n");
      UART_Print("     -------- -------- -------- -------- --------\n");
      header = true;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("D%03u %8p %8p %8p %8p %8p\n", d, static_cast<void*>(p.int_q_head), static_cast<void*>(p.re_q),
               static_cast<void*>(p.elev_q_head), static_cast<void*>(p.spill_q_head),
               static_cast<void*>(p.lowP_q_head));
#pragma GCC diagnostic pop
  }
}

void print_oldest_physicals(u32 now, u32 threshold, bool listing) {
  UART_Print(listing ? "\nPhysicals waiting on elevator queues (*):\n" : "\nOldest waiting physicals:\n");
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    const pdd_record& p = pdd[d];
    cli_print_oldest_waiting_physical(" int_q", d, p.int_q_head, elevator_link, now, 0, threshold);
    cli_print_oldest_waiting_physical("re-Q'd", d, p.re_q, nullptr, now, 0, threshold);
    cli_print_oldest_waiting_physical("elev_q", d, p.elev_q_head, elevator_link, now, 0, threshold);
    cli_print_oldest_waiting_physical("spil_q", d, p.spill_q_head, elevator_link, now, 0, threshold);
    cli_print_oldest_waiting_physical("lowP_q", d, p.lowP_q_head, elevator_link, now, 0, threshold);
  }
}

u32 cli_logical_request_age(const logical_request* r, u32 now) {
  if (!r) return 0;
  if ((r->request_type & RT_HOST) && !(r->request_type & kNotHostAge)) {
    const listbuff* command = static_cast<const listbuff*>(r->parent);
    return command && command->latency ? now - command->start_time : 0;
  }
  return r->lreq_log_enabled ? now - r->start_time : 0;
}

void cli_print_oldest_waiting_logical(const char* name, logical_request* head, cli_lreq_link next, u32 now,
                                      u32 type_mask, u32 threshold) {
  oldest_walk<logical_request> walk(name, LOGICAL_REQUEST_COUNT, now, type_mask, threshold);
  auto print = [name](const logical_request* r, u32 depth, u32 age) { print_logical(name, r, depth, age); };
  for (logical_request* r = head; r; r = next ? next(r) : nullptr)
    if (!walk.visit(r, r, print)) return;
  walk.finish(print);
}

void cli_print_oldest_waiting_physical(const char* name, u32 drive, physical_request* head, cli_preq_link next,
                                       u32 now, u32 type_mask, u32 threshold, bool timeouts) {
  oldest_walk<physical_request> walk(name, PHYSICAL_REQUEST_COUNT, now, type_mask, threshold);
  auto print = [=](const physical_request* r, u32 depth, u32 age) {
    print_physical(name, drive, r, depth, age, timeouts ? r->timeout_value - one_sec_tick : 0);
  };
  for (physical_request* r = head; r; r = next ? next(r) : nullptr)
    if (!walk.visit(r, r->logical, print)) return;
  walk.finish(print);
}

void cli_print_oldest_locked_stripe(const char* name, u32 unit, stripe_lock* const* heads, u32 now, u32 type_mask,
                                    u32 threshold) {
  oldest_walk<stripe_lock> walk(name, stripe_lock_structures, now, type_mask, threshold);
  auto print = [=](const stripe_lock* l, u32 depth, u32 age) {
    const logical_request* r = l->owner;
    UART_Print("   * %s[U%02u] depth=%-2u, SL(b=0x%09llX c=0x%04X) LR(op=0x%02X b=0x%09llX c=0x%03X t=0x%X) "
               "T=%u.%05u\n",
               name, unit, depth, static_cast<unsigned long long>(l->start), l->length, r ? r->Command : 0u,
               static_cast<unsigned long long>(r ? r->block : 0), r ? r->count : 0u, r ? r->request_type : 0u,
               seconds(age), fraction(age));
  };
  for (u32 n = 0; n < STRIPE_LOCK_BUCKETS; ++n)
    for (stripe_lock* l = heads[n]; l; l = l->next)
      if (!walk.visit(l, l->owner, print)) return;
  walk.finish(print);
}

}  // namespace

u32 cli_queue_watch_threshold;

void cli_show_queues(u32 all, u32 detail) {
  {
    OS_global_lock_guard g;
    u32 now = reference_time();
    bool listing = all || detail;
    bool logging = IoPathVars.pms_running && IoPathVars.lreq_logging;
    bool oldest = listing || logging;
    u32 threshold = listing ? 1 : 0;

    print_io_path_lists(now, threshold);
    print_cache_retry_lists(now, threshold);
    print_unit_queues();
    if (oldest) print_oldest_logicals(now, threshold, listing);
    print_drive_queues();
    if (oldest) print_oldest_physicals(now, threshold, listing);
    if (!logging)
      UART_Print("(* Oldest request & elapsed time calculation requires lreq logging & PMS to be enabled)\n");
  }

  if (!OS_interrupt_status_get()) return;
  bool header = false;
  for (u32 d = 0; d < PDD_DRIVES; ++d) {
    if (!is_device_in_raid_offload_unit(d)) continue;
    if (!header) {
      UART_Print("\nPhysical drive accelerated I/O path outstanding command:\n");
      UART_Print("     ---------------------------------------- ---------------------------------- ---\n");
      header = true;
    }
    UART_Print("D%03u = %4u\n", d, PAL_API_GetAccelPathIoCount(d));
  }
}
