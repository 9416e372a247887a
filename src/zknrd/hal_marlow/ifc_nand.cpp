// The flash controller's NAND driver and the bad-block tables.
#include "core/wire.h"
#include "hal_marlow/ifc_nand.h"

#include "cli/uart.h"
#include "halapi/fenwick_regs.h"
#include "kernel/io.h"
#include "kernel/sched.h"
#include "kernel/vmk.h"

// Drives two NAND devices through a memory-mapped controller, keeps the list of their bad blocks,
// and runs the controller's backup and restore. init_flash_controller maps the registers first;
// PowerUpInit1 then resets the devices and loads or builds the bad-block table, and PowerUpInit2
// tunes the delays, programs the replacement map and sets the enable bit. Flash operations go
// through IFCCommand, which polls for the end of each, with data passed through a port. g_bbt,
// replacementUsed and g_status_sector are shared between these steps without a lock here, so
// callers must not overlap.
u8* g_fenbar;
// IFCCommand ORs this into each command word. PowerUpInit1 puts this value back when it finds one
// that it doesn't accept.
u32 SYNCMODE = 0x280000;
bad_block_table g_bbt1, g_bbt2;
// The copy that lookups and additions work on. It is g_bbt2 when only the backup's signature was
// valid, and write_table then fills g_bbt1 from it.
bad_block_table* g_bbt = &g_bbt1;
u32 g_bbt1_block, g_bbt2_block, g_bbt_block;
// Entry i stands for sector FLASH_REPLACEMENT_SECTOR + i. The flash doesn't hold this array; it is
// derived again from the replacement entries of a loaded table.
u8 replacementUsed[BBT_ENTRIES];
// Set by TuneDQSDelay and used by the write-delay test, which therefore has to come later.
u32 g_training_block[2];
u32 g_status_sector[BACKUP_STATUS_LOCATIONS];

