// The physical request: one command to one drive (or one DMA operation
// between host and controller memory) from mapping to completion. It holds
// the firmware's part, the part shared with the drive-adapter layer
// (PALPhyReq) and the hardware layer's status records.
#pragma once

#include "kernel/types.h"
#include "resource/logical_request.h"

struct xrram_descriptor;
struct PALRootRecord;
struct physical_request;

enum originator_code_value : u8 {
  ORIG_HOST_IO = 0,
  ORIG_PASS_THROUGH = 1,
  ORIG_TRANSFER = 2,
  ORIG_INTERNAL_COMMAND = 3,
  ORIG_ICL_COMPLETION = 4,
  ORIG_RPI = 5,  // rapid parity initialisation (no name of its own in dumps)
};

enum operation_type_value : u8 {
  DISK_OPERATION = 0,
  HOST_BUFFER_OPERATION = 1,
  ZERO_CHECK_OPERATION = 2,
  ZERO_CHECK_OPERATION_FIND_MM = 3,
  RECOVER_OPERATION = 4,
  RECOVER_OPERATION_POTENTIAL = 5,
};

enum PAL_REQ_TYPE : u32 {
  PAL_REQ_TYPE_SAS = 1,
  PAL_REQ_TYPE_SMP = 2,
  PAL_REQ_TYPE_ADAPTER = 4,
  PAL_REQ_TYPE_ATA_PASSTHRU = 8,
};

enum smgr_priority : u8 {
  SMGR_PRIORITY_NONE = 0,
  SMGR_PRIORITY_HIGHEST = 1,
  SMGR_PRIORITY_LOWEST = 15,
};

// The transfer description of a physical request.
struct physical_transfer_block {
  u16 parity_buffer_offset;
  u32 buffer_size;
  xrram_descriptor* buffer_index;  // the transfer buffer's descriptor
  xrram_descriptor* datum_staging_buffer_index;
  u32 sg_offset;
  u32 bytes_to_transfer;
  u64 host_sg_flags;  // non-zero when the descriptor addresses are already physical
  u32 flags;
  u32 sg_count;
  sg_descriptor* sg_ptr;  // the list in use; beyond 64 a pool-0 list whose first u32 is a share count
  void* PAL_sg_ptr;       // the adapter's copy of the list (pool 1)
  sg_descriptor sg[SG_INLINE_COUNT];
  u64 next_address;       // the word right after the inline list
  u32 next_length;
  // Private transfer state of the scatter-gather builder.
  struct {
    u32 sg_offset;
    u32 stripe_size;
    u32 bytes_to_transfer;
    u32 next_sg_length;
    u64 next_sg_addr;
    const sg_descriptor* host_sg;  // the current host descriptor
  } private_transfer;
};

// The drive-adapter layer's part.
struct PALPhyReq_t {
  PALRootRecord* PALRootPtr;
  u32 RequestType;  // PAL_REQ_TYPE
  physical_request* UserCmdPtr;
  u64 Handle;
  u8 Bus;
  u8 TargetID;
  u16 PLErr;
  u32 PLErrLog;
  hal_status_record hal_status;
  void* hal_sequence;
  void* pal_next_request;
};

// The SAS adapter keeps IOCStatus & 0x7FFF in PLErr.
static_assert(sizeof(PALPhyReq_t::PLErr) == 2);

using physical_timeout_handler = void (*)(physical_request* request);

struct physical_request {
  // Firmware part.
  u8 originator_code;
  u8 operation_type;
  u8 drive;
  u8 parity_drive;
  u8 sequence_count;
  u8 unlock_count;
  u8 stripe_operation;
  u8 phy;
  u64 stripe;
  u32 stripe_length;
  u64 block;
  u8 unrotated_drive_index;
  u8 xor_multiply_count;
  u8 parity_group_number;
  hal_status_record wcxc_transfer_status;
  physical_request* next_request;
  physical_request* sequence;

  // Common part, shared with the drive-adapter layer.
  logical_request* logical;
  u8 cdb[16];
  u8 cdb_length;
  u8 driver_status;  // 4 and above is a failure
  u16 scsi_lun;

  physical_transfer_block physical_transfer;

  // Parity and results.
  void* parity_buffer_address;
  u8 xor_read;
  u8 xor_rd_count;
  u8 xor_align[2];
  physical_request* next_xor;
  u16 actual_drive;
  u8 iop_error;
  u8 iop_scsi_status;  // SCSI status >> 1
  u32 iop_residual;
  void* iop;           // the adapter's own command frame

  PALPhyReq_t PALPhyReq;

  // Scheduling.
  u8 path;
  u8 bus_id;
  u8 priority;  // smgr_priority
  u8 abort_on_timeout;
  u8 queue_flags;
  u8 outstanding;
  u8 request_type;  // 1 SMP, 3 adapter request, else SCSI
  u8 msix_vector;

  // Links.
  physical_request* elevator_down;
  physical_request* next_stripe;
  physical_request* next_free;
  physical_request* prev_outst;
  physical_request* next_outst;
  physical_request* next_complete;
  physical_request* next_recover;
  physical_timeout_handler timeout_handler;
  u32 timeout_value;  // expiry second while on the timeout list

  // Counters and the drive's fixed-format sense data.
  u8 scsi_id;
  u8 bus_resets_occurred;
  u8 q_type;
  u8 reject_code;
  u8 cache_req_status;
  u8 recover_retry_count;
  u8 retry_count;
  u8 reset_count;
  u8 iop_sense_byte_0;
  u8 iop_sense_byte_1;
  u8 iop_sense_key;
  u8 iop_info_dword[4];
  u8 iop_sense_addl_length;
  u8 iop_sense_reserved[4];
  u8 iop_sense_code;
  u8 iop_sense_qual;
  u8 iop_sense_fru_code;
  u8 iop_sense_bit_pointer;
  u8 iop_sense_field_pointer;
  u8 iop_sense_product_unique;
  u8 iop_sense_align[38];
  u32 start_time;  // tick count when sent

  // Fields of the completion and DMA paths.
  u32 dma_outstanding;        // outstanding DMA steps of a sequence head
  physical_request* related;  // a related request whose status record a DMA callback may use
  physical_request* dma_next; // DMA wait lists
  physical_request* dma_prev;
};

constexpr u32 PHYSICAL_REQUEST_COUNT = 1127;

// The drive's sense bytes a request keeps, response code first: from
// iop_sense_byte_0 to the end of iop_sense_align.
constexpr u32 PHYSICAL_SENSE_BYTES = 56;
static_assert(offsetof(physical_request, iop_sense_align) - offsetof(physical_request, iop_sense_byte_0) == 18);
static_assert(offsetof(physical_request, iop_sense_align) + sizeof(physical_request::iop_sense_align) -
                  offsetof(physical_request, iop_sense_byte_0) ==
              PHYSICAL_SENSE_BYTES);

// The names of the two codes as the dump prints them ("Unknown" otherwise).
const char* originator_code_name(u32 code);
const char* operation_type_name(u32 code);

// Dumps one request to the console after the label.
void print_physical(const char* label, const physical_request* request);
