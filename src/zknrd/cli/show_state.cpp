// The small state printers of the console's "show" command: globals,
// background activity, the configuration's event log, volume identifiers,
// drive error logs and drive temperatures, and the field tables of the
// configuration image and the background progress records.
#include <cstddef>
#include <cstring>

#include "bkgnd/bkgnd.h"
#include "bkgnd/expand_services.h"
#include "bkgnd/rebuild_services.h"
#include "bkgnd/rpi.h"
#include "bkgnd/surface.h"
#include "bmic/bmic_handler.h"
#include "cli/cli.h"
#include "cli/show_printers.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "os/os.h"
#include "parse/ciss_parse.h"
#include "parse/event_log.h"
#include "raid/drive_error_recovery.h"
#include "resource/cli_break.h"
#include "ris/event_section.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "scsi/reply.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"

namespace {

// OS_time_get counts 100 ticks a second, so 6000 ticks make a minute. The rate and LastUpdate
// calculations below use the bare 100 for the same unit, and a change of tick rate must touch them
// too.
constexpr u32 kTicksPerMinute = 6000;

void print_id(const char* label, const u8* id) {
  UART_Print("%s", label);
  for (u32 i = 0; i < 16; ++i) UART_Print("%02X", id[i]);
  UART_Print("\n");
}

// A non-zero checksum over the 16 bytes is the test for an identifier being set. The offset counts
// bytes from the start of local_nvram_contents, and the caller must leave 16 readable bytes behind
// it.
void print_boot_id(const char* label, u32 offset) {
  const u8* id = local_nvram_contents + offset;
  if (byte_checksum(id, 16) != 0)
    print_id(label, id);
  else
    UART_Print("%sUnspecified\n", label);
}

// The reference time of a drive's errors (the time stamp its entries carry).
u32 drive_ref_time(u32 drive) {
  // The value is used as minutes, whatever the field's name says: print_errlog labels it so and
  // compares it with entry stamps. A drive without a record yields 0, which makes each entry with
  // a non-zero stamp look later than now.
  const drive_parms* d = drive_record(drive);
  return d ? d->power_on_hours : 0;
}

// The count printed in the heading comes from the history's own counter, while the rows come from
// drive_error_log_held, the number of entries that can still be read. The two may therefore
// differ.
void print_errlog(u32 drive) {
  const drive_error_history* h = drive_error_log(drive);
  u32 count = h ? h->count : 0;
  u32 now = drive_ref_time(drive);
  UART_Print("Drive Error Log, D%03u\n", drive);
  UART_Print("  Errors logged    = %u\n", count);
  UART_Print("  Current Ref Time = %u (minutes)\n\n", now);
  // This return also protects the loop below: a null history gives a count of 0, so *h is
  // dereferenced only when there is a history.
  if (!count) return;
  UART_Print("  Ref_Time Type Op SS CAM SK:SC:SQ IV Block    Addl\n");
  for (u32 k = 0, shown = drive_error_log_held(*h); k < shown; ++k) {
    const u8* e = drive_error_log_entry(*h, k);
    // The entry mixes byte orders: the time stamp at offset 16 is little-endian, while the block
    // at 10 and the additional word at 14 are big-endian.
    u32 t = get_le32(e + 16);
    // '>' marks a stamp later than the reference time, '*' one less than 60 minutes old. The
    // later-than test must come first, because now - t is unsigned and would wrap. With now =
    // 1000, a stamp of 950 gives 50 and '*', 940 gives 60 and a blank, and 1001 gives '>'.
    char mark = t > now ? '>' : now - t < 60 ? '*' : ' ';
    UART_Print("%c %8u  %02X  %02X %02X %02X  %02X:%02X:%02X %02X %08X %04X\n", mark, t, e[0], e[1], e[2], e[3], e[4],
               e[5], e[6], e[7], get_be32(e + 10), get_be16(e + 14));
    // Leaves the loop rather than the function, so the closing blank line is still printed. The
    // caller's drive loop does its own break check.
    if (cli_check_break_requested()) break;
  }
  UART_Print("\n");
}

}  // namespace

