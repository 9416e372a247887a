// Controller command 0x68: the SAS part of the storage-management
// interface's pass-through, answered from the drive-adapter manager's
// tables (phy information, link errors, SATA signatures) or, for SMP, as a
// SCSI pass-through.
#include "bmic/csmi_commands.h"

#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal/pal.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/direct_scsi.h"
#include "resource/logical_request.h"

namespace {

// The control header: the control code at 16, the return code at 20.
constexpr u32 kHeaderSize = 28;
constexpr u32 kReturnCode = 20;
constexpr u32 kPhyInfoSize = 2080, kLinkErrorsSize = 48, kSataSignatureSize = 52;
constexpr u32 kPhyEntrySize = 64, kPhyEntries = 32;
constexpr u32 kPhyAt = 28;          // the phy number of the link-error and signature buffers
constexpr u32 kSignatureAt = 32;
constexpr u32 kLinkCountersAt = 32, kLinkCounterBytes = 16;

enum csmi_return : u32 {
  CSMI_SUCCESS = 0,
  CSMI_FAILED = 1,
  CSMI_BAD_CONTROL_CODE = 2,
  CSMI_PHY_DOES_NOT_EXIST = 2002,
  CSMI_NO_SATA_DEVICE = 2009,
  CSMI_NO_SATA_SIGNATURE = 2010,
};

// The control codes, as the short form (the 0xCC77xxxx form maps onto it).
enum csmi_code : u64 {
  CSMI_PHY_INFO = 20,
  CSMI_SET_PHY_INFO = 21,
  CSMI_LINK_ERRORS = 22,
  CSMI_SMP_PASSTHRU = 23,
  CSMI_SSP_PASSTHRU = 24,
  CSMI_STP_PASSTHRU = 25,
  CSMI_SATA_SIGNATURE = 26,
};

u64 short_code(u64 code) {
  switch (code) {
    case 0xCC770014: return CSMI_PHY_INFO;
    case 0xCC770015: return CSMI_SET_PHY_INFO;
    case 0xCC770016: return CSMI_LINK_ERRORS;
    case 0xCC770017: return CSMI_SMP_PASSTHRU;
    case 0xCC770018: return CSMI_SSP_PASSTHRU;
    case 0xCC770019: return CSMI_STP_PASSTHRU;
    case 0xCC770020: return CSMI_SATA_SIGNATURE;
    default: return code;
  }
}

// Phy entry fields: the phy's own identify record, its port and rates, and
// the attached device's identify record.
constexpr u32 kIdDeviceType = 0, kIdInitiator = 2, kIdTarget = 3, kIdSasAddress = 12, kIdPhy = 20;
constexpr u32 kEntryPort = 28, kEntryMinRate = 30, kEntryMaxRate = 31, kEntryAttached = 36;
constexpr u8 kEndDevice = 0x10, kExpanderDevice = 0x20;
constexpr u8 kAllInitiators = 0x0F, kTargetSsp = 0x08, kTargetSataStp = 0x05, kTargetSmp = 0x02;

u32 count_bits(u32 v) {
  u32 n = 0;
  for (; v; v &= v - 1) ++n;
  return n;
}

// The first of the device table's entries whose active path is one hop
// from the controller over phy `phy`; null when none.
const PALDeviceInfo_t* attached_on(u32 phy) {
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) continue;
    const PALPath_t& p = e->Path[e->ActivePath];
    if (p.Depth == 1 && phy < 32 && ((p.CtlrPhyMap >> phy) & 1)) return e;
  }
  return nullptr;
}

u32 phy_count() { return PALMGR.num_phys < kPhyEntries ? PALMGR.num_phys : kPhyEntries; }

