#include "simulator.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <iomanip>
#include <ostream>
#include <sstream>
#include <string_view>

#include "ahci/ahci_controller.h"
#include "drive_names.h"
#include "management_client.h"
#include "sas/sas_ioc.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"
#include "cli/uart.h"
#include "halapi/hal_api.h"
#include "project_marlow/raidstack.h"
#include "zkplat/threads.h"

namespace zkplat {
bool retire_kernel(Kernel& k);  // zkplat/kernel.cpp
}

namespace zkhost {

namespace {

struct Registered {
  std::string name, usage;
  SimHandler run;
};
std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}

}  // namespace

std::optional<uint64_t> parse_count(const std::string& word, uint64_t max, int base) {
  if (word.empty() || !isalnum(static_cast<unsigned char>(word[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(word.c_str(), &end, base);
  if (*end || errno == ERANGE || v > max) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_size_arg(const std::string& text) {
  if (text.empty()) return std::nullopt;
  std::string digits = text;
  unsigned shift = 0;
  for (const auto& [suffix, bits] : {std::pair<const char*, unsigned>{"KiB", 10}, {"MiB", 20}, {"GiB", 30},
                                     {"TiB", 40}, {"K", 10}, {"M", 20}, {"G", 30}, {"T", 40}}) {
    std::string sx = suffix;
    if (digits.size() > sx.size() && digits.compare(digits.size() - sx.size(), sx.size(), sx) == 0) {
      digits.resize(digits.size() - sx.size());
      shift = bits;
      break;
    }
  }
  constexpr uint64_t kMaxBytes = 1ull << 50;
  auto n = parse_count(digits, kMaxBytes);
  if (!n || !*n) return std::nullopt;
  uint64_t bytes = shift ? *n << shift : *n * 512;
  if ((shift && *n > kMaxBytes >> shift) || (!shift && *n > kMaxBytes / 512)) return std::nullopt;
  return bytes;
}

std::optional<double> parse_real(const std::string& word, double min, double max) {
  if (word.empty() || isspace(static_cast<unsigned char>(word[0]))) return std::nullopt;
  char* end = nullptr;
  double v = strtod(word.c_str(), &end);
  if (*end || !std::isfinite(v) || v < min || v > max) return std::nullopt;
  return v;
}

std::vector<std::string> split_words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

namespace {

// The synopsis a usage starts with: up to the first ": ".
std::string synopsis_of(const std::string& usage) {
  size_t colon = usage.find(": ");
  return colon == std::string::npos ? usage : usage.substr(0, colon);
}

// Splits text at " | " outside brackets: a synopsis's forms, or a bracket's.
std::vector<std::string> forms_of(const std::string& text) {
  std::vector<std::string> out(1);
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '[') ++depth;
    if (c == ']') --depth;
    if (depth == 0 && text.compare(i, 3, " | ") == 0) {
      out.emplace_back();
      i += 2;
      continue;
    }
    out.back() += c;
  }
  return out;
}

constexpr size_t kAnyWords = SIZE_MAX;

// The most words a form takes: each word of it one, a bracket the most its
// own forms take, free text (LINE, TEXT, WORDS..., NAME VALUE ...) any.
size_t most_words(const std::string& form) {
  size_t n = 0;
  for (size_t i = 0; i < form.size();) {
    if (form[i] == ' ') {
      ++i;
      continue;
    }
    size_t most = 0;
    if (form[i] == '[') {
      int depth = 0;
      size_t end = i;
      for (; end < form.size(); ++end) {
        if (form[end] == '[') ++depth;
        if (form[end] == ']' && --depth == 0) break;
      }
      for (const std::string& inner : forms_of(form.substr(i + 1, end - i - 1)))
        most = std::max(most, most_words(inner));
      i = end + 1;
    } else {
      size_t end = form.find(' ', i);
      if (end == std::string::npos) end = form.size();
      const std::string word = form.substr(i, end - i);
      if (word.find("..") != std::string::npos || word == "LINE" || word == "TEXT" || word == "ARGS") return kAnyWords;
      most = 1;
      i = end;
    }
    if (most == kAnyWords) return kAnyWords;
    n += most;
  }
  return n;
}

// A form's first word when it is a keyword (lower case, alternatives like
// on|off), which the line's first argument then has to be.
std::vector<std::string> keywords_of(const std::string& form) {
  size_t end = form.find(' ');
  std::string word = form.substr(0, end);
  if (word.empty() || word[0] == '[') return {};
  for (char c : word)
    if (!islower(static_cast<unsigned char>(c)) && !isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '|')
      return {};
  std::vector<std::string> out(1);
  for (char c : word) {
    if (c == '|')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

}  // namespace

size_t words_usage_takes(const std::string& name, const std::string& usage, const SimArgs& line) {
  // The forms and their words after the command's name.
  std::vector<std::pair<std::vector<std::string>, size_t>> forms;
  for (std::string form : forms_of(synopsis_of(usage))) {
    if (form == name || form.starts_with(name + " ")) form.erase(0, std::min(form.size(), name.size() + 1));
    forms.emplace_back(keywords_of(form), most_words(form));
  }
  // The forms the first argument picks by their keyword, else those that
  // start with no keyword, else (a keyword no form has) any.
  for (int pass = 0; pass < 3; ++pass) {
    size_t most = 0;
    bool any = false;
    for (const auto& [keywords, words] : forms) {
      bool picked = pass == 2 ||
                    (pass == 0 ? line.size() > 1 && std::find(keywords.begin(), keywords.end(), line[1]) != keywords.end()
                               : keywords.empty());
      if (!picked) continue;
      any = true;
      most = std::max(most, words);
    }
    if (any) return most;
  }
  return kAnyWords;
}

SimCommand::SimCommand(const char* name, const char* usage, SimHandler run) {
  registry().push_back({name, usage, std::move(run)});
}

std::vector<std::pair<std::string, std::string>> Simulator::command_help() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : registry()) out.emplace_back(r.name, r.usage);
  return out;
}

Simulator::Simulator(const SimOptions& opts) : opts_(opts) {
  zkplat::KernelConfig kc;
  kc.scale = opts.scale;
  kc.cpus = opts.cpus;
  kc.seed = opts.seed;
  kernel_ = std::make_unique<zkplat::Kernel>(kc);
  if (opts.klog_echo) {
    kernel_->klog().set_echo(stdout);
    // Console lines reach the kernel log from load on, as after the proc
    // entry's "enable serial output buffer".
    raidstack_sob_logging = 1;
  }
  machine_ = std::make_unique<zksim::Machine>(*kernel_, opts.machine);
  loader_ = std::make_unique<zkplat::ModuleLoader>(*kernel_, zkplat::ModuleEntries{init_module, cleanup_module});
  cuts_ = std::make_unique<zksim::StepCut>(*kernel_);

}

Simulator::~Simulator() {
  if (!shut_down_ && !kernel_->fatal().happened()) {
    std::ostringstream sink;
    shutdown(sink);
  }
  // No handler runs on once the models it reaches are gone, and no step
  // cuts the power of a machine going.
  kernel_->irq().stop();
  cuts_->detach();
  loader_.reset();
  machine_.reset();
  // Threads a stopped firmware left running may still hold the kernel: it
  // is set aside (they park at their next call), not destroyed under them,
  // and so is what such a thread may still be looking at.
  if (zkplat::retire_kernel(*kernel_)) {
    static auto* set_aside = new std::vector<zkplat::Kernel*>();
    static auto* cuts_aside = new std::vector<zksim::StepCut*>();
    set_aside->push_back(kernel_.release());
    cuts_aside->push_back(cuts_.release());
  }
  cuts_.reset();
  kernel_.reset();
}


int Simulator::boot() {
  for (const auto& [name, value] : opts_.params)
    if (!loader_->set_param(name, value)) return -EINVAL;
  return loader_->load();
}

bool Simulator::controller_probed() { return machine_->controller().kdev()->driver != nullptr; }

bool output_says_failed(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view l(text.data() + at, end - at);
    if (l.starts_with("error:") || l.starts_with("refused") || l.starts_with("mismatch")) return true;
    at = end + 1;
  }
  return false;
}

bool Simulator::execute(const std::string& line, std::ostream& out) {
  SimArgs words = split_words(line);
  if (words.empty() || words[0][0] == '#') return true;
  // A command is the host at work in the kernel: firmware time moves during
  // it only while it waits (for a command's answer, a sleep, a skip).
  zkplat::KernelEntry in_kernel;
  for (const auto& r : registry()) {
    if (r.name != words[0]) continue;
    // Words a command does not take are refused, not ignored: the line may
    // not mean what the command would make of it.
    if (words.size() - 1 > words_usage_takes(r.name, r.usage, words)) {
      ++failed_commands_;
      out << "error: usage: " << synopsis_of(r.usage) << "\n";
      return true;
    }
    failed_now_ = false;
    std::ostringstream said;
    const uint64_t given_up = passthroughs_given_up();
    take_saved_later_lines();  // an earlier command's
    r.run(*this, words, said);
    // A pass-through the controller left unanswered ends the command with
    // this, whatever else the command made of it.
    static constexpr const char* kNoAnswer = "error: the controller does not answer\n";
    if (passthroughs_given_up() != given_up && said.str().find(kNoAnswer) == std::string::npos) said << kNoAnswer;
    // A change the command made whose save waits for the drives says so,
    // whatever else the command printed.
    for (const std::string& l : take_saved_later_lines())
      if (said.str().find(l) == std::string::npos) said << "firmware: " << l << "\n";
    // The kernel log's own lines are the firmware's text, not the command's.
    if (failed_now_ || (words[0] != "klog" && output_says_failed(said.str()))) ++failed_commands_;
    out << said.str();
    return words[0] != "quit";
  }
  ++failed_commands_;
  out << "error: unknown command '" << words[0] << "' (try help)\n";
  return true;
}

int Simulator::shutdown(std::ostream& out) {
  if (shut_down_) return exit_status_;
  shut_down_ = true;
  if (kernel_->fatal().happened()) {
    out << "fatal stop: " << kernel_->fatal().message();
    if (kernel_->fatal().message().empty() || kernel_->fatal().message().back() != '\n') out << "\n";
    exit_status_ = 2;
    return exit_status_;
  }
  uint64_t left = loader_->unload();
  if (kernel_->fatal().happened()) {
    out << "fatal stop: " << kernel_->fatal().message();
    exit_status_ = 2;
    return exit_status_;
  }
  out << "module unloaded";
  if (left) out << " (heap still holds " << left << " bytes)";
  out << "\n";
  exit_status_ = 0;
  return exit_status_;
}

// ---------------------------------------------------------------------------
// The simulator's own commands.

namespace {

// The one argument of `sleep` and `skip`: seconds from 0 to a day. Prints
// the error and gives nothing when the argument is missing or out of range.
std::optional<double> seconds_arg(const SimArgs& a, std::ostream& out) {
  auto any = a.size() == 2 ? parse_real(a[1], -HUGE_VAL, HUGE_VAL) : std::nullopt;
  if (!any) {
    out << "error: usage: " << a[0] << " SECONDS\n";
    return std::nullopt;
  }
  if (*any < 0 || *any > kMaxStepSeconds) {
    out << "error: SECONDS is from 0 to " << kMaxStepSeconds << " (a day); move on in steps\n";
    return std::nullopt;
  }
  return any;
}

// The topics of `help`, in the order a storage engineer meets them; a
// command not named here is listed under "more".
struct Topic {
  const char* title;
  std::vector<std::string> commands;
};
const std::vector<Topic>& topics() {
  static const std::vector<Topic> t = {
      {"volumes and data", {"create", "volumes", "delete", "accept", "write", "read", "check", "submit", "drain",
                            "split", "resync", "reorder"}},
      {"drives and faults", {"drives", "fail", "spare", "pull", "insert", "link", "tm", "inject", "corrupt", "hang",
                             "clear", "latency", "ata-error", "mark-bad", "inject-faults", "spinup", "defects",
                             "drive-fw", "drive", "temp", "blink", "sgpio"}},
      {"cache and power", {"cache", "cachemem", "cachemem-fault", "ecc", "dma", "power-cut", "capacitor", "flash",
                           "nvram"}},
      {"background work", {"rebuild", "background", "surface", "expand", "erase", "sanitize", "events", "event"}},
      {"management and pass-through", {"devices", "scan", "scsi", "attr", "ioctl", "passthru", "message", "csmi",
                                       "mgmt", "mp", "sampling", "wellness", "pms", "params", "bus", "subsystem",
                                       "proc", "ioc", "mpi", "phy"}},
      {"console and diagnostics", {"console", "serial", "klog", "diags", "fwdiag", "ocsd", "tray", "carrier",
                                   "carrier-image", "backplane", "i2c-fault", "i2c-bus"}},
      {"the machine", {"machine", "sleep", "skip", "help", "quit"}},
  };
  return t;
}

// A usage's first clause: the synopsis and what the command does, up to
// the first aside.
std::string short_usage(const std::string& usage) {
  size_t colon = usage.find(": ");
  if (colon == std::string::npos) return usage;
  // The first clause of what the command does, without its asides in
  // parentheses (which would cut it short in the middle).
  std::string rest;
  int depth = 0;
  for (size_t i = colon + 2; i < usage.size(); ++i) {
    char c = usage[i];
    if (c == '(') {
      ++depth;
      if (!rest.empty() && rest.back() == ' ') rest.pop_back();
    } else if (c == ')' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      rest += c;
    }
  }
  size_t end = rest.size();
  for (const char* stop : {"; ", ": "}) {
    size_t at = rest.find(stop);
    if (at != std::string::npos) end = std::min(end, at);
  }
  std::string line = usage.substr(0, colon + 2) + rest.substr(0, end);
  return line.size() > 110 ? line.substr(0, 107) + "..." : line;
}

void help(Simulator&, const SimArgs& a, std::ostream& out) {
  if (a.size() == 2) {
    for (const auto& r : registry())
      if (r.name == a[1] && r.name != "?") {
        out << r.usage << "\n";
        return;
      }
    out << "error: no command '" << a[1] << "' (help lists them)\n";
    return;
  }
  if (a.size() > 2) {
    out << "error: usage: help [COMMAND]\n";
    return;
  }
  print_help(out);
}

const SimCommand help_cmd("help", "help [COMMAND]: the commands by topic, one line each; with COMMAND, its whole usage "
                                  "(also ? COMMAND)",
                          help);
const SimCommand question_cmd("?", "? [COMMAND]: the same as help", help);

const SimCommand klog_cmd("klog", "klog [N]: the last N kernel-log lines (default 50)",
                          [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                            size_t n = 50;
                            if (a.size() > 1) {
                              auto v = a.size() == 2 ? parse_count(a[1], SIZE_MAX) : std::nullopt;
                              if (!v) {
                                sim.fail();
                                out << "error: usage: klog [N]\n";
                                return;
                              }
                              n = static_cast<size_t>(*v);
                            }
                            for (const auto& l : sim.kernel().klog().tail(n)) out << l << "\n";
                          });

const SimCommand sleep_cmd("sleep", "sleep SECONDS: let firmware time pass (at most a day)",
                           [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                             auto s = seconds_arg(a, out);
                             if (!s) return;
                             sim.kernel().sleep(static_cast<int64_t>(*s * 1000));
                             out << "ok\n";
                           });

const SimCommand skip_cmd("skip",
                          "skip SECONDS: move firmware time forward at once, firing every timer on the way (at most "
                          "a day)",
                          [](Simulator& sim, const SimArgs& a, std::ostream& out) {
                            auto s = seconds_arg(a, out);
                            if (!s) return;
                            sim.kernel().skip(static_cast<int64_t>(*s * 1000));
                            out << "ok\n";
                          });

const SimCommand machine_cmd("machine", "machine: the machine's models and their state",
                             [](Simulator& sim, const SimArgs&, std::ostream& out) {
                               sim.machine().describe(out);
                               if (auto* ahci = sim.machine().ahci())
                                 for (int p = 0; p < 32; ++p)
                                   if (ahci->implemented(p))
                                     out << "port " << p << " st_restarts " << ahci->status(p).st_restarts << "\n";
                               for (int p = 0; p < 32; ++p)
                                 if (auto* d = sim.machine().sata_drive(p)) {
                                   out << "port " << p << " unreadable " << d->uncorrectable_count() << "\n";
                                   out << "port " << p << " firmware " << d->firmware() << "\n";
                                   auto c = d->io_counts();
                                   out << "port " << p << " reads " << c.reads << " blocks " << c.read_blocks
                                       << " writes " << c.writes << " blocks " << c.write_blocks << "\n";
                                 }
                               if (sim.machine().sas())
                                 for (int p = 0; p < 32; ++p)
                                   if (auto* disk = dynamic_cast<zksim::SasDisk*>(sim.machine().sas_target(p).get()))
                                     out << "port " << p << " firmware " << disk->firmware() << "\n";
                               if (zksim::SasIoc* ioc = sim.machine().sas()) {
                                 // Each bay's drive by the number every command takes.
                                 auto numbers = controller_numbers(sim);
                                 for (int b = 0; b < ioc->bays(); ++b) {
                                   auto t = ioc->target(b);
                                   if (!t || t->kind() == zksim::SasTarget::Kind::Enclosure) continue;
                                   auto it = numbers.find(t->serial());
                                   unsigned n = it != numbers.end() ? it->second
                                                                    : default_drive_number(sim.machine(), b);
                                   char line[48];
                                   snprintf(line, sizeof line, "bay %d drive D%03u\n", b, n);
                                   out << line;
                                 }
                               }
                               char leds[8];
                               snprintf(leds, sizeof leds, "0x%02x", static_cast<unsigned>(leds_save & 0xFF));
                               out << "board-leds " << leds << "\n";
                               out << "jiffies " << sim.kernel().clock().jiffies() << "\n";
                               out << "fatal " << (sim.kernel().fatal().happened() ? "yes" : "no") << "\n";
                             });

const SimCommand quit_cmd("quit", "quit: remove the driver, unload the module and exit",
                          [](Simulator& sim, const SimArgs&, std::ostream& out) {
                            sim.set_exit_status(sim.shutdown(out));
                            // A cut armed for later that the run never reached.
                            zksim::StepCut::Step at;
                            if (sim.cuts().waiting(&at))
                              out << "the power cut armed for " << zksim::StepCut::describe(at)
                                  << " did not land: the run ended first\n";
                          });

}  // namespace

void print_help(std::ostream& out) {
  std::vector<bool> shown(registry().size(), false);
  auto list = [&](const char* title, const std::vector<std::string>& names) {
    bool any = false;
    for (const std::string& name : names)
      for (size_t i = 0; i < registry().size(); ++i) {
        if (registry()[i].name != name || shown[i]) continue;
        if (!any) out << title << ":\n";
        any = true;
        shown[i] = true;
        out << "  " << short_usage(registry()[i].usage) << "\n";
      }
  };
  for (const Topic& t : topics()) list(t.title, t.commands);
  std::vector<std::string> rest;
  for (size_t i = 0; i < registry().size(); ++i)
    if (!shown[i] && registry()[i].name != "?") rest.push_back(registry()[i].name);
  list("more", rest);
  out << "help COMMAND (or ? COMMAND) gives a command's whole usage\n";
}

}  // namespace zkhost