void cli_show_globals(void) {
  OS_global_lock_guard lock;
  UART_Print("   Power-on minutes          = %u\n", OS_time_get() / kTicksPerMinute);
  // Reports the guard's taken flag, not a reading made at this point, because the guard is already
  // in force when the line prints.
  UART_Print("   interrupts                = %s\n", lock.taken ? "Enabled" : "Disabled");
  UART_Print("   logical_io_count          = %u\n", logical_io_count());
  for (const cli_global_variable& g : global_variables) {
    UART_Print("   %-26s= ", g.name);
    dump_data_field(g.address, g.size, 0, 0);
  }
}

// The flags print even without a configuration image; the priorities, progress records and
// estimates need one and are left out when ris is null. Each activity's unit number is checked
// against MAX_LOGICAL_UNITS before it indexes the unit table.
void cli_show_bkgnd(void) {
  ris_image* ris = global_ris;
  UART_Print("Background info:\n");
  UART_Print("  host_background_paused  = %u\n", host_background_paused);
  UART_Print("  disable_hotplug_events  = %u\n", 0u);
  UART_Print("  erase_needed            = %u\n", is_erase_needed());
  UART_Print("  drive_test_needed       = %u\n", drive_test_needed);

  UART_Print("\n  expand_needed/running   = %u, %u\n", IoPathVars.expand_needed, IoPathVars.expand_running);
  if (ris) {
    UART_Print("  expand_priority         = %u\n", ris->ctlr.xp);
    if (IoPathVars.expand_running) {
      // The record is dumped before its unit number is checked, so an out-of-range unit still
      // shows its raw fields and loses only the lines taken from the unit table.
      dump_data_struct(&xp, sizeof xp, expand_progress_fields, 0, 0);
      UART_Print("  direction                        = %s\n", xp.direction ? "up" : "down");
      if (xp.unit < MAX_LOGICAL_UNITS) {
        const logical_data& l = ris->array_config.unit[xp.unit].current;
        UART_Print("  lgcl->blocks_per_drive           = %llu (0x%llX)\n",
                   static_cast<unsigned long long>(l.blocks_per_drive),
                   static_cast<unsigned long long>(l.blocks_per_drive));
        UART_Print("  lgcl->no_acc_yet_zones           = 0x%X\n", l.no_acc_yet_zones_read);
      }
    }
  }

  UART_Print("\n  rebuild_needed/running  = %u, %u\n", rebuild_needed, rebuild_running);
  if (ris) {
    UART_Print("  rebuild_priority        = %u\n", ris->ctlr.rp);
    // Progress is taken from the first rebuild record alone; "show ris all" lists the whole array
    // through ris_array_config_fields.
    const rebuild_progress& r = ris->array_config.rebuild[0];
    if (rebuild_running && r.unit < MAX_LOGICAL_UNITS) {
      u32 elapsed = OS_time_get() - r.start_tick;
      dump_data_struct(&r, sizeof r, rebuild_progress_fields, 0, 0);
      const logical_data& l = ris->array_config.unit[r.unit].current;
      UART_Print("  lgcl->blocks_per_drive           = %u (0x%X)\n", static_cast<u32>(l.blocks_per_drive),
                 static_cast<u32>(l.blocks_per_drive));
      UART_Print("  lgcl->no_acc_yet_zones           = 0x%X\n", l.no_acc_yet_zones_read);
      UART_Print("  elapsed rebuild time             = %u minutes\n", elapsed / kTicksPerMinute);
      // Both estimates divide by the elapsed ticks, so nothing is estimated within the tick in
      // which the rebuild started.
      if (elapsed) {
        u64 done = r.large_current_block;
        u64 left = r.big_blocks_left_to_rebuild;
        // Blocks per second, multiplied before dividing to keep precision. 12,288,000 blocks in
        // 6000 ticks give 204,800 a second; the shift by 11 divides by 2048 blocks of 512 bytes
        // per MiB and prints 100. With 36,864,000 blocks left, 180 seconds remain, printed as 3
        // minutes.
        u64 rate = done * 100 / elapsed;
        UART_Print("  avg rebuild rate                 = %5u MiB/sec\n", static_cast<u32>(rate >> 11));
        // The rate rounds down to 0 while done * 100 is less than the elapsed ticks, and it is the
        // divisor of the remaining time.
        if (rate)
          UART_Print("  est rbld time remaining          = %u minutes (U%02u)\n", static_cast<u32>(left / rate / 60),
                     r.unit);
      }
    }
  }

  UART_Print("\n  surface_needed/running  = %u, %u\n", surface_analysis_needed, surface_analysis_running);
  if (ris) {
    u32 d = ris->ctlr.surface_delay;
    // The delay is held in tenths of a second: 35 prints as 3.5.
    UART_Print("  surface_delay           = %u.%u seconds\n", d / 10, d % 10);
    if (surface_analysis_running && sa.current_volume < MAX_LOGICAL_UNITS) {
      u32 u = sa.current_volume;
      u64 block = sa.drive_current[0];
      UART_Print("  sa.current_unit         = U%02u\n", u);
      UART_Print("  surface.block           = 0x%llX\n", static_cast<unsigned long long>(block));
      u32 elapsed = OS_time_get() - sa.vol_pass_start[u];
      // A zero start time counts as no pass start recorded. Without it, or with no tick elapsed,
      // there is no basis for a rate and both estimate lines are left out.
      if (sa.vol_pass_start[u] && elapsed) {
        const logical_data& l = ris->array_config.unit[u].current;
        // Blocks per second on one drive, taking the pass to have begun at block 0 at the recorded
        // start.
        u64 rate = block * 100 / elapsed;
        // Blocks in one row across the drives. Dividing by the distribution factor again below
        // turns the per-drive rate into a rate for the whole unit: 204,800 blocks a second with
        // factor 128 and 4 drives gives 204,800 * 512 / 128 = 819,200, printed as 400 MiB/sec. A
        // drive count of 0 is taken as 1, and a factor of 0 divides by 1 instead.
        u64 row = u64{l.distribution_factor} * (l.drive_count ? l.drive_count : 1);
        UART_Print("  avg init rate           = %5u MiB/sec\n", static_cast<u32>((rate * row / (l.distribution_factor ? l.distribution_factor : 1)) >> 11));
        // Time left uses the per-drive rate, since blocks_per_drive and block are both positions
        // on one drive. A position at or past the end yields 0 instead of an unsigned wrap.
        if (rate)
          UART_Print("  est init time remaining = %u minutes (U%02u)\n",
                     static_cast<u32>((l.blocks_per_drive > block ? l.blocks_per_drive - block : 0) / rate / 60), u);
      }
    }
  }
  RPI_show_status();
}

