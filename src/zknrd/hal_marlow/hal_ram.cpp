// The memory regions the firmware's cache may use, the cache module's DDR
// controller and memory bring-up, and XOR_Init_Marlow, which runs the
// module's whole bring-up and places the cache's data and metadata.
#include "hal_marlow/hal_ram.h"

#include "bmic/bmic_services.h"
#include "cache/cache.h"
#include "cache/check_cache_id.h"
#include "cli/uart.h"
#include "hal_marlow/batt.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/fenwick_regs.h"
#include "halapi/hal_dma_callback.h"
#include "halapi/hal_dma_engine.h"
#include "kernel/io.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/mem.h"
#include "resource/xrram.h"

// Finds the memory the write cache can use, starts the DDR controller and keeps the outcome in the
// globals below. XOR_Init_Marlow drives it: it walks the regions through HAL_API_RAM_GetMemInfo,
// starts the DMA engine, then the controller, then backup power, and last tests the module and
// looks for data kept over a power loss. When the controller's bring-up or the access test fails,
// drop_module_memory falls back to the host region, so that region has to be noted before either
// step. memory_module is 1 while the module's memory is in use and 2 otherwise.
u32 memory_module = 2;
u64 wcxc_ram_start;
u32 wcxc_ram_size;
// Virtual address of the metadata. With the module in use it maps the same memory whose physical
// base is wcxc_ram_start, so equal offsets from the two name the same byte.
u8* cache_meta_start;
u32 cache_meta_size;
u8* rc_ram_start;
u64 rc_ram_phys_start;
u32 rc_ram_size;
u32 board_type;
u32 flsh_stat, flsh_rtime;
u32 backup_size;
char* cache_name;
u8 xor_multiplier_shift;
u32 xor_multiplier_shift_mask;
u8 batteries_were_left_on, batt_bit_stuck, batt_status_broke, batteries_enabled;
u32 min_good_battery_count, battery_count;
u8 brownout_signature_failure, restore_signature_failure;

namespace {

constexpr const char* kFile = "hal_marlow/hal_ram";
constexpr u32 kHostWidth = 64, kModuleWidth = 32, kModuleSpeed = 800;
constexpr u32 kSpdBytes = 256;
constexpr u32 kDmaInitId = 333;
constexpr u32 kTestOffset = 512, kTestLength = 512;
constexpr char kCacheSignature[] = "This is the signature for a cache board!";
// The signature's 40 characters without the terminating NUL, so cache_name is not a C string and
// has to be handled by length.
constexpr u32 kCacheNameBytes = 40;
constexpr u8 kFlashBrownout = 0x02, kFlashRestore = 0x01;
constexpr u32 kFbwcFlashStatus = 13;  // byte of fbwc_flash_data holding the flash status

// Memory-controller window offsets.
constexpr u32 kMcState = 0x650, kMcStateMask = 0xF000, kMcStateDone = 0x8;
constexpr u32 kMcEccInit = 0x150, kMcEccDone = 0x100;
constexpr u32 kMcReadyTicks = 100, kEccInitTicks = 1000;

// Reads one dword at a byte offset of the hand-over record. Without a record it gives 0, which as
// a memory size makes HAL_API_RAM_GetMemInfo leave the module's record empty.
u32 handover_dword(u32 at) {
  if (!option_rom_handover) return 0;
  u32 v;
  vmk_Memcpy(&v, option_rom_handover + at, 4);
  return v;
}

bool has_module_memory_region() { return raid_resource_inf.cache_window_length != 0; }

// Only prints, execution goes on. The function name in the message is fixed, so this fits calls
// from XOR_Init_Marlow alone.
void debug_assert(const char* what, u32 line) {
  UART_Print("DEBUG ASSERT: %s file=%s function=%s line=%d\n", what, kFile, "XOR_Init_Marlow", line);
}

// The module memory is not used: the cache runs from the host's region.
void drop_module_memory() {
  memory_module = 2;
  // A size of 0 marks the module memory as absent; wcxc_ram_start keeps its old value and means
  // nothing without a size.
  wcxc_ram_size = 0;
  if (rc_ram_start) {
    cache_meta_start = rc_ram_start;
    cache_meta_size = rc_ram_size;
  }
}

// The state sits in bits 12-15: a register value of 0x8003 gives 8, the done state.
u32 mc_state(u8* mc) { return (readl(mc + kMcState) & kMcStateMask) >> 12; }

}  // namespace

