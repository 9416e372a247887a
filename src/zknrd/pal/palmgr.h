// The drive-adapter layer's records: the adapter records `PALRoot` with
// their operation and call-out tables, the manager `PALMGR`, the device
// table `PALDeviceInfo` with its paths, the descriptors adapters hand over,
// the management-device records, the persistent expander table and the
// event records; and the manager's services (PAL_MGR_).
//
// Every record here is global firmware state: change it under the global
// lock. Adapters call the manager's services from interrupt, completion and
// timer paths with or without that lock; each service says what it takes.
#pragma once

#include "kernel/types.h"
#include "resource/physical_request.h"

struct pal_adapter_params;

// ---------------------------------------------------------------------------
// Capacities and sentinels

constexpr u32 PAL_MAX_ADAPTERS = 2;
// The device table: 32 entries of 920 bytes, allocated by PAL_CO_Init.
constexpr u32 PAL_DEVICE_TABLE_ENTRIES = 32;
constexpr u32 PAL_DEVICE_RECORD_SIZE = 920;
constexpr u32 PAL_MAX_DEVICES = 30;        // indices 0-29 hold devices
constexpr u32 PAL_NO_DEVICE = 30;          // "no device" in every lookup and parameter
constexpr u32 PAL_CONTROLLER_INDEX = 31;   // the controller's own entry
constexpr u32 PAL_SGPIO_INDEX = 29;        // the SGPIO (virtual enclosure-management) device
constexpr u32 PAL_TOP_MGMT_INDEX = 28;     // management devices are placed from here down
constexpr u32 PAL_MAX_PATHS = 4;
constexpr u32 PAL_ACTIVE_PATH = 4;         // as a path argument: the device's active path
constexpr u32 PAL_NO_PATH = 4;             // as a lookup result
constexpr u32 PAL_MAX_EXP_PHYS = 128;      // phys per expander
constexpr u32 PAL_PHY_MAP_WORDS = 4;       // 128-bit phy bitmaps as four 32-bit words
constexpr u32 PAL_PHYS_PER_ADAPTER = 24;   // controller phy n of adapter a is a x 24 + n
constexpr u32 PAL_MAX_CTLR_PHYS = PAL_MAX_ADAPTERS * PAL_PHYS_PER_ADAPTER;
constexpr u32 PAL_FEI_SLOTS = 64;
constexpr u32 PAL_EVENT_RING_SIZE = 1024;
constexpr u32 PAL_MGMT_POINTERS = 32;
constexpr u16 PAL_PHY_NO_INDEX = 65535;    // phy-to-index: no device
constexpr u16 PAL_PHY_CONTROLLER = 65534;  // phy-to-index: the controller
constexpr u16 PAL_PARENT_CONTROLLER = 65534;
// An operation refused for an adapter number, or an empty operation slot.
constexpr u32 PAL_NOT_SUPPORTED = 0x80000000u;
// Connector tables hold as many connectors as one domain of a board's
// connector map names.
constexpr u32 PAL_MAX_CONNECTORS = 8;
// Phys the connector maps may name.
constexpr u32 PAL_MAX_PHYS = 24;
// Box value of a connector with no enclosure behind it yet.
constexpr u8 PAL_NO_BOX = 31;
constexpr u32 PAL_MAX_CONN_GROUPS = 4;
constexpr u32 PAL_MAX_CONN_SUBS = 8;
constexpr u32 PAL_REVISION_TEXT_SIZE = 32;

// ---------------------------------------------------------------------------
// Codes

enum PALAdapterKind : u32 {
  PAL_ADAPTER_NONE = 0,
  PAL_ADAPTER_SAS = 1,
  PAL_ADAPTER_AHCI = 2,
};

// Device types (the entry's and the descriptor's `PALDeviceType` byte).
enum pal_device_type_value : u8 {
  PAL_DEVICE_SATA = 1,
  PAL_DEVICE_SAS = 2,
  PAL_DEVICE_EXPANDER = 5,
  PAL_DEVICE_SEP = 6,           // enclosure processor
  PAL_DEVICE_SGPIO = 8,         // virtual enclosure-management device
  PAL_DEVICE_CONTROLLER = 254,  // the controller's own entry; in a descriptor: ignore it
  PAL_DEVICE_WIPED = 255,       // left by a removal that wipes the entry
};

