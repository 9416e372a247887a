// SCSI-to-ATA translation for the AHCI adapter: the builders that turn a
// physical request's CDB into an ATA command in a slot (or answer it at
// once), the completions that turn the ATA outcome into SCSI data, and the
// sense of a failed ATA command. Global lock held (the adapter's send and
// interrupt paths).
#pragma once

#include "core/wire.h"
#include "kernel/types.h"
#include "pal_ahci/pal_ahci.h"

struct physical_request;

// Outcome codes the adapter sets in a physical request.
enum ahci_iop_error : u8 {
  AHCI_IOP_SUCCESS = 0,
  AHCI_IOP_DEVICE_REMOVED = 2,
  AHCI_IOP_FAILED_WITH_SENSE = 4,
  AHCI_IOP_SELECTION_TIMEOUT = 10,
  AHCI_IOP_RETRY_AFTER_RESET = 14,
  AHCI_IOP_ALLOCATION_TOO_SHORT = 18,
  AHCI_IOP_TARGET_RESET = 23,
  AHCI_IOP_UNDERRUN = 34,
};
constexpr u8 AHCI_DRIVER_STATUS_UNDERRUN = 2;  // good, with fewer bytes than the buffer holds
constexpr u8 AHCI_DRIVER_STATUS_FAILED = 4;
constexpr u8 AHCI_SCSI_CHECK_CONDITION = 1;  // SCSI status >> 1
constexpr u8 AHCI_SCSI_TASK_SET_FULL = 20;

// Builds the command of the request in the slot: 1 ready to issue, 0 the
// request completes at once (its outcome set, or its build failed). Fills
// the slot's CmdSlotInfo and command header.
u32 ahci_sat_build(AhciPalInfo* info, u32 port, physical_request* request, AHCI_COMMAND_TABLE* table, u32 slot);
// Sets the outcome of a command that completed without error.
void ahci_sat_complete(AhciPalInfo* info, u32 port, u32 slot, physical_request* request);

// The standard rejection: ILLEGAL REQUEST, INVALID FIELD IN CDB.
void ahci_sat_reject(physical_request* request);
// A command whose FIS, PRD table or header could not be built: refused as
// ILLEGAL REQUEST, INVALID FIELD IN CDB.
void ahci_sat_build_failed(physical_request* request);
// A command the drive answered in a way the adapter cannot read: failed
// with ABORTED COMMAND, so that it is retried.
void ahci_sat_aborted(physical_request* request);
// Sense from a failed ATA command: status and error, the LBA from the
// received D2H FIS or the NCQ error log (either may be null).
void PAL_AHCI_SatHandleError(AhciPalInfo* info, u32 port, u8 status, u8 error, physical_request* request,
                             const AHCI_D2H_FIS* fis, const AHCI_NCQ_ERROR_LOG* log);
// Key, code and qualifier for the ATA status (low byte) and error (high byte).
void SatSetSense(physical_request* request, u16 status_and_error);

// ATAPI: the REQUEST SENSE that follows a failed command, built in the same
// slot, and its completion.
u32 SubmitATAPISense(AhciPalInfo* info, u32 port, u32 slot, physical_request* request, AHCI_COMMAND_TABLE* table);
void CompleteATAPISense(physical_request* request, const AHCI_COMMAND_TABLE* table);

// ---------------------------------------------------------------------------
// Shared by the translation's files

// A command being built: where it goes and what it carries.
struct SatCommand {
  AhciPalInfo* info;
  u32 port;
  PortInfo* p;
  u32 slot;
  CmdSlotInfo* slot_info;
  physical_request* r;
  AHCI_COMMAND_TABLE* t;
};

// The command table's Register H2D FIS, started for `command`.
AHCI_H2D_FIS* ahci_cfis(AHCI_COMMAND_TABLE* table);
AHCI_H2D_FIS* ahci_begin_fis(AHCI_COMMAND_TABLE* table, u8 command, u8 device);
void ahci_set_lba(AHCI_H2D_FIS* fis, u64 lba);
// The slot's command header; false (driver status 4 set) when the table
// cannot be given to the HBA.
bool ahci_set_header(SatCommand* c, u32 prds, bool write, bool atapi);
// The PRD table from the request's scatter-gather list; false when the list
// cannot be carried (printed).
bool SetPRDT(physical_request* request, AHCI_COMMAND_TABLE* table, u32* prds);
// One PRD of 512 bytes into the command record's own data buffer.
bool ahci_prd_to_data_buffer(AHCI_COMMAND_TABLE* table);
// Finishes a build: the header with the PRDs; 1 ready, 0 failed.
u32 ahci_ready(SatCommand* c, u32 prds, bool write, bool atapi = false);
// The PRD table from the request (or "Unable to create PRDT entry." and
// driver status 4) and the header; 1 ready, 0 failed.
u32 ahci_ready_with_data(SatCommand* c, bool write, bool atapi = false);

// The request's data buffer for answers the adapter writes itself: the
// first scatter-gather entry (a bus address when the request's host flags
// say so); its byte length through *length. Null without one.
u8* ahci_sat_buffer(physical_request* request, u32* length);
void ahci_sat_release_buffer(void* buffer);
// Copies an answer of `size` bytes into at most `allocation` bytes of the
// request's buffer: iop_error 18 when it is cut short, 34 with the residual
// when the host asked for more, 0 when it fits exactly.
void ahci_sat_answer(physical_request* request, const u8* answer, u32 size, u32 allocation);
// Copies at most `size` bytes and succeeds whatever the length.
void ahci_sat_answer_plain(physical_request* request, const u8* answer, u32 size, u32 allocation);
// Success without data.
void ahci_sat_success(physical_request* request);

// ATAPI: every CDB goes out as a PACKET command.
u32 SubmitATAPIRequest(SatCommand* c);

