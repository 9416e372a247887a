// The AHCI adapter's start-up and life: its operation table, the stubs of
// the operations SATA has no use for, the controller's bring-up (register
// layout, DMA area, ports, interrupts), the stack of command records, link
// power management, and enable, disable and shutdown.
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal_ahci/ahcisat.h"
#include "pal_ahci/pal_ahci.h"

// Brings an AHCI controller from a mapped register block to running ports, and quiets it again.
// PALInit_AHCI fills the operation table and calls PAL_AHCI_Init, which maps the registers,
// allocates the DMA area, starts the ports and, if no adapter has done so yet, fills the stack of
// command records. AhciInitHbaRegisters must run before AhciStartHba, which relies on the register
// pointers and port count it sets; enabling an adapter repeats that pair. The record stack and
// both timers are shared by the adapters, while port and register state lives in each adapter's
// AhciPalInfo.
void* FreeAHCICommandList[AHCI_COMMAND_RECORDS];
// Counts the free records and is also the index where the next push lands, so the valid entries
// are those below it.
u16 FreeAHCICommandListIndex;
OS_timer* ComResetTimer;
OS_timer* CommandListTimer;

namespace {

// The memory kinds passed to AllocMemory: the adapter's private record is plain, while the port
// areas and command records are DMA memory because the controller accesses them.
constexpr u32 kPlainMemory = 0;
constexpr u32 kDmaMemory = 1;

// The command records as allocated: the stack is filled from it once.
u8* command_record_block;

// ---------------------------------------------------------------------------
// Operations SATA has no use for.

u32 PAL_AHCI_AbortTask(u8, u64, u32, PALPhyReq_t*) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_AbortTask not implemented.\n", AHCI_MODULE_NAME);
  return 0;
}

// SATA has no task sets: the task management is done as soon as it is asked.
u32 PAL_AHCI_AbortTaskSet(u8 adapter, u64 handle, u32 lun) {
  // No command is touched here. The layer learns that the abort is over through the device state
  // set below, not through the return value.
  ZkDebugPrint(1, "%s:  PAL_AHCI_AbortTaskSet not applicable to SATA devices.\n", AHCI_MODULE_NAME);
  PAL_API_SetDeviceState(adapter, handle, lun, PAL_DSC_ABORT_TASK_SET_DONE);
  return 0;
}

u32 PAL_AHCI_ResetLU(u8, u64, u32) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_ResetLU not implemented.\n", AHCI_MODULE_NAME);
  return 1;
}

u32 PAL_AHCI_ResetAllPorts(u8) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_ResetAllPorts not implemented.\n", AHCI_MODULE_NAME);
  return 1;
}

u32 PAL_AHCI_SoftResetChip(u8, u32) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_SoftResetChip not implemented.\n", AHCI_MODULE_NAME);
  return 1;
}

u32 PAL_AHCI_ScanPort(PALRootRecord*, u8) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_ScanPort not implemented.\n", AHCI_MODULE_NAME);
  return 1;
}

u32 PAL_AHCI_RemoveDevHandle(PALRootRecord*, u64) { return 0; }

u32 PAL_AHCI_ScanUpdateSGPIO(PALRootRecord*, u64) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_ScanUpdateSGPIO not implemented.\n", AHCI_MODULE_NAME);
  return 0;
}

u32 PAL_AHCI_DumpAdapterInfo(u8) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_DumpAdapterInfo not implemented.\n", AHCI_MODULE_NAME);
  return 1;
}

u32 PAL_AHCI_OneSecTimer(u8, u32) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_OneSecTimer not implemented.\n", AHCI_MODULE_NAME);
  return 0;
}

u32 PAL_AHCI_PLEventHandler(u8, void*) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_PLEventHandler not implemented.\n", AHCI_MODULE_NAME);
  return 0;
}

u32 PAL_AHCI_CSMIGetPhyInfo(u8, void*) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_CSMIGetPhyInfo not implemented.\n", AHCI_MODULE_NAME);
  return 0;
}

u32 PAL_AHCI_CSMIGetLinkErrors(u8, u32, void*) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_CSMIGetLinkErrors not implemented.\n", AHCI_MODULE_NAME);
  return 0;
}

