// The field tables of the controller commands' buffers, as the console's
// "bmic" command prints and sets them. Each is taken from the layout its
// handler writes (the reply's struct or its named offsets) and checked
// against it here, so a changed layout fails the build instead of printing
// the wrong bytes. Names are lower case, as the console types them.
#include <cstddef>

#include "bkgnd/erase.h"
#include "bkgnd/housekeeping.h"
#include "bkgnd/surface.h"
#include "bmic/cache_commands.h"
#include "bmic/config_commands.h"
#include "bmic/fault_injection.h"
#include "bmic/identify_controller.h"
#include "bmic/identify_physical_drive.h"
#include "bmic/controller_parameters.h"
#include "bmic/unit_commands.h"
#include "cache/cache_commands.h"
#include "cli/cli_bmic.h"
#include "cli/cli_bmic_decoders.h"
#include "monitor/mp_commands.h"
#include "monitor/perf_stats.h"
#include "raid/drive_error_recovery.h"

namespace {

// A field of a packed struct: its name, element count and size, offset.
#define ZK_FIELD(type, member, name) \
  field_desc { name, 1, sizeof(type::member), offsetof(type, member) }
// The element count comes from dividing the member's size by its first element's size, so resizing
// the array in the struct resizes the row as well. A 16-byte member of 2-byte elements becomes
// count 8, size 2. The member must be a real array, because a plain number cannot be indexed.
#define ZK_ARRAY(type, member, name)                                                                  \
  field_desc {                                                                                        \
    name, sizeof(type::member) / sizeof(type::member[0]), sizeof(type::member[0]), offsetof(type, member) \
  }
// Text is one element as wide as the whole member, not a count of single characters, so it is
// handled as one string. The nullptr fills the nested-table slot; without it FIELD_TEXT would land
// there instead of in the flags.
#define ZK_TEXT(type, member, name) \
  field_desc { name, 1, sizeof(type::member), offsetof(type, member), nullptr, FIELD_TEXT }

// A null name marks the end of a table. The tables here close with this row because readers get no
// length: link and rows_within below both walk until the name is null. A table without it would be
// read past its last row.
constexpr field_desc kEnd{nullptr, 0, 0, 0};

// The end of a table's last field.
constexpr u32 end_of(const field_desc& f) { return f.offset + f.count * f.size; }

}  // namespace

// ---------------------------------------------------------------------------
// ID_UNIT

constexpr field_desc idu_fields[] = {
    ZK_FIELD(identify_unit_reply, block_size, "block_size"),
    ZK_FIELD(identify_unit_reply, blocks_u32, "blocks_u32"),
    ZK_ARRAY(identify_unit_reply, dpt, "dpt"),
    ZK_FIELD(identify_unit_reply, fault_tolerance, "fault_tolerance"),
    ZK_FIELD(identify_unit_reply, byte23, "byte23"),
    ZK_FIELD(identify_unit_reply, bios_flags, "bios_flags"),
    ZK_FIELD(identify_unit_reply, bios_unit, "bios_unit"),
    ZK_FIELD(identify_unit_reply, label_word, "label_word"),
    ZK_TEXT(identify_unit_reply, volume_label, "volume_label"),
    ZK_FIELD(identify_unit_reply, block_count, "block_count"),
    ZK_ARRAY(identify_unit_reply, inquiry_vpd_page_83_id, "inquiry_vpd_page_83_id"),
    kEnd,
};
// Index 10 is the last real row, not kEnd. The check ties that row's end to the struct's size, so
// a member added at the tail without a row breaks the build. A row inserted earlier moves the
// index and must be followed here. Gaps between earlier rows are not noticed.
static_assert(end_of(idu_fields[10]) == sizeof(identify_unit_reply));

// ---------------------------------------------------------------------------
// ID_CTLR

