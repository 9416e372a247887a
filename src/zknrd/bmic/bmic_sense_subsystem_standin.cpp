// Stand-in until the controller, bus and subsystem parameter commands are
// built: SENSE_SUBSYS (0x66) answers the 1260-byte subsystem record with
// what is known today (the server serial number, the controller's SAS
// address, the connectors and their SAS addresses, the record's length and
// the drive adapter's revision text) and zero everywhere else. The copy to
// the host stops at the allocation length.
#include "bmic/bmic_sense_subsystem.h"

#include "hal_marlow/i2c.h"
#include "pal/pal.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "scsi/emulation.h"

namespace {

constexpr u32 kServerSerial = 4;         // 16 bytes, from local memory 333-348
constexpr u32 kLocalServerSerial = 333;
constexpr u32 kSasAddress = 36;          // 8 bytes, big-endian
constexpr u32 kInternalCount = 492;
constexpr u32 kExternalCount = 493;
constexpr u32 kInternalConnectors = 496;  // 8 records of 12 bytes
constexpr u32 kExternalConnectors = 592;
constexpr u32 kRecordLength = 704;        // u32
constexpr u32 kInternalAddresses = 708;   // 8 records of 32 bytes
constexpr u32 kExternalAddresses = 964;
constexpr u32 kRevisionText = 1224;       // 32 bytes
constexpr u32 kConnectorRecord = 12;
constexpr u32 kAddressRecord = 32;
constexpr u32 kConnectors = 8;

void put_be64(u8* p, u64 v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<u8>(v);
}

u64 controller_sas_address() {
  u64 v = 0;
  for (u8 b : wwid_number) v = (v << 8) | b;
  return v;
}

void fill_connectors(u8* reply, const PALConnector* table, u8 count, u32 records, u32 addresses) {
  if (count > kConnectors) count = kConnectors;
  for (u32 i = 0; i < count; ++i) {
    const PALConnector& c = table[i];
    u8* r = reply + records + i * kConnectorRecord;
    u64 phys = c.phy_mask;
    for (u32 b = 0; b < 8; ++b) r[b] = static_cast<u8>(phys >> (8 * b));
    r[8] = static_cast<u8>(c.name >> 8);
    r[9] = static_cast<u8>(c.name);
    if (phys == 0) continue;
    u32 lowest = 0;
    while (!(phys & (1ull << lowest))) ++lowest;
    put_be64(reply + addresses + i * kAddressRecord, controller_sas_address() + lowest);
  }
}

}  // namespace

void build_subsystem_info(u8* reply) {
  for (u32 i = 0; i < BMIC_SUBSYSTEM_INFO_LENGTH; ++i) reply[i] = 0;
  for (u32 i = 0; i < 16; ++i) reply[kServerSerial + i] = local_nvram_contents[kLocalServerSerial + i];
  for (u32 i = 0; i < 8; ++i) reply[kSasAddress + i] = wwid_number[i];
  reply[kInternalCount] = PALMGR.OEIntConnCount;
  reply[kExternalCount] = PALMGR.OEExtConnCount;
  fill_connectors(reply, PALMGR.OEIntConn, PALMGR.OEIntConnCount, kInternalConnectors, kInternalAddresses);
  fill_connectors(reply, PALMGR.OEExtConn, PALMGR.OEExtConnCount, kExternalConnectors, kExternalAddresses);
  u32 length = BMIC_SUBSYSTEM_INFO_LENGTH;
  for (u32 b = 0; b < 4; ++b) reply[kRecordLength + b] = static_cast<u8>(length >> (8 * b));
  const char* revision = PAL_revision_text();
  for (u32 i = 0; revision && i < 32 && revision[i]; ++i) reply[kRevisionText + i] = static_cast<u8>(revision[i]);
}

u32 bmic_sense_subsystem_info(logical_request* request) {
  auto* reply = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, BMIC_SUBSYSTEM_INFO_LENGTH));
  build_subsystem_info(reply);
  u32 bytes = request->count < BMIC_SUBSYSTEM_INFO_LENGTH ? request->count : BMIC_SUBSYSTEM_INFO_LENGTH;
  if (bytes) scsi_host_copy(request, reinterpret_cast<uintptr_t>(reply), bytes, 0, SCSI_COPY_TO_HOST, nullptr);
  __mem_free(MEM_POOL_LPRAM, reply);
  return 1;
}
