// The chipset's AHCI 1.3 interface as the adapter programs it: register
// offsets and bits, the command header, the command table with its PRD
// table, the Register FISes, the NCQ error log page and the enclosure
// management LED message. Layouts only; no state.
#pragma once

#include <cstddef>

#include "kernel/types.h"

// ---------------------------------------------------------------------------
// Generic host control (offsets in the register block)

constexpr u32 AHCI_CAP = 0x00;
constexpr u32 AHCI_GHC = 0x04;
constexpr u32 AHCI_IS = 0x08;
constexpr u32 AHCI_PI = 0x0C;
constexpr u32 AHCI_VS = 0x10;
constexpr u32 AHCI_CCC_CTL = 0x14;
constexpr u32 AHCI_CCC_PORTS = 0x18;
constexpr u32 AHCI_EM_LOC = 0x1C;
constexpr u32 AHCI_EM_CTL = 0x20;

constexpr u32 AHCI_CAP_EMS = 1u << 6;    // enclosure management supported
constexpr u32 AHCI_CAP_SALP = 1u << 26;  // aggressive link power management supported

constexpr u32 AHCI_GHC_AE = 0x80000000u;  // AHCI mode
constexpr u32 AHCI_GHC_IE = 0x00000002u;  // interrupts on
constexpr u32 AHCI_GHC_INTERRUPTS_ON = AHCI_GHC_AE | AHCI_GHC_IE;
constexpr u32 AHCI_GHC_INTERRUPTS_OFF = AHCI_GHC_AE;

constexpr u32 AHCI_EM_CTL_TM = 0x100;         // transmit message; the HBA clears it when sent
constexpr u32 AHCI_EM_CTL_INIT = 0x04000000u;
constexpr u32 AHCI_EM_LOC_SZ_LED = 2;         // dwords of an LED message

// ---------------------------------------------------------------------------
// Port registers (offsets in a port's block at 0x100 + 0x80 x port)

constexpr u32 AHCI_PORT_BASE = 0x100;
constexpr u32 AHCI_PORT_STRIDE = 0x80;
constexpr u32 AHCI_PxCLB = 0x00;
constexpr u32 AHCI_PxCLBU = 0x04;
constexpr u32 AHCI_PxFB = 0x08;
constexpr u32 AHCI_PxFBU = 0x0C;
constexpr u32 AHCI_PxIS = 0x10;
constexpr u32 AHCI_PxIE = 0x14;
constexpr u32 AHCI_PxCMD = 0x18;
constexpr u32 AHCI_PxTFD = 0x20;
constexpr u32 AHCI_PxSIG = 0x24;
constexpr u32 AHCI_PxSSTS = 0x28;
constexpr u32 AHCI_PxSCTL = 0x2C;
constexpr u32 AHCI_PxSERR = 0x30;
constexpr u32 AHCI_PxSACT = 0x34;
constexpr u32 AHCI_PxCI = 0x38;

// PxIS / PxIE.
constexpr u32 AHCI_PxIS_DHRS = 1u << 0;
constexpr u32 AHCI_PxIS_PCS = 1u << 6;     // port connect change (PxSERR.DIAG.X)
constexpr u32 AHCI_PxIS_PRCS = 1u << 22;   // PhyRdy change (PxSERR.DIAG.N)
constexpr u32 AHCI_PxIS_OFS = 1u << 24;    // interface overflow
constexpr u32 AHCI_PxIS_TFES = 1u << 30;   // task file error: the device failed the command
constexpr u32 AHCI_PxIS_ERRORS = 0x7D800000u;
constexpr u32 AHCI_PxIS_FATAL = 0x78000000u;   // task file, host bus fatal, host bus data, interface fatal
constexpr u32 AHCI_PxIS_COMPLETIONS = 0x1Fu;
constexpr u32 AHCI_PxIS_PRESENCE = 0x804000E0u;
constexpr u32 AHCI_PxIS_CLEAR_ERRORS_AND_COMPLETIONS = 0x7D80001Fu;
// Task file error, host bus fatal, host bus data, interface fatal and
// non-fatal, overflow, PhyRdy change, port connect change, and the
// device-to-host register, PIO setup, DMA setup and set-device-bits
// completions.
constexpr u32 AHCI_PxIE_ENABLED = 0x7D40004Fu;

// PxCMD.
constexpr u32 AHCI_PxCMD_ST = 1u << 0;
constexpr u32 AHCI_PxCMD_FRE = 1u << 4;
constexpr u32 AHCI_PxCMD_CCS_SHIFT = 8;
constexpr u32 AHCI_PxCMD_CCS_MASK = 0x1F;
constexpr u32 AHCI_PxCMD_FR = 1u << 14;
constexpr u32 AHCI_PxCMD_CR = 1u << 15;
constexpr u32 AHCI_PxCMD_HPCP = 1u << 18;  // hot-plug capable
constexpr u32 AHCI_PxCMD_ESP = 1u << 21;   // external port
constexpr u32 AHCI_PxCMD_ALPE = 1u << 26;
constexpr u32 AHCI_PxCMD_RUNNING = AHCI_PxCMD_CR | AHCI_PxCMD_FR | AHCI_PxCMD_FRE | AHCI_PxCMD_ST;  // 0xC011

