// Stand-in record until enclosure services are built: the fields of an
// enclosure (box) that the bus-parameter reply reads, one record per box
// (17, like `sas_enclosure`). Enclosure discovery would fill them; tests do
// meanwhile. Under the global lock.
#pragma once

#include "kernel/types.h"

constexpr u32 ENCLOSURE_RECORDS = 17;
constexpr u32 ENCLOSURE_MAX_BAYS = 64;

enum enclosure_management_kind : u8 {
  ENCL_MGMT_NONE = 0,
  ENCL_MGMT_SGPIO = 1,
  ENCL_MGMT_SES = 3,
  ENCL_MGMT_I2C_BACKPLANE = 4,
};

struct enclosure_iom {
  u16 expander;              // device index of the module's expander
  u8 expander_status[8][8];  // byte 4 bit 0: a link error
};

struct enclosure_record {
  u8 in_use;
  u8 management_kind;        // enclosure_management_kind
  u16 port_name;             // two characters, the first in the high byte
  u8 box_on_port;
  u8 sep_count;
  u8 expander_count;
  u16 management_device;     // device-table index
  u8 bay_count;
  u8 first_bay;
  u16 bay[ENCLOSURE_MAX_BAYS];
  u8 environment_valid;      // the status record has been read
  u8 environment[22];        // fans, power supplies, temperatures (bits 0 and 4 of byte 0)
  enclosure_iom iom[2];
  u8 iom_present_map;
  u8 iom_failed_map;
  u32 iom_error_map;
  u8 active_iom;             // 2: none
  u16 flags;                 // 0x0004 reported by the enclosure processor, bits 4-7, 10-12
  u8 second_flag;
  u16 expander_index[16];
  // Kept by the hot-plug handling: insertions per bay, the flag byte (bit 0:
  // no event when an I/O module is lost) and the I/O modules marked removed.
  u16 bay_insertions[ENCLOSURE_MAX_BAYS];
  u8 flag_byte;
  u8 iom_removed_map;
};
constexpr u16 ENCL_FLAG_LAST_MODULE_LOST = 0x100;  // the box lost its only I/O module
constexpr u16 ENCL_FLAG_EXPANDERS_COMPLETE = 0x200;  // every expander of the box is present
constexpr u8 ENCL_FLAG_BYTE_NO_MODULE_EVENT = 0x01;
extern enclosure_record enclosure_records[ENCLOSURE_RECORDS];

// Clears every enclosure record (and the boxes' opaque records).
void clear_enclosure_records(void);

// Flashes the drive's carrier controller with the image and reads its
// version back: 1, or 0 on failure. The stand-in keeps the image (up to
// 61440 bytes) and its length, and answers 1.
u32 online_vesta_carrier_flash(u32 drive, const void* image, u32 length);
constexpr u32 CARRIER_IMAGE_MAX = 61440;
struct carrier_flash_record {
  u32 drive;
  u32 length;
  u32 count;
  u8 image[CARRIER_IMAGE_MAX];
};
extern carrier_flash_record standin_carrier_flash;
