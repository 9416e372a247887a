// The SAS adapter's configuration pages: the two senders of configuration
// requests, how their replies are filed, and the pass over the pages that
// bring-up, enable and reset recovery run (identity, mapping mode, GPIO and
// I2C wiring, the adapter's own SAS address, the two pages written, and the
// headers of the extended pages used later).
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"

namespace {

constexpr u32 kStepPolls = 20000;
constexpr u32 kPageHeaderSgeOffset = 44;  // a zero-length element points into the frame
constexpr u32 kMfg6Entries = 16;
constexpr u32 kMfg6EntrySize = 8;
constexpr u8 kMfg6I2CResetFunction = 3;
constexpr u32 kMfg240Bytes = 60;

void fill_sge(u8* f, u32 offset, u8 flags, u32 length, u64 address) {
  put_le32(f + offset, static_cast<u32>(flags) << MPI_SGE_FLAGS_SHIFT | (length & 0xFFFFFF));
  put_le64(f + offset + 4, address);
}

void post_config(LsiAdapterExtension* x, u16 smid) {
  PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
}

u8 sge_flags(u8 action) {
  bool write = action == MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT || action == MPI_CONFIG_ACTION_PAGE_WRITE_NVRAM;
  return static_cast<u8>(MPI_SGE_SINGLE_ELEMENT | (write ? MPI_SGE_FLAGS_HOST_TO_IOC : 0));
}

u32 ext_slot(u8 ext_type, u8 number) {
  switch (ext_type) {
    case MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT:
      if (number <= 1) return LSI_EXT_SAS_IO_UNIT_0 + number;
      break;
    case MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE:
      if (number <= 1) return LSI_EXT_SAS_DEVICE_0 + number;
      break;
    case MPI_CONFIG_EXTPAGETYPE_SAS_PHY:
      if (number <= 1) return LSI_EXT_SAS_PHY_0 + number;
      break;
    case MPI_CONFIG_EXTPAGETYPE_ENCLOSURE:
      return LSI_EXT_ENCLOSURE_0;
    default:
      break;
  }
  return LSI_EXT_OTHER;
}

// One step of the pass: posts with `send`, then polls the DPC until a
// configuration reply has been filed. False on a time-out.
template <typename Send>
bool step(LsiAdapterExtension* x, Send send) {
  u32 before = x->config_replies;
  if (send()) return false;
  for (u32 i = 0; i < kStepPolls; ++i) {
    PollLSIshimDPC(x, 0);
    if (x->config_replies != before) return true;
    PAL_API_StallExecution(500);
  }
  return false;
}

// A buffer of `bytes` from the pool: the kept one of `slot` (carved on the
// first pass), or the pool's free area. Null when the pool cannot hold it.
u8* page_buffer(LsiAdapterExtension* x, int slot, u32 bytes) {
  u32 used = x->config_pool_used;
  if (slot >= 0 && x->page_buffer[slot]) return x->page_buffer[slot];
  bytes = (bytes + 7) & ~7u;
  if (used + bytes > LSI_CONFIG_POOL_BYTES) return nullptr;
  u8* b = x->config_pool + used;
  if (slot >= 0) {
    x->page_buffer[slot] = b;
    x->config_pool_used = used + bytes;
  }
  vmk_Memset(b, 0, bytes);
  return b;
}

bool header_of(LsiAdapterExtension* x, u8 type, u8 number) {
  mpi_config_page_header h{0, 0, number, type};
  return step(x, [&] { return SendConfigPageMessage(x, MPI_CONFIG_ACTION_PAGE_HEADER, &h, 0, nullptr); }) &&
         x->last_config_status == MPI_IOCSTATUS_SUCCESS;
}

// Reads the page whose header was just returned into `buffer`.
bool read_with(LsiAdapterExtension* x, u8 action, u8* buffer) {
  mpi_config_page_header h = x->last_header;
  return buffer && step(x, [&] { return SendConfigPageMessage(x, action, &h, 0, buffer); });
}

// PAGE_HEADER, then a read into a kept buffer (slot) or the free area.
u8* read_page(LsiAdapterExtension* x, u8 type, u8 number, u8 action, int slot, bool* stop) {
  if (!header_of(x, type, number)) {
    *stop = x->last_config_status == MPI_IOCSTATUS_SUCCESS;  // a time-out ends the pass
    return nullptr;
  }
  u8* b = page_buffer(x, slot, x->last_header.PageLength * 4u);
  if (!b) {
    *stop = true;
    return nullptr;
  }
  if (!read_with(x, action, b)) {
    *stop = true;
    return nullptr;
  }
  return b;
}

}  // namespace

