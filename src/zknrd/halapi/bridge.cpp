// The bridge queries: the controller's PCI identity and link, and the
// reporting of PCIe errors.
#include "halapi/bridge.h"

#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"

// Answers queries from saved copies of configuration space: the capability walk finds the
// power-management and PCIe blocks, HAL_API_Bridge_GetInfo decodes them into a hal_bridge_info,
// and hal_bridge_record packs that into bytes. The two ID getters decode on first use and keep the
// result here, with 0xFFFF meaning not read yet. The start-up link parameters are just stored and
// handed back, and PCIe errors are turned into alerts, with a lockup when fatal.
u32 cached_subsys_id = 0xFFFF;
u32 cached_device_id = 0xFFFF;
u32 pci_speed;
u32 pci_de_emphasis;

namespace {

constexpr u32 kConfigSize = 256;
constexpr u32 kCapabilityPointer = 0x34;
constexpr u16 kStatusCapabilityList = 0x10;
// A capability list longer than this is damaged (a loop): the walk stops.
constexpr u32 kMaxCapabilities = 48;

// The offset of a capability in a configuration-space copy, or 0.
u32 find_capability(const u8* c, u8 id) {
  if (!(get_le16(c + 0x06) & kStatusCapabilityList)) return 0;
  u32 at = c[kCapabilityPointer] & 0xFC;
  for (u32 hops = 0; at && at + 0x14 <= kConfigSize && hops < kMaxCapabilities; ++hops) {
    if (c[at] == id) return at;
    at = c[at + 1] & 0xFC;
  }
  return 0;
}

// The braces fill hal_pcie_regs by position, so their order must follow its fields. The register
// at 0x32 is read only if it lies inside the copy: a capability at 0xCC still fits, one at 0xD0
// yields 0.
hal_pcie_regs read_pcie(const u8* c, u32 at) {
  const u8* r = c + at;
  auto u16_at = [r](u32 offset) { return static_cast<u16>(get_le16(r + offset)); };
  return {get_le32(r + 4), u16_at(8),    u16_at(0x0A), get_le32(r + 0x0C),
          u16_at(0x10),    u16_at(0x12), at + 0x34 <= kConfigSize ? u16_at(0x32) : u16{0}};
}

}  // namespace

int HAL_API_Bridge_GetInfo(hal_bridge_info* info) {
  // Capabilities that are not found leave their fields zero, and the result is still 0.
  vmk_Memset(info, 0, sizeof *info);
  const u8* c = raid_resource_inf.adapters[0].config_space;
  info->vendor_id = get_le16(c);
  info->device_id = get_le16(c + 0x02);
  info->command = get_le16(c + 0x04);
  info->status = get_le16(c + 0x06);
  info->revision_id = c[0x08];
  for (u32 i = 0; i < 3; ++i) info->class_code[i] = c[0x09 + i];
  info->subsystem_vendor_id = get_le16(c + 0x2C);
  info->subsystem_id = get_le16(c + 0x2E);
  if (u32 pm = find_capability(c, PCI_CAP_POWER_MANAGEMENT)) {
    info->pm_cap_id = c[pm];
    info->pm_capabilities = get_le16(c + pm + 2);
    info->pm_control_status = get_le16(c + pm + 4);
    info->pm_data = c[pm + 7];
  }
  if (u32 ex = find_capability(c, PCI_CAP_EXPRESS)) {
    info->pcie_cap_id = c[ex];
    info->pcie_capabilities = get_le16(c + ex + 2);
    info->pcie = read_pcie(c, ex);
  }
  const u8* c2 = raid_resource_inf.cache_config_space;
  if (u32 ex = find_capability(c2, PCI_CAP_EXPRESS)) info->dev2_pcie = read_pcie(c2, ex);
  return 0;
}