u32 PAL_AHCI_PALSetAdapterPhy(u8, PALPhyRequest*, u32, PALRootRecord*) {
  ZkDebugPrint(0, "%s:  PAL_AHCI_PALSetAdapterPhy not implemented.\n", AHCI_MODULE_NAME);
  return 0;
}

// Operations the adapter does not support get a stub instead of an unset slot, so a call through
// them lands in code that returns a fixed result.
void fill_operations(PALAdapterOps_t* o) {
  o->SendRequest = PAL_AHCI_SendRequest;
  o->HwInterrupt = PAL_AHCI_HwInterrupt;
  o->ScanDevice = PAL_AHCI_ScanDevice;
  o->AbortTask = PAL_AHCI_AbortTask;
  o->AbortTaskSet = PAL_AHCI_AbortTaskSet;
  o->ResetLU = PAL_AHCI_ResetLU;
  o->ResetDevice = PAL_AHCI_ResetTarget;
  o->ResetAllPorts = PAL_AHCI_ResetAllPorts;
  o->ResetChip = PAL_AHCI_SoftResetChip;
  o->ScanPort = PAL_AHCI_ScanPort;
  o->RemoveDevHandle = PAL_AHCI_RemoveDevHandle;
  o->ScanUpdateSGPIO = PAL_AHCI_ScanUpdateSGPIO;
  o->AllocRequest = PAL_AHCI_AllocRequest;
  o->DumpAdapterInfo = PAL_AHCI_DumpAdapterInfo;
  o->OneSecTimer = PAL_AHCI_OneSecTimer;
  o->PLEventHandler = PAL_AHCI_PLEventHandler;
  o->ShutdownAdapter = PAL_AHCI_ShutdownAdapter;
  o->DisableAdapter = PAL_AHCI_DisableAdapter;
  o->EnableAdapter = PAL_AHCI_EnableAdapter;
  o->SetDriveLED = PAL_AHCI_SetDriveLED;
  o->CSMIGetPhyInfo = PAL_AHCI_CSMIGetPhyInfo;
  o->CSMIGetLinkErrors = PAL_AHCI_CSMIGetLinkErrors;
  o->SetAdapterPhy = PAL_AHCI_PALSetAdapterPhy;
}

ahci_reg reg_at(u8* base, u32 offset) { return reinterpret_cast<ahci_reg>(base + offset); }

