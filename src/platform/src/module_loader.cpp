#include "zkplat/module_loader.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/module.h"
#include "zkplat/kernel.h"

namespace zkplat {

namespace {
std::vector<ModuleLoader::Param>& registry() {
  static std::vector<ModuleLoader::Param> r;
  return r;
}
ModuleLoader::Param* find(const std::string& name) {
  for (auto& p : registry())
    if (p.name == name) return &p;
  return nullptr;
}
}  // namespace

ModuleLoader::ModuleLoader(Kernel& kernel, ModuleEntries entries) : kernel_(kernel), entries_(entries) {}

ModuleLoader::~ModuleLoader() = default;

std::vector<ModuleLoader::Param> ModuleLoader::params() { return registry(); }

bool ModuleLoader::set_param(const std::string& name, const std::string& value) {
  Param* p = find(name);
  if (!p) return false;
  char* end = nullptr;
  if (p->type == "int") {
    long v = strtol(value.c_str(), &end, 0);
    if (*end) return false;
    *static_cast<int*>(p->ptr) = static_cast<int>(v);
  } else if (p->type == "uint") {
    unsigned long v = strtoul(value.c_str(), &end, 0);
    if (*end) return false;
    *static_cast<unsigned*>(p->ptr) = static_cast<unsigned>(v);
  } else if (p->type == "long") {
    long v = strtol(value.c_str(), &end, 0);
    if (*end) return false;
    *static_cast<long*>(p->ptr) = v;
  } else if (p->type == "ulong") {
    unsigned long v = strtoul(value.c_str(), &end, 0);
    if (*end) return false;
    *static_cast<unsigned long*>(p->ptr) = v;
  } else {
    return false;
  }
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
  uint64_t initial = param_value("heap_initial", 2u << 20);
  uint64_t max = param_value("heap_max", 64u << 20);
  kernel_.arena().create_heap(initial, max);
  init_result_ = entries_.init ? entries_.init() : 0;
  loaded_ = init_result_ == 0;
  return init_result_;
}

uint64_t ModuleLoader::unload() {
  if (!loaded_) return 0;
  if (entries_.cleanup) entries_.cleanup();
  loaded_ = false;
  auto* heap = kernel_.arena().heap_pool();
  return heap ? heap->in_use() : 0;
}

}  // namespace zkplat

void zk_module_param_register(const char* name, const char* type, void* ptr) {
  zkplat::registry().push_back({name, type, "", ptr});
}

void zk_module_param_describe(const char* name, const char* desc) {
  if (auto* p = zkplat::find(name)) p->desc = desc;
}