// Adapter state.
constexpr u8 PAL_ADAPTER_FAILED = 1;

// Adapter flags.
enum pal_adapter_flag : u32 {
  PAL_ADAPTER_LATE_DISCOVERY = 0x01,
  PAL_ADAPTER_RESTART_REQUESTED = 0x04,
  PAL_ADAPTER_DISCOVERY_DISABLED = 0x08,
  PAL_ADAPTER_DEFERRED_UPDATE = 0x10,  // drive firmware updates may be staged for the next start
};

// Device state `DevState`.
enum pal_dev_state : u8 {
  PAL_DEVSTATE_PRE_RESET = 0x01,       // cleared before every reset
  PAL_DEVSTATE_RESET = 0x02,           // reset in progress
  PAL_DEVSTATE_ABORT_TASK_SET = 0x04,  // abort-task-set in progress
  PAL_DEVSTATE_UNAVAILABLE = 0x08,
  PAL_DEVSTATE_FROZEN = 0x10,          // I/O frozen
  PAL_DEVSTATE_ABORT_PENDING = 0x40,   // abort completed while commands were outstanding
  PAL_DEVSTATE_REMOVING = 0x80,        // being removed or failed
};

// Freeze reasons and task-management marks `extDevState`.
enum pal_ext_dev_state : u32 {
  PAL_EXT_QUERY_TASK = 0x100,
  PAL_EXT_QUERY_TASK_SET = 0x400,
  PAL_EXT_QUERY_ASYNC_EVENT = 0x1000,
  PAL_EXT_ITN_RESET_FAILED = 0x4000,
  PAL_FREEZE_PARENT_REMOVED = 0x8000,
  PAL_FREEZE_EVENT = 0x10000,
  PAL_FREEZE_AFTER_RESET = 0x20000,
  PAL_FREEZE_EXPANDER = 0x40000,
  PAL_EXT_RF_EXIT_MARK = 0x80000,
};
// The reasons that keep I/O frozen while any is set.
constexpr u32 PAL_FREEZE_HOLDING = PAL_FREEZE_PARENT_REMOVED | PAL_FREEZE_EVENT | PAL_FREEZE_AFTER_RESET;

// Device flags.
enum pal_device_flag : u32 {
  PAL_DEVFLAG_EXPANDER = 1u << 0,
  PAL_DEVFLAG_DIRECT = 1u << 1,           // attached directly to the controller
  PAL_DEVFLAG_BEHIND_ONBOARD = 1u << 2,   // behind an onboard expander
  PAL_DEVFLAG_END_DEVICE = 1u << 3,       // end device or SEP
  PAL_DEVFLAG_PERSISTENT = 1u << 4,       // at its persistent position
  PAL_DEVFLAG_ONBOARD_EXPANDER = 1u << 6,
  PAL_DEVFLAG_PLACEHOLDER = 1u << 9,      // the device now lives at the replacement index
  PAL_DEVFLAG_NCQ = 1u << 10,
  PAL_DEVFLAG_SWITCH_EXPANDER = 1u << 30,  // descriptor bit 30
  PAL_DEVFLAG_UNSUPPORTED_UPSTREAM = 1u << 31,  // descriptor bit 31
};
constexpr u32 PAL_DESCRIPTOR_FLAGS_KEPT = PAL_DEVFLAG_SWITCH_EXPANDER | PAL_DEVFLAG_UNSUPPORTED_UPSTREAM;

// Path flags.
enum pal_path_flag : u8 {
  PAL_PATHFLAG_ORDERED_OE = 0x01,  // a parent expander with an ordered phy map was found
  PAL_PATHFLAG_NO_SWAP = 0x02,     // not eligible for an active-path swap
};

