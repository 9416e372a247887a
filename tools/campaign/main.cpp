// zknrd-campaign: seeded scenarios of several lives each, run on zknrd-sim
// and checked against what the host was told (see README, "The fault
// campaign"). A failing scenario is cut down to the actions that still
// break its rule and printed as lives zknrd-sim runs as written.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cut_down.h"
#include "scenario.h"

namespace {

// Does not return: it ends the program with status 64, so callers need no return or error value
// after it.
void usage() {
  std::cerr << "usage: zknrd-campaign [--jobs N] [--sim PATH] [--limit SECONDS] [--work DIR] [--cut TRIALS] [--trace] SEEDS...\n"
               "       zknrd-campaign [--sim PATH] [--limit SECONDS] --replay FILE\n"
               "  SEEDS     seeds like 7, 1-1000 or 500+100 (100 seeds from 500)\n"
               "  --jobs    scenarios run at once (default: the processors this process may use)\n"
               "  --sim     the zknrd-sim program (default: the one built beside this program)\n"
               "  --limit   real seconds one command may take before it counts as a hang (default 10)\n"
               "  --work    where data directories are made (default /dev/shm, else /tmp)\n"
               "  --trace   every line sent to zknrd-sim and its answer, to standard error\n"
               "  --cut     most trial runs to cut a failing scenario down (default 300; 0: no cut-down)\n"
               "  --replay  run the lives of FILE (--- OPTIONS lines, each followed by its script) and judge them;\n"
               "            a +++ PLACE DRIVE OPTIONS life runs in a directory of its own, then its drive image\n"
               "            DRIVE takes PLACE of the scenario's directory (a foreign drive; comma lists of places\n"
               "            and drives bring a whole drive set)\n"
               "exit status: 0 no rule broken, 1 a rule broken, 64 a bad option\n";
  exit(64);
}

// Reads the form that replay_text's reports are meant to be run from: a header line opens a life
// and the lines after it are its actions, kept word for word. Empty lines and lines before the
// first header are dropped.
std::vector<zkcamp::Life> read_lives(std::istream& in) {
  std::vector<zkcamp::Life> lives;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("---") || line.starts_with("+++")) {
      lives.emplace_back();
      std::istringstream w(line.substr(3));
      // +++ PLACE DRIVE OPTIONS: a donor life (its drive DRIVE goes to PLACE;
      // comma lists of each give a whole drive set).
      if (line[0] == '+') {
        std::string place, drive;
        w >> place >> drive;
        // "+++ 2 5 X" gives the donor "2 5" and leaves X as an option.
        lives.back().donor = place + " " + drive;
      }
      // Options are split at white space, so one option cannot hold a space.
      for (std::string x; w >> x;) lives.back().options.push_back(x);
    } else if (!lives.empty() && !line.empty()) {
      lives.back().actions.push_back(line);
    }
  }
  return lives;
}

// The sums over all scenarios, filled by add() in the parent. `failures` is in order of arrival
// and must only grow at its end, as main() keeps an index of the reports it has already shown.
struct Tally {
  int scenarios = 0;
  long checks = 0;
  std::map<std::string, int> boards, levels, kinds, rules;
  std::vector<std::pair<uint64_t, std::string>> failures;  // seed, rule
};

// One scenario's line to the parent: seed, board, levels, kinds, checks, rule.
std::string record(uint64_t seed, const zkcamp::Outcome& o) {
  // Tabs part the fields, commas the list entries and a newline ends the record, so none of the
  // texts may hold these. An empty field is sent as "-"; kinds a and b done 3 and 2 times become
  // "a=3,b=2".
  std::string levels, kinds;
  for (const std::string& l : o.levels) levels += (levels.empty() ? "" : ",") + l;
  for (const auto& [k, n] : o.kinds) kinds += (kinds.empty() ? "" : ",") + k + "=" + std::to_string(n);
  return std::to_string(seed) + "\t" + o.board + "\t" + (levels.empty() ? "-" : levels) + "\t" +
         (kinds.empty() ? "-" : kinds) + "\t" + std::to_string(o.checks) + "\t" + (o.rule.empty() ? "-" : o.rule) + "\n";
}

// The reverse of record(): the fields must come in the same order, and the line is passed without
// its newline. A level counts once for each scenario that lists it, while a kind adds the number
// after its "=".
void add(Tally& t, const std::string& line) {
  std::istringstream s(line);
  std::string seed, board, levels, kinds, checks, rule;
  std::getline(s, seed, '\t');
  std::getline(s, board, '\t');
  std::getline(s, levels, '\t');
  std::getline(s, kinds, '\t');
  std::getline(s, checks, '\t');
  std::getline(s, rule, '\t');
  ++t.scenarios;
  ++t.boards[board];
  t.checks += std::stol(checks);
  std::stringstream l(levels);
  for (std::string x; std::getline(l, x, ',');)
    if (x != "-") ++t.levels[x];
  std::stringstream k(kinds);
  for (std::string x; std::getline(k, x, ',');) {
    size_t eq = x.find('=');
    // The "-" of an empty list has no "=" and so is passed over here.
    if (eq != std::string::npos) t.kinds[x.substr(0, eq)] += std::stoi(x.substr(eq + 1));
  }
  if (rule != "-") {
    ++t.rules[rule];
    t.failures.emplace_back(std::stoull(seed), rule);
  }
}

