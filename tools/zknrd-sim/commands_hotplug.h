// Drives pulled from and put into an AHCI board's ports (the `pull` and
// `insert` commands hand AHCI boards to these).
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>

#include "simulator.h"

namespace zkhost {

// pull PORT: the drive leaves the port and is kept aside for `insert`.
void ahci_pull(Simulator& sim, const SimArgs& a, std::ostream& out);
// insert PORT [FROM | blank [SIZE]]: the drive pulled from the port (or
// from port FROM) goes back in, or a new blank drive of SIZE (blocks, or
// bytes with a K, M, G or T suffix; the machine's drive size by default).
void ahci_insert(Simulator& sim, const SimArgs& a, std::ostream& out);
// The SIZE of `insert DRIVE blank [SIZE]` (a[3]) in bytes: 0 without one
// (the size of the place's last drive); nothing after printing why.
std::optional<uint64_t> blank_drive_bytes(const SimArgs& a, std::ostream& out);

}  // namespace zkhost
