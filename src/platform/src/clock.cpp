/*
 * Builds keyed timers, skips and the time of day on the nanosecond time that the Scheduler keeps.
 * arm_entry() files an Entry under its key and arms the node inside it; when due, fire() gives up
 * the key and runs the callback. The scheduler reads holds_ and yields_ through pointers handed
 * over in the constructor. mu_ guards the timers, holders and time-of-day base, while wd_mu_
 * serves the watchdog thread, which reports time that stands still.
 */
#include "zkplat/clock.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "zkplat/scheduler.h"
#include "zkplat/threads.h"

namespace zkplat {

double Clock::valid_scale(double scale) {
  if (std::isinf(scale) && scale > 0) return kJump;
  if (!(scale >= kMinScale)) return kMinScale;  // also not a number
  return scale > kMaxScale ? kMaxScale : scale;
}

// Owned by entries_ and not freed after use: once fired or cancelled, it waits in spare_ for the
// next arm. The node's pointer back to its Entry thus stays good while the clock lives.
struct Clock::Entry {
  Clock* clock;
  const void* key = nullptr;
  std::function<void()> fn;
  bool yield = false;
  TimerNode node;
};

Clock::Clock(Scheduler& sched, double scale) : sched_(sched) {
  tod_base_sec_ = static_cast<int64_t>(::time(nullptr));
  report_ = [](const std::string& line) { fprintf(stderr, "%s\n", line.c_str()); };
  spare_keys_.reserve(512);
  spare_.reserve(512);
  sched_.set_scale(valid_scale(scale));
  sched_.set_time_gate(&holds_, &yields_);
  watchdog_ = std::thread([this] { watchdog_loop(); });
}

Clock::~Clock() { stop(); }

// May be called again, and also from the watchdog's report, which runs on the very thread that
// cannot join itself.
void Clock::stop() {
  {
    std::lock_guard lk(wd_mu_);
    stop_ = true;
  }
  wd_cv_.notify_all();
  if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
}

void Clock::set_abandon(std::function<bool()> abandon) {
  abandon_ = abandon;
  sched_.set_abandon(std::move(abandon));
}

bool Clock::abandoned() const { return abandon_ && abandon_(); }

int64_t Clock::now_ns() const { return sched_.now_ns(); }
double Clock::scale() const { return sched_.scale(); }
bool Clock::jumping() const { return std::isinf(sched_.scale()); }
void Clock::set_scale(double scale) { sched_.set_scale(valid_scale(scale)); }

void Clock::advance(int64_t ns) {
  // Negative amounts count as 0, and time ends at kMaxNs: with 5 ns left, advance(8) moves 5.
  sched_.advance_time(std::clamp<int64_t>(ns, 0, kMaxNs - now_ns()));
}

// ---------------------------------------------------------------------------
// Holds and the watchdog

void Clock::hold(Holder* h) {
  {
    std::lock_guard lk(mu_);
    // A holder is listed once however often it holds, so runnable() names it once; holds_ counts
    // each hold.
    if (h && h->count_++ == 0) holders_.push_back(h);
    ++holds_;
  }
  // An idle advance that read the holds before this one may be about to
  // move time: wait it out, so that time stands still from here.
  sched_.hold_taken();
}

void Clock::release(Holder* h) {
  std::lock_guard lk(mu_);
  if (h) {
    // A release too many is ignored, so it cannot use up another holder's hold.
    if (h->count_ <= 0) return;
    if (--h->count_ == 0) holders_.erase(std::find(holders_.begin(), holders_.end(), h));
  } else if (holds_.load() <= 0) {
    return;
  }
  --holds_;
}

bool Clock::held() const { return holds_.load() > 0 || !sched_.idle(); }

std::vector<std::string> Clock::runnable() const {
  std::vector<std::string> out = sched_.runnable_names();
  {
    std::lock_guard lk(mu_);
    for (const Holder* h : holders_) out.push_back(h->name());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Clock::set_watchdog(int64_t real_ns, std::function<void(const std::string&)> report) {
  std::lock_guard lk(wd_mu_);
  watchdog_ns_ = real_ns;
  report_ = std::move(report);
}

void Clock::watchdog_loop() {
  using steady = std::chrono::steady_clock;
  std::unique_lock lk(wd_mu_);
  int64_t last = now_ns();
  steady::time_point moved = steady::now();
  bool reported = false;
  while (!stop_) {
    // Looks four times per watchdog period, kept between 1 ms and 1 s: a period of 2 s gives 500
    // ms, one of 10 s gives 1 s.
    auto period = std::chrono::nanoseconds(std::clamp<int64_t>(watchdog_ns_ / 4, 1'000'000, 1'000'000'000));
    wd_cv_.wait_for(lk, period);
    if (stop_) break;
    int64_t now = now_ns();
    steady::time_point real = steady::now();
    // Time that stands still with nothing held or running is merely idle, so the count starts
    // again.
    if (now != last || !held() || abandoned()) {
      last = now;
      moved = real;
      reported = false;
      continue;
    }
    auto still = std::chrono::duration_cast<std::chrono::nanoseconds>(real - moved).count();
    if (reported || still < watchdog_ns_ || !report_) continue;
    reported = true;
    std::string names;
    // runnable() takes mu_ under wd_mu_, so nothing may ask for wd_mu_ while holding mu_.
    for (auto& n : runnable()) names += (names.empty() ? "" : ", ") + n;
    auto report = report_;
    // The report runs unlocked because it may call stop() or set_watchdog(), which take wd_mu_.
    // The copy stays good if report_ is replaced meanwhile.
    lk.unlock();
    report("zkplat: firmware time has stood still for " + std::to_string(still / 1'000'000'000) +
           " s while this stays runnable: " + names);
    lk.lock();
  }
}

// ---------------------------------------------------------------------------
// Entries

void Clock::fire(void* p) {
  auto* e = static_cast<Entry*>(p);
  Clock* c = e->clock;
  std::function<void()> fn;
  {
    std::lock_guard lk(c->mu_);
    auto it = c->by_key_.find(e->key);
    // Moved or gone meanwhile (by a thread outside the machine).
    if (it == c->by_key_.end() || it->second != e || c->sched_.armed(&e->node)) return;
    // Key and Entry are given up before the callback runs, so it can arm the same key again.
    // running_key_ tells cancel_sync() that the callback is still under way.
    fn = std::move(e->fn);
    e->fn = nullptr;
    if (e->yield) --c->yields_;
    c->erase_key_locked(it);
    c->spare_.push_back(e);
    c->running_key_ = e->key;
  }
  fn();
  std::lock_guard lk(c->mu_);
  c->running_key_ = nullptr;
}

void Clock::arm_entry(const void* key, int64_t at, std::function<void()> fn, bool yield) {
  Entry* e;
  {
    std::lock_guard lk(mu_);
    auto it = by_key_.find(key);
    if (it != by_key_.end()) {
      e = it->second;
      // The old share of yields_ goes before the flag is overwritten: a yield armed again as a
      // plain timer takes the count from 1 to 0.
      if (e->yield) --yields_;
    } else {
      if (spare_.empty()) {
        entries_.push_back(std::make_unique<Entry>());
        e = entries_.back().get();
        e->clock = this;
        e->node.fn = &Clock::fire;
        e->node.arg = e;
      } else {
        e = spare_.back();
        spare_.pop_back();
      }
      e->key = key;
      if (spare_keys_.empty()) {
        by_key_.emplace(key, e);
      } else {
        // Reuses a map node kept by erase_key_locked(), so arming a timer over and over needs no
        // new node.
        ByKey::node_type n = std::move(spare_keys_.back());
        spare_keys_.pop_back();
        n.key() = key;
        n.mapped() = e;
        by_key_.insert(std::move(n));
      }
    }
    e->fn = std::move(fn);
    e->yield = yield;
    if (yield) ++yields_;
    sched_.arm(&e->node, std::clamp<int64_t>(at, 0, kMaxNs));
  }
}

void Clock::arm(const void* key, uint64_t deadline_jiffies, std::function<void()> fn) {
  // Capped before the multiplication, which could overflow for a far deadline.
  const uint64_t last_jiffy = static_cast<uint64_t>(kMaxNs / kNsPerJiffy);
  arm_ns(key, static_cast<int64_t>(std::min(deadline_jiffies, last_jiffy)) * kNsPerJiffy, std::move(fn));
}

void Clock::arm_ns(const void* key, int64_t deadline_ns, std::function<void()> fn) {
  arm_entry(key, deadline_ns, std::move(fn), false);
}

void Clock::arm_yield_ns(const void* key, int64_t deadline_ns, std::function<void()> fn) {
  arm_entry(key, deadline_ns, std::move(fn), true);
}

// False when the key is not pending, which includes the time its callback is running;
// cancel_sync() waits for that too.
bool Clock::cancel(const void* key) {
  std::function<void()> dropped;  // its captures go outside the lock
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return false;
  Entry* e = it->second;
  sched_.cancel(&e->node);
  dropped = std::move(e->fn);
  e->fn = nullptr;
  if (e->yield) --yields_;
  erase_key_locked(it);
  spare_.push_back(e);
  return true;
}

void Clock::erase_key_locked(ByKey::iterator it) {
  ByKey::node_type n = by_key_.extract(it);
  if (spare_keys_.size() < 512) spare_keys_.push_back(std::move(n));
}

bool Clock::pending(const void* key) const {
  std::lock_guard lk(mu_);
  return by_key_.count(key) != 0;
}

int64_t Clock::due_ns(const void* key) const {
  std::lock_guard lk(mu_);
  auto it = by_key_.find(key);
  return it == by_key_.end() ? -1 : it->second->node.at;
}

bool Clock::cancel_sync(const void* key) {
  bool was = cancel(key);
  // A timer callback might be waiting for itself here, so it returns at once.
  if (Threads::context() == Context::Timer && sched_.on_fiber()) return was;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (running_key_ != key || abandoned()) break;
    }
    if (sched_.holding())
      sched_.relax();
    else
      std::this_thread::yield();
  }
  return was;
}

// ---------------------------------------------------------------------------
// Skips

void Clock::skip(int64_t ns) {
  if (abandoned()) return;
  if (sched_.on_fiber() && Threads::context() == Context::Timer) return;  // a callback cannot wait for itself
  Scheduler::Inside in(sched_);
  // Cut off at kMaxNs, past which time cannot go. The loop below checks the time again after each
  // sleep, as one may end early.
  const int64_t target = now_ns() + std::clamp<int64_t>(ns, 0, kMaxNs - now_ns());
  // A skip moves time whatever the pace, as a pending yield does.
  ++yields_;
  while (now_ns() < target && !abandoned() && !sched_.retired()) sched_.sleep_until(target);
  --yields_;
  if (!sched_.on_fiber()) sched_.settle();
}

// ---------------------------------------------------------------------------
// Time of day

void Clock::time_of_day(int64_t* sec, int64_t* usec) const {
  // With a base of 100 and 2,500,000,000 ns gone by, the result is 102 s and 500,000 us.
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
  // Shifts only the time of day; timers go by now_ns() and keep their deadlines.
  tod_base_sec_ = epoch_sec;
}

}  // namespace zkplat
