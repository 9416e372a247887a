// The cache's start: its layout from the memory regions, the memory test,
// the enable decision and its reasons, the persistent records and
// signatures in backed memory, the cache NVRAM image, backup power.
#include "bkgnd/bkgnd_services.h"
#include "bkgnd/expand_services.h"
#include "bmic/bmic_services.h"
#include "cache/cache_internal.h"
#include "cache/check_cache_id.h"
#include "cache/parity_log.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/ecc.h"
#include "halapi/hal_api.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_services.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "os/os.h"
#include "ris/drive_state.h"
#include "ris/ris_save.h"
#include "ris/roaming.h"
#include "ris/vol_state.h"
#include "cache/cache_lending.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "ris/event_section.h"
#include "ris/ris.h"
#include "ris/ris_image.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"

u8* config_area_address;
u8* status_area_start;
u32 cache_size_MiB;
u32 cache_offset_to_data;
u32 cache_data_only_size;
u64 cache_mem_start_address;
u8 cache_signature_written;
u8 backup_power_on;
u8 cache_board_present;
u8 cache_stored_reason_pending;
u8 cache_module_read_error, cache_module_write_error, cache_too_many_retired, cache_error_19,
    cache_flush_command_disable;
u8 cache_initialised;
u8 cache_dirty_data_present;
// Set by a start that kept the last power loss's lines without loading
// their configuration: they stay held for the rest of that life.
u8 cache_lines_held;
u8 cache_size_changed;
u8 ecc_error_needs_logging;
u8 cache_being_flashed;
u8 cache_stale;
u8 cache_unsupported_module, cache_battery_hot_removed, cache_invalid_battery_config;

