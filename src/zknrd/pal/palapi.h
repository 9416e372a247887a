// The drive-adapter layer's services (PAL_API_), its completion entry
// PAL_HISR, and the call-outs it fills for the adapters (PAL_CO_). The rest
// of the firmware names a device by its index (0-29) and a path by its
// number (0-3, or PAL_ACTIVE_PATH); the layer finds the adapter and handle.
//
// Context: services that may be called either way take the global lock
// themselves when the caller does not hold it; the placement and topology
// services that say "lock held" expect the caller to hold it.
#pragma once

#include "kernel/types.h"
#include "pal/palmgr.h"

struct OS_buffer_entry;
struct OS_timer;
struct pal_adapter_params;
struct physical_request;

// ---------------------------------------------------------------------------
// Records and start-up

// Binds adapter `adapter` to the board's adapter kind and brings it up; the
// host context is the first word of the adapter's parameter record. 0.
u32 PAL_API_Init(u8 adapter, pal_adapter_params* params);
// The adapter's interrupt (host driver's interrupt path).
u32 PAL_LISR(u8 adapter, u64 argument);

// Pass-through wrappers (adapter number first).
u32 PAL_API_OneSecTimer(u8 adapter, u32 argument);
u32 PAL_API_PLEventHandler(u8 adapter, void* argument);
u32 PAL_API_DisableAdapter(u8 adapter, u32 argument);
u32 PAL_API_EnableAdapter(u8 adapter, u32 argument);
u32 PAL_API_ShutdownAdapter(u8 adapter);
u32 PAL_API_ResetChip(u8 adapter, u32 argument);
// 1 when the adapter has no record or its dump failed, else 0.
u32 PAL_API_DumpAdapterInfo(u8 adapter);
// Adapter 0 only (PAL_NOT_SUPPORTED otherwise): bus-reset recovery, then the
// adapter's ResetAllPorts.
u32 PAL_API_ResetAllPorts(u8 adapter);
u32 PAL_API_ResetPort(u8 adapter, u32 port);  // not supported
// The most scatter-gather descriptors one drive request may carry on the
// board's adapter; 0 when it takes any number (it chains them).
u32 PAL_API_MaxSgEntries(void);

// Services for the adapters.
u32 PAL_API_TimerCreate(OS_timer** timer, const char* name, void (*routine)(u32), u32 argument, u32 microseconds,
                        u32 milliseconds);
u32 PAL_API_TimerDeactivate(OS_timer* timer);
u32 PAL_API_RequestTimerCall(OS_timer* timer, u32 microseconds);
u32 PAL_API_SysTimeGet(void);
void PAL_API_StallExecution(u32 microseconds);
u64 PAL_API_VirtToPhys(void* address);
void* PAL_API_GetMemBARVirtAddr(u8 adapter, u16 bar);
// A virtual view of a request's host buffer, and its release.
void* PAL_API_GetVirtualRequestBuffer(const OS_buffer_entry* entries, u32 count);
void PAL_API_FreeVirtualRequestBuffer(void* buffer, u32 count);
void PAL_API_GetGlobalLock(void);
void PAL_API_ReleaseGlobalLock(void);
u32 PAL_API_IsGlobalLockHeld(void);
u32 PAL_API_ReadRegisterDword(void* address);
void PAL_API_WriteRegisterDword(void* address, u32 value);
void PAL_API_DebugPrint(u32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));
u32 PAL_API_GetOCSDControlInfo(void* destination);
void PAL_API_NoOp(void);

// Task services for adapters.
u32 PAL_CO_GetCurrentTaskId(void);
// 8 when the caller is not `task`; 0 after a wait on its mailbox, 1 when the
// wait failed.
u32 PAL_CO_SuspendCurrentTask(u32 task);
u32 PAL_CO_ResumeTask(u32 task);