void cli_show_events(void) {
  // The section is looked up only when there is a configuration image; a missing image, a missing
  // section and an empty log all end in the same message.
  ris_event_log* log = global_ris ? ris_event_section() : nullptr;
  if (!log || log->count == 0) {
    UART_Print("No events in RIS event log");
    return;
  }
  UART_Print("RIS Event Log (oldest to newest):\n");
  // Held until the listing ends. The count and index are read after it is taken, so the start slot
  // and the number of rows come from one state of the log.
  OS_global_lock_guard lock;
  u32 total = log->count;
  // An index outside the table is replaced by 0 for the walk, while the heading below still prints
  // the stored value.
  u32 next = log->next_index < RIS_EVENT_LOG_ENTRIES ? log->next_index : 0;
  // Until the count exceeds the table size the oldest entry is in slot 0; after that it is the one
  // at the next index. With N slots, a count of N + 3 and next index 3, the walk runs from slot 3
  // to N - 1 and then, through the modulo, 0 to 2.
  u32 first = total < RIS_EVENT_LOG_ENTRIES + 1 ? 0 : next;
  u32 shown = total < RIS_EVENT_LOG_ENTRIES + 1 ? total : RIS_EVENT_LOG_ENTRIES;
  UART_Print(" (Total events = %u, next index = %u)\n", total, log->next_index);
  UART_Print("TimeStamp    MM/DD/YYYY HH:MM:SS Class-Subclass-Detail\n");
  for (u32 k = 0; k < shown; ++k) {
    const ris_event_entry& e = log->entries[(first + k) % RIS_EVENT_LOG_ENTRIES];
    u32 tod = e.time_of_day;
    // The date packs the year in the upper 16 bits, the month in the next byte and the day in the
    // lowest. The time is seconds since midnight: 45296 gives 12, 754 % 60 = 34 and 56, so
    // 12:34:56.
    UART_Print("T=0x%08X %02u/%02u/%04u %02u:%02u:%02u C-S-D=0x%02X-0x%02X-0x%02X\n", e.seconds, e.date >> 8 & 0xFF,
               e.date & 0xFF, e.date >> 16, tod / 3600, tod / 60 % 60, tod % 60, e.event_class, e.subclass, e.detail);
    // The log keeps codes and parameters, not text, so the message is rebuilt for each row. A
    // freshly zeroed record keeps one row's text out of the next, and the forced terminator bounds
    // the %s.
    event_record r{};
    fill_detail(&r, e.event_class, e.subclass, e.detail, e.p1, e.p2, e.p3, e.p4, e.p5, 1);
    r.text[EVENT_TEXT_SIZE - 1] = 0;
    UART_Print("   %s\n", r.text);
    UART_Print("   Data: 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X\n", e.p1, e.p2, e.p3, e.p4, e.p5);
  }
}

