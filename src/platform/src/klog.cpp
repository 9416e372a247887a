#include "zkplat/klog.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include "zkplat/arena.h"
#include "zkplat/kernel.h"

// The end of the program's data, as the linker marks it.
extern "C" char _end;

namespace zkplat {

uint64_t KernelLog::pointer_handle(const void* p) {
  // Handles look like the kernel's own addresses, a page apart.
  constexpr uint64_t kHandleBase = 0xffff880000000000ull;
  std::lock_guard lk(mu_);
  auto [it, added] = handles_.emplace(p, kHandleBase + (handles_.size() << 12));
  return it->second;
}

namespace {

// Whether a value is the address of host memory whose place changes from
// run to run: the brk heap past the program's data, or the high part of the
// address space where position-independent images, allocators' own areas,
// mappings and stacks lie, and mapped there now. Bus addresses and other
// numbers printed as pointers are none of these.
bool host_object(uintptr_t v) {
  const uintptr_t data_end = reinterpret_cast<uintptr_t>(&_end);
  const uintptr_t brk_now = reinterpret_cast<uintptr_t>(sbrk(0));
  constexpr uintptr_t kHighFrom = 0x550000000000, kHighTo = 0x800000000000;
  if (!(v >= data_end && v < brk_now) && !(v >= kHighFrom && v < kHighTo)) return false;
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char resident;
  return mincore(reinterpret_cast<void*>(v & ~(page - 1)), 1, &resident) == 0;
}

// The value %p prints for a pointer: the pointer itself for memory of the
// machine (mapped at the same host address in every run) and for any value
// that is no host object; a handle for host objects (the platform's and the
// host's, whose addresses change from run to run).
uint64_t printed_pointer(const void* p) {
  if (!p) return 0;
  Kernel* k = Kernel::running();
  if (!k || k->arena().contains(p) || k->arena().alias_phys(p)) return reinterpret_cast<uintptr_t>(p);
  if (!host_object(reinterpret_cast<uintptr_t>(p))) return reinterpret_cast<uintptr_t>(p);
  return k->klog().pointer_handle(p);
}

}  // namespace

int format_kernel(char* buf, size_t size, const char* fmt, va_list ap) {
  std::string out;
  char piece[512];
  // One conversion's text (a number, a character: it fits the piece unless
  // its width is absurd, and is then cut there).
  auto add = [&](int n) {
    if (n > 0) out.append(piece, std::min(static_cast<size_t>(n), sizeof piece - 1));
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      continue;
    }
    // The directive: "%", its flags, width and precision (a '*' takes its
    // number from the arguments), to which each case adds its conversion.
    std::string directive = "%";
    while (*p && strchr("-+ #0", *p)) directive += *p++;
    bool has_width = false;
    if (*p == '*') {
      directive += std::to_string(va_arg(ap, int));
      has_width = true;
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') {
        directive += *p++;
        has_width = true;
      }
    }
    if (*p == '.') {
      directive += *p++;
      if (*p == '*') {
        directive += std::to_string(va_arg(ap, int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') directive += *p++;
      }
    }
    std::string length;
    while (*p && strchr("hlLqjzt", *p)) length += *p++;
    char conv = *p;
    if (!conv) {
      out.append(start);
      break;
    }
    switch (conv) {
      case 'd':
      case 'i': {
        std::string f = directive + "ll" + conv;
        long long v;
        if (length == "l") v = va_arg(ap, long);
        else if (length == "ll" || length == "q" || length == "L") v = va_arg(ap, long long);
        else if (length == "j") v = va_arg(ap, intmax_t);
        else if (length == "z" || length == "t") v = va_arg(ap, ptrdiff_t);
        else if (length == "hh") v = static_cast<signed char>(va_arg(ap, int));
        else if (length == "h") v = static_cast<short>(va_arg(ap, int));
        else v = va_arg(ap, int);
        add(snprintf(piece, sizeof piece, f.c_str(), v));
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        std::string f = directive + "ll" + conv;
        unsigned long long v;
        if (length == "l") v = va_arg(ap, unsigned long);
        else if (length == "ll" || length == "q" || length == "L") v = va_arg(ap, unsigned long long);
        else if (length == "j") v = va_arg(ap, uintmax_t);
        else if (length == "z" || length == "t") v = va_arg(ap, size_t);
        else if (length == "hh") v = static_cast<unsigned char>(va_arg(ap, unsigned));
        else if (length == "h") v = static_cast<unsigned short>(va_arg(ap, unsigned));
        else v = va_arg(ap, unsigned);
        add(snprintf(piece, sizeof piece, f.c_str(), v));
        break;
      }
      case 'c': {
        std::string f = directive + "c";
        add(snprintf(piece, sizeof piece, f.c_str(), va_arg(ap, int)));
        break;
      }
      case 's': {
        std::string f = directive + "s";
        const char* v = va_arg(ap, const char*);
        int n = snprintf(nullptr, 0, f.c_str(), v ? v : "(null)");
        if (n > 0) {
          std::string text(static_cast<size_t>(n) + 1, '\0');
          snprintf(text.data(), text.size(), f.c_str(), v ? v : "(null)");
          out.append(text.data(), static_cast<size_t>(n));
        }
        break;
      }
      case 'p': {
        std::string f = directive + (has_width ? "llx" : "016llx");
        unsigned long long v = printed_pointer(va_arg(ap, const void*));
        add(snprintf(piece, sizeof piece, f.c_str(), v));
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        if (length == "L") {
          std::string f = directive + "L" + conv;
          add(snprintf(piece, sizeof piece, f.c_str(), va_arg(ap, long double)));
        } else {
          std::string f = directive + conv;
          add(snprintf(piece, sizeof piece, f.c_str(), va_arg(ap, double)));
        }
        break;
      }
      case 'n':
        (void)va_arg(ap, void*);  // nothing is stored
        break;
      default:
        // Not a conversion: printed as it stands.
        out.append(start, static_cast<size_t>(p - start + 1));
        break;
    }
  }
#pragma GCC diagnostic pop
  if (size) {
    size_t n = std::min(out.size(), size - 1);
    memcpy(buf, out.data(), n);
    buf[n] = 0;
  }
  return static_cast<int>(out.size());
}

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
