// The host bus adapter's message interface as the SAS adapter uses it:
// system registers, doorbell functions, message functions and layouts,
// descriptors, status codes, events and configuration pages.
#pragma once

#include "kernel/types.h"

// System registers (byte offsets in BAR 0).
constexpr u32 MPI_REG_DOORBELL = 0x00;
constexpr u32 MPI_REG_WRITE_SEQUENCE = 0x04;
constexpr u32 MPI_REG_HOST_DIAGNOSTIC = 0x08;
constexpr u32 MPI_REG_DIAG_RW_DATA = 0x10;
constexpr u32 MPI_REG_DIAG_RW_ADDRESS_LOW = 0x14;
constexpr u32 MPI_REG_DIAG_RW_ADDRESS_HIGH = 0x18;
constexpr u32 MPI_REG_HOST_INTERRUPT_STATUS = 0x30;
constexpr u32 MPI_REG_HOST_INTERRUPT_MASK = 0x34;
// The host writes the free index after returning reply frames to the adapter and the post index
// after consuming descriptors, so an entry has to be finished with before its index moves.
constexpr u32 MPI_REG_REPLY_FREE_HOST_INDEX = 0x48;
constexpr u32 MPI_REG_REPLY_POST_HOST_INDEX = 0x6C;
constexpr u32 MPI_REG_HCB_SIZE = 0x74;
// One 8-byte request descriptor spans this register and the next. Where it is posted as two 32-bit
// writes, they must not interleave with another poster's, or the adapter would join halves of two
// requests.
constexpr u32 MPI_REG_REQUEST_DESCRIPTOR_POST_LOW = 0xC0;
constexpr u32 MPI_REG_REQUEST_DESCRIPTOR_POST_HIGH = 0xC4;

// Doorbell.
constexpr u32 MPI_IOC_STATE_MASK = 0xF0000000;
// The state constants below are already shifted down: a doorbell of 0x20000000 gives 2,
// operational. Compare them only after masking and shifting.
constexpr u32 MPI_IOC_STATE_SHIFT = 28;
constexpr u32 MPI_IOC_STATE_RESET = 0x0;
constexpr u32 MPI_IOC_STATE_READY = 0x1;
constexpr u32 MPI_IOC_STATE_OPERATIONAL = 0x2;
constexpr u32 MPI_IOC_STATE_FAULT = 0x4;
// This bit lies just below the state field, so it does not disturb the state: 0x18000000 still
// reads as state 1, ready.
constexpr u32 MPI_DOORBELL_USED = 0x08000000;
// Meaningful only in the fault state: 0x40001234 is state 4 with fault code 0x1234.
constexpr u32 MPI_DOORBELL_FAULT_CODE_MASK = 0xFFFF;
constexpr u32 MPI_DOORBELL_FUNCTION_SHIFT = 24;
// The count is in dwords and has only bits 16-23 before it would run into the function. A 72-byte
// handshake message is 18 dwords, so the doorbell value is 0x42 << 24 | 18 << 16 = 0x42120000.
constexpr u32 MPI_DOORBELL_ADD_DWORDS_SHIFT = 16;
constexpr u32 MPI_DOORBELL_DATA_MASK = 0xFFFF;
constexpr u32 MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET = 0x40;
constexpr u32 MPI_FUNCTION_HANDSHAKE = 0x42;

// HostInterruptStatus and HostInterruptMask.
constexpr u32 MPI_HIS_IOC2SYS_DB_STATUS = 0x00000001;
constexpr u32 MPI_HIS_REPLY_DESCRIPTOR_INTERRUPT = 0x00000008;
constexpr u32 MPI_HIS_SYS2IOC_DB_STATUS = 0x80000000;
// A set bit here blocks the interrupt, so enabling reply interrupts means clearing it. It is the
// same bit 3 that reports the interrupt in the status register.
constexpr u32 MPI_HIM_REPLY_INT_MASK = 0x00000008;
// Covers bit 0 (doorbell), bit 3 (replies) and bit 30. The status register's bit 31 is outside it,
// so that handshake bit has to be polled.
constexpr u32 MPI_HIM_MASK_ALL = 0x40000009;

