// Stand-in until the drive-adapter records are built: the adapter records,
// the manager record with the fields the board call-outs fill, and the two
// adapters' init operations.
#pragma once

#include "kernel/types.h"

constexpr u32 PAL_MAX_ADAPTERS = 2;
// The device table: 32 records of 920 bytes, allocated by PAL_CO_Init.
constexpr u32 PAL_DEVICE_TABLE_ENTRIES = 32;
constexpr u32 PAL_DEVICE_RECORD_SIZE = 920;
// Connector tables hold as many connectors as one domain of a board's
// connector map names.
constexpr u32 PAL_MAX_CONNECTORS = 8;
// Phys the manager keeps link data for.
constexpr u32 PAL_MAX_PHYS = 24;
// Box value of a connector with no enclosure behind it yet.
constexpr u8 PAL_NO_BOX = 31;

enum PALAdapterKind : u32 {
  PAL_ADAPTER_NONE = 0,
  PAL_ADAPTER_SAS = 1,
  PAL_ADAPTER_AHCI = 2,
};

// One adapter record.
struct PALRootRecord {
  u8 adapter_number;
  u8 param;            // per-adapter parameter byte from the adapter's parameter record
  u64 host_context;    // the host driver's handle for the adapter's PCI function
  void* adapter_ext;   // the adapter's private state
  u32 kind;            // PALAdapterKind, meaningful in record 0
};

// One row of the internal or external connector table.
struct PALConnector {
  u8 index;
  u8 box;        // PAL_NO_BOX until an enclosure is assigned
  u16 name;      // two characters, the first in the high byte
  u32 phy_mask;  // controller phys behind the connector
};

// Manager flag: connectors the board marks optional are left out of the
// external phy mask and the phy total.
constexpr u8 PAL_MAP_SKIP_OPTIONAL_EXTERNAL = 0x04;

struct PALMgrRecord {
  u8* PALDeviceInfo;  // the device table
  u8 port_mode;
  u8 map_flags;
  u8 OEIntConnCount;
  u8 OEExtConnCount;
  PALConnector OEIntConn[PAL_MAX_CONNECTORS];
  PALConnector OEExtConn[PAL_MAX_CONNECTORS];
  u32 ExtPhyMask;  // controller phys behind external connectors
  u8 num_phys;     // phys named by the connector maps, at most PAL_MAX_PHYS
};

extern PALRootRecord PALRoot[PAL_MAX_ADAPTERS];
extern PALMgrRecord PALMGR;

// An adapter's init operation: fills its operations and brings it up.
using PALInitOp = int (*)(PALRootRecord* root);
int PALInit(PALRootRecord* root);
int PALInit_AHCI(PALRootRecord* root);
