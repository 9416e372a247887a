// The SAS adapter's device map: topology change lists become map entries
// and the layer's add and remove events through a chain of requests on the
// topology SMID (device page reads, SATA identify for the hashed address of
// SATA drives, the reset and removal of departed devices); the start-of-day
// check after discovery or a reset; the scan that hands the mapped devices
// to the drive-adapter layer and starts the adapter's timers; enclosures;
// the SGPIO device.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"

namespace {

void describe_entry(LsiAdapterExtension* x, const LsiDeviceMapEntry& e, u32 index, PALDeviceDescriptor* d);

// These four masks are applied to a device information word whose low three bits hold the device
// type. An end device with the SATA bit therefore reads as 0x81.
constexpr u32 kDeviceTypeMask = 0x7;
constexpr u32 kEndDevice = 1;
constexpr u32 kSataDevice = 0x80;
constexpr u32 kStpTarget = 0x200;
constexpr u32 kSspTarget = 0x400;
constexpr u8 kOtherDevice = 15;
constexpr u32 kUnavailable = 8;
// IOC page 8's mapping mode, and the enclosure status change's reasons.
constexpr u16 kMappingModeMask = 0x000E;
constexpr u16 kEnclosureSlotMapping = 0x0002;
constexpr u8 kEnclosureAdded = 0x01;
constexpr u8 kEnclosureNotResponding = 0x02;

// The state is changed before the event goes out, so the device is already unavailable when the
// layer hears of the removal. The index is the map's, not the IOC's device handle. The adapter's
// single event record is cleared and refilled for each event, so nothing may be kept in it between
// calls.
void raise_removal(LsiAdapterExtension* x, u32 index) {
  PAL_API_SetDeviceState(x->adapter, index, 0xFFFF, kUnavailable);
  vmk_Memset(&x->event, 0, sizeof x->event);
  x->event.Code = PAL_EVT_DEVICE_REMOVED;
  x->event.Adapter = x->adapter;
  x->event.Handle = index;
  PAL_MGR_SetEvent(&x->event);
}

// PAL event 1 for the device at the map index, carrying its descriptor.
void raise_add(LsiAdapterExtension* x, u32 index, PALDeviceDescriptor* d) {
  vmk_Memset(&x->event, 0, sizeof x->event);
  x->event.Code = PAL_EVT_DEVICE_ADDED;
  x->event.Adapter = x->adapter;
  x->event.Handle = index;
  x->event.Descriptor = d;
  PAL_MGR_SetEvent(&x->event);
}

void describe(LsiAdapterExtension* x, u32 index, PALDeviceDescriptor* d) {
  const LsiDeviceMapEntry& e = x->map[index];
  describe_entry(x, e, index, d);
}

// Builds the descriptor from nothing but the map entry, the index and the root. The SSP bit is
// tested before the SATA bits, so an end device with both is described as SAS, and anything that
// is not an end device becomes kOtherDevice.
void describe_entry(LsiAdapterExtension* x, const LsiDeviceMapEntry& e, u32 index, PALDeviceDescriptor* d) {
  vmk_Memset(d, 0, sizeof *d);
  bool end = (e.device_info & kDeviceTypeMask) == kEndDevice;
  if (end && (e.device_info & kSspTarget))
    d->PALDeviceType = PAL_DEVICE_SAS;
  else if (end && (e.device_info & (kSataDevice | kStpTarget)))
    d->PALDeviceType = PAL_DEVICE_SATA;
  else
    d->PALDeviceType = kOtherDevice;
  d->Depth = 1;
  d->NumPhys = 1;
  u64 a = e.sas_address;
  // The address is stored most significant byte first: the lowest byte goes to element 7, and the
  // shift brings down the next one.
  for (int i = 7; i >= 0; --i, a >>= 8) d->SASAddress[i] = static_cast<u8>(a);
  d->PALRootPtr = x->root;
  d->OwnPhyMap[0] = 1;
  // Phy 35 sets bit 3 of word 1. A phy number beyond the limit leaves the map empty instead of
  // writing past the array.
  if (e.phy < PAL_MAX_EXP_PHYS) d->ParentPhyMap[e.phy / 32] = 1u << (e.phy % 32);
  vmk_Memcpy(d->Identity, e.initial_fis, sizeof d->Identity);
  d->Handle = index;
}

}  // namespace

// Ages the mapped entries that were not seen since their mark was last cleared. The mark is set on
// the way out, so a second call with nothing cleared in between ages nothing. The count stops at
// 15, the same ceiling UpdateMissingCount uses.
void SODCheckMapEntry(LsiAdapterExtension* x, u32 first, u32 count) {
  if (!x->map) return;
  for (u32 i = first; i < first + count && i < x->map_size; ++i) {
    LsiDeviceMapEntry& e = x->map[i];
    if (!(e.device_info & LSI_MAP_MAPPED)) continue;
    if (e.sas_address && !e.seen && e.missing < 15) {
      // Only the step from 0 to 1 raises a removal, so a device that stays away over several
      // resets is reported once. Before the first initialisation only the count changes.
      if (e.missing == 0 && x->initialised_once) raise_removal(x, i);
      ++e.missing;
    }
    // A device gone again before its add was announced is not announced.
    if (e.missing) x->adds_held &= ~(1u << (i % 32));
    // A device the discovery did not find again has no handle in the IOC
    // any more (a reset gave every handle up, and the IOC hands them out
    // anew): the old one, kept, would name whatever device gets it next.
    if (e.sas_address && e.missing) e.dev_handle = 0;
    e.seen = 1;
  }
}

