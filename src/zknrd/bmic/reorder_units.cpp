// REORDER_UNITS (0x56): every unit record renumbered at once, with its
// label, identifier and per-unit marks. The data on the drives is not
// touched.
//
// PARSE task. Background work is suspended and other host requests held
// off; the new numbering is built in a second image and copied over the
// installed one under the global lock. A refusal leaves every unit where
// it was.
#include "bkgnd/rebuild_record.h"
#include "bkgnd/rebuild_services.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/split_reorder.h"
#include "bmic/unsaved_change.h"
#include "cache/cache_internal.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "tasks/parse_task.h"

namespace {

constexpr u32 kConfigurableUnits = 8;
constexpr u32 kByteEntries = 32;

bool used(const logical_data* ld) { return ld->volume_state != VOL_STATE_UNUSED; }

void set_unit_bit(u32* words, u32 unit, bool on) {
  if (on)
    words[unit / 32] |= 1u << (unit % 32);
  else
    words[unit / 32] &= ~(1u << (unit % 32));
}

// The old unit each new number takes, from the buffer and the host's
// optional list; false when the host's data cannot hold what it names.
void read_numbering(logical_request* request, const u8* buffer, u32 received, u32* old_of) {
  for (u32 p = 0; p < MAX_LOGICAL_UNITS; ++p) old_of[p] = p < kByteEntries ? buffer[p] : p;
  const u32 offset = get_le16(buffer + REORDER_LIST_OFFSET);
  const u32 count = get_le16(buffer + REORDER_LIST_COUNT);
  if (received <= REORDER_BUFFER_SIZE || count > MAX_LOGICAL_UNITS || offset + 2 * count > received || !offset)
    return;
  auto* all = static_cast<u8*>(bmic_alloc(received));
  bmic_receive(request, all, received);
  for (u32 p = 0; p < MAX_LOGICAL_UNITS; ++p) old_of[p] = p < count ? all[offset + 2 * p] : p;
  bmic_free(all);
}

u32 refuse(logical_request* request, u8 status = BMIC_INVALID) {
  request->Status = status;
  update_volume_raid_offload(MAX_LOGICAL_UNITS);
  surface_restart();
  background_resume();
  return 1;
}

// Under way: a rapid parity initialisation or an expand, which keep unit
// numbers of their own.
bool unit_work_under_way() {
  if (expand_pending(MAX_LOGICAL_UNITS)) return true;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const u8 s = global_ris->array_config.unit[u].current.volume_state;
    if (s == VOL_STATE_RPI_ONGOING || s == VOL_STATE_RPI_PENDING) return true;
  }
  return false;
}

}  // namespace

