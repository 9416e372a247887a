// The resource record handed to the firmware: the memory the system
// firmware reserved for the controller (found through SMBIOS), the option
// ROM's hand-over areas, the drive adapter's and the cache module's windows.
#include "zk_nrd/zknrd_resources.h"

#include "core/wire.h"
#include "kernel/io.h"
#include "kernel/pci.h"
#include "kernel/printk.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd_accessors.h"
#include "zk_nrd/zknrd_pci.h"

namespace {

// Where the system firmware leaves the SMBIOS entry point.
constexpr u64 kRomBase = 0xF0000;
constexpr u32 kRomMapLength = 0xFFFF;
constexpr u32 kEntryPointLength = 0x1F;
constexpr u32 kEntryTableLength = 0x16;   // u16
constexpr u32 kEntryTableAddress = 0x18;  // u32

// Record 0xE5: a 20-byte header, then 16-byte entries.
constexpr u32 kReservedHeader = 20;
constexpr u32 kReservedEntry = 16;
constexpr u32 kSizeInKiB = 0x80000000u;

// The transfer buffer used when SMBIOS offers none of at least 64 MiB.
constexpr u64 kDefaultXferPhys = 0x40000000;
constexpr u32 kDefaultXferSize = 0x4000000;
constexpr u32 kMinXferSize = 0x4000000;

// The option ROM's hand-over header at the start of the transfer buffer.
constexpr u32 kHandoverMagic = 0xBAD0CAFE;
constexpr u32 kArea1Address = 0x20, kArea1Length = 0x28, kArea1Max = 0x7FFF;
constexpr u32 kArea2Address = 0x40, kArea2Length = 0x48, kArea2Max = 0xFF;
constexpr u64 k4GiB = 0x100000000ull;

// The cache module's memory window as recorded and as mapped.
constexpr u32 kCacheWindowMax = 0x20000000;
constexpr u32 kCacheMappedMax = 0x400000;

constexpr const char* kFunc = "drvr_get_raid_resource_info";

drvr_raid_resource_inf kept;
bool kept_valid;

u64 addr_of(const void* p) { return reinterpret_cast<u64>(p); }

// Offset of the entry point in the mapped ROM area, or -1. An anchor whose
// entry point would run past the mapping is not one.
long find_entry_point(const u8* rom) {
  for (u32 pos = 0; pos + kEntryPointLength <= kRomMapLength; pos += 16)
    if (vmk_Memcmp(rom + pos, "_SM_", 4) == 0) return static_cast<long>(pos);
  return -1;
}

// Copies what the caller asked for out of the structure at table[p]
// (formatted length flen). 1 when served.
int serve(const u8* s, u32 flen, u8 type, const char* signature, void* out, u32 length) {
  if (type == SMBIOS_TYPE_PLATFORM_CAPS) {
    // Only the formatted part belongs to the record; the rest reads 0.
    u32 n = length < flen ? length : flen;
    vmk_Memcpy(out, s, n);
    if (n < length) vmk_Memset(static_cast<u8*>(out) + n, 0, length - n);
    return 1;
  }
  // Entries that lie wholly inside the formatted part.
  size_t siglen = signature ? strlen(signature) : 0;
  if (siglen > 4) siglen = 4;
  if (!siglen) return 0;
  for (u32 off = kReservedHeader; off + kReservedEntry <= flen; off += kReservedEntry) {
    if (vmk_Memcmp(s + off, signature, siglen) != 0) continue;
    vmk_Memcpy(out, s + off, length < kReservedEntry ? length : kReservedEntry);
    return 1;
  }
  return 0;
}

// Walks the structure table to the first structure of the type. Every read
// stays inside the table: a structure whose formatted part or string set
// does not end inside it ends the walk.
int walk_table(const u8* table, u32 len, u8 type, const char* signature, void* out, u32 length) {
  u32 p = 0;
  while (p + 4 <= len) {
    u32 flen = table[p + 1];
    if (flen < 4 || flen > len - p) return 0;
    if (table[p] == type) return serve(table + p, flen, type, signature, out, length);
    u32 q = p + flen;
    while (q + 1 < len && (table[q] != 0 || table[q + 1] != 0)) ++q;
    if (q + 1 >= len) return 0;
    p = q + 2;
  }
  return 0;
}

void set_region(drvr_raid_resource_inf* out, void* virt, u32 size, u64 phys, u32 type) {
  drvr_region& r = out->regions[out->region_count++];
  r.virt = addr_of(virt);
  r.size = size;
  r.phys = phys;
  r.type = type;
}

// The option ROM's two hand-over areas, when the transfer buffer carries
// its header.
void map_handover_areas(drvr_raid_resource_inf* out, const u8* xfer) {
  if (get_le32(xfer) != kHandoverMagic) return;
  u64 phys = get_le64(xfer + kArea1Address);
  u32 len = get_le32(xfer + kArea1Length);
  if (len >= 1 && len <= kArea1Max && phys && phys < k4GiB) {
    void* v = ioremap(phys, len);
    if (v) set_region(out, v, len, phys, DRVR_REGION_HANDOVER_1);
  }
  phys = get_le64(xfer + kArea2Address);
  len = get_le32(xfer + kArea2Length);
  if (len >= 1 && len <= kArea2Max && phys && phys < k4GiB) {
    void* v = __ioremap(phys, len, _PAGE_PCD | _PAGE_PWT | _PAGE_NX);
    if (v) set_region(out, v, len, phys, DRVR_REGION_HANDOVER_2);
  }
}

// The cache module's memory window (resource 0). False when its base
// address is invalid: the record is then not kept.
bool record_cache_window(drvr_raid_resource_inf* out) {
  struct pci_dev* pdev = cache_pdev;
  if (!pdev) return true;
  u64 base;
  switch (pci_resource_flags(pdev, 0) & PCI_BASE_ADDRESS_MEM_TYPE_MASK) {
    case PCI_BASE_ADDRESS_MEM_TYPE_64:
      printk("zknrd: Write Cache: 64bit memory BAR\n");
      base = pci_resource_start(pdev, 0);
      break;
    case 0x0:
    case 0x2:
      printk("zknrd: Write Cache: 32bit memory BAR\n");
      base = (pci_resource_start(pdev, 1) << 32) | (pci_resource_start(pdev, 0) & 0xFFFFFFFFull);
      break;
    default:
      printk("zknrd: base address is invalid\n");
      return false;
  }
  u64 end = pci_resource_end(pdev, 0);
  u32 length = (base == 0 && end == 0) ? 0 : static_cast<u32>(end - base + 1);
  u32 mapped = length < kCacheMappedMax ? length : kCacheMappedMax;
  void* v = mapped ? ioremap_nocache(base, mapped) : nullptr;
  if (!v) {
    // Without the mapping the window is not handed over at all.
    printk("zknrd: %s: Could not ioremap write cache, deactivating.\n", kFunc);
    found_cache_adapter = 0;
  } else {
    out->cache_window_length = length < kCacheWindowMax ? length : kCacheWindowMax;
    out->cache_window_base = base;
    out->cache_window_mapped_length = mapped;
    out->cache_window_mapping = addr_of(v);
    ZkDebugPrint(0, "%s: setting cache_hba_number to %d, mem_virt_addr is 0x%p AFTER finding cache adapter h=%p\n",
                 kFunc, static_cast<int>(get_cache_hba_number()), v,
                 static_cast<void*>(get_cache_h_ptr()));
  }
  out->cache_reg_window = addr_of(get_cache_vaddr());
  zknrd_fill_out_pci_config_space(get_cache_h_ptr(), out->cache_config_space);
  if (found_cache_adapter && zknrd_smbios_check_cache_module_support() == 1) out->flags |= DRVR_FLAG_CACHE_MODULE;
  return true;
}

}  // namespace