// The alignment must be a power of two, since the mask is built from alignment - 1. For 0x1234 and
// 0x400 the sum is 0x1633 and the mask leaves 0x1400; a value already aligned comes back
// unchanged.
u64 align_up(u64 value, u64 alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The controller needs the physical address, while the driver keeps using the virtual one. A
// physical address of 0x123456000 is written as low 0x23456000 and high 0x1.
void write_u64_address(ahci_reg low, ahci_reg high, const void* virt) {
  u64 phys = OS_GetPhysicalAddress(virt);
  ahci_write(low, static_cast<u32>(phys));
  ahci_write(high, static_cast<u32>(phys >> 32));
}

// One port brought up (start-up step 5c).
void start_port(AhciPalInfo* info, u32 port, u32 k) {
  // k is the port's rank among the implemented ports, not its number; it picks the port's share of
  // the DMA area.
  PortInfo* p = &info->Port[port];
  // The bases are written once the engines have stopped: an HBA ignores
  // them (or worse) while CR or FR is still set.
  bool any_in_use = false;
  // Looked up before anything is reset, because ahci_clear_port_state below wipes the slots this
  // answer comes from. On first start the record is zeroed, so no slot is in use.
  for (u32 s = 0; s < AHCI_SLOTS; ++s) any_in_use = any_in_use || p->Slot[s].InUse;
  ahci_stop_port(p);
  // A device still holding commands of the port is reset, so that none of
  // them moves data after its request has failed below.
  if (any_in_use && (ahci_read(p->PxSSTS) & AHCI_SSTS_DET_PRESENT)) AhciComReset(info, port);
  // All command lists come first, then all received-FIS areas. With ports 0 and 2 implemented,
  // port 2 has k = 1: its list starts one AHCI_DMA_ALIGN into the area, and its FIS area one
  // AHCI_RECEIVED_FIS_BYTES past the two lists.
  p->CommandList = reinterpret_cast<AHCI_COMMAND_HEADER*>(info->DmaBase + AHCI_DMA_ALIGN * k);
  p->ReceivedFis =
      reinterpret_cast<u8*>(info->DmaBase + AHCI_DMA_ALIGN * info->ImplementedPortCount + AHCI_RECEIVED_FIS_BYTES * k);
  write_u64_address(p->PxCLB, p->PxCLBU, p->CommandList);
  write_u64_address(p->PxFB, p->PxFBU, p->ReceivedFis);
  // A port brought up again must not forget the requests it still holds.
  if (any_in_use) PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_RETRY_AFTER_RESET);
  // Must follow the failing of held requests: clearing the slots drops the only request pointers
  // the port has.
  ahci_clear_port_state(p);
  // These status bits are cleared by writing ones. The port's own causes go first, since a cause
  // still standing in PxIS would raise the port's bit in IS again.
  ahci_write(p->PxSERR, AHCI_ALL_ONES);
  ahci_write(p->PxIS, AHCI_ALL_ONES);
  // Only this port's bit is written, 0x08 for port 3, so events pending on other ports are kept.
  ahci_write(info->IS, 1u << port);
  // FIS reception is turned on only now that PxFB points at the new area; otherwise the device's
  // FISes would land at the old address.
  ahci_write(p->PxCMD, ahci_read(p->PxCMD) | AHCI_PxCMD_FRE);
  ahci_write(p->PxIE, AHCI_PxIE_ENABLED);
  // Without a device the port stays idle, but with FIS reception and its interrupts on, so that a
  // later arrival can be noticed.
  if (ahci_read(p->PxSSTS) & AHCI_SSTS_DET_PRESENT) {
    // A drive still busy would not accept commands, so the link is reset before the command list
    // is started.
    if (ahci_read(p->PxTFD) & AHCI_TFD_BUSY) AhciComReset(info, port);
    StartCommandListProcessing(info, port);
  }
}