// Indexes below region_count are the host's regions; the module's window, if there is one, comes
// right after them. The count is set even when the index is out of range (return 1), so a caller
// can ask for region 0 just to learn it. A return of 0 may still come with an all-zero record, so
// callers have to look at flags or size_kib.
int HAL_API_RAM_GetMemInfo(u32 region, u32* count, hal_mem_info* info) {
  vmk_Memset(info, 0, sizeof *info);
  const drvr_raid_resource_inf& ri = raid_resource_inf;
  u32 host = ri.region_count;
  *count = host + (has_module_memory_region() ? 1 : 0);
  if (region >= *count) return 1;
  if (region == host) {
    // The module's memory, only as a whole 512 MiB module.
    u32 size = handover_dword(OPTROM_CACHE_MEM_SIZE);
    if (size != ri.cache_window_length)
      UART_Print("DEBUG ASSERT: %s file=%s function=%s line=%d\n",
                 "optrom_passed_info->cache_mem_size == raid_resource_inf.cache_adapter.mem_size", kFile, __func__,
                 112);
    if (size != MODULE_MEMORY_SIZE) return 0;
    info->base = ri.cache_window_mapping;
    // 0x20000000 bytes become 524288 KiB. This is the whole module, while meta_size covers only
    // the mapped part that can be reached through base.
    info->size_kib = size / 1024;
    info->flags = HAL_MEM_MODULE | HAL_MEM_BACKED;
    info->width = kModuleWidth;
    info->speed = kModuleSpeed;
    info->phys = ri.cache_window_base;
    info->meta_size = ri.cache_window_mapped_length;
    info->extra = ri.cache_window_length;
    return 0;
  }
  const drvr_region& r = ri.regions[region];
  if (region == 0) {
    info->base = r.virt;
    info->size_kib = r.size / 1024;
    info->width = kHostWidth;
    return 0;
  }
  // The flags stay 0 here, and that is how XOR_Init_Marlow tells this region from the hand-over
  // kinds. A region 1 of a hand-over kind fails the type test and is described further down.
  if (region == 1 && r.type < DRVR_REGION_HANDOVER_1) {
    // The host region reserved for the RAID cache.
    info->base = r.virt;
    info->size_kib = r.size / 1024;
    info->phys = r.phys;
    info->width = kHostWidth;
    return 0;
  }
  if (r.type == DRVR_REGION_HANDOVER_1 || r.type == DRVR_REGION_HANDOVER_2) {
    info->flags = r.type == DRVR_REGION_HANDOVER_1 ? HAL_MEM_HOST_KIND2 : HAL_MEM_HOST_KIND3;
    info->base = r.virt;
    info->size_kib = r.size / 1024;
    info->width = kHostWidth;
    info->extra = r.size;  // the size in KiB loses the bytes of these small areas
  }
  return 0;  // any other kind: an empty record
}

