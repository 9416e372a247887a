// The host driver: the host adapter record, the command block, the probe,
// the PCI set-up and interrupts, and the queue-command road.
#pragma once

#include <cstddef>

#include "halapi/ciss.h"
#include "kernel/atomic.h"
#include "kernel/completion.h"
#include "kernel/fs.h"
#include "kernel/interrupt.h"
#include "kernel/pci.h"
#include "kernel/scsi.h"
#include "kernel/spinlock.h"
#include "kernel/types.h"
#include "kernel/wait.h"
#include "zk_nrd/zknrd_pci.h"

struct ctlr_info;
struct zknrd_command_block;

constexpr int ZKNRD_MAX_MSIX = 24;            // MSI-X entries and I/O queues at most
constexpr u32 ZKNRD_SG_PER_BLOCK = 32;        // descriptors inside one command block
constexpr s32 ZKNRD_MAX_COMMANDS = 256;       // commands the host ever uses
constexpr s32 ZKNRD_RESERVED_COMMANDS = 4;
constexpr s32 ZKNRD_PASSTHRU_COMMANDS = 10;   // the pass-through pool
constexpr u32 ZKNRD_CFGTABLE_SIZE = 196;
constexpr u64 ZKNRD_NOT_IN_POOL = ~0ull;      // pool index of blocks outside the command pool
constexpr u32 ZKNRD_POOL_TAG = 0x10;          // tag bit 4: (index << 5) | 0x10
constexpr u32 ZKNRD_TAG_INDEX_SHIFT = 5;

// ctlr_info.flags
enum : u32 {
  ZKNRD_FLAG_INIT_TWO = 0x1,        // zknrd_init_two ran
  ZKNRD_FLAG_NO_GLOBAL_LOCK = 0x2,  // SAS boards: the interrupt handler runs without the firmware lock
};

// Command kinds of a block.
enum : u32 {
  ZKNRD_CMD_INTERNAL = 1,  // issued by the driver; completion wakes its waiter
  ZKNRD_CMD_SCSI = 3,      // a midlayer command
  ZKNRD_CMD_ABANDONED = 4,  // an internal command its waiter gave up on: freed when it comes back
};

// The adapter access table; only submit_command is called from outside.
struct zknrd_access_ops {
  void (*submit_command)(ctlr_info* h, zknrd_command_block* c);
  void (*set_intr_mask)(ctlr_info* h, unsigned long value);
  unsigned long (*fifo_full)(ctlr_info* h);
  unsigned long (*intr_pending)(ctlr_info* h);
  unsigned long (*command_completed)(ctlr_info* h);
  unsigned long (*lock)(ctlr_info* h);
  void (*unlock)(ctlr_info* h, unsigned long flags);
};
extern const zknrd_access_ops zknrd_access;

// One host command: a CISS command list with 32 inline descriptors and the
// driver's fields. Blocks are 32-byte aligned (their size is a multiple of
// 32), so a block's own address never has tag bit 4 set.
struct alignas(32) zknrd_command_block {
  CommandList_struct cmd;       // bytes 0-563
  u32 busaddr;                  // low 32 bits of the block's bus address
  u8 data_direction;            // internal commands: DMA direction of the buffer
  ErrorInfo_struct* err_info;
  ctlr_info* h;
  u32 cmd_type;                 // ZKNRD_CMD_*
  u64 cmdindex;                 // index in the command pool, or ZKNRD_NOT_IN_POOL
  u64 block_busaddr;            // own-allocated blocks: bus address of the block
  u64 err_busaddr;              // and of its error record
  void* scsi_cmd;               // the midlayer command; pass-through: the kernel copy of the data
  struct completion* waiting;   // kind 1: signalled at completion
  void (*done)(struct scsi_cmnd*);
  u8 single_buffer;             // data mapped as one flat buffer
  void* buf_vaddr[ZKNRD_SG_PER_BLOCK];  // blocks outside the pool: virtual address per descriptor
  u16 sg_count;                 // scatter-gather elements the midlayer gave
  zknrd_command_block* abandoned_next;  // on the record's abandoned list: the next one there
};
static_assert(offsetof(zknrd_command_block, cmd) == 0);
static_assert(sizeof(CommandList_struct) == 564);
static_assert(sizeof(zknrd_command_block) % 32 == 0);