constexpr field_desc idc_fields[] = {
    ZK_FIELD(identify_controller_reply, configured_logical_drive_count, "configured_logical_drive_count"),
    ZK_FIELD(identify_controller_reply, configuration_signature, "configuration_signature"),
    ZK_TEXT(identify_controller_reply, firmware_revision, "firmware_revision"),
    ZK_FIELD(identify_controller_reply, bridge_id_byte, "bridge_id_byte"),
    ZK_FIELD(identify_controller_reply, bridge_identification, "bridge_identification"),
    ZK_FIELD(identify_controller_reply, swapped_cables, "swapped_cables"),
    ZK_FIELD(identify_controller_reply, asic_version, "asic_version"),
    ZK_FIELD(identify_controller_reply, ctlr_flags, "ctlr_flags"),
    ZK_FIELD(identify_controller_reply, bridge_flag_byte, "bridge_flag_byte"),
    ZK_FIELD(identify_controller_reply, expand_disable, "expand_disable"),
    ZK_FIELD(identify_controller_reply, adapter_count, "adapter_count"),
    ZK_FIELD(identify_controller_reply, word45, "word45"),
    ZK_FIELD(identify_controller_reply, os_time, "os_time"),
    ZK_ARRAY(identify_controller_reply, present_drive_map, "present_drive_map"),
    ZK_ARRAY(identify_controller_reply, second_drive_map, "second_drive_map"),
    ZK_ARRAY(identify_controller_reply, non_disk_map, "non_disk_map"),
    ZK_FIELD(identify_controller_reply, background_activity, "background_activity"),
    ZK_FIELD(identify_controller_reply, board_hw_revision, "board_hw_revision"),
    ZK_FIELD(identify_controller_reply, cpld_revision, "cpld_revision"),
    ZK_FIELD(identify_controller_reply, more_swapped_cables, "more_swapped_cables"),
    ZK_FIELD(identify_controller_reply, active_rom_image, "active_rom_image"),
    ZK_FIELD(identify_controller_reply, self_test, "self_test"),
    ZK_FIELD(identify_controller_reply, cache_mib, "cache_mib"),
    ZK_FIELD(identify_controller_reply, battery_count, "battery_count"),
    ZK_FIELD(identify_controller_reply, cache_mib_again, "cache_mib_again"),
    ZK_FIELD(identify_controller_reply, more_ctlr_flags, "more_ctlr_flags"),
    ZK_FIELD(identify_controller_reply, battery_controller_revision, "battery_controller_revision"),
    ZK_TEXT(identify_controller_reply, text148, "text148"),
    ZK_FIELD(identify_controller_reply, byte152, "byte152"),
    ZK_FIELD(identify_controller_reply, byte153, "byte153"),
    ZK_FIELD(identify_controller_reply, configured_units, "configured_units"),
    ZK_FIELD(identify_controller_reply, word156, "word156"),
    ZK_FIELD(identify_controller_reply, word158, "word158"),
    ZK_FIELD(identify_controller_reply, enclosure_count, "enclosure_count"),
    ZK_FIELD(identify_controller_reply, expander_count, "expander_count"),
    ZK_ARRAY(identify_controller_reply, pairs162, "pairs162"),
    ZK_ARRAY(identify_controller_reply, port_bytes, "port_bytes"),
    ZK_FIELD(identify_controller_reply, yet_more_ctlr_flags, "yet_more_ctlr_flags"),
    ZK_FIELD(identify_controller_reply, last_lockup, "last_lockup"),
    ZK_FIELD(identify_controller_reply, nvram_byte416, "nvram_byte416"),
    ZK_FIELD(identify_controller_reply, firmware_build, "firmware_build"),
    ZK_FIELD(identify_controller_reply, safe_stripe, "safe_stripe"),
    ZK_FIELD(identify_controller_reply, record_length, "record_length"),
    ZK_TEXT(identify_controller_reply, board_vendor, "board_vendor"),
    ZK_TEXT(identify_controller_reply, board_product, "board_product"),
    ZK_ARRAY(identify_controller_reply, bytes228, "bytes228"),
    ZK_FIELD(identify_controller_reply, yet_more_swapped_cables, "yet_more_swapped_cables"),
    ZK_FIELD(identify_controller_reply, byte236, "byte236"),
    ZK_FIELD(identify_controller_reply, powerup_flags, "powerup_flags"),
    ZK_FIELD(identify_controller_reply, word240, "word240"),
    ZK_TEXT(identify_controller_reply, compile_date, "compile_date"),
    ZK_TEXT(identify_controller_reply, compile_time, "compile_time"),
    ZK_FIELD(identify_controller_reply, capabilities, "capabilities"),
    ZK_TEXT(identify_controller_reply, option_rom_version, "option_rom_version"),
    ZK_FIELD(identify_controller_reply, option_rom_value, "option_rom_value"),
    ZK_FIELD(identify_controller_reply, encryption_status, "encryption_status"),
    ZK_ARRAY(identify_controller_reply, present_drive_map_copy, "present_drive_map_copy"),
    ZK_ARRAY(identify_controller_reply, second_drive_map_copy, "second_drive_map_copy"),
    ZK_ARRAY(identify_controller_reply, non_disk_map_copy, "non_disk_map_copy"),
    kEnd,
};
// Row 58 is the last before kEnd, and it has to stop exactly where the reserved area starts; the
// reserved bytes get no row of their own. When rows are added, the index moves with them.
static_assert(end_of(idc_fields[58]) == offsetof(identify_controller_reply, reserved302));

// ---------------------------------------------------------------------------
// SENSE_UNIT_STATUS: the handler writes named offsets of a 1240-byte reply.