// Sends one LED message for the port (enclosure management).
void send_led_message(AhciPalInfo* info, u32 port, u16 value) {
  // The range test stands before the Port lookup because the port may come from a device handle
  // and need not be a valid index.
  if (!(info->AdapterFlags & AHCI_ADAPTER_ENCLOSURE_MANAGEMENT) || port >= AHCI_MAX_PORTS ||
      !(info->Port[port].PortFlags & AHCI_PORT_IMPLEMENTED))
    return;
  u32 loc = ahci_read(info->EM_LOC);
  // The low half of EM_LOC is the buffer size in dwords. The message is sent as two dwords, 8
  // bytes, so a size field of 2 passes.
  if ((loc & 0xFFFF) * 4 != sizeof(AHCI_LED_MESSAGE)) {
    ahci_debug_assert("(EM_Loc.Value.SZ * 4) == sizeof(AHCI_LED_MESSAGE)", __func__, __LINE__);
    return;
  }
  // The HBA takes one message at a time; a message it never takes is
  // dropped rather than waited for under the global lock.
  constexpr u32 kPolls = 1000;
  constexpr u32 kPollMicroseconds = 10;
  u32 polls = 0;
  // At most 1000 polls of 10 microseconds, about 10 ms, are spent here.
  while ((ahci_read(info->EM_CTL) & AHCI_EM_CTL_TM) && polls < kPolls) {
    OS_StallExecution(kPollMicroseconds);
    ++polls;
  }
  // The loop also ends when the polls run out, so the bit is read again to tell a free buffer from
  // a timeout.
  if (ahci_read(info->EM_CTL) & AHCI_EM_CTL_TM) return;
  AHCI_LED_MESSAGE m{};
  m.MessageSize = 4;
  m.DataSize = 0;
  m.MessageType = 0;
  m.HbaInfo = static_cast<u16>(port & 0x1F);
  m.LedValue = value;
  u32 words[2];
  vmk_Memcpy(words, &m, sizeof m);
  // The high half of EM_LOC is the buffer's offset in dwords: 0x0100 there means 0x400 bytes past
  // the register base.
  u8* at = info->RegisterBase + 4 * (loc >> 16);
  ahci_write(reg_at(at, 0), words[0]);
  ahci_write(reg_at(at, 4), words[1]);
  // Written last, because this bit tells the controller to send what the buffer holds.
  ahci_write(info->EM_CTL, AHCI_EM_CTL_TM);
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

AhciPalInfo* ahci_info(u32 adapter) {
  // Gives null for a number out of range, an adapter without a root record, or one whose Init has
  // not yet stored its record; callers must test for it.
  if (adapter >= PAL_MAX_ADAPTERS) return nullptr;
  PALRootRecord* root = PALMGR.PALRootPtr[adapter];
  return root ? static_cast<AhciPalInfo*>(root->adapter_ext) : nullptr;
}

AHCI_COMMAND_TABLE* ahci_table_of(void* record) {
  // With 128-byte alignment a record at 0x1010 has its table at 0x1080. The bytes skipped are part
  // of the record, so its size must cover them.
  return reinterpret_cast<AHCI_COMMAND_TABLE*>(align_up(reinterpret_cast<u64>(record), AHCI_TABLE_ALIGN));
}

void* ahci_record_of(AHCI_COMMAND_TABLE* table) {
  // A table starts at most 127 bytes into its record, and records lie
  // 1408 bytes apart from the block's start.
  if (!command_record_block) return nullptr;
  // The integer division drops the table's offset within its record: a table 2916 bytes into the
  // block gives 2916 / 1408 = 2, hence the record at 2816. The table must lie inside the block;
  // this is not checked.
  u64 at = reinterpret_cast<u64>(table) - reinterpret_cast<u64>(command_record_block);
  return command_record_block + at / AHCI_COMMAND_RECORD_SIZE * AHCI_COMMAND_RECORD_SIZE;
}

void* ahci_pop_record(void) {
  // An empty stack gives none: the caller holds the request back.
  if (FreeAHCICommandListIndex == 0) return nullptr;
  // The record returned last is handed out first. It then belongs to the caller until
  // ahci_push_record takes it back.
  return FreeAHCICommandList[--FreeAHCICommandListIndex];
}

void ahci_push_record(void* record) {
  if (!record) return;
  // A full stack means more records came back than were taken out. The extra one is dropped, as
  // storing it would write past the array.
  if (FreeAHCICommandListIndex >= AHCI_COMMAND_RECORDS) {
    ahci_debug_assert("FreeAHCICommandListIndex < AHCI_MAX_COMMANDS", __func__, __LINE__);
    return;
  }
  FreeAHCICommandList[FreeAHCICommandListIndex++] = record;
}

void ahci_debug_assert(const char* expression, const char* function, u32 line) {
  ZkDebugPrint(0, "DEBUG ASSERT: %s file=%s function=%s line=%d\n", expression, "pal_ahci/pal_ahci", function,
               static_cast<int>(line));
}

u8 ahci_link_rate(const PortInfo* port) {
  // The speed field is four bits wide: a PxSSTS of 0x123 holds 2 there and yields the 3 Gb/s code.
  // A value beyond 3 is reported as 0, just like no link.
  switch ((ahci_read(port->PxSSTS) >> AHCI_SSTS_SPD_SHIFT) & 0xF) {
    case 1:
      return AHCI_LINK_RATE_1_5;
    case 2:
      return AHCI_LINK_RATE_3;
    case 3:
      return AHCI_LINK_RATE_6;
    default:
      return 0;
  }
}

u32 ahci_current_slot(const PortInfo* port) {
  return (ahci_read(port->PxCMD) >> AHCI_PxCMD_CCS_SHIFT) & AHCI_PxCMD_CCS_MASK;
}

void ahci_clear_port_state(PortInfo* p) {
  // Requests are not completed and command records not returned here, so both must be dealt with
  // first. The port's flags, handle, register pointers and descriptor survive.
  vmk_Memset(&p->State, 0, sizeof p->State);
  vmk_Memset(p->Slot, 0, sizeof p->Slot);
}

// ---------------------------------------------------------------------------
// Start-up

void AhciInitHbaRegisters(AhciPalInfo* info) {
  u8* base = static_cast<u8*>(PAL_API_GetMemBARVirtAddr(ahci_adapter(info), 0));
  info->RegisterBase = base;
  // A count left from an earlier start would double with every enable.
  info->ImplementedPortCount = 0;
  info->PortsImplemented = 0;
  // Without a mapping the port count stays 0, which makes Init fail, and the null RegisterBase
  // makes the start, shutdown and disable operations return early.
  if (!base) return;
  info->CAP = reg_at(base, AHCI_CAP);
  info->GHC = reg_at(base, AHCI_GHC);
  info->IS = reg_at(base, AHCI_IS);
  info->PI = reg_at(base, AHCI_PI);
  info->VS = reg_at(base, AHCI_VS);
  info->CCC_CTL = reg_at(base, AHCI_CCC_CTL);
  info->CCC_PORTS = reg_at(base, AHCI_CCC_PORTS);
  info->EM_LOC = reg_at(base, AHCI_EM_LOC);
  info->EM_CTL = reg_at(base, AHCI_EM_CTL);
  info->PortsImplemented = ahci_read(info->PI);
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port) {
    // Each set bit of PI is one port and the numbers may have gaps: 0x05 means ports 0 and 2 and a
    // count of 2.
    if (!(info->PortsImplemented >> port & 1)) continue;
    PortInfo* p = &info->Port[port];
    // ORed in, so that flags set earlier, such as a device being present, outlast a new enable.
    p->PortFlags |= AHCI_PORT_IMPLEMENTED;
    u8* at = base + AHCI_PORT_BASE + AHCI_PORT_STRIDE * port;
    p->PxCLB = reg_at(at, AHCI_PxCLB);
    p->PxCLBU = reg_at(at, AHCI_PxCLBU);
    p->PxFB = reg_at(at, AHCI_PxFB);
    p->PxFBU = reg_at(at, AHCI_PxFBU);
    p->PxIS = reg_at(at, AHCI_PxIS);
    p->PxIE = reg_at(at, AHCI_PxIE);
    p->PxCMD = reg_at(at, AHCI_PxCMD);
    p->PxTFD = reg_at(at, AHCI_PxTFD);
    p->PxSIG = reg_at(at, AHCI_PxSIG);
    p->PxSSTS = reg_at(at, AHCI_PxSSTS);
    p->PxSCTL = reg_at(at, AHCI_PxSCTL);
    p->PxSERR = reg_at(at, AHCI_PxSERR);
    p->PxSACT = reg_at(at, AHCI_PxSACT);
    p->PxCI = reg_at(at, AHCI_PxCI);
    ++info->ImplementedPortCount;
  }
}