u32 SendConfigPageMessage(LsiAdapterExtension* x, u8 action, const mpi_config_page_header* header, u32 address,
                          void* buffer) {
  u16 smid = ReservedSmid(x, header == &x->io_unit3_header ? LSI_SMID_I2C : LSI_SMID_CONFIG);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, 48);
  f[0] = action;
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_CONFIG;
  f[20] = header->PageVersion;
  f[21] = header->PageLength;
  f[22] = header->PageNumber;
  f[23] = header->PageType;
  put_le32(f + 24, address);
  if (action == MPI_CONFIG_ACTION_PAGE_HEADER || !buffer)
    fill_sge(f, 28, MPI_SGE_SINGLE_ELEMENT, 0, PAL_API_VirtToPhys(f + kPageHeaderSgeOffset));
  else
    fill_sge(f, 28, sge_flags(action), header->PageLength * 4u, PAL_API_VirtToPhys(buffer));
  post_config(x, smid);
  return 0;
}

u32 SendExtendedConfigPageMessage(LsiAdapterExtension* x, u8 action, const mpi_ext_page_header* header,
                                  u32 address, void* buffer) {
  u32 which = LSI_SMID_CONFIG;
  if (header == &x->ext_header[LSI_EXT_SAS_DEVICE_0] || header == &x->ext_header[LSI_EXT_SAS_DEVICE_1])
    which = LSI_SMID_TOPOLOGY;
  else if (header == &x->ext_header[LSI_EXT_SAS_PHY_1])
    which = LSI_SMID_EVENT;
  u16 smid = ReservedSmid(x, which);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, 48);
  f[0] = action;
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_CONFIG;
  put_le16(f + 4, header->ExtPageLength);
  f[6] = header->ExtPageType;
  f[20] = header->PageVersion;
  f[22] = header->PageNumber;
  f[23] = MPI_CONFIG_PAGETYPE_EXTENDED;
  put_le32(f + 24, address);
  if (action == MPI_CONFIG_ACTION_PAGE_HEADER || !buffer)
    fill_sge(f, 28, MPI_SGE_SINGLE_ELEMENT, 0, PAL_API_VirtToPhys(f + kPageHeaderSgeOffset));
  else
    fill_sge(f, 28, sge_flags(action), header->ExtPageLength * 4u, PAL_API_VirtToPhys(buffer));
  post_config(x, smid);
  return 0;
}

void FileConfigReply(LsiAdapterExtension* x, const u8* reply, u16 smid) {
  x->last_config_status = static_cast<u16>(get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK);
  ++x->config_replies;
  // A link-error read (SAS PHY page 1) waits for its reply.
  if (smid == ReservedSmid(x, LSI_SMID_EVENT) && x->waiting_task[LSI_WAIT_LINK] != 0xFFFFFFFFu) {
    x->phy1_status = x->last_config_status;
    ResumeWaitingTask(x, LSI_WAIT_LINK, "PAL Shim Link Errors thread resume ISR failed - task 0x%x\n");
    return;
  }
  // So does a GPIO read-modify-write (IO Unit page 3).
  if (smid == ReservedSmid(x, LSI_SMID_I2C) && !x->config_pass && x->waiting_task[LSI_WAIT_I2C] != 0xFFFFFFFFu) {
    x->gpio_status = x->last_config_status;
    ResumeWaitingTask(x, LSI_WAIT_I2C, "PAL Shim I2C thread resume ISR failed - task 0x%x\n");
    return;
  }
  u8 action = reply[0];
  const u8* h = reply + MPI_CONFIG_REPLY_HEADER;
  bool extended = (h[3] & MPI_CONFIG_PAGETYPE_MASK) == MPI_CONFIG_PAGETYPE_EXTENDED;
  mpi_config_page_header header{h[0], h[1], h[2], h[3]};
  if (!extended || action != MPI_CONFIG_ACTION_PAGE_HEADER) {
    x->last_header = header;
  } else {
    mpi_ext_page_header& e = x->ext_header[ext_slot(reply[6], h[2])];
    e.PageVersion = h[0];
    e.PageNumber = h[2];
    e.PageType = h[3];
    e.ExtPageLength = get_le16(reply + 4);
    e.ExtPageType = reply[6];
  }
  if (x->config_pass) {
    if (action == MPI_CONFIG_ACTION_PAGE_HEADER) x->last_header = header;
    return;
  }
}

