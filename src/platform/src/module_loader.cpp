/*
 * Keeps one process-wide table of the module's parameters and runs the module's entry points.
 * Registration fills the table; set_param parses a text and writes it through the registered
 * pointer into the module's own variable. load reads the heap sizes back through that table, so
 * parameters have to be set before it; it creates the heap and then calls init. unload does its
 * work only after a load whose init gave 0, and returns the bytes still in use on the heap.
 */
#include "zkplat/module_loader.h"

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/module.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"

namespace zkplat {

void report_heap_left(FILE* out);  // kapi_mem.cpp

namespace {
// The static inside the function is built at first use, so a registration that runs while other
// globals are still being built finds a ready vector.
std::vector<ModuleLoader::Param>& registry() {
  static std::vector<ModuleLoader::Param> r;
  return r;
}
// The earliest entry of a name wins. The pointer leads into the vector, so a later registration
// may invalidate it.
ModuleLoader::Param* find(const std::string& name) {
  for (auto& p : registry())
    if (p.name == name) return &p;
  return nullptr;
}
}  // namespace

ModuleLoader::ModuleLoader(Kernel& kernel, ModuleEntries entries) : kernel_(kernel), entries_(entries) {}

ModuleLoader::~ModuleLoader() = default;

std::vector<ModuleLoader::Param> ModuleLoader::params() { return registry(); }

namespace {

// The value of a parameter of the given type: the whole text a number in
// the type's range (decimal, or 0x hexadecimal, or 0 octal, as the kernel's
// module loader takes them).
bool parse_value(const std::string& type, const std::string& value, long long* s, unsigned long long* u) {
  // strtoll would skip leading blanks and read an empty text as 0, so both are refused beforehand.
  if (value.empty() || isspace(static_cast<unsigned char>(value[0]))) return false;
  bool is_signed = type == "int" || type == "long";
  // strtoull takes a minus sign and wraps: "-1" would become the largest value.
  if (!is_signed && value[0] == '-') return false;
  char* end = nullptr;
  errno = 0;
  if (is_signed)
    *s = strtoll(value.c_str(), &end, 0);
  else
    *u = strtoull(value.c_str(), &end, 0);
  // Text left over, as in "12k", stops `end` early; ERANGE marks a number that was clamped to the
  // limit.
  if (*end || errno == ERANGE) return false;
  // 3000000000 fits a long long but is above INT_MAX: an int refuses it, a uint takes it.
  if (type == "int") return *s >= INT_MIN && *s <= INT_MAX;
  if (type == "uint") return *u <= UINT_MAX;
  if (type == "long") return *s >= LONG_MIN && *s <= LONG_MAX;
  if (type == "ulong") return *u <= ULONG_MAX;
  return false;
}

// The glue sizes the module heap from these two: a size below one byte is
// no size.
bool is_heap_size(const std::string& name) { return name == "heap_initial" || name == "heap_max"; }

bool parse_param(const ModuleLoader::Param* p, const std::string& value, long long* s, unsigned long long* u) {
  if (!p || !parse_value(p->type, value, s, u)) return false;
  bool is_signed = p->type == "int" || p->type == "long";
  return !is_heap_size(p->name) || (is_signed ? *s > 0 : *u > 0);
}

}  // namespace

bool ModuleLoader::valid_param(const std::string& name, const std::string& value) {
  long long s = 0;
  unsigned long long u = 0;
  return parse_param(find(name), value, &s, &u);
}

bool ModuleLoader::set_param(const std::string& name, const std::string& value) {
  Param* p = find(name);
  long long s = 0;
  unsigned long long u = 0;
  // The checks come before any write, so a refused value leaves the variable as it was. An unknown
  // name ends here too, with p null.
  if (!parse_param(p, value, &s, &u)) return false;
  if (p->type == "int")
    *static_cast<int*>(p->ptr) = static_cast<int>(s);
  else if (p->type == "uint")
    *static_cast<unsigned*>(p->ptr) = static_cast<unsigned>(u);
  else if (p->type == "long")
    *static_cast<long*>(p->ptr) = static_cast<long>(s);
  else
    *static_cast<unsigned long*>(p->ptr) = static_cast<unsigned long>(u);
  return true;
}

static uint64_t param_value(const char* name, uint64_t fallback) {
  ModuleLoader::Param* p = find(name);
  if (!p) return fallback;
  if (p->type == "int") return static_cast<uint64_t>(*static_cast<int*>(p->ptr));
  if (p->type == "uint") return *static_cast<unsigned*>(p->ptr);
  if (p->type == "long") return static_cast<uint64_t>(*static_cast<long*>(p->ptr));
  if (p->type == "ulong") return *static_cast<unsigned long*>(p->ptr);
  return fallback;
}

int ModuleLoader::load() {
  KernelEntry entry;
  // The fallbacks, 2 MiB and 64 MiB, apply when the module registered no such parameter.
  uint64_t initial = param_value("heap_initial", 2u << 20);
  uint64_t max = param_value("heap_max", 64u << 20);
  kernel_.arena().create_heap(initial, max);
  // The heap exists by now, so init can allocate from it. A module without init counts as loaded.
  init_result_ = entries_.init ? entries_.init() : 0;
  loaded_ = init_result_ == 0;
  return init_result_;
}

uint64_t ModuleLoader::unload() {
  if (!loaded_) return 0;
  KernelEntry entry;
  if (entries_.cleanup) entries_.cleanup();
  loaded_ = false;
  auto* heap = kernel_.arena().heap_pool();
  // Counted after cleanup, so that what cleanup frees is not reported as left.
  uint64_t left = heap ? heap->in_use() : 0;
  if (left) report_heap_left(stderr);
  return left;
}

}  // namespace zkplat

void zk_module_param_register(const char* name, const char* type, void* ptr) {
  zkplat::registry().push_back({name, type, "", ptr});
}

void zk_module_param_describe(const char* name, const char* desc) {
  if (auto* p = zkplat::find(name)) p->desc = desc;
}
