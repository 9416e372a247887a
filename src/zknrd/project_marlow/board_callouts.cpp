// The board call-outs of the drive-adapter layer and the hand-over of
// firmware services to the embedded diagnostics.
#include "project_marlow/board_callouts.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/host_copy.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "encl/encl_services.h"
#include "hal_marlow/i2c.h"
#include "hal_marlow/i2c_api.h"
#include "halapi/hal_api.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_services.h"
#include "halapi/hal_timer.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/pal.h"
#include "project_marlow/lockup.h"
#include "project_marlow/start.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "scsi/sense.h"
#include "zkboard/board_catalogue.h"

// Answers the adapter layer's board-dependent questions and publishes firmware services to the
// diagnostics. The board catalogue decides the adapter driver and supplies the connectors:
// board_connector_map writes them into a 100-byte map, and PAL_CO_ConnPortInitFromMap decodes that
// layout into the shared PALMGR. DiagPtrs is filled in two steps, by DIAG_Init and, for two values
// of the first adapter, by DIAG_Init_after_PAL_Init. The pass-through handler runs DIAG_Init again
// before it calls DiagMain with the table.
u64 DiagPtrs[DIAG_PTR_SLOTS];
diag_entry DiagMain;

namespace {

constexpr const char* kStartFile = "project_marlow/start";
constexpr u32 kLockupNullPalPtr = 207;
constexpr unsigned long kDiagDownloadAddress = 0x827E8000ul;

// The option ROM's sensor-sampling control record inside its hand-over
// header.
constexpr u32 kOcsdControlOffset = 64;
constexpr u32 kOcsdControlSize = 16;

// Port mode of the manager when the host names none.
constexpr u8 kDefaultPortMode = 3;

// Takes functions and objects alike, so a slot can hold either kind of address.
template <typename T>
u64 slot_value(T* p) {
  return reinterpret_cast<u64>(p);
}

// The first character goes into the high byte: '1' and 'I' give 0x3149.
u16 connector_name(u8 high, u8 low) { return static_cast<u16>((high << 8) | low); }

}  // namespace

PALInitOp get_pal_init(u8 adapter) {
  // An adapter number out of range looks up board id 0 rather than reading past the parameter
  // table.
  u32 board_id = adapter < HAL_MAX_ADAPTERS ? g_PAL_params[adapter].subsystem_id : 0;
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  if (b && b->kind == zkboard::BoardKind::Sas) {
    // The kind is recorded in the first root record whatever adapter was asked for.
    // free_os_resources reads it there to choose how the adapter is shut down, so it has to match
    // the init operation returned.
    PALRoot[0].kind = PAL_ADAPTER_SAS;
    sw_raid_feature_flags |= SW_RAID_SAS_BOARD;
    return PALInit;
  }
  if (b && b->kind == zkboard::BoardKind::Ahci) {
    PALRoot[0].kind = PAL_ADAPTER_AHCI;
    return PALInit_AHCI;
  }
  // No value is returned after this call; the function relies on the lockup not coming back.
  lockup_at(__func__, kStartFile, 1013, kLockupNullPalPtr, 0);
}

void PAL_CO_Init(PALRootRecord* root) {
  constexpr u32 size = PAL_DEVICE_TABLE_ENTRIES * PAL_DEVICE_RECORD_SIZE;
  UART_Print("PAL_CO_Init: tbl_entries = %d size = %d\n", static_cast<int>(PAL_DEVICE_TABLE_ENTRIES),
             static_cast<int>(size));
  // A second adapter (or a re-initialisation) clears the table it finds
  // instead of leaving it behind.
  if (!PALMGR.PALDeviceInfo) {
    auto* table = static_cast<PALDeviceInfo_t*>(__mem_alloc(MEM_POOL_LPRAM, 0, size));
    if (!table) {
      UART_Print("\n Cannot allocate enough memory for PALDeviceInfo !!!\n");
      // The clearing below would write through a null table, so a failed allocation stops the
      // firmware here.
      lockup_at(__func__, kStartFile, 726, kLockupNullPalPtr, 0);
    }
    PALMGR.PALDeviceInfo = table;
  }
  // Runs for a new table and for one found in place, so stale device records never outlive a
  // re-initialisation.
  vmk_Memset(PALMGR.PALDeviceInfo, 0, size);

  // The host resource record carries no port-mode byte: it reads as 0.
  u8 host_port_mode = 0;
  if (host_port_mode >= 1 && host_port_mode <= 4)
    PALMGR.port_mode = host_port_mode;
  else if (host_port_mode == 0)
    PALMGR.port_mode = kDefaultPortMode;

  // A null root is accepted: the table and port mode are set up all the same, and only the
  // parameter is skipped.
  if (root && root->adapter_number < HAL_MAX_ADAPTERS) root->param = g_PAL_params[root->adapter_number].param;
}

