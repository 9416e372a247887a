// VERIFY (6), (10), (12) and (16) of a volume: reads the range through the
// volume's own read path, under a stripe lock, and when asked compares what
// was read with the host's data (all of it, or one host block against every
// block) on the DMA/XOR engine.
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "raid/raid.h"
#include "scsi/emulation.h"
#include "scsi/emulation_services.h"
#include "scsi/reply.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/parse_task.h"
#include "tasks/task.h"

namespace {

constexpr u8 LCMD_READ = 0x20;
constexpr u32 RT_VERIFY_READ = 0x2018000;  // a volume read whose issuer sleeps until it completes
constexpr u32 DMA_XOR_MOVE = 0x4008;       // XOR the source into the destination and wait for it

enum bytchk_mode : u8 {
  MEDIUM_ONLY = 0,
  COMPARE_ALL = 1,
  COMPARE_ONE_BLOCK = 3,
};

// States in which the volume can be read: OK, DEGRADED, NEEDS_REBUILD,
// REBUILDING and OVERHEATING.
bool readable(u8 state) {
  return state == VOL_STATE_OK || state == VOL_STATE_DEGRADED || state == VOL_STATE_NEEDS_REBUILD ||
         state == VOL_STATE_REBUILDING || state == VOL_STATE_OVERHEATING;
}

// Sleeps one tick with the global lock given back when the caller holds it.
void sleep_a_tick() {
  bool held = !OS_interrupt_status_get();
  if (held) OS_int_global_enable();
  OS_sleep(1);
  if (held) OS_int_global_disable();
}

enum read_outcome : u8 {
  READ_DONE,
  READ_NOT_SENT,  // the tasks were told to stop before it could start
  READ_LEFT_OUT,  // the stop woke the task with the read still out
};

// One read of blocks [block, block + count) into `buffer`, made once no
// stripe lock covers the range; its status in *status. A read the stop
// left out keeps its stripe lock, its request and its buffer: the drives
// may still answer into them.
read_outcome read_range(logical_request* read, logical_data* ld, u8 unit, u64 block, u32 count, void* buffer,
                        u8* status) {
  vmk_Memset(read, 0, sizeof *read);
  read->unit = unit;
  read->Command = LCMD_READ;
  read->retry_count = 3;
  read->fatal_phys_drive = 0xFF;
  read->wake_id = static_cast<u16>(current_task_id());
  read->request_type = RT_VERIFY_READ;
  read->block = block;
  read->count = count;
  read->sg = read->simple_array;
  read->sg_count = 1;
  u64 address = reinterpret_cast<uintptr_t>(buffer);
  read->simple_array[0] = {static_cast<u32>(address), static_cast<u32>(address >> 32), count * BLOCK_BYTES, 0};

  while (stripe_locked_internal(block, count, unit, ld)) {
    if (tasks_told_to_stop()) return READ_NOT_SENT;
    sleep_a_tick();
  }
  if (tasks_told_to_stop()) return READ_NOT_SENT;
  lock_stripe_internal(block, count, unit, 1, read);
  execute_logical_request(read);
  if (wait_for_own_requests(&read->physical_count)) return READ_LEFT_OUT;
  unlock_stripe(block, count, unit, ld);
  *status = read->Status;
  return READ_DONE;
}

// 1 when the read data equal the host data: the host data are XORed into
// the read data and the result must be all zero.
bool same_data(void* host, void* read, u32 bytes) {
  hal_status_record record{};
  record.sequence_count = 1;
  auto* status = reinterpret_cast<dma_completion_record*>(&record);
  if (HAL_API_DMA_SimpleMove(DMA_XOR_MOVE, reinterpret_cast<uintptr_t>(host), reinterpret_cast<uintptr_t>(read),
                             bytes, status) != 0)
    return false;
  while (__atomic_load_n(&record.sequence_count, __ATOMIC_ACQUIRE) != 0) sleep_a_tick();
  if (record.status & HAL_STATUS_DMA_ERROR) return false;
  return XOR_ZeroCheck(reinterpret_cast<uintptr_t>(read), bytes, 0) != 0;
}

}  // namespace