u32 phy_information(u8* b) {
  u32 n = phy_count();
  b[kPhyAt] = static_cast<u8>(n);
  const PALRootRecord* root = PALMGR.PALRootCount ? &PALRoot[0] : nullptr;
  for (u32 i = 0; i < n; ++i) {
    u8* entry = b + 32 + i * kPhyEntrySize;
    entry[kIdDeviceType] = kEndDevice;
    entry[kIdInitiator] = kAllInitiators;
    entry[kIdTarget] = 0;
    entry[kIdPhy] = static_cast<u8>(i);
    // The controller's SAS address: each adapter of 24 phys one above the last.
    u64 address = 0;
    for (u32 k = 0; k < 8; ++k) address = address << 8 | wwid_number[k];
    address += i / PAL_PHYS_PER_ADAPTER;
    for (u32 k = 0; k < 8; ++k) entry[kIdSasAddress + k] = static_cast<u8>(address >> (56 - 8 * k));
    entry[kEntryPort] = static_cast<u8>(i);
    if (root) {
      entry[kEntryMinRate] = static_cast<u8>(root->min_link_rate << 4 | (root->min_link_rate & 0x0F));
      entry[kEntryMaxRate] = static_cast<u8>(root->max_link_rate << 4 | (root->max_link_rate & 0x0F));
    }
    const PALDeviceInfo_t* e = attached_on(i);
    if (!e) continue;
    const PALPath_t& p = e->Path[e->ActivePath];
    u8* attached = entry + kEntryAttached;
    // Its phy on this link: the set bits of the path's phy map below phy i.
    u32 below = i ? p.CtlrPhyMap & ((1u << i) - 1) : 0;
    u32 nth = count_bits(below);
    if (e->NumPhys && nth >= e->NumPhys) nth = e->NumPhys - 1u;
    attached[kIdPhy] = static_cast<u8>(nth);
    switch (e->PALDeviceType) {
      case PAL_DEVICE_SAS:
        attached[kIdDeviceType] = kEndDevice;
        attached[kIdTarget] = kTargetSsp;
        break;
      case PAL_DEVICE_SATA:
        attached[kIdDeviceType] = kEndDevice;
        attached[kIdTarget] = kTargetSataStp;
        attached[kIdPhy] = 0;
        break;
      case PAL_DEVICE_EXPANDER:
        attached[kIdDeviceType] = kExpanderDevice;
        attached[kIdTarget] = kTargetSmp;
        break;
      default:
        break;
    }
    vmk_Memcpy(attached + kIdSasAddress, p.SASAddress, 8);
  }
  // A wide port: phys that reach the same SAS address share the port of
  // the first of them.
  for (u32 i = 1; i < n; ++i) {
    u8* entry = b + 32 + i * kPhyEntrySize;
    const u8* previous = entry - kPhyEntrySize;
    static const u8 kNone[8] = {};
    if (vmk_Memcmp(entry + kEntryAttached + kIdSasAddress, kNone, 8) != 0 &&
        vmk_Memcmp(entry + kEntryAttached + kIdSasAddress, previous + kEntryAttached + kIdSasAddress, 8) == 0)
      entry[kEntryPort] = previous[kEntryPort];
  }
  return CSMI_SUCCESS;
}

u32 link_errors(u8* b) {
  u32 phy = b[kPhyAt];
  if (phy >= phy_count()) return CSMI_PHY_DOES_NOT_EXIST;
  // The reset flag (the byte after the phy) stays: the adapter clears the
  // phy's counters once read when it is set.
  vmk_Memset(b + kPhyAt + 2, 0, kLinkErrorsSize - kPhyAt - 2);
  u32 adapter = phy / PAL_PHYS_PER_ADAPTER;
  if (phy < 32 && ((PALMGR.ActivePhyMap >> phy) & 1) && adapter < PALMGR.PALRootCount) {
    // The adapter's link-error record: phy, reset flag, two spare bytes,
    // then the four counters, as these bytes lie.
    u8 record[kLinkCountersAt - kPhyAt + kLinkCounterBytes];
    vmk_Memcpy(record, b + kPhyAt, sizeof record);
    PALRootRecord* root = &PALRoot[adapter];
    // An adapter without link counters answers zeros; a read the adapter
    // could not make is a failure the caller must see, since zero counters
    // alone would read as a clean link.
    u32 rc = root->PALAdapterOps.CSMIGetLinkErrors
                 ? root->PALAdapterOps.CSMIGetLinkErrors(static_cast<u8>(adapter), phy % PAL_PHYS_PER_ADAPTER, record)
                 : PAL_NOT_SUPPORTED;
    if (rc == 0)
      vmk_Memcpy(b + kLinkCountersAt, record + (kLinkCountersAt - kPhyAt), kLinkCounterBytes);
    else if (rc != PAL_NOT_SUPPORTED)
      return CSMI_FAILED;
  }
  return CSMI_SUCCESS;
}