// Each PCIe block takes 16 bytes, so the two at 28 and 44 end at byte 60. Bytes 17 and 23 are gaps
// that stay zero from the memset, and the register read at 0x32 is not stored.
void hal_bridge_record(const hal_bridge_info& info, u8* record) {
  vmk_Memset(record, 0, HAL_BRIDGE_RECORD_BYTES);
  auto put16 = [record](u32 at, u32 v) { put_le16(record + at, v); };
  auto put32 = [record](u32 at, u32 v) { put_le32(record + at, v); };
  auto put_pcie = [&](u32 at, const hal_pcie_regs& r) {
    put32(at, r.device_capabilities);
    put16(at + 4, r.device_control);
    put16(at + 6, r.device_status);
    put32(at + 8, r.link_capabilities);
    put16(at + 12, r.link_control);
    put16(at + 14, r.link_status);
  };
  put16(0, info.vendor_id);
  put16(2, info.device_id);
  put16(4, info.command);
  put16(6, info.status);
  record[8] = info.revision_id;
  for (u32 i = 0; i < 3; ++i) record[9 + i] = info.class_code[i];
  put16(12, info.subsystem_vendor_id);
  put16(14, info.subsystem_id);
  record[16] = info.pm_cap_id;
  put16(18, info.pm_capabilities);
  put16(20, info.pm_control_status);
  record[22] = info.pm_data;
  put16(24, info.pcie_cap_id);
  put16(26, info.pcie_capabilities);
  put_pcie(28, info.pcie);
  put_pcie(44, info.dev2_pcie);
}

u32 GetPCISubsystemID(void) {
  if (cached_subsys_id == 0xFFFF) {
    hal_bridge_info info;
    HAL_API_Bridge_GetInfo(&info);
    // Device half on top: ID 0x1234 with vendor 0xABCD gives 0x1234ABCD.
    cached_subsys_id = (static_cast<u32>(info.subsystem_id) << 16) | info.subsystem_vendor_id;
  }
  return cached_subsys_id;
}

u32 GetPCIDeviceID(void) {
  if (cached_device_id == 0xFFFF) {
    hal_bridge_info info;
    HAL_API_Bridge_GetInfo(&info);
    cached_device_id = (static_cast<u32>(info.device_id) << 16) | info.vendor_id;
  }
  return cached_device_id;
}

void SetInitPCIParams(u32 speed, u32 de_emphasis) {
  pci_speed = speed;
  pci_de_emphasis = de_emphasis;
}

int GetInitPCIParams(u32* speed, u32* de_emphasis) {
  // A speed of 0 counts as not set; both outputs are then left untouched.
  if (!pci_speed) return -1;
  *speed = pci_speed;
  *de_emphasis = pci_de_emphasis;
  return 0;
}

void HAL_CO_Bridge_Error(u32 fatal, u32 ll_status, u32 tl_status) {
  struct bit_text {
    u32 bit;
    const char* text;
  };
  static const bit_text kTransaction[] = {
      {0x40000, "PCIe Error: Malformed TLP\n"},          {0x20000, "PCIe Error: Receiver overflow\n"},
      {0x10000, "PCIe Error: Unexpected completion\n"},  {0x8000, "PCIe Error: Completer abort received\n"},
      {0x4000, "PCIe Error: Completion timeout\n"},      {0x1000, "PCIe Error: Poisoned TLP received\n"},
      {0x100000, "PCIe Error: Unsupported request received\n"},
  };
  static const bit_text kLink[] = {
      {0x10, "PCIe Error: Data link protocol error\n"}, {0x100, "PCIe Error: Replay num rollover\n"},
      {0x1000, "PCIe Error: Replay timer timeout\n"},   {0x40, "PCIe Error: Bad TLP\n"},
      {0x80, "PCIe Error: BAD DLLP\n"},
  };
  // Bits are tested independently, so one call can raise several alerts: a tl_status of 0x5000
  // reports the completion timeout, then the poisoned TLP.
  for (const auto& b : kTransaction)
    if (tl_status & b.bit) sob_alert("%s", b.text);
  for (const auto& b : kLink)
    if (ll_status & b.bit) sob_alert("%s", b.text);
  // The raw values also show bits that have no text in the tables.
  UART_Print("ll_status: 0x%08X   tl_status:0x%08X\n", ll_status, tl_status);
  // Comes last so that the alerts and raw status are issued before the lockup, which is given only
  // ll_status.
  if (fatal) lockup_at(__func__, "halapi/bridge", 1207, HAL_PCI_ERROR, ll_status);
}
