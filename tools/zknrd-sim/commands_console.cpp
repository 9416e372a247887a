// Simulator commands of the firmware console: `console LINE` writes a line
// to the driver's proc entry as a host tool does, `serial TEXT` types at the
// server's serial console; both wait, in firmware time, until the console
// has taken the input and run what it could, and print what the console
// printed since. The text is read as a host reads it, from the kernel log
// with serial-output logging on, so a reply of any length comes whole (the
// firmware's own console buffer holds 160 KiB and, once its one reader, the
// event notifier, lags that far, takes nothing more), and a muted console
// shows nothing.
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_input.h"
#include "code_names.h"
#include "kernel/errno.h"
#include "zk_nrd/zknrd_proc.h"
#include "management_client.h"
#include "simulator.h"

namespace zkhost {

namespace {

constexpr const char* kProcPath = "driver/zknrd/zknrd0";
constexpr int64_t kWaitMs = 20000;
// A command that goes on printing is waited for longer, up to this.
constexpr int64_t kLongestWaitMs = 600000;

// Lets firmware time pass until the console is idle and nothing waits at
// the serial keyboard; false when it is still busy. The wait ends after
// kWaitMs in which the firmware printed nothing: a long printout (a whole
// configuration image in hexadecimal takes some 100 s of firmware time) is
// waited for while it goes on, up to kLongestWaitMs in all. After a fatal
// stop host waits on the clock return at once while the lockup's console
// goes on polling at the clock's own pace: the loop then also gives the
// processor up between its looks.
bool wait_console_idle(Simulator& sim) {
  zkplat::Kernel& k = sim.kernel();
  const uint64_t start = k.clock().now_ns();
  uint64_t quiet_since = start;
  uint64_t printed = k.klog().next_seq();
  auto idle = [&] { return k.serial_keyboard.pending() == 0 && !cli_console_busy(); };
  while (!idle()) {
    const uint64_t now = k.clock().now_ns();
    if (k.klog().next_seq() != printed) {
      printed = k.klog().next_seq();
      quiet_since = now;
    }
    if (now - quiet_since >= static_cast<uint64_t>(zkplat::Kernel::ms_to_ns(kWaitMs))) return false;
    if (now - start >= static_cast<uint64_t>(zkplat::Kernel::ms_to_ns(kLongestWaitMs))) return false;
    k.sleep(10);
    if (k.fatal().happened()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void print_reply(const std::string& reply, std::ostream& out) {
  if (reply.empty()) {
    out << "(no console output)\n";
    return;
  }
  std::string current;
  for (char c : reply) {
    if (c == '\r') continue;
    if (c == '\n') {
      out << current << "\n";
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out << current << "\n";
}

// Runs f, which hands the console its input and says whether it was
// taken; when it was, waits until the console is idle and returns what it
// printed meanwhile in `reply`. `done` false: still busy.
bool run_console(Simulator& sim, const std::function<bool()>& f, std::string* reply, bool* done) {
  bool taken = false;
  *done = false;
  std::vector<std::string> lines = console_lines_during(sim, [&] {
    taken = f();
    if (taken) *done = wait_console_idle(sim);
  });
  for (const auto& l : lines) *reply += l + "\n";
  return taken;
}

// The text of `serial` with C escapes: \r \n \t \e \\ and \xHH.
bool unescape(const std::string& text, std::string* bytes) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\') {
      bytes->push_back(c);
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'r':
        bytes->push_back('\r');
        break;
      case 'n':
        bytes->push_back('\n');
        break;
      case 't':
        bytes->push_back('\t');
        break;
      case 'e':
        bytes->push_back('\x1b');
        break;
      case '\\':
        bytes->push_back('\\');
        break;
      case 'x': {
        auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
        if (i + 2 >= text.size() || !hex(text[i + 1]) || !hex(text[i + 2])) return false;
        bytes->push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// False, with the error printed, when the proc entry did not take the line.
// The driver refuses a line longer than the console takes, and any line
// while the console still feeds the one before.
bool written(const std::optional<int>& rc, const std::string& line, std::ostream& out) {
  if (!rc) {
    out << "error: no proc entry " << kProcPath << "\n";
    return false;
  }
  if (*rc < 0) {
    if (line.size() > ZKNRD_PROC_WRITE_MAX)
      out << "error: the console takes lines of at most " << ZKNRD_PROC_WRITE_MAX - 1
          << " characters and their newline; this one has " << line.size() - 1 << "\n";
    else if (*rc == -EFAULT)
      out << "error: the console has not taken the line before yet\n";
    else
      out << "error: " << driver_refusal(*rc) << "\n";
    return false;
  }
  return true;
}

std::string joined(const SimArgs& a, size_t from) {
  std::string line;
  for (size_t i = from; i < a.size(); ++i) line += (i > from ? " " : "") + a[i];
  return line;
}

const SimCommand console_cmd(
    "console",
    "console [--nowait] LINE: write LINE to the proc entry (the firmware console), wait (while it prints, up to "
    "600 s of firmware time; else at most 20 s) until the console ran it and print the console's output since, as "
    "the host's kernel log takes it (a muted console shows nothing); --nowait only writes",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      bool nowait = a.size() >= 2 && a[1] == "--nowait";
      size_t first = nowait ? 2 : 1;
      if (a.size() <= first) {
        out << "error: usage: console [--nowait] LINE\n";
        return;
      }
      // A text handed in before (--nowait) is taken first: the console
      // refuses a second one while it still feeds the first.
      wait_console_idle(sim);
      const std::string line = joined(a, first) + "\n";
      if (nowait) {
        written(sim.kernel().procfs().write(kProcPath, line), line, out);
        return;
      }
      std::optional<int> rc;
      std::string reply;
      bool done;
      auto write = [&] {
        rc = sim.kernel().procfs().write(kProcPath, line);
        return rc && *rc >= 0;
      };
      if (!run_console(sim, write, &reply, &done)) {
        written(rc, line, out);
        return;
      }
      print_reply(reply, out);
      if (!done) out << "(console line not run yet)\n";
    });

const SimCommand serial_cmd(
    "serial",
    "serial TEXT: type TEXT at the serial console (escapes \\r \\n \\t \\e \\\\ \\xHH), wait (while it "
    "prints, up to 600 s of firmware time; else at most 20 s) until the console took it and print the console's "
    "output since",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      std::string bytes;
      if (a.size() < 2 || !unescape(joined(a, 1), &bytes)) {
        out << "error: usage: serial TEXT (escapes \\r \\n \\t \\e \\\\ \\xHH)\n";
        return;
      }
      std::string reply;
      bool done;
      run_console(sim, [&] { sim.kernel().serial_keyboard.type(bytes); return true; }, &reply, &done);
      print_reply(reply, out);
      if (!done) out << "(console line not run yet)\n";
    });

}  // namespace

}  // namespace zkhost
