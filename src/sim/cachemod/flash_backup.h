// What the flash controller does on its own at a power loss with backup
// armed, and what the option ROM has it do at the next power-on: the
// module's memory goes to the flash's good blocks and comes back.
//
// Layout: memory MiB n is data sector n (n below 512), 256 pages of 4 KiB:
// page q lies on CE1 when q is even, CE2 when odd, in block 2n + (q >> 1 & 1),
// page q >> 2. A data sector with a bad block on either device is put in
// the next replacement sector (512 and up) whose four blocks are all good,
// in sector order; a sector that finds none is lost. Only pages that hold
// data are written: a page left erased comes back as zeros, as the memory
// held it.
#pragma once

#include <cstdint>

#include "cachemod/flash_nand.h"

namespace zksim {

// The memory is `size` bytes of the file `fd`. The backup erases the data
// and replacement sectors first. Returns the pages written (or read back).
uint64_t backup_to_flash(NandFlash& flash, int fd, uint64_t size);
uint64_t restore_from_flash(const NandFlash& flash, int fd, uint64_t size);

}  // namespace zksim