// A top byte of 1 in the scratch revision means the firmware itself has to program the controller.
// Timeouts are only printed: the one non-zero return is for a missing register window.
int init_fenwick_mem_ctlr(void) {
  u8* mc = fenwick_reg[FENWICK_MEM_CTLR];
  if (!mc) {
    UART_Print("Fenwick mem_ctlr register has not been initialized!\n");
    return 1;
  }
  u32 scratch = readl(fenwick_reg[FENWICK_GENERAL] + FENWICK_SCRATCH_REVISION);
  UART_Print("Fenwick Scratch Revision=0x%x\n", scratch);
  UART_Print("Fenwick MC init...   ");
  if ((scratch >> 24) != 1) {
    // The option ROM programmed the controller.
    if (mc_state(mc) != kMcStateDone)
      UART_Print("MC not in Done state. State= 0x%x. OROM tuned=0x%x\n", readl(mc + kMcState), (scratch >> 6) & 3);
    UART_Print("Done\n");
    return 0;
  }
  // A controller that is already done is left alone, so a repeated bring-up neither reprograms it
  // nor starts the ECC initialization again.
  if (mc_state(mc) == kMcStateDone) {
    UART_Print("Done\n");
    return 0;
  }
  static const struct {
    u32 offset, value;
  } kProgram[] = {{0x408, 0xFE008000}, {0x40C, 0x07770007}, {0x410, 0x1FE00000}, {0x414, 0x07000000},
                  {0x600, 0x13D1E4F5}, {0x604, 0x60114500}, {0x608, 0xFA445766}, {0x610, 0x08020005},
                  {0x614, 0x01A800CE}, {0x628, 0xC85},      {0x668, 0x408},      {0x670, 0},
                  {0x660, 3},          {0x658, 0x520},      {0x650, 3},          {0x800, 0xFFCF}};
  // Written in table order: 0x650, whose state bits the loop below polls, comes next to last.
  // Register 0x658 gets 0x520 here and 0x510 once the wait is over.
  for (const auto& w : kProgram) writel(w.value, mc + w.offset);
  u32 polls = 0;
  while (mc_state(mc) != kMcStateDone && polls < kMcReadyTicks) {
    OS_sleep(1);
    ++polls;
  }
  // The state is read again because the loop also ends when its polls run out.
  if (mc_state(mc) != kMcStateDone) UART_Print("Mem Ctlr init failed\n");

  writel(0x510, mc + 0x658);
  writel(0x800F0186, mc + 0x618);
  writel(0x800, mc + 0x62C);
  writeq(0, mc + 0x158);
  writeq(0x1FFFFFE0, mc + 0x160);
  u32 start = OS_time_get();
  // A byte write, so only the low byte of the register changes; the done flag polled below, 0x100,
  // lies outside it.
  writeb(0x0D, mc + kMcEccInit);
  polls = 0;
  while (!(readl(mc + kMcEccInit) & kMcEccDone) && polls < kEccInitTicks) {
    OS_sleep(1);
    ++polls;
  }
  if (readl(mc + kMcEccInit) & kMcEccDone)
    UART_Print("MITE ECC init passed: elapsed ticks=%d\n", static_cast<int>(OS_time_get() - start));
  else
    UART_Print("MITE ECC init failed\n");
  UART_Print("Done\n");
  return 0;
}

// A return of 2 also makes XOR_Init_Marlow skip the backup power bring-up.
int HAL_API_RAM_Init(void) {
  if (!fenwick_reg[FENWICK_MEM_CTLR]) return 2;
  // Cleared first so that no old flash status survives when the module is not detected.
  flsh_stat = 0;
  board_type = readl(fenwick_reg[FENWICK_GENERAL] + FENWICK_SCRATCH_REVISION) >> 24;
  u8 spd[kSpdBytes];
  // The bytes themselves are not used: a complete read is the proof that a module is there.
  if (I2C_Read(I2C_SPD, spd, 0, kSpdBytes) != static_cast<int>(kSpdBytes)) {
    UART_Print("HAL_API_RAM_Init: IO Cache module is not detected.\n");
    return 2;
  }
  flsh_stat = handover_dword(OPTROM_FLASH_STATUS);
  flsh_rtime = handover_dword(OPTROM_RESTORE_TIME);
  clear_Fenwick_errors();
  return init_fenwick_mem_ctlr();
}

u32 get_DIMM_size(void) {
  u8 spd[9];
  if (I2C_Read(I2C_SPD, spd, 0, sizeof spd) != static_cast<int>(sizeof spd)) {
    sob_alert("FAILED: I2C read of SPD!!!\n");
    return 0;
  }
  // The codes are exponents, except ranks, which holds the number of ranks less one.
  u32 density = spd[4] & 0x0F, bus = spd[8] & 0x07, dev = spd[7] & 0x07, ranks = (spd[7] >> 3) & 0x07;
  bool known = true;
  if (density > 6) {
    UART_Print("Unknown DDR module size in SPD memory_density=0x%x\n", density);
    known = false;
  }
  if (bus > 3) {
    UART_Print("Unknown DDR module memory Bus width in SPD 0x%x\n", bus);
    known = false;
  }
  if (dev > 3) {
    UART_Print("Unknown DDR module device width in SPD 0x%x\n", dev);
    known = false;
  }
  if (ranks > 3) {
    UART_Print("Unknown DDR module number of memory ranks in SPD 0x%x\n", ranks);
    known = false;
  }
  u32 mib = 0;
  if (known) {
    u64 density_kbit = (256ull * 1024) << density;
    u64 bus_bits = 8ull << bus, dev_bits = 4ull << dev;
    // Chip density times chips per rank times ranks. Density code 1 is 524288 Kbit, bus code 3 is
    // 64 bits, device code 1 is 8 bits: 64 * 524288 / 8 / 8 = 524288 KiB for a single rank, so 512
    // MiB.
    mib = static_cast<u32>((ranks + 1) * (bus_bits * density_kbit / 8 / dev_bits) / 1024);
  }
  UART_Print("DDR SPD: %d MiB (bus width=0x%x, density=0x%x, dev_width=0x%x, mem_ranks=0x%x)\n", static_cast<int>(mib),
             bus, density, dev, ranks);
  return mib;
}

