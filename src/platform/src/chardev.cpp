// Character devices, user memory and proc entries.
#include "zkplat/chardev.h"

#include <cstring>

#include "kernel/errno.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"

using zkplat::Kernel;

namespace zkplat {

namespace {
// Compat allocations made during one ioctl, freed when it returns.
thread_local std::vector<void*>* tls_compat = nullptr;
}  // namespace

// A size of 0 still takes one byte, so the caller gets a real block that free() can give back.
// Null means the pool had none.
void* UserSpace::alloc(size_t n) {
  auto& a = Kernel::get().arena();
  auto phys = a.user_pool().alloc(n ? n : 1);
  if (!phys) return nullptr;
  void* p = a.ptr(*phys);
  memset(p, 0, n);
  return p;
}

void UserSpace::free(void* p) {
  if (!p) return;
  auto& a = Kernel::get().arena();
  a.user_pool().free(a.phys(p));
}

// The whole range must lie in the user pool, not just its first byte. A length of 0 is tested as
// one byte.
bool UserSpace::valid(const void* p, size_t n) {
  auto& a = Kernel::get().arena();
  if (!p || !a.contains(p)) return false;
  return a.user_pool().covers(a.phys(p), n ? n : 1);
}

// A major of 0 asks for a free number, which becomes the result; a given major yields 0, or -EBUSY
// if taken. With next_major_ at 250 and 250 in use, the caller gets 251 and the counter moves to
// 252. Only the fops pointer is kept, so the table must outlive the registration.
int CharDevices::register_device(unsigned major, const std::string& name, const file_operations* fops) {
  std::lock_guard lk(mu_);
  if (major == 0) {
    while (devs_.count(next_major_)) ++next_major_;
    major = next_major_++;
    devs_[major] = Dev{name, fops};
    return static_cast<int>(major);
  }
  if (devs_.count(major)) return -EBUSY;
  devs_[major] = Dev{name, fops};
  return 0;
}

int CharDevices::unregister_device(unsigned major, const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = devs_.find(major);
  // Number and name must both match, so a wrong major cannot drop another driver's entry.
  if (it == devs_.end() || it->second.name != name) return -EINVAL;
  devs_.erase(it);
  return 0;
}

std::optional<unsigned> CharDevices::major_of(const std::string& name) const {
  std::lock_guard lk(mu_);
  for (const auto& [m, d] : devs_)
    if (d.name == name) return m;
  return std::nullopt;
}

std::vector<std::string> CharDevices::names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [m, d] : devs_) out.push_back(d.name);
  return out;
}

// Runs one whole open, ioctl and release on a fresh file, so nothing a driver stores in the file
// lasts to the next call. If open fails, its error is returned and release is not called.
long CharDevices::ioctl(const std::string& name, unsigned cmd, unsigned long arg, bool compat) {
  KernelEntry entry;
  const file_operations* fops = nullptr;
  unsigned major = 0;
  {
    // The lock covers only the lookup: the handlers run without it, so they may register or
    // unregister devices, which takes mu_.
    std::lock_guard lk(mu_);
    for (const auto& [m, d] : devs_)
      if (d.name == name) {
        fops = d.fops;
        major = m;
      }
  }
  if (!fops) return -ENODEV;
  inode ino{major << MINORBITS};
  file f{};
  if (fops->open) {
    int rc = fops->open(&ino, &f);
    if (rc) return rc;
  }
  std::vector<void*> compat_blocks;
  // From here on compat_alloc_user_space records this thread's blocks in compat_blocks. They are
  // freed before release runs, so a driver must not keep such a pointer past its handler.
  tls_compat = &compat_blocks;
  long rc;
  if (compat)
    rc = fops->compat_ioctl ? fops->compat_ioctl(&f, cmd, arg) : -ENOIOCTLCMD;
  else
    rc = fops->ioctl ? fops->ioctl(&ino, &f, cmd, arg) : -ENOTTY;
  tls_compat = nullptr;
  for (void* p : compat_blocks) UserSpace::free(p);
  if (fops->release) fops->release(&ino, &f);
  return rc;
}

// ---------------------------------------------------------------------------