// HostDiagnostic and the write sequence.
constexpr u32 MPI_DIAG_HOLD_IOC_RESET = 0x002;
constexpr u32 MPI_DIAG_RESET_ADAPTER = 0x004;
constexpr u32 MPI_DIAG_RESET_HISTORY = 0x020;
// Reads back set once the key sequence has been accepted; until then the adapter ignores writes to
// the diagnostic register, the reset bit included.
constexpr u32 MPI_DIAG_DIAG_WRITE_ENABLE = 0x080;
constexpr u32 MPI_DIAG_HCB_MODE = 0x100;
constexpr u32 MPI_DIAG_BOOT_DEVICE_SELECT_MASK = 0x1800;
// A value of the two-bit field above, not a flag of its own. Clear the mask first: setting it over
// 0x1000 would give 0x1800, another selection.
constexpr u32 MPI_DIAG_BOOT_DEVICE_SELECT_HCDW = 0x0800;
// Belongs to the HCB size register, not to the diagnostic register as its neighbours do.
constexpr u32 MPI_HCB_SIZE_HCB_ENABLE = 0x1;
// Written before the keys to drop a partly entered sequence, so that matching starts from the
// first key.
constexpr u32 MPI_WRSEQ_FLUSH_KEY_VALUE = 0x0;
// The order is part of the unlock: all six go to the write sequence register one after another,
// and a wrong or missing key leaves diagnostic writes disabled.
constexpr u32 MPI_WRSEQ_KEY[6] = {0xF, 0x4, 0xB, 0x2, 0x7, 0xD};

// Message functions.
constexpr u8 MPI_FUNCTION_SCSI_IO_REQUEST = 0x00;
constexpr u8 MPI_FUNCTION_SCSI_TASK_MGMT = 0x01;
constexpr u8 MPI_FUNCTION_IOC_INIT = 0x02;
constexpr u8 MPI_FUNCTION_IOC_FACTS = 0x03;
constexpr u8 MPI_FUNCTION_CONFIG = 0x04;
constexpr u8 MPI_FUNCTION_PORT_FACTS = 0x05;
constexpr u8 MPI_FUNCTION_PORT_ENABLE = 0x06;
constexpr u8 MPI_FUNCTION_EVENT_NOTIFICATION = 0x07;
constexpr u8 MPI_FUNCTION_EVENT_ACK = 0x08;
constexpr u8 MPI_FUNCTION_DIAG_BUFFER_POST = 0x1D;
constexpr u8 MPI_FUNCTION_DIAG_RELEASE = 0x1E;
constexpr u8 MPI_FUNCTION_SMP_PASSTHROUGH = 0x1A;
constexpr u8 MPI_FUNCTION_SAS_IO_UNIT_CONTROL = 0x1B;
constexpr u8 MPI_FUNCTION_SATA_PASSTHROUGH = 0x1C;
constexpr u8 MPI_FUNCTION_TOOLBOX = 0x17;
constexpr u8 MPI_FUNCTION_FW_DOWNLOAD = 0x09;
constexpr u8 MPI_FUNCTION_FW_UPLOAD = 0x12;

constexpr u8 MPI_WHOINIT_HOST_DRIVER = 0x04;
constexpr u16 MPI_VERSION = 0x0200;
constexpr u16 MPI_HEADER_VERSION = 0x1500;

// IOCFacts.
constexpr u32 MPI_IOCFACTS_CAPABILITY_TASK_SET_FULL_HANDLING = 0x00000004;
constexpr u32 MPI_IOCFACTS_CAPABILITY_DIAG_TRACE_BUFFER = 0x00000008;
constexpr u32 MPI_IOCFACTS_CAPABILITY_SNAPSHOT_BUFFER = 0x00000010;
constexpr u32 MPI_IOCFACTS_CAPABILITY_EXTENDED_BUFFER = 0x00000020;
constexpr u32 MPI_IOCFACTS_CAPABILITY_EVENT_REPLAY = 0x00002000;
constexpr u16 MPI_IOCFACTS_PROTOCOL_SCSI_INITIATOR = 0x0002;

