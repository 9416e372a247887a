// Sense data of the AHCI adapter: the standard refusal of what cannot be
// translated, and the sense of a failed ATA command (fixed or descriptor
// format, with the failing LBA where the device gave one).
#include <cstddef>

#include "kernel/vmk.h"
#include "pal_ahci/ahcisat.h"
#include "resource/physical_request.h"

namespace {

// The request's sense bytes lie one after the other from iop_sense_byte_0,
// in fixed-format order.
constexpr size_t kSenseStart = offsetof(physical_request, iop_sense_byte_0);
static_assert(offsetof(physical_request, iop_sense_key) - kSenseStart == 2);
static_assert(offsetof(physical_request, iop_info_dword) - kSenseStart == 3);
static_assert(offsetof(physical_request, iop_sense_addl_length) - kSenseStart == 7);
static_assert(offsetof(physical_request, iop_sense_code) - kSenseStart == 12);
static_assert(offsetof(physical_request, iop_sense_qual) - kSenseStart == 13);
static_assert(offsetof(physical_request, iop_sense_align) - kSenseStart == 18);
constexpr u32 kSenseClear = 20;  // fixed sense and the 20 bytes of descriptor sense

// Reached from the start of the record, so that the compiler sees the
// whole run of sense bytes rather than one member.
u8* sense_of(physical_request* r) { return reinterpret_cast<u8*>(r) + kSenseStart; }

constexpr u8 kFixedCurrent = 0x70;
constexpr u8 kFixedCurrentValid = 0xF0;  // the information field holds the LBA
constexpr u8 kDescriptorCurrent = 0xF2;
constexpr u8 kFixedAdditionalLength = 0x0A;
constexpr u8 kDescriptorAdditionalLength = 0x0C;  // one information descriptor
constexpr u8 kInformationDescriptor = 0x00;
constexpr u8 kInformationDescriptorLength = 0x0A;
constexpr u8 kInformationValid = 0x80;

void fail_with_check_condition(physical_request* r) {
  r->driver_status = AHCI_DRIVER_STATUS_FAILED;
  r->iop_error = AHCI_IOP_FAILED_WITH_SENSE;
  r->iop_scsi_status = AHCI_SCSI_CHECK_CONDITION;
  vmk_Memset(sense_of(r), 0, kSenseClear);
}

}  // namespace

void ahci_sat_aborted(physical_request* r) {
  fail_with_check_condition(r);
  u8* s = sense_of(r);
  s[0] = kFixedCurrent;
  s[2] = 0x0B;  // ABORTED COMMAND
  s[7] = kFixedAdditionalLength;
}

void ahci_sat_build_failed(physical_request* r) {
  // What could not be built never reached the drive: it is refused with
  // sense of its own, never with what an earlier command left behind.
  ahci_sat_reject(r);
}

void ahci_sat_reject(physical_request* r) {
  fail_with_check_condition(r);
  u8* s = sense_of(r);
  s[0] = kFixedCurrent;
  s[2] = 0x05;  // ILLEGAL REQUEST
  s[7] = kFixedAdditionalLength;
  s[12] = 0x24;  // INVALID FIELD IN CDB
  s[13] = 0x00;
}

void PAL_AHCI_SatHandleError(AhciPalInfo* info, u32 port, u8 status, u8 error, physical_request* r,
                             const AHCI_D2H_FIS* fis, const AHCI_NCQ_ERROR_LOG* log) {
  if (!r) return;
  fail_with_check_condition(r);
  u8* s = sense_of(r);
  // The NCQ error log keeps the LBA where the FIS does.
  const u8* source = fis ? reinterpret_cast<const u8*>(fis) : log ? reinterpret_cast<const u8*>(log) : nullptr;
  u64 lba = 0;
  if (source)
    lba = static_cast<u64>(source[4]) | static_cast<u64>(source[5]) << 8 | static_cast<u64>(source[6]) << 16 |
          static_cast<u64>(source[8]) << 24 | static_cast<u64>(source[9]) << 32 | static_cast<u64>(source[10]) << 40;
  if (info->Port[port].PortFlags & AHCI_PORT_DESCRIPTOR_SENSE) {
    s[0] = kDescriptorCurrent;
    if (source) {
      // One information descriptor, so that the LBA is found: header, then
      // the 8-byte information field.
      s[7] = kDescriptorAdditionalLength;
      s[8] = kInformationDescriptor;
      s[9] = kInformationDescriptorLength;
      s[10] = kInformationValid;
      for (u32 i = 0; i < 6; ++i) s[14 + i] = static_cast<u8>(lba >> (8 * (5 - i)));
    }
  } else {
    s[0] = kFixedCurrent;
    s[7] = kFixedAdditionalLength;
    if (source) {
      if (lba >> 32) {
        // The four information bytes cannot hold it: rather no LBA than a
        // wrong one that recovery would act on.
        ahci_debug_assert(fis ? "!pFIS->LBAHighExp && !pFIS->LBAMidExp"
                              : "!pNcqErrorLog->LBA_39_32 && !pNcqErrorLog->LBA_47_40",
                          __func__, __LINE__);
      } else {
        s[0] = kFixedCurrentValid;
        for (u32 i = 0; i < 4; ++i) s[3 + i] = static_cast<u8>(lba >> (8 * (3 - i)));
      }
    }
  }
  SatSetSense(r, static_cast<u16>(status | error << 8));
}

void SatSetSense(physical_request* r, u16 value) {
  u8 status = static_cast<u8>(value);
  u8 error = static_cast<u8>(value >> 8);
  // A failed command whose status names no error the table knows did not
  // complete: ABORTED COMMAND, so that it is retried. NO SENSE would have
  // recovery take it for good, and its data was never moved.
  u8 key = 0x0B, code = 0, qualifier = 0;
  if (status & 0x20) {  // DF: device fault
    key = 0x04;
    code = 0x44;
  } else if (!(status & 0x01)) {  // ERR clear: the command ended without the device
  } else if (error & 0x02) {  // NM: no medium
    key = 0x02;
    code = 0x3A;
  } else if (error & 0x40) {  // UNC
    key = 0x03;
    code = 0x11;
  } else if (error & 0x10) {  // IDNF
    key = 0x03;
    code = 0x14;
  } else if (error & 0x04) {  // ABRT
    key = 0x0B;
  } else if (error & 0x20) {  // MC: medium changed
    key = 0x06;
    code = 0x28;
  } else if (error & 0x08) {  // MCR: medium change request
    key = 0x06;
    code = 0x5A;
    qualifier = 0x01;
  } else if (error & 0x80) {  // ICRC
    key = 0x0B;
  }
  u8* s = sense_of(r);
  u8 format = s[0] & 0x7F;
  if (format == 0x72 || format == 0x73) {
    s[1] = key;
    s[2] = code;
    s[3] = qualifier;
  } else {
    s[2] = key;
    s[12] = code;
    s[13] = qualifier;
  }
}