// The call-outs the layer fills (PAL_CO_AllocMemory, PAL_CO_FreeMemory and
// PAL_CO_MemConvert live with the memory pools).
void PAL_CO_LogEvent(PALRootRecord* root, u32 code, void* data);
// Runs an adapter-generated request as an internal command to the
// controller's own index of its adapter; 0 success, 1 failure.
u32 PAL_CO_SendAdapterRequest(physical_request* request);

// The layer offers no accelerated host path.
u32 PAL_API_GetAccelAccess(u32 device);
u32 PAL_API_SetAccelAccess(u32 device, u32 access);
u32 PAL_API_GetAccelPathIoCount(u32 device);
u32 PAL_API_AccelIORcvd(void);

// ---------------------------------------------------------------------------
// Requests and completion

// The layer's part of handing a physical request to an adapter, which the
// drive queues' send path (queue_drive_request) calls with the global lock
// held. pal_address_request comes first: the path (the device's active path
// unless the caller fixed it), bus_id and PALPhyReq (adapter record,
// handle, request type) from the device table; it returns the device's
// entry, null for an index outside the table. pal_send_request ends the
// send path: it starts an addressed request whose frame (iop) the adapter's
// AllocRequest gave, with the adapter's SendRequest.
PALDeviceInfo_t* pal_address_request(physical_request* request, u32 fixed_path);
void pal_send_request(physical_request* request);
// Completion of one physical request; 0. Adapters' completion context,
// with or without the global lock.
u32 PAL_HISR(PALRootRecord* root, PALPhyReq_t* request);
// The error-logging step of the completion.
void PAL_API_LogErrors(physical_request* request);
// Applies the injected outcome to the request without testing the arming.
void PAL_API_SetupInjectedError(physical_request* request);
// The console report of a failed drive command, and its sense data.
void print_drive_error(physical_request* request);
void print_sense_data(physical_request* request);

// Completion-path fault injection: one bit per drive, and the outcome to
// inject (bit 2 of byte 12 arms it; bytes 38-47 the outcome).
constexpr u32 FAULT_INJECTION_BUFFER_SIZE = 56;
extern u32 fault_injection_drives;
extern u8 fault_injection_buffer[FAULT_INJECTION_BUFFER_SIZE];
// The path most recently given to a multi-path device.
extern u8 lastUsedPath;

// ---------------------------------------------------------------------------
// Device task management (path PAL_ACTIVE_PATH = the active path)

// The device's active path (0-3); 0 for an index of 32 or more.
u32 PAL_API_GetDevicePath(u32 device);
// 0 and the active path's handle, or 4 and all ones when not in use.
u32 PAL_API_GetDeviceHandle(u32 device, u64* handle);
u32 PAL_API_GetDevCtlrPhyMap(const PALDeviceDescriptor* descriptor);

u32 PAL_API_AbortTask(u32 device, u32 path, u32 tag, PALPhyReq_t* request);
u32 PAL_API_AbortTaskSet(u32 device, u32 path, u32 lun);
u32 PAL_API_ClearTaskSet(u32 device, u32 path, u32 lun);
u32 PAL_API_QueryTask(u32 device, u32 path, u32 tag, PALPhyReq_t* request, void* response);
u32 PAL_API_QueryTaskSet(u32 device, u32 path, u32 lun, void* response);
u32 PAL_API_QueryAsyncEvent(u32 device, u32 path, u32 lun, void* response);
u32 PAL_API_ResetLU(u32 device, u32 path, u32 lun);
u32 PAL_API_ResetDevice(u32 device, u32 path);
u32 PAL_API_DeviceITNexusReset(u32 device, u32 path);

// The device-state machine, for the device that has a path with this
// adapter and handle; `lun` (65535 none) is not used. SetDeviceState
// reduces the code to 8 bits.
void PAL_API_CompleteDeviceTaskMgmt(u8 adapter, u64 handle, u32 lun, u32 code);
void PAL_API_SetDeviceState(u8 adapter, u64 handle, u32 lun, u32 code);