constexpr field_desc sus_fields[] = {
    {"unit_status", 1, 1, SUS_UNIT_STATUS},
    {"blocks_left_u32", 1, 4, SUS_BLOCKS_LEFT_U32},
    {"rebuild_drive", 1, 1, SUS_REBUILD_DRIVE},
    {"spare_status", 1, 1, SUS_SPARE_STATUS},
    {"latched", 1, 1, SUS_LATCHED},
    {"ctlr_forced", 1, 1, SUS_CTLR_FORCED},
    {"array_forced", 1, 1, SUS_ARRAY_FORCED},
    {"unit_flags", 1, 1, SUS_UNIT_FLAGS},
    {"failed_map", 2, 2, SUS_FAILED_MAP},
    {"remap_128", 128, 2, SUS_REMAP_128},
    {"rebuilding_map", 2, 2, SUS_REBUILDING_MAP},
    {"replacement_map", 2, 2, SUS_REPLACEMENT_MAP},
    {"replaced_8", 128, 1, SUS_REPLACED_8},
    {"latch_words", 2, 2, SUS_LATCH_WORDS},
    {"rebuild_drive_2", 1, 1, SUS_REBUILD_DRIVE_2},
    {"blocks_left", 1, 8, SUS_BLOCKS_LEFT},
    {"zones", 2, 2, SUS_ZONES},
    {"rebuild_drive_16", 1, 2, SUS_REBUILD_DRIVE_16},
    {"offsets", 7, 2, SUS_OFFSETS},
    {"word_1018", 1, 2, SUS_WORD_1018},
    {"length", 1, 4, SUS_LENGTH},
    {"offset_1024", 1, 2, SUS_OFFSET_1024},
    {"encryption", 1, 1, SUS_ENCRYPTION},
    {"redundant_path", 1, 1, SUS_REDUNDANT_PATH},
    {"missing_path_map", 2, 2, SUS_MISSING_PATH_MAP},
    {"offset_1044", 1, 4, SUS_OFFSET_1044},
    {"offset_1048", 1, 4, SUS_OFFSET_1048},
    {"state_bits", 1, 4, SUS_STATE_BITS},
    {"failed_map_2", 2, 2, SUS_FAILED_MAP_2},
    {"rebuilding_map_2", 2, 2, SUS_REBUILDING_MAP_2},
    {"replacement_map_2", 2, 2, SUS_REPLACEMENT_MAP_2},
    {"latch_words_2", 2, 2, SUS_LATCH_WORDS_2},
    {"replaced_16", 32, 2, SUS_REPLACED_16},
    {"remap_32", 32, 2, SUS_REMAP_32},
    {"rebuild_percent", 32, 1, SUS_REBUILD_PERCENT},
    {"missing_path_map_2", 2, 2, SUS_MISSING_PATH_MAP_2},
    {"offline_map", 2, 2, SUS_OFFLINE_MAP},
    kEnd,
};
// Element counts and sizes are typed by hand in this table, so the long arrays are the rows to
// check. Row 9 covers 128 * 2 = 256 bytes and row 12 covers 128 bytes; neither may run into the
// field after it. The comparison is <= because unnamed bytes may lie between them.
static_assert(end_of(sus_fields[9]) <= SUS_REBUILDING_MAP && end_of(sus_fields[12]) <= SUS_LATCH_WORDS);
// Row 33 covers 32 * 2 = 64 bytes and has to end by the percentages. Row 36, the last, has to end
// exactly at the reply's length, so a longer reply needs new rows before this builds again.
static_assert(end_of(sus_fields[33]) <= SUS_REBUILD_PERCENT && end_of(sus_fields[36]) == SUS_REPLY_LENGTH);

// ---------------------------------------------------------------------------
// ID_PHYS_DRIVE: named offsets of a 2048-byte reply; the per-phy areas have
// 256 elements.

constexpr field_desc idp_fields[] = {
    {"drive_high", 1, 1, IDP_DRIVE_HIGH},
    {"drive_low", 1, 1, IDP_DRIVE_LOW},
    {"block_size", 1, 2, IDP_BLOCK_SIZE},
    {"blocks_u32", 1, 4, IDP_BLOCKS_U32},
    {"word8", 1, 4, IDP_WORD8},
    {"vendor", 1, IDP_MODEL - IDP_VENDOR, IDP_VENDOR, nullptr, FIELD_TEXT},
    {"model", 1, IDP_SERIAL - IDP_MODEL, IDP_MODEL, nullptr, FIELD_TEXT},
    {"serial", 1, IDP_FIRMWARE - IDP_SERIAL, IDP_SERIAL, nullptr, FIELD_TEXT},
    {"firmware", 1, IDP_INQUIRY_SUPPORT - IDP_FIRMWARE, IDP_FIRMWARE, nullptr, FIELD_TEXT},
    {"inquiry_support", 1, 1, IDP_INQUIRY_SUPPORT},
    {"own_vendor", 1, 1, IDP_OWN_VENDOR},
    {"last_failure", 1, 1, IDP_LAST_FAILURE},
    {"physical_flags", 1, 1, IDP_PHYSICAL_FLAGS},
    {"more_flags", 1, 1, IDP_MORE_FLAGS},
    {"yet_more_flags", 1, 1, IDP_YET_MORE_FLAGS},
    {"even_more_flags", 1, 1, IDP_EVEN_MORE_FLAGS},
    {"connector", 1, 2, IDP_CONNECTOR, nullptr, FIELD_TEXT},
    {"box_on_port", 1, 1, IDP_BOX_ON_PORT},
    {"bay", 1, 1, IDP_BAY},
    {"rpm", 1, 4, IDP_RPM},
    {"drive_type", 1, 1, IDP_DRIVE_TYPE},
    {"total_blocks", 1, 8, IDP_TOTAL_BLOCKS},
    {"config_block", 1, 8, IDP_CONFIG_BLOCK},
    {"word138", 1, 4, IDP_WORD138},
    {"sas_address", 8, 1, IDP_SAS_ADDRESS},
    {"ctlr_phy_map", 1, 4, IDP_CTLR_PHY_MAP},
    {"phy_count", 1, 2, IDP_PHY_COUNT},
    {"phy_kind", 256, 1, IDP_PHY_KIND},
    {"phy_bay", 256, 1, IDP_PHY_BAY},
    {"phy_index", 256, 2, IDP_PHY_INDEX},
    {"box_index", 1, 1, IDP_BOX_INDEX},
    {"extra_flags", 1, 1, IDP_EXTRA_FLAGS},
    {"link_rate", 256, 1, IDP_LINK_RATE},
    {"far_phy", 256, 1, IDP_FAR_PHY},
    {"path_present", 1, 1, IDP_PATH_PRESENT},
    {"path_failure", 1, 1, IDP_PATH_FAILURE},
    {"active_path", 1, 1, IDP_ACTIVE_PATH},
    {"path_connector", 4, 2, IDP_PATH_CONNECTOR},
    {"path_box_on_port", 4, 1, IDP_PATH_BOX_ON_PORT},
    {"lun_count", 1, 1, IDP_LUN_COUNT},
    {"min_fw", 1, 4, IDP_MIN_FW, nullptr, FIELD_TEXT},
    {"inquiry_tail", 1, IDP_TEMPERATURE - IDP_INQUIRY_TAIL, IDP_INQUIRY_TAIL, nullptr, FIELD_TEXT},
    {"temperature", 1, 1, IDP_TEMPERATURE},
    {"threshold_temp", 1, 1, IDP_THRESHOLD_TEMP},
    {"max_temp", 1, 1, IDP_MAX_TEMP},
    {"block_shift", 1, 1, IDP_BLOCK_SHIFT},
    {"qdepth", 1, 2, IDP_QDEPTH},
    {"power_on_hours", 1, 2, IDP_POWER_ON_HOURS},
    {"ssd_used", 1, 2, IDP_SSD_USED},
    {"present_mark", 1, 1, IDP_PRESENT_MARK},
    {"carrier_fw", 1, 1, IDP_CARRIER_FW},
    {"carrier_boot_fw", 1, 1, IDP_CARRIER_BOOT_FW},
    {"sanitize", 1, 1, IDP_SANITIZE},
    {"encryption", 1, 1, IDP_ENCRYPTION},
    kEnd,
};
// These checks cover the per-phy arrays, whose sizes are typed by hand. Most of the text rows need
// none, as their widths are the distance to the next named offset. Row 27 must meet row 28
// exactly, while unnamed bytes may follow row 28.
static_assert(end_of(idp_fields[27]) == IDP_PHY_BAY && end_of(idp_fields[28]) <= IDP_PHY_INDEX);
// Row 29 is the per-phy array with two-byte elements, so it takes 256 * 2 = 512 bytes where its
// neighbours take 256. Giving it the size of the others would still pass this <= check, so compare
// it with the handler when changing it.
static_assert(end_of(idp_fields[29]) <= IDP_BOX_INDEX && end_of(idp_fields[32]) == IDP_FAR_PHY);
// Row 33 must run right up to the path bytes. Row 38 is the second of the two four-element path
// arrays and has to end by the LUN count.
static_assert(end_of(idp_fields[33]) == IDP_PATH_PRESENT && end_of(idp_fields[38]) <= IDP_LUN_COUNT);
// The last row ends where the key name begins. The key name itself has no row, so the table does
// not show it.
static_assert(end_of(idp_fields[53]) == IDP_KEY_NAME);

