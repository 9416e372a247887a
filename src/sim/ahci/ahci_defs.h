// The AHCI 1.3 register interface, command list, command table, PRD table and
// received-FIS area, as the controller model implements them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zksim::ahci {

// Generic host control (offsets in the ABAR).
constexpr uint32_t kCap = 0x00;
constexpr uint32_t kGhc = 0x04;
constexpr uint32_t kIs = 0x08;
constexpr uint32_t kPi = 0x0C;
constexpr uint32_t kVs = 0x10;
constexpr uint32_t kCccCtl = 0x14;
constexpr uint32_t kCccPorts = 0x18;
constexpr uint32_t kEmLoc = 0x1C;
constexpr uint32_t kEmCtl = 0x20;
constexpr uint32_t kCap2 = 0x24;
constexpr uint32_t kBohc = 0x28;
constexpr uint32_t kPortBase = 0x100;
constexpr uint32_t kPortStride = 0x80;
constexpr int kMaxPorts = 32;
constexpr int kSlots = 32;
constexpr uint64_t kAbarSize = 0x2000;
constexpr uint32_t kVersion = 0x00010300;  // 1.3

// The enclosure-management message buffer: two dwords inside the ABAR,
// past the register blocks of all 32 possible ports.
constexpr uint32_t kEmBuffer = kPortBase + kMaxPorts * kPortStride;
constexpr uint32_t kEmBufferDwords = 2;

// CAP.
constexpr uint32_t kCapS64a = 1u << 31;
constexpr uint32_t kCapSncq = 1u << 30;
constexpr uint32_t kCapSalp = 1u << 26;
constexpr uint32_t kCapSal = 1u << 25;
constexpr uint32_t kCapSclo = 1u << 24;
constexpr uint32_t kCapIssGen3 = 3u << 20;
constexpr uint32_t kCapSsc = 1u << 14;
constexpr uint32_t kCapPsc = 1u << 13;
constexpr uint32_t kCapNcs32 = 31u << 8;
constexpr uint32_t kCapEms = 1u << 6;
constexpr uint32_t kCapSxs = 1u << 5;

// GHC.
constexpr uint32_t kGhcHr = 1u << 0;
constexpr uint32_t kGhcIe = 1u << 1;
constexpr uint32_t kGhcAe = 1u << 31;

// EM_CTL.
constexpr uint32_t kEmCtlMr = 1u << 0;
constexpr uint32_t kEmCtlTm = 1u << 8;
constexpr uint32_t kEmCtlRst = 1u << 9;
constexpr uint32_t kEmSuppLed = 1u << 16;
constexpr uint32_t kEmAttrXmt = 1u << 25;
constexpr uint32_t kEmAttrAlhd = 1u << 26;

// Port registers (offsets in the port's block).
constexpr uint32_t kPxClb = 0x00;
constexpr uint32_t kPxClbu = 0x04;
constexpr uint32_t kPxFb = 0x08;
constexpr uint32_t kPxFbu = 0x0C;
constexpr uint32_t kPxIs = 0x10;
constexpr uint32_t kPxIe = 0x14;
constexpr uint32_t kPxCmd = 0x18;
constexpr uint32_t kPxTfd = 0x20;
constexpr uint32_t kPxSig = 0x24;
constexpr uint32_t kPxSsts = 0x28;
constexpr uint32_t kPxSctl = 0x2C;
constexpr uint32_t kPxSerr = 0x30;
constexpr uint32_t kPxSact = 0x34;
constexpr uint32_t kPxCi = 0x38;

// PxIS / PxIE.
constexpr uint32_t kIsDhrs = 1u << 0;
constexpr uint32_t kIsPss = 1u << 1;
constexpr uint32_t kIsDss = 1u << 2;
constexpr uint32_t kIsSdbs = 1u << 3;
constexpr uint32_t kIsUfs = 1u << 4;
constexpr uint32_t kIsDps = 1u << 5;
constexpr uint32_t kIsPcs = 1u << 6;
constexpr uint32_t kIsDmps = 1u << 7;
constexpr uint32_t kIsPrcs = 1u << 22;
constexpr uint32_t kIsIpms = 1u << 23;
constexpr uint32_t kIsOfs = 1u << 24;
constexpr uint32_t kIsInfs = 1u << 26;
constexpr uint32_t kIsIfs = 1u << 27;
constexpr uint32_t kIsHbds = 1u << 28;
constexpr uint32_t kIsHbfs = 1u << 29;
constexpr uint32_t kIsTfes = 1u << 30;
constexpr uint32_t kIsCpds = 1u << 31;
constexpr uint32_t kIsValid = 0xFDC000FF;

