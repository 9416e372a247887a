// The SAS transport functions: the transport class asks for the SAS address
// of the initiator (the controller) and of each target; the addresses are
// gathered at every scan from the extended physical report and the
// controller's subsystem information. The other operations do nothing.
#include "core/wire.h"
#include "kernel/errno.h"
#include "kernel/printk.h"
#include "zk_nrd/zknrd_scan.h"

// Keeps a table of SAS addresses per controller and answers the SAS transport class from it.
// zknrd_set_sas_info sends two commands to the controller and writes the answers into these two
// arrays; the initiator and target callbacks later only look them up and send no command
// themselves. Both arrays are indexed by h->ctlr, so each user checks it against MAX_CTLR first.
// An entry reads 0 until a scan has filled it.
u64 sas_ctlr_ids[MAX_CTLR];
u64 sas_target_ids[MAX_CTLR][ZKNRD_SAS_TARGETS];

namespace {

constexpr u8 kSasControllerAddress[8] = {};
constexpr u8 kReportPhysical = 0xC3;
constexpr u8 kSenseSubsystemInfo = 0x66;
constexpr u8 kExtendedFormat = 2;  // CDB byte 1: 24-byte entries with SAS addresses
constexpr u32 kExtEntryLength = 24;
constexpr u32 kMaxPhysicalLuns = 1024;
constexpr u8 kSasDeviceType = 7;
constexpr u32 kControllerSasOffset = 36;

int zknrd_get_linkerrors(struct sas_phy*) { return 0; }
// Reports success without writing the identifier, so the caller's variable keeps whatever it held.
int zknrd_get_enclosure_identifier(struct sas_rphy*, u64*) { return 0; }
int zknrd_get_bay_identifier(struct sas_rphy*) { return 0; }
int zknrd_phy_reset(struct sas_phy*, int) { return 0; }

}  // namespace

// The initialisers are positional: their order must follow the field order of
// sas_function_template.
struct sas_function_template zknrd_transport_functions = {
    zknrd_get_linkerrors,      zknrd_get_enclosure_identifier,     zknrd_get_bay_identifier,
    zknrd_phy_reset,           zknrd_get_initiator_sas_identifier, zknrd_get_target_sas_identifier,
};

// Zero and all ones count as no address. Every such caller gets the same default, so several
// targets can end up with equal addresses.
u64 zknrd_verify_sas_wwid(u64 wwid) {
  if (wwid != 0 && wwid != ~0ull) return wwid;
  printk("<4>zknrd: %s: controller did not provide legitimate SAS WWID. Using default ID 0x%llx.\n",
         "zknrd_verify_sas_wwid", static_cast<unsigned long long>(ZKNRD_DEFAULT_SAS_WWID));
  return ZKNRD_DEFAULT_SAS_WWID;
}

int zknrd_get_initiator_sas_identifier(struct Scsi_Host* shost, u64* sas_address) {
  auto* h = shost ? reinterpret_cast<ctlr_info*>(shost->hostdata[0]) : nullptr;
  if (!h) {
    printk("<6>zknrd: zknrd_get_sas_initiator_identifier: No controller info pointer for host_no %d\n",
           shost ? static_cast<int>(shost->host_no) : -1);
    return -EINVAL;
  }
  if (h->ctlr >= MAX_CTLR) {
    printk("<6>zknrd: zknrd_get_sas_initiator_identifier: Too many controllers.\n");
    return -EINVAL;
  }
  *sas_address = sas_ctlr_ids[h->ctlr];
  return SUCCESS;
}