// GHC is written whole, not just its interrupt bit, so the constant decides the other writable
// bits too. This gate covers the whole controller, whatever the ports have in PxIE.
void AhciEnableInterrupts(AhciPalInfo* info) { ahci_write(info->GHC, AHCI_GHC_INTERRUPTS_ON); }
void AhciDisableInterrupts(AhciPalInfo* info) { ahci_write(info->GHC, AHCI_GHC_INTERRUPTS_OFF); }

void AhciStartHba(AhciPalInfo* info) {
  if (!info->RegisterBase) return;
  info->DmaBase = align_up(reinterpret_cast<u64>(info->DmaArea), AHCI_DMA_ALIGN);
  u32 ghc = ahci_read(info->GHC);
  // AHCI mode has to be on before the port registers are used, so this precedes every start_port.
  if (!(ghc & AHCI_GHC_AE)) ahci_write(info->GHC, ghc | AHCI_GHC_AE);
  if (info->ImplementedPortCount == 0 || !info->DmaArea) {
    AhciEnableInterrupts(info);
    return;
  }
  // Advances only for implemented ports, which keeps the DMA shares dense and within the area
  // sized from ImplementedPortCount.
  u32 k = 0;
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port) {
    if (!(info->Port[port].PortFlags & AHCI_PORT_IMPLEMENTED)) continue;
    start_port(info, port, k++);
  }
  // Comes after the loop, so that at first start no interrupt is raised for a port that is only
  // half set up.
  AhciEnableInterrupts(info);
}

