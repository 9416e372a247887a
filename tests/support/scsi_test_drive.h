// SCSI devices for the test adapter: each answers the commands the adapter
// is sent as a SAS drive (or a SATA drive behind a translating adapter, a
// tape, an enclosure processor) does, from its own state: a medium, mode
// pages with their changeable and default values, vital product data, a
// spindle that must be started and takes its time (in firmware ticks), a
// pending unit attention, and failures a test arms per operation code.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <algorithm>

#include "os/os.h"
#include "zkplat/kernel.h"
#include "resource/physical_request.h"

namespace zktest {

class ScsiTestDrive {
 public:
  struct Sense {
    uint8_t key, asc, ascq;
  };
  struct Command {
    uint8_t cdb[16];
    uint32_t tick;  // now() when it arrived
  };
  struct ModePage {
    std::vector<uint8_t> current, changeable, defaults;  // the page from its code byte on
  };

  // Identity.
  uint8_t peripheral_type = 0;  // 0 disk, 1 tape, 5 CD/DVD, 0x0D enclosure services
  std::string vendor = "TESTVEND", product = "SAS TEST DRIVE", revision = "T001", serial = "TSERIAL0";
  bool sata = false;  // answers as a SATA drive behind a translating adapter
  uint16_t ata_queue_depth = 32;
  bool ata_ncq = true, ata_lba48 = true;
  uint16_t rpm = 10000;  // 1: non-rotating

  // Medium.
  uint64_t blocks = 1u << 22;
  uint32_t block_size = 512;
  uint8_t lbppbe = 0;          // log2 of logical blocks per physical block
  uint16_t lowest_aligned = 0;
  bool read_capacity_16 = true;
  std::map<uint64_t, std::array<uint8_t, 512>> medium;

  // Spindle: a drive that is not started answers NOT READY (initializing
  // command required) until it is sent START STOP UNIT with start; it is
  // ready `spin_up_ticks` after that (never when negative).
  bool started = true;
  long spin_up_ticks = 0;
  uint32_t start_tick = 0;
  bool start_fails = false;

  // The INQUIRY's additional length, and what it grows by at each INQUIRY
  // (a drive whose header never settles).
  uint8_t inquiry_additional = 91;
  uint8_t inquiry_growth = 0;
  bool unit_attention = false;  // reported by the next command other than INQUIRY and REQUEST SENSE
  bool sync_cache_supported = true;

  std::map<uint8_t, ModePage> mode_pages;
  std::map<uint8_t, std::vector<uint8_t>> vpd;  // whole pages the test sets (others are made)
  std::vector<uint8_t> log_pages = {0x00, 0x0D, 0x0F, 0x10, 0x15, 0x2F};

  // The next `count` commands with this operation code fail this way
  // (iop_error 4: check condition with the sense given).
  struct Failure {
    uint8_t opcode;
    int count;
    uint8_t iop_error;
    Sense sense;
  };
  std::vector<Failure> failures;
  void fail(uint8_t opcode, int count, uint8_t iop_error, Sense sense = {0, 0, 0}) {
    std::lock_guard<std::mutex> g(mu_);
    failures.push_back({opcode, count, iop_error, sense});
  }

  ScsiTestDrive() { default_pages(); }

  // The platform's ticks (10 ms each), the time the firmware's sleeps run on.
  static uint32_t now() { return static_cast<uint32_t>(zkplat::Kernel::get().clock().jiffies()); }

