// PCI: functions, drivers, configuration space, resources, MSI and MSI-X.
#pragma once

#include "kernel/dma.h"
#include "kernel/types.h"

// Declares how a driver finds, claims and operates PCI functions. A driver registers a pci_driver
// whose id_table lists the functions it handles and whose probe receives a pci_dev with the
// matching table entry. From there it enables the device, claims its regions, sets its DMA masks
// and turns on MSI or MSI-X, keeping its own state in the embedded device's driver_data. The
// constants are configuration-space offsets, register bits and resource flags for use with the
// config accessors and the resource macros.
#define PCI_ANY_ID (~0u)
#define PCI_VENDOR_ID_INTEL 0x8086

#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_STATUS 0x06
// The pointer at PCI_CAPABILITY_LIST is meaningful only when this status bit is set.
#define PCI_STATUS_CAP_LIST 0x10
#define PCI_REVISION_ID 0x08
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_CAPABILITY_LIST 0x34
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_CAP_ID_MSI 0x05
#define PCI_CAP_ID_MSIX 0x11
// An offset from the start of the MSI-X capability, not from the start of configuration space.
#define PCI_MSIX_FLAGS 2
// The field holds the table size minus one, so a value of 15 means 16 entries.
#define PCI_MSIX_FLAGS_QSIZE 0x7FF

#define DEVICE_COUNT_RESOURCE 12
#define IORESOURCE_IO 0x00000100ul
#define IORESOURCE_MEM 0x00000200ul
#define IORESOURCE_PREFETCH 0x00001000ul
// Low bits of a memory resource's flags repeat the BAR's type bits.
#define PCI_BASE_ADDRESS_MEM_TYPE_MASK 0x06ul
// Compare these after masking with PCI_BASE_ADDRESS_MEM_TYPE_MASK: flags of 0x204 leave 0x04, a
// 64-bit BAR.
#define PCI_BASE_ADDRESS_MEM_TYPE_32 0x00ul
#define PCI_BASE_ADDRESS_MEM_TYPE_64 0x04ul

struct resource {
  u64 start;
  // Inclusive: the last address of the range, not the one after it.
  u64 end;
  const char* name;
  unsigned long flags;
};

struct pci_bus {
  unsigned char number;
};

struct pci_driver;

struct pci_dev {
  struct pci_bus* bus;
  unsigned int devfn;
  unsigned short vendor;
  unsigned short device;
  unsigned short subsystem_vendor;
  unsigned short subsystem_device;
  unsigned int class_code;
  u8 revision;
  unsigned int irq;  // the line interrupt, or the MSI vector while MSI is on
  struct resource resource[DEVICE_COUNT_RESOURCE];
  struct device dev;
  u64 dma_mask;
  // These one-bit flags share a storage unit, so writing one rewrites its neighbours; concurrent
  // writers need a common lock even for different flags.
  unsigned int msi_enabled : 1;
  unsigned int msix_enabled : 1;
  unsigned int is_busmaster : 1;
  unsigned int is_enabled : 1;
  struct pci_driver* driver;
  void* plat;  // the platform's function record
};

// The order matters to tables initialised by position, and members left out become zero. An id
// that should match everything therefore has to be written as PCI_ANY_ID.
struct pci_device_id {
  u32 vendor, device;
  u32 subvendor, subdevice;
  u32 class_code, class_mask;
  unsigned long driver_data;
};

typedef struct {
  int event;
} pm_message_t;

struct pci_driver {
  const char* name;
  const struct pci_device_id* id_table;
  int (*probe)(struct pci_dev* dev, const struct pci_device_id* id);
  void (*remove)(struct pci_dev* dev);
  int (*suspend)(struct pci_dev* dev, pm_message_t state);
  int (*resume)(struct pci_dev* dev);
  void (*shutdown)(struct pci_dev* dev);
};

struct module;
int __pci_register_driver(struct pci_driver* drv, struct module* owner, const char* mod_name);
// Registers with no owner and no module name.
#define pci_register_driver(drv) __pci_register_driver((drv), nullptr, nullptr)
void pci_unregister_driver(struct pci_driver* drv);

int pci_enable_device(struct pci_dev* dev);
void pci_disable_device(struct pci_dev* dev);
int pci_request_regions(struct pci_dev* dev, const char* name);
void pci_release_regions(struct pci_dev* dev);
void pci_set_master(struct pci_dev* dev);
int pci_set_dma_mask(struct pci_dev* dev, u64 mask);
int pci_set_consistent_dma_mask(struct pci_dev* dev, u64 mask);
int vmklnx_pci_set_dma_mask(struct pci_dev* dev, u64 mask);
int pci_find_capability(struct pci_dev* dev, int cap);
int pci_domain_nr(struct pci_bus* bus);

int pci_read_config_byte(struct pci_dev* dev, int where, u8* val);
int pci_read_config_word(struct pci_dev* dev, int where, u16* val);
int pci_read_config_dword(struct pci_dev* dev, int where, u32* val);
int pci_write_config_byte(struct pci_dev* dev, int where, u8 val);
int pci_write_config_word(struct pci_dev* dev, int where, u16 val);
int pci_write_config_dword(struct pci_dev* dev, int where, u32 val);

struct msix_entry {
  // The caller chooses entry, the index in the device's MSI-X table; pci_enable_msix fills in
  // vector, the number to hand to request_irq.
  u16 vector;
  u16 entry;
};
// 0 on success; a positive n when only n vectors can be had; negative on error.
int pci_enable_msix(struct pci_dev* dev, struct msix_entry* entries, int nvec);
void pci_disable_msix(struct pci_dev* dev);
int pci_enable_msi(struct pci_dev* dev);
void pci_disable_msi(struct pci_dev* dev);

// Next function after from with these ids (PCI_ANY_ID matches all), or null.
struct pci_dev* pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev* from);
struct pci_dev* pci_dev_get(struct pci_dev* dev);
void pci_dev_put(struct pci_dev* dev);
void put_device(struct device* dev);

// The pointer lives in the embedded struct device, so code holding only that device reaches the
// same value through driver_data.
inline void* pci_get_drvdata(struct pci_dev* dev) { return dev->dev.driver_data; }
inline void pci_set_drvdata(struct pci_dev* dev, void* data) { dev->dev.driver_data = data; }
#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
// Adds 1 because end is inclusive: 0xf0000000 to 0xf0003fff is 0x4000 bytes. A resource with both
// ends zero counts as absent and gives 0, where the plain formula would give 1.
#define pci_resource_len(dev, bar)                                                               \
  (((dev)->resource[(bar)].start == 0 && (dev)->resource[(bar)].end == 0)                        \
       ? 0ull                                                                                    \
       : ((dev)->resource[(bar)].end - (dev)->resource[(bar)].start + 1))
// devfn packs the slot in bits 3 to 7 and the function in bits 0 to 2: 0x1a is slot 3, function 2.
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn)&0x07)
