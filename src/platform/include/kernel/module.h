// Module glue: parameters and descriptive tags. The platform creates the
// module heap from heap_initial and heap_max before it calls init_module.
#pragma once

#include "kernel/types.h"

struct module;
#define THIS_MODULE (static_cast<struct module*>(nullptr))

// Registers a parameter with the platform's module loader, which may set it
// before init_module runs.
void zk_module_param_register(const char* name, const char* type, void* ptr);
void zk_module_param_describe(const char* name, const char* desc);

struct zk_module_param_registrar {
  zk_module_param_registrar(const char* name, const char* type, void* ptr) {
    zk_module_param_register(name, type, ptr);
  }
};
struct zk_module_param_descriptor {
  zk_module_param_descriptor(const char* name, const char* desc) { zk_module_param_describe(name, desc); }
};

#define module_param(name, type, perm) \
  static zk_module_param_registrar zk_param_reg_##name(#name, #type, &(name))
#define MODULE_PARM_DESC(name, desc) static zk_module_param_descriptor zk_param_desc_##name(#name, desc)
#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define MODULE_VERSION(x)