void MapSODChecks(LsiAdapterExtension* x) { SODCheckMapEntry(x, 0, x->map_size); }

// The removals raised by the check go out before the port event. Adds held back during the
// recovery stay held until LSI_shim_ScanPort releases them.
void FinishRediscovery(LsiAdapterExtension* x) {
  MapSODChecks(x);
  if (!x->initialised_once) return;
  vmk_Memset(&x->event, 0, sizeof x->event);
  x->event.Code = PAL_EVT_PORT;
  x->event.Adapter = x->adapter;
  x->event.Handle = ~0ull;  // the adapter's, no device's
  PAL_MGR_SetEvent(&x->event);
}

// Releases the adds that AddDevice held back while the IOC was being brought back. If another
// recovery is running, the held bits are left untouched for a later call.
u32 LSI_shim_ScanPort(PALRootRecord* root, u8) {
  auto* x = root ? static_cast<LsiAdapterExtension*>(root->adapter_ext) : nullptr;
  if (!x || !x->map) return 0;
  LsiLock lock;
  // Brought back once more meanwhile: its own end asks again.
  if (x->recovery_state || x->enabling) return 0;
  // The bits are copied and cleared first, so a device that no longer qualifies below loses its
  // held add for good.
  const u32 held = x->adds_held;
  x->adds_held = 0;
  for (u32 i = 0; i < x->map_size && i < 32; ++i) {
    LsiDeviceMapEntry& e = x->map[i];
    // With held at 0x05 only indexes 0 and 2 are looked at, and each still needs a live handle: a
    // device that left meanwhile has handle 0 and is passed over.
    if (!(held >> i & 1) || !e.dev_handle || !(e.device_info & LSI_MAP_MAPPED)) continue;
    // The event carries only a pointer to the descriptor, so it is built in the adapter's own
    // storage, one place per index, and not on the stack.
    PALDeviceDescriptor* d = &x->event_descriptor[i];
    describe_entry(x, e, i, d);
    raise_add(x, i, d);
  }
  return 0;
}

// The root must not be null here; only its extension is checked. A missing map skips the devices
// but still sets up the timers.
u32 LSI_shim_ScanDevice(PALRootRecord* root) {
  auto* x = static_cast<LsiAdapterExtension*>(root->adapter_ext);
  if (!x) return 0;
  // The scan hands the layer every mapped device.
  x->adds_held = 0;
  if (x->map) {
    PALDeviceDescriptor d;
    for (u32 i = 0; i < x->map_size; ++i) {
      // A zero handle marks a free entry or a departed device, which may still be mapped so that
      // it can get its index back.
      if (!x->map[i].dev_handle) continue;
      describe(x, i, &d);
      x->map[i].pal_index = PAL_MGR_AddDevice(&d);
    }
  }
  // A non-zero return means failure. The created flag then stays clear, so the next scan tries
  // again, and this scan goes on without the timer. The I2C timer below follows the same pattern.
  if (!x->watchdog_created) {
    if (PAL_API_TimerCreate(&x->watchdog, "LsiWatchdog", WatchdogTimer, x->adapter, 0, 0)) {
      UART_Print("PAL Shim WD Timer Create Failure\n");
      x->last_error = LSI_ERR_WD_TIMER;
    } else {
      x->watchdog_created = 1;
    }
  }
  if (!x->i2c_timer_created) {
    if (PAL_API_TimerCreate(&x->i2c_reset_timer, "LsiI2CReset", I2CResetDelay, x->adapter, 0, 0)) {
      UART_Print("PAL Shim I2C Reset Timer Create Failure\n");
      x->last_error = LSI_ERR_I2C_TIMER;
    } else {
      x->i2c_timer_created = 1;
    }
  }
  // The watchdog is requested on each scan, not only on the one that created it, unless the timers
  // have been stopped.
  if (x->watchdog && !x->timers_stopped) PAL_API_RequestTimerCall(x->watchdog, 1000000);
  return 0;
}

// ---------------------------------------------------------------------------
// Topology change lists

namespace {

constexpr u8 kTargAdded = 0x01;
constexpr u8 kTargNotResponding = 0x02;
constexpr u8 kPhyChanged = 0x03;
constexpr u8 kNoChange = 0x04;
constexpr u32 kSataBits = 0x81;  // end device with the SATA-device bit
constexpr u32 kAtapiBit = 0x2000;
constexpr u32 kPageAddressHandle = 0x20000000;
constexpr u32 kIdentifyRetries = 5;
constexpr u32 kDirectSlots = 8;

// Event data of an event notification reply.
constexpr u32 kEventData = 28;

// The topology slots form a ring: topo_read is the list being worked on, topo_write the place for
// the next one, and a count of zero marks a free slot.
LsiTopologyEventSlot* read_slot(LsiAdapterExtension* x) { return &x->topology[x->topo_read]; }
LsiPhyChange* current_entry(LsiAdapterExtension* x) {
  LsiTopologyEventSlot* s = read_slot(x);
  return s->current < s->count ? &s->entry[s->current] : nullptr;
}

// Each step of the chain uses this one SMID and its one frame, so only one request may be
// outstanding, and the frame must be complete before this call.
void post_topology(LsiAdapterExtension* x, u32 descriptor_flags = MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE) {
  u16 smid = ReservedSmid(x, LSI_SMID_TOPOLOGY);
  PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | descriptor_flags, 0);
}

