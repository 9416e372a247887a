// Character devices, user memory and proc entries.
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/errno.h"
#include "kernel/fs.h"
#include "kernel/proc_fs.h"
#include "zkplat/kernel.h"

namespace {

// Checks a character device's ioctl path and a proc entry's read and write path, each against a
// fresh Kernel. An ioctl record lives in user memory, is copied into the handler, changed there
// and copied back, and the compat handler wraps the plain one. The proc callbacks hang on an
// entry, and what is written reaches the test through a global.
struct Arg {
  u32 value;
  u32 result;
};

// The result mixes the value and the command number, so a wrong value of either shows: value 20
// with command 2 gives 42.
int dev_ioctl(inode*, file*, unsigned cmd, unsigned long arg) {
  Arg a;
  if (copy_from_user(&a, reinterpret_cast<void*>(arg), sizeof a)) return -EFAULT;
  a.result = a.value * 2 + cmd;
  if (copy_to_user(reinterpret_cast<void*>(arg), &a, sizeof a)) return -EFAULT;
  return 0;
}

long dev_compat(file* f, unsigned cmd, unsigned long arg) {
  // A 32-bit caller's record is copied into native room first.
  auto* native = static_cast<Arg*>(compat_alloc_user_space(sizeof(Arg)));
  // The native record must be user memory too, because dev_ioctl reads it with copy_from_user.
  if (!native || copy_in_user(native, reinterpret_cast<void*>(arg), sizeof(Arg))) return -EFAULT;
  int rc = dev_ioctl(nullptr, f, cmd, reinterpret_cast<unsigned long>(native));
  // Copied back only on success, so a failed call leaves the caller's record as it was.
  if (rc == 0 && copy_in_user(reinterpret_cast<void*>(arg), native, sizeof(Arg))) return -EFAULT;
  return rc;
}

// The initializer is positional, so the handlers must stay in the order of the struct's fields.
file_operations fops = {nullptr, dev_ioctl, dev_compat, nullptr, nullptr};

TEST(CharDevices, IoctlsReachTheDriverAndBadPointersFault) {
  zkplat::Kernel k;
  int major = register_chrdev(0, "zkdev", &fops);
  ASSERT_GT(major, 0);
  EXPECT_EQ(k.chardevs().major_of("zkdev"), static_cast<unsigned>(major));
  auto* a = static_cast<Arg*>(zkplat::UserSpace::alloc(sizeof(Arg)));
  a->value = 20;
  EXPECT_EQ(k.chardevs().ioctl("zkdev", 2, reinterpret_cast<unsigned long>(a)), 0);
  EXPECT_EQ(a->result, 42u);
  a->value = 5;
  EXPECT_EQ(k.chardevs().ioctl("zkdev", 1, reinterpret_cast<unsigned long>(a), true), 0);
  EXPECT_EQ(a->result, 11u);
  Arg kernel_side{1, 0};  // not user memory
  EXPECT_EQ(k.chardevs().ioctl("zkdev", 1, reinterpret_cast<unsigned long>(&kernel_side)), -EFAULT);
  // The record is 8 bytes, so starting at offset 6 leaves 2 bytes inside it and 6 beyond.
  EXPECT_EQ(k.chardevs().ioctl("zkdev", 1, reinterpret_cast<unsigned long>(a) + 6), -EFAULT);  // runs past the block
  EXPECT_EQ(k.chardevs().ioctl("nonesuch", 1, 0), -ENODEV);
  zkplat::UserSpace::free(a);
  EXPECT_EQ(unregister_chrdev(static_cast<unsigned>(major), "zkdev"), 0);
  EXPECT_EQ(k.chardevs().ioctl("zkdev", 1, 0), -ENODEV);
}

// The first call, at offset 0, delivers all 18 bytes; a later offset returns 0 with eof set, which
// ends the read.
int read_entry(char* page, char** start, off_t off, int, int* eof, void*) {
  if (off) {
    *eof = 1;
    return 0;
  }
  int n = sprintf(page, "line one\nline two\n");
  *start = page;
  *eof = 1;
  return n;
}

std::string g_written;
int write_entry(file*, const char* buffer, unsigned long count, void*) {
  char local[256];
  // Checked before the copy, since count comes from the writer; exactly 256 bytes still fit.
  if (count > sizeof local) return -EFAULT;
  if (copy_from_user(local, buffer, count)) return -EFAULT;
  // The length is passed because the copied bytes need not end in a NUL.
  g_written.assign(local, count);
  return static_cast<int>(count);
}

TEST(ProcFs, EntriesReadAndWriteThroughUserMemory) {
  zkplat::Kernel k;
  proc_dir_entry* dir = proc_mkdir("zkdir", proc_root_driver);
  ASSERT_NE(dir, nullptr);
  proc_dir_entry* e = create_proc_entry("zk0", 0644, dir);
  ASSERT_NE(e, nullptr);
  e->read_proc = read_entry;
  e->write_proc = write_entry;
  EXPECT_EQ(k.procfs().read("driver/zkdir/zk0"), "line one\nline two\n");
  EXPECT_EQ(k.procfs().write("driver/zkdir/zk0", "enable"), 6);
  EXPECT_EQ(g_written, "enable");
  // The entry goes before the directory that holds it.
  remove_proc_entry("zk0", dir);
  EXPECT_FALSE(k.procfs().exists("driver/zkdir/zk0"));
  remove_proc_entry("zkdir", proc_root_driver);
  EXPECT_TRUE(k.procfs().list().empty());
}

}  // namespace