u32 get_backup_ram_size(void) {
  u32 count = 0;
  hal_mem_info info;
  HAL_API_RAM_GetMemInfo(0, &count, &info);
  if (count < 2) return 0;
  // Region 0 is skipped because its record never carries flags.
  for (u32 r = 1; r < count; ++r) {
    if (HAL_API_RAM_GetMemInfo(r, &count, &info) != 0) continue;
    // Clearing the low three bits rounds down: 515 would give 512. The result is therefore even,
    // as HAL_API_FBWC_Flash_SetCacheRegionForBackup demands of its end.
    if (info.flags & (HAL_MEM_MODULE | HAL_MEM_BACKED)) return (info.size_kib / 1024) & ~7u;
  }
  return 0;
}

int HAL_API_FBWC_Flash_SetCacheRegionForBackup(u32 offset, u32 end_mib) {
  if (offset != 0) {
    UART_Print("HAL_API_FBWC_Flash_SetCacheRegionForBackup: offset 0x%x is not supported\n", offset);
    return 1;
  }
  if (end_mib & 1) {
    UART_Print("HAL_API_FBWC_Flash_SetCacheRegionForBackup: end address 0x%x is not on a quad block boundary (2MB)\n",
               end_mib);
    return 1;
  }
  // MiB to bytes: 512 becomes 0x20000000. Callers must keep the end below 4096, the first value
  // that no longer fits in 32 bits.
  backup_size = end_mib << 20;
  return 0;
}

int HAL_API_FBWC_Flash_EnablePreservation(void) {
  UART_Print("HAL_API_FBWC_Flash_EnablePreservation: Unsupported function.\n");
  return 0;
}

