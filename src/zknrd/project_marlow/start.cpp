// Start-up: raid_application_define brings the firmware up from the host
// driver's probe; Init_Task finishes it on the PARSE task.
#include "project_marlow/start.h"

#include "bkgnd/bkgnd.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "core/core.h"
#include "core/drive_params.h"
#include "core/sg.h"
#include "project_marlow/board_callouts.h"
#include "encl/encl.h"
#include "hal_marlow/i2c.h"
#include "halapi/ciss.h"
#include "halapi/ecc.h"
#include "halapi/hal_api.h"
#include "hw/board/board.h"
#include "hw/board/ocsd.h"
#include "kernel/vmk.h"
#include "monitor/monitor.h"
#include "os/os.h"
#include "pal/pal.h"
#include "parse/error_task.h"
#include "parse/event_log.h"
#include "project_marlow/lockup.h"
#include "project_marlow/platform_nvram.h"
#include "raid/raid.h"
#include "resource/mem.h"
#include "resource/version.h"
#include "scsi/scsi.h"
#include "tasks/heartbeat.h"
#include "tasks/task.h"
#include "zkboard/board_catalogue.h"

u32 dual_domain_supported;
u8 PALMGR_init[5];
u8 boot_block_version[4];
u8* option_rom_handover;

namespace {

constexpr const char* kStartFile = "project_marlow/start";
constexpr u32 kHandoverMagic = 0xBAD0CAFE;
constexpr u32 kHandoverSize = 96;
constexpr u32 kShramSize = 8 * 1024 * 1024;
constexpr u32 kHandoverOcsdIntervalWord = 19;

OS_timer heartbeat_timer;
u32 adapter_count;
pal_adapter_params* adapter_params;

// The board's model name padded to ten characters, by board id.
const char* board_model_name(u32 board_id) {
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  if (!b || b->kind == zkboard::BoardKind::Cache) return "";
  return b->kind == zkboard::BoardKind::Sas ? "Q59xr     " : "Q57xr     ";
}

}  // namespace

const char* get_operating_system(void) { return "Linux"; }
u32 cpld_revision(void) { return 15; }
u32 last_power_action;
// The simulated server has no power to switch: the action is recorded.
void perform_power_action(u32 action) { last_power_action = action; }
void adjust_threads_priority(void) {}
int unit_test_register(void) { return 0; }

u32 handover_ocsd_interval(const u8* handover) {
  u32 interval;
  vmk_Memcpy(&interval, handover + kHandoverOcsdIntervalWord * 4, sizeof interval);
  return interval;
}

void raid_application_define(void) {
  // 1. Versions, the black box's start-of-boot store, banner, console log.
  version_init();
  init_bb_sob_data();
  print_banner();
  print_compilation_options();
  UART_Print("Operating System: %s\n", get_operating_system());
  UART_Print("Enter function raid_application_define()\n");
  sob_init();

  // 2-3. The hardware layer.
  sw_raid_feature_flags |= SW_RAID_STARTUP;
  ROM_layout_initialize();
  int hal_rc = HAL_API_Init(&adapter_count, &adapter_params);
  vmk_Memcpy(boot_block_version, "5.00", sizeof boot_block_version);

  // 4. Host memory: region 0 carries the shared and transfer pools.
  u32 regions = 0;
  hal_mem_info info{};
  if (HAL_API_RAM_GetMemInfo(0, &regions, &info) != 0 || regions == 0 || (info.flags & 0x3) || !info.base) {
    UART_Print("FAILED: HAL API Initialization no shared memory!\n");
    lockup_at(__func__, kStartFile, 289, LU_MEM_INVALID_CFG, 0);
  }
  SHRAM_START = reinterpret_cast<u8*>(info.base);
  option_rom_handover = SHRAM_START;
  XRRAM_start = SHRAM_START + kShramSize;
  XRRAM_SZ = info.size_kib * 1024 - kShramSize;

  // 5. The option ROM's hand-over header is kept when it is valid.
  u32 magic;
  vmk_Memcpy(&magic, option_rom_handover, sizeof magic);
  if (magic == kHandoverMagic) {
    if (option_rom_handover[6] & 0x04) sw_raid_feature_flags |= SW_RAID_HANDOVER;
  } else {
    vmk_Memset(option_rom_handover, 0, kHandoverSize);
  }

  // 6. Further regions: the periodic-sampling area and the OCSD area.
  periodic_sampling_host_address = nullptr;
  for (u32 r = 1; r < regions; ++r) {
    hal_mem_info ri{};
    if (HAL_API_RAM_GetMemInfo(r, &regions, &ri) != 0) continue;
    if (ri.flags & 0x10) periodic_sampling_host_address = reinterpret_cast<void*>(ri.base);
    // The sensor table only when the area holds all of it.
    if ((ri.flags & 0x20) && ri.extra >= OCSD_TABLE_SIZE)
      ocsd_init(reinterpret_cast<void*>(ri.base), handover_ocsd_interval(option_rom_handover));
  }

  // 7. The board.
  board_api_init(GetPCISubsystemID());
  if (hal_rc != 0) lockup_at(__func__, kStartFile, 335, HAL_INIT_FAILED, 0);
  UART_Print("PASSED: HAL API Initialization\n");

  // 8. Memory pools.
  int mem_rc = MEM_Init(nullptr);
  if (mem_rc != 0) {
    UART_Print("FAILED: Memory Initialization (rtn =0x%08x)\n\n", mem_rc);
    lockup_at(__func__, kStartFile, 349, LU_MEM_INVALID_CFG, 0);
  }
  UART_Print("PASSED: Memory Initialization\n\n");

  // 9. RAID levels, services, board, cache-module controller.
  init_raid();
  services_init();
  board_init(getPlatformId());
  cmm_init();

  // 10. The CISS interface.
  UART_Print("Initializing command I/O...\n");
  int ciss_rc = HAL_API_CISS_Init();
  if (ciss_rc != 0)
    UART_Print("FAILED: Command I/O initialization (rtn=0x%08X)\n", ciss_rc);
  else
    UART_Print("PASSED: Command I/O initialization\n");

  // 11. The heartbeat.
  Timer_Init();
  OS_timer_create(&heartbeat_timer, "TOTimer", heartbeat_task, 0, 100, 100);

  // 12. No real-time clock: the software clock stays unset.
  OS_date_time now;
  (void)OS_time_get_rtc(&now);

  // 13. The board's name and revision.
  UART_Print("Board is ");
  UART_Print("%s", board_model_name(GetPCISubsystemID()));
  UART_Print("Rev. %c\n", 'A' + asic_version);

  // 14. The drive-adapter manager.
  PALMGR_init[0] = 7;
  PALMGR_init[1] = 16;
  PALMGR_init[2] = 32;
  PALMGR_init[3] = static_cast<u8>(board_get_max_da_devices());
  PALMGR_init[4] = static_cast<u8>(adapter_count);
  dual_domain_supported = 0;
  PAL_MGR_Init(PALMGR_init);

  // 15. The drive parameter records.
  UART_Print("num_drive_params_entries = %d drive params size = %d\n", MAX_DRIVES,
             static_cast<int>(MAX_DRIVES * sizeof(drive_parms)));
  drive_params = static_cast<drive_parms*>(__mem_alloc(MEM_POOL_LPRAM, 0, MAX_DRIVES * sizeof(drive_parms)));
  if (!drive_params) {
    UART_Print("\n Cannot allocate enough memory for drive params !!!\n");
    lockup_at(__func__, kStartFile, 442, LU_MEMORY_ALLOC_FAILED, 0);
  }
  vmk_Memset(drive_params, 0, MAX_DRIVES * sizeof(drive_parms));

  // 16. The I/O core, SCSI emulation and diagnostics.
  init_core();
  scsi_init();
  DIAG_Init(1);

  // 17. The FLUSH task flushes nothing until the cache lets it.
  cache.flush_hold = 1;

  // 18. The tasks.
  Task_Init_Marlow();
  OS_int_global_enable();
}