int get_SMBIOS_record(u8 type, const char* signature, void* out, u32 length) {
  if (type != SMBIOS_TYPE_PLATFORM_CAPS && type != SMBIOS_TYPE_RESERVED_MEMORY) return 0;
  auto* rom = static_cast<u8*>(ioremap(kRomBase, kRomMapLength));
  if (!rom) {
    printk("Could not ioremap memeory region for ROM\n");
    return 0;
  }
  long ep = find_entry_point(rom);
  if (ep < 0) {
    printk("Counld not find SMBIOS pointer in memory\n");
    iounmap(rom);
    return 0;
  }
  u16 len = get_le16(rom + ep + kEntryTableLength);
  u32 addr = get_le32(rom + ep + kEntryTableAddress);
  auto* table = len ? static_cast<u8*>(ioremap(addr, len)) : nullptr;
  if (!table) {
    printk("Could not get start of smbios\n");
    iounmap(rom);
    return 0;
  }
  int found = walk_table(table, len, type, signature, out, length);
  iounmap(table);
  iounmap(rom);
  return found;
}

u32 zknrd_smbios_check_cache_module_support(void) {
  u8 record[20];
  if (!get_SMBIOS_record(SMBIOS_TYPE_PLATFORM_CAPS, nullptr, record, sizeof record)) return 0;
  return (get_le32(record + 16) >> 3) & 1;
}

