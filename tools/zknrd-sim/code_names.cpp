/*
 * Turns numeric codes into text, using constant tables and switches and keeping no state between
 * calls. Sense data is decoded in two layers: the buffer overload of sense_meaning picks the key,
 * ASC and ASCQ out of the raw bytes, and the three-number overload joins the texts of
 * sense_key_name and asc_name. sense_codes picks out the same fields for callers that want
 * numbers, but asks for more bytes. A code without an entry gives a fallback text or an empty
 * string, so new codes still print something.
 */
#include "code_names.h"

#include "kernel/errno.h"


namespace zkhost {

// The status is the index into the table, so the order of the entries carries the meaning. The
// bound comes from the table's own size: with 13 entries, 12 gives "error without a message" and
// 13 gives "unknown status".
const char* command_status_meaning(unsigned s) {
  static const char* const kMeanings[] = {
      "success",         "target status",  "data underrun", "data overrun", "invalid command",
      "protocol error",  "hardware error", "connection lost", "aborted",    "abort failed",
      "unsolicited abort", "timed out",    "error without a message",
  };
  return s < sizeof kMeanings / sizeof kMeanings[0] ? kMeanings[s] : "unknown status";
}

// Indexed like the table in command_status_meaning, so an entry added to one belongs at the same
// place in the other. The number always comes first: 4 gives "4 invalid", 13 gives "13 unknown".
std::string command_status_text(unsigned s) {
  // The one-word names refusals have always printed, then the meaning.
  static const char* const kNames[] = {
      "success",         "target_status",  "data_underrun", "data_overrun", "invalid",
      "protocol_error",  "hardware_error", "connection_lost", "aborted",    "abort_failed",
      "unsolicited_abort", "timeout",      "error_without_message",
  };
  if (s >= sizeof kNames / sizeof kNames[0]) return std::to_string(s) + " unknown";
  return std::to_string(s) + " " + kNames[s];
}

// The mask keeps the index within the sixteen entries, so no bound check is needed and a whole
// sense byte may be passed: 0x15 is read as 5, "ILLEGAL REQUEST".
const char* sense_key_name(unsigned key) {
  static const char* const kKeys[] = {
      "NO SENSE",        "RECOVERED ERROR", "NOT READY",       "MEDIUM ERROR",  "HARDWARE ERROR", "ILLEGAL REQUEST",
      "UNIT ATTENTION",  "DATA PROTECT",    "BLANK CHECK",     "VENDOR SPECIFIC", "COPY ABORTED", "ABORTED COMMAND",
      "RESERVED",        "VOLUME OVERFLOW", "MISCOMPARE",      "COMPLETED",
  };
  return kKeys[key & 0x0F];
}

// Searches for the exact pair; there is no falling back to qualifier 0. 0x11/0x00 gives
// "UNRECOVERED READ ERROR", while 0x11/0x01 is not listed and gives an empty string, which
// sense_meaning takes as a sign to print the key alone. The arguments are compared unmasked, so a
// value above 0xFF matches nothing.
std::string asc_name(unsigned asc, unsigned ascq) {
  struct Name {
    uint8_t asc, ascq;
    const char* text;
  };
  static const Name kNames[] = {
      {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
      {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
      {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
      {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
      {0x04, 0x03, "LOGICAL UNIT NOT READY, MANUAL INTERVENTION REQUIRED"},
      {0x04, 0x04, "LOGICAL UNIT NOT READY, FORMAT IN PROGRESS"},
      {0x04, 0x1B, "LOGICAL UNIT NOT READY, SANITIZE IN PROGRESS"},
      {0x0C, 0x00, "WRITE ERROR"},
      {0x0C, 0x02, "WRITE ERROR - AUTO REALLOCATION FAILED"},
      {0x11, 0x00, "UNRECOVERED READ ERROR"},
      {0x14, 0x01, "RECORD NOT FOUND"},
      {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
      {0x1D, 0x00, "MISCOMPARE DURING VERIFY OPERATION"},
      {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
      {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
      {0x24, 0x00, "INVALID FIELD IN CDB"},
      {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
      {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
      {0x27, 0x00, "WRITE PROTECTED"},
      {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
      {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
      {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
      {0x31, 0x00, "MEDIUM FORMAT CORRUPTED"},
      {0x32, 0x00, "NO DEFECT SPARE LOCATION AVAILABLE"},
      {0x3A, 0x00, "MEDIUM NOT PRESENT"},
      {0x3E, 0x01, "LOGICAL UNIT FAILURE"},
      {0x3E, 0x02, "TIMEOUT ON LOGICAL UNIT"},
      {0x3F, 0x0E, "REPORTED LUNS DATA HAS CHANGED"},
      {0x44, 0x00, "INTERNAL TARGET FAILURE"},
      {0x47, 0x00, "SCSI PARITY ERROR"},
      {0x4B, 0x00, "DATA PHASE ERROR"},
      {0x4E, 0x00, "OVERLAPPED COMMANDS ATTEMPTED"},
      {0x5D, 0x00, "FAILURE PREDICTION THRESHOLD EXCEEDED"},
  };
  for (const Name& n : kNames)
    if (n.asc == asc && n.ascq == ascq) return n.text;
  return {};
}

// The text starts with a space so that callers can append it straight after a code, without
// testing whether there is anything to append. Key 3 with the unlisted pair 0x11/0x01 gives "
// (MEDIUM ERROR)".
std::string sense_meaning(unsigned key, unsigned asc, unsigned ascq) {
  std::string text = std::string(" (") + sense_key_name(key);
  std::string name = asc_name(asc, ascq);
  if (!name.empty()) text += ": " + name;
  return text + ")";
}

// The three outputs are written only when the result is true; on false they keep what the caller
// had in them. All three must be in the buffer, so a fixed-format answer cut off before byte 13
// fails here, although the buffer overload of sense_meaning still names its key.
bool sense_codes(const uint8_t* s, size_t len, unsigned* key, unsigned* asc, unsigned* ascq) {
  if (len < 4) return false;
  // Bit 7 is not part of the response code: in fixed format it is the VALID flag, so 0xF0 has to
  // be read as 0x70.
  unsigned code = s[0] & 0x7F;
  // Fixed format keeps the qualifier in byte 13, hence at least 14 bytes. A shorter buffer falls
  // through, matches no descriptor code below and ends in false.
  if ((code == 0x70 || code == 0x71) && len >= 14) {
    *key = s[2] & 0x0F;
    *asc = s[12];
    *ascq = s[13];
    return true;
  }
  // Descriptor format has the key, ASC and ASCQ in bytes 1 to 3, so the length test at the top
  // already covers it.
  if (code == 0x72 || code == 0x73) {
    *key = s[1] & 0x0F;
    *asc = s[2];
    *ascq = s[3];
    return true;
  }
  return false;
}

// Gives as much as the length allows: key with ASC and ASCQ, the key alone, or nothing. Three
// bytes are the least that reach the key in fixed format, byte 2. The length is tested before any
// byte is read, so the data pointer of an empty vector is never followed.
std::string sense_meaning(const uint8_t* s, size_t len) {
  if (len < 3) return {};
  unsigned code = s[0] & 0x7F;
  if (code == 0x70 || code == 0x71) {
    // With 8 bytes and a byte 2 of 0x06 this gives " (UNIT ATTENTION)"; reading bytes 12 and 13
    // here would run past the buffer.
    if (len < 14) return std::string(" (") + sense_key_name(s[2] & 0x0F) + ")";
    return sense_meaning(s[2] & 0x0F, s[12], s[13]);
  }
  if (code == 0x72 || code == 0x73) {
    if (len < 4) return std::string(" (") + sense_key_name(s[1] & 0x0F) + ")";
    return sense_meaning(s[1] & 0x0F, s[2], s[3]);
  }
  return {};
}

// Codes without a case, such as 0x0a and 0x0c, come out as a decimal number: 0x0a gives "host byte
// 10".
std::string host_byte_meaning(unsigned host) {
  switch (host) {
    case 0x00: return "done";
    case 0x01: return "no device answers at that address";
    case 0x02: return "the bus was busy";
    case 0x03: return "the command timed out";
    case 0x04: return "no such target";
    case 0x05: return "the command was aborted";
    case 0x06: return "a parity error";
    case 0x07: return "the driver failed the command";
    case 0x08: return "the command was ended by a reset";
    case 0x09: return "an unexpected interrupt";
    case 0x0b: return "the driver asks for the command again";
    case 0x0d: return "the command was requeued";
    default: return "host byte " + std::to_string(host);
  }
}

// Expects the negative errno as the driver returned it and negates it to match the positive
// constants. A positive value matches none of them: 5 ends in the default as "error -5", not as
// EIO.
std::string driver_refusal(long rc) {
  switch (-rc) {
    case EIO:
      // The driver refuses a pass-through while the controller has left a
      // reset or a readiness probe unanswered.
      return "the controller does not answer";
    case ETIMEDOUT:
      return "the controller did not answer in time";
    case EAGAIN:
      return "the driver has too many pass-through commands in progress";
    case ENOMEM:
      return "the driver has no memory for the command";
    case EFAULT:
      return "the driver could not copy the command or its data";
    case EINVAL:
      return "the driver refused the request's fields";
    case ENODEV:
      return "no controller behind the control device";
    // Both say the request is unknown. Linux uses ENOIOCTLCMD inside the kernel and hands user
    // programs ENOTTY in its place, so either can turn up depending on where the result was taken.
    case ENOTTY:
    case ENOIOCTLCMD:
      return "the driver does not know the request";
    case ENODATA:
      return "the driver could not return the answer";
    case EBUSY:
      return "the driver is busy with another such request";
    default:
      return "the driver refused the request (error " + std::to_string(-rc) + ")";
  }
}

// The mapping is many to one, so the text cannot be turned back into a code; print the number
// beside it. Numbers with no case, 24 and 36 for example, give "no meaning known", which differs
// from 127, a known code that says no reason was given.
const char* failure_reason_meaning(unsigned r) {
  switch (r) {
    case 0: return "none";
    case 1: return "restarting the drive failed in error recovery, or it could not be given its units' capacity";
    case 2: return "saving the configuration: clearing a stale copy failed";
    case 3: return "saving the configuration: writing it to the drive failed";
    case 4: return "failed by the host";
    case 5: return "error handling or parity regeneration";
    case 6: return "a block remap failed";
    case 7: case 8: case 9: case 10: case 11: case 12: case 13: case 14: case 15:
      return "drive error recovery gave up on it";
    case 16: case 40: return "spin-up recovery failed";
    case 17: return "the rebuild failed on it";
    case 18: return "too small to replace the member";
    case 19: return "bus-reset recovery failed";
    case 20: return "removed";
    case 21: return "the probe failed";
    case 22: return "it did not spin up";
    case 23: return "INQUIRY failed";
    case 25: return "READ CAPACITY failed";
    case 26: return "invalid block size or alignment";
    case 27: return "REQUEST SENSE never succeeded";
    case 28: return "START STOP UNIT never succeeded";
    case 29: case 43: return "error handling failed it";
    case 30: return "reading its parameters before spin-up failed";
    case 31: return "drive error recovery failed";
    case 32: return "not ready when the configuration was saved";
    case 33: return "a device that is not a disk in a configured position";
    case 34: return "reading a VPD page failed";
    case 35: return "reading its informational-exceptions page failed";
    case 37: case 38: case 130: return "wrong type to replace the member";
    case 39: return "the drive adapter failed";
    case 55: return "predicted its own failure";
    case 56: return "a drive-adapter event";
    case 58: return "media error check";
    case 59: return "the background task failed it";
    case 127: return "no reason given";
    case 129: return "too small for its volumes";
    case 131: return "erase";
    default: return "no meaning known";
  }
}

// Code 0 is a reason of its own here, unlike in failure_reason_meaning, where 0 means there is
// none. A caller must not take zero as "cache enabled". Gaps such as 6 to 11 go to the default.
const char* cache_disable_meaning(unsigned c) {
  switch (c) {
    case 0: return "not configured, or a wrong configuration signature";
    case 1: return "too few good batteries";
    case 2: return "disabled by a flush command";
    case 3: return "invalidation or a configuration change pending";
    case 4: return "no cache memory";
    case 5: return "cache memory lent to a background activity";
    case 12: return "the capacitor is not charged yet";
    case 13: return "the flash backup is not ready";
    case 17: return "cache module read error";
    case 18: return "cache module write error";
    case 19: return "cache module error";
    case 20: return "too many cache lines retired";
    case 22: return "a battery was removed";
    case 24: return "unsupported cache module";
    case 25: return "invalid battery configuration";
    case 27: return "the flash backup failed";
    case 28: return "the flash restore failed";
    case 29: return "the backup controller failed";
    case 30: return "the flash is not ready";
    case 31: return "the board takes no such cache module";
    case 255: return "a recorded reason stands";
    default: return "no meaning known";
  }
}

}  // namespace zkhost