namespace {

constexpr char kSignature[] = "This is the signature for a cache board!";
constexpr u32 kLayoutVersion = 2;
constexpr u32 kLfsrBlock = 8u << 20;
constexpr u32 kNvReason = 100, kNvSignature = 104, kNvLog = 4;
// Bytes the cache NVRAM's working area leaves unused: a host's discard of
// held lines (discard_held_lines) names the configuration whose lines went
// (its signature, 0 for none) and the map of their volumes, so that the
// start that loads that configuration fails them instead of serving the
// drives' older data as good.
// The same record keeps a loss at power loss (the backup failed) that the
// start could not yet save into the configuration's cache-failure map (a
// unit waiting for its drives holds the save back). The record stays until
// a save of the configuration that carries the failures has reached the
// drives; from there the map keeps them until a host accepts the loss.
// Byte 101 (reserved) says why the record's lines went.
// Bytes 108-109 (reserved) keep the folded digest of the recorded volumes'
// identifiers, so that another configuration that carries the same
// signature is not taken for the one that lost the lines (0: not known).
constexpr u32 kNvDiscardedSignature = 115, kNvDiscardedVolumes = 119, kNvLossKind = 101, kNvLossIdentity = 108;
constexpr u8 kLossDiscarded = 0x01, kLossAtPowerLoss = 0x02;
// A pending record (kind 0x04 alone): these volumes' write-back lines are
// in the backed memory while nothing the drives hold says so (a cache
// layout whose save has not reached them, or lines a shutdown's flush could
// not write). It becomes a loss at power loss only at a start whose memory
// did not come back; any other start, or a save that carries the layout,
// ends it.
constexpr u8 kLossPending = 0x04;
// With kLossAtPowerLoss: learnt at a start that loaded no configuration, so
// the volumes are not known (the map holds them all); the start that loads
// the configuration fails those whose writes its cache took.
constexpr u8 kLossUnknownVolumes = 0x08;
constexpr u32 kLogEntries = 12;
// The cache's controller events (hardware class): held lines discarded.
constexpr u32 kCacheEvents = 4, kEventHeldLinesDiscarded = 7;
u8 error_logging_on;
u16 reason_now;
// This life marked the recorded loss in the configuration loaded: the next
// save that reaches the drives ends the record.
bool loss_record_applied;

u32 config_signature() { return global_ris ? global_ris->array_config.configuration_signature : 0; }

// The digest of the identifier of the configuration's volume `unit` (0 for
// an unused unit or none loaded).
u32 volume_identity(u32 unit) {
  logical_data* ld = configuration_loaded() && unit < MAX_LOGICAL_UNITS ? get_logical_data(unit) : nullptr;
  if (!ld || ld->volume_state == VOL_STATE_UNUSED) return 0;
  u32 h = 2166136261u;
  h = (h ^ unit) * 16777619u;
  for (u8 b : ld->inquiry_vpd_page_83_id) h = (h ^ b) * 16777619u;
  return h ? h : 1;
}
u32 signed_volume_identity(u32 unit) {
  return config_area_address && unit < 64 ? get_le32(config_area_address + CACHE_VOLUME_IDS_OFFSET + 4 * unit) : 0;
}
// Folded digests of the volumes of a map, from the configuration loaded or
// from the signing: 0 when none is known.
u16 fold_identities(u64 volumes, bool signed_ones) {
  u32 h = 0;
  for (u32 v = 0; v < 64; ++v)
    if ((volumes >> v) & 1) h ^= signed_ones ? signed_volume_identity(v) : volume_identity(v);
  return static_cast<u16>(h ^ (h >> 16));
}

bool module_present() { return memory_module == 1 && wcxc_ram_size != 0; }

void record_module_write_error() {
  cache_module_write_error = 1;
  wcxc_cache_error_status &= ~1u;
}

// The configuration changed since the data were signed.
bool dirty_data_obsolete() {
  if (!config_area_address || !global_ris) return false;
  return global_ris->array_config.update_counter > get_le32(config_area_address + CACHE_COUNTER_OFFSET);
}

bool flash_backed_failed() {
  return fbwc_flash_data[FBWC_MODULE_KIND] == 2 &&
         (fbwc_flash_data[FBWC_BACKUP_FAILED] || fbwc_flash_data[FBWC_RESTORE_FAILED]);
}

// What the last power loss cost. Backup power was on when it went (or the
// flash controller says its backup ran and failed, which it does only then),
// and nothing of what the memory held came back: the lines it may have held
// are lost. Returns true when the loss is new at this start (not replayed
// from the cache NVRAM).
bool record_data_loss() {
  cache_data_lost_batteries = cache_data_lost_ecc = 0;
  if (!module_present()) return false;
  update_battery_status();
  if (global_ris && get_le32(cache_nvram_contents + kNvSignature) == config_signature()) {
    if (cache_nvram_contents[103] & 0x02) cache_data_lost_ecc = 1;
    if (cache_nvram_contents[103] & 0x0C) cache_data_lost_batteries = 1;
  }
  bool backup_failed = flash_backed_failed() != 0;
  bool left_on = batteries_were_left_on || backup_failed;
  if (!left_on || batt_status_broke || cache_dirty_data_present || cache.obsolete_data_discarded ||
      (cache.wrong_config_signature && !backup_failed))
    return false;
  bool flash_backed = fbwc_flash_data[FBWC_MODULE_KIND] == 2;
  bool too_few = good_battery_count < min_good_battery_count;
  if (cache_module_read_error && !too_few) {
    cache_data_lost_ecc = 1;
  } else {
    cache_data_lost_batteries = 1;
  }
  if (backup_failed || (fbwc_flash_data[FBWC_ERASE_STATE] & 0x03) || (cache_module_read_error && flash_backed && too_few)) {
    cache_data_lost_ecc = 1;
    cache_data_lost_batteries = 0;
  }
  return true;
}

// Every volume that kept writes in the cache is marked in the cache-failure
// map and so fails until a host accepts the loss (the bypass command): its
// acknowledged writes may be gone, and reading what the drives hold instead
// would pass old data off as good.
void record_lost_volumes(u32 signature, u64 volumes, u8 kind, bool from_signing);

// The write region the configuration lays out: its stored size, or the
// default split when both sizes are 0 (a cache configured at a start after
// a host disabled it), as cache_init lays it out.
u32 configured_write_mib() {
  if (!(cfg_cache_flags() & CACHE_CFG_CONFIGURED)) return 0;
  u32 read = cfg_read_mib(), write = cfg_write_mib();
  if (!read && !write) write = cache_size_MiB - cache_size_MiB * (cache_size_MiB >= 1024 ? 10 : 25) / 100;
  return write;
}

// Marks the unit in the cache-failure map and fails it. While a unit waits
// for its drives no state is recomputed (update_logical_unit_state leaves
// them all), and a unit left OK would serve its drives' older blocks until
// the wait ends: it fails now. A unit that takes no I/O (waiting itself, or
// failed) keeps its state; the map fails it once the wait ends.
void fail_unit_for_lost_data(u32 u) {
  {
    OS_global_lock_guard g;
    cfg_mark_cache_failure(u);
  }
  update_logical_unit_state(u);
  if (!abnormal_volume_state) return;
  logical_data* ld = get_logical_data(u);
  if (!ld) return;
  u8 s = ld->volume_state;
  if (s == VOL_STATE_FAILED || s == VOL_STATE_UNUSED || s == VOL_STATE_WRONG_REPLACE || s == VOL_STATE_LOOSE_CABLE)
    return;
  change_volume_state(u, VOL_STATE_FAILED);
}

void fail_write_back_volumes() {
  if (!global_ris || !configured_write_mib()) return;
  bool any = false;
  u64 failed = 0;
  for (u32 u = 0; u < CACHE_VOLUMES && u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = get_logical_data(u);
    if (!ld || ld->volume_state == VOL_STATE_UNUSED) continue;
    if ((cfg_disable_map(u / 32) >> (u % 32)) & 1u) continue;
    UART_Print("Cached data lost at power loss: U%02u failed\n", u);
    fail_unit_for_lost_data(u);
    failed |= 1ull << u;
    any = true;
  }
  if (!any) return;
  save_ris_needed = 1;
  // Kept until a save carries the failures: the flash controller forgets
  // the failed backup, and a start that cannot save would forget the loss.
  record_lost_volumes(config_signature(), failed, kLossAtPowerLoss, false);
  loss_record_applied = true;
}

u64 recorded_volumes() {
  return get_le32(cache_nvram_contents + kNvDiscardedVolumes) |
         static_cast<u64>(get_le32(cache_nvram_contents + kNvDiscardedVolumes + 4)) << 32;
}

// Records that the volumes of the configuration with this signature lost
// write-back data; their identifiers come from the signing of the cache's
// configuration area or from the configuration loaded. A record of the same
// configuration grows; a record of another one still waiting gives way, and
// says so.
void record_lost_volumes(u32 signature, u64 volumes, u8 kind, bool from_signing) {
  if (!module_present() || !volumes) return;
  u32 was = get_le32(cache_nvram_contents + kNvDiscardedSignature);
  u64 had = recorded_volumes();
  u16 had_identity = static_cast<u16>(get_le16(cache_nvram_contents + kNvLossIdentity));
  bool same = was == signature && (!had_identity || had_identity == fold_identities(had, from_signing));
  if (!same && had)
    UART_Print("Recorded loss of configuration 0x%08X (volume map 0x%016llX) replaced\n", was,
               static_cast<unsigned long long>(had));
  if (!same) had = 0;
  volumes |= had;
  u16 identity = fold_identities(volumes, from_signing);
  {
    OS_global_lock_guard g;
    if (!same) cache_nvram_contents[kNvLossKind] = 0;
    put_le32(cache_nvram_contents + kNvDiscardedSignature, signature);
    put_le32(cache_nvram_contents + kNvDiscardedVolumes, static_cast<u32>(volumes));
    put_le32(cache_nvram_contents + kNvDiscardedVolumes + 4, static_cast<u32>(volumes >> 32));
    cache_nvram_contents[kNvLossKind] |= kind;
    cache_nvram_contents[kNvLossIdentity] = static_cast<u8>(identity);
    cache_nvram_contents[kNvLossIdentity + 1] = static_cast<u8>(identity >> 8);
  }
  I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
}

// The lines the status records name: their count, and the map of their
// volumes.
u32 recorded_lines(u64* volumes) {
  u32 lines = 0;
  *volumes = 0;
  u32 records = static_cast<u32>(wcxc_ram_size / CACHE_LINE_BYTES);
  for (u32 line = cache.reserved_lines; status_area_start && line < records; ++line) {
    const u8* rec = status_area_start + static_cast<u64>(line) * CACHE_STATUS_RECORD;
    if (!get_le32(rec + 8)) continue;
    ++lines;
    u64 word;
    vmk_Memcpy(&word, rec, 8);
    u32 volume = static_cast<u32>(word >> 56);
    if (volume < 64) *volumes |= 1ull << volume;
  }
  return lines;
}

// Held lines of a configuration other than the one loaded are not written
// (they are not this configuration's) and go: the loss is said, and
// recorded, so that the start that loads their configuration fails the
// volumes that held them instead of serving their drives' older data.
void drop_another_configurations_lines() {
  u64 volumes;
  u32 lines = recorded_lines(&volumes);
  u32 signature = get_le32(config_area_address + CACHE_CONFIG_SIG_OFFSET);
  UART_Print("Write-back data of another configuration discarded: %u lines (configuration signature 0x%08X, volume "
             "map 0x%016llX)\n",
             lines, signature, static_cast<unsigned long long>(volumes));
  if (!lines) return;
  log_event(EVENT_CLASS_HARDWARE, kCacheEvents, kEventHeldLinesDiscarded, lines, volumes, 0, 0, 0);
  // Lines of the configuration loaded, signed in a life whose save did not
  // reach the drives (a volume made behind an adapter held in reset, say):
  // the volumes that are loaded, by their identifiers, lost what they held
  // and fail now; the record keeps them until a save carries it.
  u64 loaded = 0;
  if (signature == config_signature())
    for (u32 v = 0; v < 64; ++v)
      if (((volumes >> v) & 1) && signed_volume_identity(v) && signed_volume_identity(v) == volume_identity(v))
        loaded |= 1ull << v;
  if (loaded)
    record_lost_volumes(signature, loaded, kLossDiscarded, false);
  else
    record_lost_volumes(signature, volumes, kLossDiscarded, true);
}

// The configuration whose held lines went (a host's discard in a life
// without its drives, a start with another configuration) or whose backup
// failed is loaded again, or its units are merged into the one loaded: the
// volumes that held them lost acknowledged writes and fail until a host
// accepts the loss.
// The record in the cache NVRAM is only a pending one.
bool pending_record() {
  return cache_nvram_contents[kNvLossKind] == kLossPending && get_le32(cache_nvram_contents + kNvDiscardedSignature);
}

void clear_pending_record() {
  if (!pending_record()) return;
  {
    OS_global_lock_guard g;
    vmk_Memset(cache_nvram_contents + kNvDiscardedSignature, 0, 12);
    cache_nvram_contents[kNvLossKind] = 0;
    cache_nvram_contents[kNvLossIdentity] = cache_nvram_contents[kNvLossIdentity + 1] = 0;
  }
  I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
}

// The start's decision on a pending record: the memory was lost at the
// last power loss, and the volumes named lost what they held; otherwise the
// lines came back (or were never there) and the record ends, unless they
// are held for a configuration not loaded.
void settle_pending_record(bool memory_lost) {
  if (!pending_record()) return;
  if (memory_lost) {
    UART_Print("Write-back data the drives' configuration does not name were lost at power loss (volume map "
               "0x%016llX)\n",
               static_cast<unsigned long long>(recorded_volumes()));
    {
      OS_global_lock_guard g;
      cache_nvram_contents[kNvLossKind] = kLossAtPowerLoss;
    }
    I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
    return;
  }
  if (!cache_held_for_configuration()) clear_pending_record();
}

void fail_volumes_whose_lines_were_discarded() {
  u32 signature = get_le32(cache_nvram_contents + kNvDiscardedSignature);
  if (!module_present() || !global_ris || !signature) return;
  u64 volumes = recorded_volumes();
  bool discarded = (cache_nvram_contents[kNvLossKind] & kLossDiscarded) || !cache_nvram_contents[kNvLossKind];
  bool unknown = (cache_nvram_contents[kNvLossKind] & kLossUnknownVolumes) != 0;
  // A configuration with the same signature whose volumes are not the ones
  // recorded is another configuration.
  u16 identity = static_cast<u16>(get_le16(cache_nvram_contents + kNvLossIdentity));
  bool own = signature == config_signature() && (!identity || identity == fold_identities(volumes, false));
  bool found = own;
  for (u32 u = 0; u < CACHE_VOLUMES && u < MAX_LOGICAL_UNITS; ++u) {
    logical_data* ld = get_logical_data(u);
    if (!ld || ld->volume_state == VOL_STATE_UNUSED) continue;
    u32 there = u;
    u32 origin = merged_unit_origin(u, &there);
    if (origin == signature) found = true;
    else if (!own || origin) continue;
    if (!((volumes >> there) & 1)) continue;
    if (unknown && (!configured_write_mib() || ((cfg_disable_map(u / 32) >> (u % 32)) & 1u))) continue;
    // Marked already (this start's own loss at power loss).
    if ((global_ris->ctlr.unit_forced_failure[u / 32] >> (u % 32)) & 1u) continue;
    if (discarded)
      UART_Print("Cached data discarded while the drives were away: U%02u failed\n", u);
    else
      UART_Print("Cached data lost at power loss: U%02u failed\n", u);
    fail_unit_for_lost_data(u);
  }
  // The record stays until the configuration it names comes back and a
  // save carries the failures (cache_loss_record_saved).
  if (!found) return;
  loss_record_applied = true;
  save_ris_needed = 1;
}

// The write lines a configuration with this cache configuration lays out
// (the stored sizes, or the default split when both are 0).
u32 configured_write_lines() { return configured_write_mib() * 64; }

// One past the highest line whose status record holds dirty data.
u32 recorded_lines_end() {
  u32 end = 0;
  u32 records = static_cast<u32>(wcxc_ram_size / CACHE_LINE_BYTES);
  for (u32 line = cache.reserved_lines; status_area_start && line < records; ++line)
    if (get_le32(status_area_start + static_cast<u64>(line) * CACHE_STATUS_RECORD + 8)) end = line + 1;
  return end;
}

// This configuration's lines (its signature and volumes) while the
// configuration loaded lays out no write cache over them: its cache is not
// configured, or its write region ends before some of them. That happens
// when the layout they were written under was not saved (the drives were
// out of reach) or the drives carry an older copy of the configuration. The
// cache is laid out again with the whole backed memory for writes, which
// covers every line the memory can hold, so that the power-up flush writes
// them, and the layout is saved. A cache disabled for a recorded reason is
// not laid out: its lines are held (below).
void lay_out_for_held_lines() {
  u8 flags = cfg_cache_flags();
  if (flags & CACHE_CFG_REASON_RECORDED) return;
  // Only over an older copy of the configuration the lines were written in:
  // their layout was never saved, and the drives' copy is no newer than the
  // configuration was then. Drives of another controller that carry the
  // same signature and identifiers but never laid out a cache are not
  // written into: their lines stay held (below).
  // The counter as the drives held it: the start's own saves (a member
  // found in another bay, say) moved it since.
  if (get_le32(config_area_address + CACHE_UNSAVED_LAYOUT_OFFSET) != CACHE_UNSAVED_LAYOUT_MARK ||
      global_ris->array_config.update_counter - ris_counter_moves_this_start >
          get_le32(config_area_address + CACHE_UNSAVED_LAYOUT_OFFSET + 4))
    return;
  u32 end = recorded_lines_end();
  if (!end || end <= configured_write_lines()) return;
  u32 write = wcxc_ram_size >> 20, read = cache_size_MiB - write;
  UART_Print("Write cache laid out again to take the write-back data it holds: Write=%u MiB, Read=%u MiB\n", write,
             read);
  cfg_set_cache_flags(static_cast<u8>(flags | CACHE_CFG_CONFIGURED));
  cfg_set_sizes(cache_size_MiB, read, write, read);
  save_ris_needed = 1;
}

}  // namespace

