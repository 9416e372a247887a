// A drive's identity kept beside its image in the data directory
// (`driveN.id` beside `driveN.img`): the serial number, model and firmware
// the drive reports. Moving both files to another port number, or into
// another data directory, moves the drive with its identity.
//
// The file is text, one "key value" line each for serial, model and
// firmware; an empty value means the drive model's default.
#pragma once

#include <optional>
#include <string>

namespace zksim {

struct StoredIdentity {
  std::string serial, model, firmware;
};

// The identity file of an image: its name with ".img" replaced by ".id".
std::string identity_path(const std::string& image_path);
// The identity kept in the file; nothing when there is no file, or when it
// is not an identity (no serial line, a serial longer than 20 characters,
// a model above 40 or a firmware above 8, or a line of another key).
std::optional<StoredIdentity> read_identity(const std::string& path);
// Writes the identity; throws std::runtime_error with the reason when the
// file cannot be written.
void write_identity(const std::string& path, const StoredIdentity& identity);
// A serial number for a new drive: "ZK", 10 hexadecimal digits made from
// a draw of the machine's generator and the drive's place (its port or
// bay), then the drive's number among those its data directory made (6
// hexadecimal digits, see count_new_drive). A seed and a history make the
// same serials again, in any data directory; no two of the first 16777215
// drives one directory makes share one, whatever the generator drew.
std::string new_drive_serial(uint64_t draw, int place, uint64_t made);
// Counts one more drive made in the data directory and returns its number
// (1 for the first), kept in the directory's "drives-made" file. Throws
// std::runtime_error with the reason when the file does not hold a count
// or cannot be written.
uint64_t count_new_drive(const std::string& data_dir);

}  // namespace zksim
