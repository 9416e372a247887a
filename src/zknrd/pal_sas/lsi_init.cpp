// The SAS adapter's bring-up: the operation table, the adapter record, the
// doorbell handshake (facts, port facts, init), hard and message-unit
// resets, the sizing and layout of the DMA block, and the way to an
// operational IOC with events and ports enabled.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"

// Takes a SAS IOC from whatever state it is found in to operational and hands the root record a
// filled operation table. PALInit drives it: it waits for the ready state, reads the IOC's limits
// over the doorbell, derives queue sizes from them, lays everything out in one DMA block, then
// sends IOC init and enables events and ports. Until the queues exist, messages pass word by word
// through the doorbell; after that, requests go through frames and descriptors. The state shared
// by these steps lives in one LsiAdapterExtension per adapter, found by adapter number in
// DevExtArray. Recovery and re-enable reuse the later steps on the same block, so the sizes must
// stay as first computed.
LsiAdapterExtension* DevExtArray[PAL_MAX_ADAPTERS];

namespace {

constexpr const char* kAdapterVersion = "LSI_SAS2-2.81.43.34";
constexpr u32 kReadyPasses = 202;
constexpr u32 kReadyPassStalls = 100;
constexpr u32 kDoorbellPolls = 60000;
constexpr u32 kSys2IocPolls = 120000;
constexpr u32 kResetAdapterPolls = 600000;
constexpr u32 kReadyAfterResetPolls = 60000;
constexpr u32 kMappingPolls = 120000;
constexpr u32 kFactsDwords = 3;
constexpr u32 kIocFactsReplyBytes = 64;
constexpr u32 kPortFactsReplyBytes = 28;
constexpr u32 kIocInitDwords = 18;
constexpr u32 kIocInitReplyBytes = 20;
constexpr u32 kFrameAlign = 128;
constexpr u32 kRegionAlign = 16;

// Works for any nonzero alignment, not just powers of two: align_up(130, 128) is 257 / 128 * 128 =
// 256. The sum is 32-bit, so v must stay at least a - 1 below the top of the range.
u32 align_up(u32 v, u32 a) { return (v + a - 1) / a * a; }

// A PCI device that no longer answers reads as all ones; 0xFFFFFFFE is treated the same way.
bool gone(u32 v) { return v == 0xFFFFFFFFu || v == 0xFFFFFFFEu; }

// Waits for the IOC's doorbell interrupt; false on a time-out or a gone IOC.
bool wait_ioc2sys(LsiAdapterExtension* x) {
  for (u32 i = 0; i < kDoorbellPolls; ++i) {
    u32 s = lsi_read(x->HostInterruptStatus);
    // This test must come before the bit test, because all ones has the awaited bit set and would
    // pass for a real doorbell interrupt.
    if (gone(s)) return false;
    if (s & MPI_HIS_IOC2SYS_DB_STATUS) return true;
    PAL_API_StallExecution(500);
  }
  return false;
}

// Waits until the IOC has taken the host's doorbell write.
bool wait_sys2ioc_clear(LsiAdapterExtension* x) {
  for (u32 i = 0; i < kSys2IocPolls; ++i) {
    u32 s = lsi_read(x->HostInterruptStatus);
    if (gone(s)) return false;
    if (!(s & MPI_HIS_SYS2IOC_DB_STATUS)) return true;
    PAL_API_StallExecution(500);
  }
  return false;
}

// Opens a handshake by writing the function code and the dword count, then feeds the request one
// dword at a time. Returns 0 once the IOC has taken the last dword; the reply is still pending
// then and has to be fetched with ReceiveDataViaHandshake before another handshake starts.
u32 SendMessageViaHandShake(LsiAdapterExtension* x, const u32* request, u32 dwords) {
  lsi_write(x->HostInterruptStatus, 0);
  lsi_write(x->Doorbell, MPI_FUNCTION_HANDSHAKE << MPI_DOORBELL_FUNCTION_SHIFT | dwords << MPI_DOORBELL_ADD_DWORDS_SHIFT);
  if (!wait_ioc2sys(x)) return 1;
  // The doorbell interrupt alone does not prove that the handshake was accepted; the in-use bit
  // does.
  if (!(lsi_read(x->Doorbell) & MPI_DOORBELL_USED)) return 1;
  lsi_write(x->HostInterruptStatus, 0);
  if (!wait_sys2ioc_clear(x)) return 1;
  for (u32 i = 0; i < dwords; ++i) {
    lsi_write(x->Doorbell, request[i]);
    // One register carries all the dwords, so the next may be written only after the IOC has taken
    // the last, or it would overwrite it.
    if (!wait_sys2ioc_clear(x)) return 1;
  }
  return 0;
}

// Reads a reply of at most `bytes` into x->hs_reply; words beyond it are
// read and dropped. 0 when the count matched and the IOC said success.
u32 ReceiveDataViaHandshake(LsiAdapterExtension* x, u32 bytes) {
  u32 max_words = bytes / 2;
  // The limit is counted in 16-bit words, 64 bytes giving 32, and is held to the buffer whatever
  // the caller asks for.
  if (max_words > sizeof x->hs_reply / 2) max_words = sizeof x->hs_reply / 2;
  // Clearing first means that fields a shorter reply does not carry read as zero and not as
  // leftovers of the previous reply.
  vmk_Memset(x->hs_reply, 0, sizeof x->hs_reply);
  auto word = [&](u16* out) {
    if (!wait_ioc2sys(x)) return false;
    *out = static_cast<u16>(lsi_read(x->Doorbell) & MPI_DOORBELL_DATA_MASK);
    // Clearing the status tells the IOC to present its next word, so the data has to be read
    // before this write.
    lsi_write(x->HostInterruptStatus, 0);
    return true;
  };
  if (!word(&x->hs_reply[0]) || !word(&x->hs_reply[1])) return 1;
  // The low byte of the second word is the reply length in dwords, which is why two words are read
  // before the loop. A length of 16 gives 32 words, or 64 bytes.
  u32 total = (x->hs_reply[1] & 0xFF) * 2u;
  u32 read = 2;
  for (; read < total; ++read) {
    u16 w;
    // Surplus words are still fetched and acknowledged, since the IOC ends the handshake only
    // after its whole reply has been taken.
    if (!word(&w)) return 1;
    if (read < max_words) x->hs_reply[read] = w;
  }
  // One more doorbell interrupt follows the last word and closes the handshake; it has to be
  // acknowledged too.
  if (!wait_ioc2sys(x)) return 1;
  lsi_write(x->HostInterruptStatus, 0);
  // Replies under eight words (16 bytes) are refused before the status word is looked at.
  if (total < 2 * 4 || read != total) return 1;
  u16 status = x->hs_reply[MPI_REPLY_IOC_STATUS / 2];
  return (status & MPI_IOCSTATUS_MASK) == MPI_IOCSTATUS_SUCCESS ? 0 : 1;
}

const u8* hs_bytes(const LsiAdapterExtension* x) { return reinterpret_cast<const u8*>(x->hs_reply); }

// Asks the IOC for its limits and stores them in the record, where SizeQueues, Layout and the
// reset choices read them. Offsets into the reply are bytes. The limits are stored before the last
// check, so after a return of 1 the record may be partly filled, with credit not yet set.
u32 IssueIOCFacts(LsiAdapterExtension* x) {
  vmk_Memset(x->hs_request, 0, sizeof x->hs_request);
  // The function code belongs in byte 3 of the little-endian message, hence the shift by 24.
  x->hs_request[0] = static_cast<u32>(MPI_FUNCTION_IOC_FACTS) << 24;
  if (SendMessageViaHandShake(x, x->hs_request, kFactsDwords)) return 1;
  if (ReceiveDataViaHandshake(x, kIocFactsReplyBytes)) return 1;
  const u8* r = hs_bytes(x);
  if (!(get_le16(r + 48) & MPI_IOCFACTS_PROTOCOL_SCSI_INITIATOR)) return 1;
  x->max_chain_depth = r[20];
  x->ports = r[22];
  x->max_msix = r[23];
  u32 request_credit = get_le16(r + 24);
  x->capabilities = get_le32(r + 28);
  x->fw_version = get_le32(r + 32);
  x->frame_dwords = get_le16(r + 36);
  // The IOC counts frames in dwords: 32 becomes 128 bytes, the smallest size accepted below.
  x->frame_size = x->frame_dwords * 4;
  u32 targets = get_le16(r + 42);
  // Both the device map and the removal table are sized by this value, so the cap bounds the two
  // together.
  x->map_size = targets < LSI_MAX_MAP_ENTRIES ? targets : LSI_MAX_MAP_ENTRIES;
  u32 expanders = get_le16(r + 44);
  x->topology_slots = expanders > 40 ? expanders : 40;
  // The unsigned 1 makes the sum 32-bit, so a reported 65535 becomes 65536 and does not wrap; a
  // reported 0 still leaves one entry.
  x->enclosure_entries = get_le16(r + 46) + 1u;
  x->max_reply_post_depth = get_le16(r + 52);
  x->reply_size = r[54] * 4u;
  u32 persistent = get_le16(r + 58);
  // Zero is handled apart because subtracting one from it would wrap; 128 becomes 127.
  x->persistent_entries = persistent ? persistent - 1 : 63;
  x->diag_trace = (x->capabilities & MPI_IOCFACTS_CAPABILITY_DIAG_TRACE_BUFFER) ? 1 : 0;
  x->diag_snapshot = (x->capabilities & MPI_IOCFACTS_CAPABILITY_SNAPSHOT_BUFFER) ? 1 : 0;
  x->diag_extended = (x->capabilities & MPI_IOCFACTS_CAPABILITY_EXTENDED_BUFFER) ? 1 : 0;
  // Seven SMIDs are the adapter's own: a smaller credit leaves none for
  // requests, and a frame too small for its own header cannot be laid out.
  if (request_credit < LSI_MIN_REQUEST_CREDIT || x->frame_size < 128 || x->reply_size < 32 || !x->ports) return 1;
  // With a reported credit of 600, 593 remain for ordinary requests before the cap is applied.
  x->credit = request_credit - 7;
  if (x->credit > LSI_MAX_CREDIT) x->credit = LSI_MAX_CREDIT;
  return 0;
}

// Only the outcome matters here: none of the port's reported fields is read, and a bad status or a
// broken handshake gives 1. The port number goes in byte 6 of the message.
u32 IssuePortFacts(LsiAdapterExtension* x, u32 port) {
  vmk_Memset(x->hs_request, 0, sizeof x->hs_request);
  x->hs_request[0] = static_cast<u32>(MPI_FUNCTION_PORT_FACTS) << 24;
  x->hs_request[1] = port << 16;
  if (SendMessageViaHandShake(x, x->hs_request, kFactsDwords)) return 1;
  return ReceiveDataViaHandshake(x, kPortFactsReplyBytes);
}

// Unlocks writes to the host diagnostic register by giving the key sequence in order, trying
// twice. Callers lock it again by writing the flush value once they are done.
u32 EnableDiagnosticRegister(LsiAdapterExtension* x) {
  for (u32 attempt = 0; attempt < 2; ++attempt) {
    // Flushing first discards a partly entered sequence, so that the keys that follow are counted
    // from the start.
    lsi_write(x->WriteSequence, MPI_WRSEQ_FLUSH_KEY_VALUE);
    for (u32 key : MPI_WRSEQ_KEY) lsi_write(x->WriteSequence, key);
    PAL_API_StallExecution(900);
    if (lsi_read(x->HostDiagnostic) & MPI_DIAG_DIAG_WRITE_ENABLE) return 0;
    UART_Print("PAL Shim: Diag Register Write Sequence failed\n");
  }
  return 1;
}

// The frame counts and queue depths; 0, or 1 when the IOC's limits leave no
// credit.
u32 SizeQueues(LsiAdapterExtension* x) {
  // Scatter-gather entries take 12 bytes each and start at byte 96, with one 12-byte slot kept
  // back for the chain entry. A 128-byte frame holds (128 - 108) / 12 = 1 entry, a chain frame
  // (128 - 12) / 12 = 9, and the chain entry sits at dword (12 + 96) / 4 = 27.
  x->first_capacity = (x->frame_size - 108) / 12;
  x->chain_capacity = (x->frame_size - 12) / 12;
  x->chain_offset = (x->first_capacity * 12 + 96) / 4;
  u32 frames = (LSI_MAX_SG_ENTRIES - x->first_capacity) / x->chain_capacity + 1;
  // The IOC's own chain depth wins when it is smaller, which then limits how many entries a
  // request can carry.
  x->chain_frames = frames < x->max_chain_depth ? frames : x->max_chain_depth;
  x->sense_chain_bytes = x->chain_frames * x->frame_size + LSI_SENSE_BYTES;
  // The two cases keep the count off multiples of 16, so the free queue, rounded up below, is
  // larger than the number of frames and never completely full. Credit 593 gives 625 frames in 640
  // slots; credit 592 gives 623 frames in 624 slots.
  x->reply_frames = x->credit % 16 ? x->credit + 32 : x->credit + 31;
  x->reply_free_depth = (x->reply_frames / 16 + 1) * 16;
  // There is room for each reply frame and each credited request to have a descriptor at once,
  // plus one. With credit 593 that is 625 + 593 + 1 = 1219, rounded up to 1232.
  x->reply_post_depth = align_up(x->reply_frames + x->credit + 1, 16);
  if (x->reply_post_depth > x->max_reply_post_depth) {
    // Credit and reply frames each lose the cut, so half the excess is enough. With a limit of
    // 1000 the excess is 232, and 233 / 2 = 116 rounds up to 128. Credit falls from 593 to 465 and
    // frames from 625 to 497, which need 963 descriptors, within the 992 set below.
    u32 cut = align_up((x->reply_post_depth - x->max_reply_post_depth + 1) / 2, 16);
    // A limit so small that the cut takes the whole credit would wrap it.
    if (cut >= x->credit || x->max_reply_post_depth < 16) return 1;
    x->credit -= cut;
    x->reply_frames -= cut;
    // The cut is a multiple of 16, so this depth stays one as well and stays above the frame
    // count.
    x->reply_free_depth -= cut;
    x->reply_post_depth = x->max_reply_post_depth & ~15u;
  }
  return 0;
}

// Walks the block's regions in order; with assign, points the record at
// them. Returns the bytes used from the aligned base.
u32 Layout(LsiAdapterExtension* x, bool assign) {
  // With no base yet, the regions come out null and only the offset counts; PALInit uses that to
  // learn the size. Both passes must see the same counts in the record, or the pointers would run
  // past the memory obtained.
  u8* base = x->dma_base;
  u32 off = 0;
  auto region = [&](u32 bytes, u32 align = kRegionAlign) {
    // Only the offset is aligned, so the alignment holds in physical memory because PALInit aligns
    // the base to 128, the largest value used here.
    off = align_up(off, align);
    u32 at = off;
    off += bytes;
    return base ? base + at : nullptr;
  };
  u32 smids = x->credit + LSI_RESERVED_SMIDS;
  // The first frame in this region is that of SMID 1; no space is spent on SMID 0.
  u8* frames = region(smids * x->frame_size, kFrameAlign);
  u8* sense = region(smids * x->sense_chain_bytes);
  u8* free_q = region(x->reply_free_depth * 4);
  // The reply queues lie back to back, each taking depth times 8 bytes.
  u8* post_q = region(x->reply_post_depth * 8 * x->reply_queues);
  u8* replies = region(x->reply_frames * x->reply_size);
  u8* ring = region(x->credit * static_cast<u32>(sizeof(LsiRequestTracker*)));
  // Trackers are indexed by SMID starting at 1, so entry 0 goes unused and credit +
  // LSI_RESERVED_SMIDS must stay below credit + 7.
  u8* trackers = region((x->credit + 7) * static_cast<u32>(sizeof(LsiRequestTracker)));
  u8* identify = region(LSI_IDENTIFY_BYTES);
  u8* map = region(x->map_size * static_cast<u32>(sizeof(LsiDeviceMapEntry)));
  u8* enclosures = region(x->enclosure_entries * static_cast<u32>(sizeof(LsiEnclosureEntry)));
  u8* removals = region(x->map_size * static_cast<u32>(sizeof(LsiRemovalEntry)));
  u8* topology = region(x->topology_slots * static_cast<u32>(sizeof(LsiTopologyEventSlot)));
  u8* i2c = region(LSI_I2C_BUFFER_BYTES);
  u8* pool = region(LSI_CONFIG_POOL_BYTES);
  if (assign) {
    x->frames = frames;
    x->sense_chain = sense;
    x->reply_free_queue = reinterpret_cast<u32*>(free_q);
    x->reply_post_queue = reinterpret_cast<u64*>(post_q);
    x->reply_frame_base = replies;
    x->ring = reinterpret_cast<LsiRequestTracker**>(ring);
    x->trackers = reinterpret_cast<LsiRequestTracker*>(trackers);
    x->identify_buffer = identify;
    x->map = reinterpret_cast<LsiDeviceMapEntry*>(map);
    x->enclosures = reinterpret_cast<LsiEnclosureEntry*>(enclosures);
    x->removals = reinterpret_cast<LsiRemovalEntry*>(removals);
    x->topology = reinterpret_cast<LsiTopologyEventSlot*>(topology);
    x->i2c_buffer = i2c;
    x->config_pool = pool;
  }
  return off;
}

// Frees by the address the allocator returned, not by the aligned base. The IOC must have been
// stopped first, since it writes into this memory. With dma_base null, LSI_shim_EnableAdapter
// refuses the adapter.
void ReleaseDmaBlock(LsiAdapterExtension* x) {
  if (!x->dma_alloc) return;
  x->root->PALCallOuts.FreeMemory(1, x->dma_alloc);
  x->dma_alloc = nullptr;
  x->dma_base = nullptr;
  x->reply_post_queue = nullptr;
  x->ring = nullptr;
  x->trackers = nullptr;
  x->map = nullptr;
}

// Points the operation table at the shim's entry points. Three operations answer that they are not
// supported, while the timer and event hooks report success and do nothing.
void FillOperations(PALAdapterOps_t* o) {
  o->SendRequest = LSI_shim_SendRequest;
  o->AbortTask = LSI_shim_AbortTask;
  o->AbortTaskSet = LSI_shim_AbortTaskSet;
  o->ResetLU = LSI_shim_ResetLU;
  o->ResetDevice = LSI_shim_ResetDevice;
  o->RemoveDevHandle = LSI_shim_RemoveDevHandle;
  o->ScanUpdateSGPIO = LSI_shim_ScanUpdateSGPIO;
  o->DeviceITNexusReset = LSI_shim_DeviceITNexusReset;
  o->ClearTaskSet = LSI_shim_ClearTaskSet;
  o->QueryTask = LSI_shim_QueryTask;
  o->QueryTaskSet = LSI_shim_QueryTaskSet;
  o->QueryAsyncEvent = LSI_shim_QueryAsyncEvent;
  o->HwInterrupt = LSI_shim_HwInterrupt;
  o->ScanDevice = LSI_shim_ScanDevice;
  o->ScanPort = LSI_shim_ScanPort;
  o->AllocRequest = LSI_shim_AllocRequest;
  o->ResetAllPorts = [](u8) -> u32 { return PAL_NOT_SUPPORTED; };
  o->ResetChip = [](u8, u32) -> u32 { return PAL_NOT_SUPPORTED; };
  o->DumpAdapterInfo = [](u8) -> u32 { return PAL_NOT_SUPPORTED; };
  o->OneSecTimer = [](u8, u32) -> u32 { return 0; };
  o->PLEventHandler = [](u8, void*) -> u32 { return 0; };
  o->ShutdownAdapter = LSI_shim_ShutdownAdapter;
  o->DisableAdapter = LSI_shim_DisableAdapter;
  o->EnableAdapter = LSI_shim_EnableAdapter;
  o->CSMIGetLinkErrors = LSI_shim_CSMIGetLinkErrors;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registers and resets

void ComputeRegAddresses(LsiAdapterExtension* x) {
  // Offsets are in bytes from the mapped BAR. LSI_shim_EnableAdapter recomputes these pointers if
  // the mapping has moved.
  auto reg = [x](u32 offset) { return reinterpret_cast<volatile u32*>(x->regs + offset); };
  x->Doorbell = reg(MPI_REG_DOORBELL);
  x->WriteSequence = reg(MPI_REG_WRITE_SEQUENCE);
  x->HostDiagnostic = reg(MPI_REG_HOST_DIAGNOSTIC);
  x->DiagRWData = reg(MPI_REG_DIAG_RW_DATA);
  x->DiagRWAddressLow = reg(MPI_REG_DIAG_RW_ADDRESS_LOW);
  x->DiagRWAddressHigh = reg(MPI_REG_DIAG_RW_ADDRESS_HIGH);
  x->HostInterruptStatus = reg(MPI_REG_HOST_INTERRUPT_STATUS);
  x->HostInterruptMask = reg(MPI_REG_HOST_INTERRUPT_MASK);
  x->ReplyFreeHostIndex = reg(MPI_REG_REPLY_FREE_HOST_INDEX);
  x->ReplyPostHostIndex = reg(MPI_REG_REPLY_POST_HOST_INDEX);
  x->HCBSize = reg(MPI_REG_HCB_SIZE);
  x->RequestDescriptorPostLow = reg(MPI_REG_REQUEST_DESCRIPTOR_POST_LOW);
  x->RequestDescriptorPostHigh = reg(MPI_REG_REQUEST_DESCRIPTOR_POST_HIGH);
}

// A gone device is not singled out: all ones gives a state with its bits all set, which PALInit
// answers with KickStart, and that fails at once.
u32 IocState(LsiAdapterExtension* x) { return lsi_read(x->Doorbell) >> MPI_IOC_STATE_SHIFT; }

void MaskInterrupts(LsiAdapterExtension* x) {
  lsi_write(x->HostInterruptMask, lsi_read(x->HostInterruptMask) | MPI_HIM_MASK_ALL);
}

// Hard-resets the IOC through the diagnostic register. Returns 1 if the device is gone or never
// becomes ready. On a disabled adapter or during recovery it returns 0 without waiting, because
// shutdown needs no ready IOC and recovery state 1 watches for it across timer passes.
u32 KickStart(LsiAdapterExtension* x) {
  u32 doorbell = lsi_read(x->Doorbell);
  if (doorbell == 0xFFFFFFFFu) return 1;
  // Callers in recovery set recovery_state before the reset so that the devices are held here;
  // devices_frozen reminds state 7 to release them.
  if (x->recovery_state) {
    FreezeMappedDevices(x, PAL_EVT_FREEZE);
    x->devices_frozen = 1;
  }
  if ((doorbell >> MPI_IOC_STATE_SHIFT) == MPI_IOC_STATE_FAULT) {
    UART_Print("PAL Shim: F/W Fault - Code %04x\n", doorbell & MPI_DOORBELL_FAULT_CODE_MASK);
    x->fault_doorbell = doorbell;
  }
  // While this is set the watchdog only re-arms itself and does not judge the IOC's state.
  // SendIOCInitMessage clears it.
  x->ioc_not_initialised = 1;
  EnableDiagnosticRegister(x);
  lsi_write(x->HostDiagnostic, lsi_read(x->HostDiagnostic) | MPI_DIAG_RESET_ADAPTER);
  for (u32 i = 0; i < 50; ++i) PAL_API_StallExecution(1000);
  u32 i = 0;
  for (; i < kResetAdapterPolls; ++i) {
    if (!(lsi_read(x->HostDiagnostic) & MPI_DIAG_RESET_ADAPTER)) break;
    PAL_API_StallExecution(500);
  }
  // A time-out here is only logged; the remaining steps still run, and the wait for the ready
  // state decides the result.
  if (i == kResetAdapterPolls) UART_Print("PAL Shim: ResetAdapter timeout\n");
  u32 diag = lsi_read(x->HostDiagnostic);
  // In this mode the boot source has to be selected and the host boot region enabled before the
  // hold is lifted below, since the firmware starts from there.
  if (diag & MPI_DIAG_HCB_MODE) {
    diag = (diag & ~MPI_DIAG_BOOT_DEVICE_SELECT_MASK) | MPI_DIAG_BOOT_DEVICE_SELECT_HCDW;
    lsi_write(x->HostDiagnostic, diag);
    lsi_write(x->HCBSize, lsi_read(x->HCBSize) | MPI_HCB_SIZE_HCB_ENABLE);
  }
  // Lifts the hold so the firmware can start; the flush write after it locks the diagnostic
  // register again.
  lsi_write(x->HostDiagnostic, diag & ~(MPI_DIAG_HOLD_IOC_RESET | MPI_DIAG_RESET_ADAPTER));
  lsi_write(x->WriteSequence, MPI_WRSEQ_FLUSH_KEY_VALUE);
  // What the IOC held is gone with the reset; tasks waiting for its
  // replies are told.
  FwDiagForceReleaseBuffers(x);
  ResumeWaitingTask(x, LSI_WAIT_I2C, "PAL Shim I2C thread resume ISR failed - task 0x%x\n");
  ResumeWaitingTask(x, LSI_WAIT_LINK, "PAL Shim Link Errors thread resume ISR failed - task 0x%x\n");
  if (x->disabled || x->recovery_state) return 0;
  for (u32 n = 0; n < kReadyAfterResetPolls; ++n) {
    if (IocState(x) == MPI_IOC_STATE_READY) return 0;
    PAL_API_StallExecution(1000);
  }
  UART_Print("PAL Shim: Adapter reset never reached Ready state\n");
  return 1;
}

// A return of 0 means that the IOC took the doorbell write, not that it has come back to the ready
// state.
u32 IssueReset(LsiAdapterExtension* x, u32 function) {
  lsi_write(x->Doorbell, function << MPI_DOORBELL_FUNCTION_SHIFT);
  return wait_sys2ioc_clear(x) ? 0 : 1;
}

void ClearResetHistoryBit(LsiAdapterExtension* x) {
  EnableDiagnosticRegister(x);
  // The reset bit is masked out along with the history bit, so that writing the value back cannot
  // start another reset.
  lsi_write(x->HostDiagnostic, lsi_read(x->HostDiagnostic) & ~(MPI_DIAG_RESET_HISTORY | MPI_DIAG_RESET_ADAPTER));
  lsi_write(x->WriteSequence, MPI_WRSEQ_FLUSH_KEY_VALUE);
}

// ---------------------------------------------------------------------------
// The DMA block

void LsiMpiPartitionMemory(LsiAdapterExtension* x) {
  // Runs at bring-up and again after each reset in recovery or re-enable. With unchanged sizes the
  // regions land at the same addresses, which is what lets the device map survive. The IOC must
  // not be running, because its queues are rewritten.
  Layout(x, true);
  x->tm_type = 0;
  x->tm_countdown = 0;
  vmk_Memset(&x->tm, 0, sizeof x->tm);
  vmk_Memset(x->tm_queue, 0, sizeof x->tm_queue);
  x->tm_put = x->tm_take = 0;
  vmk_Memset(x->topology, 0, x->topology_slots * sizeof(LsiTopologyEventSlot));
  vmk_Memset(x->removals, 0, x->map_size * sizeof(LsiRemovalEntry));
  vmk_Memset(x->enclosures, 0, x->enclosure_entries * sizeof(LsiEnclosureEntry));
  x->enclosures_used = 0;
  x->event_enable_pending = 0;
  x->port_enable_pending = 0;
  x->mapping_pass = 0;
  x->config_pass = 0;
  x->topo_write = x->topo_read = 0;
  x->page0_pending = x->page1_pending = x->final_pending = x->removal_pending = x->victims_queued = 0;
  for (u32& t : x->waiting_task) t = 0xFFFFFFFFu;
  for (LsiI2CMapEntry& e : x->i2c_map) e.page8_index = 255;

  u32 smids = x->credit + LSI_RESERVED_SMIDS;
  vmk_Memset(x->reply_free_queue, 0, x->reply_free_depth * 4);
  // Has to be repeated after a reset, or descriptors from before it would be taken for new
  // replies.
  vmk_Memset(x->reply_post_queue, 0xFF, x->reply_post_depth * 8 * x->reply_queues);
  x->reply_free_index = 0;
  for (u16& i : x->reply_post_index) i = 0;
  vmk_Memset(x->trackers, 0, (x->credit + 7) * sizeof(LsiRequestTracker));
  for (u32 s = 1; s <= smids; ++s) {
    x->trackers[s].frame = SmidFrame(x, s);
    x->trackers[s].smid = static_cast<u16>(s);
  }
  // Only SMIDs 1 to credit enter the ring; those above belong to the adapter's own requests. With
  // credit 593, ring[0] is SMID 1 and ring[592] is SMID 593.
  for (u32 i = 0; i < x->credit; ++i) x->ring[i] = &x->trackers[i + 1];
  x->ring_alloc = x->ring_return = 0;

  // The first run empties the map and the config pool. Later runs keep the entries and clear only
  // the seen marks, so known devices hold on to their places through a reset.
  if (!x->partitioned_once) {
    x->partitioned_once = 1;
    vmk_Memset(x->map, 0, x->map_size * sizeof(LsiDeviceMapEntry));
    for (u32 i = 0; i < x->map_size; ++i) {
      x->map[i].word_a = x->map[i].word_b = 0xFFFF;
      x->map[i].pal_index = PAL_NO_DEVICE;
    }
    x->config_pool_used = 0;
    for (u8*& b : x->page_buffer) b = nullptr;
  } else {
    for (u32 i = 0; i < x->map_size; ++i) x->map[i].seen = 0;
  }
}

// Tells the IOC the frame size, queue depths and addresses. It has to go over the doorbell, as the
// IOC cannot use the queues before it knows them. Returns 0 when the IOC accepted the message.
u32 SendIOCInitMessage(LsiAdapterExtension* x) {
  u8 m[kIocInitDwords * 4] = {};
  m[0] = MPI_WHOINIT_HOST_DRIVER;
  m[3] = MPI_FUNCTION_IOC_INIT;
  put_le16(m + 12, MPI_VERSION);
  put_le16(m + 14, MPI_HEADER_VERSION);
  // The IOC is told the reply queues that are laid out, no more.
  m[23] = x->multi_queue ? static_cast<u8>(x->reply_queues) : 0;
  put_le16(m + 26, static_cast<u16>(x->frame_dwords));
  put_le16(m + 28, static_cast<u16>(x->reply_post_depth));
  put_le16(m + 30, static_cast<u16>(x->reply_free_depth));
  // Both upper address halves come from the block's base, and reply frames are later posted by
  // their low 32 bits, so the block must not cross a 4 GB boundary.
  put_le32(m + 32, x->phys_high);
  put_le32(m + 36, x->phys_high);
  // The IOC finds a frame at base + SMID * frame size, so the base lies one frame below the region
  // and SMID 1 lands exactly on x->frames.
  u64 frames = PAL_API_VirtToPhys(x->frames) - x->frame_size;  // SMID 0's frame
  put_le64(m + 40, frames);
  put_le64(m + 48, PAL_API_VirtToPhys(x->reply_post_queue));
  put_le64(m + 56, PAL_API_VirtToPhys(x->reply_free_queue));
  // Widened before the multiplication, which would otherwise overflow 32 bits.
  put_le64(m + 64, static_cast<u64>(PAL_API_SysTimeGet()) * 1000);
  vmk_Memcpy(x->hs_request, m, sizeof m);
  u32 rc = SendMessageViaHandShake(x, x->hs_request, kIocInitDwords);
  if (!rc) rc = ReceiveDataViaHandshake(x, kIocInitReplyBytes);
  x->ioc_not_initialised = 0;
  x->reply_free_index = 0;
  return rc;
}

// Gives every reply frame to the IOC. The entries are written before the host index, so the IOC is
// not pointed at unfilled slots. The index equals the frame count, which is below the queue depth
// by the sizing in SizeQueues.
void FillReplyFreeQueue(LsiAdapterExtension* x) {
  for (u32 i = 0; i < x->reply_frames; ++i)
    x->reply_free_queue[i] = static_cast<u32>(PAL_API_VirtToPhys(x->reply_frame_base + i * x->reply_size));
  x->reply_free_index = x->reply_frames;
  lsi_write(x->ReplyFreeHostIndex, x->reply_frames);
}

// A set mask bit silences an event, so zeros enable them all and ones disable them all. Returns 0
// right after posting when disabling or when wait is 0, as recovery asks; otherwise it polls for
// the reply.
u32 EnableDisableEvents(LsiAdapterExtension* x, u32 enable, u32 wait) {
  u16 smid = ReservedSmid(x, LSI_SMID_EVENT);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, 48);
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_EVENT_NOTIFICATION;
  for (u32 i = 0; i < 4; ++i) put_le32(f + 20 + 4 * i, enable ? 0 : 0xFFFFFFFFu);
  // Set before the post, because the reply may arrive at once and clear it.
  x->event_enable_pending = enable ? 1 : 0;
  PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
  if (!enable || !wait) return 0;
  return PollUntilClear(x, &x->event_enable_pending, 10000);
}

// Borrows the task management SMID, so no task management request or other port enable may be
// outstanding. The status is meaningful only after the pending flag has cleared.
void PostPortEnable(LsiAdapterExtension* x) {
  u16 smid = ReservedSmid(x, LSI_SMID_TM);
  u8* f = SmidFrame(x, smid);
  vmk_Memset(f, 0, 12);
  f[MPI_MSG_FUNCTION] = MPI_FUNCTION_PORT_ENABLE;
  x->port_enable_pending = 1;
  x->port_enable_status = 0;
  PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
}

// The order matters: the IOC needs init before it accepts queued requests, free reply frames
// before it can return replies, and enabled events before port enable starts discovery, or the
// device reports would be lost.
u32 BringIOCToOperationalState(LsiAdapterExtension* x) {
  if (SendIOCInitMessage(x)) {
    UART_Print("PAL Shim: IOCInit failed\n");
    x->last_error = LSI_ERR_IOC_INIT;
    return LSI_ERR_IOC_INIT;
  }
  FillReplyFreeQueue(x);
  ReadAndSetSASPages(x, 0);
  if (EnableDisableEvents(x, 1, 1)) {
    UART_Print("PAL Shim: EnableEvents failed\n");
    x->last_error = LSI_ERR_EVENT_ENABLE;
    return LSI_ERR_EVENT_ENABLE;
  }
  for (u32 p = 0; p < x->ports; ++p) {
    PostPortEnable(x);
    // Unlike the two failures above, this one leaves last_error unset; PALInit records it.
    if (PollUntilClear(x, &x->port_enable_pending, x->long_polls) || x->port_enable_status) return LSI_ERR_PORT_ENABLE;
  }
  return 0;
}

// The closing step of bring-up, recovery and re-enable: reply interrupts are let through. Busy is
// dropped only the first time; the later callers manage it themselves.
void InternalLSImpiHWInitialize(LsiAdapterExtension* x) {
  ClearResetHistoryBit(x);
  lsi_write(x->HostInterruptMask, lsi_read(x->HostInterruptMask) & ~MPI_HIM_REPLY_INT_MASK);
  if (!x->initialised_once) {
    x->initialised_once = 1;
    x->busy = 0;
  }
}

// Prints each byte in decimal, highest first: 0x14000700 becomes 20.00.07.00.
void VersionToStr(u32 version, char* text, u32 size) {
  vmk_Snprintf(text, size, "%02u.%02u.%02u.%02u", version >> 24, (version >> 16) & 0xFF, (version >> 8) & 0xFF,
               version & 0xFF);
}

void FillRootOutputs(LsiAdapterExtension* x) {
  PALRootRecord* r = x->root;
  r->hba_revision = x->pci_revision;
  VersionToStr(x->fw_version, r->revision, sizeof r->revision);
  VersionToStr(x->bios_version, r->bios_revision, sizeof r->bios_revision);
  vmk_Memcpy(r->sas_address, x->sas_address, sizeof r->sas_address);
}

// ---------------------------------------------------------------------------
// The init routine

int PALInit(PALRootRecord* root) {
  UART_Print("PAL Shim Init: %s\n", kAdapterVersion);
  FillOperations(&root->PALAdapterOps);
  root->flags |= PAL_ADAPTER_DEFERRED_UPDATE;
  root->vector_count = root->param;

  auto* x = static_cast<LsiAdapterExtension*>(root->PALCallOuts.AllocMemory(0, sizeof(LsiAdapterExtension)));
  // Without a record there is nothing to undo, and the fail helper below could not run.
  if (!x) {
    root->state = PAL_ADAPTER_FAILED;
    return 1;
  }
  vmk_Memset(x, 0, sizeof *x);
  u8 a = root->adapter_number;
  DevExtArray[a] = x;
  root->adapter_ext = x;
  x->adapter = a;
  x->root = root;
  x->host_kind = PALMGR.port_mode;
  x->busy = 1;
  x->long_polls = LSI_LONG_POLLS;
  x->i2c_reset_gpio[0] = x->i2c_reset_gpio[1] = 255;
  x->sgpio_handle = 0xFFFFFFFFu;
  for (u32& t : x->waiting_task) t = 0xFFFFFFFFu;

  // Leaves the record in DevExtArray, marked disabled, so shim calls can still find it. An error
  // of 0 keeps the cause already stored. Setting disabled first also keeps KickStart from waiting
  // for a ready IOC.
  auto fail = [&](u32 error) {
    if (error) x->last_error = error;
    x->disabled = 1;
    x->interrupts_ignored = 1;
    if (x->dma_alloc) {
      // An IOC still running would post into the freed queues.
      if (x->Doorbell) {
        MaskInterrupts(x);
        if (x->capabilities & MPI_IOCFACTS_CAPABILITY_EVENT_REPLAY)
          IssueReset(x, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET);
        else
          KickStart(x);
      }
      ReleaseDmaBlock(x);
    }
    root->state = PAL_ADAPTER_FAILED;
    return 1;
  };

  x->regs = static_cast<u8*>(PAL_API_GetMemBARVirtAddr(a, 0));
  if (!x->regs) {
    UART_Print("PAL Shim: GetMemBARVirtAddr failed\n");
    return fail(LSI_ERR_BAR_MAP);
  }
  ComputeRegAddresses(x);

  // An in-use doorbell means a handshake was left open, and a new one could not start over it; the
  // reset ends it.
  if (lsi_read(x->Doorbell) & MPI_DOORBELL_USED) KickStart(x);
  for (u32 pass = 1;; ++pass) {
    u32 state = IocState(x);
    if (state == MPI_IOC_STATE_READY) break;
    if (state == MPI_IOC_STATE_OPERATIONAL) {
      // The capabilities are not known yet: without event replay this is a
      // hard reset.
      if (x->capabilities & MPI_IOCFACTS_CAPABILITY_EVENT_REPLAY)
        IssueReset(x, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET);
      else
        KickStart(x);
    } else if (state != MPI_IOC_STATE_RESET && KickStart(x)) {
      UART_Print("PAL Shim: Init Hard Reset failed\n");
      return fail(LSI_ERR_INIT_HARD_RESET);
    }
    // Each pass pauses before the state is read again, and an IOC still in reset is simply waited
    // for. The 202nd pass gives up.
    for (u32 i = 0; i < kReadyPassStalls; ++i) PAL_API_StallExecution(1000);
    if (pass >= kReadyPasses) {
      UART_Print("PAL Shim: F/W Ready timeout\n");
      return fail(LSI_ERR_READY_TIMEOUT);
    }
  }

  if (IssueIOCFacts(x)) {
    UART_Print("PAL Shim: IOCFacts failed\n");
    return fail(LSI_ERR_IOC_FACTS);
  }
  // Reply queues: one per host vector (at most what the IOC takes and 16).
  u32 queues = root->vector_count;
  if (queues > LSI_MAX_REPLY_QUEUES) queues = LSI_MAX_REPLY_QUEUES;
  // A reported maximum of zero sets no limit. Eight vectors with a maximum of 4 give four queues;
  // zero or one vector gives a single queue with multi_queue off. This is settled before Layout,
  // which multiplies by the queue count.
  if (x->max_msix && queues > x->max_msix) queues = x->max_msix;
  x->multi_queue = queues >= 2 ? 1 : 0;
  x->reply_queues = queues >= 2 ? queues : 1;
  for (u32 p = 0; p < x->ports; ++p) {
    if (IssuePortFacts(x, p)) {
      UART_Print("PAL Shim: PortFacts failed\n");
      return fail(LSI_ERR_PORT_FACTS);
    }
  }
  if (SizeQueues(x)) {
    UART_Print("PAL Shim: IOCFacts failed\n");
    return fail(LSI_ERR_IOC_FACTS);
  }
  if (x->multi_queue) UART_Print("PAL Shim Init: NUMA Enabled\n");

  x->dma_base = nullptr;
  // The extra bytes must cover the shift of up to 127 bytes that aligning the base can cost.
  x->dma_size = Layout(x, false) + LSI_DMA_EXTRA_BYTES;
  x->dma_alloc = root->PALCallOuts.AllocMemory(1, x->dma_size);
  if (!x->dma_alloc) {
    UART_Print("PAL Shim: Init alloc_memory failed\n");
    return fail(LSI_ERR_ALLOC);
  }
  // All ones: an interrupt pass that looks at the reply-post queues before
  // they are laid out finds no descriptor there.
  vmk_Memset(x->dma_alloc, 0xFF, x->dma_size);
  u64 phys = PAL_API_VirtToPhys(x->dma_alloc);
  // Alignment is done on the physical address, which the IOC sees, and the same shift is applied
  // to the pointer: 0x1010 becomes 0x1080, so the base moves up by 0x70.
  u64 aligned = (phys + kFrameAlign - 1) & ~static_cast<u64>(kFrameAlign - 1);
  x->dma_base = static_cast<u8*>(x->dma_alloc) + (aligned - phys);
  x->phys_low = static_cast<u32>(aligned);
  x->phys_high = static_cast<u32>(aligned >> 32);
  // Adding this to a physical address in the block gives its virtual one; unsigned wrap keeps that
  // right even when the physical address is the larger.
  x->virt_minus_phys = reinterpret_cast<u64>(x->dma_base) - aligned;

  // Runs at most twice, since map_full_reset_done permits a single restart for a full map.
  for (;;) {
    LsiMpiPartitionMemory(x);
    u32 rc = BringIOCToOperationalState(x);
    if (rc) {
      UART_Print("PAL Shim: Port Enable failure\n");
      // Events and init keep their own cause.
      return fail(rc == LSI_ERR_PORT_ENABLE ? static_cast<u32>(LSI_ERR_PORT_ENABLE) : 0u);
    }
    u32 i = 0;
    // Replies are polled for because reply interrupts are not let through until the loop is over.
    for (; i < kMappingPolls && x->mapping_pass; ++i) {
      PollLSIshimDPC(x, 0);
      PAL_API_StallExecution(500);
    }
    // A mapping time-out is not fatal: the map checks are skipped and the adapter still comes up.
    if (x->mapping_pass) {
      x->mapping_complete = 1;
      UART_Print("PAL Shim Init: mapping event process timeout\n");
      x->mapping_pass = 0;
      break;
    }
    x->mapping_complete = 1;
    MapSODChecks(x);
    if (x->map_full && !x->map_full_reset_done) {
      x->map_full_reset_done = 1;
      if (x->capabilities & MPI_IOCFACTS_CAPABILITY_EVENT_REPLAY)
        IssueReset(x, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET);
      else
        KickStart(x);
      continue;
    }
    break;
  }
  InternalLSImpiHWInitialize(x);
  FillRootOutputs(x);
  root->state = 0;
  UART_Print("PAL Shim Init: completed\n");
  return 0;
}
