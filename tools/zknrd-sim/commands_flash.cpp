// Simulator commands of the cache module's NAND flash: factory bad blocks in
// the model, and the flash controller's driver run from the command (its
// power-up with the bad-block table, the table, the erase of the good
// blocks), printing the console lines it printed.
#include <cstdio>
#include <ostream>
#include <string>

#include "cli/uart.h"
#include "hal_marlow/ifc_nand.h"
#include "simulator.h"

namespace zkhost {

namespace {

// Runs the flash controller's driver directly and prints what it wrote to the console ring
// meanwhile. A command takes a mark of the ring's position, calls the driver, then copies out the
// characters added since that mark, followed by the status. Marking a block bad goes another way:
// it changes the flash model only and prints no console text. The table and the erase need the
// controller set up by `flash init` first.
struct RingMark {
  uint32_t total;
  uint32_t offset;
};

RingMark ring_mark() {
  return {__atomic_load_n(&sob.total_written, __ATOMIC_ACQUIRE), __atomic_load_n(&sob.write_offset, __ATOMIC_ACQUIRE)};
}

// The unsigned difference stays right when the running total wraps: from 0xFFFFFFF0 to 0x10 is 32
// characters. It is capped at the ring's size, as the ring cannot hold more, and carriage returns
// are left out.
void print_since(const RingMark& from, std::ostream& out) {
  uint32_t n = __atomic_load_n(&sob.total_written, __ATOMIC_ACQUIRE) - from.total;
  if (n > sob.size) n = sob.size;
  for (uint32_t i = 0; i < n; ++i) {
    char c = static_cast<char>(sob.buffer[(from.offset + i) % sob.size]);
    if (c != '\r') out << c;
  }
}

void result(u32 st, std::ostream& out) {
  char text[40];
  snprintf(text, sizeof text, "flash: result %08x\n", st);
  out << text;
}

}  // namespace

const SimCommand flash_cmd(
    "flash",
    "flash bad CE BLOCK | init | table | erase: mark a block of the cache module's flash bad as the factory does (CE "
    "1 or 2, BLOCK 0-4095), or run the flash controller's driver: its power-up (reset, identification, the bad-block "
    "table, timing), a dump of the table in use, or the erase of every good block",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      const char* usage = "error: usage: flash bad CE BLOCK | init | table | erase\n";
      zksim::CacheModuleRegisters* regs = sim.machine().cache_registers();
      if (!regs) {
        out << "error: no cache module (start with --cache)\n";
        return;
      }
      if (a.size() == 4 && a[1] == "bad") {
        auto ce = parse_count(a[2], 2);
        auto block = parse_count(a[3], zksim::NandFlash::kBlocks - 1, 0);
        if (!ce || *ce < 1 || !block) {
          out << usage;
          return;
        }
        regs->with_flash([&](zksim::FlashController& f) {
          // CE is 1 or 2 for the user but counted from 0 in the model.
          f.flash().mark_bad(static_cast<uint32_t>(*ce - 1), static_cast<uint32_t>(*block));
        });
        out << "flash: CE" << *ce << " block " << *block << " bad\n";
        return;
      }
      if (a.size() != 2 || (a[1] != "init" && a[1] != "table" && a[1] != "erase")) {
        out << usage;
        return;
      }
      // The mark has to be taken before the driver runs, or its lines would be missed.
      RingMark mark = ring_mark();
      // The table dump yields no status here, so its result line shows this initial value.
      u32 st = IFC_OK;
      if (a[1] == "init") {
        st = init_flash_controller();
      } else if (!g_fenbar) {
        out << "error: the flash controller is not set up (flash init)\n";
        return;
      } else if (a[1] == "table") {
        DumpBadBlocks(g_bbt);
      } else {
        st = erase_flash();
      }
      print_since(mark, out);
      result(st, out);
    });

}  // namespace zkhost
