#include "zkplat/clock.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "zkplat/threads.h"

namespace zkplat {

using steady = std::chrono::steady_clock;

namespace {

double valid_scale(double scale) {
  if (!(scale >= Clock::kMinScale)) return Clock::kMinScale;  // also not a number
  return scale > Clock::kMaxScale ? Clock::kMaxScale : scale;
}

// A count of nanoseconds from a double, saturated at [0, limit].
int64_t saturate_ns(double ns, int64_t limit) {
  if (!(ns > 0)) return 0;
  return ns >= static_cast<double>(limit) ? limit : static_cast<int64_t>(ns);
}

// The longest the timer thread waits before it looks at the time again.
constexpr int64_t kMaxRealWaitNs = 1'000'000'000;

}  // namespace

Clock::Clock(double scale) : scale_(valid_scale(scale)), anchor_real_(steady::now()), next_due_ns_(INT64_MAX) {
  tod_base_sec_ = static_cast<int64_t>(::time(nullptr));
  thread_ = std::thread([this] { loop(); });
}

Clock::~Clock() { stop(); }

void Clock::stop() {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  done_cv_.notify_all();
  if (!thread_.joinable()) return;
  // A timer callback held by a fatal stop never returns: leave that thread.
  for (int i = 0; i < 200 && !exited_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (exited_ && thread_.get_id() != std::this_thread::get_id())
    thread_.join();
  else
    thread_.detach();
}

void Clock::set_abandon(std::function<bool()> abandon) {
  std::lock_guard lk(mu_);
  abandon_ = std::move(abandon);
}

bool Clock::abandoned() const {
  std::lock_guard lk(mu_);
  return abandon_ && abandon_();
}

int64_t Clock::raw_now_locked(steady::time_point real) const {
  if (frozen_) return anchor_virt_;
  // Held: time counts only from the end of the held stretch's allowance.
  steady::time_point from = anchor_real_;
  if (holds_ > 0) from = std::max(from, hold_real_ + std::chrono::nanoseconds(kMaxHoldRealNs));
  if (real <= from) return anchor_virt_;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(real - from).count();
  return anchor_virt_ + saturate_ns(static_cast<double>(d) * scale_, kMaxNs - anchor_virt_);
}

bool Clock::held_locked(steady::time_point real) const {
  return holds_ > 0 && real < hold_real_ + std::chrono::nanoseconds(kMaxHoldRealNs);
}

void Clock::hold() {
  std::lock_guard lk(mu_);
  if (holds_ > 0) {
    ++holds_;
    return;
  }
  steady::time_point real = steady::now();
  // Time stands where it is now (as readers see it, clamped at the next
  // due entry); the held stretch starts here.
  int64_t now = std::min(raw_now_locked(real), next_due_ns_.load());
  holds_ = 1;
  if (!frozen_) {
    anchor_virt_ = now;
    anchor_real_ = real;
  }
  hold_real_ = real;
}

void Clock::release() {
  {
    std::lock_guard lk(mu_);
    if (holds_ == 0) return;
    if (holds_ == 1 && !frozen_) {
      // Time resumes from where it stood; real time spent held is not
      // counted.
      steady::time_point real = steady::now();
      anchor_virt_ = std::min(raw_now_locked(real), next_due_ns_.load());
      anchor_real_ = real;
    }
    --holds_;
  }
  cv_.notify_all();
}

bool Clock::held() const {
  std::lock_guard lk(mu_);
  return held_locked(steady::now());
}

void Clock::reanchor_locked(int64_t virt) {
  anchor_virt_ = virt;
  anchor_real_ = steady::now();
}

int64_t Clock::now_ns() const {
  std::lock_guard lk(mu_);
  return std::min(raw_now_locked(steady::now()), next_due_ns_.load());
}

double Clock::scale() const {
  std::lock_guard lk(mu_);
  return scale_;
}

void Clock::set_scale(double scale) {
  {
    std::lock_guard lk(mu_);
    reanchor_locked(std::min(raw_now_locked(steady::now()), next_due_ns_.load()));
    scale_ = valid_scale(scale);
  }
  cv_.notify_all();
}

void Clock::update_next_due_locked() {
  // The clamp of an entry is its deadline, or the time it was armed when
  // that was later (an entry armed for a jiffy already past must not pull
  // the clock back).
  next_due_ns_ = queue_.empty() ? INT64_MAX : queue_.begin()->first.first;
}

void Clock::arm(const void* key, uint64_t deadline_jiffies, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    auto old = by_key_.find(key);
    if (old != by_key_.end()) {
      queue_.erase(old->second);
      by_key_.erase(old);
    }
    int64_t now = std::min(raw_now_locked(steady::now()), next_due_ns_.load());
    const uint64_t last_jiffy = static_cast<uint64_t>(kMaxNs / kNsPerJiffy);
    int64_t at = std::max(static_cast<int64_t>(std::min(deadline_jiffies, last_jiffy)) * kNsPerJiffy, now);
    auto it = queue_.emplace(std::make_pair(static_cast<uint64_t>(at), seq_++), Entry{key, std::move(fn)});
    by_key_[key] = it;
    update_next_due_locked();
  }
  cv_.notify_all();
}

bool Clock::cancel(const void* key) {
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  queue_.erase(it->second);
  by_key_.erase(it);
  update_next_due_locked();
  return true;
}

bool Clock::pending(const void* key) const {
  std::lock_guard lk(mu_);
  return by_key_.count(key) != 0;
}

int64_t Clock::due_ns(const void* key) const {
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? -1 : static_cast<int64_t>(it->second->first.first);
}

bool Clock::cancel_sync(const void* key) {
  std::unique_lock lk(mu_);
  bool was = false;
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    queue_.erase(it->second);
    by_key_.erase(it);
    update_next_due_locked();
    was = true;
  }
  if (std::this_thread::get_id() != timer_thread_id_)
    while (!(running_key_ != key || stop_ || (abandon_ && abandon_())))
      done_cv_.wait_for(lk, std::chrono::milliseconds(20));
  return was;
}