  std::vector<Command> commands() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  size_t count(uint8_t opcode) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const Command& c : log_) n += c.cdb[0] == opcode;
    return n;
  }
  // The MODE SELECT parameter lists the drive accepted, by page code.
  std::vector<std::vector<uint8_t>> selects() {
    std::lock_guard<std::mutex> g(mu_);
    return selects_;
  }
  uint8_t current(uint8_t page, uint32_t byte) {
    std::lock_guard<std::mutex> g(mu_);
    return mode_pages[page].current.at(byte);
  }

  // Answers one request: data, status and sense.
  void answer(physical_request* r) {
    std::lock_guard<std::mutex> g(mu_);
    Command c{};
    std::memcpy(c.cdb, r->cdb, 16);
    c.tick = now();
    log_.push_back(c);
    r->iop_residual = 0;
    const uint8_t op = r->cdb[0];
    for (Failure& f : failures) {
      if (f.opcode != op || f.count == 0) continue;
      if (f.count > 0) --f.count;
      if (f.iop_error == 4)
        check(r, f.sense);
      else
        error(r, f.iop_error);
      return;
    }
    if (op == 0x12) return inquiry(r);
    if (op == 0x03) return request_sense(r);
    if (unit_attention) {
      unit_attention = false;
      return check(r, {6, 0x29, 0x00});
    }
    if (op == 0x1B) return start_stop(r);
    if (op == 0xA0) return report_luns(r);
    if (peripheral_type == 0 && !ready()) return check(r, not_ready());
    switch (op) {
      case 0x00: return good(r);
      case 0x25: return read_capacity(r, false);
      case 0x9E: return r->cdb[1] == 0x10 && read_capacity_16 ? read_capacity(r, true) : check(r, {5, 0x20, 0});
      case 0x1A: return mode_sense(r);
      case 0x15: return mode_select(r);
      case 0x4D: return log_sense(r);
      case 0x35:
      case 0x91: return sync_cache_supported ? good(r) : check(r, {5, 0x20, 0});
      case 0x28:
      case 0x88:
      case 0x2A:
      case 0x8A: return read_write(r);
      case 0x85: return ata_pass_through(r);
      default: return check(r, {5, 0x20, 0});
    }
  }

 private:
  static uint32_t be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
  }
  static uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be(p, 4)) << 32 | be(p + 4, 4); }
  static void put(uint8_t* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  }

  bool ready() const {
    if (!started || spin_up_ticks < 0) return false;
    return static_cast<long>(now() - start_tick) >= spin_up_ticks;
  }
  Sense not_ready() const { return started ? Sense{2, 0x04, 0x01} : Sense{2, 0x04, 0x02}; }

  // Copies `data` into the request's transfer list, at most its length and
  // the allocation length.
  void data_in(physical_request* r, const std::vector<uint8_t>& data, uint32_t allocation) {
    uint32_t n = static_cast<uint32_t>(data.size());
    if (n > allocation) n = allocation;
    uint32_t at = 0;
    const physical_transfer_block& t = r->physical_transfer;
    for (uint32_t i = 0; i < t.sg_count && at < n; ++i) {
      const sg_descriptor& e = t.sg_ptr[i];
      auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(uint64_t(e.address_high) << 32 | e.address_low));
      uint32_t k = e.count < n - at ? e.count : n - at;
      std::memcpy(p, data.data() + at, k);
      at += k;
    }
    r->iop_residual = t.bytes_to_transfer > at ? t.bytes_to_transfer - at : 0;
    good(r);
  }
  std::vector<uint8_t> data_out(physical_request* r, uint32_t n) {
    std::vector<uint8_t> out;
    const physical_transfer_block& t = r->physical_transfer;
    for (uint32_t i = 0; i < t.sg_count && out.size() < n; ++i) {
      const sg_descriptor& e = t.sg_ptr[i];
      auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(uint64_t(e.address_high) << 32 | e.address_low));
      uint32_t k = e.count < n - out.size() ? e.count : static_cast<uint32_t>(n - out.size());
      out.insert(out.end(), p, p + k);
    }
    return out;
  }

  static void good(physical_request* r) {
    r->driver_status = 0;
    r->iop_error = 0;
    r->iop_scsi_status = 0;
  }
  static void error(physical_request* r, uint8_t iop_error) {
    r->driver_status = 4;
    r->iop_error = iop_error;
    r->iop_scsi_status = 0;
  }
  static void check(physical_request* r, Sense s) {
    r->driver_status = 4;
    r->iop_error = 4;
    r->iop_scsi_status = 0x02 >> 1;
    uint8_t sense[18] = {0x70, 0, s.key, 0, 0, 0, 0, 10, 0, 0, 0, 0, s.asc, s.ascq, 0, 0, 0, 0};
    std::memcpy(&r->iop_sense_byte_0, sense, sizeof sense);
  }

  // A vital product data page: the test's own, or one the drive makes.
  bool vpd_page(uint8_t page, std::vector<uint8_t>* out) {
    auto it = vpd.find(page);
    if (it != vpd.end()) {
      *out = it->second;
      return true;
    }
    if (page == 0x80) {
      *out = {peripheral_type, 0x80, 0, static_cast<uint8_t>(serial.size())};
      out->insert(out->end(), serial.begin(), serial.end());
      return true;
    }
    if (page == 0xB1 && !sata) {
      *out = std::vector<uint8_t>(64, 0);
      (*out)[1] = 0xB1;
      (*out)[3] = 60;
      put(&(*out)[4], rpm, 2);
      return true;
    }
    if (page == 0x89 && sata) {
      *out = std::vector<uint8_t>(572, 0);
      (*out)[1] = 0x89;
      put(&(*out)[2], 568, 2);
      uint8_t* id = &(*out)[60];
      auto word = [&](int w, uint16_t v) {
        id[2 * w] = static_cast<uint8_t>(v);
        id[2 * w + 1] = static_cast<uint8_t>(v >> 8);
      };
      word(75, static_cast<uint16_t>((ata_queue_depth - 1) & 0x1F));
      word(76, ata_ncq ? 1u << 8 : 0);
      word(83, ata_lba48 ? 1u << 10 : 0);
      word(86, ata_lba48 ? 1u << 10 : 0);
      word(217, rpm);
      return true;
    }
    return false;
  }

  void inquiry(physical_request* r) {
    uint32_t allocation = be(r->cdb + 3, 2);
    if (r->cdb[1] & 1) {
      std::vector<uint8_t> page;
      if (!vpd_page(r->cdb[2], &page)) return check(r, {5, 0x24, 0});
      return data_in(r, page, allocation);
    }
    const size_t length = 5u + inquiry_additional;
    std::vector<uint8_t> d(std::max<size_t>(length, 36), ' ');
    d[0] = peripheral_type;
    d[1] = 0;
    d[2] = 6;
    d[3] = 2;
    d[4] = inquiry_additional;
    inquiry_additional = static_cast<uint8_t>(inquiry_additional + inquiry_growth);
    d.resize(length);
    d[5] = d[6] = d[7] = 0;
    std::memcpy(&d[8], vendor.data(), std::min<size_t>(8, vendor.size()));
    std::memcpy(&d[16], product.data(), std::min<size_t>(16, product.size()));
    std::memcpy(&d[32], revision.data(), std::min<size_t>(4, revision.size()));
    data_in(r, d, allocation);
  }

  void request_sense(physical_request* r) {
    std::vector<uint8_t> d(18, 0);
    d[0] = 0x70;
    d[7] = 10;
    if (unit_attention) {
      unit_attention = false;
      d[2] = 6;
      d[12] = 0x29;
    } else if (peripheral_type == 0 && !ready()) {
      Sense s = not_ready();
      d[2] = s.key;
      d[12] = s.asc;
      d[13] = s.ascq;
    }
    data_in(r, d, r->cdb[4]);
  }

  void start_stop(physical_request* r) {
    if (start_fails) return check(r, {4, 0x44, 0});
    bool start = r->cdb[4] & 1;
    if (start && !started) {
      started = true;
      start_tick = now();
    } else if (!start) {
      started = false;
    }
    good(r);
  }

  void report_luns(physical_request* r) {
    std::vector<uint8_t> d(16, 0);
    put(&d[0], 8, 4);
    data_in(r, d, be(r->cdb + 6, 4));
  }

  void read_capacity(physical_request* r, bool sixteen) {
    if (!sixteen) {
      std::vector<uint8_t> d(8, 0);
      put(&d[0], blocks - 1 > 0xFFFFFFFFu ? 0xFFFFFFFFu : blocks - 1, 4);
      put(&d[4], block_size, 4);
      return data_in(r, d, 8);
    }
    std::vector<uint8_t> d(32, 0);
    put(&d[0], blocks - 1, 8);
    put(&d[8], block_size, 4);
    d[13] = lbppbe;
    put(&d[14], lowest_aligned, 2);
    data_in(r, d, be(r->cdb + 10, 4));
  }

  void mode_sense(physical_request* r) {
    uint8_t page = r->cdb[2] & 0x3F, pc = r->cdb[2] >> 6;
    auto it = mode_pages.find(page);
    if (it == mode_pages.end()) return check(r, {5, 0x24, 0});
    // Page control 2 asks for the defaults, 3 for the saved values: this
    // drive saves nothing, so both are its defaults.
    const std::vector<uint8_t>& p = pc == 1 ? it->second.changeable : pc >= 2 ? it->second.defaults : it->second.current;
    std::vector<uint8_t> d(12, 0);
    d[3] = 8;
    put(&d[4], blocks > 0xFFFFFFFFu ? 0xFFFFFFFFu : blocks, 4);
    put(&d[9], block_size, 3);
    d.insert(d.end(), p.begin(), p.end());
    d[0] = static_cast<uint8_t>(d.size() - 1);
    d[12] |= 0x80;  // PS: the page can be saved
    data_in(r, d, r->cdb[4]);
  }

  // A strict drive: the page format bit, a zero mode data length and a
  // clear PS bit, and only changeable bits changed.
  void mode_select(physical_request* r) {
    uint32_t n = r->cdb[4];
    std::vector<uint8_t> d = data_out(r, n);
    if (!(r->cdb[1] & 0x10)) return check(r, {5, 0x24, 0});
    if (d.size() < 14 || d[0] != 0) return check(r, {5, 0x26, 0});
    uint32_t at = 4 + d[3];
    if (at + 2 > d.size() || (d[at] & 0x80)) return check(r, {5, 0x26, 0});
    uint8_t page = d[at] & 0x3F;
    auto it = mode_pages.find(page);
    if (it == mode_pages.end()) return check(r, {5, 0x26, 0});
    ModePage& m = it->second;
    for (size_t i = 2; i < m.current.size() && at + i < d.size(); ++i) {
      uint8_t changed = d[at + i] ^ m.current[i];
      if (changed & ~m.changeable[i]) return check(r, {5, 0x26, 0});
      m.current[i] = d[at + i];
    }
    selects_.push_back(d);
    good(r);
  }

  void log_sense(physical_request* r) {
    std::vector<uint8_t> d(4, 0);
    for (uint8_t p : log_pages) d.push_back(p);
    put(&d[2], d.size() - 4, 2);
    data_in(r, d, be(r->cdb + 7, 2));
  }

  void read_write(physical_request* r) {
    bool sixteen = r->cdb[0] == 0x88 || r->cdb[0] == 0x8A;
    bool write = r->cdb[0] == 0x2A || r->cdb[0] == 0x8A;
    uint64_t lba = sixteen ? be64(r->cdb + 2) : be(r->cdb + 2, 4);
    uint32_t count = sixteen ? be(r->cdb + 10, 4) : be(r->cdb + 7, 2);
    if (lba + count > blocks) return check(r, {5, 0x21, 0});
    if (write) {
      std::vector<uint8_t> d = data_out(r, count * 512);
      for (uint32_t b = 0; b < count && (b + 1) * 512 <= d.size(); ++b)
        std::memcpy(medium[lba + b].data(), &d[b * 512], 512);
      return good(r);
    }
    std::vector<uint8_t> d(count * 512, 0);
    for (uint32_t b = 0; b < count; ++b) {
      auto it = medium.find(lba + b);
      if (it != medium.end()) std::memcpy(&d[b * 512], it->second.data(), 512);
    }
    data_in(r, d, count * 512);
  }

  void ata_pass_through(physical_request* r) {
    if (!sata || r->cdb[14] != 0x2F) return check(r, {5, 0x24, 0});
    data_in(r, std::vector<uint8_t>(512, 0), 512);
  }

  void default_pages() {
    // Caching (8): WCE on, changeable WCE and RCD.
    ModePage caching;
    caching.current.assign(20, 0);
    caching.current[0] = 0x08;
    caching.current[1] = 18;
    caching.current[2] = 0x04;
    caching.changeable.assign(20, 0);
    caching.changeable[0] = 0x08;
    caching.changeable[1] = 18;
    caching.changeable[2] = 0x05;
    caching.defaults = caching.current;
    mode_pages[0x08] = caching;
    ModePage rw;  // read-write error recovery (1)
    rw.current.assign(12, 0);
    rw.current[0] = 0x01;
    rw.current[1] = 10;
    rw.changeable = rw.current;
    rw.changeable[2] = 0xFF;
    rw.defaults = rw.current;
    mode_pages[0x01] = rw;
    ModePage control;  // control (0x0A)
    control.current.assign(12, 0);
    control.current[0] = 0x0A;
    control.current[1] = 10;
    control.changeable = control.current;
    control.changeable[2] = 0x04;
    control.defaults = control.current;
    mode_pages[0x0A] = control;
    ModePage iec;  // informational exceptions (0x1C)
    iec.current.assign(12, 0);
    iec.current[0] = 0x1C;
    iec.current[1] = 10;
    iec.current[2] = 0x08;  // DEXCPT
    iec.changeable = iec.current;
    iec.changeable[2] = 0x0C;
    iec.changeable[3] = 0x0F;
    iec.defaults = iec.current;
    iec.defaults[2] = 0x00;
    mode_pages[0x1C] = iec;
  }

  std::mutex mu_;
  std::vector<Command> log_;
  std::vector<std::vector<uint8_t>> selects_;
};

}  // namespace zktest
