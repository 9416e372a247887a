// Proc entries: directories and entries with read and write handlers.
#pragma once

#include <sys/types.h>

#include "kernel/fs.h"
#include "kernel/types.h"

// Lets a driver publish readable and writable entries in a tree of directories. The create call
// takes only a name, a mode and a parent, so the caller sets the handlers and data on the returned
// entry afterwards.
typedef int(read_proc_t)(char* page, char** start, off_t off, int count, int* eof, void* data);
typedef int(write_proc_t)(struct file* file, const char __user* buffer, unsigned long count, void* data);

struct proc_dir_entry {
  const char* name;
  unsigned mode;
  read_proc_t* read_proc;
  write_proc_t* write_proc;
  void* data;
  struct proc_dir_entry* parent;
  void* plat;
};

// The root under which drivers make their directories.
extern struct proc_dir_entry* proc_root_driver;
struct proc_dir_entry* vmklnx_proc_mkdir(const char* name, struct proc_dir_entry* parent);
struct proc_dir_entry* vmklnx_create_proc_entry(const char* name, unsigned mode, struct proc_dir_entry* parent);
void vmklnx_remove_proc_entry(const char* name, struct proc_dir_entry* parent);
// These macros let driver source keep the usual kernel names while it links to the vmklnx_
// symbols.
#define proc_mkdir vmklnx_proc_mkdir
#define create_proc_entry vmklnx_create_proc_entry
#define remove_proc_entry vmklnx_remove_proc_entry
