// What the host driver's probe found, for the firmware and the resource
// record: the drive adapter's and the cache module's records, mapped
// register windows and PCI facts. Read at call time.
#pragma once

#include "kernel/pci.h"
#include "kernel/types.h"

struct ctlr_info;

// The drive adapter.
struct ctlr_info* get_disk_h_ptr(void);
void* get_disk_vaddr(void);  // its mapped register window
u64 get_disk_paddr(void);    // the window's physical address
u32 get_disk_num_msix_vectors(void);
struct scsi_host_template* get_disk_scsi_hostt(void);
u16 get_disk_pdev_device(void);  // the function's device id

// The cache module (none unless the probe found it).
struct ctlr_info* get_cache_h_ptr(void);
void* get_cache_vaddr(void);  // its mapped register window (BAR 2)
u32 get_cache_hba_number(void);

// "5.0.0.98-1OEM".
const char* get_driver_version(void);

// Copies configuration-space bytes 0-255 of the record's PCI function.
void zknrd_fill_out_pci_config_space(struct ctlr_info* h, u8* buffer);