u32 scsi_VerifyData(logical_request* request) {
  if (scsi_to_controller(request)) return scsi_invalid_command(request);
  logical_data* ld = sanity_check_logical_unit(request);  // also without a configuration
  if (!ld) return 1;
  const u8* cdb = request->cdb;
  u64 lba = 0;
  u32 count = 0;
  (void)scsi_cdb_to_lba(cdb, &lba, &count);

  if (!readable(ld->volume_state)) {
    build_volume_state_specific_sense_data(request, ld->volume_state);
    return 1;
  }
  u64 end = lba + count;
  if (end < lba || end > ld->blocks_on_volume) return scsi_illegal_request(request, 0x21);
  if (count == 0) return 1;
  // VERIFY (6) carries address bits where the others carry BYTCHK and
  // VRPROTECT: it verifies the medium only.
  const bool six = cdb[0] == OP_VERIFY_6;
  const u8 group = cdb[0] == OP_VERIFY_10 ? cdb[6] : cdb[0] == OP_VERIFY_16 ? cdb[14] : 0;
  if (group != 0 || (!six && cdb[1] > 31) || count > XRRAM_SZ / 8192) return scsi_illegal_request(request, 0x24);
  const u8 bytchk = six ? u8{MEDIUM_ONLY} : static_cast<u8>((cdb[1] >> 1) & 3);
  const bool compare = bytchk == COMPARE_ALL || bytchk == COMPARE_ONE_BLOCK;
  const bool one_block = bytchk == COMPARE_ONE_BLOCK;

  // The host's data to compare with: a host buffer that holds less than
  // the CDB says leaves nothing to compare with.
  const u32 host_bytes = one_block ? BLOCK_BYTES : count * BLOCK_BYTES;
  if (compare && scsi_host_buffer_bytes(request) < host_bytes) return scsi_illegal_request(request, 0x24);

  invalidate_cache_for_big_request(request);
  xrram_descriptor* host_desc = nullptr;
  xrram_descriptor* read_desc = nullptr;
  u8* host = static_cast<u8*>(XRRAM_Alloc(count, &host_desc, 1));
  u8* data = static_cast<u8*>(XRRAM_Alloc(count, &read_desc, 1));
  logical_request* read = alloc_logical_request();
  read_outcome outcome = READ_DONE;

  if (compare && scsi_host_copy(request, reinterpret_cast<uintptr_t>(host), host_bytes, 0, SCSI_COPY_FROM_HOST,
                                nullptr) != 0) {
    scsi_illegal_request(request, 0x24);
  } else {
    const u32 per_pass = one_block ? 1 : count;
    for (u64 block = lba; block < end; block += per_pass) {
      u8 status = 0;
      outcome = read_range(read, ld, request->unit, block, per_pass, data, &status);
      if (outcome != READ_DONE) {
        scsi_fail_request(request, LREQ_ERROR, SENSE_ABORTED_COMMAND, 0x00, 0x00);
        break;
      }
      if (status < LREQ_ERROR && compare && !same_data(host, data, per_pass * BLOCK_BYTES)) {
        scsi_fail_request(request, LREQ_ERROR, SENSE_MISCOMPARE, 0x1D, 0x00);
        break;
      }
      if (status >= 1 && status < LREQ_ERROR) {
        scsi_fail_request(request, LREQ_RECOVERED, SENSE_RECOVERED_ERROR, 0x18, 0x00);
        break;
      }
      if (status >= LREQ_ERROR) {
        if (readable(ld->volume_state))
          scsi_fail_request(request, LREQ_ERROR, SENSE_MEDIUM_ERROR, 0x11, 0x00);
        else
          build_volume_state_specific_sense_data(request, ld->volume_state);
        break;
      }
    }
  }

  if (outcome != READ_LEFT_OUT) {
    free_logical_request(read);
    XRRAM_Free(read_desc);
  }
  XRRAM_Free(host_desc);
  return 1;
}