// PxTFD status.
constexpr u32 AHCI_TFD_ERR = 0x01;
constexpr u32 AHCI_TFD_DRQ = 0x08;
constexpr u32 AHCI_TFD_DF = 0x20;
constexpr u32 AHCI_TFD_BSY = 0x80;
constexpr u32 AHCI_TFD_BUSY = AHCI_TFD_BSY | AHCI_TFD_DRQ;

// PxSSTS / PxSCTL / PxSERR.
constexpr u32 AHCI_SSTS_DET_MASK = 0x0F;
constexpr u32 AHCI_SSTS_DET_PRESENT = 0x01;  // bit 0: a device is there
constexpr u32 AHCI_SSTS_DET_ESTABLISHED = 3; // device present and phy communication up
constexpr u32 AHCI_SSTS_SPD_SHIFT = 4;
constexpr u32 AHCI_SCTL_DET_MASK = 0x0F;
constexpr u32 AHCI_SCTL_DET_COMRESET = 1;
constexpr u32 AHCI_SCTL_IPM_MASK = 0xF00;
constexpr u32 AHCI_SCTL_IPM_NO_PARTIAL_SLUMBER = 0x300;
constexpr u32 AHCI_SERR_DIAG_N = 0x00010000u;
constexpr u32 AHCI_SERR_DIAG_X = 0x04000000u;
// The presence changes (PhyRdy changed, device exchanged), which the port
// interrupt reports.
constexpr u32 AHCI_SERR_PRESENCE = AHCI_SERR_DIAG_N | AHCI_SERR_DIAG_X;
constexpr u32 AHCI_ALL_ONES = 0xFFFFFFFFu;

// Link-rate codes the drive-adapter layer takes for SATA 1.5, 3 and 6 Gb/s.
constexpr u8 AHCI_LINK_RATE_1_5 = 8;
constexpr u8 AHCI_LINK_RATE_3 = 9;
constexpr u8 AHCI_LINK_RATE_6 = 10;

// ---------------------------------------------------------------------------
// Command list and command table

constexpr u32 AHCI_MAX_PORTS = 32;
constexpr u32 AHCI_SLOTS = 32;

struct AHCI_COMMAND_HEADER {
  u32 DW0;    // 4:0 command FIS length in dwords, 5 ATAPI, 6 write, 31:16 PRD entries
  u32 PRDBC;  // bytes moved, written by the HBA
  u32 CTBA;   // command table, 128-byte aligned
  u32 CTBAU;
  u32 reserved[4];
};
static_assert(sizeof(AHCI_COMMAND_HEADER) == 32);
static_assert(offsetof(AHCI_COMMAND_HEADER, CTBA) == 8);
constexpr u32 AHCI_CFL_H2D = 5;  // a Register Host-to-Device FIS is 5 dwords
constexpr u32 AHCI_HEADER_ATAPI = 1u << 5;
constexpr u32 AHCI_HEADER_WRITE = 1u << 6;
constexpr u32 AHCI_HEADER_PRDTL_SHIFT = 16;
constexpr u32 AHCI_COMMAND_LIST_BYTES = AHCI_SLOTS * sizeof(AHCI_COMMAND_HEADER);  // 1024

struct AHCI_PRD {
  u32 DBA;
  u32 DBAU;
  u32 reserved;
  u32 DBC;  // 21:0 byte count - 1
};
static_assert(sizeof(AHCI_PRD) == 16);
constexpr u32 AHCI_PRD_MAX_BYTES = 0x400000;  // the 22-bit count holds at most 4 MiB
constexpr u32 AHCI_PRD_DBC_MASK = 0x3FFFFF;
// A PRD address above this is beyond what the PRD's high word may carry.
constexpr u32 AHCI_PRD_HIGH_LIMIT = 0x100;

constexpr u32 AHCI_MAX_PRD = 33;
constexpr u32 AHCI_DATA_BUFFER_BYTES = 512;

// A command table, where a command record's first 128-byte boundary lies:
// the command FIS, the ATAPI command, the PRD table and, at 0x300, the
// buffer for data the adapter consumes itself.
struct AHCI_COMMAND_TABLE {
  u8 CFIS[64];
  u8 ACMD[16];
  u8 reserved[48];
  AHCI_PRD PRDT[AHCI_MAX_PRD];
  u8 pad[0x300 - 0x80 - AHCI_MAX_PRD * sizeof(AHCI_PRD)];
  u8 Data[AHCI_DATA_BUFFER_BYTES];
};
static_assert(offsetof(AHCI_COMMAND_TABLE, ACMD) == 0x40);
static_assert(offsetof(AHCI_COMMAND_TABLE, PRDT) == 0x80);
static_assert(offsetof(AHCI_COMMAND_TABLE, Data) == 0x300);
static_assert(sizeof(AHCI_COMMAND_TABLE) == 0x500);
constexpr u32 AHCI_TABLE_ALIGN = 128;

