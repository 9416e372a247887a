// Independent decoding of the emulation's replies with the SCSI tools of
// sg3-utils: a reply written to a file and given to a tool's --inhex, or a
// tool run against the emulation itself through a preloaded SCSI generic
// device (sg_device_shim.c) whose commands the test answers.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace sgtool {

namespace fs = std::filesystem;

// The program's path on PATH, or empty.
inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// A directory of its own for one test, removed at the end.
class Workdir {
 public:
  Workdir() {
    std::string pattern = (fs::temp_directory_path() / "zk-emulation-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~Workdir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  Workdir(const Workdir&) = delete;
  Workdir& operator=(const Workdir&) = delete;
  fs::path operator/(const std::string& name) const { return fs::path(path_) / name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Run {
  int exit_code = -1;
  std::string out, err;
  std::string all() const { return out + err; }
};

// Runs argv with extra environment; `child_fd`, when given, becomes
// descriptor 3 of the child, and `serve` runs until the child has exited.
inline Run spawn(const Workdir& dir, const std::vector<std::string>& argv,
                 const std::vector<std::string>& extra_env = {}, int child_fd = -1, int parent_fd = -1,
                 const std::function<void()>& serve = {}) {
  Run r;
  fs::path out = dir / "stdout", err = dir / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (child_fd >= 0) posix_spawn_file_actions_adddup2(&actions, child_fd, 3);
  if (parent_fd >= 0) posix_spawn_file_actions_addclose(&actions, parent_fd);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (child_fd >= 0) ::close(child_fd);
  if (rc != 0) {
    r.err = "spawn failed: " + std::string(std::strerror(rc));
    return r;
  }
  if (serve) serve();
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// Decodes a reply held in a file: the tool's --inhex with binary input.
inline Run decode_file(const Workdir& dir, const std::string& tool, const std::vector<uint8_t>& reply,
                       const std::vector<std::string>& options = {}) {
  fs::path file = dir / "reply.bin";
  write_file(file, reply);
  std::vector<std::string> argv = {find_program(tool), "--inhex=" + file.string(), "--raw"};
  argv.insert(argv.end(), options.begin(), options.end());
  return spawn(dir, argv);
}

// One command a tool sends to the device, and the answer it gets.
struct Request {
  std::vector<uint8_t> cdb;
  int direction = 0;  // SG_DXFER_* of the tool
  uint32_t length = 0;
  std::vector<uint8_t> data_out;
};
struct Answer {
  uint8_t status = 0;       // SCSI status byte
  uint8_t host_status = 0;  // 0x07: the command did not complete
  std::vector<uint8_t> sense;
  uint32_t residual = 0;
  std::vector<uint8_t> data;
};

constexpr int kToDevice = -2;  // SG_DXFER_TO_DEV

// Builds the preloaded device once per test; empty when no C compiler is
// found (the test then skips).
inline std::string build_device(const Workdir& dir) {
  fs::path source = fs::path(__FILE__).parent_path() / "sg_device_shim.c";
  fs::path library = dir / "sg_device_shim.so";
  for (const char* cc : {"cc", "gcc", "clang"}) {
    std::string compiler = find_program(cc);
    if (compiler.empty()) continue;
    Run r = spawn(dir, {compiler, "-shared", "-fPIC", "-O1", "-o", library.string(), source.string(), "-ldl"});
    if (r.exit_code == 0) return library.string();
  }
  return {};
}

namespace detail {
inline bool read_all(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
inline bool write_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace detail

// Runs a tool (argv without the device) against a device whose commands
// `answer` serves; every command the tool sent is appended to `seen`.
inline Run run_on_device(const Workdir& dir, const std::string& device_library, std::vector<std::string> argv,
                         const std::function<Answer(const Request&)>& answer, std::vector<Request>* seen = nullptr) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  const std::string device = "/dev/zk-emulated-lun";
  argv.insert(argv.begin(), find_program(argv[0]));
  argv.erase(argv.begin() + 1);
  argv.push_back(device);
  auto serve = [&] {
    int fd = sv[0];
    for (;;) {
      Request q;
      uint8_t len;
      uint8_t cdb[16];
      int32_t direction;
      uint32_t length;
      if (!detail::read_all(fd, &len, 1) || !detail::read_all(fd, cdb, 16) || !detail::read_all(fd, &direction, 4) ||
          !detail::read_all(fd, &length, 4))
        break;
      q.cdb.assign(cdb, cdb + len);
      q.direction = direction;
      q.length = length;
      if (direction == kToDevice && length) {
        q.data_out.resize(length);
        if (!detail::read_all(fd, q.data_out.data(), length)) break;
      }
      if (seen) seen->push_back(q);
      Answer a = answer(q);
      uint8_t sense[32] = {};
      uint8_t sense_len = static_cast<uint8_t>(std::min<size_t>(a.sense.size(), sizeof sense));
      if (sense_len) std::memcpy(sense, a.sense.data(), sense_len);
      uint32_t data_len = static_cast<uint32_t>(a.data.size());
      if (!detail::write_all(fd, &a.status, 1) || !detail::write_all(fd, &a.host_status, 1) ||
          !detail::write_all(fd, &sense_len, 1) || !detail::write_all(fd, sense, sizeof sense) ||
          !detail::write_all(fd, &a.residual, 4) || !detail::write_all(fd, &data_len, 4) ||
          !detail::write_all(fd, a.data.data(), data_len))
        break;
    }
    ::close(fd);
  };
  return spawn(dir, argv, {"LD_PRELOAD=" + device_library, "ZK_SG_DEVICE=" + device, "ZK_SG_FD=3"}, sv[1], sv[0],
               serve);
}

// A decoder finds something wrong with what it reads: it writes to its
// error stream, or marks the field in its output.
inline bool complains(const Run& run) {
  if (!run.err.empty()) return true;
  for (const char* words : {"too short", "truncat", "alformed", "nexpected", "bad ", "Bad ", "corrupt"})
    if (run.out.find(words) != std::string::npos) return true;
  return false;
}

}  // namespace sgtool