// Sends the read and returns; the answer arrives through TopologyReply. The caller sets its
// pending flag first, since that flag is all that tells one page reply from another. The buffer is
// shared with the identify data, so what the previous reply left there must be copied out before
// this call clears it.
void read_device_page(LsiAdapterExtension* x, u32 slot, u32 address) {
  mpi_ext_page_header h = x->ext_header[slot];
  u16 smid = ReservedSmid(x, LSI_SMID_TOPOLOGY);
  u8* f = SmidFrame(x, smid);
  u8* buffer = x->identify_buffer;  // the page lands where identify data does
  vmk_Memset(buffer, 0, LSI_IDENTIFY_BYTES);
  vmk_Memset(f, 0, MPI_CONFIG_REQUEST_SIZE);
  f[0] = MPI_CONFIG_ACTION_PAGE_READ_CURRENT;
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_CONFIG;
  put_le16(f + 4, h.ExtPageLength);
  f[6] = MPI_CONFIG_EXTPAGETYPE_SAS_DEVICE;
  f[20] = h.PageVersion;
  f[22] = static_cast<u8>(slot == LSI_EXT_SAS_DEVICE_1 ? 1 : 0);
  f[23] = MPI_CONFIG_PAGETYPE_EXTENDED;
  put_le32(f + 24, address);
  // The page length counts 4-byte units, so 20 gives 80 bytes. A header with length 0 falls back
  // to 72, and the result is capped so that the transfer cannot run past the buffer.
  u32 bytes = h.ExtPageLength ? h.ExtPageLength * 4u : 72u;
  if (bytes > LSI_IDENTIFY_BYTES) bytes = LSI_IDENTIFY_BYTES;
  put_le32(f + 28, static_cast<u32>(MPI_SGE_SINGLE_ELEMENT) << MPI_SGE_FLAGS_SHIFT | bytes);
  put_le64(f + 32, PAL_API_VirtToPhys(buffer));
  post_topology(x);
}

// These steps form a loop driven by replies: page reads for the arrivals, then removals, then the
// map entries, then a last page read whose reply leads FinalStep to the next list.
void StartIDReadsForPhyEvents(LsiAdapterExtension* x);
void RemoveDevice(LsiAdapterExtension* x);
void AddDevice(LsiAdapterExtension* x);

// Takes the departures out of the list before any arrival is read. Each one ages its map entry and
// queues a removal, and its list entry is zeroed so that later steps pass over it.
void UpdateMissingCount(LsiAdapterExtension* x, LsiTopologyEventSlot* s) {
  for (u32 i = s->current; i < s->count; ++i) {
    LsiPhyChange& c = s->entry[i];
    if (!c.dev_handle || c.reason != kTargNotResponding) continue;
    u32 index = x->map_size;
    for (u32 m = 0; m < x->map_size; ++m)
      if (x->map[m].dev_handle == c.dev_handle) index = m;
    if (index == x->map_size) {
      UART_Print("PAL Shim: Removing unmapped device (DevHandle %x)\n", c.dev_handle);
      continue;
    }
    LsiDeviceMapEntry& e = x->map[index];
    // The handle is copied out because the next line clears the list entry, and the removal queue
    // and the message still need it.
    u16 handle = c.dev_handle;
    vmk_Memset(&c, 0, sizeof c);
    // An entry not yet seen counts up by one to at most 15. A seen entry that was present becomes
    // 1, and one already missing keeps its count.
    if (!e.seen) {
      if (e.missing < 15) ++e.missing;
    } else if (e.missing == 0) {
      e.missing = 1;
    }
    // A zero handle marks a free place in the removal queue. State 0 means the target reset has
    // not been completed yet.
    for (u32 r = 0; r < x->map_size; ++r) {
      if (x->removals[r].dev_handle) continue;
      x->removals[r].dev_handle = handle;
      x->removals[r].index = static_cast<u16>(index);
      x->removals[r].state = 0;
      break;
    }
    UART_Print("PAL Shim: device remove received DH: 0x%x\n", handle);
    // Only the handle goes. The address and the mapped flag stay, so AddDevice can give the device
    // its old index when it returns.
    e.dev_handle = 0;
    // Marked as seen so that SODCheckMapEntry does not count the same departure a second time.
    e.seen = 1;
  }
  s->current = 0;
}

// Builds a host-to-device register FIS with the command bit set. ATAPI devices get IDENTIFY PACKET
// DEVICE (0xA1), others IDENTIFY DEVICE (0xEC).
void send_identify(LsiAdapterExtension* x, LsiPhyChange& c) {
  u16 smid = ReservedSmid(x, LSI_SMID_TOPOLOGY);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, MPI_SATA_SGL + MPI_SGE_BYTES);
  put_le16(f, c.dev_handle);
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SATA_PASSTHROUGH;
  put_le16(f + 4, 0x11);  // read, PIO
  put_le32(f + MPI_SATA_DATA_LENGTH, LSI_IDENTIFY_BYTES);
  u8* fis = f + MPI_SATA_COMMAND_FIS;
  fis[0] = 0x27;
  fis[1] = 0x80;
  fis[2] = (c.device_info & kAtapiBit) ? 0xA1 : 0xEC;
  // The buffer still holds the device page read just before, which must not be taken for identify
  // data.
  vmk_Memset(x->identify_buffer, 0, LSI_IDENTIFY_BYTES);
  put_le32(f + MPI_SATA_SGL, static_cast<u32>(MPI_SGE_SINGLE_ELEMENT) << MPI_SGE_FLAGS_SHIFT | LSI_IDENTIFY_BYTES);
  put_le64(f + MPI_SATA_SGL + 4, PAL_API_VirtToPhys(x->identify_buffer));
  post_topology(x);
}

