// Character devices and the simulated user address space.
//
// User memory is its own range of the simulated RAM. copy_from_user and
// friends check that every byte they touch lies in memory the simulated
// user owns, and fail (returning what was not copied) otherwise.
#pragma once

#include "kernel/types.h"

#define __user

struct inode {
  unsigned int i_rdev;  // major << 20 | minor
};
struct file {
  void* private_data;
  unsigned int f_flags;
};
#define MINORBITS 20
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & ((1u << MINORBITS) - 1)))
#define iminor(inode) MINOR((inode)->i_rdev)
#define imajor(inode) MAJOR((inode)->i_rdev)

struct module;
struct file_operations {
  struct module* owner;
  int (*ioctl)(struct inode* inode, struct file* file, unsigned int cmd, unsigned long arg);
  long (*compat_ioctl)(struct file* file, unsigned int cmd, unsigned long arg);
  int (*open)(struct inode* inode, struct file* file);
  int (*release)(struct inode* inode, struct file* file);
};

// major 0 asks the platform for a free major, which is returned; otherwise
// the given major (0) or a negative error.
int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops);
int unregister_chrdev(unsigned int major, const char* name);

// Bytes NOT copied (0 on success).
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n);
unsigned long copy_to_user(void __user* to, const void* from, unsigned long n);
unsigned long copy_in_user(void __user* to, const void __user* from, unsigned long n);
// Room in the calling process's user space for a native copy of a 32-bit
// caller's record; valid until the ioctl returns.
void __user* compat_alloc_user_space(long len);
int access_ok(int type, const void __user* addr, unsigned long size);
#define VERIFY_READ 0
#define VERIFY_WRITE 1
// A 32-bit caller's user address widened to a user pointer, and back. The
// simulated user space lies where a 32-bit address reaches it; an address
// outside it widens to a pointer the user copies refuse.
void __user* compat_ptr(u32 uptr);
u32 ptr_to_compat(void __user* uptr);