// Without a newline find() gives npos, and substr() then returns the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Runs one seed; a failure is cut down and its report written to `report`.
std::string one_seed(uint64_t seed, const zkcamp::RunConfig& cfg, int cut, const std::string& report) {
  zkcamp::Outcome o = zkcamp::run_seed(seed, cfg);
  if (o.rule.empty()) return record(seed, o);
  std::ostringstream r;
  r << "seed " << seed << ": rule " << o.rule << " broken\n" << o.detail;
  std::vector<zkcamp::Life> lives = o.lives;
  if (cut > 0) {
    // Each run gets a number of its own: with the default 300 trials seed 7 uses 7001 to at most
    // 7300, and the last run below takes 7999.
    uint64_t tag = seed * 1000;
    lives = zkcamp::cut_down(
        lives,
        [&](const std::vector<zkcamp::Life>& c) {
          // The same rule broken at the same line: a cut that breaks it
          // elsewhere has most likely found another fault.
          zkcamp::Outcome t = zkcamp::run_lives(c, cfg, ++tag);
          return t.rule == o.rule && first_line(t.detail) == first_line(o.detail);
        },
        cut);
  }
  // cut_down() returns only the lives, so they are run once more for the outcome and detail to
  // print. This also shows whether the failure repeats; if not, the report falls back to the whole
  // scenario.
  zkcamp::Outcome last = zkcamp::run_lives(lives, cfg, seed * 1000 + 999);
  if (last.rule == o.rule) {
    r << "cut-down replay, " << last.lives.size() << (last.lives.size() == 1 ? " life" : " lives")
      << " (each: zknrd-sim --data DIR OPTIONS --script -):\n"
      << zkcamp::replay_text(last) << "where it breaks rule " << o.rule << ":\n" << last.detail;
  } else {
    r << "the cut-down did not break the rule again; the whole scenario:\n" << zkcamp::replay_text(o);
  }
  // The temporary stream is closed at the end of this statement, before the record is returned and
  // sent. The parent opens the report only after it has the record, so it finds the file complete.
  std::ofstream(report) << r.str();
  // Uses the first run's outcome, so the trials of the cut-down add nothing to the tally.
  return record(seed, o);
}

