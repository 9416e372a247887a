// Enclosure and board services reached from the rest of the firmware: the
// box records (`sas_enclosure`), the SGPIO request and the embedded
// diagnostics' entry.
#pragma once

#include "kernel/types.h"

struct logical_request;

constexpr u32 SAS_ENCLOSURE_BOXES = 17;
constexpr u32 SAS_REAL_BOXES = 16;      // boxes 0-15; record 16 stands for no box
constexpr u16 NO_SEP_INDEX = 30;        // an IO module without an enclosure processor
constexpr u8 NO_ACTIVE_IOM = 2;
constexpr u32 IOM_EXP_CHAIN = 8;
constexpr u32 BOX_EXPANDERS = 16;
constexpr u32 ENCLOSURE_STATUS_RECORD_SIZE = 22;

// Management kinds of a box (`protocol`).
enum enclosure_management_kind : u8 {
  ENCL_MGMT_NONE = 0,
  ENCL_MGMT_SGPIO = 1,
  ENCL_MGMT_SES = 3,
  ENCL_MGMT_I2C_BACKPLANE = 4,
};

// Box `flags`.
constexpr u16 ENCL_FLAG_TEMP_ALARM = 0x0001;
constexpr u16 ENCL_FLAG_DRIVE_OVERHEATED = 0x0002;
constexpr u16 ENCL_FLAG_SEP_INQ54_BIT0 = 0x0004;
constexpr u16 ENCL_FLAG_SEP_INQ55_BIT1 = 0x0010;
constexpr u16 ENCL_FLAG_SEP_INQ55_BIT2 = 0x0020;
constexpr u16 ENCL_FLAG_NO_BAY_COUNT = 0x0040;
constexpr u16 ENCL_FLAG_LINK_ERRORS = 0x0080;
constexpr u16 ENCL_FLAG_LAST_MODULE_LOST = 0x0100;   // an IO module of the box was lost
constexpr u16 ENCL_FLAG_EXPANDERS_COMPLETE = 0x0200;  // an expander of the box was hot-plugged
constexpr u16 ENCL_FLAG_INSTALLED_NO_LINK = 0x0400;
constexpr u16 ENCL_FLAG_DUAL_IOM_ONE_PORT = 0x0800;
constexpr u16 ENCL_FLAG_FROM_BOX_TABLE = 0x2000;
constexpr u16 ENCL_FLAG_REVERSED_BAYS = 0x4000;
constexpr u16 ENCL_FLAG_UNKNOWN_PRODUCT = 0x8000;
// `flag_byte`: no event when an IO module is lost.
constexpr u8 ENCL_FLAG_BYTE_NO_MODULE_EVENT = 0x01;

// The SES pages of one IO module's enclosure processor. Every buffer is
// from memory pool 1 and belongs to the IO module until
// free_ses_config_pages. The `*_length` fields are the bytes each buffer
// holds (the walks over the pages are bounded by them).
struct ses_page_set {
  u8* config_page;          // page 0x01
  u8* prev_status_page;     // page 0x02 as last evaluated
  u8* status_page;          // page 0x02 as last read by the poll
  u8* hot_plug_status_page; // page 0x02 as last read by bay hot-plug
  u8* addl_status_page;     // page 0x0A, or none
  u8* control_page;         // status-page sized, built from the status page
  u8* encl_desc;            // into config_page at byte 8
  u8* debug_page;           // none unless a debug page is kept
  u32 display_offset;       // from the first element, of the first display group
  u32 display_kind;         // 1: standard display type 0x0C; 0: vendor type 0x80
  u32 config_length;
  u32 status_length;
  u32 addl_status_length;
};

// One IO module of a box.
struct io_module_slot {
  u8 sas_address[8];
  u8 state;                 // 0 running, 1 removed, 4 failed
  u16 port_ref;
  u16 sep_expander;
  u16 sep_index;            // NO_SEP_INDEX: none
  u16 exp_chain[IOM_EXP_CHAIN];  // 0: none
  u8 exp_link[IOM_EXP_CHAIN][8]; // byte 4 bit 0: link error
  ses_page_set ses_pages;
  u8 status_read_failures;
};

// One box. Discovery's fields first, then what the drive-adapter layer,
// the configuration's box table and the controller commands keep here.
struct sas_enclosure_box {
  u8 in_use;
  u8 external;
  u8 bay_count;
  u8 protocol;              // enclosure_management_kind
  u64 drive_present_map;
  u64 drive_install_map;
  u64 drive_link_missing_map;
  u8 int_conn;
  u8 type;                  // 0x40 for a box of 35 bays
  u16 port_id;              // two characters, the first in the high byte
  u8 num_enclosure_elements;
  u8 num_seps;
  u8 num_power_supplies;
  u8 num_fans;
  u8 num_temp_sensors;
  u8 num_expanders;
  u16 active_sep;
  u16* bay_device;          // bay_count entries: per bay, the insertions counted by hot-plug
  u8 control_page_dirty;
  u8 box_on_port;
  u8 debug_page_pending;
  u8 first_bay_index;
  u8 bays_from_expanders;
  u8 first_bay_phy_index;
  u16 flags;
  u16 expander_index[BOX_EXPANDERS];  // 0: none
  u8* status_record;        // ENCLOSURE_STATUS_RECORD_SIZE bytes
  io_module_slot io_module[2];
  u8 io_module_present_map;
  u8 num_iom;
  u8 active_iom;            // 0 or 1; NO_ACTIVE_IOM: none
  u8 io_module_failed_map;
  u32 io_module_error_map;
  u16 num_hops;
  u8 group_id;
  u8 second_group_phy_index;
  // Kept by the drive-adapter layer and the configuration.
  u8 second_flag;           // copied to the box table
  u8 enclosure_byte;        // copied to the box table
  u8 has_management_device;
  u8 management_is_direct_expander;
  u8 expander_sas_address[8];  // the expander's own address, as it keeps it
  u16 enclosure_handle;     // the adapter's handle of the enclosure
  u8 flag_byte;             // ENCL_FLAG_BYTE_*
  u8 iom_removed_map;       // IO modules the expander hot removal marked removed
  u8 reserved[6];
};
extern sas_enclosure_box sas_enclosure[SAS_ENCLOSURE_BOXES];
// Clears the records of the boxes given (`boxes` from 0), giving their
// pages, status records and bay tables back to the pool.
void clear_sas_enclosures(u32 boxes);

// cmd 2 reads, 0x82 writes the SGPIO registers; the driver status when
// waiting, 0 when not, 4 when there is no SGPIO device.
u32 sendsgpio_virtualsmp_request(u8 cmd, void* response, const void* frame, u32 length, u32 wait,
                                 u32 use_led_request);
// The diagnostics entry: 1 when the request is finished, 0 when it
// completes later.
u32 diag_main(logical_request* request, u64* diag_ptrs);