// Manager flags (printed as `flags`). 0x08 and 0x10 belong to the
// enclosure services.
enum pal_mgr_flag : u8 {
  PAL_MGR_DISCOVERY_DONE = 0x01,
  PAL_MGR_DEVICE_DROPPED = 0x02,
  PAL_MGR_FIFTH_PATH = 0x04,
  PAL_MGR_PERSISTENT_BY_EXP_PHY = 0x20,
  PAL_MGR_MGMT_CHANGED = 0x40,
  PAL_MGR_REDUNDANT_PATH_CHANGED = 0x80,
};

// Manager timer flags (printed as `addFlags`).
enum pal_timer_flag : u32 {
  PAL_TIMER_FREEZE_RUNNING = 0x01,  // some device has an I/O freeze or reset timer running
  PAL_TIMER_EXPANDER_PRESENT = 0x02,
};

// Device-state codes: the last argument of PAL_API_CompleteDeviceTaskMgmt.
enum PALDeviceStateCode : u32 {
  PAL_DSC_CLEAR = 0,
  PAL_DSC_FREEZE = 16,
  PAL_DSC_RESET_FAILED = 32,
  PAL_DSC_ABORT_DONE_OUTSTANDING = 64,
  PAL_DSC_UNFREEZE = 239,
  PAL_DSC_ABORT_TASK_SET_DONE = 251,
  PAL_DSC_RESET_DONE = 253,
  PAL_DSC_QUERY_TASK = 512,
  PAL_DSC_QUERY_TASK_ALT = 0xFFFFFEFFu,
  PAL_DSC_QUERY_TASK_SET = 2048,
  PAL_DSC_QUERY_TASK_SET_ALT = 0xFFFFFBFFu,
  PAL_DSC_QUERY_ASYNC_EVENT = 8192,
  PAL_DSC_QUERY_ASYNC_EVENT_ALT = 0xFFFFEFFFu,
  PAL_DSC_ITN_RESET_FAILED = 16384,
};

// Event codes.
enum PALEventCode : u8 {
  PAL_EVT_DEVICE_ADDED = 1,
  PAL_EVT_DEVICE_REMOVED = 2,
  PAL_EVT_PORT = 3,
  PAL_EVT_PATH_LOG = 4,
  PAL_EVT_PATH_REMOVED = 5,
  PAL_EVT_RESET_FAILED = 6,
  PAL_EVT_BAE = 7,
  PAL_EVT_FREEZE = 8,
  PAL_EVT_UNFREEZE = 9,
  PAL_EVT_EXP_BROADCAST = 10,
  PAL_EVT_EXP_BROADCAST_NOW = 11,
};

// Phy request operations (the high byte is the operation byte).
enum pal_phy_operation : u16 {
  PAL_PHY_OP_DISABLE = 0x1000,
  PAL_PHY_OP_ENABLE = 0x2000,
};

// Link-rate codes below this mean no link.
constexpr u8 PAL_LINK_RATE_MIN_ACTIVE = 8;

// ---------------------------------------------------------------------------
// Records

struct PALRootRecord;
struct PALMgrRecord;
struct PALEvent;

// One path of a device.
struct PALPath_t {
  u16 Depth;  // 1 attached directly to a controller phy, 2 or more behind expanders
  u8 Port;    // connector port (PAL_API_GetDevicePort)
  u8 Flags;   // pal_path_flag
  u8 SASAddress[8];
  PALRootRecord* PALRootPtr;  // the adapter that owns the path
  u32 OwnPhyMap[PAL_PHY_MAP_WORDS];     // the device's phys that belong to this path
  u32 ParentPhyMap[PAL_PHY_MAP_WORDS];  // the parent's phys that lead to the device
  u32 CtlrPhyMap;                       // controller phys under this path
  u64 ParentHandle;  // the adapter handle of the parent expander
  u16 ParentIndex;   // PAL_PARENT_CONTROLLER when attached to the controller
  u8 ParentPath;     // the parent's path through which this path runs
  u8 Extra;          // the descriptor's further byte
  u8 Adapter;        // adapter number
  PALEvent* PendingAddEvent;  // ring record of this path's device-added event while queued
  u64 Handle;                 // the adapter's handle of the device on this path
  u8 AdapterBytes[3];         // the adapter's own, refreshed when it re-reports the device
};