void PAL_AHCI_InitDriveLEDs(AhciPalInfo* info) {
  if (!(info->AdapterFlags & AHCI_ADAPTER_ENCLOSURE_MANAGEMENT)) return;
  ahci_write(info->EM_CTL, AHCI_EM_CTL_INIT);
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port)
    if (info->Port[port].PortFlags & AHCI_PORT_IMPLEMENTED) send_led_message(info, port, 0);
}

void PAL_AHCI_ConfigureLPM(AhciPalInfo* info) {
  if (!info->RegisterBase) return;
  u32 cap = ahci_read(info->CAP);
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port) {
    PortInfo* p = &info->Port[port];
    if (!(p->PortFlags & AHCI_PORT_IMPLEMENTED)) continue;
    u32 cmd = ahci_read(p->PxCMD);
    // Hot-plug and external ports must see a drive come and go: no partial
    // or slumber state may hide it.
    if (!(cmd & (AHCI_PxCMD_HPCP | AHCI_PxCMD_ESP))) continue;
    // The aggressive power management bit is touched only where the controller reports support for
    // it in CAP.
    if ((cap & AHCI_CAP_SALP) && (cmd & AHCI_PxCMD_ALPE)) ahci_write(p->PxCMD, cmd & ~AHCI_PxCMD_ALPE);
    u32 sctl = ahci_read(p->PxSCTL);
    // Only the IPM field changes; the speed limit and detection control in the same register are
    // kept as read.
    ahci_write(p->PxSCTL, (sctl & ~AHCI_SCTL_IPM_MASK) | AHCI_SCTL_IPM_NO_PARTIAL_SLUMBER);
  }
}

u32 PAL_AHCI_Init(PALRootRecord* root) {
  auto* info = static_cast<AhciPalInfo*>(root->PALCallOuts.AllocMemory(kPlainMemory, sizeof(AhciPalInfo)));
  if (!info) {
    ZkDebugPrint(0, "Pal Init: Unable to allocate PAL INFO.\n");
    return 1;
  }
  // The zeroes matter: start_port and AhciInitHbaRegisters read slots and flags before anything
  // else has set them.
  vmk_Memset(info, 0, sizeof *info);
  info->Root = root;
  info->HostContext = root->host_context;
  // From here ahci_info finds the record, which must be so before the ports start and the timers
  // can run.
  root->adapter_ext = info;

  {
    // The lock is held only for the register work and released before the allocations and timer
    // creation below.
    OS_global_lock_guard g;
    AhciInitHbaRegisters(info);
  }
  if (info->ImplementedPortCount == 0) {
    ZkDebugPrint(0, "Pal Init: Unable to allocate AHCI dma mem.\n");
    return 1;
  }
  info->DmaAreaBytes = info->ImplementedPortCount * AHCI_PORT_DMA_BYTES;
  info->DmaArea = static_cast<u8*>(root->PALCallOuts.AllocMemory(kDmaMemory, info->DmaAreaBytes));
  if (!info->DmaArea) {
    ZkDebugPrint(0, "Pal Init: Unable to allocate AHCI dma mem.\n");
    return 1;
  }
  // Whole: the received-FIS areas are read (for a signature) before a
  // device has written them.
  vmk_Memset(info->DmaArea, 0, info->DmaAreaBytes);

  u32 adapter = ahci_adapter(info);
  // The timers are module-wide, so a further adapter finds them set and creates none.
  if (!ComResetTimer) PAL_API_TimerCreate(&ComResetTimer, "ComReset", ComResetTimerRoutine, adapter, 0, 0);
  if (!CommandListTimer)
    PAL_API_TimerCreate(&CommandListTimer, "CommandListTimer", CommandListTimerRoutine, adapter, 0, 0);

  {
    OS_global_lock_guard g;
    AhciStartHba(info);
    if (ahci_read(info->CAP) & AHCI_CAP_EMS) {
      ZkDebugPrint(1, "%s   System supports Enclosure Management\n", AHCI_MODULE_NAME);
      // Has to be set before PAL_AHCI_InitDriveLEDs, which does nothing without it.
      info->AdapterFlags |= AHCI_ADAPTER_ENCLOSURE_MANAGEMENT;
    }
    PAL_AHCI_InitDriveLEDs(info);
    PAL_AHCI_ConfigureLPM(info);
  }

  // One block serves all adapters. Filling the stack again for a second adapter would offer
  // records that are already in use.
  if (!command_record_block) {
    command_record_block = static_cast<u8*>(root->PALCallOuts.AllocMemory(kDmaMemory, AHCI_COMMAND_RECORD_BLOCK));
    if (!command_record_block) {
      ZkDebugPrint(0, "Pal Init: Unable to allocate AHCI command list.\n");
      return 1;
    }
    OS_global_lock_guard g;
    FreeAHCICommandListIndex = 0;
    // Records are pushed in address order, so the first pop returns the last one in the block.
    for (u32 i = 0; i < AHCI_COMMAND_RECORDS; ++i) ahci_push_record(command_record_block + i * AHCI_COMMAND_RECORD_SIZE);
  }
  return 0;
}