int zknrd_get_target_sas_identifier(struct scsi_target* starget, u64* sas_address) {
  // Climbs the parent chain from the target's device to the SCSI host's embedded device, from
  // which container_of recovers the host. A chain that ends without a host leaves shost null and
  // is refused below.
  struct device* dev = starget ? &starget->dev : nullptr;
  while (dev && !scsi_is_host_device(dev)) dev = dev->parent;
  struct Scsi_Host* shost = dev ? container_of(dev, struct Scsi_Host, shost_gendev) : nullptr;
  auto* h = shost ? reinterpret_cast<ctlr_info*>(shost->hostdata[0]) : nullptr;
  if (!h) {
    printk("<6>zknrd: zknrd_get_sas_target_identifier: No controller info pointer for target.\n");
    return -EINVAL;
  }
  if (h->ctlr >= MAX_CTLR) {
    printk("<6>zknrd: zknrd_get_sas_target_identifier: Too many controllers (%d). \n", h->ctlr);
    return -EINVAL;
  }
  // The table has a place for targets 0-15 only.
  if (starget->id >= ZKNRD_SAS_TARGETS) {
    printk("<6>zknrd: zknrd_get_sas_target_identifier: No SAS address for target %u.\n", starget->id);
    return -EINVAL;
  }
  *sas_address = sas_target_ids[h->ctlr][starget->id];
  return SUCCESS;
}

// Returns 0 when both commands succeeded, else -1. A failure does not roll back: target addresses
// stored before it stay in the table.
int zknrd_set_sas_info(ctlr_info* h, u32 report_length, u8* report, u8* info) {
  if (h->ctlr >= MAX_CTLR || report_length < 8) return -1;
  if (zknrd_internal_command(h, kReportPhysical, kSasControllerAddress, report, report_length, 0, CISS_TYPE_COMMAND, 1,
                             kExtendedFormat, ZKNRD_SCAN_COMMAND_MS) != 0) {
    printk("<3>zknrd:%d: set_sas_info: Failed report physical.\n", h->ctlr);
    return -1;
  }
  u8 format = report[4] & 0x0F;
  if (format == 1)
    printk("zknrd: %s: buf contains 16-byte phys node identifiers.\n", "zknrd_do_report_ext_phys_luns");
  else if (format == 2)
    printk("zknrd: %s: buf contains 8-byte SAS WWID identifiers.\n", "zknrd_do_report_ext_phys_luns");

  // The report's first four bytes hold the length of the entry list in bytes: 240 gives 10
  // entries.
  u32 entries = get_be32(report) / kExtEntryLength;
  if (entries > kMaxPhysicalLuns) {
    printk("<3>zknrd%d: set_sas_info: %u physical LUNs exceed the limit of %u; %u ignored.\n", h->ctlr, entries,
           kMaxPhysicalLuns, entries - kMaxPhysicalLuns);
    entries = kMaxPhysicalLuns;
  }
  // Never more than the buffer holds.
  u32 fits = (report_length - 8) / kExtEntryLength;
  // The length check at the top keeps the subtraction from wrapping. A 1024-byte buffer holds
  // (1024 - 8) / 24 = 42 entries, whatever count the controller claims.
  if (entries > fits) entries = fits;

  for (u32 i = 0; i < entries; ++i) {
    const u8* e = report + 8 + i * kExtEntryLength;
    if (e[16] != kSasDeviceType) continue;
    // The low six bits give 0 to 63, more than the table holds, hence the check before the store.
    int target = e[3] & 0x3F;
    if (target >= ZKNRD_SAS_TARGETS) {
      printk("<3>zknrd%d: set_sas_info: sas target %d exceeds max paths=%d\n", h->ctlr, target, ZKNRD_SAS_TARGETS);
      return -1;
    }
    sas_target_ids[h->ctlr][target] = zknrd_verify_sas_wwid(get_be64(e + 8));
  }

  if (zknrd_internal_command(h, kSenseSubsystemInfo, kSasControllerAddress, info, ZKNRD_SUBSYSTEM_INFO_LENGTH, 0,
                             CISS_TYPE_COMMAND, 1, -1, ZKNRD_SCAN_COMMAND_MS) != 0) {
    printk("<3>zknrd%d: sense subsystem info failed.\n", h->ctlr);
    return -1;
  }
  u64 controller = zknrd_verify_sas_wwid(get_be64(info + kControllerSasOffset));
  sas_ctlr_ids[h->ctlr] = controller;
  // Must follow the loop, since it replaces anything stored for target 0. Clearing the top byte
  // keeps this address distinct from the initiator's when that byte is set: 0x5000000000000012
  // becomes 0x12.
  sas_target_ids[h->ctlr][0] = controller & 0x00FFFFFFFFFFFFFFull;
  return 0;
}
