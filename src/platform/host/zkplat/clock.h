// The virtual clock. Firmware time moves only while the whole simulated
// machine is idle: while anything that runs kernel code or models hardware
// is runnable (a task, a timer callback, an interrupt handler, a model at
// work, a host thread inside a kernel entry) it stands still, however long
// the host takes to give that thing a processor. When everything waits, time
// moves to the next due entry at once (jump, the default) or, at a pace,
// `scale` firmware seconds per real second. So a timeout fires only when
// nothing in the machine could have answered before it. The clock never
// runs past a due entry that has not fired, except by a busy wait, which
// moves time by its own length as a processor spinning would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zkplat {

class Scheduler;
struct TimerNode;

class Clock {
 public:
  static constexpr int64_t kNsPerJiffy = 10'000'000;  // HZ 100
  // The scale that jumps: idle time passes at once.
  static constexpr double kJump = std::numeric_limits<double>::infinity();
  // The paces the clock runs at: a pace outside them (or not a number) is
  // taken as the nearest, so that no conversion between real and firmware
  // time leaves the range of its integer.
  static constexpr double kMinScale = 1e-9;
  static constexpr double kMaxScale = 1e9;
  static double valid_scale(double scale);
  // Firmware time never goes beyond this (some 73 years): sums of a time and
  // a duration stay inside 64 bits.
  static constexpr int64_t kMaxNs = INT64_MAX / 4;
  // How long time may stand still while something stays runnable before
  // the watchdog names what holds it.
  static constexpr int64_t kWatchdogRealNs = 30'000'000'000;

  Clock(Scheduler& sched, double scale = kJump);
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  // Lock-free: any thread, any context.
  int64_t now_ns() const;
  uint64_t jiffies() const { return static_cast<uint64_t>(now_ns() / kNsPerJiffy); }
  // kJump, or the pace of idle time.
  double scale() const;
  bool jumping() const;
  void set_scale(double scale);

  // Moves firmware time forward by ns (at most to kMaxNs), firing every
  // entry due on the way in deadline order, each once the machine is idle
  // again. Returns when time has reached the target and what was due by
  // then has run. A host thread runs the machine itself meanwhile.
  void skip(int64_t ns);
  // A busy wait of ns: time moves on by ns at once, whatever else runs;
  // entries it passes fire late, in order.
  void advance(int64_t ns);

  // Entries: a callback run on the timer fiber at a jiffy (or a time in
  // ns). One entry per key.
  void arm(const void* key, uint64_t deadline_jiffies, std::function<void()> fn);
  void arm_ns(const void* key, int64_t deadline_ns, std::function<void()> fn);
  // An entry that only gives the processor up until its time: while one is
  // pending and nothing else in the machine runs, idle time jumps whatever
  // the pace (entries due before it fire on the way, in order), as a
  // processor with nothing else to run would come straight back.
  void arm_yield_ns(const void* key, int64_t deadline_ns, std::function<void()> fn);
  bool cancel(const void* key);  // true when it was pending
  bool pending(const void* key) const;
  // The firmware time (ns) at which the key's entry is due, or -1 when it
  // has none.
  int64_t due_ns(const void* key) const;
  // Cancels and, unless called from the timer fiber, waits for a running
  // callback of the key to return.
  bool cancel_sync(const void* key);

  // Time of day, seconds and microseconds since the epoch, in firmware time.
  void time_of_day(int64_t* sec, int64_t* usec) const;
  void set_time_of_day_base(int64_t epoch_sec);
  int64_t time_of_day_base() const;

  // A hold from outside the machine keeps idle time still while it lasts
  // (a test's own stand-in for work under way), named for the watchdog.
  class Holder {
   public:
    explicit Holder(std::string name = "anonymous") : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void rename(std::string name) { name_ = std::move(name); }

   private:
    friend class Clock;
    std::string name_;
    int count_ = 0;
  };
  void hold(Holder* holder = nullptr);
  void release(Holder* holder = nullptr);
  bool held() const;
  // The names of what keeps time still now: holders and runnable actors.
  std::vector<std::string> runnable() const;
  // The watchdog's report (default: one line on standard error) and the
  // stretch of real time it waits for.
  void set_watchdog(int64_t real_ns, std::function<void(const std::string&)> report);

  void stop();
  // Waits on the clock from the host (skips, host sleeps) give up once this
  // says so: after a fatal stop the machine may be held for good, and time
  // then moves with real time whatever is runnable.
  void set_abandon(std::function<bool()> abandon);
  bool abandoned() const;

 private:
  struct Entry;
  static void fire(void* entry);
  void arm_entry(const void* key, int64_t at, std::function<void()> fn, bool yield);
  void watchdog_loop();

  Scheduler& sched_;
  mutable std::mutex mu_;
  using ByKey = std::unordered_map<const void*, Entry*>;
  ByKey by_key_;
  // Index nodes of entries that fired or went, for the next ones: an arm
  // allocates nothing once the clock has run a while.
  std::vector<ByKey::node_type> spare_keys_;
  void erase_key_locked(ByKey::iterator it);
  std::vector<std::unique_ptr<Entry>> entries_;  // every entry made, for reuse
  std::vector<Entry*> spare_;
  const void* running_key_ = nullptr;
  std::atomic<int> holds_{0};
  std::atomic<int> yields_{0};
  std::vector<Holder*> holders_;
  int64_t tod_base_sec_;
  std::function<bool()> abandon_;
  // The watchdog: a thread of its own.
  std::mutex wd_mu_;
  std::condition_variable wd_cv_;
  bool stop_ = false;
  int64_t watchdog_ns_ = kWatchdogRealNs;
  std::function<void(const std::string&)> report_;
  std::thread watchdog_;
};

}  // namespace zkplat
