// Stand-in until the host bring-up and the PCI set-up are built: the least
// a probe would have found. The drive adapter is the function the probe
// recorded (get_disk_pdev); its register window is mapped on first use. The
// cache module is the function recorded in cache_pdev; a recorded module
// counts as found (found_cache_adapter) once, the first time anything here
// is asked, so that switching it off later sticks. MSI-X vectors are those
// a probe would ask for: the smaller of the table size and the processors.
#include "zk_nrd/zknrd_accessors.h"

#include "kernel/io.h"
#include "kernel/sched.h"
#include "zk_nrd/zknrd_pci.h"

struct ctlr_info {
  struct pci_dev* pdev;
  void* vaddr;
  u64 paddr;
};

namespace {

ctlr_info disk_record;
ctlr_info cache_record;
bool cache_looked_up;

void look_up_cache_module() {
  if (cache_looked_up) return;
  cache_looked_up = true;
  if (cache_pdev) {
    found_cache_adapter = 1;
    initialized_cache_adapter = 1;
  }
}

// Maps a memory resource uncached; null when it is empty or cannot be mapped.
void* map_resource(struct pci_dev* pdev, int bar, u64* phys) {
  u64 start = pci_resource_start(pdev, bar);
  u64 len = pci_resource_len(pdev, bar);
  *phys = start;
  if (!start || !len) return nullptr;
  return ioremap_nocache(start, static_cast<unsigned long>(len));
}

// The drive adapter's register window: BAR 5 (the ABAR) on AHCI boards,
// the first memory resource on SAS boards.
int disk_register_bar(struct pci_dev* pdev) {
  if (is_ahci_adapter(zknrd_board_id(pdev))) return 5;
  for (int i = 0; i < DEVICE_COUNT_RESOURCE; ++i)
    if (pci_resource_flags(pdev, i) & IORESOURCE_MEM) return i;
  return -1;
}

ctlr_info* disk() {
  look_up_cache_module();
  struct pci_dev* pdev = get_disk_pdev();
  if (!pdev) return nullptr;
  if (disk_record.pdev != pdev) {
    disk_record = {pdev, nullptr, 0};
    int bar = disk_register_bar(pdev);
    if (bar >= 0) disk_record.vaddr = map_resource(pdev, bar, &disk_record.paddr);
  }
  return &disk_record;
}

ctlr_info* cache() {
  look_up_cache_module();
  if (!cache_pdev || !found_cache_adapter) return nullptr;
  if (cache_record.pdev != cache_pdev) {
    cache_record = {cache_pdev, nullptr, 0};
    cache_record.vaddr = map_resource(cache_pdev, 2, &cache_record.paddr);
  }
  return &cache_record;
}

}  // namespace

struct ctlr_info* get_disk_h_ptr(void) { return disk(); }
void* get_disk_vaddr(void) {
  ctlr_info* h = disk();
  return h ? h->vaddr : nullptr;
}
u64 get_disk_paddr(void) {
  ctlr_info* h = disk();
  return h ? h->paddr : 0;
}

u32 get_disk_num_msix_vectors(void) {
  ctlr_info* h = disk();
  if (!h) return 0;
  int cap = pci_find_capability(h->pdev, PCI_CAP_ID_MSIX);
  if (!cap) return 0;
  u16 control = 0;
  pci_read_config_word(h->pdev, cap + PCI_MSIX_FLAGS, &control);
  u32 table = (control & PCI_MSIX_FLAGS_QSIZE) + 1u;
  u32 cpus = static_cast<u32>(num_online_cpus());
  return table < cpus ? table : cpus;
}

struct ctlr_info* get_cache_h_ptr(void) { return cache(); }
void* get_cache_vaddr(void) {
  ctlr_info* h = cache();
  return h ? h->vaddr : nullptr;
}
// The drive adapter takes slot 0 of the host adapter table, the cache
// module the next.
u32 get_cache_hba_number(void) { return 1; }

void zknrd_fill_out_pci_config_space(struct ctlr_info* h, u8* buffer) {
  if (!h || !h->pdev) return;
  for (int i = 0; i < 256; ++i) pci_read_config_byte(h->pdev, i, &buffer[i]);
}
