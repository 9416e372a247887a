// The SAS adapter: one host bus adapter driven through its message unit
// (the IOC). The adapter record, its frames, SMIDs and trackers, the
// device map, and the adapter's internal operations: bring-up, the
// doorbell handshake, resets, the reply path, events, the watchdog and
// reset recovery, and the configuration pages.
//
// Every console line of the adapter begins "PAL Shim" and goes through
// UART_Print; each failure also sets the adapter's last error code.
#pragma once

#include "kernel/types.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "pal_sas/mpi_hw.h"

struct OS_timer;
struct i2c_device_params;

// ---------------------------------------------------------------------------
// Sizes and limits

constexpr u32 LSI_MAX_CREDIT = 512;
constexpr u32 LSI_RESERVED_SMIDS = 6;
constexpr u32 LSI_MAX_REPLY_QUEUES = 16;
constexpr u32 LSI_MAX_MAP_ENTRIES = 32;
constexpr u32 LSI_TM_QUEUE = 40;
constexpr u32 LSI_SENSE_BYTES = 256;
constexpr u32 LSI_IDENTIFY_BYTES = 512;
constexpr u32 LSI_I2C_BUFFER_BYTES = 1024;
constexpr u32 LSI_CONFIG_POOL_BYTES = 2816;
constexpr u32 LSI_DMA_EXTRA_BYTES = 4488;
constexpr u32 LSI_LONG_POLLS = 600000;
constexpr u32 LSI_MAX_SG_ENTRIES = 64;
constexpr u32 LSI_MIN_REQUEST_CREDIT = 8;  // seven are the adapter's own
constexpr u32 LSI_TOPOLOGY_ENTRIES = 30;
constexpr u32 LSI_I2C_MAP_ENTRIES = 32;
constexpr u32 LSI_WAITING_TASKS = 3;

// Reserved SMIDs, above the credit.
enum lsi_reserved_smid : u32 {
  LSI_SMID_EVENT = 1,     // event notification, link errors, SAS PHY page 1
  LSI_SMID_CONFIG = 2,    // configuration requests
  LSI_SMID_TM = 3,        // task management and port enable
  LSI_SMID_TOPOLOGY = 4,  // topology work
  LSI_SMID_SGPIO = 5,     // the SGPIO presence scan
  LSI_SMID_I2C = 6,       // I2C toolbox requests and GPIO page accesses
};

// Last error codes.
enum LsiShimErrorCode : u32 {
  LSI_ERR_NONE = 0,
  LSI_ERR_BAR_MAP = 1,
  LSI_ERR_INIT_HARD_RESET = 2,
  LSI_ERR_READY_TIMEOUT = 3,
  LSI_ERR_IOC_FACTS = 4,
  LSI_ERR_PORT_FACTS = 5,
  LSI_ERR_ALLOC = 6,
  LSI_ERR_IOC_INIT = 7,
  LSI_ERR_EVENT_ENABLE = 8,
  LSI_ERR_PORT_ENABLE = 9,
  LSI_ERR_WD_TIMER = 11,
  LSI_ERR_I2C_TIMER = 12,
  LSI_ERR_RECOVERY_READY = 13,
  LSI_ERR_RECOVERY_IOC_INIT = 14,
  LSI_ERR_RECOVERY_OPERATIONAL = 15,
  LSI_ERR_RECOVERY_PORT_ENABLE = 16,
  LSI_ERR_RECOVERY_PORT_ENABLE_REPLY = 17,
  LSI_ERR_TM_QUEUE_FULL = 20,
  LSI_ERR_TM_UNSUPPORTED = 21,
  LSI_ERR_TM_TIMEOUT = 22,
};

// Tracker flags.
enum lsi_tracker_flag : u8 {
  LSI_TRACKER_PASSTHRU_COPY = 0x01,  // an MPI pass-through whose reply is copied back
  LSI_TRACKER_EVENT_ACK = 0x02,      // borrowed by an event acknowledgement: no request behind it
  LSI_TRACKER_TAKEN = 0x04,          // out of the free ring
};

// ---------------------------------------------------------------------------
// Records

struct LsiRequestTracker {
  u8* frame;
  PALPhyReq_t* owner;  // 0: free
  u16 smid;
  u8 pass_kind;
  u8 flags;  // lsi_tracker_flag
};

