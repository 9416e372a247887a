// A tape drive for the test adapter: a sequential-access device (INQUIRY
// type 1, removable) with a unit serial number page and a vendor inquiry
// page 0xCC, and a cartridge of variable-length records it writes, reads
// and rewinds. Inquiries, REQUEST SENSE and REPORT LUNS are answered as the
// SCSI test drive answers them. Data moves through the request's list: bus
// addresses (host memory) once any entry is flagged as the host's, the
// firmware's own memory otherwise; a bus address where no memory is fails
// the command as a transfer the bus refused.
#pragma once

#include <cstdint>
#include <vector>

#include "support/scsi_test_drive.h"
#include "zkplat/kernel.h"

namespace zktest {

class ScsiTestTape : public ScsiTestDrive {
 public:
  static constexpr uint32_t kMaxRecord = 0x40000, kMinRecord = 1;

  bool loaded = true;  // a cartridge in the drive
  std::vector<std::vector<uint8_t>> records;
  size_t position = 0;

  ScsiTestTape() {
    peripheral_type = 1;
    vendor = "TESTVEND";
    product = "TEST TAPE DRIVE";
    revision = "L100";
    serial = "TAPESN000001";
    std::vector<uint8_t> page(36, 0);
    page[1] = 0xCC;
    page[3] = 32;
    for (size_t i = 4; i < page.size(); ++i) page[i] = static_cast<uint8_t>(0xA0 + i);
    vpd[0xCC] = page;
  }

  std::vector<uint8_t> vendor_page() { return vpd[0xCC]; }

  void answer(physical_request* r) {
    const uint8_t op = r->cdb[0];
    {
      std::lock_guard<std::mutex> g(tape_mu_);
      switch (op) {
        case 0x00: return loaded ? good(r) : check(r, {2, 0x3A, 0});
        case 0x01: position = 0; return good(r);
        case 0x05: {
          std::vector<uint8_t> d(6, 0);
          put(&d[1], kMaxRecord, 3);
          put(&d[4], kMinRecord, 2);
          to_device_or_host(r, &d, false);
          return;
        }
        case 0x0A: {
          std::vector<uint8_t> d(be(r->cdb + 2, 3));
          if (!to_device_or_host(r, &d, true)) return;
          records.resize(position);
          records.push_back(d);
          position = records.size();
          return;
        }
        case 0x08: {
          if (position >= records.size()) return check(r, {8, 0x00, 0x05});  // end of data
          std::vector<uint8_t> d = records[position];
          if (d.size() > be(r->cdb + 2, 3)) d.resize(be(r->cdb + 2, 3));
          if (to_device_or_host(r, &d, false)) ++position;
          return;
        }
        default:
          break;
      }
    }
    ScsiTestDrive::answer(r);
  }

 private:
  // Moves `data` between the request's list and the tape; false (and the
  // command failed) when the bus refused an address.
  static bool to_device_or_host(physical_request* r, std::vector<uint8_t>* data, bool write) {
    const physical_transfer_block& t = r->physical_transfer;
    const bool bus = t.host_sg_flags != 0;
    auto& arena = zkplat::Kernel::get().arena();
    size_t at = 0;
    for (uint32_t i = 0; i < t.sg_count && at < data->size(); ++i) {
      const sg_descriptor& e = t.sg_ptr[i];
      uint64_t address = uint64_t(e.address_high) << 32 | e.address_low;
      size_t k = e.count < data->size() - at ? e.count : data->size() - at;
      if (bus && !arena.dma_ok(address, k)) {
        error(r, 0x0B);
        return false;
      }
      auto* p = bus ? static_cast<uint8_t*>(arena.ptr(address)) : reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
      if (write)
        std::memcpy(data->data() + at, p, k);
      else
        std::memcpy(p, data->data() + at, k);
      at += k;
    }
    if (write) data->resize(at);
    r->iop_residual = t.bytes_to_transfer > at ? static_cast<uint32_t>(t.bytes_to_transfer - at) : 0;
    good(r);
    return true;
  }

  std::mutex tape_mu_;
};

}  // namespace zktest
