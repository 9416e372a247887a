// What the flash controller does on its own at a power loss with backup
// armed, and what the option ROM has it do at the next power-on: the
// module's memory goes to the flash's good blocks and comes back.
//
// Layout: memory MiB n is data sector n (n below 512), 256 pages of 4 KiB:
// page q lies on CE1 when q is even, CE2 when odd, in block 2n + (q >> 1 & 1),
// page q >> 2. A data sector with a bad block on either device is put in
// the next replacement sector (512 and up) whose four blocks are all good,
// in sector order. Only pages that hold data are written: a page left
// erased comes back as zeros, as the memory held it. A backup is complete
// only when every page of data reached the flash: a sector of data that
// finds no good place, or a page the flash will not take (its image file
// refuses the write), fails it.
#pragma once

#include <cstdint>

#include "cachemod/flash_nand.h"

namespace zksim {

struct FlashBackup {
  uint64_t pages = 0;     // pages written
  bool complete = true;   // every page of data is in the flash
};

// The memory is `size` bytes of the file `fd`. The backup erases the data
// and replacement sectors first. The restore returns the pages read back;
// a page the memory's file refuses goes through `mapped` (the memory as
// the machine maps it) when given.
FlashBackup backup_to_flash(NandFlash& flash, int fd, uint64_t size);
uint64_t restore_from_flash(const NandFlash& flash, int fd, uint64_t size, uint8_t* mapped = nullptr);

}  // namespace zksim