// The hashed SAS address of a SATA drive: from its model and serial number
// in reading order.
u64 HashedSASAddress(const u8* identify) {
  // Forty characters of model number (identify words 27 to 46) are followed by twenty of serial
  // number (words 10 to 19).
  u8 text[60];
  for (u32 w = 0; w < 20; ++w) {
    // ATA strings keep the first character of each pair in the word's high byte, so the bytes are
    // swapped: text[0] comes from byte 55 and text[1] from byte 54.
    text[2 * w] = identify[2 * (27 + w) + 1];
    text[2 * w + 1] = identify[2 * (27 + w)];
  }
  for (u32 w = 0; w < 10; ++w) {
    text[40 + 2 * w] = identify[2 * (10 + w) + 1];
    text[40 + 2 * w + 1] = identify[2 * (10 + w)];
  }
  u32 low = 0, high = 0;
  // The 60 bytes make fifteen 32-bit words, summed in turn: the eight at offsets 0, 8 up to 56
  // into the low half, the seven at 4, 12 up to 52 into the high half. Overflow simply wraps. Any
  // change here would give known drives new addresses, and so new map entries.
  for (u32 off = 0; off <= 56; off += 8) low += get_le32(text + off);
  for (u32 off = 4; off <= 52; off += 8) high += get_le32(text + off);
  // If bits 4 to 7 of the high half are 5, bit 7 is set as well: a low byte of 0x56 becomes 0xD6.
  if (((high >> 4) & 0xF) == 5) high |= 0x80;
  return static_cast<u64>(high) << 32 | low;
}

// Sends the page 0 read for the next arrival that has not been read and returns; the reply resumes
// the pass. Once none is left, the pass moves on to the removals, so departed devices are dealt
// with before arrivals take map entries.
void StartIDReadsForPhyEvents(LsiAdapterExtension* x) {
  LsiTopologyEventSlot* s = read_slot(x);
  for (u32 i = s->current; i < s->count; ++i) {
    LsiPhyChange& c = s->entry[i];
    if (!c.dev_handle || c.read_done || c.reason != kTargAdded) continue;
    // The reply handlers find their entry through this index alone, so it must name the entry
    // whose read is outstanding.
    s->current = static_cast<u8>(i);
    x->page0_pending = 1;
    UART_Print("PAL Shim: Target added DH: 0x%x\n", c.dev_handle);
    read_device_page(x, LSI_EXT_SAS_DEVICE_0, kPageAddressHandle | c.dev_handle);
    return;
  }
  x->page0_pending = 0;
  s->current = 0;
  RemoveDevice(x);
}

void next_arrival(LsiAdapterExtension* x) {
  LsiTopologyEventSlot* s = read_slot(x);
  if (s->current < s->count) ++s->current;
  StartIDReadsForPhyEvents(x);
}

// The entry a SAS Device page reply answers; null when the pass has none
// (it goes on) or the read failed (the entry is dropped and the next
// arrival taken).
LsiPhyChange* entry_of_page_reply(LsiAdapterExtension* x, const u8* reply, bool initial_fis) {
  LsiPhyChange* c = current_entry(x);
  if (!c) {
    StartIDReadsForPhyEvents(x);
    return nullptr;
  }
  u16 status = get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK;
  if (!status) return c;
  if (initial_fis)
    UART_Print("PAL Shim: Get Initial FIS failed (DevHandle %x, IOCStatus %x)\n", c->dev_handle, status);
  else
    UART_Print("PAL Shim: ID Read failed (DevHandle %x, IOCStatus %x)\n", c->dev_handle, status);
  // With its handle zeroed the entry is passed over by the later steps, so a device whose page
  // could not be read gets no map entry from this list.
  vmk_Memset(c, 0, sizeof *c);
  next_arrival(x);
  return nullptr;
}

// The pending flag is cleared first because the steps called from here may start another page 0
// read, which sets it again. Clearing it afterwards would lose that read's reply.
void ContinueIDReadsForPhyEvents(LsiAdapterExtension* x, const u8* reply) {
  x->page0_pending = 0;
  LsiPhyChange* c = entry_of_page_reply(x, reply, false);
  if (!c) return;
  const u8* page = x->identify_buffer;
  c->read_done = 1;
  // These fields are copied out now because the identify command or the next page read clears the
  // buffer.
  c->sas_address = get_le64(page + 12);
  c->slot = get_le16(page + 8);
  c->device_info = get_le32(page + 28);
  c->phy = page[22];
  // Both bits must be set, so an STP target without the SATA-device bit keeps its page address and
  // is not identified.
  if ((c->device_info & kSataBits) == kSataBits) {
    c->identify_retries = 0;
    send_identify(x, *c);
    return;
  }
  next_arrival(x);
}

void read_initial_fis(LsiAdapterExtension* x, LsiPhyChange& c) {
  x->page1_pending = 1;
  read_device_page(x, LSI_EXT_SAS_DEVICE_1, kPageAddressHandle | c.dev_handle);
}