// The command records: 1024 of 1408 bytes in one DMA block; each holds a
// whole command table at its first 128-byte boundary.
constexpr u32 AHCI_COMMAND_RECORD_SIZE = 1408;
constexpr u32 AHCI_COMMAND_RECORDS = 1024;
constexpr u32 AHCI_COMMAND_RECORD_BLOCK = AHCI_COMMAND_RECORD_SIZE * AHCI_COMMAND_RECORDS;  // 1,441,792
static_assert(sizeof(AHCI_COMMAND_TABLE) + AHCI_TABLE_ALIGN - 1 <= AHCI_COMMAND_RECORD_SIZE);

// The DMA area: per implemented port a command list (1 KiB, 1 KiB aligned)
// and a received-FIS area (256 bytes).
constexpr u32 AHCI_PORT_DMA_BYTES = 2304;
constexpr u32 AHCI_RECEIVED_FIS_BYTES = 256;
constexpr u32 AHCI_DMA_ALIGN = 1024;
constexpr u32 AHCI_RFIS_D2H = 0x40;  // the Device-to-Host Register FIS in the received-FIS area

// ---------------------------------------------------------------------------
// FISes

constexpr u8 AHCI_FIS_REG_H2D = 0x27;
constexpr u8 AHCI_FIS_REG_D2H = 0x34;
constexpr u8 AHCI_FIS_COMMAND = 0x80;  // H2D byte 1: the FIS carries a command

struct AHCI_H2D_FIS {
  u8 Type;
  u8 Flags;  // bit 7: command
  u8 Command;
  u8 Features;
  u8 LBALow;   // LBA 7:0
  u8 LBAMid;   // LBA 15:8
  u8 LBAHigh;  // LBA 23:16
  u8 Device;
  u8 LBALowExp;   // LBA 31:24
  u8 LBAMidExp;   // LBA 39:32
  u8 LBAHighExp;  // LBA 47:40
  u8 FeaturesExp;
  u8 Count;
  u8 CountExp;
  u8 reserved14;
  u8 Control;
  u8 reserved16[4];
};
static_assert(sizeof(AHCI_H2D_FIS) == 20);
static_assert(offsetof(AHCI_H2D_FIS, Device) == 7);
static_assert(offsetof(AHCI_H2D_FIS, Count) == 12);

struct AHCI_D2H_FIS {
  u8 Type;
  u8 Flags;
  u8 Status;
  u8 Error;
  u8 LBALow;
  u8 LBAMid;
  u8 LBAHigh;
  u8 Device;
  u8 LBALowExp;
  u8 LBAMidExp;
  u8 LBAHighExp;
  u8 reserved11;
  u8 Count;
  u8 CountExp;
  u8 reserved14[6];
};
static_assert(sizeof(AHCI_D2H_FIS) == 20);
static_assert(offsetof(AHCI_D2H_FIS, LBALowExp) == 8);

// The LBA mid and high registers of a packet device's signature.
constexpr u8 AHCI_ATAPI_LBA_MID = 0x14;
constexpr u8 AHCI_ATAPI_LBA_HIGH = 0xEB;

// The NCQ command error log (log page 10h), as READ LOG EXT returns it.
struct AHCI_NCQ_ERROR_LOG {
  u8 TagByte;  // bit 7 NQ (a non-queued command caused the error), 4:0 the failed tag
  u8 reserved1;
  u8 Status;
  u8 Error;
  u8 LBA_7_0;
  u8 LBA_15_8;
  u8 LBA_23_16;
  u8 Device;
  u8 LBA_31_24;
  u8 LBA_39_32;
  u8 LBA_47_40;
  u8 reserved11;
  u8 Count_7_0;
  u8 Count_15_8;
  u8 reserved14[497];
  u8 Checksum;
};
static_assert(sizeof(AHCI_NCQ_ERROR_LOG) == 512);
static_assert(offsetof(AHCI_NCQ_ERROR_LOG, LBA_31_24) == 8);
constexpr u8 AHCI_NCQ_LOG_NQ = 0x80;
constexpr u8 AHCI_NCQ_LOG_TAG_MASK = 0x1F;
constexpr u8 AHCI_LOG_NCQ_ERROR = 0x10;

// ---------------------------------------------------------------------------
// Enclosure management LED message

struct AHCI_LED_MESSAGE {
  u8 reserved;
  u8 MessageSize;  // 4
  u8 DataSize;     // 0
  u8 MessageType;  // 0 = LED
  u16 HbaInfo;     // bits 4:0 the port
  u16 LedValue;    // 8:6 fault, 5:3 locate, 2:0 activity
};
static_assert(sizeof(AHCI_LED_MESSAGE) == 8);
static_assert(sizeof(AHCI_LED_MESSAGE) == AHCI_EM_LOC_SZ_LED * 4);
constexpr u16 AHCI_LED_FAULT = 1u << 6;
constexpr u16 AHCI_LED_LOCATE = 1u << 3;