u64 zknrd_smbios_get_raid_resources(const char* signature, u32* length) {
  u8 entry[kReservedEntry];
  if (!get_SMBIOS_record(SMBIOS_TYPE_RESERVED_MEMORY, signature, entry, sizeof entry)) return 0;
  u64 phys = get_le64(entry + 4);
  u32 size = get_le32(entry + 12);
  if (size & kSizeInKiB) {
    size <<= 10;
    // A KiB count of 4 GiB or more does not fit: a size that wraps to 0
    // names no memory.
    if (!size) return 0;
  }
  // An area at physical 0 is no area: it would overlay the low memory.
  if (!phys) return 0;
  *length = size;
  return phys;
}

void drvr_get_raid_resource_info(drvr_raid_resource_inf* out) {
  if (kept_valid) {
    vmk_Memcpy(out, &kept, sizeof kept);
    return;
  }

  u32 rac_len = 0, xfb_len = 0;
  u64 rac_phys = zknrd_smbios_get_raid_resources("$RAC", &rac_len);
  u64 xfb_phys = zknrd_smbios_get_raid_resources("$XFB", &xfb_len);
  if (!xfb_phys) printk("xfer buffer is not available!!!\n");

  vmk_Memset(out, 0, sizeof *out);
  out->adapter_count = 1;
  drvr_adapter_resources& a = out->adapters[0];
  a.bar_count = 1;
  a.board_id = get_disk_board_id();
  a.reg_window = a.bar_virt[0] = addr_of(get_disk_vaddr());
  a.bar_phys[0] = get_disk_paddr();
  zknrd_fill_out_pci_config_space(get_disk_h_ptr(), a.config_space);

  // Region 0: the transfer buffer.
  u64 xfer_phys = kDefaultXferPhys;
  u32 xfer_size = kDefaultXferSize;
  if (xfb_phys && xfb_len >= kMinXferSize) {
    xfer_phys = xfb_phys;
    xfer_size = xfb_len;
    ZkDebugPrint(0, "%s: mem_phys_addr is 0x%llx after setting to locxfb of 0x%llx\n", __func__,
                 static_cast<unsigned long long>(xfer_phys), static_cast<unsigned long long>(xfb_phys));
  }
  auto* xfer = static_cast<u8*>(ioremap(xfer_phys, xfer_size));
  if (!xfer) {
    // Without it the firmware has no shared or transfer memory: hand over
    // no regions (the bring-up then stops) and keep nothing.
    printk("zknrd: %s: Could not ioremap the transfer buffer at 0x%llx (%u bytes)\n", __func__,
           static_cast<unsigned long long>(xfer_phys), xfer_size);
    return;
  }
  set_region(out, xfer, xfer_size, xfer_phys, DRVR_REGION_MEMORY);

  // Region 1: the RAID cache area.
  if (!rac_phys) {
    out->flags |= DRVR_FLAG_NO_RAC;
  } else if (rac_len) {
    void* rac = ioremap(rac_phys, rac_len);
    if (rac) {
      set_region(out, rac, rac_len, rac_phys, DRVR_REGION_MEMORY);
    } else {
      printk("zknrd: %s: Could not ioremap the RAID cache area at 0x%llx\n", __func__,
             static_cast<unsigned long long>(rac_phys));
      out->flags |= DRVR_FLAG_NO_RAC;
    }
  }

  map_handover_areas(out, xfer);

  if (found_cache_adapter && !record_cache_window(out)) return;

  vmk_Memcpy(&kept, out, sizeof kept);
  kept_valid = true;

  u32 vectors = get_disk_num_msix_vectors();
  if (vectors > 1) {
    a.msix_vectors = static_cast<u8>(vectors);
    printk("zknrd: using %d msix vectors\n", static_cast<int>(vectors));
  } else {
    a.msix_vectors = 0;
  }
}