// The host adapter record, one per PCI function the probe accepts (the
// drive adapter and the cache module); its slot in zknrd_hba is its number.
struct ctlr_info {
  u32 ctlr;
  char devname[20];             // "zknrd%d"
  u8* inq_data;                 // the controller LUN's standard INQUIRY data (64 bytes), or none
  const char* product_name;     // "Q57xr" or "Q59xr"
  struct pci_dev* pdev;
  u32 ctlr_num;
  u32 flags;                    // ZKNRD_FLAG_*
  s32 nr_cmds;                  // size of the command pool
  s32 maxsgentries;
  u8 max_cmd_sg_entries;        // descriptors inside one block: 32
  s32 chainsize;                // always 0
  u32 board_id;
  char firmware_version[4];
  spinlock_t lock;              // the host lock
  u32 intr[ZKNRD_MAX_MSIX];     // MSI-X vectors in entries 0..n-1, else the MSI or line interrupt in 0
  u32 msix_count;               // MSI-X vectors in use
  u32 msix_vector;              // 1 with MSI-X
  u32 msi_vector;               // 1 with MSI
  u32 intr_mode;                // entry of intr holding the MSI or line interrupt: 0
  zknrd_access_ops access;
  void* vaddr;                  // the mapped register window
  void* cache_vaddr;            // cache module: the same mapping, for its interrupt handler
  u64 paddr;
  struct Scsi_Host* scsi_host;
  s32 commands_queued;          // commands handed to the firmware (host lock)
  ciss_cfg_tbl_struct* cfgtable;  // copy of the CISS configuration table
  u32 proc_busy;
  atomic_t commands_outstanding;
  atomic_t max_outstanding;
  s32 max_commands;
  u32 interrupts_enabled;
  u32 scan_finished;
  spinlock_t scan_lock;
  wait_queue_head_t scan_wait_queue;
  zknrd_command_block* cmd_pool;
  ErrorInfo_struct* errinfo_pool;
  unsigned long* cmd_pool_bits;
  dma_addr_t cmd_pool_dhandle;
  dma_addr_t errinfo_pool_dhandle;
  zknrd_command_block* ioctl_cmd_pool;  // the pass-through pool
  ErrorInfo_struct* ioctl_errinfo_pool;
  unsigned long* ioctl_cmd_pool_bits;
  dma_addr_t ioctl_cmd_pool_dhandle;
  dma_addr_t ioctl_errinfo_pool_dhandle;
  SGDescriptor_struct** cmd_sg_list;    // chain blocks, only with chainsize > 0
  u64** sg_vaddr;                       // per command: virtual address of each element
  struct pci_dev* pci_dev_setup;        // the device the PCI set-up works on
  struct pci_dev* probe_pdev;           // the device given to the probe
  struct pci_dev* cache_pdev;
  const struct pci_device_id* ent;
  u32 TMFSupportFlags;
  spinlock_t ioctl_lock;
  u32 ioctl_count;
  // Set when a bounded wait of the driver's own (an error handler's reset
  // message or readiness probe, a scan command) gave up on the controller,
  // cleared by the next command the controller returns: meanwhile a
  // pass-through, which waits without limit, is refused rather than sent.
  u32 not_answering;
  // Internal commands their waiters gave up on and the controller has not
  // returned yet (host lock), chained through their blocks: freed when they
  // come back, or at removal once the firmware is stopped. However many a
  // long hold makes, each is kept, so the removal frees all of them.
  zknrd_command_block* abandoned;
  // Driver bookkeeping.
  u32 intr_requested;           // entries 0..n-1 of intr have a handler of this record
  u32 regions_requested;        // the function's regions are ours
  u32 max_sg_seen;              // the largest descriptor count of one command
};

// The character device record of the control device.
struct zknrd_char_dev {
  int major;
  ctlr_info* h;
};
extern zknrd_char_dev cch_dev;

// Adapter table and the records in use.
extern ctlr_info* disk_h_ptr;
extern u32 disk_hba_number;
extern ctlr_info* cache_h_ptr;
extern ctlr_info* cache_ctlr_info;
extern u32 cache_hba_number;
extern u32 zknrd_already_did_mem_bar_mapping;
extern int zknrd_fw_flash_major;

// One I/O queue per MSI-X vector of a drive adapter: {queue handle, vector}.
extern vmklnx_scsiIoQueueInfo zknrd_vmklnx_mrq[ZKNRD_MAX_MSIX];
extern struct msix_entry zknrd_msix_entries[ZKNRD_MAX_MSIX];
extern struct msix_entry cache_msix_entries[2];

extern struct scsi_host_template zknrd_driver_template;
extern struct scsi_transport_template* zknrd_transport_template;

// Host bring-up.
ctlr_info* alloc_hba_structure(struct pci_dev* pdev);
int zknrd_init_two(ctlr_info* h);
void set_config_data(ctlr_info* h);
void zknrd_register_scsi_host(ctlr_info* h, struct Scsi_Host* shost);
void zknrd_cleanup_memory(ctlr_info* h);
// Releases what the probe set up for the drive adapter (interrupts,
// mappings, pools, devices, regions) and frees its record; the firmware
// must be stopped first. Used by the probe's failure path and by remove.
void zknrd_release_disk_adapter(ctlr_info* h);
// Releases the cache module's set-up and frees its record.
void zknrd_release_cache_adapter(void);
// Stops the firmware (raidstack slot 2) when it is up.
void zknrd_stop_firmware(void);

