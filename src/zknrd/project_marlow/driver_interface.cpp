// The host driver's side of the firmware's life: waiting for start-up, the
// configuration table, and the stop.
#include "bkgnd/bkgnd.h"
#include "cache/cache.h"
#include "halapi/ciss.h"
#include "halapi/hal_api.h"
#include "kernel/io.h"
#include "kernel/printk.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "project_marlow/start.h"
#include "tasks/io_path.h"
#include "tasks/task.h"

namespace {

constexpr const char* kModuleName = "zknrd";

void wait_for_flag(const volatile u8* flag, const char* name) {
  u32 i = 60;
  if (!*flag) {
    while (i > 0) {
      OS_sleep(100);
      --i;
      if (*flag) break;
      if (i == 40) printk("%s:  %s taking more than 20 sec.\n", kModuleName, name);
    }
  }
  printk("%s: i= %d.\n", name, i);
  if (i == 0) printk("%s:  %s took more than %d sec.\n", kModuleName, name, 60);
}

// The PARSE task is ready and the background task has paused. A background
// task that was never started (start-up found no phy to enable) runs no
// background work and never answers: nothing to wait for. Once PARSE is
// ready, whether it started the background task is settled.
bool stop_acknowledged() {
  return parse_ready_to_accept_cmd && (host_background_paused || !OS_thread_started(&task[TASK_BKGND]));
}

}  // namespace

void wait_for_cv_start(void) { wait_for_flag(&parse_ready_to_accept_cmd, "wait_for_cv_start"); }
void wait_for_cv_init(void) { wait_for_flag(&startup_complete, "wait_for_cv_init"); }

void get_ciss_config_table(void* buffer, u32 length) {
  vmk_Memcpy(buffer, HAL_cfg_table, length < CISS_CFG_TABLE_SIZE ? length : CISS_CFG_TABLE_SIZE);
}

void stop_background_ios(void) {
  // From here on new host commands go straight back to be retried.
  __atomic_or_fetch(&IoPathVars.run_state, static_cast<u8>(IO_PATH_STOPPING), __ATOMIC_SEQ_CST);
  host_background_pause = 1;
  if (cease_cache_activity(0))
    printk("stop_background_ios: cache flush succeeded!\n");
  else
    printk("stop_background_ios: cache flush failed!!!\n");
  record_lines_left_at_shutdown();
  if (!((DirtyQLength() == 0) && (cache.flush_requests_pending == 0)))
    printk("DEBUG ASSERT: %s file=%s function=%s line=%d\n",
           "(DirtyQLength() == 0) && (cache.flush_requests_pending == 0)", "project_marlow/driver_interface",
           "stop_background_ios", 210);
  u32 sleeps = 0;
  while (!stop_acknowledged() && sleeps < 90) {
    OS_sleep(100);
    ++sleeps;
  }
  if (!stop_acknowledged() && sleeps == 90) printk("%s:  Unable to stop background task.\n", kModuleName);
  printk("stop_background_ios: Calling free_os_resources()\n");
  free_os_resources();
  printk("stop_background_ios: Back from calling free_os_resources()\n");
}

void free_os_resources(void) {
  const char* me = __func__;
  tmr_running = 0;
  printk("%s: Calling OS_thread_stop\n", me);
  OS_thread_stop();
  printk("%s: Waiting 10 seconds for threads to stop\n", me);
  // Wait for the tasks to end (at most the ten seconds) before freeing what
  // they use; a task that does not end keeps its memory.
  bool all_ended = OS_threads_wait_exit(1000);
  printk("%s: Waited 10 seconds for threads to stop\n", me);
  // A running SAS adapter would go on posting into the queues about to be
  // freed: it is stopped (interrupts masked, its message unit reset, its
  // timers ended) before any memory goes.
  if (PALRoot[0].kind == PAL_ADAPTER_SAS) PAL_API_ShutdownAdapter(0);
  // The AHCI adapter's recovery timers (a COMRESET's wait, a port's restart)
  // may still be armed: they are ended before the memory that holds them.
  if (PALRoot[0].kind == PAL_ADAPTER_AHCI) PAL_API_DisableAdapter(0, 0);
  OS_timer_deactivate(timer_tick_timer_ptr);
  if (!all_ended) {
    printk("%s: %u threads did not stop, their memory is left alone\n", me, OS_threads_alive());
    return;
  }
  printk("%s: Removing mutexes created\n", me);
  rm_mutex();
  printk("%s: Freeing dynamic memory\n", me);
  free_dm();
  printk("%s: Calling iounmap\n", me);
  for (u32 i = 0; i < raid_resource_inf.region_count && i < 4; ++i) {
    if (raid_resource_inf.regions[i].virt) iounmap(reinterpret_cast<void*>(raid_resource_inf.regions[i].virt));
    raid_resource_inf.regions[i].virt = 0;
  }
  if (raid_resource_inf.cache_reg_window) iounmap(reinterpret_cast<void*>(raid_resource_inf.cache_reg_window));
  raid_resource_inf.cache_reg_window = 0;
  OS_free_byte_pool();
}