// A failing step does not stop the bring-up. The codes of the engine, the memory and XRRAM_Init
// are ORed into the result; battery trouble and signature failures show only in their globals.
int XOR_Init_Marlow(u32 reinit) {
  bool first = reinit == 0;
  UART_Print(first ? "Initializing XRRAM, DMA/XOR Engine, FBWC...\n" : "Re-initializing XRRAM, DMA/XOR Engine, FBWC...\n");
  int status = 0;
  batt_status_broke = 0;
  memory_module = 2;

  // 2. The backed region (the module's memory) holds the cache; on the
  // first bring-up the host's RAID cache region is noted.
  u32 count = 0;
  hal_mem_info info;
  HAL_API_RAM_GetMemInfo(0, &count, &info);
  bool backed = false;
  // Runs downwards, so the module's region, which has the highest index, is seen before the
  // host's. Each call rewrites count, but the loop depends on r alone.
  for (u32 r = count; r-- > 0;) {
    if (HAL_API_RAM_GetMemInfo(r, &count, &info) != 0) continue;
    if (info.flags & HAL_MEM_BACKED) {
      backed = true;
      cache_meta_start = reinterpret_cast<u8*>(info.base);
      cache_meta_size = info.meta_size;
      wcxc_ram_start = info.phys;
      wcxc_ram_size = info.size_kib * 1024;
      if (info.flags & HAL_MEM_MODULE) memory_module = 1;
      sw_raid_feature_flags |= SW_RAID_BACKED_MEMORY;
      // The host gives no crash-time flag: the driver never runs at crash time.
      if (!(sw_raid_feature_flags & SW_RAID_WRITE_CACHE_SUPPORTED))
        debug_assert("sw_raid_feature_flags.flag.fWriteCacheSupported == TRUE", 224);
      sw_raid_feature_flags |= SW_RAID_WRITE_CACHE_SUPPORTED | SW_RAID_WRITE_CACHE_DETECTED;
    }
    // Noted even when the module was found, since drop_module_memory needs it later. The size test
    // rejects empty records, and a repeated bring-up keeps the values of the first.
    if (r == 1 && first && !(info.flags & (HAL_MEM_BACKED | HAL_MEM_HOST_KIND2 | HAL_MEM_HOST_KIND3)) &&
        info.size_kib) {
      rc_ram_start = reinterpret_cast<u8*>(info.base);
      rc_ram_phys_start = info.phys;
      rc_ram_size = info.size_kib * 1024;
    }
  }
  if (first && !backed && rc_ram_start) {
    cache_meta_start = rc_ram_start;
    cache_meta_size = rc_ram_size;
  }

  // 3.
  if (wcxc_ram_size) UART_Print("Found %d MB of cache memory.\n", static_cast<int>(wcxc_ram_size >> 20));
  UART_Print("wcxc_ram_start = 0x%0llx\n", static_cast<unsigned long long>(wcxc_ram_start));
  UART_Print("wcxc_ram_size  = 0x%08x\n", wcxc_ram_size);

  // 4-5. The engine, then the memory.
  int dma_rc = HAL_API_DMA_Init(kDmaInitId, &wcxc_xor_address, &xor_multiplier_shift, nullptr, nullptr, nullptr);
  status |= dma_rc;
  int ram_rc = HAL_API_RAM_Init();
  if (ram_rc != 0) {
    // Without the module's memory the cache runs from the host's region.
    drop_module_memory();
    UART_Print("FAILED: HAL_API_RAM_Init  status=0x%x.\n", ram_rc);
    status |= ram_rc;
  } else {
    UART_Print("PASSED: HAL_API_RAM_Init\n");
  }

  // 6. Backup power.
  u32 type = 0;
  if (ram_rc != 2) {
    // Provisional: the mark is taken back below once the battery proves to be the flash-backed
    // type.
    if (gpio_get_battery_status()) batt_bit_stuck = 1;
    u32 left_on = 0, min_good = 0;
    u32 batt_rc = HAL_API_Batt_Init(&type, &left_on, &min_good);
    batteries_were_left_on = static_cast<u8>(left_on);
    min_good_battery_count = min_good;
    // A minimum of 0 means there is no battery to judge, so an error code from the init call is
    // then ignored.
    if (min_good) {
      if (batt_rc) batt_status_broke = 1;
      hal_batt_status st;
      HAL_API_Batt_GetStatus(type, &st);
      if (type == HAL_BATT_FLASH_BACKED) {
        batt_bit_stuck = 0;
        if (st.present) ++battery_count;
      } else {
        UART_Print("XOR_Init: Error -- Battery type is not supported.\n");
      }
    }
  }

  // 7.
  xor_multiplier_shift = static_cast<u8>(xor_multiplier_shift - 32);
  xor_multiplier_shift_mask = 0xFFu << (xor_multiplier_shift % 32);

  // 8. The engine and the module memory, tested.
  if (dma_rc == 0) {
    if (first) HAL_DMA_Test();
    // Skipped when backup power was left on, because the memory may then hold kept cache data that
    // step 10 still has to judge. The test covers bytes 512-1023 and needs the virtual and
    // physical address of the same spot.
    if (memory_module == 1 && wcxc_ram_size && !batteries_were_left_on &&
        !cache_access_test(cache_meta_start + kTestOffset, wcxc_ram_start + kTestOffset, kTestLength))
      drop_module_memory();
  }

  // 9.
  batteries_enabled = 0;
  if (first) status |= XRRAM_Init();
  // Allocated once and reused on later runs. A failed allocation leaves it null and does not show
  // in status.
  if (!cache_name) cache_name = static_cast<char*>(__mem_alloc(MEM_POOL_SHRAM, 1, kCacheNameBytes));
  if (cache_name) vmk_Memcpy(cache_name, kCacheSignature, kCacheNameBytes);

  // 10. Data kept over a power loss.
  if (batteries_were_left_on) check_for_data_retention_testing();
  if (type == HAL_BATT_FLASH_BACKED && batteries_were_left_on) {
    if (check_cache_id() || diag_data_retention_testing()) {
      batteries_enabled = 1;
      UART_Print("XOR_Init: Super-Cap was ON!\n");
    } else if (batteries_enabled) {
      UART_Print("XOR_Init: Super-Cap was ON!\n");
    } else if (!diag_data_retention_discarded()) {
      // The two bits are tested independently: a status of 0x03 sets both failure flags and raises
      // both alerts.
      u8 flash = fbwc_flash_data[kFbwcFlashStatus];
      if (flash & kFlashBrownout) {
        brownout_signature_failure = 1;
        sob_alert("FAILED: XOR_Init: Brownout- cache signature check failure\n");
      }
      if (flash & kFlashRestore) {
        restore_signature_failure = 1;
        sob_alert("FAILED: XOR_Init: Restore- cache signature check failure\n");
      }
    }
  }
  return status;
}
