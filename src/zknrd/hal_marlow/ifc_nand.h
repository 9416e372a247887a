// The cache module's flash controller (IFC) and its two NAND devices (CE1,
// CE2): register access, flash commands, device reset and identification,
// timing tuning, the bad-block table with its replacement sectors, the
// preparation for backup and restore, restore monitoring and the erase of
// every good block.
//
// Flash layout: 4096 blocks per device, 64 pages of 4096 bytes a block, the
// factory bad-block marker in the first spare byte (column 4096) of a
// block's first page (0: bad). A sector is blocks 2n and 2n + 1 on both
// devices; the module's memory is backed up to sectors 0-511 (blocks
// 0-1023), and a bad sector there is replaced by one from sector 512 up
// (blocks 1024 and up). The primary bad-block table lives on CE1 in the
// first good block from 4095 down to 4080, the secondary from 4079 down to
// 4064; the timing training data of each device in the first good block
// from 4063 down to 4048.
//
// Everything here runs from a task or a host-side command without the
// global lock: commands poll the controller with busy waits.
#pragma once

#include "kernel/types.h"

// Results.
constexpr u32 IFC_OK = 0;
constexpr u32 IFC_ERR_READY_TIMEOUT = 0xE0000002;
constexpr u32 IFC_ERR_COMMAND_TIMEOUT = 0xE0000003;
constexpr u32 IFC_ERR_TOO_MANY_BAD = 0xE0000008;
constexpr u32 IFC_ERR_NO_BBT = 0xE000000A;
constexpr u32 IFC_ERR_FLASH = 0xE0000100;      // a device answered with its fail bit (low byte: its status)
constexpr u32 IFC_ERR_NO_DEVICE = 0xE0000011;  // reset or identification failed
constexpr u32 IFC_ERR_NO_MODULE = 0xE0000012;

// Registers (offsets in the IFC window).
constexpr u32 IFC_CONTROL = 0x000, IFC_ADDRESS = 0x004, IFC_COLUMN = 0x008, IFC_COMMAND = 0x00C,
              IFC_LENGTH = 0x010, IFC_TRANSFER = 0x014, IFC_EVENT = 0x01C, IFC_ACCESS = 0x02C, IFC_TIMING = 0x030,
              IFC_DQS_CE1 = 0x034, IFC_DQS_CE2 = 0x038, IFC_WRITE_DELAY = 0x03C, IFC_SDRAM_START = 0x040,
              IFC_SDRAM_SIZE = 0x044, IFC_SPARE_FIRST = 0x048, IFC_SPARE_COUNT = 0x04C, IFC_STATUS_BLOCKS = 0x050,
              IFC_STATUS = 0x104, IFC_NVSTAT = 0x108, IFC_IFCSTAT = 0x10C, IFC_UNCORRECTABLE = 0x110,
              IFC_CORRECTABLE = 0x114, IFC_PORT = 0x300, IFC_PORT_POS = 0x304, IFC_CAM = 0x400;
constexpr u32 IFC_WINDOW_OFFSET = 0x4000;
constexpr u32 IFC_CE2 = 0x40000000;

// Geometry.
constexpr u32 FLASH_BLOCKS = 4096;
constexpr u32 FLASH_PAGES_PER_BLOCK = 64;
constexpr u32 FLASH_PAGE_SIZE = 4096;
constexpr u32 FLASH_MARKER_COLUMN = 4096;
constexpr u32 FLASH_DATA_SECTORS = 512;
constexpr u32 FLASH_REPLACEMENT_SECTOR = 512;  // blocks 1024 and up
constexpr u32 BBT_ENTRIES = 448;

// The bad-block table page.
struct bad_block_table {
  u32 bad[BBT_ENTRIES];          // bit 0 empty, bit 2 CE2, bits 4-15 block
  u32 replacement[BBT_ENTRIES];  // bit 0 empty, bits 5-15 bad sector, bits 21-31 replacement
  u8 ones1[256];
  char signature[4];             // "FEN0" primary, "FEN1" secondary
  u32 version;                   // 1
  u32 ones2;
  char rev[4];                   // "REV" and 1
  u8 ones3[240];
};
static_assert(sizeof(bad_block_table) == 4096);

