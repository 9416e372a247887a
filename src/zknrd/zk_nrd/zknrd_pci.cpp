#include "zk_nrd/zknrd_pci.h"

#include "kernel/printk.h"
#include "os/os.h"
#include "project_marlow/start.h"
#include "linux/zknrd_debug.h"
#include "zkboard/board_catalogue.h"

struct ctlr_info* zknrd_hba[MAX_CTLR];
int cache_shutdown;
struct pci_dev* cache_pdev;
u32 found_disk_adapter;
u32 found_sas_adapter;
u32 found_ahci_adapter;
u32 found_cache_adapter;
u32 initialized_cache_adapter;
u32 raid_application_loaded;
static struct pci_dev* disk_pdev;

namespace {

using zkboard::BoardKind;

constexpr pci_device_id sas_row(const zkboard::BoardInfo& b) {
  return {b.vendor, b.device, b.ss_vendor, b.ss_device, 0, 0, 0};
}

constexpr pci_device_id ahci_row(const zkboard::AhciMatch& m) {
  return {zkboard::kIntelVendorId, m.device, zkboard::kMakerVendorId, m.ss_device, 0, 0, 0};
}

// Four chipset rows, each tied to one AHCI board, then the two SAS boards.
const pci_device_id zknrd_pci_device_id[] = {
    ahci_row(zkboard::kAhciMatches[0]),
    ahci_row(zkboard::kAhciMatches[1]),
    ahci_row(zkboard::kAhciMatches[2]),
    ahci_row(zkboard::kAhciMatches[3]),
    sas_row(*zkboard::find_board_key("sas")),
    sas_row(*zkboard::find_board_key("sas-blade")),
    {0, 0, 0, 0, 0, 0, 0},
};

const pci_device_id zknrd_cache_pci_device_id[] = {
    sas_row(zkboard::cache_module_board()),
    {0, 0, 0, 0, 0, 0, 0},
};

bool board_of_kind(unsigned int board_id, BoardKind kind) {
  const zkboard::BoardInfo* b = zkboard::find_board(board_id);
  return b && b->kind == kind;
}

// Stand-in until the host bring-up is built: remove stops the firmware.
void zknrd_remove_one(struct pci_dev* pdev) {
  if (pdev != disk_pdev || !raid_application_loaded) return;
  raidstack.stop_background_ios();
  raid_application_loaded = 0;
  found_disk_adapter = 0;
  disk_pdev = nullptr;
}

}  // namespace

unsigned int zknrd_board_id(const struct pci_dev* pdev) {
  return (static_cast<unsigned>(pdev->subsystem_device) << 16) | pdev->subsystem_vendor;
}

int is_sas_adapter(unsigned int board_id) {
  return board_of_kind(board_id, BoardKind::Sas) || (board_id & 0xFFFF) == zkboard::kSasChipVendorId;
}
int is_ahci_adapter(unsigned int board_id) { return board_of_kind(board_id, BoardKind::Ahci); }
int is_disk_adapter(unsigned int board_id) { return is_sas_adapter(board_id) || is_ahci_adapter(board_id); }
int is_cache_adapter(unsigned int board_id) { return board_of_kind(board_id, BoardKind::Cache); }

// Stand-in until the host bring-up is built: records the cache module; for
// the first drive adapter brings the firmware up once and waits for it.
int zknrd_init_one(struct pci_dev* pdev, const struct pci_device_id*) {
  unsigned int board_id = zknrd_board_id(pdev);
  if (is_cache_adapter(board_id)) {
    cache_pdev = pdev;
    return 0;
  }
  ZkDebugPrint(0, "%s: pdev = %p board_id is 0x%x\n", __func__, static_cast<void*>(pdev), board_id);
  if (found_disk_adapter) return -1;
  found_disk_adapter = 1;
  if (is_sas_adapter(board_id)) found_sas_adapter = 1;
  else found_ahci_adapter = 1;
  disk_pdev = pdev;
  OS_InitializeSpinLock(&nrd_lock);
  for (u32 i = 0; i < OS_MAX_PROCESSORS; ++i) {
    spin_lock_flags[i] = 0;
    nested_lock_count[i] = 0;
  }
  raidstack.raid_application_define();
  raid_application_loaded = 1;
  wait_for_cv_start();
  return 0;
}

u32 get_disk_board_id(void) { return disk_pdev ? zknrd_board_id(disk_pdev) : 0; }
struct pci_dev* get_disk_pdev(void) { return disk_pdev; }

// Stand-in until interrupts are built: only the global lock.
int interrupt_control(u32 flag, u32) {
  if (flag == 0) OS_int_global_disable();
  else if (flag == 1) OS_int_global_enable();
  return 0;
}

struct pci_driver zknrd_pci_driver = {
    "zknrd", zknrd_pci_device_id, zknrd_init_one, zknrd_remove_one, nullptr, nullptr, nullptr,
};

struct pci_driver zknrd_cache_pci_driver = {
    "zknrdc", zknrd_cache_pci_device_id, zknrd_init_one, zknrd_remove_one, nullptr, nullptr, nullptr,
};
