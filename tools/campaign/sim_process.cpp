/*
 * Runs a child process over two pipes and turns its output stream into one answer per request.
 * Each request is written with a marker line after it, and read_answer collects output until the
 * marker's reply, end of file or the deadline. Output past that reply stays in pending_ for the
 * next call. The caller reads the boot answer first, then sends lines, then closes input and
 * collects the wait status.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zkcamp {

namespace {

// Steady clock, so a change of the system time can't stretch or cut a deadline.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A pipe may take only part of the text, so the loop goes on from what was accepted.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // the process is gone: its answer says so
    done += static_cast<size_t>(n);
  }
}

}  // namespace

SimProcess::SimProcess(const std::string& sim, const std::string& dir, const std::vector<std::string>& options,
                       const std::string& stderr_file, const std::string& cwd) {
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) {
    perror("zknrd-campaign: pipe");
    exit(1);
  }
  std::vector<std::string> args = {sim, "--data", dir};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--script");
  args.push_back("-");
  pid_ = fork();
  if (pid_ < 0) {
    perror("zknrd-campaign: fork");
    exit(1);
  }
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // Opened before chdir, so a relative path is resolved in the parent's directory; appending
    // keeps what the file already holds.
    int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, 2);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // Drops the child's copies of the pipe ends. If it kept the write end of its own input, it
    // would never see end of file there.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    perror("zknrd-campaign: exec");
    _exit(127);
  }
  // The parent must give up the child's ends too, or reading out_ would not report end of file
  // when the child exits.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

SimProcess::~SimProcess() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

SimProcess::Answer SimProcess::boot(double limit_seconds) {
  write_all(in_, std::string(kMarker) + "\n");
  return read_answer(limit_seconds);
}

SimProcess::Answer SimProcess::run(const std::string& line, double limit_seconds) {
  write_all(in_, line + "\n" + kMarker + "\n");
  return read_answer(limit_seconds);
}

SimProcess::Answer SimProcess::close_input(double limit_seconds) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  return read_answer(limit_seconds);
}

SimProcess::Answer SimProcess::read_answer(double limit_seconds) {
  Answer a;
  const double deadline = now_seconds() + limit_seconds;
  const std::string marker = kMarkerAnswer;
  // After a fatal stop zknrd-sim refuses every command but the console's:
  // the marker's answer is then this refusal.
  const std::string stopped = "error: the machine is stopped\n";
  for (;;) {
    for (const std::string* m : {&marker, &stopped}) {
      size_t at = pending_.find(*m);
      while (at != std::string::npos && at > 0 && pending_[at - 1] != '\n') at = pending_.find(*m, at + 1);
      // A match counts only at the start of a line and once its newline has arrived. With
      // "ok\nfirmware time 12.5 s\n" pending, at is 3, the text is "ok\n" and the time 12.5.
      const size_t end = at == std::string::npos ? at : pending_.find('\n', at);
      if (end != std::string::npos) {
        a.text = pending_.substr(0, at);
        if (m == &marker) a.at = strtod(pending_.c_str() + at + m->size(), nullptr);
        pending_.erase(0, end + 1);
        return a;
      }
    }
    double left = deadline - now_seconds();
    if (left <= 0) {
      kill(pid_, SIGKILL);
      a.end = End::TimedOut;
      a.text = pending_;
      pending_.clear();
      return a;
    }
    struct pollfd p = {out_, POLLIN, 0};
    // The added millisecond keeps a remainder such as 0.0004 s from becoming a zero timeout and a
    // busy loop.
    int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
    if (r < 0) continue;
    if (r == 0) continue;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) {
      a.end = End::Exited;
      a.text = pending_;
      pending_.clear();
      return a;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int SimProcess::finish(double limit_seconds) {
  // A reaped child can't be waited for again, so later calls return the stored status.
  if (exited_) return status_;
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  const double deadline = now_seconds() + limit_seconds;
  for (;;) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) break;
    if (now_seconds() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      break;
    }
    usleep(2000);
  }
  exited_ = true;
  return status_;
}

}  // namespace zkcamp
