// The service slots: start, stop by class, delayed restart, the background
// task's periodic runs, and the "services" console commands.
#include "hw/board/services.h"

#include "bkgnd/bkgnd_services.h"
#include "cli/cli.h"
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/mem.h"

// Runs a small table of services, each slot joining a service's operations to its run state and
// saved start parameters. A start or restart marks a slot running; services_update then calls its
// periodic operation and carries out delayed restarts, until a stop clears the mark. A bit in the
// NVRAM image can hold a service back, tested at each start and restart but not while it runs. A
// slot's index names it to callers and the console, and is also its bit number in the restart
// mask.
service_slot service_meta[SERVICE_SLOTS] = {
    {&ocsd_service_api, 0, 1, 0, 0, 0, 0, 0, 0, nullptr, 0},
    {&temp_monitoring_service_api, 1, 2, 0, 0, 0, 0, 0, 0, nullptr, 0},
    {nullptr, 2, 0, 0, 0, 0, 0, 0, 0, nullptr, 0},
};

namespace {

constexpr u32 kDisableMaskOffset = 1224;
constexpr u32 kTicksPerSecond = 100;

// An index out of range and a slot without operations both give null, so callers may use the api
// of the slot they get without a check.
service_slot* slot_of(u32 index) {
  return index < SERVICE_SLOTS && service_meta[index].api ? &service_meta[index] : nullptr;
}

bool disabled(const service_slot& s) { return (service_disable_mask() & s.disable_bit) != 0; }

const char* running_text(const service_slot& s) { return s.running ? "Running" : "Stopped"; }

// Restarts a stopped service with its saved start parameters (a restart
// asked from the console or come due).
void restart_now(service_slot& s) {
  // A flag of its own is needed because the saved pointer may rightly be null: a service started
  // with length 0 can still be restarted.
  if (!s.parameters_saved) {
    UART_Print("The service never started so start parameters are unavailable\n");
    return;
  }
  // Cleared before the tests below, so a console restart also settles a delayed one that is still
  // waiting, even when the service is running or disabled.
  s.restart_pending = 0;
  if (s.running) return;
  if (disabled(s)) {
    UART_Print("Skipping restart of service %u %s, disabled in nvram\n", s.index, s.api->name);
    return;
  }
  // A service disabled when it was to start never set itself up (its
  // entries, its list): its first restart is that start.
  if (!s.started) {
    if (s.api->start) s.api->start(s.saved_parameters);
    s.started = 1;
  } else if (s.api->restart) {
    s.api->restart(s.saved_parameters);
  }
  s.running = 1;
}

// The service a console command names; null after the message.
service_slot* console_slot(int count, char** words) {
  if (count < 1) return nullptr;
  u64 index = aton(words[0]);
  // An index that could not be read names no service (it is not 0).
  service_slot* s = !cli_number_refused && index < SERVICE_SLOTS ? slot_of(static_cast<u32>(index)) : nullptr;
  if (!s) UART_Print("Unsupported service index %s\n", words[0]);
  return s;
}

int set_disable_bit(int count, char** words, bool set) {
  service_slot* s = console_slot(count, words);
  if (!s) return 1;
  {
    // Holds the read, change and write of the mask together, so that two commands cannot lose each
    // other's bit. With a bit of 2, a mask of 1 becomes 3 when set, and 3 goes back to 1 when
    // cleared. The I2C write comes after the lock is released.
    OS_global_lock_guard lock;
    u32 mask = service_disable_mask();
    mask = set ? mask | s->disable_bit : mask & ~s->disable_bit;
    vmk_Memcpy(local_nvram_contents + kDisableMaskOffset, &mask, sizeof mask);
  }
  if (I2C_WriteDevice(I2C_LOCAL_NVRAM, local_nvram_contents) == 0) {
    sob_error("Persistant service update\n");
    return 1;
  }
  return 0;
}

}  // namespace

u32 service_disable_mask(void) {
  u32 mask;
  vmk_Memcpy(&mask, local_nvram_contents + kDisableMaskOffset, sizeof mask);
  return mask;
}

void services_init(void) {
  cli_register("services", nullptr, "show", cli_show_service, "Show all services", 0);
  cli_register("services", nullptr, "restart", cli_restart_service, "Restart service", 1);
  cli_register("services", nullptr, "stop", cli_stop_service, "Stop service", 1);
  cli_register("services", nullptr, "enable", cli_enable_service, "Enable service in NVRAM", 1);
  cli_register("services", nullptr, "disable", cli_disable_service, "Disable service in NVRAM", 1);
  cli_register("services", nullptr, "status", cli_service_status, "Show status of service", 1);
}

