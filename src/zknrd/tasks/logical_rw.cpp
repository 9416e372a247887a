// logical_read_write: the gate in front of the RAID mappers. It checks the
// unit, the block range and the volume's state, hands host requests to the
// write cache, keeps the never-accessed zones and the host I/O counts, and
// picks the mapper by the unit's data distribution mode.
#include "cache/cache.h"
#include "cli/uart.h"
#include "parse/host_services.h"
#include "raid/raid.h"
#include "raid/waiting_units.h"
#include "ris/drive_state.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/complete_task.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/parse_task.h"

// The parent of every console request (the console's own command path).
extern listbuff cli_bmic_ParentCmd;

namespace {

// Volume states in which I/O goes on: OK, DEGRADED, NEEDS_REBUILD,
// REBUILDING, OVERHEATING and CRYPTO_REKEYING.
constexpr u32 kStatesAllowingIo = 0x800139;
constexpr u64 kCacheableEnd = 0x1FFFFFFFFFFFFFFFull;

bool state_allows_io(u8 state, u32 request_type) {
  if (state <= VOL_STATE_CRYPTO_REKEYING && ((kStatesAllowingIo >> state) & 1)) return true;
  return state == VOL_STATE_ERASING && (request_type & RT_ERASE_ALLOWED);
}

// A refusal in the last two steps. The request there may be the cache's
// companion, which its caller does not complete: it is completed here.
u32 refuse_mapped(logical_request* request, logical_request* original, u8 key, u8 asc) {
  refuse_with_sense(request, key, asc, 0);
  if (request == original) return 1;
  logical_request_complete(request);
  return 0;
}

// Never-accessed zones, first write after start-up, and host write counts.
void account_write(logical_request* r, logical_data* ld) {
  u16 touched = ld->no_acc_yet_zones_write ? map_lba_range_to_nwy_zones(ld, r->block, r->count) : 0;
  if ((touched & ld->no_acc_yet_zones_write) || IoPathVars.first_write_seen == 0 || ld->save_on_every_write) {
    ld->no_acc_yet_zones_write = static_cast<u16>(ld->no_acc_yet_zones_write & ~touched);
    ld->no_acc_yet_zones_read = static_cast<u16>(ld->no_acc_yet_zones_read & ~touched);
    if (IoPathVars.first_write_seen == 0) {
      IoPathVars.first_write_seen = 1;
      ++ld->write_count;
    }
    surface_notify_write_occurred();
    save_ris();
  }
  if (r->request_type & RT_HOST) {
    r->request_type |= RT_HOST_WRITE;
    OS_AtomicDwordIncrement(&IoPathVars.active_write_thru_count);
    OS_AtomicDwordIncrement(&IoPathVars.unit_host_requests[r->unit]);
  }
}

// The cache is off but still holds lines of the unit that its drives lack
// (kept over a power loss, their write refused so far): a request going to
// the drives would read older data, or write data those lines would later
// overwrite. Such a request is refused until the lines are written.
bool held_lines_passed_by(u32 unit) {
  return !cache.enabled && cache.invalidate_pending && cache_volume_with_unwritten_lines(unit, 0) == unit;
}

void account_read(logical_request* r, logical_data* ld) {
  if (ld->no_acc_yet_zones_read && !(r->request_type & RT_NO_ZONE_CHANGE)) {
    u16 touched = static_cast<u16>(map_lba_range_to_nwy_zones(ld, r->block, r->count) & ld->no_acc_yet_zones_read);
    if (touched) {
      ld->no_acc_yet_zones_read = static_cast<u16>(ld->no_acc_yet_zones_read & ~touched);
      if (IoPathVars.first_write_seen) save_ris();
    }
  }
  if (r->request_type & RT_HOST) {
    r->request_type |= RT_HOST_READ;
    OS_AtomicDwordIncrement(&IoPathVars.active_host_read_count);
    OS_AtomicDwordIncrement(&IoPathVars.unit_host_requests[r->unit]);
  }
}

}  // namespace

