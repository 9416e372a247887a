// ID_PHYS_DRIVE (0x15): one drive position described for a management tool
// (identity, size, firmware, where it sits, its phys and paths, flags, the
// carrier's firmware), from the drive's record, the drive-adapter device
// table and the enclosure records. PARSE task.
#pragma once

#include "kernel/types.h"

struct logical_request;

// Places in the 2048-byte reply; multi-byte fields little-endian, per-phy
// areas one element per phy of the entry, phy 0 first.
enum identify_drive_offsets : u32 {
  IDP_DRIVE_HIGH = 0,
  IDP_DRIVE_LOW = 1,
  IDP_BLOCK_SIZE = 2,
  IDP_BLOCKS_U32 = 4,
  IDP_WORD8 = 8,
  IDP_VENDOR = 12,
  IDP_MODEL = 20,
  IDP_SERIAL = 52,
  IDP_FIRMWARE = 92,
  IDP_INQUIRY_SUPPORT = 100,
  IDP_OWN_VENDOR = 101,
  IDP_LAST_FAILURE = 102,
  IDP_PHYSICAL_FLAGS = 103,
  IDP_MORE_FLAGS = 104,
  IDP_YET_MORE_FLAGS = 106,
  IDP_EVEN_MORE_FLAGS = 107,
  IDP_CONNECTOR = 112,
  IDP_BOX_ON_PORT = 114,
  IDP_BAY = 115,
  IDP_RPM = 116,
  IDP_DRIVE_TYPE = 120,
  IDP_TOTAL_BLOCKS = 122,
  IDP_CONFIG_BLOCK = 130,
  IDP_WORD138 = 138,
  IDP_SAS_ADDRESS = 142,
  IDP_CTLR_PHY_MAP = 162,
  IDP_PHY_COUNT = 194,
  IDP_PHY_KIND = 196,
  IDP_PHY_BAY = 452,
  IDP_PHY_INDEX = 708,
  IDP_BOX_INDEX = 1220,
  IDP_EXTRA_FLAGS = 1222,
  IDP_LINK_RATE = 1224,
  IDP_FAR_PHY = 1480,
  IDP_PATH_PRESENT = 1736,
  IDP_PATH_FAILURE = 1737,
  IDP_ACTIVE_PATH = 1738,
  IDP_PATH_CONNECTOR = 1739,
  IDP_PATH_BOX_ON_PORT = 1755,
  IDP_LUN_COUNT = 1763,
  IDP_MIN_FW = 1764,
  IDP_INQUIRY_TAIL = 1772,
  IDP_TEMPERATURE = 1792,
  IDP_THRESHOLD_TEMP = 1793,
  IDP_MAX_TEMP = 1794,
  IDP_BLOCK_SHIFT = 1795,
  IDP_QDEPTH = 1796,
  IDP_POWER_ON_HOURS = 1858,
  IDP_SSD_USED = 1860,
  IDP_PRESENT_MARK = 1862,
  IDP_CARRIER_FW = 1864,
  IDP_CARRIER_BOOT_FW = 1865,
  IDP_SANITIZE = 1866,
  IDP_ENCRYPTION = 1867,
  IDP_KEY_NAME = 1868,
  IDP_REPLY_LENGTH = 2048,
};

// Bits of the flag bytes.
constexpr u8 IDP_DRIVE_PRESENT = 0x01, IDP_NON_DISK_PRESENT = 0x02;
constexpr u8 IDP_EXTERNAL = 0x10, IDP_CONFIGURED = 0x20, IDP_SPARE = 0x40, IDP_WCE_WAS_ENABLED = 0x80;
constexpr u8 IDP_FEW_PHYS = 0x20, IDP_WCE_ENABLED = 0x40, IDP_WCE_CHANGEABLE = 0x80;
constexpr u8 IDP_OVERHEATED = 0x08, IDP_ALWAYS = 0x10, IDP_NCQ = 0x40, IDP_NCQ_TOO = 0x80;
// The phy kind of a phy attached to the controller, and "none".
constexpr u8 IDP_KIND_CONTROLLER = 7;
constexpr u8 IDP_NONE = 255;
constexpr u16 IDP_UNKNOWN_CONNECTOR = 0x3F3F;  // "??"

u32 bmic_identify_physical_drive(logical_request* request);