// --------------------------------------------------------------------------
// Status records and signatures.

// While the data-retention test holds the backed memory, its stream lies
// where the records are: the cache writes none of them.
void write_status_tag(u32 line) {
  if (!status_area_start || !is_write_line(line) || diag_data_retention_testing()) return;
  const cache_line& d = cache.table[line];
  u64 word = (d.tag & 0x00FFFFFFFFFFFFFFull) | static_cast<u64>(d.volume) << 56;
  vmk_Memcpy(status_area_start + static_cast<u64>(line) * CACHE_STATUS_RECORD, &word, 8);
}

void write_status_mask(u32 line, u32 mask) {
  if (!status_area_start || !is_write_line(line) || diag_data_retention_testing()) return;
  put_le32(status_area_start + static_cast<u64>(line) * CACHE_STATUS_RECORD + 8, mask);
}

void clear_status_record(u32 line) {
  if (!status_area_start || diag_data_retention_testing()) return;
  vmk_Memset(status_area_start + static_cast<u64>(line) * CACHE_STATUS_RECORD, 0, CACHE_STATUS_RECORD);
}

// While the data-retention test runs, the configuration area holds the
// test's mark: the cache writes nothing there.
void write_config_signature(void) {
  // Held lines are signed with their own configuration's signature: until
  // they are written or discarded nothing signs the area over them.
  if (!config_area_address || !module_present() || diag_data_retention_testing() || cache_held_for_configuration())
    return;
  put_le32(config_area_address + CACHE_CONFIG_SIG_OFFSET, config_signature());
  if (global_ris) put_le32(config_area_address + CACHE_COUNTER_OFFSET, global_ris->array_config.update_counter);
  for (u32 v = 0; v < 64; ++v) put_le32(config_area_address + CACHE_VOLUME_IDS_OFFSET + 4 * v, volume_identity(v));
  if (wcxc_cache_error_status & 1) record_module_write_error();
}

void initialize_cache_signatures(void) {
  if (!config_area_address || !module_present() || diag_data_retention_testing() || cache_held_for_configuration())
    return;
  put_le32(config_area_address, batt_status_broke);
  vmk_Memcpy(config_area_address + CACHE_SIG_OFFSET, kSignature, CACHE_SIG_LENGTH);
  put_le32(config_area_address + CACHE_LAYOUT_OFFSET, kLayoutVersion);
  write_config_signature();
  cache_signature_written = 1;
}

void destroy_cache_signature(void) {
  if (!config_area_address || !module_present() || diag_data_retention_testing()) return;
  put_le32(config_area_address + CACHE_SIG_OFFSET, CACHE_DESTROYED_WORD);
}

u32 configuration_sig_match(void) {
  if (!config_area_address || !module_present()) return 1;
  return get_le32(config_area_address + CACHE_CONFIG_SIG_OFFSET) == config_signature();
}

namespace {
// Every volume that the status records name is, by its identifier, the
// volume of that number in the configuration loaded (a signing that kept
// no identifiers is taken on its signature alone).
bool recorded_volumes_are_the_loaded_ones() {
  u64 volumes;
  recorded_lines(&volumes);
  for (u32 v = 0; v < 64; ++v) {
    if (!((volumes >> v) & 1)) continue;
    u32 signed_id = signed_volume_identity(v);
    if (signed_id && signed_id != volume_identity(v)) return false;
  }
  return true;
}
}  // namespace