// ---------------------------------------------------------------------------
// BLINK_DRIVE_LEDS and SENSE_BLINKING

constexpr field_desc blink_fields[] = {
    ZK_FIELD(blink_record, duration, "duration"),
    ZK_FIELD(blink_record, elapsed, "elapsed"),
    ZK_ARRAY(blink_record, legacy, "legacy"),
    ZK_FIELD(blink_record, extended_offset, "extended_offset"),
    ZK_FIELD(blink_record, extended_length, "extended_length"),
    ZK_FIELD(blink_record, record_size, "record_size"),
    ZK_FIELD(blink_record, drive_offset, "drive_offset"),
    ZK_ARRAY(blink_record, drive, "drive"),
    kEnd,
};
// Row 7, the per-drive array, closes the record. Since its count is taken from the struct, this
// check mainly catches a member added behind it.
static_assert(end_of(blink_fields[7]) == sizeof(blink_record));

// ---------------------------------------------------------------------------
// The configuration commands

constexpr field_desc sc_fields[] = {
    ZK_FIELD(config_buffer, cfg_sig, "cfg_sig"),
    ZK_FIELD(config_buffer, configured, "configured"),
    ZK_FIELD(config_buffer, byte5, "byte5"),
    ZK_FIELD(config_buffer, data_dist_mode, "data_dist_mode"),
    ZK_FIELD(config_buffer, sa_ctl, "sa_ctl"),
    ZK_FIELD(config_buffer, drv_cnt_ctlr, "drv_cnt_ctlr"),
    ZK_FIELD(config_buffer, drv_cnt_unit, "drv_cnt_unit"),
    ZK_FIELD(config_buffer, ft_mode, "ft_mode"),
    ZK_FIELD(config_buffer, drv_cnt_parity, "drv_cnt_parity"),
    ZK_FIELD(config_buffer, blocks_u64, "blocks_u64"),
    ZK_FIELD(config_buffer, block_size, "block_size"),
    ZK_FIELD(config_buffer, more_unit_flags, "more_unit_flags"),
    ZK_FIELD(config_buffer, byte27, "byte27"),
    ZK_FIELD(config_buffer, rapid_parity_init, "rapid_parity_init"),
    ZK_FIELD(config_buffer, parity_groups, "parity_groups"),
    ZK_ARRAY(config_buffer, dpt, "dpt"),
    ZK_FIELD(config_buffer, strip_size, "strip_size"),
    ZK_FIELD(config_buffer, split_up_flags, "split_up_flags"),
    ZK_FIELD(config_buffer, cfg_flags, "cfg_flags"),
    ZK_FIELD(config_buffer, split_cfg_sig, "split_cfg_sig"),
    ZK_FIELD(config_buffer, field62, "field62"),
    ZK_FIELD(config_buffer, field64, "field64"),
    ZK_FIELD(config_buffer, field65, "field65"),
    ZK_FIELD(config_buffer, offset_to_data_u32, "offset_to_data_u32"),
    ZK_FIELD(config_buffer, drv_cnt_bow, "drv_cnt_bow"),
    ZK_FIELD(config_buffer, parity_dist_mode, "parity_dist_mode"),
    ZK_FIELD(config_buffer, parity_shift_factor, "parity_shift_factor"),
    ZK_FIELD(config_buffer, bios_flags, "bios_flags"),
    ZK_FIELD(config_buffer, blocks_u32, "blocks_u32"),
    ZK_FIELD(config_buffer, blocks_per_drive_u32, "blocks_per_drive_u32"),
    ZK_ARRAY(config_buffer, field82, "field82"),
    ZK_ARRAY(config_buffer, drive_map, "drive_map"),
    ZK_ARRAY(config_buffer, spare_map, "spare_map"),
    ZK_FIELD(config_buffer, drive_type_mix, "drive_type_mix"),
    ZK_FIELD(config_buffer, split_unit, "split_unit"),
    ZK_FIELD(config_buffer, offset_to_data_u64, "offset_to_data_u64"),
    ZK_FIELD(config_buffer, blocks_per_drive, "blocks_per_drive"),
    ZK_FIELD(config_buffer, ext_drive_map_offset, "ext_drive_map_offset"),
    ZK_FIELD(config_buffer, ext_spare_map_offset, "ext_spare_map_offset"),
    ZK_FIELD(config_buffer, drive_list_offset, "drive_list_offset"),
    ZK_FIELD(config_buffer, buffer_length, "buffer_length"),
    ZK_FIELD(config_buffer, word260, "word260"),
    ZK_FIELD(config_buffer, word262, "word262"),
    ZK_FIELD(config_buffer, word264, "word264"),
    ZK_ARRAY(config_buffer, drive_bitmap, "drive_bitmap"),
    ZK_ARRAY(config_buffer, spare_bitmap, "spare_bitmap"),
    ZK_ARRAY(config_buffer, drive_list, "drive_list"),
    kEnd,
};
// Row 46, the drive list, is the last row and must reach the end of the buffer. Only that end is
// compared, so a member added in the middle of the struct builds without a row and simply goes
// unnamed on the console.
static_assert(end_of(sc_fields[46]) == sizeof(config_buffer));

