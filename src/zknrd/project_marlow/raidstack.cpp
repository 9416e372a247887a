/*
 * Loads and unloads the host driver module. Loading fills the raidstack entry table and clears the
 * controller state before it registers the PCI drivers, because registration may probe devices at
 * once and a probe brings the firmware up through that table. Unloading drops the drivers in
 * reverse order.
 */
#include "project_marlow/raidstack.h"

#include <cstring>

#include "kernel/module.h"
#include "kernel/printk.h"
#include "halapi/ciss.h"
#include "linux/zknrd_debug.h"
#include "project_marlow/start.h"
#include "zk_nrd/zknrd_pci.h"

raidstack_entries raidstack;

// Both heap sizes are in bytes; mode 0444 lets sysfs show them but not change them, so they are
// set at load time.
int heap_initial = 2 * 1024 * 1024;
int heap_max = 64 * 1024 * 1024;
module_param(heap_initial, int, 0444);
MODULE_PARM_DESC(heap_initial, "Initial heap size allocated for the driver.");
module_param(heap_max, int, 0444);
MODULE_PARM_DESC(heap_max, "Maximum attainable heap size for the driver.");

int init_module(void) {
  ZkDebugPrint(0, "zknrd: %s: In raidstack_init\n", "raidstack_init");
  raidstack.submit = CISS_NewCommand;
  raidstack.interrupt_control = interrupt_control;
  raidstack.stop_background_ios = stop_background_ios;
  raidstack.raid_application_define = raid_application_define;
  memset(zknrd_hba, 0, sizeof zknrd_hba);
  cache_shutdown = 0;
  (void)pci_register_driver(&zknrd_cache_pci_driver);
  int rc = pci_register_driver(&zknrd_pci_driver);
  ZkDebugPrint(0, "zknrd: %s: Done with raidstack_init\n", "raidstack_init");
  return rc;
}

void cleanup_module(void) {
  printk("%s: Starting.\n", "raidstack_cleanup");
  printk("%s: Removing entry %s\n", "raidstack_cleanup", "zknrd");
  pci_unregister_driver(&zknrd_pci_driver);
  pci_unregister_driver(&zknrd_cache_pci_driver);
}