void Init_Task(void) {
  // 1-2. The drive adapters.
  for (u32 a = 0; a < adapter_count; ++a) PAL_API_Init(static_cast<u8>(a), &adapter_params[a]);
  if (PAL_first_adapter_kind() == PAL_KIND_SAS) PAL_first_adapter_sas_address(wwid_number);
  UART_Print("PL Rev: %s\n", PAL_revision_text());
  DIAG_Init_after_PAL_Init();

  // 3. I2C and the two non-volatile memories.
  int i2c_rc = HAL_API_I2C_Init();
  I2C_Init();
  if (i2c_rc != 0)
    UART_Print("FAILED: I2C Initialization (rtn=0x%08x)\n\n", i2c_rc);
  else
    UART_Print("PASSED: I2C Initialization\n\n");

  // 4. The DMA/XOR engine and scatter-gather lists.
  g_MPI_misc_ctrl = get_MPI_misc_ctrl();
  int xor_rc = XOR_Init_Marlow(0);
  if (xor_rc != 0)
    UART_Print("FAILED: DMAXOR Controller Initialization (rtn=0x%08x)\n\n", xor_rc);
  else
    UART_Print("PASSED: DMAXOR Initialization\n\n");
  sg_init();

  // 5. Cache pre-initialisation.
  int cache_rc = Cache_PreInit();
  if (cache_rc == 0)
    UART_Print("PASSED: Cache Controller Initialization\n\n");
  else if (cache_rc == 232)
    UART_Print("DIAGS: Disable_Startup string found in cache!!!");
  else
    UART_Print("FAILED: Cache Controller Initialization (rtn=0x%08x)\n\n", cache_rc);

  // 6. Which phys to enable.
  u8 phys = 0xFF;
  if (board_is_blade_mezz()) {
    if (local_nvram_contents[451] & 0x01) {
      phys = local_nvram_contents[450];
      local_nvram_contents[451] &= static_cast<u8>(~0x01);
      I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents);
    } else {
      phys = 0;
    }
    UART_Print("phy_enable = 0x%02x\n", phys);
  }
  PAL_set_phy_enable(phys);

  // 7. Hot-plug, enclosures, events, error handling, monitoring.
  hot_plug_init();
  encl_init();
  init_event_notifier();
  error_handling_init();
  mon_perf_init();

  // 8. The cache module's services.
  if (cache_board_present) {
    cache_module_init(0);
    board_start();
    sensor_start();
    ocsd_initiate_sampling();
  }

  // 9. Start-up is complete. An error the memory controller latched during
  // start-up (the restore scan's reads of the module's memory) is a
  // start-up error even if its interrupt has not been taken yet: taken
  // after this point it would be a run-time error and a lockup.
  OS_thread_resume(&task[TASK_IDLE]);
  {
    OS_global_lock_guard g;
    HAL_RAM_MCPoll();
    startup_complete = 1;
  }
  UART_Print("Start Up Complete\n");
}
