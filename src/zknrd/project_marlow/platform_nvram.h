// The platform (bootstrap) non-volatile memory as the firmware reads it: a
// 2048-byte device written at manufacture and reached over I2C (handle 1).
// The firmware never writes it, and nothing read from it is cached: every
// query reads the device again.
//
// Device layout (byte offsets):
//   54        bootloader revision
//   256-2047  platform area (what the console dump shows)
//   264       first table of the table chain
//   300       the read-only table; its byte 5 bit 0 says the chain carries a checksum
//   311       platform NVRAM format revision (read-only table byte 11)
//   312       platform NVRAM revision (read-only table byte 12)
//
// Every table begins with its length in 4-byte words (header included) and
// its id; the next table begins length x 4 bytes later. A length of 0 ends
// the chain, and so does the end of the device. When the read-only table says
// so, the byte after the zero length makes the 8-bit sum of every byte from
// the read-only table's start through that byte 0; testTableChecksum checks
// it, the table lookups do not (they only stay inside the bytes read). Table
// 2 is the SAS adapter's miscellaneous control table; its byte 25 is the
// control value.
#pragma once

#include "kernel/types.h"  // also offsetof

constexpr u32 PNVRAM_SIZE = 2048;
constexpr u32 PNVRAM_BOOTLOADER_REV_OFFSET = 54;
constexpr u32 PNVRAM_PLATFORM_AREA_OFFSET = 256;
constexpr u32 PNVRAM_PLATFORM_AREA_SIZE = PNVRAM_SIZE - PNVRAM_PLATFORM_AREA_OFFSET;
constexpr u32 PNVRAM_TABLE_CHAIN_OFFSET = 264;
constexpr u32 PNVRAM_RO_TABLE_OFFSET = 300;
constexpr u32 PNVRAM_RO_TABLE_FLAGS_BYTE = 5;
constexpr u8 PNVRAM_RO_FLAG_CHECKSUM_VALID = 0x01;
constexpr u32 PNVRAM_FORMAT_REV_OFFSET = 311;
constexpr u32 PNVRAM_REV_OFFSET = 312;

constexpr u32 PNVRAM_TABLE_HEADER_SIZE = 2;  // length in words, id
constexpr u8 PNVRAM_TABLE_MPI_MISC_CTRL = 2;
constexpr u32 PNVRAM_MPI_MISC_CTRL_BYTE = 25;

constexpr u32 PLATFORM_ID = 255;

// findNvramTableWithId: no such table.
constexpr u32 PNVRAM_TABLE_NOT_FOUND = 0xFFFFFFFFu;

// Statuses of readNvramTableById.
enum pnvram_table_status : u32 {
  PNVRAM_TABLE_OK = 0,                // found and copied whole
  PNVRAM_TABLE_ABSENT = 1,            // no table with that id
  PNVRAM_TABLE_BAD_ARG = 0xFFFFFFFFu, // null buffer, size 0, or no memory for the copy
  PNVRAM_TABLE_READ_FAILED = 0xFFFFFFFEu,  // short read
  PNVRAM_TABLE_CUT = 0xFFFFFFFDu,     // the table is longer than size: its first size bytes copied
};

// The loss-factor record that print_lf_serial_debug shows; its bytes are
// printed, not interpreted.
struct nvram_lf_record {
  u8 dis;
  u8 lf;
  u8 sl_sas;
  u8 sl_sata;
  u8 lfv;
  u8 pbp;
  u8 port_a[8][3];
  u8 port_b[8][3];
  u8 spare[2];
  u32 port_words[8][4];
};
static_assert(offsetof(nvram_lf_record, port_a) == 6);
static_assert(offsetof(nvram_lf_record, port_b) == 30);
static_assert(offsetof(nvram_lf_record, spare) == 54);
static_assert(offsetof(nvram_lf_record, port_words) == 56);
static_assert(sizeof(nvram_lf_record) == 184);

extern u32 nvram_fail_codes;  // nothing sets it
extern u8 lf_debug_enabled;   // extra prints in testTableChecksum and updateBootstrapNvram
extern u8 cldtble_ver;
extern u8 cldtble_fmt_rev;
extern u32 lf_debug_results;

u32 getPlatformId(void);
// Each reads one byte of the device; 0 when the read fails.
u8 getBootloaderRev(void);
u8 getPlatformNvramFormatRev(void);
u8 getPlatformNvramRev(void);
// Bit 0 of the read-only table's flags byte; 0 when the read fails.
u8 roTableSupportsChecksums(void);

// The 8-bit sum of a table chain from its first table through the byte after
// its zero-length end (0: intact). With a null table it reads the platform
// area and checks the chain from the read-only table; otherwise it walks the
// caller's image of `length` bytes. 0 when the read-only table's checksum bit
// is clear (nothing to check); 0xFF when the chain cannot be checked (failed
// read, no memory, no end within the bytes).
[[nodiscard]] u8 testTableChecksum(const u8* table, u32 length);

// The device offset of the first table with this id, or PNVRAM_TABLE_NOT_FOUND.
[[nodiscard]] u32 findNvramTableWithId(u8 id);
// Copies the first min(table length, size) bytes of the table with this id;
// a pnvram_table_status. The table's device offset goes to *offset when given.
[[nodiscard]] u32 readNvramTableById(void* buffer, u32 size, u8 id, u32* offset);

// Byte 25 of table 2; 0 when there is no such table or it is too short.
u8 get_MPI_misc_ctrl(void);

// Prints the platform area on the console; the number of bytes read.
u32 dumpBootNvramToSerial(void);

// 8-bit sum of the bytes; 0 for a null pointer or length 0.
u8 calculateChecksum(const void* bytes, u32 length);

u32 getNvramFailCodes(void);
u32 platform_is_flashable(void);
u32 get_nvram_lfs(void);
void process_nvram_loss_factors(void);
void check_nvram_loss_factors(void);
// The device is never written: prints why and returns 1.
u32 updateBootstrapNvram(void);
// 2 when nvram_fail_codes is non-zero, else 3.
u32 bootstrapUpdateFromEmbedded(void);
void print_lf_serial_debug(const nvram_lf_record* record);