u32 logical_read_write(logical_request* request) {
  // 1-2. The controller LUN and physical devices.
  if (request->request_type & RT_SCSI_INVALID) return scsi_invalid_command(request);
  if (request->unit >= 128) return direct_scsi_access(request);
  // Volume numbers 64-127 name no volume: refused before any per-unit table
  // is touched.
  if (request->unit >= MAX_LOGICAL_UNITS) {
    refuse_with_sense(request, SENSE_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED, 0);
    return 1;
  }

  // 3. A configuration to map with.
  if (!global_ris || IoPathVars.volumes_offline) {
    refuse_with_sense(request, SENSE_ILLEGAL_REQUEST, ASC_LUN_NOT_CONFIGURED, 0);
    return 1;
  }

  // 4. The unit's logical data.
  logical_data* ld;
  if (IoPathVars.use_request_logical_data) {
    ld = logical_request_to_logical_data(request);
    if (!(request->request_type & RT_NO_ZONE_CHANGE)) IoPathVars.host_io_seen = 1;
  } else {
    ld = get_logical_data(request->unit);
    IoPathVars.host_io_seen = 1;
  }
  if (!ld) {
    refuse_with_sense(request, SENSE_ILLEGAL_REQUEST, ASC_LUN_NOT_CONFIGURED, 0);
    return 1;
  }
  request->ld = ld;

  // 5. The range. A unit's blocks start at its first block (no unit has a
  // block offset) and end with its size.
  u64 end = request->block + request->count;
  if (!(request->block < end && end <= ld->blocks_on_volume)) {
    refuse_with_sense(request, SENSE_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
    return 1;
  }

  // 6. The volume's state.
  bool host = (request->request_type & RT_HOST) != 0;
  u8 state = ((host && (ld->uef & 0x01)) || IoPathVars.encryption) ? encryption_pseudo_unit_state(ld)
                                                                    : ld->volume_state;
  if (!state_allows_io(state, request->request_type)) {
    u8 reported = state;
    if (state != VOL_STATE_ERASING && (ld->more_unit_flags & UNIT_FLAG_EJECTED)) reported = VOL_STATE_EJECTED;
    build_volume_state_specific_sense_data(request, reported);
    return 1;
  }
  // A unit that lost a member while another unit waits takes no write until
  // the host accepts the state: the loss cannot be saved before, and the
  // member would come back as current without the write. Refused before any
  // drive or cache line is touched; it is reported as the unit is.
  if ((request->Command == LCMD_WRITE || request->Command == LCMD_WRITE_VERIFY) &&
      unit_loss_unrecorded(request->unit)) {
    build_volume_state_specific_sense_data(request, VOL_STATE_NOT_AVAILABLE);
    return 1;
  }
  // While a unit waits no save is made, so a first write to a zone never
  // written could not be recorded: a later start would take the zone as
  // never written and a rebuild would skip it, serving what the new drive
  // held. Such a write is refused the same way until the wait ends.
  if ((request->Command == LCMD_WRITE || request->Command == LCMD_WRITE_VERIFY) && abnormal_volume_state &&
      ld->no_acc_yet_zones_write &&
      (map_lba_range_to_nwy_zones(ld, request->block, request->count) & ld->no_acc_yet_zones_write)) {
    build_volume_state_specific_sense_data(request, VOL_STATE_NOT_AVAILABLE);
    return 1;
  }

  // The drives here carry older copies of the configuration than the
  // controller's last save, and the configuration waits: the later saves
  // (on drives that are gone) may have failed a member of this unit that
  // is present again, and the writes it missed went to the members that
  // are gone. Which of its members are current is not known, so the
  // host's and the console's reads and writes are refused, as the unit is
  // reported, until the host accepts the state.
  if ((host || request->parent == &cli_bmic_ParentCmd) && abnormal_volume_state && ris_copies_behind_controller &&
      (request->Command == LCMD_READ || request->Command == LCMD_WRITE || request->Command == LCMD_WRITE_VERIFY)) {
    if (host) {
      build_volume_state_specific_sense_data(request, VOL_STATE_NOT_AVAILABLE);
    } else {
      request->Status = LSTATUS_FAILED;
    }
    return 1;
  }

  // 7. Host requests: statistics and the write cache.
  logical_request* r = request;
  if (host) {
    listbuff* command = host_command_of(request);
    if (command && command->latency && IoPathVars.pms_running) pms_count_logicals(request);
    if (cache.invalidate_pending && cease_cache_activity(0)) {
      invalidate_cache();
      cache.invalidate_pending = 0;
    }
    if (held_lines_passed_by(request->unit)) {
      build_volume_state_specific_sense_data(request, VOL_STATE_NOT_AVAILABLE);
      return 1;
    }
    if (cache.enabled && end <= kCacheableEnd) {
      u8 result = cache_process_host_request(request, ld);
      if (result & CACHE_RESULT_FINISHED) {
        // The cache may free the request: take what the companion needs first.
        logical_request* companion = request->cache_companion;
        u8 log_enabled = request->lreq_log_enabled;
        u32 start_time = request->start_time;
        if (result & CACHE_RESULT_FAILED) {
          request->Status = LSTATUS_FAILED;
          sob_alert("Cache Request Failed, cache_op_status=0x%X CacheDMAStatus=0x%X\n", result,
                    request->cache_dma_status);
          if (request->cache_dma_status & CACHE_DMA_NO_WAIT_RUNNING)
            cache_logical_complete(request);
          else
            logical_request_complete(request);
        } else {
          cache_logical_complete(request);
        }
        if (!(result & CACHE_RESULT_COMPANION) || !companion) return 0;
        companion->ld = ld;
        companion->lreq_log_enabled = log_enabled;
        companion->start_time = start_time;
        r = companion;
      } else if (result & CACHE_RESULT_PARKED) {
        return 0;  // the cache runs it again later
      }
    }
  } else if (request->parent == &cli_bmic_ParentCmd) {
    // A console read or write goes to the drives: what the cache holds of
    // its range reaches them first (all of it when the cache is being
    // given up), and a write's lines leave the cache.
    if (cache.invalidate_pending && cease_cache_activity(0)) {
      invalidate_cache();
      cache.invalidate_pending = 0;
    }
    if (held_lines_passed_by(request->unit) || !cache_clear_range_for_drives(request)) {
      request->Status = LSTATUS_FAILED;
      return 1;
    }
  }

  // 8. Writes and reads.
  if (r->Command == LCMD_WRITE_VERIFY) r->Command = LCMD_WRITE;
  if (r->Command == LCMD_WRITE) {
    if (ld->more_unit_flags & UNIT_FLAG_WRITES_REFUSED)
      return refuse_mapped(r, request, SENSE_DATA_PROTECT, ASC_WRITE_PROTECTED);
    account_write(r, ld);
  } else {
    if (ld->more_unit_flags & UNIT_FLAG_READS_REFUSED)
      return refuse_mapped(r, request, SENSE_DATA_PROTECT, ASC_INCOMPATIBLE_MEDIUM);
    account_read(r, ld);
  }

  // 9. The mapper.
  if ((ld->data_dist_mode == DIST_STRIPED || ld->data_dist_mode == DIST_STRIPED_GROUPS) &&
      ld->fault_tolerance < RAID_API_ROWS && raid_api[ld->fault_tolerance].multiblock_mapper) {
    raid_api[ld->fault_tolerance].multiblock_mapper(r, ld);
    return 0;
  }
  if (ld->data_dist_mode == DIST_DIRECT) {
    direct_mapper(r, ld);
    return 0;
  }
  return refuse_mapped(r, request, SENSE_ILLEGAL_REQUEST, ASC_LUN_NOT_CONFIGURED);
}