u32 sata_signature(u8* b) {
  u32 phy = b[kPhyAt];
  if (phy >= phy_count()) return CSMI_PHY_DOES_NOT_EXIST;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) continue;
    if (!((e->Path[e->ActivePath].CtlrPhyMap >> phy) & 1)) continue;
    if (!(e->DevFlags & PAL_DEVFLAG_DIRECT) || e->PALDeviceType != PAL_DEVICE_SATA) continue;
    vmk_Memcpy(b + kSignatureAt, e->Identity, sizeof e->Identity);
    return e->Identity[0] == 0x34 ? CSMI_SUCCESS : CSMI_NO_SATA_SIGNATURE;
  }
  return CSMI_NO_SATA_DEVICE;
}

}  // namespace

u32 bmic_csmi_pass_thru(logical_request* l) {
  u64 code = short_code(l->block);
  if (code == CSMI_SMP_PASSTHRU) {
    l->block = CSMI_PASS_THRU_SSP_SMP;
    return bmic_CissScsiMapper(l);
  }
  u32 expected = code == CSMI_PHY_INFO         ? kPhyInfoSize
                 : code == CSMI_LINK_ERRORS    ? kLinkErrorsSize
                 : code == CSMI_SATA_SIGNATURE ? kSataSignatureSize
                                               : kHeaderSize;
  u32 requested = l->count;
  if (requested < expected)
    UART_Print("WARNING: CSMI buffer size requested not as large as expected (%u, %u)\n", expected, requested);
  u32 size = requested > expected ? requested : expected;
  u8* b = static_cast<u8*>(bmic_alloc(size));
  // What the host sent, at most its list: the rest of the buffer is zero,
  // and the reply goes back no further than the host's list either.
  bmic_receive(l, b, size);
  u32 rc;
  switch (code) {
    case CSMI_PHY_INFO:
      rc = phy_information(b);
      break;
    case CSMI_SET_PHY_INFO:
      UART_Print("CC_CSMI_SAS_SET_PHY_INFO trapped\n");
      rc = CSMI_SUCCESS;
      break;
    case CSMI_LINK_ERRORS:
      rc = link_errors(b);
      break;
    case CSMI_SSP_PASSTHRU:
      UART_Print("CC_CSMI_SAS_SSP_PASSTHRU not supported in 1st release\n");
      UART_Print("SSP passthru supported as standard SCSI passthru\n");
      rc = CSMI_BAD_CONTROL_CODE;
      break;
    case CSMI_STP_PASSTHRU:
      UART_Print("CC_CSMI_SAS_STP_PASSTHRU not currently supported, may eventually\n");
      rc = CSMI_BAD_CONTROL_CODE;
      break;
    case CSMI_SATA_SIGNATURE:
      rc = sata_signature(b);
      break;
    default:
      UART_Print("Unknown CSMI command: 0x%llx\n", static_cast<unsigned long long>(l->block));
      rc = CSMI_BAD_CONTROL_CODE;
      break;
  }
  put_le32(b + kReturnCode, rc);
  // Never more than the host said its buffer holds (nor than its list).
  bmic_send(l, b, requested < expected ? requested : size);
  bmic_free(b);
  l->Status = 0;
  return 1;
}