struct LsiTaskMgmtRequest {
  u64 request;  // the PALPhyReq to abort or query; 0 when the request names a device
  u64 device;   // device-map index
  u64 result1;  // pointer to a one-byte result
  u64 result3;  // pointer to a three-byte result
  u16 lun;
  u8 type;      // 0: a free queue slot
  u8 reserved[5];
};

struct LsiDeviceMapEntry {
  u64 sas_address;
  u32 reserved;
  u32 device_info;  // bits 28 and 29 while the entry is in use
  u16 word_a;       // 0xFFFF
  u16 word_b;       // 0xFFFF
  u16 dev_handle;   // 0: no current IOC handle
  u8 missing;       // 0-15
  u8 seen;
  u8 port;
  u8 phy;
  u32 pal_index;    // PAL_NO_DEVICE: none
  u8 initial_fis[20];
};
constexpr u32 LSI_MAP_IN_USE = 1u << 28;
constexpr u32 LSI_MAP_MAPPED = 1u << 29;

struct LsiPhyChange {
  u64 sas_address;
  u32 device_info;
  u16 dev_handle;
  u16 slot;
  u8 read_done;
  u8 reserved0;
  u8 reason;
  u8 identify_retries;
  u8 phy;
  u8 reserved1[3];
  u8 initial_fis[20];
};

struct LsiTopologyEventSlot {
  u16 enclosure_handle;
  u16 expander_handle;
  u8 count;
  u8 num_phys;
  u8 start_phy;
  u8 current;
  u8 exp_status;
  u8 reserved[7];
  LsiPhyChange entry[LSI_TOPOLOGY_ENTRIES];
};

struct LsiRemovalEntry {
  u16 dev_handle;  // 0: free
  u16 index;
  u8 state;
  u8 reserved;
};

struct LsiEnclosureEntry {
  u64 logical_id;
  u32 all_ones;
  u32 phy_bits;
  u16 word;
  u16 handle;
  u16 num_slots;
  u16 start_slot;
  u8 missing;
  u8 reserved[2];
  u8 seen;
};

struct LsiI2CMapEntry {
  u16 speed;
  u8 address;
  u8 bus;
  u8 page8_index;  // 255: unmapped
  u8 type;
  u8 offset_width;
  u8 params[3];
};

// A firmware diagnostic buffer of the IOC (one per buffer type).
struct LsiFwDiagBuffer {
  u64 address;  // the buffer (firmware address); 0: none
  u32 size;
  u8 type;      // 0 trace, 1 snapshot, 2 extended
  u8 extended_type;
  u8 released_by_reset;
  u8 supported;  // from IOCFacts
  u8 ioc_holds;
  u8 posted;
  u32 unique_id;  // 0: not registered
};
constexpr u32 LSI_DIAG_BUFFER_TYPES = 3;
constexpr u32 LSI_DIAG_PRODUCT_SPECIFIC = 40;

// The waiting-task slots.
enum lsi_waiting_slot : u32 {
  LSI_WAIT_I2C = 0,   // an I2C or GPIO exchange
  LSI_WAIT_LINK = 1,  // a link-error read
};

// The link-error record a reader hands the adapter: the phy, a flag that
// asks for the counters to be cleared once read, and the four counters.
struct LsiLinkErrors {
  u8 phy;
  u8 clear;
  u8 reserved[2];
  u32 invalid_dword;
  u32 disparity;
  u32 loss_of_sync;
  u32 reset_problem;
};
static_assert(sizeof(LsiLinkErrors) == 20);

// Extended page header slots.
enum lsi_ext_slot : u32 {
  LSI_EXT_SAS_IO_UNIT_0,
  LSI_EXT_SAS_IO_UNIT_1,
  LSI_EXT_SAS_DEVICE_0,
  LSI_EXT_SAS_DEVICE_1,
  LSI_EXT_SAS_PHY_0,
  LSI_EXT_SAS_PHY_1,
  LSI_EXT_ENCLOSURE_0,
  LSI_EXT_OTHER,
  LSI_EXT_SLOTS,
};