// One entry of the device table.
struct PALDeviceInfo_t {
  u32 InUse;
  u8 PALDeviceType;  // pal_device_type_value
  u8 DevState;       // pal_dev_state
  u16 NumPhys;
  u8 NumPaths;
  u8 PathMap;         // bit p: path record p is valid
  u8 RemovedPathMap;  // bit p: path p was removed
  u8 ActivePath;      // 0-3, the path all I/O uses
  u32 DevFlags;       // pal_device_flag
  PALPath_t Path[PAL_MAX_PATHS];
  u8 Identity[20];
  u8 Attribute;
  u8 PhyLinkRate[PAL_MAX_EXP_PHYS];  // expander: per phy; end device: its phy 0 and 1
  u16 PhyToIndex[PAL_MAX_EXP_PHYS];  // expander: the device index on each phy
  u16 PersistentIndex;  // a moved device: the index it belongs at
  u8 Moved;
  u8 External;          // reached through an external connector
  u8 ResetRetryCount;   // 0-2
  u16 ReplacementIndex; // placeholder: the index that took this device's place
  u32 TimeAdded;        // OS ticks
  u32 FreezeStart;      // heartbeat second the last reset or freeze began
  u32 extDevState;      // pal_ext_dev_state
  u8 ResetPath;         // path of the last reset
  u32 FreezeCountdown;  // seconds; the heartbeat unfreezes at 0
  u32 UpdateStamp;      // PALDevUpdateCntr when added
  u8 reserved[48];
};
static_assert(sizeof(PALPath_t) == 104);
static_assert(offsetof(PALPath_t, PALRootPtr) == 16);
static_assert(offsetof(PALPath_t, CtlrPhyMap) == 56);
static_assert(offsetof(PALPath_t, PendingAddEvent) == 80);
static_assert(offsetof(PALPath_t, Handle) == 88);
static_assert(offsetof(PALDeviceInfo_t, Path) == 16);
static_assert(offsetof(PALDeviceInfo_t, Identity) == 432);
static_assert(offsetof(PALDeviceInfo_t, PhyToIndex) == 582);
static_assert(offsetof(PALDeviceInfo_t, UpdateStamp) == 868);
static_assert(sizeof(PALDeviceInfo_t) == PAL_DEVICE_RECORD_SIZE);

// What an adapter fills for each device it finds.
struct PALDeviceDescriptor {
  u8 PALDeviceType;  // PAL_DEVICE_CONTROLLER: ignore the descriptor
  u8 Attribute;
  u16 Depth;
  u16 NumPhys;
  u8 SASAddress[8];
  u32 Flags;  // the top two bits go into the device flags
  PALRootRecord* PALRootPtr;
  u32 OwnPhyMap[PAL_PHY_MAP_WORDS];
  u32 ParentPhyMap[PAL_PHY_MAP_WORDS];
  u8 Identity[20];
  u64 ParentHandle;
  u16 ParentIndex;  // filled by PAL_MGR_AddDevice
  u8 ParentPath;    // filled by PAL_MGR_AddDevice
  u8 Extra;
  u8 PhyAttachedType[PAL_MAX_EXP_PHYS];  // expanders
  u8 PhyLinkRate[PAL_MAX_EXP_PHYS];      // expanders
  u64 BoxID;                             // expanders
  u64 Handle;
  u8 AdapterBytes[3];
};

// Per-phy status of a management device.
struct PALMgmtPhy {
  u8 Routing;               // routing attribute
  u8 Zone;
  u8 ConnectorType;
  u8 ConnectorElementIndex;
  u8 Bay;
  u8 reserved;
  u16 PortName;             // two characters, the first in the high byte
  u16 ConnectorRef;
  u32 InvalidDwordBase;     // link-error baselines and when they were taken
  u32 InvalidDwordTime;
  u32 DisparityBase;
  u32 DisparityTime;
};

