// Runs test code as a firmware task: on a thread of its own that the task
// table names for task `id` meanwhile, so the code may sleep on that task's
// own requests and waits.
#pragma once

#include <atomic>
#include <functional>

#include "kernel/sched.h"
#include "support/eventually.h"
#include "tasks/task.h"

namespace zktest {

// Runs f as task `id`; false when it did not finish within the firmware
// time `eventually` allows.
inline bool run_as_task(zkplat::Kernel& kernel, u32 id, const std::function<void()>& f, const char* name) {
  struct Arg {
    const std::function<void()>* f;
    std::atomic<bool> done{false};
  } arg{&f};
  task_struct* t = kthread_create(
      [](void* a) -> int {
        auto* x = static_cast<Arg*>(a);
        (*x->f)();
        x->done = true;
        return 0;
      },
      &arg, "%s", name);
  task_struct* own = task[id].handle;
  task[id].handle = t;
  wake_up_process(t);
  bool finished = eventually(kernel, [&] { return arg.done.load(); });
  task[id].handle = own;
  return finished;
}

}  // namespace zktest
