// Bring-up of the CISS interface: the pool of records for accepted host
// commands, the host-request queue's spinlock, and the 196-byte configuration
// table that the host driver copies at probe time.
#include "halapi/ciss.h"

#include <cstdint>

#include "halapi/hal_api.h"
#include "kernel/vmk.h"
#include "monitor/pms.h"
#include "os/os.h"
#include "resource/mem.h"
#include "tasks/io_path.h"
#include "zk_nrd/zknrd_pci.h"

ciss_cfg_tbl_struct ciss_cfg_tbl;
ciss_cfg_tbl_struct* HAL_cfg_table = &ciss_cfg_tbl;

listbuff* free_listbuff_pool[LISTBUFF_POOL_SIZE];
u32 listbuff_pool_index;

u8 unmask_on_chip_sep;
u8 AlphaHost;
u8 PerformantMode;
u8 TimeoutScaleMode;
u8 CVEER_enabled;
// The command coalescing limits the controller parameters set (kept for
// the run only; commands are not coalesced).
u8 io_coalesce_max;
u8 io_coalesce_delay;

namespace {

constexpr u32 kListbuffAlign = 32;

// Values the firmware writes.
constexpr char kSignature[4] = {'C', 'I', 'S', 'S'};
constexpr u32 kInterfaceVersion = 3;
constexpr u32 kTransportBase = 0x80000002u;
constexpr u32 kTransportFirmware = 0x04000060u;  // ORed in: 0x84000062 in all
constexpr u32 kCmdsOutMax = 1024;
constexpr u32 kBusTypes = 0x200000;
constexpr u32 kDriverSupportFirmware = 0x20;
constexpr u32 kMaxSgSas = 255;
constexpr u32 kMaxSgAhci = 32;
constexpr u32 kMaxLogicalUnits = 8;
constexpr u32 kMaxPhysicalDevices = 32;
constexpr u32 kMaxDrivesPerUnit = 32;
constexpr u32 kPowerConservation = 8;
constexpr u32 kTmfSupport = 0x303DF;
constexpr u32 kPeriodicSamplingCaps = 0x17F0000;
constexpr u32 kMiscFwSupport = 0xBF;
constexpr u32 kWord156 = 2048;

// Host bits mirrored into flags.
constexpr u32 kDriverSupportUnitAttention = 1u << 0;
constexpr u32 kDriverSupportAlphaHost = 1u << 4;
constexpr u32 kDriverSupportUnmaskOnChipSep = 1u << 9;
constexpr u32 kTransportPerformant = 1u << 2;
constexpr u32 kHostWriteCveer = 1u << 5;
constexpr u32 kHostWriteTimeoutScale = 1u << 26;

u8 bit(u32 word, u32 mask) { return (word & mask) ? 1 : 0; }

// The flags the host may have asked for in the table, and its
// periodic-sampling word.
void mirror_host_flags(const ciss_cfg_tbl_struct* t) {
  IoPathVars.pending_unit_attention = bit(t->DriverSupport, kDriverSupportUnitAttention);
  unmask_on_chip_sep = bit(t->DriverSupport, kDriverSupportUnmaskOnChipSep);
  AlphaHost = bit(t->DriverSupport, kDriverSupportAlphaHost);
  PerformantMode = bit(t->TransportActive, kTransportPerformant);
  TimeoutScaleMode = bit(t->HostWrite, kHostWriteTimeoutScale);
  CVEER_enabled = bit(t->HostWrite, kHostWriteCveer);
  periodic_sampling_cfgtable_updated(t->PeriodicSamplingHost);
}

u32 max_sg_elements(u32 board_id) {
  if (is_sas_adapter(board_id)) return kMaxSgSas;
  if (is_ahci_adapter(board_id)) return kMaxSgAhci;
  return 0;
}

}  // namespace

int HAL_API_CISS_Init(void) {
  int rc = 0;

  // 1. The records, in one block of general memory.
  listbuff_pool_index = 0;
  auto* pool = static_cast<listbuff*>(
      mem_alloc_aligned(MEM_POOL_LPRAM, 0, LISTBUFF_POOL_SIZE * sizeof(listbuff), kListbuffAlign));
  if (pool) {
    vmk_Memset(pool, 0, LISTBUFF_POOL_SIZE * sizeof(listbuff));
    for (u32 i = 0; i < LISTBUFF_POOL_SIZE; ++i) free_listbuff_pool[i] = &pool[i];
    listbuff_pool_index = LISTBUFF_POOL_SIZE;
  } else {
    // With no free record every command is handed back for a retry.
    rc = 1;
  }

  // 2. The host-request queue.
  OS_InitializeSpinLock(&IoPathVars.host_queue_lock);

  // 3. The table: the host-visible identity and limits.
  ciss_cfg_tbl_struct* t = &ciss_cfg_tbl;
  vmk_Memset(t, 0, sizeof *t);
  vmk_Memcpy(t->Signature, kSignature, sizeof kSignature);
  t->SpecValence = kInterfaceVersion;
  t->TransportSupport = kTransportBase;
  t->CmdsOutMax = kCmdsOutMax;
  t->BusTypes = kBusTypes;
  t->Max_SG_Elements = max_sg_elements(GetPCISubsystemID());

  // 4. The firmware's part and the host flags.
  HAL_CO_CISS_ConfigTableInit(t);
  return rc;
}

void HAL_CO_CISS_ConfigTableInit(ciss_cfg_tbl_struct* table) {
  HAL_cfg_table = table;
  table->Reserved24 = 0;
  table->Reserved28 = 0;
  table->MaxLogicalUnits = kMaxLogicalUnits;
  table->MaxPhysicalDevices = kMaxPhysicalDevices;
  table->MaxPhysicalDrivesPerLogicalUnit = kMaxDrivesPerUnit;
  table->MaxErrorInfoLength = CISS_ERROR_INFO_SIZE;
  table->TransportSupport |= kTransportFirmware;
  table->DriverSupport |= kDriverSupportFirmware;
  table->TMFSupportFlags = kTmfSupport;
  table->MiscFwSupport = kMiscFwSupport;
  table->PowerConservation = kPowerConservation;
  table->PowerConservation |= 1;
  table->PeriodicSamplingCaps = kPeriodicSamplingCaps;
  table->PeriodicSamplingHost = 0;
  table->Word156 = kWord156;
  mirror_host_flags(table);
}

void HAL_CO_CISS_ConfigTableUpdate(void) { mirror_host_flags(HAL_cfg_table); }