u32 check_cache_id(void) {
  // The module's bring-up asks before the cache has placed its areas: the
  // configuration area starts the metadata.
  const u8* area = config_area_address ? config_area_address : cache_meta_start;
  if (!area) return 0;
  u32 layout = get_le32(area + CACHE_LAYOUT_OFFSET);
  return vmk_Memcmp(area + CACHE_SIG_OFFSET + 4, kSignature + 4, CACHE_SIG_LENGTH - 4) == 0 &&
         layout >= 2 && layout <= 100;
}

u32 cache_read_config_update_counter(u32* counter) {
  if (!config_area_address || !module_present()) return 1;
  *counter = get_le32(config_area_address + CACHE_COUNTER_OFFSET);
  return 0;
}
void cache_write_config_update_counter(u32 counter) {
  // The diagnostics' data-retention mark lies over the counter's place.
  if (diag_data_retention_testing()) return;
  if (config_area_address && module_present()) put_le32(config_area_address + CACHE_COUNTER_OFFSET, counter);
}

// --------------------------------------------------------------------------
// Backup power.

void turn_batteries_on(void) {
  if (memory_module != 1 || backup_power_on) return;
  if (cache_initialised && config_area_address && cache_signature_written)
    vmk_Memcpy(config_area_address + CACHE_SIG_OFFSET, kSignature, 4);
  HAL_API_Batt_Set(1);
  backup_power_on = 1;
}

void turn_batteries_off(void) {
  // The data-retention test keeps the backed memory over restarts: the
  // power stays on until the test ends (and switches it off itself). Held
  // lines keep it until a start with their configuration writes them, or a
  // host discards them (discard_held_lines): no other path, however empty
  // the cache's own tables look, takes it from them.
  if (memory_module != 1 || !backup_power_on || diag_data_retention_testing() || cache_held_for_configuration())
    return;
  if (cache_signature_written) destroy_cache_signature();
  HAL_API_Batt_Set(0);
  backup_power_on = 0;
}

// Until the start's own decision (cache_init) the lines are held whenever
// no configuration is loaded; after it, for the whole life once that start
// kept them: a configuration made later in the life is not theirs, and its
// signature, its cache and its flushes must not take their place.
u32 cache_held_for_configuration(void) {
  return module_present() && cache_dirty_data_present && (cache_lines_held || !configuration_loaded()) ? 1 : 0;
}

void discard_held_lines(void) {
  if (!cache_held_for_configuration()) return;
  u64 volumes;
  u32 lines = recorded_lines(&volumes);
  u32 records = static_cast<u32>(wcxc_ram_size / CACHE_LINE_BYTES);
  UART_Print("Write-back data of volumes not present discarded: %u lines (volume map 0x%016llX)\n", lines,
             static_cast<unsigned long long>(volumes));
  log_event(EVENT_CLASS_HARDWARE, kCacheEvents, kEventHeldLinesDiscarded, lines, volumes, 0, 0, 0);
  {
    OS_global_lock_guard g;
    cache_dirty_data_present = 0;
    cache_lines_held = 0;
  }
  record_lost_volumes(config_area_address ? get_le32(config_area_address + CACHE_CONFIG_SIG_OFFSET) : 0, volumes,
                      kLossDiscarded, true);
  if (status_area_start) vmk_Memset(status_area_start, 0, static_cast<size_t>(records) * CACHE_STATUS_RECORD);
  turn_batteries_off();
  initialize_cache_signatures();
}

namespace {
void record_pending_write_back(u64 volumes) {
  if (!module_present() || !global_ris || !volumes || diag_data_retention_testing() ||
      cache_held_for_configuration())
    return;
  u32 signature = config_signature();
  u32 was = get_le32(cache_nvram_contents + kNvDiscardedSignature);
  // A loss recorded already comes first: it is what a start must apply.
  if (was && !pending_record()) return;
  if (was == signature) volumes |= recorded_volumes();
  u16 identity = fold_identities(volumes, false);
  if (was == signature && recorded_volumes() == volumes &&
      get_le16(cache_nvram_contents + kNvLossIdentity) == identity)
    return;
  {
    OS_global_lock_guard g;
    put_le32(cache_nvram_contents + kNvDiscardedSignature, signature);
    put_le32(cache_nvram_contents + kNvDiscardedVolumes, static_cast<u32>(volumes));
    put_le32(cache_nvram_contents + kNvDiscardedVolumes + 4, static_cast<u32>(volumes >> 32));
    cache_nvram_contents[kNvLossKind] = kLossPending;
    cache_nvram_contents[kNvLossIdentity] = static_cast<u8>(identity);
    cache_nvram_contents[kNvLossIdentity + 1] = static_cast<u8>(identity >> 8);
  }
  I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
}
}  // namespace

void mark_cache_layout_unsaved(void) {
  if (!config_area_address || !module_present() || !global_ris || diag_data_retention_testing() ||
      cache_held_for_configuration())
    return;
  put_le32(config_area_address + CACHE_UNSAVED_LAYOUT_OFFSET + 4, global_ris->array_config.update_counter);
  put_le32(config_area_address + CACHE_UNSAVED_LAYOUT_OFFSET, CACHE_UNSAVED_LAYOUT_MARK);
  // The volumes this layout caches writes for: the drives' configuration
  // may not say so until the save reaches them.
  u64 volumes = 0;
  for (u32 u = 0; cache.write_cache_on && u < CACHE_VOLUMES && u < MAX_LOGICAL_UNITS && u < 64; ++u) {
    logical_data* ld = get_logical_data(u);
    if (!ld || ld->volume_state == VOL_STATE_UNUSED) continue;
    if ((cfg_disable_map(u / 32) >> (u % 32)) & 1u) continue;
    volumes |= 1ull << u;
  }
  record_pending_write_back(volumes);
}

void record_failed_volume_lines_dropped(u32 volume, u32 lines) {
  if (!module_present() || !global_ris || volume >= CACHE_VOLUMES || volume >= 64) return;
  UART_Print("U%02u failed with %u lines of write-back data its drives lack: the data are dropped and U%02u stays "
             "failed until a host accepts the loss\n",
             volume, lines, volume);
  fail_unit_for_lost_data(volume);
  save_ris_needed = 1;
  // Until a save carries the failure: the drives may come back at a start
  // whose configuration knows nothing of it.
  record_lost_volumes(config_signature(), 1ull << volume, kLossDiscarded, false);
}

void record_lines_left_at_shutdown(void) {
  if (!module_present() || !cache.tables_allocated || cache_held_for_configuration()) return;
  u64 volumes = 0;
  u32 lines = 0;
  {
    OS_global_lock_guard g;
    for (u32 line = 0; line < cache.num_real_cache_lines; ++line) {
      const cache_line& d = cache.table[line];
      if (!d.dirty_bits && !(cache.usage[line] & (CU_DIRTY_Q | CU_FLUSH_ERROR))) continue;
      if (d.volume >= CACHE_VOLUMES || d.volume >= 64) continue;
      volumes |= 1ull << d.volume;
      ++lines;
    }
  }
  if (!lines) return;
  UART_Print("Write-back data not written at shutdown: %u lines (volume map 0x%016llX) stay in backed memory for "
             "the next start\n",
             lines, static_cast<unsigned long long>(volumes));
  record_pending_write_back(volumes);
}

