// The kernel log ring: every printk line with its level prefix and the
// firmware time at which it was written.
#pragma once

#include <chrono>
#include <cstdarg>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace zkplat {

class KernelLog {
 public:
  struct Line {
    uint64_t seq;
    std::string text;  // as written, level prefix included, without the newline
    int64_t ns = 0;    // firmware time when its first fragment was written
  };
  // "[    12.345678] ": a firmware time as the stamped lines show it.
  static std::string stamp(int64_t ns);

  explicit KernelLog(size_t capacity = 20000) : capacity_(capacity) {}

  // Appends text; a fragment without a newline is held until the line ends.
  void write(const std::string& text);

  std::vector<Line> lines_since(uint64_t seq) const;
  std::vector<std::string> tail(size_t n) const;
  uint64_t next_seq() const;
  bool contains(const std::string& needle) const;
  // Lines containing needle, counting only those from seq on.
  size_t count(const std::string& needle, uint64_t from_seq = 0) const;
  // Waits (real time) until a line containing needle appears after seq.
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout, uint64_t after_seq = 0) const;

  // Keeps, apart from the ring, all text written from now on until
  // end_capture hands it over as written (a line not ended yet included),
  // however much the ring drops meanwhile (the simulator's console
  // replies). Captures may overlap.
  uint64_t begin_capture();
  std::string end_capture(uint64_t id);

  // Tests: called on the writing thread with each completed line, outside
  // the log's lock (a test that wants a writer to be slow at a given line).
  void set_on_line(std::function<void(const std::string&)> on_line) {
    std::lock_guard lk(mu_);
    on_line_ = std::move(on_line);
  }

  // Where the lines' firmware time comes from (the kernel's clock); none: 0.
  void set_time_source(std::function<int64_t()> now) {
    std::lock_guard lk(mu_);
    now_ = std::move(now);
  }

  // Echo every completed line, stamped, to a stream (the simulator's --klog).
  void set_echo(FILE* out) {
    std::lock_guard lk(mu_);
    echo_ = out;
  }

  // What the kernel's %p prints for a host address outside the machine's
  // memory: a handle of its own, handed out in the order addresses are
  // first printed, so that two runs of one script and seed print the same.
  uint64_t pointer_handle(const void* p);

 private:
  void push_line_locked(std::string text, int64_t ns);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Line> lines_;
  std::string partial_;
  int64_t partial_ns_ = 0;
  std::function<int64_t()> now_;
  uint64_t seq_ = 0;
  size_t capacity_;
  FILE* echo_ = nullptr;
  uint64_t next_capture_ = 0;
  std::map<uint64_t, std::string> captures_;
  std::function<void(const std::string&)> on_line_;
  std::map<const void*, uint64_t> handles_;
};

// vsnprintf with the kernel's conversions: %p is bare hexadecimal (16
// digits unless a width is given): of the pointer for the machine's memory
// (the arena sits at one host address in every run) and for any value that
// is no host object (a bus address printed as a pointer), of
// KernelLog::pointer_handle for host objects (the heap's, a stack's, a
// relocated image's); 0 for a null pointer.
int format_kernel(char* buf, size_t size, const char* fmt, va_list ap);

}  // namespace zkplat