// PCI set-up and interrupts.
int zknrd_pci_init(ctlr_info* h, struct pci_dev* pdev);
int zknrd_sas_adapter_pci_init(ctlr_info* h, struct pci_dev* pdev);
int zknrd_ahci_pci_init(ctlr_info* h, struct pci_dev* pdev);
int zknrd_cache_pci_init(ctlr_info* h, struct pci_dev* pdev);
int zknrd_ahci_init_one(ctlr_info* h);
irqreturn_t do_zknrd_hw_intr(int irq, void* dev_id);
irqreturn_t process_cache_adapter_ioapic_intr(int irq, void* dev_id);
irqreturn_t process_cache_adapter_msix_intr0(int irq, void* dev_id);
irqreturn_t process_cache_adapter_msix_intr1(int irq, void* dev_id);
void zknrd_pci_set_master(struct pci_dev* pdev, int on);
struct pci_dev* pci_discovery_found_cache_adapter(void);
void zknrd_cleanup_irq(ctlr_info* h);

// The firmware's interrupt routines that interrupt_control and the cache
// module's handlers call: the drive-adapter layer's (adapter, queue handle)
// and the cache module's (adapter, status: 1 = DMA completion vector).
struct zknrd_lisr_entries {
  u32 (*pal)(u8 adapter, u64 queue);
  u32 (*hal)(u8 adapter, u32 status);
};
extern zknrd_lisr_entries zknrd_lisr;
constexpr u64 ZKNRD_NO_QUEUE = 0xFF;  // line or MSI interrupt: no queue

// The cache module's interrupt sources (hardware layer): clears what is
// pending and unmasks them.
void enable_cache_adapter_intr(void* regs);
constexpr u32 CACHE_INT_STATUS = 0x6400;
constexpr u32 CACHE_INT_MASK = 0x6408;
constexpr u32 CACHE_INT_SOURCES = 0x80FFF;

// The queue-command road.
extern u64 last_completion_addr;
int zknrd_scsi_queue_command(struct scsi_cmnd* cmd, void (*done)(struct scsi_cmnd*));
void zknrd_submit_command(ctlr_info* h, zknrd_command_block* c);
void linux_CvCompleteSrb(ctlr_info* h, zknrd_command_block* c);
void zknrd_complete_scsi_command(zknrd_command_block* c);
// An internal command whose waiter gives up on it (called with the host lock
// held, the command not returned): it becomes the controller's, on the
// record's abandoned list.
void zknrd_abandon_command(ctlr_info* h, zknrd_command_block* c);
// At removal, once the firmware is stopped: frees every abandoned command
// the controller never returned, with its copy of the data.
void zknrd_free_abandoned(ctlr_info* h);
zknrd_command_block* zknrd_get_command_from_tag(u64 tag, u64* index);
// Fills a kind-1 command for an internal command (code, request type: 0 a
// SCSI command, 1 a CISS message; see the table in the source).
void populate_cmd(zknrd_command_block* c, u8 cmd_code, ctlr_info* h, void* buff, size_t size, u8 page_code,
                  const u8* scsi3addr, int cmd_type);
int phys_addr_valid(u64 address);
// The LUN address of (bus, target, lun) in the adapter's device table; 0
// when found. The caller holds the host lock.
int lookup_scsi3addr(ctlr_info* h, int bus, int target, int lun, u8* scsi3addr);

// Entries of later parts of the driver that the probe registers.
void zknrd_scan_start(struct Scsi_Host* shost);
int zknrd_scan_finished(struct Scsi_Host* shost, unsigned long elapsed);
int linux_zknrd_scsi_do_inquiry_one(ctlr_info* h, u8 cmd_code, const u8* scsi3addr, void* buff, size_t size,
                                    u8 page_code, int cmd_type, int with_lock);
int zknrd_slave_alloc(struct scsi_device* sdev);
void zknrd_slave_destroy(struct scsi_device* sdev);
int zknrd_proc_info(struct Scsi_Host* shost, char* buffer, char** start, off_t offset, int length, int inout);
void zknrd_procinit(ctlr_info* h);
extern struct class_device_attribute* zknrd_host_attrs[];
extern struct device_attribute* zknrd_dev_attrs[];
int zknrd_ioctl(struct scsi_device* dev, int cmd, void* arg);
int zknrd_compat_ioctl(struct scsi_device* dev, int cmd, void* arg);
extern const struct file_operations zknrd_char_fops;
extern const struct file_operations zknrd_fw_flash_fops;
extern struct sas_function_template zknrd_transport_functions;
int zknrd_eh_abort_handler(struct scsi_cmnd* cmd);
int zknrd_eh_device_reset_handler(struct scsi_cmnd* cmd);
int zknrd_eh_bus_reset_handler(struct scsi_cmnd* cmd);
void zknrd_remove_one(struct pci_dev* pdev);
void zknrd_shutdown(struct pci_dev* pdev);
void zknrd_cache_remove_one(struct pci_dev* pdev);
void zknrd_cache_shutdown(struct pci_dev* pdev);
int zknrd_suspend(struct pci_dev* pdev, pm_message_t state);
int zknrd_resume(struct pci_dev* pdev);
extern spinlock_t cache_flush_lock;