// ---------------------------------------------------------------------------
// SET_SURFACE_DELAY: one little-endian word, tenths of a second.

constexpr field_desc delay_field[] = {
    {"delay", 1, 2, 0},
    kEnd,
};

// ---------------------------------------------------------------------------
// SENSE_SURFACE: the places build_surface_status writes in its 3618 bytes.
// The short forms cover 8 or 32 units and drives, the long ones 64 units
// and 32 drives.

constexpr field_desc ss_fields[] = {
    {"countdown", 1, 2, 98},
    {"delay", 1, 2, 100},
    {"unit_status_8", 8, 1, 230},
    {"pass_count_32", 32, 4, 270},
    {"scan_point_32", 32, 4, 398},
    {"reset_count_32", 32, 2, 526},
    {"pass_time_32", 32, 4, 590},
    {"drive_errors_32", 32, 4, 718},
    {"unit_status_32", 32, 1, 1230},
    {"inconsistent_32", 32, 4, 1262},
    {"no_config", 1, 2, 1390},
    {"offsets", 7, 4, 1394},
    {"length", 1, 4, 1422},
    {"units", 1, 1, 1426},
    {"drives", 1, 1, 1428},
    {"unit_status_offset", 1, 4, 1430},
    {"repaired_offset", 1, 4, 1434},
    {"drive_repaired_offset", 1, 4, 1438},
    {"unit_status", 64, 2, 1442},
    {"pass_count", 64, 4, 1570},
    {"scan_point", 64, 4, 1826},
    {"reset_count", 64, 2, 2082},
    {"pass_time", 64, 4, 2210},
    {"inconsistent", 64, 8, 2466},
    {"drive_errors", 32, 8, 2978},
    {"unit_repaired", 64, 4, 3234},
    {"drive_repaired", 32, 4, 3490},
    kEnd,
};
// The last row ends at 3490 + 32 * 4 = 3618. The long arrays lie back to back from 1442 on: 64 * 2
// bytes lead to 1570, 64 * 4 more to 1826, and so on. A changed width therefore moves every offset
// after it, yet the build compares just the final end.
static_assert(end_of(ss_fields[26]) == SURFACE_STATUS_BYTES);

// ---------------------------------------------------------------------------
// FLUSH_CACHE: the cache-disable flag and the power action.

constexpr field_desc flush_fields[] = {
    {"disable", 1, 1, 0},
    {"power_action", 1, 1, 1},
    kEnd,
};
// The two rows end at byte 2. The comparison is <= because the buffer may be longer than the bytes
// named here.
static_assert(end_of(flush_fields[1]) <= FLUSH_BUFFER_SIZE);

// ---------------------------------------------------------------------------
// ERASE and SENSE_ERASE: the header, then one word per drive and per unit.

constexpr field_desc erase_fields[] = {
    {"physical_offset", 1, 4, 0},
    {"logical_offset", 1, 4, 4},
    {"drives", 1, 2, 8},
    {"units", 1, 2, 10},
    {"length", 1, 4, 12},
    {"physical_offset_16", 1, 2, 16},
    {"physical", ERASE_DRIVES, 2, ERASE_PHYSICAL_AT},
    {"logical", ERASE_UNITS, 2, ERASE_LOGICAL_AT},
    kEnd,
};
// Both word arrays are checked for an exact fit: the drives' words must end where the units' words
// begin, and the units' words at the end of the buffer. Changing ERASE_DRIVES or ERASE_UNITS
// without moving the offsets fails here.
static_assert(end_of(erase_fields[6]) == ERASE_LOGICAL_AT && end_of(erase_fields[7]) == ERASE_BUFFER_BYTES);

// ---------------------------------------------------------------------------
// RESET_DEVICE and FAIL_DRIVE: the drive they act on is a byte of their
// buffer.