// The configuration-page buffers carved once from the pool.
enum lsi_page_buffer : u32 {
  LSI_BUF_IO_UNIT_3,
  LSI_BUF_MFG_0,
  LSI_BUF_MFG_8,
  LSI_BUF_EXT_FIRST,  // one per extended slot before LSI_EXT_OTHER
  LSI_PAGE_BUFFERS = LSI_BUF_EXT_FIRST + LSI_EXT_OTHER,
};

struct LsiAdapterExtension {
  u8 adapter;
  PALRootRecord* root;
  u8 host_kind;

  // Registers.
  u8* regs;
  volatile u32* Doorbell;
  volatile u32* WriteSequence;
  volatile u32* HostDiagnostic;
  volatile u32* DiagRWData;
  volatile u32* DiagRWAddressLow;
  volatile u32* DiagRWAddressHigh;
  volatile u32* HostInterruptStatus;
  volatile u32* HostInterruptMask;
  volatile u32* ReplyFreeHostIndex;
  volatile u32* ReplyPostHostIndex;
  volatile u32* HCBSize;
  volatile u32* RequestDescriptorPostLow;
  volatile u32* RequestDescriptorPostHigh;

  // The DMA block.
  void* dma_alloc;
  u32 dma_size;
  u8* dma_base;
  u32 phys_low;
  u32 phys_high;
  u64 virt_minus_phys;

  // From IOCFacts.
  u32 frame_size;
  u32 frame_dwords;
  u32 reply_size;
  u32 max_reply_post_depth;
  u32 max_chain_depth;
  u32 credit;
  u32 map_size;
  u32 enclosure_entries;
  u32 enclosures_used;  // entries of the enclosure table in use, from the first
  u32 topology_slots;
  u32 persistent_entries;
  u32 ports;
  u32 capabilities;
  u32 fw_version;
  u32 max_msix;
  u8 diag_trace, diag_snapshot, diag_extended;
  u32 first_capacity;
  u32 chain_capacity;
  u32 chain_offset;
  u32 chain_frames;
  u32 sense_chain_bytes;

  // Reply queues.
  u32 reply_frames;
  u32 reply_free_depth;
  u32 reply_free_index;
  u32 reply_post_depth;
  u16 reply_post_index[LSI_MAX_REPLY_QUEUES];
  u32 reply_queues;
  u8 multi_queue;
  u8 dpc_running[LSI_MAX_REPLY_QUEUES];  // a DPC pass owns the queue's index

  // The laid-out block.
  u8* frames;
  u8* sense_chain;
  u32* reply_free_queue;
  u64* reply_post_queue;
  u8* reply_frame_base;
  LsiRequestTracker** ring;
  u32 ring_alloc, ring_return;
  LsiRequestTracker* trackers;  // index = SMID
  u8* identify_buffer;
  LsiDeviceMapEntry* map;
  LsiEnclosureEntry* enclosures;
  LsiRemovalEntry* removals;
  LsiTopologyEventSlot* topology;
  u8* i2c_buffer;
  u8* config_pool;
  u32 config_pool_used;
  u8 partitioned_once;

  // Task management.
  u8 tm_type;
  LsiTaskMgmtRequest tm;
  u32 tm_countdown;
  LsiTaskMgmtRequest tm_queue[LSI_TM_QUEUE];
  u32 tm_put, tm_take;

  // Flags and state.
  u8 busy;
  u8 interrupts_ignored;
  u8 disabled;
  u8 recovery_state;
  u32 recovery_ticks;
  u32 ports_enabled;
  u8 devices_frozen;
  // The IOC has not come back within the recovery's READY wait: the drives
  // cannot be reached, and the controller's own commands to them fail
  // unsent until it is back (PAL_ADAPTER_UNREACHABLE).
  u8 drives_unreachable;
  // While the IOC is brought back (a recovery, an enable), the devices the
  // mapping pass finds new or returning are not announced at once (bit per
  // map index): the devices it did not find again leave first, at the end,
  // so that a drive put into a bay meanwhile is placed where the drive it
  // replaces was. The layer asks for them (LSI_shim_ScanPort) once it has
  // handled those removals.
  u32 adds_held;
  u8 enabling;
  u8 event_enable_pending;
  u8 port_enable_pending;
  u16 port_enable_status;
  u8 ioc_not_initialised;
  u8 initialised_once;
  u8 map_full;
  u8 map_full_reset_done;
  u8 mapping_pass;
  u8 mapping_complete;
  u8 config_pass;
  // Topology (the mapping pass).
  u32 topo_write, topo_read;
  u8 page0_pending, page1_pending, final_pending, removal_pending, victims_queued, map_full_reported;
  u32 sgpio_handle;  // the SGPIO device's map index; 0xFFFFFFFF none
  PALDeviceDescriptor event_descriptor[LSI_MAX_MAP_ENTRIES + 1];  // what add events carry, by map index
  u32 last_error;  // LsiShimErrorCode
  u32 dpc_handled;
  PALEvent event;
  u32 fault_doorbell;
  u32 long_polls;
  u8 timers_stopped;  // shut down: the watchdog arms itself no more

