// zknrd-sim run as a user runs it, from a test: the binary beside the test
// binaries' directory, fed commands on standard input.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace zktest {

inline std::string simulator_binary() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/')) + "/../tools/zknrd-sim/zknrd-sim";
}

// Runs zknrd-sim with the options, the commands (printf text) on its
// standard input; its output (with its errors) and exit status.
inline int run_simulator(const std::string& options, const std::string& commands, std::string* out) {
  std::string cmd = "printf '" + commands + "' | " + simulator_binary() + " " + options + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  int st = pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace zktest