// Request descriptor flags and reply descriptor types.
constexpr u32 MPI_REQ_DESCRIPT_FLAGS_SCSI_IO = 0x00;
constexpr u32 MPI_REQ_DESCRIPT_FLAGS_HIGH_PRIORITY = 0x06;
constexpr u32 MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE = 0x08;
// The type has to be masked out before comparing. An unused queue entry is all ones and so reads
// as type 0x0F, which neither type below matches.
constexpr u8 MPI_RPY_DESCRIPT_FLAGS_TYPE_MASK = 0x0F;
// Success is type 0, so an entry cleared to zero would pass for a completed I/O; consumed entries
// are therefore reset to all ones. No reply frame comes with this type.
constexpr u8 MPI_RPY_DESCRIPT_FLAGS_SCSI_IO_SUCCESS = 0x00;
// The descriptor carries the address of a reply frame, which must go back to the free queue once
// it has been read.
constexpr u8 MPI_RPY_DESCRIPT_FLAGS_ADDRESS_REPLY = 0x01;

// IOCStatus.
constexpr u16 MPI_IOCSTATUS_MASK = 0x7FFF;
// Shares the 16-bit status field, so an unmasked comparison fails when it is set: 0x8045 & 0x7FFF
// = 0x0045, a data underrun.
constexpr u16 MPI_IOCSTATUS_FLAG_LOG_INFO_AVAILABLE = 0x8000;
constexpr u16 MPI_IOCSTATUS_SUCCESS = 0x0000;
constexpr u16 MPI_IOCSTATUS_CONFIG_INVALID_PAGE = 0x0022;
constexpr u16 MPI_IOCSTATUS_DIAGNOSTIC_RELEASED = 0x00A0;
constexpr u16 MPI_IOCSTATUS_INVALID_FUNCTION = 0x0001;
constexpr u16 MPI_IOCSTATUS_BUSY = 0x0002;
constexpr u16 MPI_IOCSTATUS_INVALID_SGL = 0x0003;
constexpr u16 MPI_IOCSTATUS_SCSI_RECOVERED_ERROR = 0x0040;
constexpr u16 MPI_IOCSTATUS_SCSI_INVALID_DEVHANDLE = 0x0042;
constexpr u16 MPI_IOCSTATUS_SCSI_DEVICE_NOT_THERE = 0x0043;
constexpr u16 MPI_IOCSTATUS_SCSI_DATA_OVERRUN = 0x0044;
// The reply's transfer count tells how much did move: 512 of 4096 bytes requested leaves a residue
// of 3584.
constexpr u16 MPI_IOCSTATUS_SCSI_DATA_UNDERRUN = 0x0045;
constexpr u16 MPI_IOCSTATUS_SCSI_IO_DATA_ERROR = 0x0046;
constexpr u16 MPI_IOCSTATUS_SCSI_PROTOCOL_ERROR = 0x0047;
constexpr u16 MPI_IOCSTATUS_SCSI_TASK_TERMINATED = 0x0048;
constexpr u16 MPI_IOCSTATUS_SCSI_RESIDUAL_MISMATCH = 0x0049;
constexpr u16 MPI_IOCSTATUS_SCSI_IOC_TERMINATED = 0x004B;
constexpr u16 MPI_IOCSTATUS_SCSI_EXT_TERMINATED = 0x004C;
constexpr u16 MPI_IOCSTATUS_EEDP_GUARD_ERROR = 0x004D;
constexpr u16 MPI_IOCSTATUS_EEDP_REF_TAG_ERROR = 0x004E;
constexpr u16 MPI_IOCSTATUS_EEDP_APP_TAG_ERROR = 0x004F;

// SCSI I/O request and reply.
constexpr u32 MPI_SCSIIO_SENSE_LOW = 12;
constexpr u32 MPI_SCSIIO_SENSE_LENGTH = 18;
// The field holds the list's position in dwords, not bytes: a list at byte 96 is entered as 24.
constexpr u32 MPI_SCSIIO_SGL_OFFSET0 = 20;
constexpr u32 MPI_SCSIIO_DATA_LENGTH = 28;
constexpr u32 MPI_SCSIIO_IO_FLAGS = 36;
constexpr u32 MPI_SCSIIO_LUN = 52;
constexpr u32 MPI_SCSIIO_CONTROL = 60;
constexpr u32 MPI_SCSIIO_CDB = 64;
constexpr u32 MPI_SCSIIO_SGL = 96;
// With neither this bit nor the read bit set, the command moves no data.
constexpr u32 MPI_SCSIIO_CONTROL_WRITE = 0x01000000;
constexpr u32 MPI_SCSIIO_CONTROL_READ = 0x02000000;
constexpr u32 MPI_SCSIIO_REPLY_SCSI_STATUS = 20;
constexpr u32 MPI_SCSIIO_REPLY_SCSI_STATE = 21;
constexpr u32 MPI_SCSIIO_REPLY_TRANSFER_COUNT = 24;
constexpr u32 MPI_SCSIIO_REPLY_SENSE_COUNT = 28;
constexpr u32 MPI_SCSIIO_REPLY_RESPONSE_INFO = 32;
// The sense count and the sense buffer mean something only when this bit is set.
constexpr u8 MPI_SCSI_STATE_AUTOSENSE_VALID = 0x01;
constexpr u8 MPI_SCSI_STATE_AUTOSENSE_FAILED = 0x02;
constexpr u8 MPI_SCSI_STATE_RESPONSE_INFO_VALID = 0x10;