constexpr field_desc reset_device_fields[] = {
    {"drive", 1, 1, 1},
    kEnd,
};

// The drive is byte 0 in this buffer but byte 1 in the one for RESET_DEVICE, so the two tables
// cannot stand in for each other.
constexpr field_desc fail_drive_fields[] = {
    {"drive", 1, 1, 0},
    kEnd,
};

// ---------------------------------------------------------------------------
// MARK_BAD_SECTOR and INJECT_FAULTS

constexpr field_desc mbb_fields[] = {
    {"drive", 1, 1, MBB_DRIVE},
    {"bytes", 1, 1, MBB_BYTES},
    {"sectors", 1, 2, MBB_COUNT},
    {"pblock", 1, 8, MBB_PBLOCK},
    kEnd,
};
// The 8 repeats the size typed in the "pblock" row, because this check works on the offsets and
// does not look at the table. A change of that size has to be made in both places.
static_assert(MBB_PBLOCK + 8 == MBB_SIZE);

// The two arrays here take 8 * 2 = 16 bytes for the drive bitmap and 10 bytes for "iop_error". The
// checks below write those products out as numbers, so they must change together with these rows.
constexpr field_desc inj_fault_fields[] = {
    {"time_to_first_error", 1, 4, INJ_TIME_TO_FIRST_ERROR},
    {"time_between_errors", 1, 4, INJ_TIME_BETWEEN_ERRORS},
    {"firmware_faults", 1, 4, INJ_FIRMWARE_FAULTS},
    {"error_types", 1, 4, INJ_ERROR_TYPES},
    {"scsi_chip_bitmap", 1, 4, INJ_SCSI_CHIP_BITMAP},
    {"drive_bitmap", 8, 2, INJ_DRIVE_BITMAP},
    {"iop_error", 10, 1, INJ_IOP_ERROR},
    {"rom_fault_bitmap", 1, 1, INJ_ROM_FAULT_BITMAP},
    {"rom_fault_sector", 1, 1, INJ_ROM_FAULT_SECTOR},
    {"ram_ecc_fault_bitmap", 1, 4, INJ_RAM_ECC_FAULT_BITMAP},
    kEnd,
};
// The drive bitmap may be followed by unnamed bytes, but the ten error bytes have to run straight
// into the ROM fault bitmap.
static_assert(INJ_DRIVE_BITMAP + 16 <= INJ_IOP_ERROR && INJ_IOP_ERROR + 10 == INJ_ROM_FAULT_BITMAP);
// The last word, four bytes wide, must close the buffer.
static_assert(INJ_RAM_ECC_FAULT_BITMAP + 4 == INJ_BUFFER_SIZE);

// ---------------------------------------------------------------------------
// SET_CTLR_PARAMS and SENSE_CTLR_PARAMS: the 204-byte controller parameter
// buffer.

constexpr field_desc scp_fields[] = {
    {"controller_byte", 1, 1, 0},
    {"validate_command_lists", 1, 1, 1},
    {"misc_cfg_flags", 1, 1, 5},
    {"max_drive_queue_depth", 1, 2, 6},
    {"command_limit", 1, 2, 8},
    {"disable_elevator", 1, 1, 10},
    {"force_scan_complete", 1, 1, 11},
    {"rebuild_priority", 1, 1, 14},
    {"expand_priority", 1, 1, 15},
    {"host_prefetch_disable", 1, 1, 17},
    {"text_area", 1, 64, 18, nullptr, FIELD_TEXT},
    {"nvram_byte_331", 1, 1, 114},
    {"set_only_byte", 1, 1, 115},
    {"controller_word", 1, 4, 116},
    {"post_prompt_timeout", 1, 1, 120},
    {"auto_drive_slamming", 1, 1, 121},
    {"device_path_selection_method", 1, 1, 122},
    {"nvram_flags", 1, 1, 123},
    {"cache_nvram_flags", 1, 1, 124},
    {"drive_cfg_flags", 1, 1, 125},
    {"coalesce_max", 1, 1, 131},
    {"coalesce_delay", 1, 1, 132},
    {"nvram_bytes_399", 16, 1, 140},
    {"primary_boot_unit_id", 16, 1, 156},
    {"secondary_boot_unit_id", 16, 1, 172},
    {"buffer_length", 1, 1, 188},
    {"more_cfg_flags", 1, 4, 196},
    {"more_nvram_flags", 1, 4, 200},
    kEnd,
};
// The last row ends at 200 + 4 = 204. Earlier rows leave gaps on purpose of the layout, such as
// bytes 2 to 4 and 82 to 113, and this check does not see them. A constexpr table would be private
// to this file by default; the extern declaration in cli_bmic_decoders.h is what lets other files
// link to it, so that include has to stay.
static_assert(end_of(scp_fields[27]) == CONTROLLER_PARAMETERS_LENGTH);

// ---------------------------------------------------------------------------
// SET_CACHE and SENSE_CACHE: the 280-byte cache status record (the set
// command reads its header fields from the same places).

