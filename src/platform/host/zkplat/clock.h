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
  // Firmware time never goes beyond this (some 73 years): sums of a time and
  // a duration stay inside 64 bits.
  static constexpr int64_t kMaxNs = INT64_MAX / 4;
  // How long time may stand still while something stays runnable before
  // the watchdog names what holds it.
  static constexpr int64_t kWatchdogRealNs = 30'000'000'000;

  explicit Clock(double scale = kJump);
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
  // again. Returns when time has reached the target and every entry due by
  // then has fired. The caller must not be counted as runnable.
  void skip(int64_t ns);
  // A busy wait of ns: time moves on by ns at once, whatever else runs;
  // entries it passes fire late, in order.
  void advance(int64_t ns);

  // Entries: a callback run on the timer thread at a jiffy (or a time in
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
  // Cancels and, unless called from the timer thread, waits for a running
  // callback of the key to return.
  bool cancel_sync(const void* key);

  // Time of day, seconds and microseconds since the epoch, in firmware time.
  void time_of_day(int64_t* sec, int64_t* usec) const;
  void set_time_of_day_base(int64_t epoch_sec);
  int64_t time_of_day_base() const;

  // What keeps time still: each runnable thing holds the clock through a
  // holder of its own, named for the watchdog's report.
  class Holder {
   public:
    explicit Holder(std::string name = "anonymous") : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    void rename(std::string name) { name_ = std::move(name); }

   private:
    friend class Clock;
    std::string name_;
    // Guarded by the clock's mutex: the holds it has, and its place in the
    // clock's list of active holders (kept in the holder, so that a hold
    // allocates nothing).
    int count_ = 0;
    Holder* prev_ = nullptr;
    Holder* next_ = nullptr;
  };
  void hold(Holder* holder = nullptr);
  void release(Holder* holder = nullptr);
  bool held() const;
  // The names of the holders that keep time still now.
  std::vector<std::string> runnable() const;
  // The watchdog's report (default: one line on standard error) and the
  // stretch of real time it waits for.
  void set_watchdog(int64_t real_ns, std::function<void(const std::string&)> report);

  void stop();
  // Waits of other threads on the clock (skips, host sleeps) give up once
  // this says so: after a fatal stop the machine may be held for good, and
  // time then moves whatever holds it.
  void set_abandon(std::function<bool()> abandon);
  bool abandoned() const;

 private:
  struct Entry {
    const void* key;
    std::function<void()> fn;
    bool yield = false;
  };
  using Queue = std::multimap<std::pair<int64_t, uint64_t>, Entry>;  // (ns, seq)
  using ByKey = std::unordered_map<const void*, Queue::iterator>;
  using steady = std::chrono::steady_clock;
  // Nodes of entries that have fired or gone are kept for the next entries
  // (up to this many of each kind), so that a timed sleep, armed and
  // cancelled at every call, allocates nothing once the clock has run a
  // while.
  static constexpr size_t kSpareNodes = 512;

  bool abandoned_locked() const { return abandon_ && abandon_(); }
  // Whether idle time passes at a pace now (not held, not jumping).
  bool pacing_locked() const;
  double pace_locked() const;
  int64_t cap_locked() const;
  int64_t now_locked(steady::time_point real) const;
  // Takes the time that has passed into now_ before the state it depends on
  // changes, and publishes the result for lock-free readers.
  void commit_locked(steady::time_point real);
  void publish_locked();
  void set_now_locked(int64_t ns, steady::time_point real);
  // True when the entry became the next due (the timer thread must look).
  bool arm_locked(const void* key, int64_t at, std::function<void()> fn, bool yield);
  // Removes the key's entry, keeping its nodes; the entry's callback is
  // moved out to `fn` when given, else dropped.
  void remove_locked(ByKey::iterator by_key, std::function<void()>* fn = nullptr);
  void hold_locked(Holder* h);
  void release_locked(Holder* h);
  bool skip_done_locked(int64_t target) const;
  // Wakes the skips when the earliest of their targets may have been met.
  void notify_skips_locked();
  void watchdog_locked(steady::time_point real);
  void loop();
  void fire_locked(std::unique_lock<std::mutex>& lk, Queue::iterator it);

  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the timer thread
  std::condition_variable done_cv_;  // a callback finished
  // Skips under way wait on their own: told only once time has reached the
  // earliest target, not at every entry on the way.
  std::condition_variable skip_cv_;
  Queue queue_;
  ByKey by_key_;
  std::vector<Queue::node_type> spare_entries_;
  std::vector<ByKey::node_type> spare_keys_;
  uint64_t seq_ = 0;
  int yields_ = 0;  // yield entries in the queue
  double scale_;
  int64_t now_ = 0;                 // firmware time at anchor_real_
  steady::time_point anchor_real_;  // when idle time began to pass at a pace
  int busy_ = 0;
  Holder* active_ = nullptr;  // the holders with holds, newest first
  Holder anonymous_{"anonymous"};
  Holder timer_{"timer callback"};
  std::multiset<int64_t> targets_;  // skips under way
  bool firing_ = false;
  const void* running_key_ = nullptr;
  std::thread::id timer_thread_id_;
  int64_t tod_base_sec_;
  bool stop_ = false;
  std::atomic<bool> exited_{false};
  std::function<bool()> abandon_;
  // The watchdog.
  int64_t watchdog_ns_ = kWatchdogRealNs;
  std::function<void(const std::string&)> report_;
  steady::time_point moved_real_;  // when time last moved
  bool reported_ = false;
  // Published for now_ns(): a sequence count, odd while being written.
  mutable std::atomic<uint64_t> pub_seq_{0};
  std::atomic<int64_t> pub_now_{0};
  std::atomic<int64_t> pub_real_{0};
  std::atomic<int64_t> pub_cap_{0};
  std::atomic<double> pub_pace_{0};
  std::atomic<bool> pub_pacing_{false};
  std::thread thread_;
};

}  // namespace zkplat