void print_tally(const Tally& t, double seconds) {
  auto list = [](const std::map<std::string, int>& m) {
    std::string s;
    for (const auto& [k, n] : m) s += " " + k + " " + std::to_string(n);
    return s;
  };
  printf("scenarios %d in %.0f s (%.1f a second)\n", t.scenarios, seconds, seconds > 0 ? t.scenarios / seconds : 0.0);
  printf("boards:%s\n", list(t.boards).c_str());
  printf("levels created:%s\n", list(t.levels).c_str());
  printf("actions:%s\n", list(t.kinds).c_str());
  printf("checks %ld\n", t.checks);
  printf("broken rules:%s\n", t.rules.empty() ? " none" : list(t.rules).c_str());
  for (const auto& [seed, rule] : t.failures) printf("  seed %llu: %s\n", (unsigned long long)seed, rule.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe whose reader is gone then returns an error, which the workers check, instead
  // of killing the process.
  signal(SIGPIPE, SIG_IGN);
  zkcamp::RunConfig cfg;
  int jobs = 0, cut = 300;
  std::string replay;
  std::vector<uint64_t> seeds;
  {
    char self[4096];
    // readlink() adds no terminator, so one byte is kept free for it. A program at /b/campaign/x
    // gives /b/zknrd-sim/zknrd-sim, whatever the working directory.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      self[n] = 0;
      cfg.sim = (std::filesystem::path(self).parent_path() / ".." / "zknrd-sim" / "zknrd-sim").lexically_normal();
    }
  }
  cfg.work = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the option's value and moves `i` on, so that the loop does not read the value as an
    // argument of its own.
    auto need = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    try {
      if (a == "--jobs") jobs = std::stoi(need());
      else if (a == "--sim") cfg.sim = need();
      else if (a == "--limit") cfg.limit = std::stod(need());
      else if (a == "--work") cfg.work = need();
      else if (a == "--cut") cut = std::stoi(need());
      else if (a == "--replay") replay = need();
      else if (a == "--trace") cfg.trace = true;
      else if (!a.empty() && isdigit(static_cast<unsigned char>(a[0]))) {
        // "1-1000" includes both ends, "500+100" gives 500 to 599, and a single number is a range
        // of one. A range whose end is below its start adds no seeds.
        size_t dash = a.find_first_of("-+");
        uint64_t first = std::stoull(a.substr(0, dash));
        uint64_t last = dash == std::string::npos ? first
                        : a[dash] == '-'          ? std::stoull(a.substr(dash + 1))
                                                  : first + std::stoull(a.substr(dash + 1)) - 1;
        for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
      } else {
        usage();
      }
    } catch (const std::exception&) {
      // The std::sto... calls throw on text that is no number or is out of range, which ends here
      // as a bad option.
      usage();
    }
  }
  if (access(cfg.sim.c_str(), X_OK) != 0) {
    std::cerr << "zknrd-campaign: no zknrd-sim at " << cfg.sim << " (give --sim)\n";
    return 64;
  }
  // The process number keeps campaigns running at the same time apart, so removing the directory
  // at the end touches only this one's files.
  cfg.work += "/zknrd-campaign-" + std::to_string(getpid());
  std::filesystem::create_directories(cfg.work);
  if (!replay.empty()) {
    std::ifstream f(replay);
    if (!f) usage();
    zkcamp::Outcome o = zkcamp::run_lives(read_lives(f), cfg, 1);
    // The outcome is held in memory, so the directory can go before the result is printed and both
    // returns leave nothing behind.
    std::filesystem::remove_all(cfg.work);
    if (o.rule.empty()) {
      printf("no rule broken (%d checks)\n", o.checks);
      return 0;
    }
    printf("rule %s broken\n%s", o.rule.c_str(), o.detail.c_str());
    return 1;
  }
  if (seeds.empty()) usage();
  if (jobs <= 0) {
    cpu_set_t set;
    // Counts the processors this process is allowed to use, which can be fewer than the machine
    // has.
    jobs = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  // No more workers than seeds, as a further one would have nothing to run.
  jobs = std::max(1, std::min<int>(jobs, int(seeds.size())));
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> pipes;
  std::vector<pid_t> workers;
  for (int w = 0; w < jobs; ++w) {
    int fd[2];
    if (pipe(fd) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      close(fd[0]);
      // The seeds are dealt out in turn, so the workers need no shared queue: with 4 jobs worker 1
      // runs the seeds at places 1, 5, 9 and so on.
      for (size_t i = size_t(w); i < seeds.size(); i += size_t(jobs)) {
        std::string line = one_seed(seeds[i], cfg, cut, cfg.work + "/report-" + std::to_string(seeds[i]));
        if (write(fd[1], line.data(), line.size()) < 0) _exit(1);
      }
      // _exit() leaves out the exit handlers and the flushing of buffers that the child copied
      // from the parent.
      _exit(0);
    }
    // The parent must give up its write end, or the pipe would never report its end and the loop
    // below would not finish. Doing it before the next fork also keeps later workers from
    // inheriting it.
    close(fd[1]);
    pipes.push_back(fd[0]);
    workers.push_back(pid);
  }
  Tally tally;
  // A read can stop in the middle of a record, so each pipe keeps its unfinished line here until
  // the rest arrives.
  std::vector<std::string> partial(pipes.size());
  size_t open_pipes = pipes.size();
  size_t shown = 0;
  while (open_pipes) {
    std::vector<pollfd> p;
    // A finished pipe stays in the list as -1, which poll() ignores, so that the places still
    // match those of `partial`.
    for (int fd : pipes) p.push_back({fd, fd >= 0 ? short(POLLIN) : short(0), 0});
    if (poll(p.data(), p.size(), -1) < 0) continue;
    for (size_t i = 0; i < p.size(); ++i) {
      // POLLHUP alone also leads to a read: that read returns 0 and is how a worker's end is
      // noticed, while data still in the pipe is read first.
      if (pipes[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(pipes[i], buf, sizeof buf);
      if (n <= 0) {
        close(pipes[i]);
        pipes[i] = -1;
        --open_pipes;
        continue;
      }
      partial[i].append(buf, size_t(n));
      for (size_t nl; (nl = partial[i].find('\n')) != std::string::npos;) {
        add(tally, partial[i].substr(0, nl));
        partial[i].erase(0, nl + 1);
      }
    }
    // Each failure's report as soon as it is written.
    for (; shown < tally.failures.size(); ++shown) {
      std::ifstream f(cfg.work + "/report-" + std::to_string(tally.failures[shown].first));
      // Flushed at once, so that a long campaign shows its failures while it is still running.
      std::cout << f.rdbuf() << "\n" << std::flush;
    }
  }
  // Every worker is reaped before the work directory is removed, so none can still be using it.
  for (pid_t pid : workers) waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(cfg.work);
  print_tally(tally, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return tally.failures.empty() ? 0 : 1;
}
