// Character devices, the simulated user address space and proc entries, as
// the simulated host's processes use them.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/fs.h"
#include "kernel/proc_fs.h"

namespace zkplat {

// User memory of the simulated host's processes.
class UserSpace {
 public:
  // A zeroed block of user memory, or null.
  static void* alloc(size_t n);
  static void free(void* p);
  // True when [p, p+n) is user memory a process owns.
  static bool valid(const void* p, size_t n);
};

class CharDevices {
 public:
  int register_device(unsigned major, const std::string& name, const file_operations* fops);
  int unregister_device(unsigned major, const std::string& name);
  std::optional<unsigned> major_of(const std::string& name) const;
  std::vector<std::string> names() const;
  // An ioctl on the device as a process makes it (native, or a 32-bit
  // process's when compat); -ENODEV when there is no such device.
  long ioctl(const std::string& name, unsigned cmd, unsigned long arg, bool compat = false);

 private:
  struct Dev {
    std::string name;
    const file_operations* fops;
  };
  mutable std::mutex mu_;
  std::map<unsigned, Dev> devs_;
  unsigned next_major_ = 240;
};

class ProcFs {
 public:
  ProcFs();
  ~ProcFs();
  // Paths are "driver/<dir>/<entry>". Reads return the whole text; writes
  // copy the text into user memory first, as a process's write does.
  std::optional<std::string> read(const std::string& path);
  std::optional<int> write(const std::string& path, const std::string& text);
  bool exists(const std::string& path) const;
  std::vector<std::string> list() const;

  // Kernel-interface side.
  proc_dir_entry* make(const char* name, proc_dir_entry* parent, bool dir, unsigned mode);
  void remove(const char* name, proc_dir_entry* parent);
  proc_dir_entry* driver_root() { return &driver_root_; }

 private:
  std::string path_of(const proc_dir_entry* e) const;
  proc_dir_entry* find(const std::string& path) const;
  mutable std::mutex mu_;
  proc_dir_entry driver_root_{};
  std::vector<proc_dir_entry*> entries_;
};

}  // namespace zkplat