constexpr field_desc scb_fields[] = {
    {"disable_map_low", 1, 4, 0},
    {"mbytes_for_read_cache", 1, 2, 4},
    {"mbytes_for_write_cache", 1, 2, 6},
    {"disable_flag", 1, 1, 8},
    {"disable_map_offset", 1, 2, 9},
    {"failure_map_offset", 1, 2, 11},
    {"cache_cfg_flags", 1, 1, 15},
    {"buffer_length", 1, 4, 16},
    {"map_units", 1, 2, 20},
    {"header_length", 1, 4, 24},
    {"more_cache_cfg_flags", 1, 4, 28},
    {"status", 1, 4, 32},
    {"disable_code", 1, 2, 36},
    {"total_memory_size (mb)", 1, 2, 38},
    {"battery_count", 1, 2, 40},
    {"battery_status (bitmap)", 1, 2, 42},
    {"read_parity_errors", 1, 2, 44},
    {"write_parity_errors", 1, 2, 46},
    {"parity_error_log", 12, 8, 48},
    {"failed_batteries (bitmap)", 1, 2, 208},
    {"board_present", 1, 1, 210},
    {"failure_map_low", 1, 4, 211},
    {"log_entries", 1, 1, 215},
    {"nvram_load_status", 1, 1, 216},
    {"byte_217", 1, 1, 217},
    {"non_backed_mib", 1, 2, 218},
    {"cache_hw_rev", 1, 1, 221},
    {"module_memory_mib", 1, 2, 222},
    {"installed_batteries (bitmap)", 1, 2, 228},
    {"cache_support_flags", 1, 1, 230},
    {"detailed_batt_status", 16, 1, 232},
    {"fbwc_hw_status", 8, 1, 248},
    {"extended_cache_disabled_unit_map", 1, 8, CACHE_STATUS_DISABLE_MAP},
    {"extended_cache_failure_map", 1, 8, CACHE_STATUS_FAILURE_MAP},
    kEnd,
};
// The parity error log is 12 entries of 8 bytes from byte 48, which gives 48 + 96 = 144. The last
// eight status bytes start at 248 and must end where the extended disable map begins, at 256.
static_assert(end_of(scb_fields[18]) == 144 && end_of(scb_fields[31]) == CACHE_STATUS_DISABLE_MAP);
// The extended failure map is the last named field, and the eight bytes behind it have no row. The
// + 8 accounts for them: 264 + 8 + 8 = 280.
static_assert(end_of(scb_fields[33]) + 8 == CACHE_STATUS_BUFFER_SIZE);

// ---------------------------------------------------------------------------
// MON_PERF and DRV_ERRLOG: the monitoring code's tables of the host record
// and of the error-log buffer, taken over as field tables at start. The
// identity fields print as text; the error log's header and entries as
// records of their own.

namespace {

// Offsets in a nested table count from the start of the record it describes, not from the start of
// the whole buffer. Byte 2 of the header has no row.
constexpr field_desc errlog_header_fields[] = {
    {"entry_size", 1, 1, 0},
    {"entry_count", 1, 1, 1},
    {"next_index", 1, 1, 3},
    {"errors_logged", 1, 4, 4},
    kEnd,
};

// An entry's eight status bytes; the block and information words follow.
constexpr field_desc errlog_entry_fields[] = {
    {"error_type", 1, 1, 0},
    {"operation", 1, 1, 1},
    {"scsi_status", 1, 1, 2},
    {"command_status", 1, 1, 3},
    {"sense_key", 1, 1, 4},
    {"sense_code", 1, 1, 5},
    {"qualifier", 1, 1, 6},
    {"valid", 1, 1, 7},
    {"details", 1, DRIVE_ERROR_ENTRY_BYTES - 8, 8},
    kEnd,
};

// How the console shows a field of the monitoring code's tables that is
// not a plain number.
struct shown_as {
  // Compared letter for letter with the monitoring table's field name, including case. If a field
  // is renamed there, its entry here stops matching without any error and the field goes back to a
  // plain number.
  const char* name;
  // A size of 0 means the linked row keeps its own size and its count of 1. Any other size
  // replaces both values.
  u32 count, size;
  // The table for the fields inside one element, or null when the element has none.
  const field_desc* nested;
  // Copied over the row's flags on a match, whether or not the size is replaced.
  u32 flags;
};
// The same list serves both linked tables, so a field with one of these names is shown this way in
// either. Only "log" carries a size: its single block is split into DRIVE_ERROR_ENTRIES records of
// DRIVE_ERROR_ENTRY_BYTES each. The others keep the width they have in the monitoring table.
constexpr shown_as kShownAs[] = {
    {"serial_number", 1, 0, nullptr, FIELD_TEXT},
    {"fw_version", 1, 0, nullptr, FIELD_TEXT},
    {"model", 1, 0, nullptr, FIELD_TEXT},
    {"header", 1, 0, errlog_header_fields, 0},
    {"log", DRIVE_ERROR_ENTRIES, DRIVE_ERROR_ENTRY_BYTES, errlog_entry_fields, 0},
};

// The most rows link copies from one monitoring table. The target arrays hold one more, for the
// end row.
constexpr u32 kLinkedRows = 48;

// Walks both names while they agree and stops at the first difference or at the end of a. Neither
// pointer may be null.
bool same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  // The names are equal only if both stopped on their closing zero. For "log" and "logs" the loop
  // stops with a zero against an 's', so the result is false.
  return *a == *b;
}

// Copies a monitoring table into a field table (ended by an empty row).
void link(const mp_ext_field* from, field_desc* to) {
  // Index into both tables, and after the loop the place of the end row.
  u32 n = 0;
  // Stops at the source's null name or after kLinkedRows rows. A longer monitoring table is cut
  // there silently, so raise kLinkedRows if that table grows past it.
  for (; from[n].name && n < kLinkedRows; ++n) {
    // Monitoring rows carry no element count, so a field starts out as one element of its full
    // size. The nested table and flags stay at their defaults unless an entry below matches.
    field_desc row{from[n].name, 1, from[n].size, from[n].offset};
    // The search goes on after a match. That is harmless while the names in kShownAs differ; with
    // a duplicate, the later entry would win.
    for (const shown_as& s : kShownAs) {
      if (!same(s.name, row.name)) continue;
      // Count and size change together. For the log, the single block becomes many entries, while
      // a text field keeps the size it was linked with.
      if (s.size) {
        row.count = s.count;
        row.size = s.size;
      }
      // Set on any match, so an entry without a nested table clears this to null.
      row.nested = s.nested;
      row.flags = s.flags;
    }
    to[n] = row;
  }
  // n is at most kLinkedRows here, which is why the target needs kLinkedRows + 1 rows.
  to[n] = kEnd;
}

}  // namespace