// PxCMD.
constexpr uint32_t kCmdSt = 1u << 0;
constexpr uint32_t kCmdSud = 1u << 1;
constexpr uint32_t kCmdPod = 1u << 2;
constexpr uint32_t kCmdClo = 1u << 3;
constexpr uint32_t kCmdFre = 1u << 4;
constexpr uint32_t kCmdCcsShift = 8;
constexpr uint32_t kCmdFr = 1u << 14;
constexpr uint32_t kCmdCr = 1u << 15;
constexpr uint32_t kCmdHpcp = 1u << 18;
constexpr uint32_t kCmdEsp = 1u << 21;
constexpr uint32_t kCmdApste = 1u << 23;
constexpr uint32_t kCmdAtapi = 1u << 24;
constexpr uint32_t kCmdDlae = 1u << 25;
constexpr uint32_t kCmdAlpe = 1u << 26;
constexpr uint32_t kCmdAsp = 1u << 27;
// Bits software keeps as written (the rest are state or capabilities).
constexpr uint32_t kCmdStored = kCmdApste | kCmdAtapi | kCmdDlae | kCmdAlpe | kCmdAsp;

// PxTFD / PxSSTS / PxSCTL / PxSERR.
constexpr uint8_t kTfdNoDevice = 0x7F;
constexpr uint32_t kDetNone = 0, kDetPresent = 1, kDetUp = 3, kDetOffline = 4;
constexpr uint32_t kSerrDiagN = 1u << 16;  // PhyRdy changed
constexpr uint32_t kSerrDiagX = 1u << 26;  // device presence changed (COMINIT received)

// FIS types and the received-FIS area (256 bytes).
constexpr uint8_t kFisRegH2D = 0x27;
constexpr uint8_t kFisRegD2H = 0x34;
constexpr uint8_t kFisDmaSetup = 0x41;
constexpr uint8_t kFisPioSetup = 0x5F;
constexpr uint8_t kFisSetDeviceBits = 0xA1;
constexpr uint32_t kRxDmaSetup = 0x00;
constexpr uint32_t kRxPioSetup = 0x20;
constexpr uint32_t kRxRegister = 0x40;
constexpr uint32_t kRxSetDeviceBits = 0x58;
constexpr uint32_t kRxFisSize = 256;

// Command list: 32 headers.
struct CommandHeader {
  uint32_t dw0;    // 4:0 CFL (dwords), 5 A (ATAPI), 6 W (write), 31:16 PRDTL
  uint32_t prdbc;  // bytes transferred, written by the HBA
  uint32_t ctba;   // command table, 128-byte aligned
  uint32_t ctbau;
  uint32_t reserved[4];
};
static_assert(sizeof(CommandHeader) == 32);
static_assert(offsetof(CommandHeader, ctba) == 8);
constexpr uint32_t kHeaderAtapi = 1u << 5;
constexpr uint32_t kHeaderWrite = 1u << 6;

// Command table: the command FIS, the ATAPI command, then the PRD table.
constexpr uint32_t kCtCfis = 0x00;
constexpr uint32_t kCtAcmd = 0x40;
constexpr uint32_t kCtPrdt = 0x80;
struct Prd {
  uint32_t dba;  // bit 0 must be 0
  uint32_t dbau;
  uint32_t reserved;
  uint32_t dbc;  // 21:0 byte count - 1 (bit 0 set: even count), 31 interrupt on completion
};
static_assert(sizeof(Prd) == 16);
static_assert(offsetof(Prd, dbc) == 12);
constexpr uint32_t kPrdDbcMask = 0x3FFFFF;
constexpr uint32_t kPrdInterrupt = 1u << 31;

// LED message (enclosure management): header dword, then HBA information in
// bits 7:0 (port in 4:0), port-multiplier information 15:8, LED value 31:16.
constexpr uint8_t kEmTypeLed = 0;
constexpr uint8_t kEmLedMessageSize = 4;

}  // namespace zksim::ahci
