// Drives moved by hand between a board's places, and the drives kept aside
// when another took their place (see Machine::drive_moved).
#include <unistd.h>

#include <cstdio>

#include "ahci/ahci_controller.h"
#include "machine/machine.h"
#include "media/drive_identity_file.h"
#include "sas/sas_target.h"
#include "sata/sata_drive.h"

namespace zksim {

void Machine::rename_files(Drive& d, const std::string& image) {
  if (d.image.empty() || d.image == image) return;
  const std::string from[] = {d.image, identity_path(d.image), d.image + ".firmware", d.image + ".sanitize"};
  const std::string to[] = {image, identity_path(image), image + ".firmware", image + ".sanitize"};
  for (int i = 0; i < 4; ++i) {
    ::unlink(to[i].c_str());
    ::rename(from[i].c_str(), to[i].c_str());
  }
  d.image = image;
  if (auto* sata = dynamic_cast<SataDrive*>(d.device.get())) keep_revisions(*sata, image);
}

template <class Match>
void Machine::move_entry(int to, Match matches) {
  // The drive that moves: in a place's entry, or kept aside.
  int at = -1;
  for (size_t i = 0; i < drives_.size(); ++i)
    if (matches(drives_[i])) at = static_cast<int>(i);
  Drive kept;
  bool from_aside = false;
  for (auto& [place, list] : aside_)
    for (auto it = list.begin(); it != list.end() && at < 0 && !from_aside; ++it)
      if (matches(*it)) {
        kept = std::move(*it);
        list.erase(it);
        from_aside = true;
      }
  if (at < 0 && !from_aside) return;
  Drive& moving = at >= 0 ? drives_[static_cast<size_t>(at)] : kept;
  if (moving.port == to && !from_aside) return;
  // What the place held goes aside, under a name no start loads.
  int held = -1;
  for (size_t i = 0; i < drives_.size(); ++i)
    if (drives_[i].port == to && static_cast<int>(i) != at) held = static_cast<int>(i);
  if (held >= 0) {
    Drive& displaced = drives_[static_cast<size_t>(held)];
    std::string serial = displaced.sas ? displaced.sas->serial() : std::string();
    if (auto* sd = dynamic_cast<SataDrive*>(displaced.device.get())) serial = sd->identity().serial;
    if (!desc_.data_dir.empty())
      rename_files(displaced, desc_.data_dir + "/aside-" + (serial.empty() ? std::to_string(to) : serial) + ".img");
    aside_[to].push_back(std::move(displaced));
  }
  if (!desc_.data_dir.empty()) rename_files(moving, desc_.data_dir + "/drive" + std::to_string(to) + ".img");
  moving.port = to;
  // The place's entry keeps its index in the list where it had one.
  if (held >= 0) {
    drives_[static_cast<size_t>(held)] = std::move(moving);
    if (at >= 0) drives_.erase(drives_.begin() + at);
  } else if (from_aside) {
    drives_.push_back(std::move(kept));
  }
}

void Machine::drive_moved(int to, const SataDevice* device) {
  move_entry(to, [device](const Drive& d) { return d.device.get() == device; });
}

void Machine::drive_moved(int to, const SasTarget* target) {
  move_entry(to, [target](const Drive& d) { return d.sas.get() == target; });
}

std::shared_ptr<SataDevice> Machine::pulled_sata(int port) const {
  if (!ahci_ || !ahci_->implemented(port)) return nullptr;
  if (!ahci_->status(port).present) {
    // The port keeps the drive pulled from it while the drive is its own.
    std::shared_ptr<SataDevice> d = ahci_->device(port);
    for (const auto& e : drives_)
      if (e.port == port && d && e.device == d) return d;
  }
  auto it = aside_.find(port);
  return it == aside_.end() || it->second.empty() ? nullptr : it->second.back().device;
}

}  // namespace zksim
