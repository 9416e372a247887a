// The background workers of the rebuild and surface steps: one range of
// drive blocks copied from a source drive to a target, or the two compared;
// and a parity group member written as the XOR of the others, or the
// group's parity checked. Each step is one stripe-locked chain of the
// task's own requests (the reads, then a write or a zero check of the XOR
// buffer), slept on; every request and buffer is freed before it returns.
#include "core/drive_params.h"
#include "core/sg.h"
#include "kernel/vmk.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "bkgnd/rebuild_record.h"
#include "raid/layout.h"
#include "raid/mapped_request.h"
#include "raid/parity_walk.h"
#include "raid/regeneration.h"
#include "raid/reset_recovery.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "ris/ris.h"
#include "tasks/task.h"

namespace {

constexpr u32 kAttempts = 3;
constexpr u32 kMaxReads = 33;
constexpr u32 MP_REBUILD_READ_ERRORS = 16;
constexpr u8 LSTATUS_SINGLE_RETRY = 0x08;

// The unit lists the drive, or the drive serves a listed member.
bool holds(const logical_data* unit, u8 drive) { return drive_from_physical_drive(drive, unit) != LAYOUT_NOT_FOUND; }

// A drive that is gone, or that its adapter cannot reach now (its
// controller has not come back from a reset): a step on it stops, and a
// command to it that failed says nothing of its medium.
bool out_of_reach(u8 drive) { return !drive_present(drive) || drive_unreachable(drive); }

struct worker_step {
  u32 unit_number;
  logical_data* unit;
  u8 target;
  const u8* sources;
  u32 source_count;
  u64 block;
  u32 count;
  u32 mode;
  u32 flags;
};

physical_request* step_request(logical_request* l, u8 drive, u64 block, u32 count, u8 opcode, void* buffer,
                               xrram_descriptor* descriptor, u64 stripe, u32 stripe_length) {
  physical_request* p = alloc_clean_physical_request();
  p->originator_code = ORIG_INTERNAL_COMMAND;
  p->operation_type = DISK_OPERATION;
  p->drive = drive;
  p->actual_drive = drive;
  p->logical = l;
  p->block = block;
  p->stripe = stripe;
  p->stripe_length = stripe_length;
  set_transfer_buffer(p, buffer, count, descriptor);
  build_cdb(opcode, p, block, count, opcode == 0x2A ? XFER_DATA_WRITE : XFER_READ_TO_BUFFER);
  return p;
}

// The logical rows the range touches, as the stripe lock covers them.
u32 lock_length(const logical_data* unit, u64 block, u32 count) {
  u32 bpr = unit->blocks_per_row ? unit->blocks_per_row : 1u;
  u32 df = unit->distribution_factor ? unit->distribution_factor : 1u;
  u64 in_strip = (block - unit->drive_offset) & (df - 1);
  u32 strips = static_cast<u32>((in_strip + count + df - 1) / df);
  if (strips <= 1) return bpr;
  u32 groups = unit->parity_groups ? unit->parity_groups : 1u;
  return (groups * (strips - 1) + 1) * bpr;
}

// One attempt: the worker's result, and whether a request asks for the
// step to be made again.
u32 attempt(const worker_step* s, bool* again, bool* single_retry) {
  *again = false;
  *single_retry = false;
  OS_global_lock_guard g;
  logical_data* unit = s->unit;
  bool compare = s->mode != WORKER_COPY;
  if ((s->flags & WORKER_REBUILD) && unit->unit_drive_state[s->target] != DRIVE_REBUILDING) return WORKER_STOPPED;
  for (u32 i = 0; i < s->source_count; ++i)
    if (unit->unit_drive_state[s->sources[i]] != DRIVE_OK || out_of_reach(s->sources[i])) return WORKER_STOPPED;
  if (out_of_reach(s->target) || tasks_told_to_stop()) return WORKER_STOPPED;

  logical_request* l = alloc_logical_request();
  vmk_Memset(l, 0, offsetof(logical_request, simple_array));
  l->sg = l->simple_array;
  l->unit = static_cast<u8>(s->unit_number);
  l->retry_count = 3;
  l->request_type = s->flags;
  l->block = map_physical_block_to_stripe_logical_block(s->block, unit);
  l->count = s->count;
  l->ld = unit;
  l->fatal_phys_drive = 0xFF;
  l->originator_code = ORIG_INTERNAL_COMMAND;
  l->wake_id = static_cast<u16>(current_task_id());
  u64 stripe = l->block;
  u32 stripe_length = lock_length(unit, s->block, s->count);

  physical_request* reads[kMaxReads];
  u32 n = 0;
  physical_request* head;
  if (!compare && s->source_count == 1) {
    // A plain copy: the write sends on what the read brought in.
    xrram_descriptor* d = nullptr;
    void* buffer = XRRAM_Alloc(s->count, &d, 1);
    reads[n++] = step_request(l, s->sources[0], s->block, s->count, 0x28, buffer, nullptr, stripe, stripe_length);
    head = step_request(l, s->target, s->block, s->count, 0x2A, buffer, d, stripe, stripe_length);
  } else {
    xrram_descriptor* zd = nullptr;
    u8* sum = zeroed_buffer(s->count, &zd);
    for (u32 i = 0; i <= s->source_count; ++i) {
      if (i == s->source_count && !compare) break;
      u8 drive = i < s->source_count ? s->sources[i] : s->target;
      xrram_descriptor* d = nullptr;
      void* buffer = XRRAM_Alloc(s->count, &d, 1);
      physical_request* r = step_request(l, drive, s->block, s->count, 0x28, buffer, d, stripe, stripe_length);
      r->xor_read = 1;
      r->parity_buffer_address = sum;
      reads[n++] = r;
    }
    if (compare) {
      head = step_request(l, s->target, s->block, s->count, 0x28, sum, zd, stripe, stripe_length);
      head->operation_type = s->mode == WORKER_COMPARE_FIND ? ZERO_CHECK_OPERATION_FIND_MM : ZERO_CHECK_OPERATION;
    } else {
      head = step_request(l, s->target, s->block, s->count, 0x2A, sum, zd, stripe, stripe_length);
    }
  }
  head->sequence = head;
  head->sequence_count = static_cast<u8>(n);
  for (u32 i = 0; i < n; ++i) {
    reads[i]->sequence = head;
    reads[i]->next_request = i + 1 < n ? reads[i + 1] : nullptr;
  }
  reads[0]->stripe_operation = 1;
  reads[0]->unlock_count = 1;
  l->physical_count = n + 1;
  // What the stop leaves out stays the adapter's, requests and buffers.
  if (!regen_send_and_wait(reads[0], 1)) return WORKER_STOPPED;

  u32 result = 0;
  for (u32 i = 0; i < n; ++i) {
    physical_request* r = reads[i];
    if (r->driver_status & 0x80) *again = true;
    if (r->driver_status <= 2) continue;
    if (out_of_reach(r->actual_drive)) {
      result |= WORKER_STOPPED;
      continue;
    }
    rebuild_set_read_error(1);
    result |= compare && r->actual_drive == s->target && i + 1 == n ? WORKER_TARGET_READ_ERROR : WORKER_SOURCE_READ_ERROR;
    if (!compare && (s->flags & WORKER_REBUILD)) mp_add(r->actual_drive, MP_REBUILD_READ_ERRORS, 1);
  }
  if (head->driver_status & 0x80) *again = true;
  if (head->driver_status > 2 && result == 0 && drive_unreachable(head->actual_drive)) result = WORKER_STOPPED;
  if (head->driver_status > 2 && result == 0) result = compare ? WORKER_MISMATCH : WORKER_WRITE_FAILED;
  *single_retry = (l->Status & LSTATUS_SINGLE_RETRY) != 0;
  for (u32 i = 0; i < n; ++i) free_physical_request(reads[i]);
  free_physical_request(head);
  free_logical_request(l);
  return result;
}

u32 run_step(const worker_step* s) {
  u32 result = 0;
  for (u32 tries = 0; tries < kAttempts; ++tries) {
    bool again = false, single = false;
    result = attempt(s, &again, &single);
    if (!again || (single && tries >= 1)) break;
  }
  return result;
}

}  // namespace

