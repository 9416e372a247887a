// The controller's PCI identity and link as the firmware sees them: read
// from the host driver's copies of the configuration spaces of the
// controller and of the second device (the cache module), never from the
// devices themselves; callable in any context.
#pragma once

#include "kernel/types.h"

// The registers of a PCI Express capability that the record keeps.
struct hal_pcie_regs {
  u32 device_capabilities;
  u16 device_control, device_status;
  u32 link_capabilities;
  u16 link_control, link_status;
  u16 link_status2;  // bit 0: the link's de-emphasis is -3.5 dB
};

struct hal_bridge_info {
  u16 vendor_id, device_id, command, status;
  u8 revision_id;
  u8 class_code[3];
  u16 subsystem_vendor_id, subsystem_id;
  // The controller's power-management capability (id 1).
  u8 pm_cap_id;
  u16 pm_capabilities, pm_control_status;
  u8 pm_data;
  // The controller's PCI Express capability (id 0x10).
  u16 pcie_cap_id, pcie_capabilities;
  hal_pcie_regs pcie;
  // The second device's PCI Express capability.
  hal_pcie_regs dev2_pcie;
};

constexpr u8 PCI_CAP_POWER_MANAGEMENT = 0x01;
constexpr u8 PCI_CAP_EXPRESS = 0x10;

extern u32 cached_subsys_id;   // 0xFFFF until read
extern u32 cached_device_id;
extern u32 pci_speed;
extern u32 pci_de_emphasis;

// Fills the record; a capability that is missing leaves its fields 0. 0.
int HAL_API_Bridge_GetInfo(hal_bridge_info* info);
// The record as the console and the diagnostics lay it out: 60 bytes,
// little-endian, each field at its natural alignment and in the order
// above, the controller's PCI Express registers then the second device's
// (neither with its link status 2), no padding after the last.
constexpr u32 HAL_BRIDGE_RECORD_BYTES = 60;
void hal_bridge_record(const hal_bridge_info& info, u8* record);
// Subsystem id << 16 | subsystem vendor id, read once and then kept.
u32 GetPCISubsystemID(void);
// Device id << 16 | vendor id, read once and then kept.
u32 GetPCIDeviceID(void);
void SetInitPCIParams(u32 speed, u32 de_emphasis);
// 0 and the two settings, or all ones while no speed was stored.
int GetInitPCIParams(u32* speed, u32* de_emphasis);
// PCIe errors: each set bit is reported; a fatal one stops the firmware
// with lockup 18 and the link-layer status as detail.
void HAL_CO_Bridge_Error(u32 fatal, u32 ll_status, u32 tl_status);