void cli_show_vol_ids(void) {
  // The two boot identifiers lie back to back, 684 + 16 = 700. They come from NVRAM, so they are
  // printed before the check for a configuration image.
  print_boot_id(" Primary boot LUN unique_ID        = ", 684);
  print_boot_id(" Secondary boot LUN unique_ID      = ", 700);
  if (!global_ris) return;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data& l = global_ris->array_config.unit[u].current;
    if (l.volume_state == VOL_STATE_UNUSED) continue;
    UART_Print(" Logical unit U%02u unique_ID        = ", u);
    print_id("", l.inquiry_vpd_page_83_id);
  }
}

void cli_show_drv_errlog(int count, char** words, u32 all, u32 most) {
  // MAX_DRIVES stands for no single drive chosen. The drive number is the third word, and it is
  // ignored when all or most is set.
  u32 only = MAX_DRIVES;
  if (count >= 3 && !all && !most) {
    u64 d = aton(words[2]);
    // A number past the table lists every drive.
    if (d < MAX_DRIVES) only = static_cast<u32>(d);
  }
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    if (cli_check_break_requested()) return;
    // A drive asked for by number is printed even if it is neither present nor configured. Without
    // a number, a configured drive that is missing is still listed, so its errors remain visible.
    if (only < MAX_DRIVES ? d != only : !(drive_present(d) || configured(d))) continue;
    print_errlog(d);
  }
}

void cli_drive_temperature_show(void) {
  UART_Print("\nDrive Current Threshold Maximum LastUpdate\n");
  UART_Print("----- ------- --------- ------- ----------\n");
  for (u32 d = 0; d < MAX_DRIVES; ++d) {
    const drive_parms* p = drive_record(d);
    if (!p || !p->drive_present) continue;
    // Compares the highest temperature recorded, not the current one, so a drive that has cooled
    // down keeps its mark. Reaching the threshold exactly does not set it.
    UART_Print("%s", p->max_temp > p->threshold_temp ? "*" : " ");
    UART_Print("D%03u  %03u     %03u       %03u     %u\n", d, p->current_temp, p->threshold_temp, p->max_temp,
               (OS_time_get() - p->last_overheated_check_time) / 100);
  }
  UART_Print("* indicates drive is currently or has previously overheated\n");
  UART_Print("All temperature values are in celsius.  LastUpdate reported in seconds\n");
}

// ---------------------------------------------------------------------------
// Field tables

#define F(type, field) #field, 1, sizeof(type::field), offsetof(type, field)
// Like F, but for an array: it gives the element count and the size of one element. n must be the
// array's real length, or the division yields a wrong element size; 16 identifier bytes with n =
// 16 give elements of 1 byte.
#define A(type, field, n) #field, n, sizeof(type::field) / (n), offsetof(type, field)

