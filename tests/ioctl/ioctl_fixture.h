// Fixture of the management-ioctl tests: a booted machine (with the host
// driver's firmware double at hand), user memory for records and buffers,
// and the three ways a process reaches the ioctls: the control character
// device, the SCSI host and the firmware-flash device.
#pragma once

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "hostdrv/host_fixture.h"
#include "kernel/atomic.h"
#include "zk_nrd/zknrd_fw_flash.h"
#include "zk_nrd/zknrd_ioctl.h"
#include "zkplat/chardev.h"

namespace ioctltest {

// A block of the simulated process's user memory.
class UserMem {
 public:
  explicit UserMem(size_t n) : p_(static_cast<uint8_t*>(zkplat::UserSpace::alloc(n))), n_(n) {}
  ~UserMem() { zkplat::UserSpace::free(p_); }
  UserMem(const UserMem&) = delete;
  UserMem& operator=(const UserMem&) = delete;
  uint8_t* get() const { return p_; }
  size_t size() const { return n_; }
  template <typename T>
  T* as() const {
    return reinterpret_cast<T*>(p_);
  }
  template <typename T>
  void put(const T& v, size_t at = 0) {
    memcpy(p_ + at, &v, sizeof v);
  }
  std::vector<uint8_t> bytes(size_t at, size_t n) const { return {p_ + at, p_ + at + n}; }

 private:
  uint8_t* p_;
  size_t n_;
};

inline u64 uaddr(const void* p) { return reinterpret_cast<u64>(p); }
// The address a 32-bit process gives for user memory; memory outside the
// user space (kernel memory) keeps an address the driver must refuse.
inline u32 compat_address(const void* p) {
  u32 a = ptr_to_compat(const_cast<void*>(p));
  return a ? a : static_cast<u32>(reinterpret_cast<uintptr_t>(p));
}

// How a process reaches the group 'B' ioctls.
enum class Route { ControlDevice, ScsiHost };
inline void PrintTo(Route r, std::ostream* os) { *os << (r == Route::ControlDevice ? "control device" : "SCSI host"); }

class IoctlTest : public hosttest::HostTest {
 protected:
  void start(const std::string& board = "ahci") { ASSERT_EQ(boot_board(board), 0); }

  long control(unsigned cmd, const void* arg, bool compat = false) {
    return kernel().chardevs().ioctl(hba()->devname, cmd, reinterpret_cast<unsigned long>(arg), compat);
  }
  long host(unsigned cmd, const void* arg, bool compat = false) {
    return kernel().scsi().ioctl(shost(), cmd, const_cast<void*>(arg), compat);
  }
  long via(Route r, unsigned cmd, const void* arg, bool compat = false) {
    return r == Route::ControlDevice ? control(cmd, arg, compat) : host(cmd, arg, compat);
  }
  long flash(unsigned cmd, const void* arg, bool compat = false) {
    return kernel().chardevs().ioctl("zknrdctl", cmd, reinterpret_cast<unsigned long>(arg), compat);
  }

  // No pass-through block taken and none counted in progress.
  bool passthru_idle() { return *hba()->ioctl_cmd_pool_bits == 0 && hba()->ioctl_count == 0; }

  // Waits (in firmware-independent steps) until the double holds n commands.
  bool wait_held(hosttest::FirmwareDouble& fw, size_t n) {
    for (int i = 0; i < 20000; ++i) {
      if (fw.count() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

// The data buffers of a command the firmware double holds, as the firmware
// reaches them through the command's tag.
inline uint8_t* data_of(CommandList_struct* c, u32 n = 0) {
  u64 tag = (static_cast<u64>(c->TagUpper) << 32) | c->TagLower;
  return static_cast<uint8_t*>(OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_DATA, n));
}

inline ErrorInfo_struct target_status(u8 key, u8 asc, u8 ascq) {
  ErrorInfo_struct e{};
  e.CommandStatus = CMD_TARGET_STATUS;
  e.ScsiStatus = 2;
  e.SenseLen = 18;
  e.ResidualCnt = 7;
  for (int i = 0; i < 8; ++i) e.MoreErrInfo[i] = static_cast<u8>(0xA0 + i);
  e.SenseInfo[0] = 0x70;
  e.SenseInfo[2] = key;
  e.SenseInfo[7] = 10;
  e.SenseInfo[12] = asc;
  e.SenseInfo[13] = ascq;
  return e;
}

}  // namespace ioctltest