// Not const, because the rows are filled in while the program starts. Static storage begins
// zeroed, so until then the first name is null and the table reads as empty.
field_desc cli_mp_ext_fields[kLinkedRows + 1];
field_desc cli_errlog_fields[kLinkedRows + 1];

// ---------------------------------------------------------------------------
// PMS_READ: the statistics record in the layout its version names. The
// whole record (110) is the monitoring code's pms_fields; the shorter ones
// keep its fixed fields before their volume records, the first bytes of
// each volume record, and the drive records.

namespace {

// Room for the copied rows, the two record rows that short_layout adds, and the end row.
constexpr u32 kPmsRows = 32;
// The top-level tables for the two shorter layouts. cli_bmic_reply_fields hands out pointers to
// them, so they must live as long as the program and stay unchanged after startup.
field_desc pms109_rows[kPmsRows], pms105_rows[kPmsRows];
// The "VolumeData" rows of the tables above point to these, so they need the same lifetime.
field_desc pms109_volume_rows[kPmsRows], pms105_volume_rows[kPmsRows];

// Rows of `from` that end within `bytes`, into `to` (ended by an empty row).
u32 rows_within(const field_desc* from, u32 bytes, field_desc* to) {
  u32 n = 0;
  // A row is kept whole or left out, never shortened: with bytes at 100, a 32-byte row at offset
  // 64 ends at 96 and stays, while one at 72 ends at 104 and is dropped. The n + 3 bound stops
  // copying at 29 rows, leaving 29 and 30 for the caller's two rows and 31 for the end row.
  for (; from->name && from->size && n + 3 < kPmsRows; ++from)
    if (from->offset + from->count * from->size <= bytes) to[n++] = *from;
  // Makes the result a complete table by itself, as the volume rows need, since nothing is
  // appended to them.
  to[n] = kEnd;
  // The count is also the index of the end row, so a caller can append from there.
  return n;
}

void short_layout(const pms_layout& layout, field_desc* rows, field_desc* volume_rows) {
  // A shorter layout keeps the first volume_bytes of a volume record, so fields ending beyond that
  // are left out of the nested table.
  rows_within(pms_vol_fields, layout.volume_bytes, volume_rows);
  // Everything before volume_offset is fixed and shared with the whole record. Rows reaching past
  // it are dropped, because from there on the offsets depend on the layout; the two record arrays
  // are added again below with this layout's own offsets.
  u32 n = rows_within(pms_fields, layout.volume_offset, rows);
  // This overwrites the end row left by rows_within. Volume k starts at volume_offset + k *
  // volume_bytes, so the element size has to be this layout's shorter one; the full record's size
  // would put every volume after the first in the wrong place.
  rows[n++] = {"VolumeData", 64, layout.volume_bytes, layout.volume_offset, volume_rows};
  // Drive records are not shortened in these layouts, only moved, so they use the full record size
  // and the monitoring code's own nested table.
  rows[n++] = {"PhysicalDriveData", 32, static_cast<u32>(sizeof(pms_drive_record)), layout.drive_offset,
               pms_phys_fields};
  // Closes the table again after the two added rows, at index 31 at the latest.
  rows[n] = kEnd;
}

// Fills the linked tables before anything runs; the monitoring code's
// tables are constants, there from the start.
struct linked_tables {
  // Runs as the static object below is constructed. The order of such constructors across source
  // files is not fixed, so a constructor in another file must not rely on these tables being
  // filled. The four calls write to separate arrays and do not depend on one another.
  linked_tables() {
    link(mp_ext_fields, cli_mp_ext_fields);
    link(errlog_fields, cli_errlog_fields);
    short_layout(PMS_LAYOUT_109, pms109_rows, pms109_volume_rows);
    short_layout(PMS_LAYOUT_105, pms105_rows, pms105_volume_rows);
  }
} linked;

}  // namespace

const field_desc* cli_bmic_reply_fields(const field_desc* fields, const u8* answer) {
  // Compares the table's address, not its contents, so a copy of pms_fields would not be
  // recognised. Without an answer there is no version to read, and the caller gets its own table
  // back.
  if (fields != pms_fields || !answer) return fields;
  // Assembles the little-endian version word from bytes 4 to 7, so the answer must hold at least 8
  // bytes and needs no alignment. Bytes 01 02 00 00 give 0x0201, or 513. Widening to u32 before
  // the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
  const u32 version = static_cast<u32>(answer[4]) | static_cast<u32>(answer[5]) << 8 |
                      static_cast<u32>(answer[6]) << 16 | static_cast<u32>(answer[7]) << 24;
  // The returned table is a shared static one; the caller must not free it.
  if (version == PMS_LAYOUT_109.version) return pms109_rows;
  if (version == PMS_LAYOUT_105.version) return pms105_rows;
  // Any other version, including the whole record's, prints through pms_fields. A new shorter
  // layout therefore needs its own rows, its own call in linked_tables and its own test here.
  return fields;
}
