#include "zkplat/klog.h"

namespace zkplat {

std::string KernelLog::stamp(int64_t ns) {
  char text[40];
  snprintf(text, sizeof text, "[%6lld.%06lld] ", static_cast<long long>(ns / 1'000'000'000),
           static_cast<long long>(ns % 1'000'000'000 / 1000));
  return text;
}

void KernelLog::push_line_locked(std::string text, int64_t ns) {
  if (echo_) {
    fprintf(echo_, "%s%s\n", stamp(ns).c_str(), text.c_str());
    fflush(echo_);
  }
  lines_.push_back({seq_++, std::move(text), ns});
  while (lines_.size() > capacity_) lines_.pop_front();
}

void KernelLog::write(const std::string& text) {
  std::vector<std::string> done;
  std::function<void(const std::string&)> on_line;
  {
    std::lock_guard lk(mu_);
    on_line = on_line_;
    for (auto& [id, captured] : captures_) captured += text;
    size_t pos = 0;
    while (pos < text.size()) {
      if (partial_.empty()) partial_ns_ = now_ ? now_() : 0;
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) {
        partial_ += text.substr(pos);
        break;
      }
      partial_ += text.substr(pos, nl - pos);
      if (on_line) done.push_back(partial_);
      push_line_locked(std::move(partial_), partial_ns_);
      partial_.clear();
      pos = nl + 1;
    }
  }
  cv_.notify_all();
  for (const auto& line : done) on_line(line);
}

std::vector<KernelLog::Line> KernelLog::lines_since(uint64_t seq) const {
  std::lock_guard lk(mu_);
  std::vector<Line> out;
  for (const auto& l : lines_)
    if (l.seq >= seq) out.push_back(l);
  return out;
}

std::vector<std::string> KernelLog::tail(size_t n) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  size_t start = lines_.size() > n ? lines_.size() - n : 0;
  for (size_t i = start; i < lines_.size(); ++i) out.push_back(lines_[i].text);
  return out;
}

uint64_t KernelLog::begin_capture() {
  std::lock_guard lk(mu_);
  uint64_t id = next_capture_++;
  captures_[id];
  return id;
}

std::string KernelLog::end_capture(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = captures_.find(id);
  if (it == captures_.end()) return {};
  std::string text = std::move(it->second);
  captures_.erase(it);
  return text;
}

uint64_t KernelLog::next_seq() const {
  std::lock_guard lk(mu_);
  return seq_;
}

bool KernelLog::contains(const std::string& needle) const { return count(needle) > 0; }

size_t KernelLog::count(const std::string& needle, uint64_t from_seq) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.seq >= from_seq && l.text.find(needle) != std::string::npos) ++n;
  return n;
}

bool KernelLog::wait_for(const std::string& needle, std::chrono::milliseconds timeout, uint64_t after_seq) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : lines_)
      if (l.seq >= after_seq && l.text.find(needle) != std::string::npos) return true;
    return false;
  });
}

}  // namespace zkplat