void* PAL_CO_GetMemBARVirtAddr(u8 adapter, u16 window) {
  // A PCI function has six base address registers, so windows 0 to 5 are valid and others give
  // null.
  if (adapter >= HAL_MAX_ADAPTERS || window >= 6) return nullptr;
  return reinterpret_cast<void*>(g_PAL_params[adapter].bar_virt[window]);
}

int PAL_CO_GetOCSDControlInfo(void* buffer) {
  // The buffer must hold 16 bytes. Without a hand-over it is zeroed, so the caller gets defined
  // contents in both cases, and the return value does not tell them apart.
  if (option_rom_handover)
    vmk_Memcpy(buffer, option_rom_handover + kOcsdControlOffset, kOcsdControlSize);
  else
    vmk_Memset(buffer, 0, kOcsdControlSize);
  return 0;
}

bool board_connector_map(u32 board_id, u8* map) {
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  // These returns leave the caller's map untouched, so its contents mean something only after
  // true.
  if (!b || b->kind == zkboard::BoardKind::Cache || b->connector_count == 0) return false;
  vmk_Memset(map, 0, CONNECTOR_MAP_SIZE);
  u32 count = b->connector_count < CONNECTOR_MAP_PER_DOMAIN ? b->connector_count : CONNECTOR_MAP_PER_DOMAIN;
  // Every connector of the catalogue is one of the board's own (the first
  // domain); unused names read "??".
  map[0] = static_cast<u8>(count);
  map[1] = 0;
  for (u32 i = 0; i < CONNECTOR_MAP_PER_DOMAIN; ++i) {
    bool used = i < count;
    map[2 + 2 * i] = used ? static_cast<u8>(b->connectors[i].name[0]) : '?';
    map[3 + 2 * i] = used ? static_cast<u8>(b->connectors[i].name[1]) : '?';
    u32 mask = used ? b->connectors[i].phy_mask : 0;
    // The mask is copied in the processor's own byte order and read back with get_le32, which
    // agree on a little-endian processor.
    vmk_Memcpy(map + 20 + 4 * i, &mask, sizeof mask);
    map[52 + 2 * i] = '?';
    map[53 + 2 * i] = '?';
  }
  return true;
}