// Task management request and reply.
constexpr u32 MPI_TM_TASK_TYPE = 5;
constexpr u32 MPI_TM_MSG_FLAGS = 7;
constexpr u32 MPI_TM_LUN = 12;
constexpr u32 MPI_TM_TASK_MID = 48;
constexpr u32 MPI_TM_REQUEST_BYTES = 52;
constexpr u32 MPI_TM_REPLY_RESPONSE_CODE = 4;
constexpr u32 MPI_TM_REPLY_RESPONSE_INFO = 24;
constexpr u8 MPI_TM_MSGFLAGS_NEXUS_RESET_SRST = 0x18;
constexpr u8 MPI_TM_TARGET_RESET = 3;

// SAS IO unit control, SATA and SMP pass-through.
constexpr u8 MPI_SAS_OP_REMOVE_DEVICE = 0x0D;
constexpr u8 MPI_SAS_OP_PHY_CLEAR_ERROR_LOG = 0x08;
constexpr u32 MPI_IOUNIT_CONTROL_OPERATION = 4;
constexpr u32 MPI_IOUNIT_CONTROL_PHY_NUM = 14;
// Diagnostic buffer post and release.
constexpr u32 MPI_DIAG_EXTENDED_TYPE = 0;
constexpr u32 MPI_DIAG_BUFFER_TYPE = 1;
constexpr u32 MPI_DIAG_BUFFER_ADDRESS = 12;
constexpr u32 MPI_DIAG_BUFFER_LENGTH = 20;
constexpr u32 MPI_DIAG_PRODUCT_SPECIFIC = 24;
constexpr u32 MPI_DIAG_POST_BYTES = 64;
constexpr u32 MPI_DIAG_RELEASE_BYTES = 12;
// Handle and phy number are separate fields: removing a device names it here, while clearing an
// error log names a phy at byte 14.
constexpr u32 MPI_IOUNIT_CONTROL_DEV_HANDLE = 12;
constexpr u32 MPI_SATA_DATA_LENGTH = 24;
// The 20 bytes up to the list at 48 hold one host-to-device register FIS.
constexpr u32 MPI_SATA_COMMAND_FIS = 28;
constexpr u32 MPI_SATA_SGL = 48;
constexpr u32 MPI_SATA_REPLY_SAS_STATUS = 20;
constexpr u32 MPI_SATA_REPLY_STATUS_FIS = 24;
constexpr u32 MPI_SMP_PHYSICAL_PORT = 1;
constexpr u32 MPI_SMP_REQUEST_LENGTH = 4;
constexpr u32 MPI_SMP_SAS_ADDRESS = 16;
constexpr u32 MPI_SMP_SGL = 32;
constexpr u32 MPI_SMP_REPLY_RESPONSE_LENGTH = 4;
constexpr u32 MPI_SMP_REPLY_SAS_STATUS = 13;
constexpr u32 MPI_SMP_REPLY_RESPONSE_DATA = 24;
// With this flag the response comes back inside the reply frame, at the response data offset,
// instead of through a scatter-gather list.
constexpr u8 MPI_SMP_PT_IMMEDIATE = 0x80;

// Scatter-gather element flags.
constexpr u8 MPI_SGE_LAST_ELEMENT = 0x80;
// Meant to be combined with a simple element's flags: 0x12 | 0xC1 = 0xD3, the single read element
// defined further down.
constexpr u8 MPI_SGE_END_OF_LIST_BITS = 0xC1;  // last element, end of buffer, end of list
constexpr u8 MPI_SGE_SIMPLE_READ = 0x12;       // simple, 64-bit
constexpr u8 MPI_SGE_SIMPLE_WRITE = 0x16;      // simple, host to IOC, 64-bit
constexpr u8 MPI_SGE_CHAIN = 0x32;             // chain, 64-bit
// One dword of flags and length plus a 64-bit address. Three elements starting at byte 96 end at
// byte 132.
constexpr u32 MPI_SGE_BYTES = 12;