  // Timers.
  OS_timer* watchdog;
  OS_timer* i2c_reset_timer;
  u8 watchdog_created;
  u8 i2c_timer_created;

  // The handshake.
  u32 hs_request[18];
  u16 hs_reply[32];

  // Configuration pages.
  mpi_config_page_header last_header;
  mpi_config_page_header io_unit3_header;
  u32 config_replies;  // configuration replies filed so far
  mpi_ext_page_header ext_header[LSI_EXT_SLOTS];
  u8* page_buffer[LSI_PAGE_BUFFERS];
  u16 last_config_status;
  u16 pci_device_id;
  u8 pci_revision;
  u16 subsystem_id;
  u16 subsystem_vendor_id;
  u8 pci_slot;
  u8 devs_per_enclosure;
  u16 ioc8_flags;
  u16 ir_volume_mapping_flags;
  u32 bios_version;
  u8 board_tracer[16];
  u8 sas_address[8];  // most significant byte first
  u8 i2c_reset_gpio[2];       // GPIO (entry number of Manufacturing page 6) resetting I2C bus 4, 5; 255: none
  u8 i2c_reset_gpio_value[2];  // the fourth byte of that entry
  u8 direct_slots;
  u8 reserve_target0;
  u8 ocsd_control[16];
  LsiI2CMapEntry i2c_map[LSI_I2C_MAP_ENTRIES];
  u32 waiting_task[LSI_WAITING_TASKS];  // 0xFFFFFFFF: none
  u16 phy1_status;  // the last SAS PHY page 1 read's IOCStatus; all ones while none came
  u16 gpio_status;  // the last IO Unit page 3 access's IOCStatus; all ones while none came
  u16 i2c_ioc_status;  // the last Toolbox reply's IOCStatus; all ones while none came
  u8 istwi_status;
  u32 istwi_count;     // bytes the last ISTWI exchange moved
  u8 i2c_bus_low, i2c_bus_high;  // the backplane buses; 255 none
  u32 mfg8_bytes;      // Manufacturing page 8 as read

  // Firmware diagnostic buffers.
  LsiFwDiagBuffer diag[LSI_DIAG_BUFFER_TYPES];
  u8 diag_product_specific[LSI_DIAG_PRODUCT_SPECIFIC];
};

extern LsiAdapterExtension* DevExtArray[PAL_MAX_ADAPTERS];

// ---------------------------------------------------------------------------
// Bring-up and IOC control

void ComputeRegAddresses(LsiAdapterExtension* x);
u32 IocState(LsiAdapterExtension* x);
// Hard reset; 0 on success.
u32 KickStart(LsiAdapterExtension* x);
// A doorbell function (message-unit reset); 0 when the IOC took it.
u32 IssueReset(LsiAdapterExtension* x, u32 function);
void ClearResetHistoryBit(LsiAdapterExtension* x);
void LsiMpiPartitionMemory(LsiAdapterExtension* x);
u32 SendIOCInitMessage(LsiAdapterExtension* x);
void FillReplyFreeQueue(LsiAdapterExtension* x);
// 0 when events are on (with wait: the EVENT_CHANGE came).
u32 EnableDisableEvents(LsiAdapterExtension* x, u32 enable, u32 wait);
void PostPortEnable(LsiAdapterExtension* x);
u32 BringIOCToOperationalState(LsiAdapterExtension* x);
void InternalLSImpiHWInitialize(LsiAdapterExtension* x);
void MaskInterrupts(LsiAdapterExtension* x);
// Writes a version as "AA.BB.CC.DD" (each at least two digits).
void VersionToStr(u32 version, char* text, u32 size);
void FillRootOutputs(LsiAdapterExtension* x);

