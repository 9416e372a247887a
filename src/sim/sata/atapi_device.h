// An ATAPI CD/DVD drive on a SATA link: IDENTIFY PACKET DEVICE, the ATAPI
// signature (also in the registers of an aborted IDENTIFY DEVICE, which is
// how a host tells the device kind), and PACKET commands carrying the
// read-only SCSI/MMC commands a host sends to such a drive: TEST UNIT READY,
// REQUEST SENSE, INQUIRY, READ CAPACITY, READ(10/12), START STOP UNIT,
// PREVENT ALLOW MEDIUM REMOVAL, MODE SENSE(10) page 0x2A, GET CONFIGURATION
// and polled GET EVENT STATUS NOTIFICATION. The disc is a medium of 2048-byte
// blocks, or none.
#pragma once

#include <cstdint>
#include <string>

#include "media/medium.h"
#include "sata/identify.h"
#include "sata/sata_device.h"

namespace zksim {

struct AtapiIdentity {
  std::string model = "ZKSIM DVD-ROM";
  std::string serial = "ZKSIMOPT0000";
  std::string firmware = "ZK01";
  int speed = 1;
};

class AtapiDevice : public SataDevice {
 public:
  static constexpr uint32_t kBlockSize = 2048;

  // `disc` may be null (no disc); its block size must be 2048 bytes.
  AtapiDevice(Medium* disc, AtapiIdentity identity);

  Kind kind() const override { return Kind::Atapi; }
  ata::Registers signature() const override;
  Plan plan(const SataCommand& c) const override;
  int speed() const override { return identity_.speed; }

  const AtapiIdentity& identity() const { return identity_; }
  IdentifyData identify() const;
  Medium* disc() { return disc_; }

 protected:
  Result run(const SataCommand& c, std::span<const uint8_t> out, std::vector<uint8_t>& in) override;
  void reset_locked() override;

 private:
  // A SCSI command's outcome: good, or CHECK CONDITION with sense.
  struct Scsi {
    uint8_t key = 0, asc = 0, ascq = 0;
  };
  Scsi packet(const uint8_t* cdb, std::vector<uint8_t>& in);
  Scsi read(uint64_t lba, uint64_t count, std::vector<uint8_t>& in);

  Medium* disc_;
  AtapiIdentity identity_;
  Scsi sense_;  // what REQUEST SENSE reports next
};

}  // namespace zksim