// Handles the identify reply. Success replaces the page 0 address by the hashed one. After the
// last failed try the page 0 address stays, and the device is still carried on to the initial FIS
// read.
void ContinueHashedSASAddress(LsiAdapterExtension* x, const u8* reply) {
  LsiPhyChange* c = current_entry(x);
  if (!c) {
    StartIDReadsForPhyEvents(x);
    return;
  }
  u16 status = get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK;
  const u8* fis = reply + MPI_SATA_REPLY_STATUS_FIS;
  // Three layers must agree: the IOC status, the SAS status, and the error bit of the ATA status
  // in the returned FIS.
  bool ok = status == 0 && reply[MPI_SATA_REPLY_SAS_STATUS] == 0 && !(fis[2] & 0x01);
  if (ok) {
    c->sas_address = HashedSASAddress(x->identify_buffer);
  } else if (++c->identify_retries < kIdentifyRetries) {
    // The count starts at 0 and rises with each failure, so failures one to four send the command
    // again and the fifth gives up: five commands in all.
    send_identify(x, *c);
    return;
  } else {
    UART_Print("PAL Shim: ATA Identify failed 5 retries (DevHandle %x)\n", c->dev_handle);
  }
  read_initial_fis(x, *c);
}

void ContinueGetInitialFIS(LsiAdapterExtension* x, const u8* reply) {
  // Cleared before the reply is handled, for the same reason as the page 0 flag: next_arrival may
  // already post the next read.
  x->page1_pending = 0;
  LsiPhyChange* c = entry_of_page_reply(x, reply, true);
  if (!c) return;
  vmk_Memcpy(c->initial_fis, x->identify_buffer + 28, sizeof c->initial_fis);
  next_arrival(x);
}

// Task management goes out with the high-priority descriptor, unlike the other requests of the
// chain.
void send_target_reset(LsiAdapterExtension* x, u16 handle) {
  u16 smid = ReservedSmid(x, LSI_SMID_TOPOLOGY);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, MPI_TM_REQUEST_BYTES);
  put_le16(f, handle);
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SCSI_TASK_MGMT;
  f[MPI_TM_TASK_TYPE] = MPI_TM_TARGET_RESET;
  post_topology(x, MPI_REQ_DESCRIPT_FLAGS_HIGH_PRIORITY);
}

LsiRemovalEntry* first_removal(LsiAdapterExtension* x) {
  for (u32 r = 0; r < x->map_size; ++r)
    if (x->removals[r].dev_handle) return &x->removals[r];
  return nullptr;
}

// Handles one removal at a time, in table order, and lets AddDevice run only when the queue is
// empty. An entry in state 0 is reset first; one in state 1 sends nothing from here.
void RemoveDevice(LsiAdapterExtension* x) {
  LsiRemovalEntry* r = first_removal(x);
  if (!r) {
    AddDevice(x);
    return;
  }
  if (r->state == 0) {
    x->removal_pending = 1;
    send_target_reset(x, r->dev_handle);
    return;
  }
  // The reset is done and the layer was told: the layer's removal handling
  // sends the removal itself (LSI_shim_RemoveDevHandle), whose reply comes
  // back here.
}

void finish_reset_of_removal(LsiAdapterExtension* x) {
  LsiRemovalEntry* r = first_removal(x);
  if (!r || r->state != 0) return;
  // The state must change before the event is raised, because LSI_shim_RemoveDevHandle accepts
  // only entries in state 1.
  r->state = 1;
  raise_removal(x, r->index);
}

// Devices behind an expander start after the first eight places, which leaves those to direct
// devices. With target 0 reserved the expander search starts at 9 and the direct one at 1. A
// missing device's entry is still mapped and does not count as free; map_size means none was
// found.
u32 first_free_index(LsiAdapterExtension* x, bool behind_expander) {
  u32 start = (x->reserve_target0 ? 1 : 0) + (behind_expander ? kDirectSlots : 0);
  for (u32 i = start; i < x->map_size; ++i)
    if (!(x->map[i].device_info & (LSI_MAP_IN_USE | LSI_MAP_MAPPED))) return i;
  return x->map_size;
}