void cache_loss_record_saved(void) {
  // The drives hold the cache's layout now, once the configuration saved
  // lays one out: a save before it (the start's own, over the drives'
  // older copy) does not.
  if (config_area_address && module_present() && !diag_data_retention_testing() &&
      (cfg_cache_flags() & CACHE_CFG_CONFIGURED) &&
      get_le32(config_area_address + CACHE_UNSAVED_LAYOUT_OFFSET) == CACHE_UNSAVED_LAYOUT_MARK) {
    put_le32(config_area_address + CACHE_UNSAVED_LAYOUT_OFFSET, 0);
    clear_pending_record();
  }
  if (!loss_record_applied) return;
  loss_record_applied = false;
  {
    OS_global_lock_guard g;
    vmk_Memset(cache_nvram_contents + kNvDiscardedSignature, 0, 12);
    cache_nvram_contents[kNvLossKind] = 0;
    cache_nvram_contents[kNvLossIdentity] = cache_nvram_contents[kNvLossIdentity + 1] = 0;
  }
  I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
}

void examine_redundant_cache_status(void) {
  if (!cache_dirty_data_present && configuration_loaded() && !cache.wrong_config_signature) turn_batteries_off();
}

void check_batteries(u32) {
  if (memory_module != 1) {
    update_cache_status();
    return;
  }
  if (!(cfg_cache_flags() & CACHE_CFG_CONFIGURED)) {
    // Not configured: the backup status is refreshed, and a controller
    // that stopped answering still shows in the reason.
    hal_batt_status st{};
    HAL_API_Batt_GetStatus(HAL_BATT_FLASH_BACKED, &st);
    if (fbwc_flash_data[FBWC_MODULE_KIND] == 2 && fbwc_flash_data[FBWC_CACHING_UNSAFE]) update_cache_status();
    return;
  }
  update_cache_status();
}

// --------------------------------------------------------------------------
// The cache NVRAM image.

void save_cache_nvram(void) {
  OS_global_lock_guard g;
  cache_nvram_contents_updated = 1;
}

void load_cache_nvram(void) {
  int n = I2C_ReadDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
  if (n == 0 && !(cache_nvram_load_status & CACHE_NVRAM_LOAD_BAD_CHECKSUM)) {
    UART_Print("FAILED: cache NVRAM Read Error\n");
    cache_nvram_load_status |= 0x01;
  } else if (cache_nvram_load_status & CACHE_NVRAM_LOAD_BAD_CHECKSUM) {
    UART_Print("FAILED: cache NVRAM Checksum Error - NVRAM zeroed out\n");
  } else parse_factory_nvram_data(I2C_CACHE_NVRAM, cache_nvram_contents);
  cache_nvram_contents[110] = cache_nvram_contents[111] = 0;
  cache_nvram_contents[112] = cache_nvram_contents[113] = 0;
}

void copy_cache_nvram_to_ris(void) {
  if (!module_present() || !global_ris) return;
  u16* counts = cfg_parity_counts();
  counts[0] = static_cast<u16>(get_le16(cache_nvram_contents));
  counts[1] = static_cast<u16>(get_le16(cache_nvram_contents + 2));
  u32* log = cfg_parity_log();
  for (u32 i = 0; i < kLogEntries * 2; ++i) log[i] = get_le32(cache_nvram_contents + kNvLog + i * 4);
  put_le32(cache_nvram_contents + kNvSignature, config_signature());
}

void clear_cache_nvram_error_log(void) {
  {
    OS_global_lock_guard g;
    vmk_Memset(cache_nvram_contents, 0, kNvReason);
    put_le32(cache_nvram_contents + kNvSignature, config_signature());
  }
  I2C_WriteDevice(I2C_CACHE_NVRAM, cache_nvram_contents);
}

// Logs an error on `length` bytes at cache offset `address`; type 128 is a
// read error. A log without a marker entry (the one after the newest) starts
// again at entry 0.
void log_parity_error(u32 address, u32 length, u32 type) {
  if (!error_logging_on) return;
  for (u64 a = address / CACHE_LINE_BYTES; a <= (static_cast<u64>(address) + (length ? length - 1 : 0)) / CACHE_LINE_BYTES;
       ++a)
    track_ecc_errors(static_cast<u32>(a));
  bool write = type != 128;
  u8* nv = cache_nvram_contents;
  u32 at = write ? 2 : 0;
  u32 count = get_le16(nv + at);
  if (count < 0xFFFF) ++count;
  nv[at] = static_cast<u8>(count);
  nv[at + 1] = static_cast<u8>(count >> 8);
  u32 slot = kLogEntries;
  for (u32 i = 0; i < kLogEntries; ++i)
    if (get_le32(nv + kNvLog + i * 8 + 4) == 0) {
      slot = i;
      break;
    }
  if (slot == kLogEntries) slot = 0;
  put_le32(nv + kNvLog + slot * 8, address / 8);
  put_le32(nv + kNvLog + slot * 8 + 4, length | (write ? 0x80000000u : 0));
  put_le32(nv + kNvLog + ((slot + 1) % kLogEntries) * 8 + 4, 0);
  if (global_ris) {
    u16* counts = cfg_parity_counts();
    if (counts[write ? 1 : 0] < 0xFFFF) ++counts[write ? 1 : 0];
    u32* log = cfg_parity_log();
    log[slot * 2] = address / 8;
    log[slot * 2 + 1] = length | (write ? 0x80000000u : 0);
    log[((slot + 1) % kLogEntries) * 2 + 1] = 0;
  }
  cache_nvram_contents_updated = 1;
  ecc_error_needs_logging = 1;
}

// --------------------------------------------------------------------------
// The enable decision.

namespace {

bool flash_backed() { return fbwc_flash_data[FBWC_MODULE_KIND] == 2; }
bool backup_controller_failed() {
  return flash_backed() && (fbwc_flash_data[FBWC_CACHING_UNSAFE] || (fbwc_flash_data[FBWC_CONTROLLER_STATE] & 0x03));
}
// Caching despite the flash or battery state: the cache option flag bit 1.
bool despite_flash_state() { return (cfg_ccf() & 0x02) != 0; }

// The first rule that applies decides; enabled only when none does.
u16 decide_reason(bool* enabled) {
  *enabled = false;
  if (!configuration_loaded() || !(cfg_cache_flags() & CACHE_CFG_CONFIGURED))
    return backup_controller_failed() ? 29 : 0;
  update_battery_status();
  if (cache_invalid_battery_config || battery_configuration_invalid()) return 25;
  if (!cache_size_MiB && !backup_controller_failed()) return 4;
  if (!board_has_compatible_cache_module()) return 31;
  if (cache.wrong_config_signature) return 0;
  if (cache_module_read_error) return 17;
  if (cache_module_write_error) return 18;
  if (cache_too_many_retired) return 20;
  if (cache_stored_reason_pending && cfg_recorded_reason()) return cfg_recorded_reason();
  if (cache_error_19) return 19;
  if (!despite_flash_state()) {
    if (flash_backed() && fbwc_flash_data[FBWC_BACKUP_FAILED]) return 27;
    if (flash_backed() && fbwc_flash_data[FBWC_RESTORE_FAILED]) return 28;
    if (backup_controller_failed()) return 29;
    if (flash_backed() && fbwc_flash_data[FBWC_CHARGE_ERROR] &&
        (fbwc_flash_data[FBWC_RESTORE_KIND] != 2 || cache.bkgnd_using_cache_ram))
      return 30;
  }
  if (cache_flush_command_disable) return 2;
  if (cache_unsupported_module) return 24;
  if (battery_count && min_good_battery_count && !batteries_charged_now()) return flash_backed() ? 12 : 1;
  if (fbwc_flash_data[FBWC_ERASE_STATE] & 0x02) return 13;
  u16 reason = 0;
  if ((fbwc_flash_data[FBWC_ERASE_STATE] & 0x01) || cache.trying_to_config) reason = 3;
  else if (cache.bkgnd_using_cache_ram) reason = 5;
  else if (cache_battery_hot_removed) reason = 22;
  else if (cache.invalidate_pending || cache.component_flash_hold) reason = 3;
  if (reason) return reason;
  *enabled = cache.tables_allocated && (cache.write_cache_on || cache.read_cache_on);
  return 0;
}

}  // namespace