extern u8* g_fenbar;
extern u32 SYNCMODE;
extern bad_block_table g_bbt1, g_bbt2;
extern bad_block_table* g_bbt;
extern u32 g_bbt1_block, g_bbt2_block, g_bbt_block;
extern u8 replacementUsed[BBT_ENTRIES];

// Register access.
u8 ReadIFCbyte(u32 offset);
void WriteIFCbyte(u32 offset, u8 value);
u32 ReadIFC(u32 offset);
void WriteIFC(u32 offset, u32 value);
u32 ReadGPIO(u32 offset);
void WriteGPIO(u32 offset, u32 value);
u32 ReadCorrin(u32 offset);
void WriteCorrin(u32 offset, u32 value);

// Command layer. Addresses: (block << 6 | page), with IFC_CE2 for CE2.
u32 IFCPoll(u32 reg, u32 mask, u32 timeout_ticks, u32 error);
u32 IFCCommand(u32 command, u32 address_cycles, u32 length, u32 address, u32 column);
u32 ReadFlashStatus(u32 address, u8* status);
u32 ReadFlashStatusSync(u32 address, u8* status);
u32 ReadFlashByte(u32 address, u32 column, u8* value);
u32 ReadFlashPage(u32 address, void* buffer, u32 length);
u32 WriteFlashPage(u32 address, const void* buffer, u32 length);
u32 EraseBlock(u32 address);
u32 EraseBlockNoSync(u32 address);
u32 EraseSector(u32 sector);
u32 flash_block_address(u32 block, u32 device);

// Table layer (device 0 CE1, 1 CE2).
u32 CheckBlockStatus(const bad_block_table* table, u32 block, u32 device);
u32 IsSectorGood(const bad_block_table* table, u32 sector);
u32 AddBadBlock(bad_block_table* table, u32 block, u32 device);
u32 AddBadBlockWithReplacement(bad_block_table* table, u32 block, u32 device);
u32 AddBadSector(bad_block_table* table, u32 sector);
void RebuildReplacementTableFromBBT(const bad_block_table* table);
u32 DoesBadBlockTableExist(void);
u32 BuildBadBlockTable(void);
u32 WritePrimaryBBT(void);
u32 WriteSecondaryBBT(void);
void DumpBadBlocks(const bad_block_table* table);
void init_bad_block_table(bad_block_table* table, const char* signature);

// Controller set-up.
u32 ResetFlashDeviceAndReadID(void);
u32 ReadParametersAndSetupTimingRegisters(void);
u32 SwitchToSyncMode(void);
u32 TuneDQSDelay(void);
u32 TestDQSDelay(u32 device, u32 block, u32 delay);
void SetDQSDelay(u32 device, u32 delay);
u32 WriteDQSDelayData(u32 device, u32 block);
u32 TuneFlashWriteDelay(void);
u32 TestFlashWriteDelay(u32 delay);
void SetFlashWriteDelay(u32 delay);
u32 PowerUpInit1(void);
u32 PowerUpInit2(void);
u32 init_flash_controller(void);
void ProgramIFCRegisters(void);
void ProgramCAMfromBadBlockTable(void);
void ProgramIFCSDRAMaddresses(void);
void ProgramIFCSpareBlocks(void);
u32 ProgramIFCBackupStatusBlock(void);
void SetupIFCEnableBit(void);
u32 SetupFenwickForIFCAccess(void);
void DumpIFC(void);
extern u32 g_training_block[2];

// Backup and restore.
u32 PrepareForBackup(void);
void EnableBackup(void);
u32 prepare_flash_controller_for_preservation(void);
void PerformRestore(void);
u32 WaitForRestore(void);
u32 ReadBackupStatusBlock(void);
u32 prepare_flash_controller_for_restoration(void);
u32 EraseAllGoodBlocks(void);
u32 erase_flash(void);

// The backup status block the controller writes after a backup (page 0 of
// the sector's first CE1 block).
struct backup_status_block {
  char signature[4];  // "BSTB"
  u32 new_bad_count;
  u32 new_bad[64];    // block addresses as flash_block_address gives them
  u32 uncorrectable;
};
constexpr u32 BACKUP_STATUS_LOCATIONS = 4;
extern u32 g_status_sector[BACKUP_STATUS_LOCATIONS];