int PALInit_AHCI(PALRootRecord* root) {
  ZkDebugPrint(1, "%s   nrd: PALInit: DEBUGPRINT version: At start\n", AHCI_MODULE_NAME);
  fill_operations(&root->PALAdapterOps);
  root->flags |= PAL_ADAPTER_DEFERRED_UPDATE;
  return PAL_AHCI_Init(root) == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Operations

void* PAL_AHCI_AllocRequest(PALRootRecord*, PALPhyReq_t*) { return ahci_pop_record(); }

u32 PAL_AHCI_SetDriveLED(u8 adapter, u64 handle, u32 request) {
  OS_global_lock_guard g;
  AhciPalInfo* info = ahci_info(adapter);
  if (!info) return 1;
  u32 port = PAL_API_DevHandleToIndex(handle, adapter);
  u16 value = 0;
  // A fault request wins over locate: 0x9 has bit 0 set and gives the fault pattern. A request
  // with none of these bits, such as 0x4, sends 0 and turns the LEDs off.
  if (request & 0x3)
    value = AHCI_LED_FAULT;
  else if (request & 0x8)
    value = AHCI_LED_LOCATE;
  send_led_message(info, port, value);
  return 0;
}

u32 PAL_AHCI_ShutdownAdapter(u8 adapter) {
  OS_global_lock_guard g;
  AhciPalInfo* info = ahci_info(adapter);
  if (!info || !info->RegisterBase) return 1;
  AhciDisableInterrupts(info);
  return 0;
}

u32 PAL_AHCI_DisableAdapter(u8 adapter, u32) {
  AhciPalInfo* info;
  // An interrupt status of 0 is taken to mean that the caller already holds the global lock.
  bool held = OS_interrupt_status_get() == 0;
  {
    OS_global_lock_guard g;
    info = ahci_info(adapter);
    if (!info || !info->RegisterBase) return 1;
    // Set under the lock, so that a timer routine that gets the lock afterwards sees it.
    info->TimersOff = 1;
  }
  // A timer's routine waits for the global lock: its timer can be waited
  // for only when this caller does not hold the lock. With the lock held the
  // routines find the timers off and do nothing.
  if (!held) {
    PAL_API_TimerDeactivate(ComResetTimer);
    PAL_API_TimerDeactivate(CommandListTimer);
  }
  OS_global_lock_guard g;
  AhciDisableInterrupts(info);
  return 0;
}

u32 PAL_AHCI_EnableAdapter(u8 adapter, u32) {
  OS_global_lock_guard g;
  AhciPalInfo* info = ahci_info(adapter);
  if (!info) return 1;
  // Undoes what PAL_AHCI_DisableAdapter set, before the ports come up again. The DMA area from
  // Init is reused, and requests still held in slots are failed by start_port.
  info->TimersOff = 0;
  AhciInitHbaRegisters(info);
  AhciStartHba(info);
  return 0;
}