// Turns the arrivals that were read into map entries. Each list entry is zeroed once dealt with,
// so when a victim's removal interrupts the loop, the next run over the same list handles only
// what is left.
void AddDevice(LsiAdapterExtension* x) {
  LsiTopologyEventSlot* s = read_slot(x);
  bool raise_all = false;
  for (u32 i = 0; i < s->count; ++i) {
    LsiPhyChange& c = s->entry[i];
    if (c.reason != kTargAdded || !c.dev_handle || !c.read_done) {
      vmk_Memset(&c, 0, sizeof c);
      continue;
    }
    u32 index = x->map_size;
    bool known = false;
    // Devices are matched by address and not by handle, because the handle may differ when a
    // device returns while the address leads back to the same index.
    for (u32 m = 0; m < x->map_size; ++m)
      if ((x->map[m].device_info & LSI_MAP_MAPPED) && x->map[m].sas_address == c.sas_address) {
        index = m;
        known = true;
        break;
      }
    if (!known) {
      index = first_free_index(x, s->expander_handle != 0);
      if (index == x->map_size) {
        // The entry missing longest gives its place.
        u32 best = x->map_size;
        // The largest missing count wins, and among equals the lowest index: counts of 2, 5 and 5
        // pick the first 5. A reserved index 0 is never chosen.
        for (u32 m = x->reserve_target0 ? 1 : 0; m < x->map_size; ++m)
          if (x->map[m].missing && (best == x->map_size || x->map[m].missing > x->map[best].missing)) best = m;
        if (best < x->map_size) {
          index = best;
          LsiDeviceMapEntry& v = x->map[best];
          // A handle one of this list's arrivals now holds is not the
          // victim's any more: it is only dropped.
          for (u32 j = 0; j < s->count && v.dev_handle; ++j)
            if (s->entry[j].dev_handle == v.dev_handle) v.dev_handle = 0;
          if (v.dev_handle) {
            for (u32 r = 0; r < x->map_size; ++r) {
              if (x->removals[r].dev_handle) continue;
              x->removals[r].dev_handle = v.dev_handle;
              x->removals[r].index = static_cast<u16>(best);
              x->removals[r].state = 0;
              break;
            }
            v.dev_handle = 0;
            v.seen = 0;
            // The victim is reset and removed (the layer's removal names
            // its index) before the index takes the arrival: this arrival
            // and those after it wait, and the removal comes back here.
            x->victims_queued = 1;
            break;
          }
          v.seen = 0;
        }
      }
      if (index == x->map_size) {
        // Before mapping is complete, and with no map-full reset done yet, a full map is only
        // noted in map_full. The arrival is dropped in either case.
        if (x->map_full_reset_done || x->mapping_complete)
          UART_Print("PAL Shim: Add Device Map Table full %08x%08x\n", static_cast<u32>(c.sas_address >> 32),
                     static_cast<u32>(c.sas_address));
        else
          x->map_full = 1;
        vmk_Memset(&c, 0, sizeof c);
        continue;
      }
    }
    LsiDeviceMapEntry& e = x->map[index];
    // Must be worked out before the missing count is cleared two lines below.
    bool returning = known && e.missing != 0;
    e.sas_address = c.sas_address;
    e.missing = 0;
    e.dev_handle = c.dev_handle;
    e.phy = c.phy;
    vmk_Memcpy(e.initial_fis, c.initial_fis, sizeof e.initial_fis);
    e.device_info = c.device_info | LSI_MAP_IN_USE | LSI_MAP_MAPPED;
    if (x->mapping_complete && (!known || returning)) raise_all = true;
    // Adds only for new or returning devices: one already present and
    // mapped gets none (a second add would place it twice). While the IOC
    // is brought back they wait for the devices that left.
    if (x->mapping_complete && (!known || returning) && (x->recovery_state || x->enabling)) {
      x->adds_held |= 1u << (index % 32);
    } else if (x->mapping_complete && (!known || returning)) {
      PALDeviceDescriptor* d = &x->event_descriptor[index];
      describe_entry(x, e, index, d);
      raise_add(x, index, d);
    }
    e.seen = 1;
    vmk_Memset(&c, 0, sizeof c);
  }
  (void)raise_all;
  // The slot and topo_read stay as they are, so once the queue is empty RemoveDevice calls
  // AddDevice for this same list.
  if (x->victims_queued) {
    x->victims_queued = 0;
    RemoveDevice(x);
    return;
  }
  // Clearing the count is what frees the slot for ProcessSasTopologyChangeList.
  vmk_Memset(s, 0, sizeof *s);
  x->topo_read = (x->topo_read + 1) % x->topology_slots;
  // The content of this last page is not used; its reply only serves to call FinalStep.
  x->final_pending = 1;
  read_device_page(x, LSI_EXT_SAS_DEVICE_0, kPageAddressHandle);
}

// Starts on the next queued list, or clears mapping_pass so that the next event starts a pass
// itself.
void FinalStep(LsiAdapterExtension* x) {
  x->final_pending = 0;
  LsiTopologyEventSlot* s = read_slot(x);
  if (s->count) {
    UpdateMissingCount(x, s);
    StartIDReadsForPhyEvents(x);
  } else {
    x->mapping_pass = 0;
  }
}

}  // namespace

