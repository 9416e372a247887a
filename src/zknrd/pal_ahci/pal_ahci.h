// The AHCI adapter: the adapter's private record (AhciPalInfo, one per AHCI
// adapter, hung off its PALRoot record) with its ports and command slots,
// the module-wide stack of command records and the two recovery timers,
// and the adapter's internal operations.
//
// On an AHCI board every port carries at most one device and a device's
// index in the device table is its port number.
//
// Context: everything here runs under the firmware's global lock. The send
// path and the interrupt path are called with it held; the timer routines,
// the scan and the enable, disable and shutdown operations take it
// themselves; PAL_AHCI_FailAllRequests takes it when the caller does not
// hold it.
#pragma once

#include "kernel/types.h"
#include "pal/palmgr.h"
#include "pal_ahci/ahci_hw.h"

struct OS_timer;
struct physical_request;

using ahci_reg = volatile u32*;

// The module name the adapter's messages begin with.
constexpr const char* AHCI_MODULE_NAME = "zknrd";

// ---------------------------------------------------------------------------
// Records

// Port flags (PortInfo::PortFlags).
enum ahci_port_flag : u8 {
  AHCI_PORT_IMPLEMENTED = 0x01,
  AHCI_PORT_PRESENT = 0x02,
  AHCI_PORT_ATAPI = 0x04,
  AHCI_PORT_DESCRIPTOR_SENSE = 0x80,  // MODE SELECT of the control page turned D_SENSE on
};

// Port-flag bits a slot sets in ulAhciPortFlags while its command is issued.
enum ahci_slot_flag : u8 {
  AHCI_SLOT_LOG_SENSE = 0x02,
  AHCI_SLOT_ALONE = 0x04,
};

// ulAhciPortFlags. While any of bits 0-4 is set nothing further is issued
// on the port.
enum ahci_port_state_flag : u32 {
  AHCI_PORT_FLAG_NCQ_ERR_RECOVERY = 0x01,
  AHCI_PORT_FLAG_LOG_SENSE = 0x02,     // a log-sense command is outstanding
  AHCI_PORT_FLAG_ALONE = 0x04,         // a command that must run alone waits or runs
  AHCI_PORT_FLAG_READ_LOG = 0x08,      // the READ LOG EXT of NCQ error recovery is outstanding
  AHCI_PORT_FLAG_ATAPI_SENSE = 0x10,   // an ATAPI REQUEST SENSE is outstanding
};
constexpr u32 AHCI_PORT_FLAGS_HOLD = 0x1F;

struct CmdSlotInfo {
  u8 InUse;
  u8 Queued;        // 1: an NCQ command, issued through PxSACT
  u8 PortFlagBits;  // ahci_slot_flag, ORed into ulAhciPortFlags at issue
  u8 FatalReissues;  // fatal errors of the port this command was issued again after
  physical_request* Request;
  AHCI_COMMAND_TABLE* pCommand;
};

// Cleared as one block when the port starts, on hot add and when all its
// requests fail.
struct PortInfoState {
  u32 NcqOutstanding;  // NCQ commands issued and not completed
  u32 PendingMask;     // slots built but not issued
  u32 ulAhciPortFlags;
  u8 ReadLogDue;            // send the NCQ log read when the port restarts
  u8 CommandListTimerDue;
  u8 ComResetTimerDue;
  u8 NeedsComReset;         // set after an interface overflow
  u8 NcqLogActive;
  void* NcqLogRecord;             // the command record of the READ LOG EXT
  AHCI_COMMAND_TABLE* NcqLogTable;
  AHCI_COMMAND_HEADER SavedSlot0Header;
  u32 FatalStatus;  // PxIS of the fatal error the recovery under way answers
};

struct PortInfo {
  u8 PortFlags;       // ahci_port_flag
  u64 DeviceHandle;   // the handle given to the layer for the port's device
  AHCI_COMMAND_HEADER* CommandList;
  u8* ReceivedFis;
  CmdSlotInfo Slot[AHCI_SLOTS];
  ahci_reg PxCLB, PxCLBU, PxFB, PxFBU, PxIS, PxIE, PxCMD, PxTFD, PxSIG, PxSSTS, PxSCTL, PxSERR, PxSACT, PxCI;
  PortInfoState State;
  PALDeviceDescriptor Descriptor;  // what discovery and hot add report for the port
};

struct AhciPalInfo {
  u64 HostContext;
  PALRootRecord* Root;  // its first byte is the adapter number used in events
  ahci_reg CAP, GHC, IS, PI, VS, CCC_CTL, CCC_PORTS, EM_LOC, EM_CTL;
  u8* RegisterBase;
  u64 DmaBase;           // command lists and received-FIS areas, 1 KiB aligned
  u32 PortsImplemented;  // PI
  u32 ImplementedPortCount;
  u32 AdapterFlags;      // ahci_adapter_flag
  PortInfo Port[AHCI_MAX_PORTS];
  u8* DmaArea;           // the DMA area as allocated
  u32 DmaAreaBytes;
  u8 TimersOff;          // DisableAdapter stopped the timers while the lock was held
};

