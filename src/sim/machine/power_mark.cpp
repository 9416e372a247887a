/*
 * Keeps a small file in the data directory while the machine runs, so that a start which still
 * finds it knows the last run ended without a power-off. make_missed_cut then carries out that
 * power cut on the stored memory image, and so must come before running, which overwrites the
 * mark. Without a data directory all three calls do nothing.
 */
#include "machine/power_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "cachemod/flash_backup.h"
#include "cachemod/flash_nand.h"
#include "i2c/backup_controller.h"

namespace zksim {

PowerMark::PowerMark(const std::string& data_dir)
    : dir_(data_dir), path_(data_dir.empty() ? std::string() : data_dir + "/cache-power.state") {}

std::string PowerMark::make_missed_cut(uint64_t memory_size) const {
  if (path_.empty()) return {};
  std::ifstream in(path_);
  if (!in) return {};
  std::string key;
  // Stays 0 when the mark is empty, which counts as backup off.
  int enabled = 0;
  in >> key >> enabled;
  in.close();
  const std::string memory = dir_ + "/cache-memory.img";
  // Opened without truncation, because the image holds what the killed run left; ftruncate only
  // sets its size, and added bytes read as zeros.
  int fd = ::open(memory.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(memory_size)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot create " + memory);
  }
  BackupController backup(dir_ + "/cache-backup.state", 0);
  const bool to_flash = enabled == 1 && backup.capacitor_charged();
  bool flash_took_it = true;
  if (to_flash) {
    NandFlash flash;
    if (!flash.open(dir_ + "/cache-flash.img")) {
      ::close(fd);
      // Throwing here leaves the mark in place, so the next start tries again.
      throw std::runtime_error("cannot create " + dir_ + "/cache-flash.img");
    }
    flash_took_it = backup_to_flash(flash, fd, memory_size).complete;
  }
  auto loss = backup.power_loss(enabled == 1, false, flash_took_it);
  // Done once the flash and the controller's state hold it; killed before,
  // the next start makes it again from the memory, cleared only after.
  off();
  // The memory reads zeros again: what was kept is in the flash.
  if (to_flash || loss == BackupController::Loss::Lost)
    ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(memory_size));
  ::close(fd);
  // Tested before the plain to_flash case, which is true for a failed backup too.
  if (to_flash && !flash_took_it)
    return "backup power on, but the flash did not take the memory's image: the cache module's memory is lost";
  if (to_flash) return "backup power on: the cache module's memory went to flash and is restored now";
  return "backup power was off: the cache module's memory is lost";
}

void PowerMark::running(bool backup_enabled) const {
  if (path_.empty()) return;
  // Replaces the earlier mark, so only the latest backup setting counts.
  std::ofstream out(path_, std::ios::trunc);
  out << "backup-enabled " << (backup_enabled ? 1 : 0) << "\n";
}

void PowerMark::off() const {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace zksim
