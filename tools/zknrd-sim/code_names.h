// What the codes the controller and the drives answer with mean, for the
// simulator's output: each code is printed with its meaning beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zkhost {

// A CISS command status: "success", "target status", "invalid command"...
const char* command_status_meaning(unsigned status);
// The status with its name, as refusals print it: "4 invalid" (the name
// alone, one word, for matching) and, after it, " (the meaning)" when the
// name says less than the meaning.
std::string command_status_text(unsigned status);

// A sense key's standard name ("MEDIUM ERROR"), and an additional sense
// code and qualifier's ("UNRECOVERED READ ERROR"; empty when not a common
// one).
const char* sense_key_name(unsigned key);
std::string asc_name(unsigned asc, unsigned ascq);
// " (ILLEGAL REQUEST: LOGICAL BLOCK ADDRESS OUT OF RANGE)" for sense data
// in either format; empty when there is none to decode.
std::string sense_meaning(const uint8_t* sense, size_t len);
inline std::string sense_meaning(const std::vector<uint8_t>& sense) { return sense_meaning(sense.data(), sense.size()); }
// The same for a key, ASC and ASCQ already taken apart.
std::string sense_meaning(unsigned key, unsigned asc, unsigned ascq);
// The key, ASC and ASCQ of sense data in either format (fixed 0x70/0x71,
// descriptor 0x72/0x73); false when it is too short or of neither.
bool sense_codes(const uint8_t* sense, size_t len, unsigned* key, unsigned* asc, unsigned* ascq);

// What the midlayer's host byte of a command's result says ("no device
// answers at that address", "the command timed out"...).
std::string host_byte_meaning(unsigned host);

// What a refusal by the host driver (a negative errno from an ioctl or a
// proc write) means for the command that was refused: "the controller does
// not answer", "the driver has too many pass-through commands in progress"...
std::string driver_refusal(long rc);

// Why the controller failed a drive (its failure reason code), or why it
// could not bring one up.
const char* failure_reason_meaning(unsigned reason);
// Why the controller's write cache is disabled (its disable code).
const char* cache_disable_meaning(unsigned code);

}  // namespace zkhost