enum ahci_adapter_flag : u32 {
  AHCI_ADAPTER_ENCLOSURE_MANAGEMENT = 0x01,
};

// ---------------------------------------------------------------------------
// Module-wide objects

extern void* FreeAHCICommandList[AHCI_COMMAND_RECORDS];
extern u16 FreeAHCICommandListIndex;
extern OS_timer* ComResetTimer;
extern OS_timer* CommandListTimer;

// ---------------------------------------------------------------------------
// Helpers (global lock held)

inline u32 ahci_read(ahci_reg reg);
inline void ahci_write(ahci_reg reg, u32 value);

// The adapter's record of an adapter number, or null.
AhciPalInfo* ahci_info(u32 adapter);
// The adapter number used in events and device-state calls.
inline u8 ahci_adapter(const AhciPalInfo* info) { return info->Root->adapter_number; }

// The command table of a command record: its first 128-byte boundary.
AHCI_COMMAND_TABLE* ahci_table_of(void* record);
// The command record a table lies in.
void* ahci_record_of(AHCI_COMMAND_TABLE* table);
// Pops a record (null when none is left) and pushes one back.
void* ahci_pop_record(void);
void ahci_push_record(void* record);

// "DEBUG ASSERT: ..." and go on.
void ahci_debug_assert(const char* expression, const char* function, u32 line);

// The SATA link rate code of a port (0 without a link).
u8 ahci_link_rate(const PortInfo* port);
// The port's current command slot (PxCMD.CCS).
u32 ahci_current_slot(const PortInfo* port);

// ---------------------------------------------------------------------------
// Operations of the adapter

// Start-up steps 2 and 5 (also EnableAdapter).
void AhciInitHbaRegisters(AhciPalInfo* info);
void AhciStartHba(AhciPalInfo* info);
void AhciEnableInterrupts(AhciPalInfo* info);
void AhciDisableInterrupts(AhciPalInfo* info);
void PAL_AHCI_InitDriveLEDs(AhciPalInfo* info);
void PAL_AHCI_ConfigureLPM(AhciPalInfo* info);

// Issuing.
void StartCommandListProcessing(AhciPalInfo* info, u32 port);
void SubmitPendingRequests(AhciPalInfo* info, u32 port);

// Completion.
void AhciPalPortCompleteCommand(AhciPalInfo* info, u32 port);
void PAL_AHCI_CompleteRequest(AhciPalInfo* info, u32 port, u32 slot);
// Returns the request's command record and hands it to PAL_HISR.
void PAL_AHCI_QueueCompletion(physical_request* request);
// Takes slot `slot` out of use and completes its request.
void ahci_release_and_complete(PortInfo* p, u32 slot);
// Clears the port's state and its slots.
void ahci_clear_port_state(PortInfo* p);

// Presence.
void HotAddDevice(AhciPalInfo* info, u32 port);
void HotRemoveDevice(AhciPalInfo* info, u32 port);
void ahci_fill_descriptor(AhciPalInfo* info, u32 port, u64 handle);

// Port error recovery.
void QueuedErrorRecovery(AhciPalInfo* info, u32 port);
void NonQueuedErrorRecovery(AhciPalInfo* info, u32 port);
void NCQ_ErrSubmitReadLog(AhciPalInfo* info, u32 port);
void NCQ_ErrCompleteReadLog(AhciPalInfo* info, u32 port, AHCI_COMMAND_TABLE* table);
void AhciComReset(AhciPalInfo* info, u32 port);
// Clears ST and FRE and waits (at most 500 ms) until CR and FR have dropped:
// the command list and FIS bases may be written only then.
void ahci_stop_port(PortInfo* p);
void PAL_AHCI_FailAllRequests(AhciPalInfo* info, u32 port, u8 iop_error);
void CommandListTimerRoutine(u32 adapter);
void ComResetTimerRoutine(u32 adapter);
// Asks for the command-list timer of the port (the port waits for it).
void ahci_arm_command_list_timer(AhciPalInfo* info, u32 port);

// Adapter operations (the PALAdapterOps slots).
u32 PAL_AHCI_SendRequest(PALRootRecord* root, PALPhyReq_t* request);
void* PAL_AHCI_AllocRequest(PALRootRecord* root, PALPhyReq_t* request);
u32 PAL_AHCI_HwInterrupt(PALRootRecord* root, u64 argument);
u32 PAL_AHCI_ScanDevice(PALRootRecord* root);
u32 PAL_AHCI_ResetTarget(u8 adapter, u64 handle);
u32 PAL_AHCI_SetDriveLED(u8 adapter, u64 handle, u32 request);
u32 PAL_AHCI_EnableAdapter(u8 adapter, u32 argument);
u32 PAL_AHCI_DisableAdapter(u8 adapter, u32 argument);
u32 PAL_AHCI_ShutdownAdapter(u8 adapter);
// Start-up: 0 success, 1 failure.
u32 PAL_AHCI_Init(PALRootRecord* root);

// ---------------------------------------------------------------------------

#include "os/os.h"

inline u32 ahci_read(ahci_reg reg) { return OS_ReadRegisterUlong(reg); }
inline void ahci_write(ahci_reg reg, u32 value) { OS_WriteRegisterUlong(reg, value); }