// Events.
constexpr u16 MPI_EVENT_EVENT_CHANGE = 0x000A;
constexpr u16 MPI_EVENT_SAS_TOPOLOGY_CHANGE_LIST = 0x001C;
constexpr u16 MPI_EVENT_SAS_ENCL_DEVICE_STATUS_CHANGE = 0x001D;

// Simple 64-bit scatter-gather element flags (top byte of its first dword).
constexpr u32 MPI_SGE_FLAGS_SHIFT = 24;
// The flags leave 24 bits for the length, so one element carries at most 0xFFFFFF bytes. A
// 512-byte read starts with 0xD3000200; adding the host-to-IOC bit makes the write 0xD7000200.
constexpr u8 MPI_SGE_SINGLE_ELEMENT = 0xD3;  // last element, end of buffer and list, simple, 64-bit
constexpr u8 MPI_SGE_FLAGS_HOST_TO_IOC = 0x04;

// Configuration actions, page types and extended page types.
constexpr u8 MPI_CONFIG_ACTION_PAGE_HEADER = 0x00;
// The transfer needs the page's length, which the header action supplies, so that action comes
// first.
constexpr u8 MPI_CONFIG_ACTION_PAGE_READ_CURRENT = 0x01;
constexpr u8 MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT = 0x02;
constexpr u8 MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM = 0x04;
constexpr u8 MPI_CONFIG_ACTION_PAGE_READ_NVRAM = 0x06;
constexpr u8 MPI_CONFIG_PAGETYPE_IO_UNIT = 0x00;
constexpr u8 MPI_CONFIG_PAGETYPE_IOC = 0x01;
constexpr u8 MPI_CONFIG_PAGETYPE_BIOS = 0x02;
constexpr u8 MPI_CONFIG_PAGETYPE_MANUFACTURING = 0x09;
constexpr u8 MPI_CONFIG_PAGETYPE_EXTENDED = 0x0F;
// Strips the attribute bits in the upper half of a header's type byte: 0x29 becomes 0x09,
// manufacturing.
constexpr u8 MPI_CONFIG_PAGETYPE_MASK = 0x0F;
// Extended types do not fit the four-bit type field (0x10 & 0x0F is 0), so the page type is set to
// extended and this value goes in its own field.
constexpr u8 MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT = 0x10;
constexpr u8 MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE = 0x12;
constexpr u8 MPI_CONFIG_EXTPAGETYPE_SAS_PHY = 0x13;
constexpr u8 MPI_CONFIG_EXTPAGETYPE_ENCLOSURE = 0x15;
constexpr u16 MPI_IOUNITPAGE1_DISABLE_TASK_SET_FULL_HANDLING = 0x0020;

// Message layouts (byte offsets).
constexpr u32 MPI_MSG_FUNCTION = 3;
constexpr u32 MPI_MSG_LENGTH = 2;
constexpr u32 MPI_REPLY_IOC_STATUS = 14;
constexpr u32 MPI_REPLY_IOC_LOG_INFO = 16;
constexpr u32 MPI_EVENT_REPLY_ACK_REQUIRED = 6;
constexpr u32 MPI_EVENT_REPLY_EVENT = 20;
// An acknowledgement has to echo this context and the event code, so both must be taken from the
// reply before its frame is given back.
constexpr u32 MPI_EVENT_REPLY_CONTEXT = 24;
constexpr u32 MPI_CONFIG_REQUEST_SIZE = 40;
constexpr u32 MPI_CONFIG_REPLY_HEADER = 20;

struct mpi_config_page_header {
  u8 PageVersion;
  // Eight bits limit an ordinary page to 255 dwords, or 1020 bytes.
  u8 PageLength;  // dwords
  u8 PageNumber;
  u8 PageType;
};

struct mpi_ext_page_header {
  u8 PageVersion;
  u8 PageNumber;
  u8 PageType;
  // Sixteen bits wide because extended pages can outgrow the ordinary limit: 300 dwords is a page
  // of 1200 bytes.
  u16 ExtPageLength;  // dwords
  u8 ExtPageType;
};
