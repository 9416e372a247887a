/*
 * Answers ATA commands as an optical drive and unpacks the SCSI commands inside PACKET. plan()
 * tells the host port which way data will move, from the opcode alone; run() then executes the
 * command and hands a PACKET to packet(), which fills the reply and returns a sense triple. A
 * nonzero sense key is kept in sense_ and shown as an error in the registers, and the host
 * collects the details with REQUEST SENSE, which clears them. A null disc_ means an empty drive,
 * which still answers commands such as INQUIRY.
 */
#include "sata/atapi_device.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zksim {

using namespace ata;

namespace {

// SCSI operation codes of the packets.
enum : uint8_t {
  kTestUnitReady = 0x00,
  kRequestSense = 0x03,
  kInquiry = 0x12,
  kStartStopUnit = 0x1B,
  kPreventAllow = 0x1E,
  kReadCapacity = 0x25,
  kRead10 = 0x28,
  kWrite10 = 0x2A,
  kGetConfiguration = 0x46,
  kGetEventStatus = 0x4A,
  kModeSelect10 = 0x55,
  kModeSense10 = 0x5A,
  kRead12 = 0xA8,
};

constexpr uint8_t kNotReady = 0x02, kMediumError = 0x03, kIllegalRequest = 0x05;

// Must agree with packet(): an opcode that returns bytes there but is not listed here would be
// planned without a data phase.
bool packet_data_in(uint8_t op) {
  switch (op) {
    case kRequestSense:
    case kInquiry:
    case kReadCapacity:
    case kRead10:
    case kRead12:
    case kGetConfiguration:
    case kGetEventStatus:
    case kModeSense10:
      return true;
    default:
      return false;
  }
}

// packet() has no case for these two, so they end in sense 5/0x20, but the plan still names the
// direction of the host's data.
bool packet_data_out(uint8_t op) { return op == kWrite10 || op == kModeSelect10; }

// Command block fields are big-endian. The casts to uint32_t keep a first byte of 0x80 or more
// from being shifted into the sign bit of an int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Keeps the first `alloc` bytes of a reply.
void trim(std::vector<uint8_t>& in, size_t alloc) {
  // Shortens only: a reply smaller than the allocation length keeps its size, and a length of 0
  // leaves it empty.
  if (in.size() > alloc) in.resize(alloc);
}

// Pads with spaces and writes no terminator; text longer than the field is cut.
void put_padded(uint8_t* p, size_t n, const std::string& s) {
  std::memset(p, ' ', n);
  std::memcpy(p, s.data(), std::min(n, s.size()));
}

}  // namespace

AtapiDevice::AtapiDevice(Medium* disc, AtapiIdentity identity) : disc_(disc), identity_(std::move(identity)) {
  // read() sizes its buffer by kBlockSize, so a medium with larger blocks would write past its
  // end.
  if (disc && disc->block_size() != kBlockSize) throw std::invalid_argument("optical drive: discs have 2048-byte blocks");
}

ata::Registers AtapiDevice::signature() const {
  // LBA 0xEB1401 and count 1 are the pair that kSignatureAtapi packs as 0xEB140101.
  return {0x00, 0x01, static_cast<uint64_t>(kAtapiLbaHigh) << 16 | kAtapiLbaMid << 8 | 0x01, 1, 0};
}

Plan AtapiDevice::plan(const SataCommand& c) const {
  if (c.tf.command == kIdentifyPacketDevice) return {Transfer::PioIn};
  if (c.tf.command != kPacket) return {};
  // Features bit 0 asks for the data phase by DMA instead of PIO.
  bool dma = c.tf.features & 0x01;
  Plan p;
  p.packet = true;
  if (packet_data_in(c.packet[0])) p.transfer = dma ? Transfer::DmaIn : Transfer::PioIn;
  if (packet_data_out(c.packet[0])) p.transfer = dma ? Transfer::DmaOut : Transfer::PioOut;
  return p;
}

IdentifyData AtapiDevice::identify() const {
  return identify_packet_device(identity_.model, identity_.serial, identity_.firmware, identity_.speed);
}

void AtapiDevice::reset_locked() { sense_ = {}; }

AtapiDevice::Scsi AtapiDevice::read(uint64_t lba, uint64_t count, std::vector<uint8_t>& in) {
  if (!disc_) return {kNotReady, 0x3A, 0};
  // The first test keeps the subtraction from wrapping, and subtracting instead of adding keeps a
  // huge count from overflowing past the check.
  if (lba >= disc_->blocks() || count > disc_->blocks() - lba) return {kIllegalRequest, 0x21, 0};
  in.resize(count * kBlockSize);
  IoResult r = disc_->read(lba, count, in.data());
  if (!r.ok) {
    // Keeps the blocks before the bad one: a read from 100 that fails at 103 returns 3 blocks,
    // 6144 bytes.
    in.resize((r.bad_lba - lba) * kBlockSize);
    return {kMediumError, 0x11, 0};
  }
  return {};
}