void WatchdogTimer(u32 argument);
void SynchronizeRestartRecovery(LsiAdapterExtension* x);
void CompleteAllRequests(LsiAdapterExtension* x);
void ReportAsReset(LsiAdapterExtension* x, const LsiTaskMgmtRequest& rec);
void FreezeMappedDevices(LsiAdapterExtension* x, u8 code);
// The recovery gave up waiting for the IOC: until it ends, the drive
// queues fail the controller's own commands to the adapter's drives unsent
// (unreachable_gives_up) instead of holding them for the IOC.
void MarkDrivesUnreachable(LsiAdapterExtension* x);
void MarkDrivesReachable(LsiAdapterExtension* x);

u32 LSI_shim_ShutdownAdapter(u8 adapter);
u32 LSI_shim_DisableAdapter(u8 adapter, u32 argument);
u32 LSI_shim_EnableAdapter(u8 adapter, u32 argument);

// ---------------------------------------------------------------------------
// The request path

void* LSI_shim_AllocRequest(PALRootRecord* root, PALPhyReq_t* request);
u32 LSI_shim_HwInterrupt(PALRootRecord* root, u64 queue);
void LSI_shim_DPC(LsiAdapterExtension* x, u32 queue);
u32 LSI_shim_SendRequest(PALRootRecord* root, PALPhyReq_t* request);
u32 LSI_shim_AbortTask(u8 adapter, u64 handle, u32 tag, PALPhyReq_t* request);
u32 LSI_shim_AbortTaskSet(u8 adapter, u64 handle, u32 lun);
u32 LSI_shim_ResetLU(u8 adapter, u64 handle, u32 lun);
u32 LSI_shim_ResetDevice(u8 adapter, u64 handle);
u32 LSI_shim_DeviceITNexusReset(u8 adapter, u64 handle);
u32 LSI_shim_ClearTaskSet(u8 adapter, u64 handle, u32 lun);
u32 LSI_shim_QueryTask(u8 adapter, u64 handle, u32 tag, PALPhyReq_t* request, void* response);
u32 LSI_shim_QueryTaskSet(u8 adapter, u64 handle, u32 lun, void* response);
u32 LSI_shim_QueryAsyncEvent(u8 adapter, u64 handle, u32 lun, void* response);
u32 StartQueueResetRequest(LsiAdapterExtension* x, const LsiTaskMgmtRequest* request);
void ProcessPALResetReply(LsiAdapterExtension* x, const u8* reply);
// After a reset: the outstanding and queued TM requests are reported as
// their table says, without being sent.
void ReportTaskMgmtAfterReset(LsiAdapterExtension* x);
void LsiCompleteIO(LsiAdapterExtension* x, const u8* reply, u16 smid);
void ProcessSMPReply(LsiAdapterExtension* x, const u8* reply, u16 smid);
void PollLSIshimDPC(LsiAdapterExtension* x, u32 caller);
void PostRequestDescriptor(LsiAdapterExtension* x, u32 low, u32 high);
// The low dword of a SCSI I/O request descriptor: the reply comes on the
// request's vector only when that vector has a reply queue laid out (and
// announced to the IOC), else on queue 0.
u32 ScsiIoDescriptorLow(const LsiAdapterExtension* x, u16 smid, u32 msix_vector);
u16 ReservedSmid(const LsiAdapterExtension* x, u32 which);
u8* SmidFrame(const LsiAdapterExtension* x, u32 smid);
LsiRequestTracker* TakeFreeSmid(LsiAdapterExtension* x);
void ReturnSmid(LsiAdapterExtension* x, LsiRequestTracker* t);
void HandleEventNotification(LsiAdapterExtension* x, const u8* reply, u16 smid);
void NonSCB_Func_handler(LsiAdapterExtension* x, const u8* reply, u16 smid);
// Polls the DPC every 500 µs until *flag clears; 0 when it did.
u32 PollUntilClear(LsiAdapterExtension* x, volatile u8* flag, u32 polls);

