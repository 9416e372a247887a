#include "zkplat/clock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "zkplat/threads.h"

namespace zkplat {

namespace {

double valid_scale(double scale) {
  if (std::isinf(scale) && scale > 0) return Clock::kJump;
  if (!(scale >= Clock::kMinScale)) return Clock::kMinScale;  // also not a number
  return scale > Clock::kMaxScale ? Clock::kMaxScale : scale;
}

// A count of nanoseconds from a double, saturated at [0, limit].
int64_t saturate_ns(double ns, int64_t limit) {
  if (!(ns > 0)) return 0;
  return ns >= static_cast<double>(limit) ? limit : static_cast<int64_t>(ns);
}

int64_t steady_ns(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The longest the timer thread waits before it looks at the time again.
constexpr auto kMaxRealWait = std::chrono::seconds(1);

}  // namespace

Clock::Clock(double scale)
    : scale_(valid_scale(scale)), anchor_real_(steady::now()), moved_real_(anchor_real_) {
  tod_base_sec_ = static_cast<int64_t>(::time(nullptr));
  report_ = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
  spare_entries_.reserve(kSpareNodes);
  spare_keys_.reserve(kSpareNodes);
  {
    std::lock_guard lk(mu_);
    publish_locked();
  }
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
  skip_cv_.notify_all();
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
  commit_locked(steady::now());
  abandon_ = std::move(abandon);
  publish_locked();
  skip_cv_.notify_all();
}

bool Clock::abandoned() const {
  std::lock_guard lk(mu_);
  return abandoned_locked();
}

// ---------------------------------------------------------------------------
// Time

bool Clock::pacing_locked() const {
  // After a fatal stop nothing may ever let go: time passes at a pace
  // whatever holds it, so that the stopped firmware's console still polls.
  if (abandoned_locked()) return true;
  return busy_ == 0 && !std::isinf(scale_) && targets_.empty();
}

double Clock::pace_locked() const { return std::isinf(scale_) ? 1.0 : scale_; }

int64_t Clock::cap_locked() const {
  int64_t cap = kMaxNs;
  if (!queue_.empty()) cap = std::min(cap, queue_.begin()->first.first);
  if (!targets_.empty()) cap = std::min(cap, *targets_.begin());
  return cap;
}

int64_t Clock::now_locked(steady::time_point real) const {
  if (!pacing_locked()) return now_;
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(real - anchor_real_).count();
  int64_t moved = saturate_ns(static_cast<double>(d) * pace_locked(), kMaxNs - now_);
  return std::max(now_, std::min(now_ + moved, cap_locked()));
}

void Clock::commit_locked(steady::time_point real) {
  int64_t n = now_locked(real);
  if (n != now_) {
    moved_real_ = real;
    reported_ = false;
  }
  now_ = n;
  anchor_real_ = real;
}

void Clock::publish_locked() {
  uint64_t s = pub_seq_.load(std::memory_order_relaxed);
  pub_seq_.store(s + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  pub_now_.store(now_, std::memory_order_relaxed);
  pub_real_.store(steady_ns(anchor_real_), std::memory_order_relaxed);
  pub_cap_.store(cap_locked(), std::memory_order_relaxed);
  pub_pace_.store(pace_locked(), std::memory_order_relaxed);
  pub_pacing_.store(pacing_locked(), std::memory_order_relaxed);
  pub_seq_.store(s + 2, std::memory_order_release);
}

void Clock::set_now_locked(int64_t ns, steady::time_point real) {
  commit_locked(real);
  if (ns > now_) {
    now_ = std::min(ns, kMaxNs);
    moved_real_ = real;
    reported_ = false;
  }
  publish_locked();
  notify_skips_locked();
}

void Clock::notify_skips_locked() {
  if (!targets_.empty() && now_ >= *targets_.begin()) skip_cv_.notify_all();
}

int64_t Clock::now_ns() const {
  for (;;) {
    uint64_t s = pub_seq_.load(std::memory_order_acquire);
    if (s & 1) {
      std::this_thread::yield();
      continue;
    }
    int64_t now = pub_now_.load(std::memory_order_relaxed);
    int64_t real0 = pub_real_.load(std::memory_order_relaxed);
    int64_t cap = pub_cap_.load(std::memory_order_relaxed);
    double pace = pub_pace_.load(std::memory_order_relaxed);
    bool pacing = pub_pacing_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (pub_seq_.load(std::memory_order_relaxed) != s) continue;
    if (!pacing) return now;
    int64_t d = steady_ns(steady::now()) - real0;
    int64_t moved = saturate_ns(static_cast<double>(d) * pace, kMaxNs - now);
    return std::max(now, std::min(now + moved, cap));
  }
}

double Clock::scale() const {
  std::lock_guard lk(mu_);
  return scale_;
}

bool Clock::jumping() const {
  std::lock_guard lk(mu_);
  return std::isinf(scale_);
}

void Clock::set_scale(double scale) {
  {
    std::lock_guard lk(mu_);
    commit_locked(steady::now());
    scale_ = valid_scale(scale);
    publish_locked();
  }
  cv_.notify_all();
}

void Clock::advance(int64_t ns) {
  {
    std::lock_guard lk(mu_);
    steady::time_point real = steady::now();
    commit_locked(real);
    set_now_locked(now_ + std::clamp<int64_t>(ns, 0, kMaxNs - now_), real);
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Holds

void Clock::hold_locked(Holder* h) {
  if (!h) h = &anonymous_;
  steady::time_point real = steady::now();
  commit_locked(real);
  if (busy_++ == 0) {
    moved_real_ = real;  // the watchdog counts from here
    reported_ = false;
  }
  if (h->count_++ == 0) {
    h->prev_ = nullptr;
    h->next_ = active_;
    if (active_) active_->prev_ = h;
    active_ = h;
  }
  publish_locked();
}

void Clock::release_locked(Holder* h) {
  if (!h) h = &anonymous_;
  if (h->count_ <= 0) return;
  commit_locked(steady::now());
  --busy_;
  if (--h->count_ == 0) {
    (h->prev_ ? h->prev_->next_ : active_) = h->next_;
    if (h->next_) h->next_->prev_ = h->prev_;
    h->prev_ = h->next_ = nullptr;
  }
  publish_locked();
  // The machine fell idle: the timer thread moves time on, when there is
  // anything to move it to.
  if (busy_ == 0 && (!queue_.empty() || !targets_.empty())) cv_.notify_all();
}

void Clock::hold(Holder* h) {
  std::lock_guard lk(mu_);
  hold_locked(h);
}

void Clock::release(Holder* h) {
  std::lock_guard lk(mu_);
  release_locked(h);
}

bool Clock::held() const {
  std::lock_guard lk(mu_);
  return busy_ > 0;
}

std::vector<std::string> Clock::runnable() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const Holder* h = active_; h; h = h->next_) out.push_back(h->name_);
  std::sort(out.begin(), out.end());
  return out;
}

void Clock::set_watchdog(int64_t real_ns, std::function<void(const std::string&)> report) {
  std::lock_guard lk(mu_);
  watchdog_ns_ = real_ns;
  report_ = std::move(report);
}

void Clock::watchdog_locked(steady::time_point real) {
  if (reported_ || busy_ == 0 || !report_) return;
  auto still = std::chrono::duration_cast<std::chrono::nanoseconds>(real - moved_real_).count();
  if (still < watchdog_ns_) return;
  reported_ = true;
  std::string names;
  for (const Holder* h = active_; h; h = h->next_) names += (names.empty() ? "" : ", ") + h->name_;
  report_("zkplat: firmware time has stood still for " + std::to_string(still / 1'000'000'000) +
          " s while this stays runnable: " + names);
}

// ---------------------------------------------------------------------------
// Entries

void Clock::remove_locked(ByKey::iterator by_key, std::function<void()>* fn) {
  Queue::node_type entry = queue_.extract(by_key->second);
  if (entry.mapped().yield) --yields_;
  if (fn)
    *fn = std::move(entry.mapped().fn);
  else
    entry.mapped().fn = nullptr;  // its captures go now, as with an erase
  ByKey::node_type index = by_key_.extract(by_key);
  if (spare_entries_.size() < kSpareNodes) spare_entries_.push_back(std::move(entry));
  if (spare_keys_.size() < kSpareNodes) spare_keys_.push_back(std::move(index));
}

bool Clock::arm_locked(const void* key, int64_t at, std::function<void()> fn, bool yield) {
  commit_locked(steady::now());
  auto old = by_key_.find(key);
  const bool moved = old != by_key_.end();
  if (moved) remove_locked(old);
  // An entry armed for a time already past is due now.
  at = std::max(at, now_);
  if (yield) ++yields_;
  Queue::iterator it;
  if (spare_entries_.empty()) {
    it = queue_.emplace(std::make_pair(at, seq_++), Entry{key, std::move(fn), yield});
  } else {
    Queue::node_type entry = std::move(spare_entries_.back());
    spare_entries_.pop_back();
    entry.key() = std::make_pair(at, seq_++);
    entry.mapped() = Entry{key, std::move(fn), yield};
    it = queue_.insert(std::move(entry));
  }
  if (spare_keys_.empty()) {
    by_key_.emplace(key, it);
  } else {
    ByKey::node_type index = std::move(spare_keys_.back());
    spare_keys_.pop_back();
    index.key() = key;
    index.mapped() = it;
    by_key_.insert(std::move(index));
  }
  publish_locked();
  if (moved) notify_skips_locked();  // a skip may no longer wait for it
  return it == queue_.begin();
}

void Clock::arm(const void* key, uint64_t deadline_jiffies, std::function<void()> fn) {
  const uint64_t last_jiffy = static_cast<uint64_t>(kMaxNs / kNsPerJiffy);
  arm_ns(key, static_cast<int64_t>(std::min(deadline_jiffies, last_jiffy)) * kNsPerJiffy, std::move(fn));
}

// The timer thread is told only when the next due entry changes: a later
// entry changes nothing it waits for.
void Clock::arm_ns(const void* key, int64_t deadline_ns, std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lk(mu_);
    first = arm_locked(key, std::clamp<int64_t>(deadline_ns, 0, kMaxNs), std::move(fn), false);
  }
  if (first) cv_.notify_all();
}

void Clock::arm_yield_ns(const void* key, int64_t deadline_ns, std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lk(mu_);
    first = arm_locked(key, std::clamp<int64_t>(deadline_ns, 0, kMaxNs), std::move(fn), true);
  }
  if (first) cv_.notify_all();
}

bool Clock::cancel(const void* key) {
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  commit_locked(steady::now());
  remove_locked(it);
  publish_locked();
  notify_skips_locked();  // an entry a skip waited for may be gone
  return true;
}

bool Clock::pending(const void* key) const {
  std::lock_guard lk(mu_);
  return by_key_.count(key) != 0;
}

int64_t Clock::due_ns(const void* key) const {
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? -1 : it->second->first.first;
}

bool Clock::cancel_sync(const void* key) {
  std::unique_lock lk(mu_);
  bool was = false;
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    commit_locked(steady::now());
    remove_locked(it);
    publish_locked();
    notify_skips_locked();
    was = true;
  }
  if (std::this_thread::get_id() != timer_thread_id_)
    while (!(running_key_ != key || stop_ || abandoned_locked())) done_cv_.wait_for(lk, std::chrono::milliseconds(20));
  return was;
}

void Clock::fire_locked(std::unique_lock<std::mutex>& lk, Queue::iterator it) {
  const void* key = it->second.key;
  std::function<void()> fn;
  remove_locked(by_key_.find(key), &fn);
  // Time stands at the entry's deadline (or later) while its callback runs.
  hold_locked(&timer_);
  firing_ = true;
  running_key_ = key;
  lk.unlock();
  fn();
  lk.lock();
  firing_ = false;
  running_key_ = nullptr;
  release_locked(&timer_);
  done_cv_.notify_all();
  notify_skips_locked();
}

// ---------------------------------------------------------------------------
// Skips

bool Clock::skip_done_locked(int64_t target) const {
  if (now_locked(steady::now()) < target || firing_) return false;
  return queue_.empty() || queue_.begin()->first.first > target;
}

void Clock::skip(int64_t ns) {
  std::unique_lock lk(mu_);
  if (std::this_thread::get_id() == timer_thread_id_) return;  // a callback cannot wait for itself
  auto give_up = [&] { return stop_ || abandoned_locked(); };
  if (give_up()) return;
  commit_locked(steady::now());
  int64_t target = now_ + std::clamp<int64_t>(ns, 0, kMaxNs - now_);
  targets_.insert(target);
  publish_locked();
  cv_.notify_all();
  while (!(skip_done_locked(target) || give_up())) skip_cv_.wait_for(lk, std::chrono::milliseconds(20));
  commit_locked(steady::now());
  targets_.erase(targets_.find(target));
  publish_locked();
  cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Time of day

void Clock::time_of_day(int64_t* sec, int64_t* usec) const {
  int64_t ns = now_ns();
  std::lock_guard lk(mu_);
  *sec = tod_base_sec_ + ns / 1'000'000'000;
  *usec = (ns % 1'000'000'000) / 1000;
}

int64_t Clock::time_of_day_base() const {
  std::lock_guard lk(mu_);
  return tod_base_sec_;
}

void Clock::set_time_of_day_base(int64_t epoch_sec) {
  std::lock_guard lk(mu_);
  tod_base_sec_ = epoch_sec;
}

// ---------------------------------------------------------------------------
// The timer thread: fires what is due; when the machine is idle, moves time
// to the next due entry or skip target (jumping), or lets it pass at a pace.

void Clock::loop() {
  Threads::set_context(Context::Timer);
  std::unique_lock lk(mu_);
  timer_thread_id_ = std::this_thread::get_id();
  while (!stop_) {
    steady::time_point real = steady::now();
    int64_t now = now_locked(real);
    if (!queue_.empty() && queue_.begin()->first.first <= now) {
      fire_locked(lk, queue_.begin());
      continue;
    }
    bool abandoned = abandoned_locked();
    if (busy_ > 0 && !abandoned) {
      watchdog_locked(real);
      cv_.wait_for(lk, kMaxRealWait);
      continue;
    }
    int64_t next_entry = queue_.empty() ? INT64_MAX : queue_.begin()->first.first;
    auto t = targets_.upper_bound(now);
    int64_t next_target = t == targets_.end() ? INT64_MAX : *t;
    // While a yield is pending, idle time jumps at any pace: nothing else
    // wants the processor, so the yielding thread would come straight back.
    // What is due before its end fires on the way, in order.
    if (((std::isinf(scale_) || yields_ > 0) && !abandoned) || next_target != INT64_MAX) {
      int64_t to = std::min(next_entry, next_target);
      if (to == INT64_MAX) {
        cv_.wait_for(lk, kMaxRealWait);
        continue;
      }
      set_now_locked(to, real);
      continue;
    }
    if (next_entry == INT64_MAX) {
      cv_.wait_for(lk, kMaxRealWait);
      continue;
    }
    double wait = static_cast<double>(next_entry - now) / pace_locked();
    cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(saturate_ns(wait, INT64_MAX / 2) + 1),
                                                        kMaxRealWait));
  }
  done_cv_.notify_all();
  skip_cv_.notify_all();
  exited_ = true;
}

}  // namespace zkplat