// Kinds of an expander phy (`PALMgmtDevice` PhyKind).
enum pal_phy_kind : u8 {
  PAL_PHY_KIND_DEVICE = 0,    // a device phy that is given an index
  PAL_PHY_KIND_ANY = 254,     // vacant; matches anything when expanders are compared
  PAL_PHY_KIND_NO_INDEX = 255,
};

// The split-box table a management record may own: a value per phy (below
// 8: sub-box value x 2 names the sub-box) and, per box number, the lowest
// value of the sub-box the box holds (255 none).
constexpr u32 PAL_SPLIT_TABLE_SIZE = 272;
struct PALSplitTable {
  u8 PhyValue[PAL_MAX_EXP_PHYS];
  u8 BoxValue[PAL_MAX_EXP_PHYS];
  u8 reserved[16];
};
static_assert(sizeof(PALSplitTable) == PAL_SPLIT_TABLE_SIZE);

// The management record of an expander or SEP, one per management index.
struct PALMgmtDevice {
  u8 PhyKind[PAL_MAX_EXP_PHYS];       // pal_phy_kind
  u16 PhyToIndex[PAL_MAX_EXP_PHYS];   // the lasting phy numbering; 65535 none
  u32 ResetPhyMap[PAL_PHY_MAP_WORDS]; // phys reset under this expander
  u32 ChangedPhyMap[PAL_PHY_MAP_WORDS];  // phys whose link came up
  PALMgmtPhy Phy[PAL_MAX_EXP_PHYS];
  u64 BoxID;
  u8 NumIndexedPhys;
  u8 BoxIndex;   // enclosure number; 0 none yet
  u8 BoxFlags;   // bit 0 split box
  u8 SpecialFlags;
  u8 ExpandersPerBox;
  u8 reserved[3];
  PALSplitTable* SplitTable;  // owned; freed when PAL_MGR_Init runs again
};
constexpr u8 PAL_BOX_SPLIT = 0x01;

// One slot of the persistent expander table.
struct PALFEISlot {
  u8 SASAddress[8];
  u16 PhyToIndex[PAL_MAX_EXP_PHYS];
  u32 UpdateStamp;
  u8 BoxIndex;
  u8 Flags;  // pal_fei_flag
};
enum pal_fei_flag : u8 {
  PAL_FEI_VALID = 0x01,
  PAL_FEI_ORDERED = 0x02,     // the map lists indices in order of the device phys only
  PAL_FEI_BOXID_SAS = 0x04,   // the box identifier is the expander's SAS address
};

// An adapter event, as handed to PAL_MGR_SetEvent and kept in the ring.
// Data word 0 holds the phy (byte 0), a flag byte (byte 1, bit 7: enter RF
// mode) and the reason (bytes 2-3).
struct PALEvent {
  u8 Code;     // PALEventCode
  u8 Adapter;
  u64 Handle;
  u32 Data[4];
  u8 Skip;     // bit 0: already dealt with
  PALDeviceDescriptor* Descriptor;  // code 1
};
constexpr u8 PAL_EVENT_RF_ENTER = 0x80;
inline u8 pal_event_phy(const PALEvent* e) { return static_cast<u8>(e->Data[0]); }
inline u8 pal_event_flags(const PALEvent* e) { return static_cast<u8>(e->Data[0] >> 8); }
inline u16 pal_event_reason(const PALEvent* e) { return static_cast<u16>(e->Data[0] >> 16); }
inline u32 pal_event_word0(u8 phy, u8 flags, u16 reason) {
  return static_cast<u32>(phy) | static_cast<u32>(flags) << 8 | static_cast<u32>(reason) << 16;
}

// A request to enable or disable controller phys.
struct PALPhyRequest {
  u32 PhyMask;
  u16 Operation;  // pal_phy_operation
};

// A controller phy's status as an adapter reports it.
struct PALPhyStatus {
  u8 Phy;
  u8 Rate;  // negotiated link rate code
};

// An expander phy's status as an adapter reports it.
struct PALExpPhyStatus {
  u8 Phy;
  u8 Rate;        // negotiated link rate code
  u8 Result;      // SMP function result; 22 phy vacant
  u8 AttachedKind;
  u8 Routing;
  u8 Zone;
};
constexpr u8 PAL_SMP_PHY_VACANT = 22;