ProcFs::ProcFs() { driver_root_.name = "driver"; }

ProcFs::~ProcFs() {
  for (auto* e : entries_) {
    delete[] e->name;
    delete e;
  }
}

// A null parent means the driver root. If the name is already there, a directory request gets the
// existing entry and a file request gets null. The name is copied, so the caller's string need not
// last; remove() or the destructor frees the copy.
proc_dir_entry* ProcFs::make(const char* name, proc_dir_entry* parent, bool dir, unsigned mode) {
  std::lock_guard lk(mu_);
  if (!parent) parent = &driver_root_;
  for (auto* e : entries_)
    if (e->parent == parent && strcmp(e->name, name) == 0) return dir ? e : nullptr;
  auto* e = new proc_dir_entry{};
  char* copy = new char[strlen(name) + 1];
  strcpy(copy, name);
  e->name = copy;
  e->mode = mode | (dir ? 0x4000u : 0u);
  e->parent = parent;
  entries_.push_back(e);
  return e;
}

void ProcFs::remove(const char* name, proc_dir_entry* parent) {
  std::lock_guard lk(mu_);
  if (!parent) parent = &driver_root_;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->parent == parent && strcmp((*it)->name, name) == 0) {
      // Children go with their directory.
      proc_dir_entry* gone = *it;
      entries_.erase(it);
      // The scan starts afresh because the erase above invalidated the old iterator. The directory
      // itself is deleted after the loop, which still compares parents with it.
      for (auto c = entries_.begin(); c != entries_.end();) {
        if ((*c)->parent == gone) {
          delete[] (*c)->name;
          delete *c;
          c = entries_.erase(c);
        } else {
          ++c;
        }
      }
      delete[] gone->name;
      delete gone;
      return;
    }
  }
}

// Walks up the parents, putting each name in front: entry "b" in directory "a" grows from "b" to
// "a/b" to "driver/a/b". Paths for find() therefore start with "driver" and no slash.
std::string ProcFs::path_of(const proc_dir_entry* e) const {
  std::string p;
  for (; e; e = e->parent) p = std::string(e->name) + (p.empty() ? "" : "/" + p);
  return p;
}

// Takes no lock itself; the caller must hold mu_.
proc_dir_entry* ProcFs::find(const std::string& path) const {
  for (auto* e : entries_)
    if (path_of(e) == path) return e;
  return nullptr;
}

bool ProcFs::exists(const std::string& path) const {
  std::lock_guard lk(mu_);
  return find(path) != nullptr;
}

std::vector<std::string> ProcFs::list() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto* e : entries_) out.push_back(path_of(e));
  return out;
}

// Nullopt means no such entry, no read handler or no memory for the page. An entry that gives
// nothing yields an empty string.
std::optional<std::string> ProcFs::read(const std::string& path) {
  KernelEntry entry;
  proc_dir_entry* e;
  {
    std::lock_guard lk(mu_);
    e = find(path);
  }
  if (!e || !e->read_proc) return std::nullopt;
  // Reads a page at a time, as the proc layer does, until the entry says eof
  // or gives nothing.
  std::string out;
  auto* page = static_cast<char*>(UserSpace::alloc(4096));
  if (!page) return std::nullopt;
  off_t off = 0;
  // Bounds a handler that never says eof: at most 4096 rounds of up to 4096 bytes, 16 MiB in all.
  for (int guard = 0; guard < 4096; ++guard) {
    char* start = nullptr;
    int eof = 0;
    int n = e->read_proc(page, &start, off, 4096, &eof, e->data);
    if (n <= 0) break;
    if (n > 4096) n = 4096;
    const char* from = start ? start : page + off;
    if (!start) {
      // The entry wrote the whole text from the page's start; take what lies
      // from off on.
      from = page;
    }
    out.append(from, static_cast<size_t>(n));
    off += n;
    if (eof) break;
  }
  UserSpace::free(page);
  return out;
}