void service_start(u32 index, const void* parameters, u32 length) {
  service_slot* s = slot_of(index);
  if (!s) {
    UART_Print("Attempting to start unsupported service index %u\n", index);
    return;
  }
  if (s->running) {
    UART_Print("Service %s (%u) already started\n", s->api->name, index);
    return;
  }
  // A disabled service still has its parameters saved below, so once it is enabled a console
  // restart can make its first start with them.
  if (disabled(*s)) {
    UART_Print("Skipping start of service %u %s, disabled in nvram\n", index, s->api->name);
  } else {
    // This start sees the caller's block, while restarts get the saved byte copy. Anything the
    // block points to must therefore stay valid for as long as the service may be restarted.
    if (s->api->start) s->api->start(const_cast<void*>(parameters));
    s->started = 1;
    s->running = 1;
  }
  // The parameters of this start serve every later restart; a copy kept by
  // an earlier start is given back.
  void* copy = nullptr;
  if (length) {
    copy = __mem_alloc(MEM_POOL_LPRAM, 0, length);
    if (copy) vmk_Memcpy(copy, parameters, length);
  }
  void* old;
  {
    OS_global_lock_guard lock;
    old = s->saved_parameters;
    s->saved_parameters = copy;
    s->parameters_saved = 1;
  }
  // Freed only after the slot has switched to the new copy, so the slot does not point to freed
  // memory.
  if (old) __mem_free(MEM_POOL_LPRAM, old);
}

// The mask here selects by the services' flags, but the result has one bit per slot index:
// stopping slots 0 and 1 gives 3. Handed to services_restart, it brings back just the services
// stopped here.
u32 services_stop_all(u32 mask) {
  u32 stopped = 0;
  for (u32 i = 0; i < SERVICE_SLOTS; ++i) {
    service_slot* s = slot_of(i);
    if (!s || !s->running || !(s->api->flags & mask)) continue;
    if (s->api->stop) s->api->stop();
    s->running = 0;
    stopped |= 1u << i;
  }
  return stopped;
}

void services_restart(u32 mask, u32 milliseconds) {
  for (u32 i = 0; i < SERVICE_SLOTS; ++i) {
    service_slot* s = slot_of(i);
    if (!(mask & (1u << i)) || !s || s->running) continue;
    // The division rounds down: 1500 ms gives 150 ticks, while anything under 10 ms gives 0 and
    // restarts at once instead of waiting for services_update.
    u32 delay = milliseconds * kTicksPerSecond / 1000;
    s->restart_delay = delay;
    s->restart_requested_at = OS_time_get();
    if (delay) {
      s->restart_pending = 1;
      continue;
    }
    restart_now(*s);
  }
}

void services_update(u32 now) {
  for (u32 i = 0; i < SERVICE_SLOTS; ++i) {
    service_slot* s = slot_of(i);
    if (!s) continue;
    if (s->restart_pending && now - s->restart_requested_at > s->restart_delay) {
      // Either way the request is settled: one that cannot be carried out
      // is not tried again on every pass.
      restart_now(*s);
      s->restart_pending = 0;
      s->restart_delay = 0;
    }
    // The next period counts from this pass, so a late pass shifts the schedule and causes no
    // catch-up runs. A start leaves last_run alone, so a service stopped for longer than its
    // period runs on the next pass.
    if (s->api->run && s->running && now - s->last_run > s->api->period) {
      s->api->run();
      s->last_run = now;
    }
  }
}

// Gives the slot's bit even when the service was already stopped, unlike services_stop_all; 0
// means only that the index names no service.
u32 service_stop(u32 index) {
  service_slot* s = slot_of(index);
  if (!s) {
    UART_Print("Attempting to stop unsupported service %u\n", index);
    return 0;
  }
  if (s->running) {
    if (s->api->stop) s->api->stop();
    s->running = 0;
  }
  return 1u << index;
}

// Uses twice the delay or period, so it answers 1 only when services_update has fallen behind:
// with a period of 100 ticks a run is due after 100 and reported here after 200.
u32 services_update_needed(void) {
  u32 now = OS_time_get();
  for (u32 i = 0; i < SERVICE_SLOTS; ++i) {
    const service_slot* s = slot_of(i);
    if (!s) continue;
    if (s->restart_pending && now - s->restart_requested_at > 2 * s->restart_delay) return 1;
    if (s->running && s->api->run && now - s->last_run > 2 * s->api->period) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Console

int cli_show_service(int, char**, int*) {
  for (u32 i = 0; i < SERVICE_SLOTS; ++i) {
    const service_slot* s = slot_of(i);
    if (s) UART_Print("%u) %s -- %s %s\n", i, s->api->name, running_text(*s), disabled(*s) ? "(NVRAM Disable)" : "");
  }
  return 0;
}

int cli_service_status(int count, char** words, int* lengths) {
  service_slot* s = console_slot(count, words);
  if (!s) {
    cli_show_service(count, words, lengths);
    return 1;
  }
  UART_Print("%s is %s\n", s->api->name, running_text(*s));
  if (s->api->print_status) s->api->print_status();
  return 0;
}

// Answers 0 once the index names a service, even if restart_now declined. A service that is
// already running is left as it is.
int cli_restart_service(int count, char** words, int*) {
  service_slot* s = console_slot(count, words);
  if (!s) return 1;
  restart_now(*s);
  return 0;
}

// Leaves the NVRAM bit alone, so the service can be started again without being enabled first.
int cli_stop_service(int count, char** words, int*) {
  service_slot* s = console_slot(count, words);
  if (!s) return 1;
  if (s->running) {
    if (s->api->stop) s->api->stop();
    s->running = 0;
  }
  return 0;
}

int cli_enable_service(int count, char** words, int*) { return set_disable_bit(count, words, false); }
int cli_disable_service(int count, char** words, int*) { return set_disable_bit(count, words, true); }