void update_cache_status(void) {
  bool enabled;
  u16 reason = decide_reason(&enabled);
  u8 was = cache.enabled;
  u16 previous = reason_now;
  reason_now = reason;
  cache.status_reason = reason;
  bool recorded = (cfg_cache_flags() & CACHE_CFG_REASON_RECORDED) != 0;
  if (enabled && !was && recorded) {
    u32 status = 0;
    u16 r;
    get_cache_status(&r, &status, was);
    log_event(2, 4, 1, status, 0, 0, 0, 0);
  }
  if (enabled && !was && previous == 12) UART_Print("The Super-cap is charged and the cache has been enabled.\n");
  // Lines left dirty while the cache is disabled (restored ones among them)
  // are flushed before host requests pass the cache.
  if (!enabled && (was || (DirtyQReady() && DirtyQLength()))) cache.invalidate_pending = 1;
  cache.enabled = enabled ? 1 : 0;
  if (!enabled && reason >= 16 && !(recorded && cfg_recorded_reason() == reason) && configuration_loaded()) {
    cfg_set_cache_flags(static_cast<u8>(cfg_cache_flags() | CACHE_CFG_REASON_RECORDED));
    cfg_set_recorded_reason(static_cast<u8>(reason));
    save_ris_needed = 1;
    log_event(2, 4, 0, reason, 0, 0, 0, 0);
    turn_batteries_off();
  }
  if (enabled) {
    cfg_set_cache_flags(static_cast<u8>(cfg_cache_flags() & ~CACHE_CFG_WARNING));
    // What the flash-backed module recovered from is no longer recorded.
    u8 rec = (cfg_cache_flags() & CACHE_CFG_REASON_RECORDED) ? cfg_recorded_reason() : 0;
    if ((flash_backed() && (rec == 22 || rec == 27 || rec == 28)) || rec == 30) {
      cfg_set_cache_flags(static_cast<u8>(cfg_cache_flags() & ~CACHE_CFG_REASON_RECORDED));
      cfg_set_recorded_reason(0);
      save_ris_needed = 1;
    }
  }
  u8 stored = (cfg_cache_flags() & CACHE_CFG_REASON_RECORDED) ? cfg_recorded_reason() : 0;
  if (cache_nvram_contents[kNvReason] != stored) {
    cache_nvram_contents[kNvReason] = stored;
    cache_nvram_contents_updated = 1;
  }
}

u32 update_cache_status_now(void) {
  update_cache_status();
  return cache.enabled;
}

u16 cache_reason_now(void) { return reason_now; }

// --------------------------------------------------------------------------
// Start.

int Cache_PreInit(void) {
  UART_Print("Pre-initializing Cache Controller\n");
  load_cache_nvram();
  cache_board_present = module_present() ? 1 : 0;
  u32 backed_mib = wcxc_ram_size >> 20;
  // The host's RAID cache region is the non-backed part, beside a module's
  // backed memory or alone.
  u32 host_mib = rc_ram_size >> 20;
  if (!backed_mib && !host_mib) return 0;
  cache_size_MiB = backed_mib + host_mib;
  cache_mem_start_address = backed_mib ? wcxc_ram_start : rc_ram_phys_start;
  config_area_address = cache_meta_start;
  status_area_start = cache_meta_start ? cache_meta_start + CACHE_CONFIG_AREA : nullptr;
  cache.num_real_cache_lines = cache_size_MiB * 64;
  u32 backed_lines = backed_mib * 64;
  cache.reserved_lines = backed_lines ? (12 * backed_lines + 2048 + 16383) / 16384 : 0;
  cache.first_reserved = 0;
  cache.last_reserved = cache.reserved_lines ? cache.reserved_lines - 1 : 0;
  cache_offset_to_data = cache.reserved_lines * CACHE_LINE_BYTES;
  cache_data_only_size = (cache.num_real_cache_lines - cache.reserved_lines) * CACHE_LINE_BYTES;
  UART_Print("Cache configuration at Cache PreInit:\n");
  UART_Print("wcxc_start = 0x%llx, wcxc_size = 0x%x\n", static_cast<unsigned long long>(wcxc_ram_start),
             wcxc_ram_size);
  UART_Print("rc_start = 0x%p, rc_size = 0x%x\n", static_cast<void*>(rc_ram_start), rc_ram_size);
  UART_Print("config_start = 0x%p, cache_size = 0x%x\n", static_cast<void*>(config_area_address), cache_size_MiB);
  if (module_present()) cache_data_check(1);
  return 0;
}

namespace {

constexpr u32 kScanPiece = 8u << 20, kScanBuffer = 16384;

// Reads the whole backed region through the engine, 8 MiB at a time into a
// 16 KiB buffer, so that an uncorrectable error anywhere shows before the
// memory is trusted; false (and the module error status set) when one did.
bool backed_memory_reads_clean() {
  auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, kScanBuffer));
  if (!buffer) return true;
  bool clean = true;
  for (u32 off = 0; off < wcxc_ram_size && clean; off += kScanPiece) {
    u32 piece = wcxc_ram_size - off < kScanPiece ? wcxc_ram_size - off : kScanPiece;
    hal_status_record r{};
    r.sequence_count = 1;
    for (u32 at = 0; at < piece; at += kScanBuffer) {
      u32 n = piece - at < kScanBuffer ? piece - at : kScanBuffer;
      bool last = at + n >= piece;
      u32 flags = DMA_SRC_MODULE | (last ? DMA_WAIT : DMA_INTERMEDIATE);
      if (HAL_API_DMA_SimpleMove(flags, wcxc_ram_start + off + at, reinterpret_cast<uintptr_t>(buffer), n,
                                 as_dma_record(&r)) != 0)
        r.status = static_cast<u16>(r.status | HAL_STATUS_DMA_ERROR);
    }
    if (r.status & HAL_STATUS_DMA_ERROR) clean = false;
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
  if (mem_ecc_test_status & 1) clean = false;
  if (!clean) wcxc_cache_error_status |= 1;
  return clean;
}

}  // namespace

// What the last power loss left in the backed memory: dirty data behind an
// intact signature, or nothing to keep.
void cache_data_check(u32) {
  cache_dirty_data_present = 0;
  cache_lines_held = 0;
  loss_record_applied = false;
  cache_module_read_error = 0;
  cache.obsolete_data_discarded = 0;
  cache.bkgnd_using_cache_ram = 0;
  hal_batt_status st{};
  HAL_API_Batt_GetStatus(HAL_BATT_FLASH_BACKED, &st);
  // A restore or a brown-out kept the memory: the mark stays until the
  // power-up flush is over.
  if (fbwc_flash_data[FBWC_RESTORE_KIND]) fbwcflsh_brnout_restore = 1;
  backup_power_on = batteries_were_left_on;
  // The data-retention test holds the memory on its own backup power: what
  // is there is its stream, which it checks itself.
  if (diag_data_retention_testing()) {
    error_logging_on = 1;
    return;
  }
  if (batteries_were_left_on && config_area_address && restore_signature_failure) {
    // What the flash gave back does not carry the cache's signature, though
    // backup power (on only while lines are held) took the memory there:
    // the memory did not come back, and the lines it held are lost with
    // it. A module moved from another controller carries its signature
    // (only the configuration's differs), so this is the backup's failure,
    // reported as a failed restore, never dropped as another's data. (A
    // brown-out marked while backup power was off kept nothing to lose.)
    UART_Print("Cache data not restored: the backed memory lost its signature\n");
    fbwc_flash_data[FBWC_RESTORE_FAILED] = 1;
  } else if (batteries_were_left_on && config_area_address) {
    backed_memory_reads_clean();
    if (wcxc_cache_error_status & 1) {
      wcxc_cache_error_status &= ~1u;
      cache_nvram_contents[103] |= 0x02;
      cache_module_read_error = 1;
      UART_Print("Cache UnCorr ECC Errors encountered!\n");
    } else if (get_le32(config_area_address) == 0 || check_cache_id()) {
      UART_Print("dirty cache found!\n");
      cache_dirty_data_present = 1;
      // An expand interrupted with its buffer lent keeps the loan.
      cache.bkgnd_using_cache_ram = expand_read_progress() == 0 && cache_ram_allocated_for_expand ? 1 : 0;
    }
  }
  if (!cache_dirty_data_present) {
    if (!(cache_nvram_contents[103] & 0x0C) && !batt_status_broke && cache_module_read_error && st.good) {
      cache_nvram_contents[103] |= 0x02;
      save_cache_nvram();
    }
    turn_batteries_off();
  }
  error_logging_on = 1;
}