std::optional<int> ProcFs::write(const std::string& path, const std::string& text) {
  KernelEntry entry;
  proc_dir_entry* e;
  {
    std::lock_guard lk(mu_);
    e = find(path);
  }
  if (!e || !e->write_proc) return std::nullopt;
  // The extra byte stays 0 from alloc(), so the text is also a C string, while the length passed
  // to the handler leaves that byte out.
  auto* buf = static_cast<char*>(UserSpace::alloc(text.size() + 1));
  if (!buf) return -ENOMEM;
  memcpy(buf, text.data(), text.size());
  file f{};
  int rc = e->write_proc(&f, buf, text.size(), e->data);
  UserSpace::free(buf);
  return rc;
}

}  // namespace zkplat

// ---------------------------------------------------------------------------
// Kernel interface

int register_chrdev(unsigned int major, const char* name, const struct file_operations* fops) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("register_chrdev")) return -EBUSY;
  return k.chardevs().register_device(major, name, fops);
}

int unregister_chrdev(unsigned int major, const char* name) { return Kernel::get().chardevs().unregister_device(major, name); }

// Returns the number of bytes not copied, which is 0 or all of n: asked for 16 bytes with only 8
// covered, it copies nothing and returns 16. A length of 0 returns before the fault point and uses
// up none of its hits.
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) {
  if (n == 0) return 0;
  if (Kernel::get().faults().hit("copy_from_user") || !zkplat::UserSpace::valid(from, n)) return n;
  memcpy(to, from, n);
  return 0;
}

unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) {
  if (n == 0) return 0;
  if (Kernel::get().faults().hit("copy_to_user") || !zkplat::UserSpace::valid(to, n)) return n;
  memcpy(to, from, n);
  return 0;
}

unsigned long copy_in_user(void __user* to, const void __user* from, unsigned long n) {
  if (n == 0) return 0;
  if (!zkplat::UserSpace::valid(to, n) || !zkplat::UserSpace::valid(from, n)) return n;
  // Both ranges are user memory and may overlap, which memcpy does not allow.
  memmove(to, from, n);
  return 0;
}

void __user* compat_alloc_user_space(long len) {
  if (len <= 0) return nullptr;
  void* p = zkplat::UserSpace::alloc(static_cast<size_t>(len));
  if (p && zkplat::tls_compat) zkplat::tls_compat->push_back(p);
  return p;
}

void __user* compat_ptr(u32 uptr) {
  static_assert(zkplat::memmap::kUserBase + zkplat::memmap::kUserSize <= (1ull << 32),
                "a 32-bit caller reaches all of user space");
  auto& a = Kernel::get().arena();
  // The lower bound is tested first, or the unsigned difference would wrap. Comparing the offset
  // with the size avoids adding base and size, a sum that may reach 2^32.
  if (uptr >= zkplat::memmap::kUserBase && uptr - zkplat::memmap::kUserBase < zkplat::memmap::kUserSize)
    return a.ptr(uptr);
  return reinterpret_cast<void*>(static_cast<unsigned long>(uptr));
}

// The way back from compat_ptr: the 32-bit value is the physical address. Null and pointers
// outside user memory give 0.
u32 ptr_to_compat(void __user* uptr) {
  auto& a = Kernel::get().arena();
  if (!uptr || !a.contains(uptr)) return 0;
  uint64_t phys = a.phys(uptr);
  if (phys < zkplat::memmap::kUserBase || phys - zkplat::memmap::kUserBase >= zkplat::memmap::kUserSize) return 0;
  return static_cast<u32>(phys);
}

int access_ok(int, const void __user* addr, unsigned long size) { return zkplat::UserSpace::valid(addr, size) ? 1 : 0; }

// While this is null, passing it as the parent selects the driver root in ProcFs::make and remove.
struct proc_dir_entry* proc_root_driver = nullptr;

struct proc_dir_entry* vmklnx_proc_mkdir(const char* name, struct proc_dir_entry* parent) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("proc_mkdir")) return nullptr;
  return k.procfs().make(name, parent, true, 0555);
}

struct proc_dir_entry* vmklnx_create_proc_entry(const char* name, unsigned mode, struct proc_dir_entry* parent) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("create_proc_entry")) return nullptr;
  return k.procfs().make(name, parent, false, mode);
}

void vmklnx_remove_proc_entry(const char* name, struct proc_dir_entry* parent) {
  Kernel::get().procfs().remove(name, parent);
}