void PAL_CO_ConnPortInitFromMap(const u8* map, u8 optional_external) {
  static const u8 empty_map[CONNECTOR_MAP_SIZE] = {};
  // The all-zero map has zero connectors in both domains, so both loops are skipped and the phy
  // count becomes 0.
  if (!map) map = empty_map;
  // The map has room for eight connectors per domain, and so do the tables.
  u8 internal = map[0] < CONNECTOR_MAP_PER_DOMAIN ? map[0] : CONNECTOR_MAP_PER_DOMAIN;
  u8 external = map[1] < CONNECTOR_MAP_PER_DOMAIN ? map[1] : CONNECTOR_MAP_PER_DOMAIN;
  PALMGR.OEIntConnCount = internal;
  PALMGR.OEExtConnCount = external;
  u32 phys = 0;
  for (u8 i = 0; i < internal; ++i) {
    PALConnector& c = PALMGR.OEIntConn[i];
    c.index = i;
    c.box = PAL_NO_BOX;
    c.name = connector_name(map[2 + 2 * i], map[3 + 2 * i]);
    c.phy_mask = get_le32(map + 20 + 4 * i);
    // Each set bit of the mask is one phy: a mask of 0x0F adds 4.
    phys += static_cast<u32>(__builtin_popcount(c.phy_mask));
  }
  for (u8 i = 0; i < external; ++i) {
    PALConnector& c = PALMGR.OEExtConn[i];
    c.index = i;
    c.box = PAL_NO_BOX;
    c.name = connector_name(map[52 + 2 * i], map[53 + 2 * i]);
    c.phy_mask = get_le32(map + 68 + 4 * i);
    // It takes both the manager's flag and the connector's own bit to skip one; with the flag
    // clear, optional_external has no effect.
    bool optional = (PALMGR.map_flags & PAL_MAP_SKIP_OPTIONAL_EXTERNAL) && (optional_external & (1u << i));
    // A skipped connector keeps its table entry and its place in OEExtConnCount; only its phys
    // stay out of the external mask and the total.
    if (optional) continue;
    PALMGR.ExtPhyMask |= c.phy_mask;
    phys += static_cast<u32>(__builtin_popcount(c.phy_mask));
  }
  if (phys > PAL_MAX_PHYS) {
    sob_error("Phy maps contain more phys than PALMGR allows\n");
    // Only the total is cut; the connector entries keep their full masks.
    phys = PAL_MAX_PHYS;
  }
  PALMGR.num_phys = static_cast<u8>(phys);
}

void PAL_CO_BoardConnPortInit(void) {
  // The board description's map; no external connector of the family is
  // optional.
  PAL_CO_ConnPortInitFromMap(board_get_phy_to_connector_map(), 0);
}

void PAL_CO_AdapterPHYInit(void) {}
void dump_sas_phy_registers(void) {}

int I2C_Init(void) {
  u8 probe[8];
  // The eight bytes read at offset 256 are thrown away: the read only shows whether the memory
  // answers. A failure of either memory is printed and start-up goes on.
  if (I2C_Read(I2C_BOOTSTRAP_NVRAM, probe, 256, sizeof probe) < static_cast<int>(sizeof probe))
    UART_Print("I2C_Init: Bootstrap NVRAM not accessible!!!\n");
  if (I2C_ReadDevice(I2C_LOCAL_NVRAM, local_nvram_contents) != static_cast<int>(LOCAL_NVRAM_SIZE))
    UART_Print("I2C_Init: Local NVRAM not accessible!!!\n");
  powerup_nvram_flags = local_nvram_contents[332];
  // Set last, once the contents and the flags byte are in place, and set whether or not the reads
  // succeeded.
  i2c_init_complete = 1;
  return 0;
}

void cache_module_service_start(void) {
  cache_module_init(0);
  board_start();
  sensor_start();
  ocsd_initiate_sampling();
}