u32 copy_or_compare_drives(u32 unit_number, u8 target, u8 source, u64 block, u32 count, logical_data* unit, u32 mode,
                           u32 flags) {
  if (!unit || count == 0 || !holds(unit, source) || source >= RIS_MAX_DRIVES || target >= RIS_MAX_DRIVES)
    return WORKER_STOPPED;
  worker_step s{unit_number, unit, target, &source, 1, block, count, mode, flags};
  return run_step(&s);
}

u32 generate_or_check_parity(u32 unit_number, u8 target, u8, u64 block, u32 count, logical_data* unit, u32 mode,
                             u32 flags) {
  if (!unit || count == 0 || !holds(unit, target) || target >= RIS_MAX_DRIVES) return WORKER_STOPPED;
  u8 others[RIS_DRIVE_LIST_ENTRIES];
  u32 n = 0;
  if (!parity_group_others(unit, target, others, &n) || n + 1 >= kMaxReads) return WORKER_STOPPED;
  worker_step s{unit_number, unit, target, others, n, block, count, mode, flags};
  return run_step(&s);
}

u32 check_drive_set_zero(u32 unit_number, logical_data* unit, const u8* drives, u32 drive_count, u64 block,
                         u32 count) {
  if (!unit || count == 0 || drive_count < 2 || drive_count >= kMaxReads) return WORKER_STOPPED;
  worker_step s{unit_number, unit, drives[drive_count - 1], drives, drive_count - 1, block, count, WORKER_COMPARE, 0};
  return run_step(&s);
}