// The entry with the null name ends the table; users receive no length, so it must stay last.
// Sizes and offsets come from the record's own type, so moving a field needs no change here, but a
// new field is not shown until it is added.
const field_desc expand_progress_fields[] = {
    {F(expand_progress_record, unit)},
    {F(expand_progress_record, direction)},
    {F(expand_progress_record, running)},
    {F(expand_progress_record, pass)},
    {F(expand_progress_record, chunk_start)},
    {F(expand_progress_record, chunk_end)},
    {F(expand_progress_record, chunk_count)},
    {F(expand_progress_record, blocks_left_to_expand)},
    {F(expand_progress_record, iteration_block_count)},
    {F(expand_progress_record, total_blocks)},
    {F(expand_progress_record, first_chunk_start)},
    {F(expand_progress_record, buffer)},
    {F(expand_progress_record, buffer_size_in_blocks)},
    {F(expand_progress_record, configuration_signature)},
    {F(expand_progress_record, update_counter)},
    {F(expand_progress_record, checksum)},
    {nullptr, 0, 0, 0},
};

// Serves two readers: cli_show_bkgnd dumps the running record with it, and ris_array_config_fields
// uses it for each element of the rebuild array. Offsets are therefore relative to the start of
// one record.
const field_desc rebuild_progress_fields[] = {
    {F(rebuild_progress, unit)},
    {F(rebuild_progress, drive_rebuilding)},
    {F(rebuild_progress, source_drive)},
    {F(rebuild_progress, member)},
    {F(rebuild_progress, member_map)},
    {F(rebuild_progress, spare_flag)},
    {F(rebuild_progress, replaced_drive)},
    {F(rebuild_progress, read_error)},
    {F(rebuild_progress, hot_plug_count)},
    {F(rebuild_progress, step_blocks)},
    {F(rebuild_progress, current_block)},
    {F(rebuild_progress, blocks_left_to_rebuild)},
    {F(rebuild_progress, retry_flag)},
    {F(rebuild_progress, iterations_since_retry)},
    {F(rebuild_progress, completed_iterations)},
    {F(rebuild_progress, start_tick)},
    {F(rebuild_progress, large_current_block)},
    {F(rebuild_progress, big_blocks_left_to_rebuild)},
    {nullptr, 0, 0, 0},
};