// The firmware's services for an adapter, slots in order.
using PALInitOp = int (*)(PALRootRecord* root);
// The two adapters' init operations (SAS, AHCI): fill the operation table
// and bring the adapter up.
int PALInit(PALRootRecord* root);
int PALInit_AHCI(PALRootRecord* root);
struct PALCallOuts_t {
  void (*LogEvent)(PALRootRecord* root, u32 code, void* data);
  void* (*AllocMemory)(u32 kind, u32 size);
  void (*FreeMemory)(u32 kind, void* block);
  void* (*MemConvert)(void* address);
  void* Slot4;  // never filled
  u32 (*SendAdapterRequest)(physical_request* request);
  void (*NoOp)(void);
  void (*LockUp)(u32 code, u32 detail);
  PALInitOp Init;
};
static_assert(sizeof(PALCallOuts_t) == 9 * 8);

// The adapter's operations, slots in order. Device operations take the
// adapter number and the adapter's handle of the chosen path; 0 means
// accepted. PAL_API_Init fills every slot the adapter leaves empty with a
// stub that answers PAL_NOT_SUPPORTED (null for AllocRequest).
struct PALAdapterOps_t {
  u32 (*SendRequest)(PALRootRecord* root, PALPhyReq_t* request);   // 0
  u32 (*HwInterrupt)(PALRootRecord* root, u64 argument);           // 1
  u32 (*ScanDevice)(PALRootRecord* root);                          // 2
  u32 (*AbortTask)(u8 adapter, u64 handle, u32 tag, PALPhyReq_t* request);  // 3
  u32 (*AbortTaskSet)(u8 adapter, u64 handle, u32 lun);            // 4
  u32 (*ResetLU)(u8 adapter, u64 handle, u32 lun);                 // 5
  u32 (*ResetDevice)(u8 adapter, u64 handle);                      // 6: non-zero = not started
  u32 (*Reserved7)(u8 adapter);                                    // 7
  u32 (*ResetAllPorts)(u8 adapter);                                // 8
  u32 (*ResetChip)(u8 adapter, u32 argument);                      // 9
  u32 (*Reserved10)(u8 adapter);                                   // 10
  u32 (*ScanPort)(PALRootRecord* root, u8 adapter);                // 11
  u32 (*RemoveDevHandle)(PALRootRecord* root, u64 handle);         // 12
  u32 (*ScanUpdateSGPIO)(PALRootRecord* root, u64 handle);         // 13: all ones = none
  void* (*AllocRequest)(PALRootRecord* root, PALPhyReq_t* request);  // 14: null when none is free
  u32 (*DumpAdapterInfo)(u8 adapter);                              // 15
  u32 (*OneSecTimer)(u8 adapter, u32 argument);                    // 16
  u32 (*PLEventHandler)(u8 adapter, void* argument);               // 17
  u32 (*ShutdownAdapter)(u8 adapter);                              // 18
  u32 (*DisableAdapter)(u8 adapter, u32 argument);                 // 19
  u32 (*EnableAdapter)(u8 adapter, u32 argument);                  // 20
  u32 (*SetDriveLED)(u8 adapter, u64 handle, u32 state);           // 21
  u32 (*CSMIGetPhyInfo)(u8 adapter, void* buffer);                 // 22
  u32 (*CSMIGetLinkErrors)(u8 adapter, u32 phy, void* buffer);     // 23
  u32 (*SetAdapterPhy)(u8 adapter, PALPhyRequest* request, u32 phy_mask, PALRootRecord* root);  // 24
  u32 (*DeviceITNexusReset)(u8 adapter, u64 handle);               // 25
  u32 (*ClearTaskSet)(u8 adapter, u64 handle, u32 lun);            // 26
  u32 (*QueryTask)(u8 adapter, u64 handle, u32 tag, PALPhyReq_t* request, void* response);  // 27
  u32 (*QueryTaskSet)(u8 adapter, u64 handle, u32 lun, void* response);     // 28
  u32 (*QueryAsyncEvent)(u8 adapter, u64 handle, u32 lun, void* response);  // 29
  u32 (*Reserved30)(u8 adapter);                                   // 30
  u32 (*Reserved31)(u8 adapter);
  u32 (*Reserved32)(u8 adapter);
  u32 (*Reserved33)(u8 adapter);
  u32 (*Reserved34)(u8 adapter);
  u32 (*Reserved35)(u8 adapter);                                   // 35
  u32 (*I2CRead)(u8 adapter, void* transfer);                      // 36
  u32 (*I2CWrite)(u8 adapter, void* transfer);                     // 37
  u32 (*I2CResetBus)(u8 adapter);                                  // 38
  u32 (*I2CGetDeviceParams)(u8 adapter, void* params);             // 39
};
constexpr u32 PAL_ADAPTER_OPS_SLOTS = 40;
static_assert(sizeof(PALAdapterOps_t) == PAL_ADAPTER_OPS_SLOTS * 8);
static_assert(offsetof(PALAdapterOps_t, AllocRequest) == 14 * 8);
static_assert(offsetof(PALAdapterOps_t, SetAdapterPhy) == 24 * 8);
static_assert(offsetof(PALAdapterOps_t, I2CRead) == 36 * 8);

