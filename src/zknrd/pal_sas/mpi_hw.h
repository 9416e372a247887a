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
constexpr u32 MPI_REG_REPLY_FREE_HOST_INDEX = 0x48;
constexpr u32 MPI_REG_REPLY_POST_HOST_INDEX = 0x6C;
constexpr u32 MPI_REG_HCB_SIZE = 0x74;
constexpr u32 MPI_REG_REQUEST_DESCRIPTOR_POST_LOW = 0xC0;
constexpr u32 MPI_REG_REQUEST_DESCRIPTOR_POST_HIGH = 0xC4;

// Doorbell.
constexpr u32 MPI_IOC_STATE_MASK = 0xF0000000;
constexpr u32 MPI_IOC_STATE_SHIFT = 28;
constexpr u32 MPI_IOC_STATE_RESET = 0x0;
constexpr u32 MPI_IOC_STATE_READY = 0x1;
constexpr u32 MPI_IOC_STATE_OPERATIONAL = 0x2;
constexpr u32 MPI_IOC_STATE_FAULT = 0x4;
constexpr u32 MPI_DOORBELL_USED = 0x08000000;
constexpr u32 MPI_DOORBELL_FAULT_CODE_MASK = 0xFFFF;
constexpr u32 MPI_DOORBELL_FUNCTION_SHIFT = 24;
constexpr u32 MPI_DOORBELL_ADD_DWORDS_SHIFT = 16;
constexpr u32 MPI_DOORBELL_DATA_MASK = 0xFFFF;
constexpr u32 MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET = 0x40;
constexpr u32 MPI_FUNCTION_HANDSHAKE = 0x42;

// HostInterruptStatus and HostInterruptMask.
constexpr u32 MPI_HIS_IOC2SYS_DB_STATUS = 0x00000001;
constexpr u32 MPI_HIS_REPLY_DESCRIPTOR_INTERRUPT = 0x00000008;
constexpr u32 MPI_HIS_SYS2IOC_DB_STATUS = 0x80000000;
constexpr u32 MPI_HIM_REPLY_INT_MASK = 0x00000008;
constexpr u32 MPI_HIM_MASK_ALL = 0x40000009;

// HostDiagnostic and the write sequence.
constexpr u32 MPI_DIAG_HOLD_IOC_RESET = 0x002;
constexpr u32 MPI_DIAG_RESET_ADAPTER = 0x004;
constexpr u32 MPI_DIAG_RESET_HISTORY = 0x020;
constexpr u32 MPI_DIAG_DIAG_WRITE_ENABLE = 0x080;
constexpr u32 MPI_DIAG_HCB_MODE = 0x100;
constexpr u32 MPI_DIAG_BOOT_DEVICE_SELECT_MASK = 0x1800;
constexpr u32 MPI_DIAG_BOOT_DEVICE_SELECT_HCDW = 0x0800;
constexpr u32 MPI_HCB_SIZE_HCB_ENABLE = 0x1;
constexpr u32 MPI_WRSEQ_FLUSH_KEY_VALUE = 0x0;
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
constexpr u8 MPI_RPY_DESCRIPT_FLAGS_TYPE_MASK = 0x0F;
constexpr u8 MPI_RPY_DESCRIPT_FLAGS_SCSI_IO_SUCCESS = 0x00;
constexpr u8 MPI_RPY_DESCRIPT_FLAGS_ADDRESS_REPLY = 0x01;

// IOCStatus.
constexpr u16 MPI_IOCSTATUS_MASK = 0x7FFF;
constexpr u16 MPI_IOCSTATUS_FLAG_LOG_INFO_AVAILABLE = 0x8000;
constexpr u16 MPI_IOCSTATUS_SUCCESS = 0x0000;
constexpr u16 MPI_IOCSTATUS_CONFIG_INVALID_PAGE = 0x0022;

// Events.
constexpr u16 MPI_EVENT_EVENT_CHANGE = 0x000A;
constexpr u16 MPI_EVENT_SAS_TOPOLOGY_CHANGE_LIST = 0x001C;
constexpr u16 MPI_EVENT_SAS_ENCL_DEVICE_STATUS_CHANGE = 0x001D;

// Simple 64-bit scatter-gather element flags (top byte of its first dword).
constexpr u32 MPI_SGE_FLAGS_SHIFT = 24;
constexpr u8 MPI_SGE_SINGLE_ELEMENT = 0xD3;  // last element, end of buffer and list, simple, 64-bit
constexpr u8 MPI_SGE_FLAGS_HOST_TO_IOC = 0x04;

// Configuration actions, page types and extended page types.
constexpr u8 MPI_CONFIG_ACTION_PAGE_HEADER = 0x00;
constexpr u8 MPI_CONFIG_ACTION_PAGE_READ_CURRENT = 0x01;
constexpr u8 MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT = 0x02;
constexpr u8 MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM = 0x04;
constexpr u8 MPI_CONFIG_ACTION_PAGE_READ_NVRAM = 0x06;
constexpr u8 MPI_CONFIG_PAGETYPE_IO_UNIT = 0x00;
constexpr u8 MPI_CONFIG_PAGETYPE_IOC = 0x01;
constexpr u8 MPI_CONFIG_PAGETYPE_BIOS = 0x02;
constexpr u8 MPI_CONFIG_PAGETYPE_MANUFACTURING = 0x09;
constexpr u8 MPI_CONFIG_PAGETYPE_EXTENDED = 0x0F;
constexpr u8 MPI_CONFIG_PAGETYPE_MASK = 0x0F;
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
constexpr u32 MPI_EVENT_REPLY_CONTEXT = 24;
constexpr u32 MPI_CONFIG_REQUEST_SIZE = 40;
constexpr u32 MPI_CONFIG_REPLY_HEADER = 20;

struct mpi_config_page_header {
  u8 PageVersion;
  u8 PageLength;  // dwords
  u8 PageNumber;
  u8 PageType;
};

struct mpi_ext_page_header {
  u8 PageVersion;
  u8 PageNumber;
  u8 PageType;
  u16 ExtPageLength;  // dwords
  u8 ExtPageType;
};
