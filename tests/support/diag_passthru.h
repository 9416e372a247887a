// Diagnostics commands sent through the simulator's `passthru` command, and
// what it printed back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace zktest {

using Bytes = std::vector<uint8_t>;

// What one `passthru` command printed: the whole text, its command_status,
// its sense line and the bytes of its data lines.
struct Reply {
  std::string text;
  std::string status;  // command_status
  Bytes data;
  std::string sense;
};

inline std::string hex(const Bytes &b) {
  std::string s;
  for (uint8_t v : b) {
    char t[3];
    snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The CDB, in hex, of diagnostics command `code` with request byte `req`:
// byte 0 the direction (0x26 in, 0x27 out), bytes 2-3 `w2`, 4-5 `w4`, 6
// the BMIC command, 7-8 the code (big-endian), 9 the request byte, then
// `tail` from byte 10.
inline std::string diag_cdb(uint8_t direction, unsigned code, unsigned req, unsigned w2 = 0, unsigned w4 = 0,
                            const Bytes &tail = {}) {
  char cdb[64];
  snprintf(cdb, sizeof cdb, "%02x00%02x%02x%02x%02x42%02x%02x%02x", direction, w2 & 0xFF, (w2 >> 8) & 0xFF, w4 & 0xFF,
           (w4 >> 8) & 0xFF, (code >> 8) & 0xFF, code & 0xFF, req & 0xFF);
  return cdb + hex(tail);
}

// The simulator's command that sends `cdb` to the controller; `data` is
// "in N" or "out HEX".
inline std::string passthru(const std::string &cdb, const std::string &data) {
  return "passthru 0000000000000000 " + cdb + " " + data;
}

// One test-list entry: TestID, SubTestID and the iterations.
inline Bytes diag_entry(uint8_t id, uint16_t sub, uint32_t iter = 0) {
  return {id,
          0,
          uint8_t(sub),
          uint8_t(sub >> 8),
          uint8_t(iter),
          uint8_t(iter >> 8),
          uint8_t(iter >> 16),
          uint8_t(iter >> 24)};
}

// The CDB and data of the command that queues `entries` as one test list.
inline std::string diag_queue(const std::vector<Bytes> &entries) {
  Bytes all;
  for (const Bytes &e : entries) all.insert(all.end(), e.begin(), e.end());
  return passthru(diag_cdb(0x27, 0xD1, unsigned(entries.size())), "out " + hex(all));
}

inline Reply parse_passthru(const std::string &text) {
  Reply r{text, "", {}, ""};
  size_t at = text.find("command_status ");
  if (at != std::string::npos) r.status = text.substr(at + 15, text.find(' ', at + 15) - at - 15);
  at = text.find("\nsense ");
  if (at != std::string::npos) r.sense = text.substr(at + 7, text.find('\n', at + 1) - at - 7);
  at = 0;
  while ((at = text.find("\ndata ", at)) != std::string::npos) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 6, end - at - 6);
    at = end;
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    for (size_t i = colon + 2; i + 1 < line.size(); i += 3)
      r.data.push_back(uint8_t(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return r;
}

}  // namespace zktest