// One adapter record.
struct PALRootRecord {
  u8 adapter_number;
  u8 state;            // PAL_ADAPTER_FAILED
  u8 param;            // per-adapter parameter byte from the adapter's parameter record
  u64 host_context;    // the host driver's handle for the adapter's PCI function
  u8 sas_address[8];   // the controller's world-wide identifier (+24 x n in the last byte)
  void* adapter_ext;   // the adapter's private state
  char revision[PAL_REVISION_TEXT_SIZE];  // printed at start as "PL Rev: %s"
  PALMgrRecord* mgr;
  u8 min_link_rate;
  u8 max_link_rate;
  u16 ctlr_dev_index;  // PAL_CONTROLLER_INDEX once scanned
  u8 stragglers;       // devices the adapter still expects after its scan
  u32 flags;           // pal_adapter_flag
  u32 kind;            // PALAdapterKind, meaningful in record 0
  PALCallOuts_t PALCallOuts;
  PALAdapterOps_t PALAdapterOps;
  u32 ever_active_phys;  // controller phys that have had a link since start
  u32 pending_phys;      // phys whose enable or disable is not finished
  u8 vector_count;       // MSI-X vectors of the adapter
  u32 phy_enable;        // the enabled-phy map: start-up's phys, then the console's changes
  u8 hba_revision;       // the SAS adapter's PCI revision id
  char bios_revision[PAL_REVISION_TEXT_SIZE];  // the SAS adapter's BIOS version text
};

// A connector sub-record of a connector group.
struct PALConnSub {
  u32 phy_mask;
  u8 start_index;  // the first index given to the phys it lists
  u8 flags;        // non-zero: not numbered
  u8 connector;    // internal connector number
};

// A group of controller phys leading to an onboard expander.
struct PALConnGroup {
  u32 phy_mask;     // the controller phys of the group (its expected active map)
  u8 depth;
  u8 flags;         // bit 0 (group 0): boxes numbered past onboard expanders
  u16 expander_index;
  u8 sub_count;
  PALConnSub sub[PAL_MAX_CONN_SUBS];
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

// The manager record.
struct PALMgrRecord {
  PALRootRecord* PALRootPtr[PAL_MAX_ADAPTERS];
  PALDeviceInfo_t* PALDeviceInfo;  // the device table
  PALMgmtDevice* MgmtDevice[PAL_MGMT_POINTERS];
  u32 ActivePhyMap;     // controller phys with an active link (phys 0-31)
  u16 total_slots;      // 32
  u8 bae_flags;         // bit 0: BAE events are wanted
  u16 device_count;
  u16 first_search_index;
  u8 PALRootCount;
  u8 flags;             // pal_mgr_flag