// ---------------------------------------------------------------------------
// Configuration pages

u32 SendConfigPageMessage(LsiAdapterExtension* x, u8 action, const mpi_config_page_header* header, u32 address,
                          void* buffer);
u32 SendExtendedConfigPageMessage(LsiAdapterExtension* x, u8 action, const mpi_ext_page_header* header,
                                  u32 address, void* buffer);
void FileConfigReply(LsiAdapterExtension* x, const u8* reply, u16 smid);
void ReadAndSetSASPages(LsiAdapterExtension* x, u32 caller);

// ---------------------------------------------------------------------------
// Topology

void MapSODChecks(LsiAdapterExtension* x);
// The end of bringing the IOC back: the devices not found again leave, and
// the layer is told the adapter's port changed (PAL event 3), which it
// handles after those removals by asking for the held adds.
void FinishRediscovery(LsiAdapterExtension* x);
u32 LSI_shim_ScanPort(PALRootRecord* root, u8 adapter);
void SODCheckMapEntry(LsiAdapterExtension* x, u32 first, u32 count);
u32 LSI_shim_ScanDevice(PALRootRecord* root);
u32 LSI_shim_RemoveDevHandle(PALRootRecord* root, u64 handle);
u32 LSI_shim_ScanUpdateSGPIO(PALRootRecord* root, u64 handle);
void ProcessSasTopologyChangeList(LsiAdapterExtension* x, const u8* reply);
void ProcessSasEnclosureStatusChange(LsiAdapterExtension* x, const u8* reply);
// Replies on the topology SMID: configuration, SATA identify, the target
// reset of a removal and the removal itself.
void TopologyReply(LsiAdapterExtension* x, const u8* reply);
void ProcessScanUpdateSGPIOReply(LsiAdapterExtension* x, const u8* reply);
void I2CResetDelay(u32 argument);

// ---------------------------------------------------------------------------
// Link errors, MPI pass-through and diagnostic buffers

// Reads one phy's link-error counters into the record (LsiLinkErrors),
// clearing them on the IOC when its flag asks; from a firmware task only.
// The outcome as a driver status: 0, or 4 with the counters zero.
u32 LSI_shim_CSMIGetLinkErrors(u8 adapter, u32 phy, void* record);
// The backplane's I2C devices by their device index (the I2C table's
// handles 9-28), from Manufacturing page 8.
void BuildI2CMappingTable(LsiAdapterExtension* x);
// Bytes moved (1-1024 asked), 0 on any failure; adapter 0.
int LSI_shim_I2CRead(u32 index, void* buffer, u32 offset, u32 length);
int LSI_shim_I2CWrite(u32 index, const void* buffer, u32 offset, u32 length);
// Pulses the reset GPIO of bus 4 or 5 for `hold_ms`; 0 when done or when
// the bus has no reset line, 1 when the pulse failed.
int LSI_shim_I2CResetBus(u32 bus, u32 hold_ms);
// 0 and the parameters, or 1 for an index outside the map or unmapped.
int LSI_shim_I2CGetDeviceParams(u32 index, i2c_device_params* params);
// Resumes a task waiting in `slot` (a reply, or a recovery that fails it).
void ResumeWaitingTask(LsiAdapterExtension* x, u32 slot, const char* failure);
// An adapter request (RequestType 4): an MPI request for the IOC itself or
// a diagnostic-buffer operation. 0 when posted or finished; 0x80000000
// when refused (the caller completes the request).
u32 SendAdapRequest(LsiAdapterExtension* x, PALPhyReq_t* request, u32 caller);
// The reply to a pass-through request (an address reply, or null for a
// success descriptor).
void CheckMpiIoctlReply(LsiAdapterExtension* x, u16 smid, const u8* reply);
void HandleFwDiagReply(LsiAdapterExtension* x, const u8* reply, u16 smid);
// After an IOC reset: buffers the IOC held or had posted are released.
void FwDiagForceReleaseBuffers(LsiAdapterExtension* x);
// At shutdown: every allocated buffer is freed.
void FwDiagFreeBuffers(LsiAdapterExtension* x);