void initialize_cache_LFSR(void) {
  wcxc_cache_error_status &= ~1u;
  UART_Print("Starting Cache Mem Test (start=0x%08llx, size=0x%08X)...\n",
             static_cast<unsigned long long>(wcxc_ram_start), wcxc_ram_size);
  if (wcxc_ram_size % kLfsrBlock) {
    UART_Print("FAILED: Cache Mem Test: Cache Mem size 0x%X not 8 MiB aligned\n", wcxc_ram_size);
    record_module_write_error();
    return;
  }
  u32 blocks = wcxc_ram_size / kLfsrBlock;
  auto run = [&](bool check) -> bool {
    u32 s0 = 0xBDF67899u, s1 = 0xAB196390u, s2 = 0x99112345u, s3 = 0x19283746u;
    for (u32 b = 0; b < blocks; ++b) {
      hal_status_record r{};
      r.sequence_count = 1;
      u64 first = static_cast<u64>(s1) << 32 | s0, second = static_cast<u64>(s3) << 32 | s2;
      u64 at = wcxc_ram_start + static_cast<u64>(b) * kLfsrBlock;
      int rc = check ? HAL_API_DMA_LFSRCheck(0x4020, first, second, at, kLfsrBlock, as_dma_record(&r))
                     : HAL_API_DMA_LFSRFill(0x4040, first, second, at, kLfsrBlock, as_dma_record(&r));
      if (rc || (r.status & HAL_STATUS_DMA_ERROR)) {
        if (check)
          UART_Print("FAILED: Cache Mem Test: LFSR Check Failed at Block %u\n", b * 8);
        else
          UART_Print(b + 1 == blocks ? "FAILED: Cache Mem Test: LFSR Fill Failed\n" : "FAILED: Cache Mem Test: LFSR Fill\n");
        record_module_write_error();
        return false;
      }
      s3 += s2;
      s2 += s1;
      s1 += s0;
      s0 += s3;
    }
    return true;
  };
  if (!run(false) || !run(true)) return;
  constexpr u32 kPiece = 8192 * 512;
  for (u32 off = 0; off < wcxc_ram_size; off += kPiece) {
    hal_status_record r{};
    r.sequence_count = 1;
    u32 len = wcxc_ram_size - off < kPiece ? wcxc_ram_size - off : kPiece;
    if (HAL_API_DMA_PatternFill(0x4040, 0, 0, wcxc_ram_start + off, len, as_dma_record(&r)) ||
        (r.status & HAL_STATUS_DMA_ERROR)) {
      record_module_write_error();
      return;
    }
  }
  UART_Print("PASSED: Cache Mem Test\n");
}

void cache_auto_reconfigure(void) {
  if (!global_ris || cache_dirty_data_present) return;
  u8 flags = cfg_cache_flags();
  bool changed = false;
  if (!(flags & CACHE_CFG_CONFIGURED) && cache_size_MiB) {
    cfg_set_cache_flags(static_cast<u8>(flags | CACHE_CFG_CONFIGURED));
    changed = true;
  }
  u32 non_backed = cache_size_MiB - (module_present() ? wcxc_ram_size >> 20 : 0);
  if (cfg_total_mib() != cache_size_MiB || cfg_non_backed_mib() != non_backed) {
    u32 write = cache_size_MiB - non_backed;
    if (write != cfg_write_mib()) cache_size_changed = 1;
    cfg_set_sizes(cache_size_MiB, non_backed, write, non_backed);
    if (!cache_size_MiB) cfg_set_cache_flags(static_cast<u8>(cfg_cache_flags() & ~CACHE_CFG_CONFIGURED));
    clear_cache_nvram_error_log();
    changed = true;
  }
  if (changed && !IoPathVars.data_trapped) save_ris_needed = 1;
}

void reset_cache_config(void) {
  if (!global_ris) return;
  cfg_set_cache_flags(0);
  cfg_set_sizes(cache_size_MiB, cache_size_MiB - (module_present() ? wcxc_ram_size >> 20 : 0), 0, 0);
  global_ris->ctlr.unit_cache_disabled[0] = global_ris->ctlr.unit_cache_disabled[1] = 0;
  u16* counts = cfg_parity_counts();
  counts[0] = counts[1] = 0;
  vmk_Memset(cfg_parity_log(), 0, 96);
  clear_cache_nvram_error_log();
}