namespace {

// Text fields are written out in full because F sets no display flag: the 8 signature bytes are
// one element marked FIELD_TEXT, not a number.
const field_desc ris_header_fields[] = {
    {F(ris_header, drive_slot)},
    {F(ris_header, crc)},
    {"ris_signature", 1, 8, offsetof(ris_header, ris_signature), nullptr, FIELD_TEXT},
    {F(ris_header, version)},
    {F(ris_header, size)},
    {nullptr, 0, 0, 0},
};

const field_desc ris_controller_fields[] = {
    {"board_serial_number", 1, 16, offsetof(ris_controller, board_serial_number), nullptr, FIELD_TEXT},
    {F(ris_controller, controller_byte)},
    {F(ris_controller, validate_command_lists)},
    {F(ris_controller, disable_elevator)},
    {F(ris_controller, max_drive_queue_depth)},
    {F(ris_controller, elevator_sweep_limit)},
    {F(ris_controller, mp_interval)},
    {F(ris_controller, drive_cfg_flags)},
    {F(ris_controller, rp)},
    {F(ris_controller, xp)},
    {F(ris_controller, post_prompt_timeout)},
    {F(ris_controller, surface_delay)},
    {F(ris_controller, pci_subsystem_id)},
    {F(ris_controller, firmware_version)},
    {F(ris_controller, firmware_build)},
    {F(ris_controller, cache_flags)},
    {F(ris_controller, cache_cfg_flags)},
    {nullptr, 0, 0, 0},
};

const field_desc ris_event_entry_fields[] = {
    {F(ris_event_entry, event_class)},
    {F(ris_event_entry, subclass)},
    {F(ris_event_entry, detail)},
    {F(ris_event_entry, p1)},
    {F(ris_event_entry, p2)},
    {F(ris_event_entry, p3)},
    {F(ris_event_entry, p4)},
    {F(ris_event_entry, p5)},
    {F(ris_event_entry, date)},
    {F(ris_event_entry, time_of_day)},
    {F(ris_event_entry, seconds)},
    {F(ris_event_entry, sequence)},
    {nullptr, 0, 0, 0},
};

// For a nested array the size is that of one whole entry, the step from one element to the next,
// and the last member names the table that describes an entry.
const field_desc ris_event_log_fields[] = {
    {F(ris_event_log, count)},
    {F(ris_event_log, next_index)},
    {"entries", RIS_EVENT_LOG_ENTRIES, sizeof(ris_event_entry), offsetof(ris_event_log, entries),
     ris_event_entry_fields},
    {nullptr, 0, 0, 0},
};

const field_desc logical_data_fields[] = {
    {F(logical_data, drive_type_mix)},
    {F(logical_data, volume_state)},
    {F(logical_data, data_dist_mode)},
    {F(logical_data, unit_flags)},
    {F(logical_data, drive_count)},
    {F(logical_data, primary_drive_count)},
    {F(logical_data, fault_tolerance)},
    {F(logical_data, spare_status)},
    {F(logical_data, bios_flags)},
    {A(logical_data, drive_list, RIS_DRIVE_LIST_ENTRIES)},
    {F(logical_data, distribution_factor)},
    {F(logical_data, no_acc_yet_zones_read)},
    {F(logical_data, no_acc_yet_zones_write)},
    {F(logical_data, parity_groups)},
    {F(logical_data, blocks_on_volume)},
    {F(logical_data, blocks_per_drive)},
    {F(logical_data, unit_identifier)},
    {A(logical_data, inquiry_vpd_page_83_id, 16)},
    {nullptr, 0, 0, 0},
};

const field_desc logical_unit_fields[] = {
    {"label", 1, 64, offsetof(logical_unit, label), nullptr, FIELD_TEXT},
    {F(logical_unit, expand_abort_reason)},
    {F(logical_unit, expand_direction)},
    {"current", 1, sizeof(logical_data), offsetof(logical_unit, current), logical_data_fields},
    {nullptr, 0, 0, 0},
};

// The nested tables carry most of the output: every rebuild record and every unit slot is
// described, including slots that hold no volume.
const field_desc ris_array_config_fields[] = {
    {F(ris_array_config, configuration_signature)},
    {F(ris_array_config, update_counter)},
    {F(ris_array_config, configured_units)},
    {F(ris_array_config, configured_drives)},
    {F(ris_array_config, last_unit_in_use)},
    {F(ris_array_config, expand_count)},
    {A(ris_array_config, expanding_units, RIS_EXPAND_LIST_ENTRIES)},
    {F(ris_array_config, remap_pending)},
    {F(ris_array_config, remap_drive)},
    {"rebuild", RIS_REBUILD_RECORDS, sizeof(rebuild_progress), offsetof(ris_array_config, rebuild),
     rebuild_progress_fields},
    {"unit", MAX_LOGICAL_UNITS, sizeof(logical_unit), offsetof(ris_array_config, unit), logical_unit_fields},
    {nullptr, 0, 0, 0},
};

}  // namespace

// The root of the nested tables, with offsets from the start of ris_image. The event log's offset
// goes to the log member inside its section, so the offsets in ris_event_log_fields count from
// there.
const field_desc ris_fields[] = {
    {"header", 1, sizeof(ris_header), offsetof(ris_image, header), ris_header_fields},
    {"ctlr", 1, sizeof(ris_controller), offsetof(ris_image, ctlr), ris_controller_fields},
    {"event_log", 1, sizeof(ris_event_log), offsetof(ris_image, event_log.log), ris_event_log_fields},
    {"array_config", 1, sizeof(ris_array_config), offsetof(ris_image, array_config), ris_array_config_fields},
    {nullptr, 0, 0, 0},
};

#undef F
#undef A