// Checks the event, copies it into the ring and starts a pass if none is running. The list is
// copied because the work goes on over many later replies.
void ProcessSasTopologyChangeList(LsiAdapterExtension* x, const u8* reply) {
  if (!x->topology) return;
  const u8* data = reply + kEventData;
  u32 n = data[8];
  // Both lengths count 4-byte units and must match the number of entries: three entries need a
  // 52-byte message (13 units) with 24 bytes of event data (6 units).
  u32 msg = reply[MPI_MSG_LENGTH] * 4u;
  u32 data_bytes = get_le16(reply) * 4u;
  // The list must fit its slot and the reply frame it came in.
  if (!n || n > LSI_TOPOLOGY_ENTRIES || msg != 44 + (n - 1) * 4 || data_bytes != 16 + (n - 1) * 4 ||
      msg > x->reply_size) {
    UART_Print("PAL Shim: SAS Topo Event wrong length (ignored)\n");
    return;
  }
  LsiTopologyEventSlot* s = &x->topology[x->topo_write];
  // The ring has come round to a list that is not finished, and overwriting it would pull the
  // entries from under the running pass.
  if (s->count) {
    UART_Print("PAL Shim: Topo Event List full (event ignored)\n");
    return;
  }
  vmk_Memset(s, 0, sizeof *s);
  s->enclosure_handle = get_le16(data);
  s->expander_handle = get_le16(data + 2);
  s->num_phys = data[4];
  s->start_phy = data[9];
  s->exp_status = data[10];
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    const u8* e = data + 12 + 4 * i;
    u8 reason = e[3] & 0x0F;
    // The high nibble is the new link state and the low nibble the previous one: 0x90 means 9 now
    // and 0 before.
    u8 now = e[2] >> 4, before = e[2] & 0x0F;
    u8 phy = static_cast<u8>(s->start_phy + i);
    // Only the adapter's own phys are reported as its phys: an expander's
    // list names the expander's.
    if ((reason == kPhyChanged || (reason != kNoChange && now != before)) && !(now >= 4 && now <= 7) &&
        !s->expander_handle) {
      PALPhyStatus st{phy, now};
      PAL_API_UpdateAdapterPhyStatus(x->adapter, &st);
    }
    // Entries that only report a phy carry no device work and are not kept, so the slot's count
    // can be smaller than the event's.
    if (reason == kPhyChanged) continue;
    LsiPhyChange& c = s->entry[kept++];
    c.dev_handle = get_le16(e);
    c.reason = reason;
    c.phy = phy;
  }
  // Nothing was kept, so the slot stays free and topo_write does not move.
  if (!kept) {
    vmk_Memset(s, 0, sizeof *s);
    return;
  }
  s->count = static_cast<u8>(kept);
  x->topo_write = (x->topo_write + 1) % x->topology_slots;
  // The running pass owns the SMID and the buffer, so the new list waits in the ring until
  // FinalStep reaches it.
  if (x->mapping_pass) return;
  x->mapping_pass = 1;
  UpdateMissingCount(x, read_slot(x));
  StartIDReadsForPhyEvents(x);
}

// The chain's requests share one SMID, so the reply's function code tells which step it answers,
// and for page reads the pending flags decide.
void TopologyReply(LsiAdapterExtension* x, const u8* reply) {
  switch (reply[MPI_MSG_FUNCTION]) {
    case MPI_FUNCTION_CONFIG:
      if (x->page0_pending)
        ContinueIDReadsForPhyEvents(x, reply);
      else if (x->page1_pending)
        ContinueGetInitialFIS(x, reply);
      else if (x->final_pending)
        FinalStep(x);
      break;
    case MPI_FUNCTION_SATA_PASSTHROUGH:
      ContinueHashedSASAddress(x, reply);
      break;
    case MPI_FUNCTION_SCSI_TASK_MGMT:
      // A task management reply that no removal is waiting for is ignored.
      if (x->removal_pending) {
        finish_reset_of_removal(x);
        RemoveDevice(x);
      }
      break;
    // The removal is done, so the chain goes on with the next queued one or, if there is none,
    // with the arrivals.
    case MPI_FUNCTION_SAS_IO_UNIT_CONTROL:
      x->removal_pending = 0;
      RemoveDevice(x);
      break;
    default:
      break;
  }
}

// Second half of a removal, called with the map index that raise_removal reported. The SGPIO
// device is turned away because it has no map entry. An index with no entry in state 1 sends
// nothing.
u32 LSI_shim_RemoveDevHandle(PALRootRecord* root, u64 handle) {
  auto* x = static_cast<LsiAdapterExtension*>(root->adapter_ext);
  if (!x || !x->removals || handle == x->sgpio_handle) return 0;
  LsiLock lock;
  for (u32 r = 0; r < x->map_size; ++r) {
    LsiRemovalEntry& e = x->removals[r];
    if (!e.dev_handle || e.state != 1 || e.index != handle) continue;
    u16 smid = ReservedSmid(x, LSI_SMID_TOPOLOGY);
    u8* f = SmidFrame(x, smid);
    vmk_Memset(f, 0, 44);
    f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SAS_IO_UNIT_CONTROL;
    f[4] = MPI_SAS_OP_REMOVE_DEVICE;
    put_le16(f + MPI_IOUNIT_CONTROL_DEV_HANDLE, e.dev_handle);
    // The handle is already in the frame. The entry is freed before posting so that the reply
    // finds the next removal at the head of the queue.
    vmk_Memset(&e, 0, sizeof e);
    post_topology(x);
    break;
  }
  return 0;
}