void cache_init(u32 run_memory_test) {
  if (!cache_size_MiB) {
    cache_initialised = 1;
    update_cache_status();
    cache.flush_hold = 0;
    return;
  }
  cache.wrong_config_signature = 0;
  // Held lines wait for their configuration. A start that loads none (the
  // drives are away, or discovery disabled every device) has no signature
  // to weigh them against: that is no evidence of another controller's
  // data. They are neither dropped nor tested over nor signed afresh, and
  // backup power stays as the last power loss left it, so that the next
  // start with the drives writes them.
  if (module_present() && cache_dirty_data_present && !configuration_loaded()) {
    UART_Print("dirty cache kept: no configuration loaded\n");
    cache_lines_held = 1;
  } else if (module_present() && cache_dirty_data_present) {
    if (!configuration_sig_match() || !recorded_volumes_are_the_loaded_ones()) {
      UART_Print("dirty cache does not match data for this controller!\n");
      drop_another_configurations_lines();
      cache_dirty_data_present = 0;
      if (!cache_module_read_error && !cache_module_write_error) cache.wrong_config_signature = 1;
    } else if (dirty_data_obsolete()) {
      UART_Print("dirty cache data obsolete!\n");
      cache_dirty_data_present = 0;
      cache.obsolete_data_discarded = 1;
    } else if (flash_backed_failed()) {
      cache_dirty_data_present = 0;
    }
    // The data are not trusted again.
    if (!cache_dirty_data_present) cache.bkgnd_using_cache_ram = 0;
  }
  // While the data-retention test runs the backed memory holds its stream:
  // the cache neither tests nor marks nor uses it.
  const bool retention = diag_data_retention_testing() != 0;
  if (module_present() && !cache_dirty_data_present && !retention) {
    // Memory lent to an expand holds its chunk: it is not tested.
    if (run_memory_test && !cache.bkgnd_using_cache_ram) initialize_cache_LFSR();
    turn_batteries_off();
    if (!cache_module_write_error && !cache_module_read_error) initialize_cache_signatures();
  }
  cache_initialised = 1;
  if (global_ris) {
    u8 flags = cfg_cache_flags();
    if (flags & CACHE_CFG_REASON_RECORDED) {
      if (cache_nvram_contents[kNvReason] < 16) {
        cfg_set_cache_flags(static_cast<u8>(flags & ~CACHE_CFG_REASON_RECORDED));
        cfg_set_recorded_reason(0);
      } else {
        switch (cfg_recorded_reason()) {
          case 17: cache_module_read_error = 1; break;
          case 18: cache_module_write_error = 1; break;
          case 19: cache_error_19 = 1; break;
          case 20: cache_too_many_retired = 1; break;
          default: cache_stored_reason_pending = 1; break;
        }
      }
    }
  }
  // The test's own backup power, left on over its restarts, is no power
  // loss: the memory holds its stream and mark, nothing of the cache's, and
  // the volumes go without the write cache until the test ends.
  bool new_loss = false;
  if (retention) {
    cache_data_lost_batteries = cache_data_lost_ecc = 0;
    for (u32 v = 0; v < CACHE_VOLUMES; ++v) cache.vol[v].cache_disabled = 1;
  } else {
    new_loss = record_data_loss();
  }
  if (global_ris && (!configured_write_mib() ||
                     (cfg_cache_flags() & CACHE_CFG_WARNING)))
    cache_data_lost_batteries = cache_data_lost_ecc = 0;
  if (new_loss && (cache_data_lost_batteries || cache_data_lost_ecc)) fail_write_back_volumes();
  if (!retention) settle_pending_record(new_loss);
  // A loss learnt without a configuration loaded (the drives away): backup
  // power goes off at this start and the flash controller forgets its
  // failed backup, so nothing would tell the next start. It is recorded
  // for the configuration the cache served last.
  if (new_loss && !retention && !configuration_loaded()) {
    u32 last = get_le32(cache_nvram_contents + kNvSignature);
    UART_Print("Cached data lost at power loss with no configuration loaded: recorded for configuration 0x%08X\n",
               last);
    if (last) record_lost_volumes(last, ~0ull, kLossAtPowerLoss | kLossUnknownVolumes, false);
  }
  if (!retention) fail_volumes_whose_lines_were_discarded();
  cache_auto_reconfigure();
  update_cache_status();
  if (cache_dirty_data_present && module_present() && global_ris && !retention) lay_out_for_held_lines();
  if (global_ris && (cfg_cache_flags() & CACHE_CFG_CONFIGURED) && cache_size_MiB && !retention) {
    copy_cache_nvram_to_ris();
    if (cfg_cache_flags() & CACHE_CFG_REASON_RECORDED) {
      for (u32 v = 0; v < CACHE_VOLUMES; ++v) cache.vol[v].cache_disabled = 1;
    } else {
      u32 read = cfg_read_mib(), write = cfg_write_mib();
      if (!read && !write) {
        read = cache_size_MiB * (cache_size_MiB >= 1024 ? 10 : 25) / 100;
        write = cache_size_MiB - read;
      }
      cache.trying_to_config = 1;
      u32 ok = initialize_cache(read, write, cfg_disable_map(0), cfg_disable_map(1));
      cache.trying_to_config = 0;
      if (!ok) cfg_set_cache_flags(0);
    }
  }
  // Lines that are this configuration's by its signature and its volumes,
  // while the configuration loaded has no write cache laid out to take them
  // (its cache is not configured, or could not be laid out): nothing would
  // write them, and they are not dropped without a word. They are held as
  // when no configuration is loaded, until a start whose configuration
  // takes them or a host's discard.
  if (cache_dirty_data_present && module_present() && configuration_loaded() && !cache.tables_allocated &&
      !retention) {
    UART_Print("dirty cache kept: the configuration loaded has no write cache to take it\n");
    cache_lines_held = 1;
  }
  if (cache_dirty_data_present && cache.tables_allocated) load_cache_status();
  // A layout this start made (the first sight of the module, a size that
  // changed, lines laid out again) waits for its save.
  if (save_ris_needed && cache.tables_allocated && cache.write_cache_on && !retention) mark_cache_layout_unsaved();
  if (!cache_dirty_data_present && !cache.bkgnd_using_cache_ram) turn_batteries_off();
  update_cache_status();
  cache.flush_hold = 0;
}

// Rebuilds the dirty lines from their status records and queues them for
// the power-up flush.
void load_cache_status(void) {
  UART_Print("load_cache_status: Checking data held in write cache\n");
  u32 found = 0;
  {
    OS_global_lock_guard g;
    for (u32 line = cache.first_write_line; cache.write_cache_on && line <= cache.last_write_line; ++line) {
      if (reserved_region(line)) continue;
      const u8* rec = status_area_start + static_cast<u64>(line) * CACHE_STATUS_RECORD;
      u64 word;
      vmk_Memcpy(&word, rec, 8);
      u32 mask = get_le32(rec + 8);
      if (!mask) continue;
      u64 tag = word & 0x00FFFFFFFFFFFFFFull;
      u32 volume = static_cast<u32>(word >> 56);
      logical_data* ld = volume < CACHE_VOLUMES && configuration_loaded() ? get_logical_data(volume) : nullptr;
      // A line starts inside the volume: one whose first block is the
      // volume's block count lies wholly past its end.
      if (!ld || ld->volume_state == VOL_STATE_UNUSED || tag * CACHE_LINE_BLOCKS >= ld->blocks_on_volume) {
        UART_Print("load_cache_status: invalid status, tag=0x%llX vol=U%02u\n", static_cast<unsigned long long>(tag),
                   volume);
        turn_batteries_off();
        FW_LOCKUP(HAL_BOGUS_DATA_AT_RESET, 0);
        return;
      }
      u32 set = cache_set_of(volume, tag);
      u32 other = find_line_in_set(set, tag, volume);
      if (other != CACHE_NO_LINE) {
        UART_Print("load_cache_status: duplicate tag=0x%llX vol=U%02u, index %u and %u\n",
                   static_cast<unsigned long long>(tag), volume, other, line);
        turn_batteries_off();
        FW_LOCKUP(HAL_BOGUS_DATA_AT_RESET, 0);
        return;
      }
      cache_line& d = cache.table[line];
      d.tag = tag;
      d.volume = static_cast<u8>(volume);
      move_line_to_new_set(line, set);
      d.valid_bits = d.dirty_bits = mask;
      d.stale_bits &= ~mask;
      d.write_time = 0;
      cache.contents_changed = 1;
      if (cache.available_write_lines) --cache.available_write_lines;
      cache.usage[line] |= CU_DIRTY_Q;
      DirtyQAdd(line);
      ++found;
    }
  }
  UART_Print("load_cache_status: %u dirty lines found\n", found);
  if (found) {
    cache.power_up_flush = 1;
    if (check_invalidate_cache_for_remerged_units()) {
      UART_Print("Obsolete dirty cache for re-merged units invalidated\n");
      if (!DirtyQLength()) {
        cache_dirty_data_present = 0;
        cache.obsolete_data_discarded = 1;
        cache.power_up_flush = 0;
      }
    }
  } else {
    cache_dirty_data_present = 0;
  }
}

// Accessors.
u32 powerup_flush_needed(void) { return cache.power_up_flush; }
u8 idle_cache_test_enabled(void) { return 0; }
u32 cache_obsolete_data_discarded(void) { return cache.obsolete_data_discarded; }
u32 cache_wrong_configuration_signature(void) { return cache.wrong_config_signature; }
u32 cache_trying_to_config(void) { return cache.trying_to_config; }
u32 cache_configured(void) { return (cfg_cache_flags() & CACHE_CFG_CONFIGURED) != 0; }
u32 available_cache_size_MiB(void) { return cache_size_MiB; }
u32 small_cache(void) { return cache_size_MiB < 1024; }
void config_reenable_cache(void) {
  cache.trying_to_config = 0;
  update_cache_status();
}
void config_disable_cache_temporarily(void) {
  cache.trying_to_config = 1;
  update_cache_status();
}
void initialize_cache(void) {
  if (!cache_size_MiB) return;
  cache.trying_to_config = 1;
  initialize_cache(cfg_read_mib(), cfg_write_mib(), cfg_disable_map(0), cfg_disable_map(1));
  cache.trying_to_config = 0;
  // The configuration changed (units renumbered, made or split): lines
  // written from now on are signed with its volumes.
  write_config_signature();
  update_cache_status();
}