namespace {

constexpr u32 kTickUs = 10000;
// Counted in steps of kTickUs: 1000 ticks are about 10 seconds, and the restore's 6000 about a
// minute.
constexpr u32 kCommandTicks = 1000;
constexpr u32 kRestoreTicks = 6000;
constexpr u32 kEventDone = 0x4;
constexpr u32 kReady = 0x10;
constexpr u32 kGo = 0x1000000;
constexpr u8 kStatusFail = 0x01, kStatusReady = 0x40;
// Each copy of the table has 16 blocks to choose from, searched from the top down. The ranges
// don't overlap, so erasing a block for one copy leaves the other in place.
constexpr u32 kPrimaryTop = 4095, kPrimaryBottom = 4080, kSecondaryTop = 4079, kSecondaryBottom = 4064;
constexpr u32 kTrainingTop = 4063, kTrainingBottom = 4048;
constexpr u32 kDqsSteps = 64, kWriteDelaySteps = 32;
// Each delay is tried on the first 512 bytes of a training page.
constexpr u32 kTrainingBytes = 512;
constexpr u32 kTableBody = 3840;  // entries and fill before the signature

// ONFI command codes.
constexpr u32 ONFI_RESET = 0xFF, ONFI_READ_ID = 0x90, ONFI_PARAMETERS = 0xEC, ONFI_STATUS = 0x70,
              ONFI_SET_FEATURES = 0xEF, ONFI_ERASE = 0x60, ONFI_PROGRAM = 0x80, ONFI_READ = 0x00;
constexpr u32 kRowCycles = 3, kFullCycles = 5, kOneCycle = 1;

// Shared by the training tests and ReadBackupStatusBlock, so its contents last only until the next
// of those calls.
u8 page_buffer[FLASH_PAGE_SIZE];
u8 compare_buffer[FLASH_PAGE_SIZE];

const char* const kOrdinal[] = {"1st", "2nd", "3rd", "4th"};

void delay_tick() { vmk_DelayUsecs(kTickUs); }

u32 device_bit(u32 device) { return device ? IFC_CE2 : 0; }

// Bit 2 is the device and bits 4 to 15 are the block, with bit 0 clear in a used entry. Block
// 0x123 on the second device gives 0x1234.
u32 bad_entry(u32 block, u32 device) { return (block & 0xFFF) << 4 | (device ? 0x4 : 0); }
// A new table is filled with ones, so an entry not yet written has bit 0 set.
bool entry_empty(u32 e) { return e & 1; }
u32 entry_block(u32 e) { return (e >> 4) & 0xFFF; }
u32 entry_device(u32 e) { return (e >> 2) & 1; }
// A replacement entry packs two 11-bit sector numbers, the bad one from bit 5 and its replacement
// from bit 21. Sector 0x64 replaced by 0x7D0 is 0xFA000C80.
u32 repl_bad(u32 e) { return (e >> 5) & 0x7FF; }
u32 repl_sector(u32 e) { return (e >> 21) & 0x7FF; }

// The training page of a device: its name, then a pattern of its own.
void training_pattern(u32 device, u32 seed, u8* out) {
  // The i >> 8 term keeps the pattern from repeating every 256 bytes: for device 0 and seed 0,
  // byte 0x100 would be 0x00 without it and comes out as 0x1D.
  for (u32 i = 0; i < FLASH_PAGE_SIZE; ++i) out[i] = static_cast<u8>(i * 0x6B + (i >> 8) * 0x1D + device * 0x33 + seed);
  out[0] = 'T';
  out[1] = 'R';
  out[2] = 'N';
  out[3] = static_cast<u8>('1' + device);
}

bool same(const u8* a, const u8* b, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The factory marker of a block (non-zero: good); a read failure counts as bad.
bool marker_good(u32 block, u32 device) {
  u8 marker = 0;
  if (ReadFlashByte(flash_block_address(block, device), FLASH_MARKER_COLUMN, &marker) != IFC_OK) return false;
  return marker != 0;
}

// Marks a block bad on the flash too, so that later searches pass it over.
void mark_block_bad(u32 block, u32 device) {
  u8 zero = 0;
  // The byte has to be in the port before the program command is issued. No erase is needed, since
  // programming turns ones into zeros, and a zero marker is what marker_good takes for bad.
  WriteIFC(IFC_PORT_POS, 0);
  WriteIFCbyte(IFC_PORT, zero);
  IFCCommand(ONFI_PROGRAM, kFullCycles, 1, flash_block_address(block, device), FLASH_MARKER_COLUMN);
  u8 st;
  ReadFlashStatusSync(flash_block_address(block, device), &st);
}

// The interface of one device: synchronous or not (ONFI feature 1).
u32 set_interface(u32 device, bool sync) {
  WriteIFC(IFC_PORT_POS, 0);
  // 0x14 is data interface 1 in bits 4 and 5 with the timing mode in the low bits; 0x00 selects
  // the asynchronous interface. The one word supplies all four parameter bytes of the feature.
  WriteIFC(IFC_PORT, sync ? 0x14 : 0x00);  // timing mode 4
  return IFCCommand(ONFI_SET_FEATURES, kOneCycle, 4, device_bit(device), 0x01);
}

// Takes the entries over from g_bbt and writes the fixed fields and the signature afresh. When the
// target is g_bbt itself, the entries are there already.
u32 table_copy_to(bad_block_table* to, const char* signature) {
  if (to != g_bbt) vmk_Memcpy(to, g_bbt, kTableBody);
  init_bad_block_table(to, nullptr);
  vmk_Memcpy(to->signature, signature, 4);
  return 0;
}

// Starts at the block last used if it lies in the range, else at the top, and works downwards
// until an erase and a write both succeed. Blocks listed as bad are skipped, and *block changes
// only on success.
u32 write_table(bad_block_table* copy, const char* signature, u32* block, u32 top, u32 bottom, const char* which) {
  table_copy_to(copy, signature);
  for (u32 b = *block <= top && *block >= bottom ? *block : top; b >= bottom; --b) {
    if (CheckBlockStatus(g_bbt, b, 0)) continue;
    UART_Print("Attempting to write %s bad block table to block %08x\n", which, b);
    u32 st = EraseBlock(flash_block_address(b, 0));
    if (st != IFC_OK) {
      UART_Print("Bad block table erase failed, status=%08x\n", st);
      AddBadBlock(g_bbt, b, 0);
      mark_block_bad(b, 0);
      // The copy was made before this block was listed, so it is made again; otherwise the table
      // written next would lack the entry.
      table_copy_to(copy, signature);
      continue;
    }
    st = WriteFlashPage(flash_block_address(b, 0), copy, sizeof *copy);
    if (st != IFC_OK) {
      UART_Print("Bad block table write failed (status=%08x).\n", st);
      AddBadBlock(g_bbt, b, 0);
      mark_block_bad(b, 0);
      table_copy_to(copy, signature);
      continue;
    }
    UART_Print("Bad block table successfully written to flash.\n");
    *block = b;
    return IFC_OK;
  }
  UART_Print("Unable to write %s bad block table, too many bad blocks\n", which);
  return IFC_ERR_TOO_MANY_BAD;
}

// Goes by the markers alone, because no table has been read yet. It has to arrive at the block
// that write_table used, which is why write_table also marks failed blocks on the flash.
u32 find_table_block(u32 top, u32 bottom, u32* found) {
  for (u32 b = top; b >= bottom; --b)
    if (marker_good(b, 0)) {
      *found = b;
      return IFC_OK;
    }
  return IFC_ERR_TOO_MANY_BAD;
}

}  // namespace

// ---- register access ----

u8 ReadIFCbyte(u32 offset) { return readb(g_fenbar + IFC_WINDOW_OFFSET + offset); }
void WriteIFCbyte(u32 offset, u8 value) { writeb(value, g_fenbar + IFC_WINDOW_OFFSET + offset); }
// The register accessors don't test g_fenbar, so SetupFenwickForIFCAccess must have succeeded
// before they are used.
u32 ReadIFC(u32 offset) { return readl(g_fenbar + IFC_WINDOW_OFFSET + offset); }
void WriteIFC(u32 offset, u32 value) { writel(value, g_fenbar + IFC_WINDOW_OFFSET + offset); }
// These offsets count from the start of the mapping, without IFC_WINDOW_OFFSET.
u32 ReadGPIO(u32 offset) { return readl(g_fenbar + offset); }
void WriteGPIO(u32 offset, u32 value) { writel(value, g_fenbar + offset); }
u32 ReadCorrin(u32 offset) { return readl(g_fenbar + offset); }
void WriteCorrin(u32 offset, u32 value) { writel(value, g_fenbar + offset); }

// ---- command layer ----

u32 IFCPoll(u32 reg, u32 mask, u32 timeout_ticks, u32 error) {
  // The register is read before the limit is tested, so it is looked at once more after the last
  // delay: a limit of 1000 gives up to 1001 reads and 1000 delays. One set bit of the mask is
  // enough.
  for (u32 t = 0;; ++t) {
    u32 v = ReadIFC(reg);
    if (v & mask) return IFC_OK;
    if (t >= timeout_ticks) {
      UART_Print("[%08x]: Timeout polling %08x for %08x (%08x)\n", error, reg, mask, v);
      return error;
    }
    delay_tick();
  }
}

// Runs one command to its end, waiting first for the done event and then for the ready flag, each
// with its own limit. Data to be programmed must be in the port beforehand; data read is fetched
// from the port afterwards.
u32 IFCCommand(u32 command, u32 address_cycles, u32 length, u32 address, u32 column) {
  if (!g_fenbar) return IFC_ERR_NO_MODULE;
  WriteIFCbyte(IFC_TRANSFER, 4);
  WriteIFCbyte(IFC_EVENT, 4);
  WriteIFC(IFC_ADDRESS, address);
  WriteIFC(IFC_COLUMN, column);
  WriteIFC(IFC_ACCESS, 2);
  // READ ID with one address cycle and SYNCMODE at 0x280000 makes 0x1280190: the code 0x90, the
  // cycle count in bits 8 to 11, the mode and the go bit.
  WriteIFC(IFC_COMMAND, command | (address_cycles & 0xF) << 8 | SYNCMODE | kGo);
  WriteIFC(IFC_LENGTH, length);
  u32 st = IFCPoll(IFC_EVENT, kEventDone, kCommandTicks, IFC_ERR_COMMAND_TIMEOUT);
  if (st == IFC_OK) st = IFCPoll(IFC_STATUS, kReady, kCommandTicks, IFC_ERR_READY_TIMEOUT);
  // Done after a timeout as well, so these two registers get the same treatment whether or not the
  // command ended.
  WriteIFCbyte(IFC_TRANSFER, 4);
  WriteIFCbyte(IFC_EVENT, 4);
  return st;
}

// The low six bits are left for the page, 64 to a block, so a page number can be added to the
// result: block 0x123 on the first device is 0x48C0 and its page 5 is 0x48C5.
u32 flash_block_address(u32 block, u32 device) { return (block & 0xFFF) << 6 | device_bit(device); }

u32 ReadFlashStatus(u32 address, u8* status) {
  // Only the device bit is passed on, since the status belongs to a device and not to a block.
  u32 st = IFCCommand(ONFI_STATUS, 0, 1, address & IFC_CE2, 0);
  *status = st == IFC_OK ? ReadIFCbyte(IFC_PORT) : 0;
  return st;
}

// Asks until the device is ready and only then looks at the fail bit. A failure comes back as
// IFC_ERR_FLASH with the status byte in the low eight bits, which lets erase_failed tell it from a
// timeout.
u32 ReadFlashStatusSync(u32 address, u8* status) {
  for (u32 t = 0; t <= kCommandTicks; ++t) {
    u32 st = ReadFlashStatus(address, status);
    if (st != IFC_OK) return st;
    if (*status & kStatusReady) return (*status & kStatusFail) ? IFC_ERR_FLASH | *status : IFC_OK;
    delay_tick();
  }
  return IFC_ERR_READY_TIMEOUT;
}

u32 ReadFlashByte(u32 address, u32 column, u8* value) {
  u32 st = IFCCommand(ONFI_READ, kFullCycles, 1, address, column);
  *value = st == IFC_OK ? ReadIFCbyte(IFC_PORT) : 0;
  return st;
}

// Reads from column 0 and may take less than a page. The buffer is left untouched when the command
// fails.
u32 ReadFlashPage(u32 address, void* buffer, u32 length) {
  u32 st = IFCCommand(ONFI_READ, kFullCycles, length, address, 0);
  if (st != IFC_OK) return st;
  u8* out = static_cast<u8*>(buffer);
  u32 i = 0;
  // Whole words first, the rest by byte: a length of 10 takes two words and two bytes. Copying
  // through w allows a buffer that is not aligned.
  for (; i + 4 <= length; i += 4) {
    u32 w = ReadIFC(IFC_PORT);
    vmk_Memcpy(out + i, &w, 4);
  }
  for (; i < length; ++i) out[i] = ReadIFCbyte(IFC_PORT);
  return IFC_OK;
}

// Fills the port first and then programs from it. IFC_OK means that the device itself reported
// success, not merely that the command was accepted.
u32 WriteFlashPage(u32 address, const void* buffer, u32 length) {
  if (!g_fenbar) return IFC_ERR_NO_MODULE;
  const u8* in = static_cast<const u8*>(buffer);
  WriteIFC(IFC_PORT_POS, 0);
  u32 i = 0;
  for (; i + 4 <= length; i += 4) {
    u32 w;
    vmk_Memcpy(&w, in + i, 4);
    WriteIFC(IFC_PORT, w);
  }
  for (; i < length; ++i) WriteIFCbyte(IFC_PORT, in[i]);
  u32 st = IFCCommand(ONFI_PROGRAM, kFullCycles, length, address, 0);
  if (st != IFC_OK) return st;
  u8 status;
  return ReadFlashStatusSync(address, &status);
}

// Clears the page bits, so an address of any page selects its whole block. The device's verdict is
// not known on return; ReadFlashStatusSync has to fetch it.
u32 EraseBlockNoSync(u32 address) { return IFCCommand(ONFI_ERASE, kRowCycles, 0, address & ~0x3Fu, 0); }

u32 EraseBlock(u32 address) {
  u32 st = EraseBlockNoSync(address);
  if (st != IFC_OK) return st;
  u8 status;
  return ReadFlashStatusSync(address, &status);
}

// A block whose erase failed: one the device reported as failed is a new
// bad block, listed and marked. Returns the erase's status.
static u32 erase_failed(u32 block, u32 device, u32 st) {
  // A timeout proves nothing about the block, so it is returned without listing the block as bad.
  if ((st & 0xFFFFFF00) == IFC_ERR_FLASH) {
    UART_Print("Erase sector found a new bad block %d\n", block);
    AddBadBlockWithReplacement(g_bbt, block, device);
    mark_block_bad(block, device);
  }
  return st;
}

// A sector is two consecutive blocks on both devices: sector 5 is blocks 10 and 11 of each. Listed
// blocks are skipped, a failure doesn't stop the rest, and the last failure is returned. A new bad
// block goes into g_bbt and gets its marker, but the tables on the flash are not rewritten here.
u32 EraseSector(u32 sector) {
  u32 result = IFC_OK;
  for (u32 device = 0; device < 2; ++device)
    for (u32 b = sector * 2; b < sector * 2 + 2; ++b) {
      if (CheckBlockStatus(g_bbt, b, device)) continue;
      u32 st = EraseBlock(flash_block_address(b, device));
      if (st != IFC_OK) result = erase_failed(b, device, st);
    }
  return result;
}

// ---- table layer ----

void init_bad_block_table(bad_block_table* t, const char* signature) {
  // Only a call with a signature empties the table. With null the entries survive and just the
  // fixed fields below are set, which table_copy_to depends on.
  if (signature) {
    vmk_Memset(t, 0xFF, sizeof *t);
    vmk_Memcpy(t->signature, signature, 4);
  }
  vmk_Memset(t->ones1, 0xFF, sizeof t->ones1);
  t->version = 1;
  t->ones2 = 0xFFFFFFFF;
  t->rev[0] = 'R';
  t->rev[1] = 'E';
  t->rev[2] = 'V';
  t->rev[3] = 1;
  vmk_Memset(t->ones3, 0xFF, sizeof t->ones3);
}

// Returns 1 for a listed block, else 0. Entries compare by bits 2 to 15, so the same block number
// on the other device doesn't match.
u32 CheckBlockStatus(const bad_block_table* table, u32 block, u32 device) {
  u32 want = bad_entry(block, device);
  for (u32 e : table->bad)
    if (!entry_empty(e) && (e & 0xFFFC) == want) return 1;
  return 0;
}

// The result is a sector number, not a truth value: the replacement if there is one, else the
// sector passed in. A caller learns whether a sector is replaced by comparing the two.
u32 IsSectorGood(const bad_block_table* table, u32 sector) {
  for (u32 e : table->replacement)
    if (!entry_empty(e) && repl_bad(e) == sector) return repl_sector(e);
  return sector;
}

// Takes the first empty entry. A block already listed counts as success and gets no second entry;
// a full list returns IFC_ERR_TOO_MANY_BAD.
u32 AddBadBlock(bad_block_table* table, u32 block, u32 device) {
  if (CheckBlockStatus(table, block, device)) {
    UART_Print("Attempt to add bad block that is already in list (should not happen)\n");
    return IFC_OK;
  }
  for (u32& e : table->bad)
    if (entry_empty(e)) {
      e = bad_entry(block, device);
      return IFC_OK;
    }
  UART_Print("Flash module has too many bad blocks!!!\n");
  return IFC_ERR_TOO_MANY_BAD;
}

u32 AddBadSector(bad_block_table* table, u32 sector) {
  for (u32 e : table->replacement)
    if (!entry_empty(e) && repl_bad(e) == sector) {
      UART_Print("Already have a replacement for this sector, should not happen\n");
      return IFC_OK;
    }
  // Searches the spare sectors from the bottom, while ProgramIFCBackupStatusBlock takes its
  // locations from the top, so the two use up the range from opposite ends. A candidate drops out
  // if it is in use, has a listed block on either device or is a status location.
  for (u32 i = 0; i < BBT_ENTRIES; ++i) {
    if (replacementUsed[i]) continue;
    u32 rep = FLASH_REPLACEMENT_SECTOR + i;
    bool usable = true;
    for (u32 d = 0; d < 2 && usable; ++d)
      for (u32 b = rep * 2; b < rep * 2 + 2; ++b) usable = usable && !CheckBlockStatus(table, b, d);
    for (u32 s = 0; s < BACKUP_STATUS_LOCATIONS; ++s) usable = usable && g_status_sector[s] != rep;
    if (!usable) continue;
    // The sector is marked used only together with its table entry, so a full table changes
    // neither.
    for (u32& e : table->replacement)
      if (entry_empty(e)) {
        e = (sector & 0x7FF) << 5 | (rep & 0x7FF) << 21;
        replacementUsed[i] = 1;
        return IFC_OK;
      }
    break;
  }
  UART_Print("Flash module has too many bad blocks, no more replacements!!!\n");
  return IFC_ERR_TOO_MANY_BAD;
}

// Blocks 200 and 201 of both devices all belong to sector 100, so the first bad one brings the
// replacement and later ones only join the list. Sectors from FLASH_DATA_SECTORS up are listed
// without a replacement.
u32 AddBadBlockWithReplacement(bad_block_table* table, u32 block, u32 device) {
  u32 st = AddBadBlock(table, block, device);
  if (st != IFC_OK) return st;
  u32 sector = block / 2;
  if (sector >= FLASH_DATA_SECTORS || IsSectorGood(table, sector) != sector) return IFC_OK;
  return AddBadSector(table, sector);
}

void RebuildReplacementTableFromBBT(const bad_block_table* table) {
  vmk_Memset(replacementUsed, 0, sizeof replacementUsed);
  for (u32 e : table->replacement) {
    if (entry_empty(e)) continue;
    u32 rep = repl_sector(e);
    // An entry outside the spare range would index beyond replacementUsed, so it is passed over.
    if (rep < FLASH_REPLACEMENT_SECTOR || rep >= FLASH_REPLACEMENT_SECTOR + BBT_ENTRIES) continue;
    UART_Print("Valid rep block %04x updating repUsed entry %08x\n", rep * 2, rep - FLASH_REPLACEMENT_SECTOR);
    replacementUsed[rep - FLASH_REPLACEMENT_SECTOR] = 1;
  }
}

// Picks a block for each copy by the markers, reads both and selects the first with its expected
// signature, primary before backup. IFC_ERR_NO_BBT is the answer for a module without a table and
// makes PowerUpInit1 build one; other errors end the start-up.
u32 DoesBadBlockTableExist(void) {
  if (!g_fenbar) return IFC_ERR_NO_MODULE;
  UART_Print("Find a good block for the first bad block table\n");
  if (find_table_block(kPrimaryTop, kPrimaryBottom, &g_bbt1_block) != IFC_OK) {
    UART_Print("Too many bad blocks, unable to find/create bad block table\n");
    return IFC_ERR_TOO_MANY_BAD;
  }
  UART_Print("Using block %04x for the first bad block table\n", g_bbt1_block);
  UART_Print("Find a good block for the second bad block table\n");
  if (find_table_block(kSecondaryTop, kSecondaryBottom, &g_bbt2_block) != IFC_OK) {
    UART_Print("Too many bad blocks, unable to find/create bad block table\n");
    return IFC_ERR_TOO_MANY_BAD;
  }
  UART_Print("Using block %04x for the second bad block table\n", g_bbt2_block);
  u32 st = ReadFlashPage(flash_block_address(g_bbt1_block, 0), &g_bbt1, sizeof g_bbt1);
  if (st == IFC_OK) st = ReadFlashPage(flash_block_address(g_bbt2_block, 0), &g_bbt2, sizeof g_bbt2);
  if (st != IFC_OK) return st;
  u32 sig1, sig2;
  vmk_Memcpy(&sig1, g_bbt1.signature, 4);
  vmk_Memcpy(&sig2, g_bbt2.signature, 4);
  UART_Print("BadBlockTable1 Sig %08x\n", sig1);
  if (same(reinterpret_cast<const u8*>(g_bbt1.signature), reinterpret_cast<const u8*>("FEN0"), 4)) {
    UART_Print("Found existing Bad Block Table (primary)\n");
    g_bbt = &g_bbt1;
    g_bbt_block = g_bbt1_block;
    return IFC_OK;
  }
  UART_Print("BadBlockTable2 Sig %08x\n", sig2);
  if (same(reinterpret_cast<const u8*>(g_bbt2.signature), reinterpret_cast<const u8*>("FEN1"), 4)) {
    UART_Print("Found existing Bad Block Table (backup)\n");
    g_bbt = &g_bbt2;
    g_bbt_block = g_bbt2_block;
    return IFC_OK;
  }
  UART_Print("No Bad Block Table found, 1st powerup, using block %08x for BBT.\n", g_bbt1_block);
  g_bbt_block = g_bbt1_block;
  return IFC_ERR_NO_BBT;
}

// Needs no earlier table: it reads the marker of each block on both devices, so blocks that
// mark_block_bad marked are found again along with the factory's.
u32 BuildBadBlockTable(void) {
  UART_Print("Building bad block table...\n");
  g_bbt = &g_bbt1;
  init_bad_block_table(g_bbt, "FEN0");
  vmk_Memset(replacementUsed, 0, sizeof replacementUsed);
  // Old locations would keep AddBadSector away from those sectors. New ones are chosen after the
  // scan, once the bad blocks are listed.
  vmk_Memset(g_status_sector, 0, sizeof g_status_sector);
  for (u32 device = 0; device < 2; ++device)
    for (u32 b = 0; b < FLASH_BLOCKS; ++b) {
      if (marker_good(b, device)) continue;
      UART_Print("(ce=%d) Bad block found %d\n", device, b);
      u32 st = AddBadBlockWithReplacement(g_bbt, b, device);
      if (st != IFC_OK) return st;
    }
  if (ProgramIFCBackupStatusBlock() != IFC_OK) {
    UART_Print("Flash module has too many bad blocks, no place for backup status\n");
    return IFC_ERR_TOO_MANY_BAD;
  }
  UART_Print("Bad block table complete.\n");
  return IFC_OK;
}

u32 WritePrimaryBBT(void) {
  return write_table(&g_bbt1, "FEN0", &g_bbt1_block, kPrimaryTop, kPrimaryBottom, "primary");
}

u32 WriteSecondaryBBT(void) {
  return write_table(&g_bbt2, "FEN1", &g_bbt2_block, kSecondaryTop, kSecondaryBottom, "secondary");
}

void DumpBadBlocks(const bad_block_table* table) {
  UART_Print("Addr CE  (Bad blocks shown with block addresses)\n");
  u32 n = 0;
  for (u32 e : table->bad) {
    if (entry_empty(e)) continue;
    UART_Print("%04x %d\n", entry_block(e), entry_device(e) + 1);
    ++n;
  }
  UART_Print("%d bad blocks\n\n", n);
  UART_Print("Addr Repl  (Sector addresses for bad sectors and replacement sectors)\n");
  for (u32 e : table->replacement)
    if (!entry_empty(e)) UART_Print("%04x %04x\n", repl_bad(e), repl_sector(e));
}

// ---- controller set-up ----

u32 SetupFenwickForIFCAccess(void) {
  // Has to come before all other access. If the base is null, functions that test g_fenbar return
  // IFC_ERR_NO_MODULE.
  g_fenbar = fenwick_reg[0];
  if (!g_fenbar) return IFC_ERR_NO_MODULE;
  WriteIFC(IFC_ACCESS, 2);
  return IFC_OK;
}

// Both devices must pass, and the first failure ends the check. The wait after the reset is needed
// because a device still resetting can't answer the ID command.
u32 ResetFlashDeviceAndReadID(void) {
  static const char* const kWhich[] = {"first", "second"};
  for (u32 device = 0; device < 2; ++device) {
    u32 st = IFCCommand(ONFI_RESET, 0, 0, device_bit(device), 0);
    u8 status = 0;
    if (st == IFC_OK) st = ReadFlashStatusSync(device_bit(device), &status);
    if (st != IFC_OK) {
      UART_Print("Reset %s flash device failed (%08x)\n", kWhich[device], st);
      return st;
    }
    UART_Print("Reset %s flash device okay\n", kWhich[device]);
    // At address 0x20 an ONFI device returns the four letters of its standard, so a right answer
    // also shows that commands and data get through.
    st = IFCCommand(ONFI_READ_ID, kOneCycle, 4, device_bit(device), 0x20);
    if (st != IFC_OK) return st;
    u8 id[4];
    for (u8& b : id) b = ReadIFCbyte(IFC_PORT);
    static const char kOnfi[] = "ONFI";
    for (u32 i = 0; i < 4; ++i)
      if (id[i] != static_cast<u8>(kOnfi[i])) {
        UART_Print("ONFi flash ID%d returned incorrect value of 0x%02x\n", i + 1, id[i]);
        return IFC_ERR_NO_DEVICE;
      }
    UART_Print("Device ID %s flash device okay\n", kWhich[device]);
  }
  return IFC_OK;
}

u32 ReadParametersAndSetupTimingRegisters(void) {
  u8 page[256];
  u32 st = IFCCommand(ONFI_PARAMETERS, kOneCycle, sizeof page, 0, 0);
  if (st != IFC_OK) return st;
  for (u8& b : page) b = ReadIFCbyte(IFC_PORT);
  if (!same(page, reinterpret_cast<const u8*>("ONFI"), 4)) {
    UART_Print("Parameter table signature incorrect\n");
    return IFC_ERR_NO_DEVICE;
  }
  u32 modes = get_le16(page + 139);
  u32 timing;
  // The accepted values are runs of low bits, and the timing is the number of the highest one:
  // 0x1F has bits 0 to 4 set and gives 4. Another value is reported but not refused, and gets the
  // same timing as 0x07.
  switch (modes) {
    case 0x1F: timing = 0x4; break;
    case 0x0F: timing = 0x3; break;
    case 0x07: timing = 0x2; break;
    default:
      UART_Print("Parameter table 140:139 contains unknown value of 0x%02x\n", modes);
      timing = 0x2;
      break;
  }
  WriteIFC(IFC_TIMING, timing);
  return IFC_OK;
}

// Synchronous reads depend on the DQS delay, so TuneDQSDelay has to follow before data is relied
// on.
u32 SwitchToSyncMode(void) {
  for (u32 device = 0; device < 2; ++device) {
    u32 st = set_interface(device, true);
    if (st != IFC_OK) return st;
  }
  UART_Print("Now in sync mode\n");
  return IFC_OK;
}

void SetDQSDelay(u32 device, u32 delay) { WriteIFC(device ? IFC_DQS_CE2 : IFC_DQS_CE1, delay & 0x3F); }

// Returns 1 if the training page reads back correctly with this delay. A failed read counts as a
// bad delay, not as an error.
u32 TestDQSDelay(u32 device, u32 block, u32 delay) {
  SetDQSDelay(device, delay);
  if (ReadFlashPage(flash_block_address(block, device), page_buffer, kTrainingBytes) != IFC_OK) return 0;
  training_pattern(device, 0, compare_buffer);
  return same(page_buffer, compare_buffer, kTrainingBytes) ? 1 : 0;
}

// Writes the training page of a device (page 0 of its training block) with
// the interface asynchronous, where no delay can spoil it.
u32 WriteDQSDelayData(u32 device, u32 block) {
  set_interface(device, false);
  u32 st = EraseBlock(flash_block_address(block, device));
  if (st == IFC_OK) {
    training_pattern(device, 0, compare_buffer);
    st = WriteFlashPage(flash_block_address(block, device), compare_buffer, FLASH_PAGE_SIZE);
  }
  // Reached after a failure too, so a switch back to the synchronous interface is requested
  // whatever the outcome.
  set_interface(device, true);
  return st;
}

// Finds or writes a training page on each device, reads it back with rising delays and settles on
// the middle of the first run that works. The page stays on the flash, where a later start can
// find it.
u32 TuneDQSDelay(void) {
  for (u32 device = 0; device < 2; ++device) {
    // Find the training data, reading with the interface asynchronous.
    set_interface(device, false);
    u32 found = 0, block = 0;
    bool have = false;
    // Takes the first block that is neither listed nor marked bad, whether or not it holds
    // training data. The same block is thus chosen at each start until one in the range goes bad.
    for (u32 b = kTrainingTop; b >= kTrainingBottom && !have; --b) {
      if (CheckBlockStatus(g_bbt, b, device) || !marker_good(b, device)) continue;
      UART_Print("Trying block %04x for CE%d training data\n", b, device + 1);
      block = b;
      have = true;
      found = TestDQSDelay(device, b, 0);
    }
    if (!have) {
      UART_Print("No good block for CE%d training data\n", device + 1);
      set_interface(device, true);
      return IFC_ERR_TOO_MANY_BAD;
    }
    g_training_block[device] = block;
    if (found) {
      UART_Print("Found existing training data for CE%d at block %04x\n", device + 1, block);
      set_interface(device, true);
    } else {
      UART_Print("No training data found, erasing block\n");
      u32 st = WriteDQSDelayData(device, block);
      if (st != IFC_OK) return st;
    }
    // Sweep the delay: the window is the run of delays that read it back.
    u32 lower = kDqsSteps, upper = kDqsSteps;
    // kDqsSteps lies outside the delays and stands for none found. If delays 10 to 30 work, lower
    // becomes 10, the failure at 31 sets upper to 30, and mid is 20. A run that lasts to the end
    // leaves upper at 63.
    for (u32 d = 0; d < kDqsSteps; ++d) {
      bool good = TestDQSDelay(device, block, d);
      if (good && lower == kDqsSteps) lower = d;
      if (!good && lower != kDqsSteps) {
        upper = d - 1;
        break;
      }
      if (good) upper = d;
    }
    // A single working delay makes upper equal to lower and is refused too, as it would leave no
    // margin on either side.
    if (lower == kDqsSteps || upper <= lower) {
      UART_Print("Unable to find a window for DQS delay, lower hit upper CE%d\n", device + 1);
      return IFC_ERR_NO_DEVICE;
    }
    u32 mid = (lower + upper) / 2;
    UART_Print("CE%d Lower=%08x Upper=%08x Mid=%08x window=%08x\n", device + 1, lower, upper, mid, upper - lower);
    // The sweep left the last delay it tried in the register, so the chosen one has to be set
    // explicitly.
    SetDQSDelay(device, mid);
  }
  UART_Print("Tune DQS delay complete\n");
  return IFC_OK;
}

void SetFlashWriteDelay(u32 delay) { WriteIFC(IFC_WRITE_DELAY, delay & 0x1F); }

// Programs page 1 + delay of CE1's training block with the delay set and
// reads it back with the tuned DQS delay.
u32 TestFlashWriteDelay(u32 delay) {
  SetFlashWriteDelay(delay);
  // A page takes new data only after an erase, so each delay has a page of its own: delay 0 uses
  // page 1 and delay 31 uses page 32, all within the 64 of the block.
  u32 address = flash_block_address(g_training_block[0], 0) + 1 + delay;
  // The seed differs for each delay and from the training page's 0, so data from another of these
  // pages can't pass for this one's.
  training_pattern(0, delay + 1, compare_buffer);
  if (WriteFlashPage(address, compare_buffer, kTrainingBytes) != IFC_OK) return 0;
  if (ReadFlashPage(address, page_buffer, kTrainingBytes) != IFC_OK) return 0;
  return same(page_buffer, compare_buffer, kTrainingBytes) ? 1 : 0;
}

u32 TuneFlashWriteDelay(void) {
  // The test pages follow the training page: start from a fresh block.
  u32 st = WriteDQSDelayData(0, g_training_block[0]);
  if (st != IFC_OK) return st;
  // Same search as for the DQS delay, made on the first device only. There is one write-delay
  // register, so the result serves both devices.
  u32 lower = kWriteDelaySteps, upper = kWriteDelaySteps;
  for (u32 d = 0; d < kWriteDelaySteps; ++d) {
    bool good = TestFlashWriteDelay(d);
    if (good && lower == kWriteDelaySteps) lower = d;
    // Stops at the first failure after a success; upper still holds the last good delay.
    if (!good && lower != kWriteDelaySteps) break;
    if (good) upper = d;
  }
  if (lower == kWriteDelaySteps || upper <= lower) {
    UART_Print("Unable to find a window for flash write delay\n");
    return IFC_ERR_NO_DEVICE;
  }
  u32 mid = (lower + upper) / 2;
  UART_Print("Write delay Lower=%08x Upper=%08x Mid=%08x window=%08x\n", lower, upper, mid, upper - lower);
  SetFlashWriteDelay(mid);
  UART_Print("Tune flash write delay complete\n");
  return IFC_OK;
}

void ProgramCAMfromBadBlockTable(void) {
  // The entries go over in their stored form, empty ones included, so that no stale replacement
  // remains in the controller.
  for (u32 i = 0; i < BBT_ENTRIES; ++i) WriteIFC(IFC_CAM + 4 * i, g_bbt->replacement[i]);
}

void ProgramIFCSDRAMaddresses(void) {
  WriteIFC(IFC_SDRAM_START, 0);
  WriteIFC(IFC_SDRAM_SIZE, FLASH_DATA_SECTORS);  // one MiB a sector
}

void ProgramIFCSpareBlocks(void) {
  WriteIFC(IFC_SPARE_FIRST, FLASH_REPLACEMENT_SECTOR);
  WriteIFC(IFC_SPARE_COUNT, BBT_ENTRIES);
}

// The four backup status blocks: the highest replacement sectors that are
// neither in use nor hold a bad block.
u32 ProgramIFCBackupStatusBlock(void) {
  u32 n = 0;
  // The test comes before the decrement, so i runs from BBT_ENTRIES - 1 down to 0 without wrapping
  // below zero.
  for (u32 i = BBT_ENTRIES; i-- > 0 && n < BACKUP_STATUS_LOCATIONS;) {
    u32 rep = FLASH_REPLACEMENT_SECTOR + i;
    if (replacementUsed[i]) continue;
    bool good = true;
    for (u32 d = 0; d < 2; ++d)
      for (u32 b = rep * 2; b < rep * 2 + 2; ++b) good = good && !CheckBlockStatus(g_bbt, b, d);
    if (good) g_status_sector[n++] = rep;
  }
  // The registers are written only when all locations were found.
  if (n < BACKUP_STATUS_LOCATIONS) return IFC_ERR_TOO_MANY_BAD;
  for (u32 i = 0; i < BACKUP_STATUS_LOCATIONS; ++i) WriteIFC(IFC_STATUS_BLOCKS + 4 * i, g_status_sector[i]);
  return IFC_OK;
}

void ProgramIFCRegisters(void) {
  ProgramCAMfromBadBlockTable();
  ProgramIFCSDRAMaddresses();
  ProgramIFCSpareBlocks();
  ProgramIFCBackupStatusBlock();
}

// Keeps the other control bits. PrepareForBackup later tests this bit to see that the start-up got
// this far.
void SetupIFCEnableBit(void) { WriteIFC(IFC_CONTROL, ReadIFC(IFC_CONTROL) | 0x1); }

u32 PowerUpInit1(void) {
  if (SYNCMODE != 0x280000 && SYNCMODE != 0x380000 && SYNCMODE != 0x480000) {
    UART_Print("Warning: SYNCMODE set to SYNCMODE2, FLASHCLK 3 (50Mhz)\n");
    SYNCMODE = 0x280000;
  }
  u32 st = ResetFlashDeviceAndReadID();
  if (st == IFC_OK) st = ReadParametersAndSetupTimingRegisters();
  if (st != IFC_OK) return st;
  st = DoesBadBlockTableExist();
  if (st == IFC_ERR_NO_BBT) {
    st = BuildBadBlockTable();
    if (st == IFC_OK) st = WritePrimaryBBT();
    if (st == IFC_OK) st = WriteSecondaryBBT();
  } else if (st == IFC_OK) {
    // Has to precede the choice of status locations, which would otherwise take sectors already
    // serving as replacements.
    RebuildReplacementTableFromBBT(g_bbt);
    if (ProgramIFCBackupStatusBlock() != IFC_OK) {
      UART_Print("Flash module has too many bad blocks, no place for backup status\n");
      st = IFC_ERR_TOO_MANY_BAD;
    }
  }
  return st;
}

// The order is fixed: the write-delay test reads its pages back through the tuned DQS delay, and
// the enable bit is set after both tunings and the register set-up.
u32 PowerUpInit2(void) {
  u32 st = SwitchToSyncMode();
  if (st == IFC_OK) st = TuneDQSDelay();
  if (st == IFC_OK) st = TuneFlashWriteDelay();
  if (st != IFC_OK) return st;
  ProgramIFCRegisters();
  SetupIFCEnableBit();
  return IFC_OK;
}

u32 init_flash_controller(void) {
  u32 st = SetupFenwickForIFCAccess();
  if (st == IFC_OK) st = PowerUpInit1();
  if (st == IFC_OK) st = PowerUpInit2();
  return st;
}

void DumpIFC(void) {
  if (!g_fenbar) return;
  for (u32 off = 0; off < 0x120; off += 16)
    UART_Print("%03x: %08x %08x %08x %08x\n", off, ReadIFC(off), ReadIFC(off + 4), ReadIFC(off + 8),
               ReadIFC(off + 12));
}

// ---- backup and restore ----

u32 PrepareForBackup(void) {
  if (!g_fenbar) return IFC_ERR_NO_MODULE;
  if (!(ReadIFC(IFC_CONTROL) & 0x1)) {
    UART_Print("  IFC not initialized error\n");
    return IFC_ERR_NO_DEVICE;
  }
  // Programmed again because bad blocks may have been listed since the start-up, and the
  // controller knows only what was last written to it.
  ProgramIFCRegisters();
  return IFC_OK;
}

void EnableBackup(void) { WriteIFC(IFC_CONTROL, ReadIFC(IFC_CONTROL) | 0x2); }

// The backup bit is set only if PrepareForBackup succeeded, so a controller that was never enabled
// is not told to save.
u32 prepare_flash_controller_for_preservation(void) {
  UART_Print("Corrin FlashEnableBackup...\n");
  u32 st = PrepareForBackup();
  if (st == IFC_OK) EnableBackup();
  return st;
}

void PerformRestore(void) { WriteIFC(IFC_CONTROL, ReadIFC(IFC_CONTROL) | 0x4); }

// Waits up to about a minute for bit 1 of the NVSTAT register, then prints the error registers in
// either case. Only a timeout makes the result a failure; the ECC conditions are just reported.
u32 WaitForRestore(void) {
  u32 nv = 0, ifc = 0, i = 0;
  bool done = false;
  for (; i <= kRestoreTicks; ++i) {
    nv = ReadIFC(IFC_NVSTAT);
    ifc = ReadIFC(IFC_IFCSTAT);
    if (nv & 0x2) {
      done = true;
      break;
    }
    delay_tick();
  }
  if (done) UART_Print("\nRestore complete, NVStat=%08x IFCStat=%08x i=%d\n", nv, ifc, i);
  else UART_Print("Restore timeout, NVStat=%08x IFCStat=%08x\n", nv, ifc);
  u32 unc = ReadIFC(IFC_UNCORRECTABLE), cor = ReadIFC(IFC_CORRECTABLE);
  if (unc) UART_Print("Uncorrectable error register %08x\n", unc);
  if (cor) UART_Print("Correctable error register %08x\n", cor);
  static const char* const kConditions[] = {
      "  IFC not initialized error\n",
      "  Flash 1-bit Correctable ECC error occured\n",
      "  Flash 2-bit Correctable ECC error occured\n",
      "  Flash 3-bit Correctable ECC error occured\n",
      "  Flash 4-bit Correctable ECC error occured\n",
      "  Flash Spare Replacement Blocks Exhausted\n",
      "  Flash Early Read Failure Warning Overflow\n",
      "  Flash Early Read Failure Warning\n",
      "  SDRAM Uncorrectable Error Overflow\n",
      "  SDRAM Uncorrectable Error\n",
  };
  // Bit b goes with text b, so 0x12 prints the 1-bit and the 4-bit messages.
  for (u32 b = 0; b < 10; ++b)
    if (ifc & (1u << b)) UART_Print("%s", kConditions[b]);
  if ((ifc & 0x8) && unc) {
    // The sector with a 3-bit error is named in the uncorrectable register.
    u32 sector = unc & 0x7FF;
    UART_Print("Sector %08x detected a 3 bit error, adding blocks to BBT\n", sector);
    // The register names a sector and no single block, so all four of its blocks are listed.
    // Within the data area they share one replacement.
    for (u32 d = 0; d < 2; ++d)
      for (u32 b = sector * 2; b < sector * 2 + 2; ++b)
        if (!CheckBlockStatus(g_bbt, b, d)) AddBadBlockWithReplacement(g_bbt, b, d);
  }
  return done ? IFC_OK : IFC_ERR_READY_TIMEOUT;
}

// Tries the status locations in the order in which they were chosen. An erased one ends the search
// with IFC_OK, meaning there is no backup status; one with a wrong signature or more than 64 new
// bad blocks is passed over; the first valid one is used. If none is valid, the result is
// IFC_ERR_FLASH.
u32 ReadBackupStatusBlock(void) {
  backup_status_block sb;
  for (u32 k = 0; k < BACKUP_STATUS_LOCATIONS; ++k) {
    u32 sector = g_status_sector[k];
    if (sector < FLASH_REPLACEMENT_SECTOR || sector >= FLASH_REPLACEMENT_SECTOR + BBT_ENTRIES) {
      UART_Print("BBT error, backup status block out of range\n");
      return IFC_ERR_TOO_MANY_BAD;
    }
    u32 st = ReadFlashPage(flash_block_address(sector * 2, 0), page_buffer, FLASH_PAGE_SIZE);
    if (st != IFC_OK) return st;
    vmk_Memcpy(&sb, page_buffer, sizeof sb);
    bool erased = true;
    // Erased flash reads as ones, so a single other byte shows that something was written here.
    for (u32 i = 0; i < sizeof sb && erased; ++i) erased = page_buffer[i] == 0xFF;
    if (erased) {
      UART_Print("%s status block location empty, no backup status block\n", kOrdinal[k]);
      return IFC_OK;
    }
    if (!same(reinterpret_cast<const u8*>(sb.signature), reinterpret_cast<const u8*>("BSTB"), 4) ||
        sb.new_bad_count > 64) {
      if (k + 1 == BACKUP_STATUS_LOCATIONS)
        UART_Print("%s status block location written, too many write errors during backup\n", kOrdinal[k]);
      continue;
    }
    UART_Print("Backup status in %s status block\n", kOrdinal[k]);
    for (u32 i = 0; i < sb.new_bad_count; ++i) {
      u32 a = sb.new_bad[i];
      // The reverse of flash_block_address, with the page bits dropped: 0x48C5 gives block 0x123.
      u32 block = (a >> 6) & 0xFFF, device = (a & IFC_CE2) ? 1 : 0;
      if (CheckBlockStatus(g_bbt, block, device)) continue;
      UART_Print("New bad block during backup %08x\n", a);
      AddBadBlockWithReplacement(g_bbt, block, device);
    }
    if (sb.uncorrectable) UART_Print("Uncorrectable (%08x) errors occured during backup!!!\n", sb.uncorrectable);
    return IFC_OK;
  }
  return IFC_ERR_FLASH;
}

u32 prepare_flash_controller_for_restoration(void) {
  UART_Print("Corrin FlashRestore...\n");
  PerformRestore();
  u32 st = WaitForRestore();
  // Read even after a timeout, so that blocks which failed during the backup still get listed. The
  // restore's own error takes precedence in the result.
  u32 st2 = ReadBackupStatusBlock();
  return st != IFC_OK ? st : st2;
}

// Erases the data sectors, the replacement sectors and the backup status
// blocks on both devices; the tables and the training data stay.
u32 EraseAllGoodBlocks(void) {
  u32 result = IFC_OK;
  for (u32 b = 0; b < 2 * (FLASH_REPLACEMENT_SECTOR + BBT_ENTRIES); ++b) {
    bool good[2];
    // Both devices are given their erase before the status of either is awaited; good[] tells the
    // second loop which of them has one to wait for.
    for (u32 d = 0; d < 2; ++d) {
      good[d] = !CheckBlockStatus(g_bbt, b, d);
      if (good[d] && EraseBlockNoSync(flash_block_address(b, d)) != IFC_OK) good[d] = false;
    }
    for (u32 d = 0; d < 2; ++d) {
      if (!good[d]) continue;
      u8 status;
      u32 st = ReadFlashStatusSync(flash_block_address(b, d), &status);
      if (st != IFC_OK) result = erase_failed(b, d, st);
    }
  }
  return result;
}

u32 erase_flash(void) {
  u32 before[BBT_ENTRIES];
  vmk_Memcpy(before, g_bbt->bad, sizeof before);
  u32 st = EraseAllGoodBlocks();
  // Each table costs an erase and a write, so both are rewritten only if the erase added to the
  // list of bad blocks, which a comparison with the saved list shows.
  if (!same(reinterpret_cast<const u8*>(before), reinterpret_cast<const u8*>(g_bbt->bad), sizeof before)) {
    u32 w = WritePrimaryBBT();
    if (w == IFC_OK) w = WriteSecondaryBBT();
    // A failure of the erase is kept in preference to the outcome of writing the tables.
    if (st == IFC_OK) st = w;
  }
  return st;
}
