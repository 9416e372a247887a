// The host driver's two PCI drivers and its table of host adapters.
#pragma once

#include "kernel/pci.h"

struct ctlr_info;

#define MAX_CTLR 6

extern struct pci_driver zknrd_pci_driver;        // "zknrd": the controller
extern struct pci_driver zknrd_cache_pci_driver;  // "zknrdc": the cache module
extern struct ctlr_info* zknrd_hba[MAX_CTLR];
extern int cache_shutdown;
extern struct pci_dev* cache_pdev;

// Board id of a function: subsystem device << 16 | subsystem vendor.
unsigned int zknrd_board_id(const struct pci_dev* pdev);
int is_sas_adapter(unsigned int board_id);
int is_ahci_adapter(unsigned int board_id);
int is_disk_adapter(unsigned int board_id);
int is_cache_adapter(unsigned int board_id);

int zknrd_init_one(struct pci_dev* pdev, const struct pci_device_id* ent);

// Probe state.
extern u32 found_disk_adapter;
extern u32 found_sas_adapter;
extern u32 found_ahci_adapter;
extern u32 found_cache_adapter;
extern u32 initialized_cache_adapter;
extern u32 raid_application_loaded;

// What the probe found, for the firmware.
u32 get_disk_board_id(void);
struct pci_dev* get_disk_pdev(void);

// raidstack slot 1: interrupts into the firmware.
int interrupt_control(u32 flag, u32 vector);
