// The module glue: module parameters, the module heap, init_module and
// cleanup_module.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zkplat {

class Kernel;

// The module's writable data (its globals), as a kernel module's image:
// every machine starts the module from the image the program began with,
// so a module loaded again in one process finds none of the state of its
// earlier life. The first call takes the image; later calls put it back.
// Programs that do not link the module have no image: nothing happens.
class ModuleImage {
 public:
  static void fresh();
  // For a program that runs one test after another, each as a process of
  // its own would: `take_program_start` keeps the module's data as it is
  // now (before any test); `as_at_program_start` puts that back and forgets
  // the image the first machine took, so that the next machine's image is
  // what the module holds when it boots (a test may set the module's data
  // before its machine boots, as it would in a process of its own).
  static void take_program_start();
  static void as_at_program_start();
  // The bytes of writable data and of zeroed data the module has.
  static size_t data_size();
  static size_t bss_size();
};

struct ModuleEntries {
  int (*init)() = nullptr;
  void (*cleanup)() = nullptr;
};

class ModuleLoader {
 public:
  ModuleLoader(Kernel& kernel, ModuleEntries entries);
  ~ModuleLoader();

  // Sets a registered parameter before load ("heap_max", "67108864"). False,
  // changing nothing, for a name no module registered or a value that is
  // not a number of the parameter's type.
  bool set_param(const std::string& name, const std::string& value);
  static bool valid_param(const std::string& name, const std::string& value);
  struct Param {
    std::string name, type, desc;
    void* ptr;
  };
  static std::vector<Param> params();

  // Creates the heap from heap_initial and heap_max and calls init_module.
  int load();
  // Calls cleanup_module and destroys the heap. Returns the live heap bytes
  // left behind by the module.
  uint64_t unload();
  bool loaded() const { return loaded_; }
  int init_result() const { return init_result_; }

 private:
  Kernel& kernel_;
  ModuleEntries entries_;
  bool loaded_ = false;
  int init_result_ = 0;
};

}  // namespace zkplat