  // Connector-port description, filled before the scan.
  u8 LinkRate[PAL_MAX_CTLR_PHYS];  // per controller phy (adapter x 24 + phy)
  u32 ExtPhyMask;                  // controller phys behind external connectors
  u8 ExtPhyMap[16];                // 128-bit external phy map
  u8 NumConnGroups;
  PALConnGroup ConnGroup[PAL_MAX_CONN_GROUPS];
  u8 OEIntConnCount;
  u8 OEExtConnCount;
  PALConnector OEIntConn[PAL_MAX_CONNECTORS];
  PALConnector OEExtConn[PAL_MAX_CONNECTORS];
  u8 OEIntConnInUse[PAL_MAX_CONNECTORS];
  u8 OEExtConnInUse[PAL_MAX_CONNECTORS];
  u8 port_mode;
  u8 map_flags;

  u8 dropped_count;
  u16 highest_index;      // highest index used by non-management devices
  u16 lowest_mgmt_index;  // lowest index in use by a management device
  u8 next_box;
  u16 init_count;
  u16 mgmt_total_slots;   // 32
  u16 NumMgmtDevices;
  u16 MgmtDeviceStartIndex;
  u8 mgmt_ratio_num;      // 7
  u8 mgmt_ratio_den;      // 16
  u8 num_phys;            // controller phys (at most PAL_MAX_PHYS)
  u8 max_da_devices;      // board maximum of directly attached devices
  u32 timer_flags;        // pal_timer_flag (addFlags)
  u32 frozen_count;
  PALMgmtDevice* mgmt_block;  // the records plus the spare, allocated once
  PALMgmtDevice* mgmt_spare;  // what indices below MgmtDeviceStartIndex point at
};

extern PALRootRecord PALRoot[PAL_MAX_ADAPTERS];
extern PALMgrRecord PALMGR;
extern PALFEISlot PAL_FEI[PAL_FEI_SLOTS];
extern u32 PAL_FEI_UpdateCntr;
extern u32 PALDevUpdateCntr;

// The entry of a device index (0-31), null for any other or without a table.
inline PALDeviceInfo_t* pal_device(u32 index) {
  return PALMGR.PALDeviceInfo && index < PAL_DEVICE_TABLE_ENTRIES ? &PALMGR.PALDeviceInfo[index] : nullptr;
}

// ---------------------------------------------------------------------------
// The event ring and the PAL_EVENT task

extern PALEvent* PALEvtBuff;
extern u32 PALEvtQWrPtr;
extern u32 PALEvtQRdPtr;
extern u32 PALMgr_Events;
extern u32 PAL_Task_started;
extern u32 PALHotRemovedEventCount;
extern u8 disable_hot_plug_events;
// Drives (one bit per number below 32) whose removal the PAL_EVENT task
// dropped while hot-plug events were off; the rescan that ends the hold
// reads and clears it.
extern u32 held_drive_removals;

// Sets up the manager, the management records and the ring. params: ratio
// numerator (7), denominator (16), total slots (32), the board's maximum of
// directly attached devices, the adapter count. Global lock held or not.
void PAL_MGR_Init(const u8* params);
// Takes an adapter event: what must happen at once happens, the rest is
// queued for the PAL_EVENT task. Any context, with or without the lock.
void PAL_MGR_SetEvent(PALEvent* event);
// The PAL_EVENT task's entry.
void PAL_Event_Task(u32 input);

// ---------------------------------------------------------------------------
// Placement (global lock held)

// The index of the new device or path, or PAL_NO_DEVICE.
u32 PAL_MGR_AddDevice(PALDeviceDescriptor* descriptor);
// The path number, or PAL_NO_PATH when the device has four.
u32 PAL_MGR_AddDevicePath(u32 device, PALDeviceDescriptor* descriptor);
void PAL_MGR_ImportDevPathInfo(u32 device, const PALDeviceDescriptor* descriptor, u32 path);
// Removes one path (0-3) or all (4); wipe 1 also forgets the entry's type
// and addresses.
u32 PAL_MGR_RemoveDevice(u32 device, u32 path, u32 wipe);
u32 PAL_MGR_MoveDevice(u32 from, u32 to);
// The index where the device now is.
u32 PAL_MGR_MoveHotAddedDevToPersistentPos(u32 device);