void ReadAndSetSASPages(LsiAdapterExtension* x, u32) {
  x->config_pass = 1;
  bool stop = false;
  u8* p;
  do {
    // 1-3. Identity, slot and mapping.
    if ((p = read_page(x, MPI_CONFIG_PAGETYPE_IOC, 0, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, -1, &stop))) {
      x->pci_device_id = get_le16(p + 14);
      x->pci_revision = p[16];
      x->subsystem_vendor_id = get_le16(p + 24);
      x->subsystem_id = get_le16(p + 26);
    }
    if (stop) break;
    if ((p = read_page(x, MPI_CONFIG_PAGETYPE_IOC, 1, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, -1, &stop)))
      x->pci_slot = p[13];
    if (stop) break;
    if ((p = read_page(x, MPI_CONFIG_PAGETYPE_IOC, 8, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, -1, &stop))) {
      x->devs_per_enclosure = p[4];
      x->ioc8_flags = get_le16(p + 12);
      x->ir_volume_mapping_flags = get_le16(p + 16);
      if (!x->persistent_entries) x->persistent_entries = get_le16(p + 8);
      x->direct_slots = 8;
      x->reserve_target0 = (x->ioc8_flags & 0x10) ? 1 : 0;
    }
    if (stop) break;

    // 4. Task-set-full handling, when the IOC offers it.
    if (x->capabilities & MPI_IOCFACTS_CAPABILITY_TASK_SET_FULL_HANDLING) {
      if ((p = read_page(x, MPI_CONFIG_PAGETYPE_IO_UNIT, 1, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, -1, &stop))) {
        put_le32(p + 4, get_le32(p + 4) & ~static_cast<u32>(MPI_IOUNITPAGE1_DISABLE_TASK_SET_FULL_HANDLING));
        if (!read_with(x, MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT, p)) stop = true;
      }
      if (stop) break;
    }

    // 5. The GPIO page's header and buffer.
    if (!header_of(x, MPI_CONFIG_PAGETYPE_IO_UNIT, 3)) {
      if (x->last_config_status == MPI_IOCSTATUS_SUCCESS) break;
    } else {
      x->io_unit3_header = x->last_header;
      if (!page_buffer(x, LSI_BUF_IO_UNIT_3, x->last_header.PageLength * 4u)) break;
    }

    // 6. BIOS version.
    if ((p = read_page(x, MPI_CONFIG_PAGETYPE_BIOS, 3, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, -1, &stop)))
      x->bios_version = get_le32(p + 8);
    if (stop) break;

    // 7. Board tracer number (left as it was when the page is missing).
    if ((p = read_page(x, MPI_CONFIG_PAGETYPE_MANUFACTURING, 0, MPI_CONFIG_ACTION_PAGE_READ_NVRAM, LSI_BUF_MFG_0,
                       &stop)) &&
        x->last_config_status != MPI_IOCSTATUS_CONFIG_INVALID_PAGE)
      vmk_Memcpy(x->board_tracer, p + 60, sizeof x->board_tracer);
    if (stop) break;

    // 8. The adapter's SAS address: the first phy's.
    if ((p = read_page(x, MPI_CONFIG_PAGETYPE_MANUFACTURING, 5, MPI_CONFIG_ACTION_PAGE_READ_NVRAM, -1, &stop)) &&
        x->last_config_status == MPI_IOCSTATUS_SUCCESS && x->last_header.PageLength * 4u >= 24) {
      u64 wwid = get_le64(p + 16);
      for (int i = 7; i >= 0; --i, wwid >>= 8) x->sas_address[i] = static_cast<u8>(wwid);
    }
    if (stop) break;

    // 9. The GPIOs that reset I2C buses 4 and 5: the entry number is the
    // GPIO's index in the GPIO page. The count is bounded by the page.
    if ((p = read_page(x, MPI_CONFIG_PAGETYPE_MANUFACTURING, 6, MPI_CONFIG_ACTION_PAGE_READ_NVRAM, -1, &stop)) &&
        x->last_config_status == MPI_IOCSTATUS_SUCCESS) {
      u32 bytes = x->last_header.PageLength * 4u;
      u32 room = bytes > kMfg6Entries ? (bytes - kMfg6Entries) / kMfg6EntrySize : 0;
      u32 count = p[4] < room ? p[4] : room;
      u32 found = 0;
      for (u32 i = 0; i < count && found < 2; ++i) {
        const u8* e = p + kMfg6Entries + i * kMfg6EntrySize;
        if (e[0] != kMfg6I2CResetFunction) continue;
        x->i2c_reset_gpio[found] = static_cast<u8>(i);
        x->i2c_reset_gpio_value[found] = e[3];
        ++found;
      }
    }
    if (stop) break;

    // 10. The I2C device list.
    x->mfg8_bytes = 0;
    if (read_page(x, MPI_CONFIG_PAGETYPE_MANUFACTURING, 8, MPI_CONFIG_ACTION_PAGE_READ_NVRAM, LSI_BUF_MFG_8, &stop) &&
        x->last_config_status == MPI_IOCSTATUS_SUCCESS)
      x->mfg8_bytes = x->last_header.PageLength * 4u;
    if (stop) break;

    // 11. The host-memory sensor table's control information.
    if (x->host_kind == 1 && header_of(x, MPI_CONFIG_PAGETYPE_MANUFACTURING, 240) &&
        PAL_API_GetOCSDControlInfo(x->ocsd_control) == 0) {
      u8* b = page_buffer(x, -1, kMfg240Bytes);
      if (!b) break;
      mpi_config_page_header h = x->last_header;
      vmk_Memcpy(b, &h, 4);
      vmk_Memcpy(b + 12, x->ocsd_control, sizeof x->ocsd_control);
      if (!step(x, [&] { return SendConfigPageMessage(x, MPI_CONFIG_ACTION_PAGE_WRITE_CURRENT, &h, 0, b); }))
        break;
    }

    // 12. The extended pages' headers and buffers.
    static constexpr struct {
      u8 type, number;
    } kExtended[] = {{MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 0}, {MPI_CONFIG_EXTPAGETYPE_SAS_IO_UNIT, 1},
                     {MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, 0},  {MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE, 1},
                     {MPI_CONFIG_EXTPAGETYPE_SAS_PHY, 0},     {MPI_CONFIG_EXTPAGETYPE_SAS_PHY, 1},
                     {MPI_CONFIG_EXTPAGETYPE_ENCLOSURE, 0}};
    for (u32 i = 0; i < sizeof kExtended / sizeof kExtended[0]; ++i) {
      mpi_ext_page_header h{0, kExtended[i].number, MPI_CONFIG_PAGETYPE_EXTENDED, 0, kExtended[i].type};
      if (!step(x, [&] { return SendExtendedConfigPageMessage(x, MPI_CONFIG_ACTION_PAGE_HEADER, &h, 0, nullptr); })) {
        stop = true;
        break;
      }
      u32 slot = ext_slot(kExtended[i].type, kExtended[i].number);
      if (!page_buffer(x, static_cast<int>(LSI_BUF_EXT_FIRST + slot), x->ext_header[slot].ExtPageLength * 4u)) {
        stop = true;
        break;
      }
    }
  } while (false);
  x->config_pass = 0;
  BuildI2CMappingTable(x);
}