void DIAG_Init(u32 install) {
  UART_Print("DIAG_Init: starting\n");
  // The slot numbers are the contract with the diagnostics, so an entry must not move. Numbers
  // passed over below, such as 18, 20 and 23, stay 0.
  u64* s = DiagPtrs;
  s[0] = slot_value(HAL_API_DMA_SimpleMove);
  s[1] = slot_value(HAL_API_DMA_MulticastMove);
  s[2] = slot_value(HAL_API_DMA_PatternFill);
  s[3] = slot_value(HAL_API_DMA_PatternCheck);
  s[4] = slot_value(XOR_ZeroFill);
  s[5] = slot_value(XOR_ZeroCheck);
  s[6] = slot_value(HAL_API_DMA_LFSRFill);
  s[7] = slot_value(HAL_API_DMA_LFSRCheck);
  s[8] = slot_value(HAL_API_DMA_LFSRFillInv);
  s[9] = slot_value(HAL_API_DMA_LFSRCheckInv);
  s[10] = slot_value(HAL_API_I2C_GetDeviceParams);
  s[11] = slot_value(HAL_API_I2C_Read);
  s[12] = slot_value(HAL_API_I2C_Write);
  s[13] = slot_value(HAL_API_Batt_GetStatus);
  s[14] = slot_value(get_battery_type);
  s[15] = slot_value(HAL_API_Batt_Set);
  s[16] = slot_value(HAL_API_LEDs_Write);
  s[17] = slot_value(HAL_API_GPIO_Read);
  s[19] = slot_value(HAL_API_Timer_ReadLPTimer);
  // This slot holds a value rather than an address, so it is a snapshot taken at each fill, as are
  // the memory sizes and the adapter count further down.
  s[DIAG_SLOT_ASIC_REVISION] = asic_version;
  s[22] = slot_value(OS_interrupt_status_get);
  s[24] = slot_value(MEM_Init);
  s[25] = slot_value(__mem_alloc);
  s[26] = slot_value(__mem_free);
  s[27] = slot_value(MEM_Info);
  s[28] = slot_value(MEM_Avail);
  s[29] = slot_value(MEM_Largest);
  s[30] = slot_value(MEM_Move);
  s[31] = slot_value(MEM_SGHostCopy);
  s[32] = slot_value(MEM_SGHostMulticast);
  s[33] = slot_value(UART_Print);
  s[34] = slot_value(OS_interrupt_control);
  s[37] = slot_value(build_sense_data);
  s[DIAG_SLOT_MEMORY_MODULE] = memory_module;
  s[DIAG_SLOT_WCXC_RAM_START] = wcxc_ram_start;
  s[DIAG_SLOT_WCXC_RAM_SIZE] = wcxc_ram_size;
  s[DIAG_SLOT_CACHE_META_START] = slot_value(cache_meta_start);
  s[DIAG_SLOT_ADAPTER_COUNT] = raid_resource_inf.adapter_count;
  s[DIAG_SLOT_CPLD_REVISION] = cpld_revision();
  s[44] = slot_value(sendsgpio_virtualsmp_request);
  s[45] = slot_value(OS_sleep);
  s[46] = slot_value(internal_command);
  s[47] = slot_value(HAL_CO_LockUp);
  s[48] = slot_value(XRRAM_Alloc);
  s[49] = slot_value(XRRAM_Free);
  s[52] = slot_value(OS_queue_create);
  s[53] = slot_value(OS_thread_create);
  // The address is stored, not a copy, so the diagnostics see the manager's current state.
  s[DIAG_SLOT_PALMGR] = slot_value(&PALMGR);
  s[DIAG_SLOT_DRIVE_PARAMS] = slot_value(drive_params);
  s[58] = slot_value(sas_enclosure);
  s[59] = slot_value(&corrected_ecc_messages);
  s[60] = slot_value(wwid_number);
  s[61] = slot_value(alloc_physical_request);
  s[62] = slot_value(free_physical_request);
  s[63] = slot_value(PALRoot);
  s[66] = slot_value(HAL_API_Bridge_GetInfo);
  // Only a nonzero install sets the entry point. The download address is just printed; nothing
  // here loads code to it.
  if (install) {
    UART_Print("\nDiagnostic Pointers Initialized\n");
    UART_Print("Diagnostic download address = 0x%08lx\n", kDiagDownloadAddress);
    UART_Print("Diag_Init: setting diag_main pointer\n");
    DiagMain = diag_main;
  }
}

void DIAG_Init_after_PAL_Init(void) {
  // DIAG_Init does not write these two slots, so its later refills keep them. They are copies: a
  // change in the root record shows up only when this function runs again.
  DiagPtrs[DIAG_SLOT_ADAPTER_VALUE_1] = slot_value(PALRoot[0].adapter_ext);
  DiagPtrs[DIAG_SLOT_ADAPTER_VALUE_2] = PALRoot[0].host_context;
}

u32 bmic_diags_pass_thru_special(logical_request* request) {
  // Passing 0 refreshes the snapshot slots without installing the entry point, so the command
  // cannot enable the diagnostics by itself.
  DIAG_Init(0);
  // Without the diagnostics installed the command cannot be carried out.
  if (!DiagMain) return scsi_invalid_command(request);
  return DiagMain(request, DiagPtrs);
}
