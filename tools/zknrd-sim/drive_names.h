// One name for a drive in every command: the controller's drive number, as
// `drives` lists it (D008 is drive 8). On an AHCI board it is the drive's
// port. On a SAS board the controller numbers the drives it finds (8 and up
// in bay order behind the expander, from 0 in phy order on the adapter's own
// phys) and a drive keeps its number when it moves to another bay, so the
// simulator finds a drive's bay by asking the controller which drive (by its
// serial number) carries the number.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>

#include "simulator.h"

namespace zkhost {

// How every command names a drive, for usages.
inline constexpr const char* kDriveRule = "DRIVE: the drive's number as `drives` lists it (D008 is 8)";

// What the controller says of a drive number: whether it holds a drive
// there (present, or a member or spare that is absent, or a drive it
// failed that still sits in its place), and its serial.
struct ControllerDrive {
  bool present = false, member = false, spare = false, failed_in_place = false;
  std::string serial;
  bool known() const { return present || member || spare || failed_in_place; }
};
std::optional<ControllerDrive> controller_drive(Simulator& sim, unsigned number);

// The port or bay of the drive the word names: where it sits, or sat when
// it was pulled; a number the controller does not know is the port or bay
// it would give that number (a bay never used, for `insert`). Nothing after
// printing why for a word that is no drive number of this board.
std::optional<int> drive_place(Simulator& sim, const std::string& word, std::ostream& out);
// The same for a drive that must be there now (a fault set on it): nothing
// after printing why when its place is empty.
std::optional<int> present_drive_place(Simulator& sim, const std::string& word, std::ostream& out);

// The drive number the controller gives (or would give) the drive in a
// port or bay: its own number when the controller knows the drive by its
// serial, else the number of the place.
unsigned drive_number_at(Simulator& sim, int place);
// Every drive the controller knows, by serial number.
std::map<std::string, unsigned> controller_numbers(Simulator& sim);
// The number a place's drive gets at first sight, from the board alone.
unsigned default_drive_number(const zksim::Machine& m, int place);
// "port 3" or "bay 5", as the board calls its places.
std::string place_name(const zksim::Machine& m, int place);

// Where the drive with this serial number is (*pulled: pulled from there).
std::optional<int> place_of_serial(Simulator& sim, const std::string& serial, bool* pulled);

// A drive number the controller knows (for commands sent to the
// controller): false after printing why.
bool known_drive(Simulator& sim, unsigned number, std::ostream& out);

}  // namespace zkhost