void ProcessSasEnclosureStatusChange(LsiAdapterExtension* x, const u8* reply) {
  // Only enclosure-slot mapping keeps the table.
  if ((x->ioc8_flags & kMappingModeMask) != kEnclosureSlotMapping || !x->enclosures) return;
  const u8* data = reply + kEventData;
  u16 handle = get_le16(data);
  u8 reason = data[2];
  u64 id = get_le64(data + 4);
  u16 slots = get_le16(data + 12);
  u16 start = get_le16(data + 14);
  u32 phys = get_le32(data + 16);
  u32 hi = static_cast<u32>(id >> 32), lo = static_cast<u32>(id);
  if (reason == kEnclosureAdded) {
    if (!slots) UART_Print("PAL Shim: Enclosure Add with 0 slots %08x%08x\n", hi, lo);
    for (u32 i = 0; i < x->enclosures_used; ++i) {
      LsiEnclosureEntry& e = x->enclosures[i];
      // The same logical id may stand for several entries with different phys: recorded bits 0x0F
      // and reported bits 0xF0 do not match. An entry without phy bits matches on the id alone.
      if (e.logical_id != id || (e.phy_bits && !(e.phy_bits & phys))) continue;
      if (e.seen && !e.missing) {
        UART_Print("PAL Shim: Enclosure Add already in table %08x%08x\n", hi, lo);
        return;
      }
      // A returning enclosure takes the new handle and start slot and adds its phys to those
      // recorded, while its slot count stays as first stored.
      e.handle = handle;
      e.start_slot = start;
      e.phy_bits |= phys;
      e.missing = 0;
      e.seen = 1;
      return;
    }
    if (x->enclosures_used >= x->enclosure_entries) {
      UART_Print("PAL Shim: Enclosure table full %08x%08x\n", hi, lo);
      return;
    }
    LsiEnclosureEntry& e = x->enclosures[x->enclosures_used++];
    vmk_Memset(&e, 0, sizeof e);
    e.logical_id = id;
    e.all_ones = 0xFFFFFFFFu;
    e.phy_bits = phys;
    e.word = 0xFFFF;
    e.handle = handle;
    e.num_slots = slots;
    e.start_slot = start;
    e.seen = 1;
    return;
  }
  if (reason == kEnclosureNotResponding) {
    for (u32 i = 0; i < x->enclosures_used; ++i) {
      LsiEnclosureEntry& e = x->enclosures[i];
      // Entries already missing are passed over, since the old handle they keep may by now belong
      // to another enclosure.
      if (e.handle != handle || e.missing) continue;
      e.missing = 1;
      e.seen = 1;
      return;
    }
    UART_Print("PAL Shim: Enclosure Remove not in table %08x%08x\n", hi, lo);
  }
}

// Only sends the question; ProcessScanUpdateSGPIOReply decides whether the device came or went. It
// has its own SMID and so does not disturb a topology pass. A handle wider than 32 bits is stored
// as 0xFFFFFFFF, which means no device is known.
u32 LSI_shim_ScanUpdateSGPIO(PALRootRecord* root, u64 handle) {
  auto* x = root ? static_cast<LsiAdapterExtension*>(root->adapter_ext) : nullptr;
  if (!x || !x->trackers || x->recovery_state) return 0;
  x->sgpio_handle = handle > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(handle);
  // READ GPIO REGISTER, type 1 (GPIO_TX), index 0, eight registers, to the
  // adapter's own address.
  static const u8 kReadGpio[8] = {0x40, 0x02, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00};
  u16 smid = ReservedSmid(x, LSI_SMID_SGPIO);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, x->frame_size);
  // In immediate mode the request bytes stand in the frame itself, where the scatter list would
  // otherwise be.
  f[0] = MPI_SMP_PT_IMMEDIATE;
  f[MPI_SMP_PHYSICAL_PORT] = 0xFF;
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SMP_PASSTHROUGH;
  put_le16(f + MPI_SMP_REQUEST_LENGTH, sizeof kReadGpio);
  // The frame wants the address least significant byte first, the reverse of the order in
  // sas_address.
  for (u32 i = 0; i < 8; ++i) f[MPI_SMP_SAS_ADDRESS + i] = x->sas_address[7 - i];
  vmk_Memcpy(f + MPI_SMP_SGL, kReadGpio, sizeof kReadGpio);
  PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
  return 0;
}

// Raises an event only on a change: an add when the device answers and was not known, a removal
// when it was known and no longer answers.
void ProcessScanUpdateSGPIOReply(LsiAdapterExtension* x, const u8* reply) {
  u16 status = get_le16(reply + MPI_REPLY_IOC_STATUS) & MPI_IOCSTATUS_MASK;
  u32 length = get_le16(reply + MPI_SMP_REPLY_RESPONSE_LENGTH);
  const u8* r = reply + MPI_SMP_REPLY_RESPONSE_DATA;
  u32 room = x->reply_size > MPI_SMP_REPLY_RESPONSE_DATA ? x->reply_size - MPI_SMP_REPLY_RESPONSE_DATA : 0;
  bool present = status == 0 && reply[MPI_SMP_REPLY_SAS_STATUS] == 0 && length >= 5 && (length & 0xFF) != 4 &&
                 room >= 4 && r[0] == 0x41 && r[1] == 0x02 && r[2] == 0;
  if (present) {
    // The register bytes between the header and the CRC, as far as the
    // frame holds them.
    u32 end = length >= 8 ? length - 4 : length;
    // The device counts as present only if at least one register byte has bit 1 clear. If no byte
    // can be looked at, as with a length of 8, it counts as absent.
    bool all_bit1 = true;
    for (u32 i = 4; i < end && i < room; ++i) all_bit1 = all_bit1 && (r[i] & 0x02);
    present = !all_bit1;
  }
  bool known = x->sgpio_handle != 0xFFFFFFFFu;
  if (present && !known) {
    // The index is one past the last map entry, so it cannot clash with a mapped device. The
    // event_descriptor array must therefore hold map_size + 1 elements.
    u32 index = x->map_size;
    PALDeviceDescriptor* d = &x->event_descriptor[index];
    vmk_Memset(d, 0, sizeof *d);
    d->PALDeviceType = PAL_DEVICE_SGPIO;
    vmk_Memcpy(d->SASAddress, x->sas_address, sizeof d->SASAddress);
    d->PALRootPtr = x->root;
    d->Handle = index;
    raise_add(x, index, d);
    x->sgpio_handle = index;
  } else if (!present && known) {
    raise_removal(x, x->sgpio_handle);
    x->sgpio_handle = 0xFFFFFFFFu;
  }
}