u32 bmic_reorder_logical_volumes(logical_request* request) {
  if (!global_ris) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  u8 buffer[REORDER_BUFFER_SIZE];
  const u32 host = bmic_host_bytes(request);
  // A short buffer is the host's error, refused before background work is
  // suspended and the surface analysis restarted: zeros in place of what it
  // did not send would name U00 again and again.
  const u32 received = bmic_receive(request, buffer, REORDER_BUFFER_SIZE);
  if (received < REORDER_BUFFER_SIZE) {
    UART_Print("reorder_units: buffer too short (%u bytes of %u)\n", received, REORDER_BUFFER_SIZE);
    request->Status = BMIC_INVALID;
    return 1;
  }
  u32 old_of[MAX_LOGICAL_UNITS];
  read_numbering(request, buffer, host, old_of);
  // The host goes on addressing its volumes by the numbering it was last
  // answered: a renumbering the drives cannot keep is not made.
  if (bmic_refuse_unsaveable_change(request, "REORDER_UNITS")) return 1;

  background_suspend();
  const bool quiet = quiesce_other_host_requests(request, 0) != 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) set_volume_raid_offload_enabled(u, 0);
  if (!quiet) {
    UART_Print("reorder_units: other host requests could not be quiesced\n");
    return refuse(request);
  }

  // Each new number takes an old unit below 64 that no other takes; no
  // unit in use may end above 7, where a configuration that loads again
  // keeps none.
  bool taken[MAX_LOGICAL_UNITS] = {};
  for (u32 p = 0; p < MAX_LOGICAL_UNITS; ++p) {
    const u32 u = old_of[p];
    if (u >= MAX_LOGICAL_UNITS || taken[u]) {
      UART_Print("reorder_units: old unit %u for U%02u is invalid or named twice\n", u, p);
      return refuse(request);
    }
    taken[u] = true;
    if (p >= kConfigurableUnits && used(&global_ris->array_config.unit[u].current)) {
      UART_Print("reorder_units: U%02u in use would become U%02u\n", u, p);
      return refuse(request);
    }
  }
  if (unit_work_under_way()) {
    UART_Print("reorder_units: not while an expand or a parity initialisation is under way\n");
    return refuse(request);
  }
  // What the write cache holds is kept under the units' numbers: it goes
  // to the drives first (the cache starts afresh below).
  if (flush_write_cache(0) != 0) {
    // Drives its adapter gave up meanwhile are why: the answer says so.
    if (bmic_refuse_unsaveable_change(request, "REORDER_UNITS")) return refuse(request);
    UART_Print("reorder_units: the write cache could not be flushed\n");
    return refuse(request, BMIC_FAILED);
  }
  // Asked again after the waits above: the drives may have gone meanwhile.
  if (bmic_refuse_unsaveable_change(request, "REORDER_UNITS")) return refuse(request);

  ris_image* copy = get_ris_memory();
  {
    OS_global_lock_guard g;
    vmk_Memcpy(copy, global_ris, sizeof *copy);
    ris_array_config& to = copy->array_config;
    const ris_array_config& from = global_ris->array_config;
    vmk_Memset(to.forced_failure, 0, sizeof to.forced_failure);
    vmk_Memset(copy->ctlr.unit_forced_failure, 0, sizeof copy->ctlr.unit_forced_failure);
    vmk_Memset(copy->ctlr.unit_cache_disabled, 0, sizeof copy->ctlr.unit_cache_disabled);
    u8 latch[MAX_LOGICAL_UNITS][2];
    vmk_Memcpy(latch, sldd, sizeof latch);
    u32 new_of[MAX_LOGICAL_UNITS];
    for (u32 p = 0; p < MAX_LOGICAL_UNITS; ++p) {
      const u32 u = old_of[p];
      new_of[u] = p;
      to.unit[p] = from.unit[u];
      set_unit_bit(to.forced_failure, p, unit_bit(from.forced_failure, u));
      set_unit_bit(copy->ctlr.unit_forced_failure, p, unit_bit(global_ris->ctlr.unit_forced_failure, u));
      set_unit_bit(copy->ctlr.unit_cache_disabled, p, unit_bit(global_ris->ctlr.unit_cache_disabled, u));
      sldd[p][0] = latch[u][0];
      sldd[p][1] = latch[u][1];
    }
    // The stored rebuild positions and the expand list follow their units.
    for (rebuild_progress& r : to.rebuild)
      if (r.unit < MAX_LOGICAL_UNITS) r.unit = static_cast<u8>(new_of[r.unit]);
    const u32 expanding = to.expand_count < RIS_EXPAND_LIST_ENTRIES ? to.expand_count : RIS_EXPAND_LIST_ENTRIES;
    for (u32 i = 0; i < expanding; ++i)
      if (to.expanding_units[i] < MAX_LOGICAL_UNITS) to.expanding_units[i] = static_cast<u8>(new_of[to.expanding_units[i]]);
    // So does a block remap in progress (its unit at 0x639), which the next
    // load finishes on the unit it names.
    if (to.remap_pending && to.reserved639 < MAX_LOGICAL_UNITS) to.reserved639 = static_cast<u8>(new_of[to.reserved639]);
    vmk_Memcpy(global_ris, copy, sizeof *copy);
    // The running rebuild goes on with its unit under the new number.
    rebuild_progress* rp = rebuild_position();
    if (rebuild_running && rp->unit < MAX_LOGICAL_UNITS) {
      rp->unit = static_cast<u8>(new_of[rp->unit]);
      rp_logical = &global_ris->array_config.unit[rp->unit].current;
    }
    if (global_ris->ctlr.cache_flags & 0x01) initialize_cache();
  }
  __mem_free(MEM_POOL_LPRAM, copy);

  update_volume_raid_offload(MAX_LOGICAL_UNITS);
  surface_restart();
  background_resume();
  if (rebuild_running) rebuild_needed = 1;
  abnormal_volume_state = 0;
  update_last_unit_in_use();
  update_unit_to_array();
  save_ris();
  return 1;
}
