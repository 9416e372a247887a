// Services the drive-adapter layer calls out for that depend on the board
// rather than on the adapter (which adapter driver, where an adapter's
// windows are mapped, how connectors map to controller phys, the device
// table, the option ROM's sensor-sampling hand-over), and the table of
// firmware services handed to the embedded diagnostics.
#pragma once

#include "kernel/types.h"
#include "pal/palmgr.h"

struct logical_request;

// The diagnostics reach the firmware only through this table. A function
// slot holds the function's address, a value slot the value itself (u32
// values in the low half); slots not filled stay 0.
constexpr u32 DIAG_PTR_SLOTS = 67;
extern u64 DiagPtrs[DIAG_PTR_SLOTS];

enum diag_ptr_slot : u32 {
  DIAG_SLOT_ASIC_REVISION = 21,
  DIAG_SLOT_MEMORY_MODULE = 38,
  DIAG_SLOT_WCXC_RAM_START = 39,
  DIAG_SLOT_WCXC_RAM_SIZE = 40,
  DIAG_SLOT_CACHE_META_START = 41,
  DIAG_SLOT_ADAPTER_COUNT = 42,
  DIAG_SLOT_CPLD_REVISION = 43,
  DIAG_SLOT_ADAPTER_VALUE_1 = 54,
  DIAG_SLOT_ADAPTER_VALUE_2 = 55,
  DIAG_SLOT_PALMGR = 56,
  DIAG_SLOT_DRIVE_PARAMS = 57,
};

// The diagnostics entry: 1 when the request is finished, 0 when it
// completes later. Null until DIAG_Init installs it.
using diag_entry = u32 (*)(logical_request* request, u64* diag_ptrs);
extern diag_entry DiagMain;

// A board's phy-to-connector map: byte 0 connectors of the first domain,
// byte 1 of the second; names (two characters each) at 2 and 52, phy masks
// (u32 each) at 20 and 68, eight connectors per domain.
constexpr u32 CONNECTOR_MAP_SIZE = 100;
constexpr u32 CONNECTOR_MAP_PER_DOMAIN = 8;

// The adapter layer's init operation for the board; any board that is not
// a drive adapter of the family stops the firmware (lockup 207).
PALInitOp get_pal_init(u8 adapter);
// Allocates and clears the device table, sets the manager's port mode and
// the record's parameter byte.
void PAL_CO_Init(PALRootRecord* root);
void* PAL_CO_GetMemBARVirtAddr(u8 adapter, u16 window);
// Copies the option ROM's 16-byte sensor-sampling control record; 0.
int PAL_CO_GetOCSDControlInfo(void* buffer);
// Fills the manager's connector tables from the board's connector map.
void PAL_CO_BoardConnPortInit(void);
// The same from a given map (null: the board has none); bit i of
// optional_external marks external connector i as optional.
void PAL_CO_ConnPortInitFromMap(const u8* map, u8 optional_external);
// The board's connector map built from the board catalogue; false when the
// board has none.
bool board_connector_map(u32 board_id, u8* map);
void PAL_CO_AdapterPHYInit(void);
void dump_sas_phy_registers(void);

// The I2C part of the PARSE task's start-up on its own: reads the two
// non-volatile memories again; 0.
int I2C_Init(void);
void cache_module_service_start(void);

void DIAG_Init(u32 install);
void DIAG_Init_after_PAL_Init(void);
// Handler of the diagnostics pass-through command.
u32 bmic_diags_pass_thru_special(logical_request* request);