void Clock::fire_locked(std::unique_lock<std::mutex>& lk, Queue::iterator it) {
  Entry e = std::move(it->second);
  by_key_.erase(e.key);
  queue_.erase(it);
  update_next_due_locked();
  running_key_ = e.key;
  lk.unlock();
  e.fn();
  lk.lock();
  running_key_ = nullptr;
  done_cv_.notify_all();
}

void Clock::skip(int64_t ns) {
  std::unique_lock lk(mu_);
  if (std::this_thread::get_id() == timer_thread_id_) return;  // a callback cannot wait for itself
  auto give_up = [&] { return stop_ || (abandon_ && abandon_()); };
  while (!(skip_target_ < 0 || give_up())) done_cv_.wait_for(lk, std::chrono::milliseconds(20));
  if (give_up()) return;
  int64_t now = std::min(raw_now_locked(steady::now()), next_due_ns_.load());
  skip_target_ = now + std::clamp<int64_t>(ns, 0, kMaxNs - now);
  uint64_t ticket = ++skips_requested_;
  cv_.notify_all();
  while (!(skips_done_ >= ticket || give_up())) done_cv_.wait_for(lk, std::chrono::milliseconds(20));
}

void Clock::time_of_day(int64_t* sec, int64_t* usec) const {
  int64_t ns = now_ns();
  std::lock_guard lk(mu_);
  *sec = tod_base_sec_ + ns / 1'000'000'000;
  *usec = (ns % 1'000'000'000) / 1000;
}

void Clock::set_time_of_day_base(int64_t epoch_sec) {
  std::lock_guard lk(mu_);
  tod_base_sec_ = epoch_sec;
}

void Clock::loop() {
  Threads::set_context(Context::Timer);
  std::unique_lock lk(mu_);
  timer_thread_id_ = std::this_thread::get_id();
  while (!stop_) {
    if (skip_target_ >= 0) {
      // Step through every entry due before the target, in order, with time
      // standing at each entry's deadline while it fires.
      int64_t start = std::min(raw_now_locked(steady::now()), next_due_ns_.load());
      frozen_ = true;
      anchor_virt_ = start;
      while (!stop_ && !queue_.empty() && static_cast<int64_t>(queue_.begin()->first.first) <= skip_target_) {
        // What the last entry set going finishes before time moves on.
        if (held_locked(steady::now())) {
          cv_.wait_until(lk, hold_real_ + std::chrono::nanoseconds(kMaxHoldRealNs));
          continue;
        }
        anchor_virt_ = std::max(anchor_virt_, static_cast<int64_t>(queue_.begin()->first.first));
        fire_locked(lk, queue_.begin());
      }
      frozen_ = false;
      reanchor_locked(std::max(anchor_virt_, skip_target_));
      skip_target_ = -1;
      ++skips_done_;
      done_cv_.notify_all();
      continue;
    }
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = queue_.begin();
    int64_t due = static_cast<int64_t>(it->first.first);
    steady::time_point real = steady::now();
    int64_t raw = raw_now_locked(real);
    if (raw < due && held_locked(real)) {
      cv_.wait_until(lk, hold_real_ + std::chrono::nanoseconds(kMaxHoldRealNs));
      continue;
    }
    if (raw < due) {
      int64_t real_ns = saturate_ns(static_cast<double>(due - raw) / scale_, kMaxRealWaitNs);
      cv_.wait_for(lk, std::chrono::nanoseconds(real_ns + 1));
      continue;
    }
    // Late: time resumes from the deadline, so the lag is not passed on to
    // the next entry (no burst of catch-up ticks).
    if (raw > due) reanchor_locked(due);
    fire_locked(lk, it);
  }
  done_cv_.notify_all();
  exited_ = true;
}

}  // namespace zkplat