AtapiDevice::Scsi AtapiDevice::packet(const uint8_t* cdb, std::vector<uint8_t>& in) {
  const Scsi no_disc{kNotReady, 0x3A, 0};
  switch (cdb[0]) {
    case kTestUnitReady:
      return disc_ ? Scsi{} : no_disc;
    case kRequestSense: {
      Scsi s = sense_;
      // With no stored sense an empty drive still reports that it has no disc. The sense is copied
      // before it is cleared, so a second request does not see the old error.
      if (!s.key && !disc_) s = no_disc;
      sense_ = {};
      in.assign(18, 0);
      in[0] = 0x70;
      in[2] = s.key;
      // Additional length: the bytes after byte 7, 18 - 8 = 10.
      in[7] = 10;
      in[12] = s.asc;
      in[13] = s.ascq;
      trim(in, cdb[4]);
      return {};
    }
    case kInquiry: {
      // Vital product data pages (EVPD set) are refused as an invalid field.
      if (cdb[1] & 0x01) return {kIllegalRequest, 0x24, 0};
      in.assign(36, 0);
      in[0] = 0x05;  // CD/DVD device
      in[1] = 0x80;  // removable
      in[2] = 0x05;
      in[3] = 0x02;
      // Bytes that follow byte 4: 36 - 5 = 31.
      in[4] = 31;
      put_padded(&in[8], 8, "ZKSIM");
      put_padded(&in[16], 16, identity_.model);
      put_padded(&in[32], 4, identity_.firmware);
      trim(in, be16(cdb + 3));
      return {};
    }
    case kReadCapacity:
      if (!disc_) return no_disc;
      in.assign(8, 0);
      // The reply carries the last block's address, not the count: 1000 blocks answer 999. Larger
      // discs are capped at the 32-bit maximum.
      put_be32(&in[0], static_cast<uint32_t>(std::min<uint64_t>(disc_->blocks() - 1, 0xFFFFFFFF)));
      put_be32(&in[4], kBlockSize);
      return {};
    case kRead10:
      return read(be32(cdb + 2), be16(cdb + 7), in);
    case kRead12:
      return read(be32(cdb + 2), be32(cdb + 6), in);
    case kStartStopUnit:
    case kPreventAllow:
      return {};
    case kModeSense10: {
      // Drops the page control bits 7:6; 0x3F asks for all pages and gets the same single page.
      uint8_t page = cdb[2] & 0x3F;
      if (page != 0x2A && page != 0x3F) return {kIllegalRequest, 0x24, 0};
      // Header, then the capabilities page: reads CD-R and DVD-ROM.
      in.assign(8 + 22, 0);
      // The length leaves out its own two bytes, 30 - 2 = 28, and is set before trim() so that it
      // tells the full size even when the reply is cut.
      in[1] = static_cast<uint8_t>(in.size() - 2);
      in[8] = 0x2A;
      in[9] = 20;
      in[10] = 0x03;
      in[12] = 0x08;
      trim(in, be16(cdb + 7));
      return {};
    }
    case kGetConfiguration:
      in.assign(8, 0);
      in[3] = 4;
      in[7] = disc_ ? 0x10 : 0x00;  // current profile: DVD-ROM, or none
      trim(in, be16(cdb + 7));
      return {};
    case kGetEventStatus:
      if (!(cdb[1] & 0x01)) return {kIllegalRequest, 0x24, 0};  // only polled
      in = {0x00, 0x02, 0x80, 0x10};  // no event available; media class supported
      trim(in, be16(cdb + 7));
      return {};
    default:
      return {kIllegalRequest, 0x20, 0};
  }
}

Result AtapiDevice::run(const SataCommand& c, std::span<const uint8_t>, std::vector<uint8_t>& in) {
  const Taskfile& tf = c.tf;
  Result r;
  switch (tf.command) {
    case kIdentifyPacketDevice:
      in = identify_bytes(identify());
      r.regs = {kDrdy, 0, 0, 0, 0};
      return r;
    case kIdentifyDevice:
      // The host learns from the registers of the refusal that this is
      // a packet device.
      r.regs = signature();
      // Overwrites the signature's status and error; its LBA and count stay for the host to
      // recognise.
      r.regs.status = kStatusError;
      r.regs.error = kAbrt;
      return r;
    case kDeviceReset:
      sense_ = {};
      r.regs = signature();
      return r;
    case kCheckPowerMode:
      r.regs = {kDrdy, 0, 0, 0xFF, 0};
      return r;
    case kSetFeatures:
      if ((tf.features & 0xFF) == kFeatureSetTransferMode) {
        r.regs = {kDrdy, 0, 0, 0, 0};
        return r;
      }
      break;
    case kPacket: {
      Scsi s = packet(c.packet, in);
      // Count holds the interrupt reason: command completed, to the host.
      r.regs = {kDrdy, 0, tf.lba, 0x03, 0};
      // The sense key goes into error bits 7:4, so key 5 gives 0x50. A command that succeeds
      // leaves earlier sense in place.
      if (s.key) {
        sense_ = s;
        r.regs.status = kDrdy | kErr;
        r.regs.error = static_cast<uint8_t>(s.key << 4);
      }
      return r;
    }
    default:
      break;
  }
  r.regs = {kDrdy | kErr, kAbrt, tf.lba, tf.count, 0};
  return r;
}

}  // namespace zksim
