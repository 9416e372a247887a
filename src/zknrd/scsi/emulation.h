// The handlers the SCSI command table points at that live outside the
// table's own unit, and the one way the emulation moves data to the host.
#pragma once

#include "bmic/bmic.h"
#include "kernel/types.h"
#include "tasks/parse_task.h"

struct logical_request;
struct dma_completion_record;

// Inquiry and vital product data: scsi_Inquiry routes a request to the
// controller LUN to scsi_ControllerInquiry and any other to
// scsi_VolumeInquiry.
u32 scsi_Inquiry(logical_request* request);
u32 scsi_VolumeInquiry(logical_request* request);
u32 scsi_ControllerInquiry(logical_request* request);
// Mode pages and the other emulated commands.
u32 scsi_TestUnitReady(logical_request* request);
u32 scsi_VerifyData(logical_request* request);
u32 scsi_ReserveUnit(logical_request* request);
u32 scsi_ReleaseUnit(logical_request* request);
u32 scsi_ModeSense(logical_request* request);
u32 scsi_StartUnit(logical_request* request);
u32 scsi_ReadCapacity(logical_request* request);
u32 scsi_SynchronizeCache(logical_request* request);
u32 scsi_ServiceActionIn(logical_request* request);
u32 scsi_ReportLuns(logical_request* request);
u32 scsi_MaintenanceIn(logical_request* request);
u32 scsi_MaintenanceOut(logical_request* request);

// Copy flags of the emulation's transfers: from a general-memory buffer to
// the host, by the processor.
constexpr u32 SCSI_COPY_TO_HOST = 0x3;
// From the host to a general-memory buffer, by the processor.
constexpr u32 SCSI_COPY_FROM_HOST = 0x2;
// Moves data between the request's host buffers and controller memory
// (MEM_SGHostCopy's contract). The emulation's handlers copy through this
// pointer, which tests may point elsewhere to see what is sent.
using scsi_host_copy_fn = u32 (*)(logical_request* request, u64 address, u32 bytes, u32 offset, u32 flags,
                                  dma_completion_record* status);
extern scsi_host_copy_fn scsi_host_copy;
