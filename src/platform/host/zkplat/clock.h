// The virtual clock. Firmware time runs at `scale` times real time and can be
// skipped forward; every timed wait and kernel timer goes through it, and the
// clock never runs past a due entry that has not fired yet, so no tick is
// ever lost however busy the machine is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace zkplat {

class Clock {
 public:
  static constexpr int64_t kNsPerJiffy = 10'000'000;  // HZ 100
  // The scales the clock runs at: a scale outside them (or not a number) is
  // taken as the nearest, so that no conversion between real and firmware
  // time leaves the range of its integer.
  static constexpr double kMinScale = 1e-9;
  static constexpr double kMaxScale = 1e9;
  // Firmware time never goes beyond this (some 73 years): sums of a time and
  // a duration stay inside 64 bits.
  static constexpr int64_t kMaxNs = INT64_MAX / 4;

  explicit Clock(double scale = 1.0);
  ~Clock();
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  int64_t now_ns() const;
  uint64_t jiffies() const { return static_cast<uint64_t>(now_ns() / kNsPerJiffy); }
  double scale() const;
  void set_scale(double scale);

  // Moves firmware time forward by ns (at most to kMaxNs), firing every
  // entry due on the way in deadline order on the timer thread. Returns when
  // the skip is complete.
  void skip(int64_t ns);

  // Entries: a callback run on the timer thread at a jiffy. One entry per key.
  void arm(const void* key, uint64_t deadline_jiffies, std::function<void()> fn);
  bool cancel(const void* key);   // true when it was pending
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

  // Holds. On a real machine a device's work, an interrupt's delivery and a
  // woken thread getting a processor take no firmware time worth counting;
  // here each waits for a host processor, which a loaded host may not give
  // for a while. While anything holds the clock, firmware time stands still
  // and no entry beyond it fires (a skip waits before each entry too), so a
  // firmware timeout never ends a wait that only the host's scheduler kept
  // from being answered. A held stretch counts for at most kMaxHoldReal of
  // real time: past that, time runs on as if nothing held it, so a holder
  // that never lets go (or holds that keep overlapping) cannot stop it.
  static constexpr int64_t kMaxHoldRealNs = 2'000'000'000;
  void hold();
  void release();
  bool held() const;

  void stop();
  // Waits of other threads on the clock (skips, host sleeps) give up once
  // this says so: after a fatal stop the timer thread may be held for good.
  void set_abandon(std::function<bool()> abandon);
  bool abandoned() const;

 private:
  struct Entry {
    const void* key;
    std::function<void()> fn;
  };
  using Queue = std::multimap<std::pair<uint64_t, uint64_t>, Entry>;  // (jiffy, seq)

  int64_t raw_now_locked(std::chrono::steady_clock::time_point real) const;
  // True while holds keep time still at the given real time.
  bool held_locked(std::chrono::steady_clock::time_point real) const;
  void reanchor_locked(int64_t virt);
  void loop();
  void fire_locked(std::unique_lock<std::mutex>& lk, Queue::iterator it);
  void update_next_due_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the timer thread
  std::condition_variable done_cv_;  // callbacks finished, skips done
  Queue queue_;
  std::unordered_map<const void*, Queue::iterator> by_key_;
  uint64_t seq_ = 0;
  double scale_;
  int64_t anchor_virt_ = 0;
  std::chrono::steady_clock::time_point anchor_real_;
  std::atomic<int64_t> next_due_ns_;
  std::atomic<bool> frozen_{false};  // during a skip time moves only by firing
  int64_t skip_target_ = -1;
  uint64_t skips_requested_ = 0, skips_done_ = 0;
  const void* running_key_ = nullptr;
  std::thread::id timer_thread_id_;
  int holds_ = 0;
  std::chrono::steady_clock::time_point hold_real_;  // when the held stretch began
  int64_t tod_base_sec_;
  bool stop_ = false;
  std::atomic<bool> exited_{false};
  std::function<bool()> abandon_;
  std::thread thread_;
};

}  // namespace zkplat
