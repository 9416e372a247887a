// The platform's record of every thread that runs kernel code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/sched.h"

namespace zkplat {

class Clock;

enum class Context { Other, Task, Timer, Interrupt };

struct ThreadRecord {
  task_struct ts{};
  Context ctx = Context::Other;
  int cpu = -1;
  std::mutex mu;              // guards ts.state transitions and the sleep
  std::condition_variable cv;
  std::thread thread;
  bool started = false;       // kthreads run only after the first wake
  std::atomic<bool> exited{false};
  bool parked = false;        // stopped for good by a fatal stop
  // The clock held by the wake that made this thread runnable, until the
  // thread sleeps again or ends (guarded by mu).
  Clock* wake_hold = nullptr;
  int (*fn)(void*) = nullptr;
  void* data = nullptr;
};

class Threads {
 public:
  Threads();
  ~Threads();

  // The record of the calling thread, created on first use for host threads.
  static ThreadRecord& self();
  static Context context();
  // Marks the calling thread as running in the given context.
  static void set_context(Context ctx);

  ThreadRecord* create_kthread(int (*fn)(void*), void* data, const std::string& name);
  void start(ThreadRecord* rec);
  // Joins threads that have ended; detaches the rest when leak is set.
  void shutdown();
  std::vector<std::string> names() const;
  size_t alive() const;

  int alloc_cpu();
  void free_cpu(int cpu);

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<ThreadRecord>> records_;
  unsigned long long cpu_used_[2] = {0, 0};
  int next_pid_ = 100;
};

// Wakes a record: sets TASK_RUNNING and signals. True when it was sleeping.
bool wake_record(ThreadRecord* rec);
// Sleeps the calling thread until its state is TASK_RUNNING again.
void sleep_self();
// The calling thread is done with what its wake set going: lets go of the
// clock the wake held for it.
void running_self();

}  // namespace zkplat