void PAL_API_DeviceForceIoFreeze(u8 adapter, u64 handle, u32 reason);
void PAL_API_DeviceForceIoUnfreeze(u8 adapter, u64 handle);
void PAL_API_DeviceSwapActivePath(u32 device, u32 reason);
// Re-chooses the active path; called whenever a path is added or removed.
void PAL_API_SetDeviceActivePath(u32 device);

void PAL_API_FailAdapter(u8 adapter);
void PAL_API_RestartAdapter(u8 adapter);

// ---------------------------------------------------------------------------
// Events

// A code-10 event for the device's active path, and a code-6 event.
void PAL_API_ForwardPhyEvent(u32 device, u8 phy, u16 reason);
void PAL_API_DeviceResetFailed(u32 device);

// ---------------------------------------------------------------------------
// Placement helpers (global lock held)

void PAL_API_AssignPhyToIndex(u32 expander);
void PAL_API_SavePersistentExpInfo(u32 expander);  // takes the lock itself
void PAL_API_UpdateDevPhyToIndex(PALDeviceInfo_t* entry, u32 path);
void PAL_API_UpdateParentPhyToIndex(u32 device, u32 path);
void PAL_API_UpdateChildPhyToIndex(u32 old_index, u32 new_index, u32 path);
u64 PAL_API_GenerateBoxID(const u8* sas_address, u32 phy_count);
// 0 no match, 1 a free persistent slot, 2 an existing device (add a path),
// 3 an existing entry that is unavailable; the index in *index.
u32 PAL_API_MatchDevice(const PALDeviceDescriptor* descriptor, u32* index);

// ---------------------------------------------------------------------------
// Discovery, lookups and topology

// Scans every adapter; 0 success, 1 failure. PARSE task.
u32 PAL_API_ScanDevices(void);
u32 PAL_API_DevHandleToIndex(u64 handle, u8 adapter);
u32 PAL_API_DevHandleToPath(u64 handle, u8 adapter, u32* index);
u32 PAL_API_ExpHandleToPath(u64 handle, u8 adapter, u32* index);
u32 PAL_API_GetParentOE(u32 device, u32* expander, u32 path);
u32 PAL_API_GetDevicePort(u32 device, u32 path);
u32 PAL_API_IsDeviceExternal(const PALDeviceDescriptor* descriptor);
// A connector group number, or 1 when there are no groups or none matches.
u32 PAL_API_CheckExpOnboard(const u32* parent_phys, u32 depth);
u32 PAL_API_GetMirrorExpIndex(u32 expander);
u32 PAL_API_IsDualDomain(void);
u32 PAL_API_AssignBoxIndex(u32 expander, u32 from_lowest);

void PAL_API_UpdateEndDevLinkRate(u32 device);
void PAL_API_UpdateAdapterPhyStatus(u8 adapter, const PALPhyStatus* status);
void PAL_API_UpdateExpanderPhyStatus(u8 adapter, u64 handle, const PALExpPhyStatus* status);

u32 PAL_API_SetAdapterPhy(u8 adapter, PALPhyRequest* request);
u32 PAL_API_DisableCtrlPhys(u8 adapter);
void PAL_API_SetAdapterPhyState(u8 adapter, u32 phy, u32 state);
u32 PAL_API_WaitForPhyChangesToComplete(void);

void PAL_API_ExpanderForceIoFreeze(u8 adapter, u64 handle, u32 reason);
void PAL_API_ExpanderForceIoUnFreeze(u8 adapter, u64 handle);
void PAL_API_BroadcastExpander(PALEvent* event, u32 expander);

void PAL_API_AccelPath_Notify(u64 handle, const u8* sense, u32 sense_length, u8 adapter);
// Console "test broadcast_expander exp=<idx> start=<0/1>".
u32 cli_test_broadcast_expander(u32 argc, char** argv);
void PAL_API_DisableDiscovery(u8 adapter);
