// The request records of one command the enclosure code sends (SES pages,
// SGPIO frames): a firmware task takes them from the pools (the LED request
// when it waits and asks for it); the PAL_EVENT task, which runs hot-plug,
// uses the reserved hot-plug records; with no task at all nothing could
// wait and nothing is sent.
#pragma once

#include "core/internal_command.h"
#include "encl/encl.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "resource/request_pools.h"
#include "tasks/task.h"

namespace encl {

// Where the command's records come from.
enum class context { none, task, hot_plug };

inline context where() {
  const OS_thread* me = current_thread();
  if (!me || !me->handle || current_task_id() >= num_tasks) return context::none;
  return current_task_id() == TASK_PAL_EVENT ? context::hot_plug : context::task;
}

struct records {
  context ctx = where();
  physical_request* r = nullptr;
  logical_request* l = nullptr;
  bool pool_r = false, pool_l = false;

  // False when a record could not be had (give them back then). Only a
  // waited command may ask for the LED request: an asynchronous one leaves
  // its records to the completion, which frees them to the pools.
  bool take(bool use_led_request) {
    if (ctx == context::none) return false;
    if (use_led_request && led_physical) {
      r = led_physical;
    } else if (ctx == context::hot_plug) {
      r = hot_request;
    } else {
      r = alloc_physical_request();
      pool_r = r != nullptr;
    }
    if (ctx == context::hot_plug) {
      if (!hot_logical) hot_logical = get_thread_logical();
      l = hot_logical;
    } else {
      l = alloc_logical_request();
      pool_l = l != nullptr;
    }
    return r && l;
  }
  // Pool records go back after a waited command (and after one never
  // sent); a request a stop left out stays the adapter's.
  void give_back() {
    if (r && internal_command_left_out(r)) return;
    if (pool_r) free_physical_request(r);
    if (pool_l) free_logical_request(l);
    pool_r = pool_l = false;
  }
};

}  // namespace encl
