// Interrupts: the choice of MSI-X, MSI or the line interrupt under refusals,
// release of exactly what was granted, the dispatch of every interrupt into
// the firmware (with or without the global lock), and the cache module's
// set-up and handlers.
#include <algorithm>

#include "halapi/hal_api.h"
#include "host_fixture.h"
#include "kernel/sched.h"
#include "machine/machine.h"
#include "os/os.h"
#include "support/released.h"
#include "zk_nrd/zknrd_accessors.h"

namespace {

using hosttest::HostTest;
using zktest::memory_machine;

// What reached the firmware: raidstack slot 1 and the two interrupt routines.
struct Recorder {
  struct Routine {
    char who;  // 'P' drive adapter, 'H' cache module
    u8 adapter;
    u64 arg;   // queue handle, or the status argument
    // True when the global lock was held as the routine ran. OS_interrupt_status_get() gives 0
    // while it is held and 1 while it is free.
    bool locked;
  };
  // Guards both vectors, because the routines run on the interrupt thread while the test reads
  // from its own.
  std::mutex mu;
  std::vector<std::pair<u32, u32>> control;
  std::vector<Routine> routines;

  // One shared instance, since the firmware's tables take plain function pointers that carry no
  // context of their own.
  static Recorder& get() {
    static Recorder r;
    return r;
  }
  // Notes the call and then passes it to the real interrupt_control, so dispatch and locking still
  // happen. The inner block releases mu before the call: the dispatch ends in pal or hal, which
  // take the same mutex and would deadlock on it.
  static int control_entry(u32 flag, u32 vector) {
    {
      std::lock_guard lk(get().mu);
      get().control.emplace_back(flag, vector);
    }
    return interrupt_control(flag, vector);
  }
  // Stands in for the drive adapter's routine and samples the lock state inside the call, the one
  // moment at which it tells whether the caller took the lock.
  static u32 pal(u8 adapter, u64 queue) {
    std::lock_guard lk(get().mu);
    get().routines.push_back({'P', adapter, queue, OS_interrupt_status_get() == 0});
    return 0;
  }
  static u32 hal(u8 adapter, u32 status) {
    std::lock_guard lk(get().mu);
    get().routines.push_back({'H', adapter, status, OS_interrupt_status_get() == 0});
    return 0;
  }
  // Tests call this after the boot, so the bring-up runs on the real routines and leaves no
  // records. From here on both interrupt routines only record, while slot 1 records and still does
  // its work.
  static void install() {
    raidstack.interrupt_control = control_entry;
    zknrd_lisr = {pal, hal};
  }
  std::vector<std::pair<u32, u32>> controls() {
    std::lock_guard lk(mu);
    return control;
  }
  void clear() {
    std::lock_guard lk(mu);
    control.clear();
    routines.clear();
  }
  // Hands over the routine calls and empties both lists. The control calls are dropped with them,
  // so a test that wants controls() must read it before calling this.
  std::vector<Routine> taken() {
    std::lock_guard lk(mu);
    auto r = routines;
    routines.clear();
    control.clear();
    return r;
  }
};

class Interrupts : public HostTest {
 protected:
  // Raises and waits until the interrupt thread has run the handlers.
  std::vector<Recorder::Routine> deliver(const std::function<void()>& raise) {
    // Clearing first keeps earlier interrupts out of the result, and draining before the read is
    // what makes it complete: raise() alone does not mean that the handlers have run. An empty
    // result therefore means that no routine was called.
    Recorder::get().clear();
    raise();
    kernel().irq().drain();
    return Recorder::get().taken();
  }
};

// ---------------------------------------------------------------------------
// The interrupt mode of the drive adapter

enum class Mode { Msix, Msi, Line, ProbeFails };

// One row: the board, the interrupt kinds it offers, the refusals injected before the module
// loads, and the mode that must come out of them.
struct ModeCase {
  const char* name;
  const char* board;
  // 0 takes the MSI-X table away, as in sas_without_msix.
  int msix_table;  // -1: the board's own
  bool msi;
  std::function<void(zkplat::PciFaults&)> faults;
  Mode mode;
  // Empty unless the mode is Msix. The numbers are table entries, not positions: {0, 2, 3} means
  // that entry 1 was refused and the others moved up.
  std::vector<int> entries;  // MSI-X entries kept, in order
  const char* line;          // a line the choice prints
  // Makes gtest show the row's name in failure messages instead of the raw bytes of the struct.
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class InterruptMode : public Interrupts, public ::testing::WithParamInterface<ModeCase> {};

// Runs each row through a full life: boot, check the chosen mode and its bookkeeping, deliver one
// real interrupt, unload, and check that nothing is left requested.
TEST_P(InterruptMode, ChoosesReachesTheFirmwareAndFreesExactlyWhatItGot) {
  const ModeCase& c = GetParam();
  bool sas = std::string(c.board) == "sas";
  auto o = memory_machine(c.board);
  o.machine.controller_msix = c.msix_table;
  o.machine.controller_msi = c.msi;
  // The faults are set once the machine exists but before the module loads, so they are in force
  // during the probe. The boot returns 0 even in the ProbeFails rows: the module loads, and only
  // the device stays without a driver.
  ASSERT_EQ(boot_with(o, [&](zkhost::Simulator& s) { c.faults(s.machine().controller().faults()); }), 0);
  EXPECT_TRUE(klog_has(c.line)) << c.line;
  if (c.mode == Mode::ProbeFails) {
    // An AHCI board takes every interrupt it chose or none: the probe fails
    // and gives back what it had.
    EXPECT_EQ(controller().kdev()->driver, nullptr);
    EXPECT_FALSE(klog_has("using IOAPIC"));
    zktest::expect_released(sim());
    EXPECT_EQ(run("quit"), "module unloaded\n");
    // Stops here because the checks below go through hba(), which needs an adapter that was
    // probed.
    return;
  }
  ctlr_info* h = hba();
  pci_dev* dev = controller().kdev();

  std::vector<unsigned> expect;
  if (c.mode == Mode::Msix) {
    // This list is indexed by table entry, while intr and zknrd_vmklnx_mrq are packed without
    // gaps. With {0, 2, 3}, intr[1] must be the vector of entry 2 and zknrd_vmklnx_mrq[1].handle
    // must be 2, not 1.
    const auto& by_entry = controller().msix_vectors();
    ASSERT_EQ(h->msix_vector, 1u);
    ASSERT_EQ(h->msix_count, c.entries.size());
    for (size_t k = 0; k < c.entries.size(); ++k) {
      unsigned v = by_entry.at(static_cast<size_t>(c.entries[k]));
      EXPECT_EQ(h->intr[k], v) << k;
      EXPECT_EQ(zknrd_vmklnx_mrq[k].handle, static_cast<u64>(c.entries[k])) << k;
      EXPECT_EQ(zknrd_vmklnx_mrq[k].vector, v) << k;
      expect.push_back(v);
    }
    // Each vector that was kept gets an I/O queue of its own; a refused one must not leave a queue
    // behind.
    EXPECT_EQ(kernel().scsi().ioqueues(shost()).size(), c.entries.size());
  } else {
    EXPECT_EQ(h->msix_vector, 0u);
    EXPECT_EQ(h->msix_count, 0u);
    EXPECT_EQ(h->msi_vector, c.mode == Mode::Msi ? 1u : 0u);
    EXPECT_EQ(dev->msi_enabled, c.mode == Mode::Msi);
    EXPECT_FALSE(dev->msix_enabled);
    if (c.mode == Mode::Line) {
      EXPECT_EQ(h->intr[0], controller().line_irq());
    }
    // MSI and the line use one vector, held in intr[0]. The comparison below then shows that it is
    // the only one requested.
    expect.push_back(h->intr[0]);
  }
  auto got = controller().requested_vectors();
  // Both lists are sorted because only the set of vectors matters, not the order in which they
  // were requested.
  std::sort(got.begin(), got.end());
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(got, expect);
  // MSI and the line count as 0 here although one interrupt is in use, and the log line about
  // vectors is expected only for more than one.
  u32 n = c.mode == Mode::Msix ? static_cast<u32>(c.entries.size()) : 0;
  EXPECT_EQ(get_disk_num_msix_vectors(), n);
  EXPECT_EQ(klog_has("zknrd: using " + std::to_string(n) + " msix vectors"), n > 1);

  // The device's own interrupt reaches the drive-adapter routine: with its
  // queue handle for MSI-X, without a queue otherwise; under the firmware's
  // global lock except on SAS boards.
  Recorder::install();
  // The last kept entry tells a handle from a position: with {0, 2, 3} it is entry 3 at position
  // 2, and the routine must receive 3.
  int entry = c.mode == Mode::Msix ? c.entries.back() : 0;
  auto r = deliver([&] { controller().raise_irq(entry); });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].who, 'P');
  EXPECT_EQ(r[0].adapter, 0);
  EXPECT_EQ(r[0].arg, c.mode == Mode::Msix ? static_cast<u64>(entry) : ZKNRD_NO_QUEUE);
  EXPECT_EQ(r[0].locked, !sas);

  EXPECT_EQ(run("quit"), "module unloaded\n");
  // Uses the simulated function and dev rather than h, which belongs to the module that has just
  // been unloaded. The two log checks below catch a vector freed twice and a vector given up while
  // its handler was still attached.
  EXPECT_TRUE(controller().requested_vectors().empty());
  EXPECT_FALSE(dev->msix_enabled);
  EXPECT_FALSE(dev->msi_enabled);
  EXPECT_FALSE(klog_has("already-free IRQ"));
  EXPECT_FALSE(klog_has("vector still has a handler"));
}

// The boards differ in how they take a refusal. SAS drops a refused vector and keeps the rest,
// falling back to the line when none is left, while on AHCI a refused vector fails the probe. When
// enabling MSI-X fails, SAS goes straight to the line even though MSI is offered; AHCI tries MSI
// first and then the line.
INSTANTIATE_TEST_SUITE_P(
    Refusals, InterruptMode,
    ::testing::Values(
        ModeCase{"sas_one_vector_per_processor", "sas", -1, true, [](zkplat::PciFaults&) {}, Mode::Msix,
                 {0, 1, 2, 3}, "zknrd_sas_adapter_pci_init: number of msix entries is 4"},
        ModeCase{"sas_fewer_vectors_available", "sas", -1, true, [](zkplat::PciFaults& f) { f.msix_limit = 2; },
                 Mode::Msix, {0, 1}, "zknrd_sas_adapter_pci_init: only 2 MSI-X vectors available"},
        ModeCase{"sas_second_vector_refused", "sas", -1, true,
                 [](zkplat::PciFaults& f) { f.refuse_msix_entries = {1}; }, Mode::Msix, {0, 2, 3},
                 "zknrd_sas_adapter_pci_init: Unable to get irq"},
        ModeCase{"sas_every_vector_refused", "sas", -1, true, [](zkplat::PciFaults& f) { f.refuse_all_msix = true; },
                 Mode::Line, {}, "zknrd_sas_adapter_pci_init: Setting up IOAPIC interrupts"},
        ModeCase{"sas_msix_error", "sas", -1, true, [](zkplat::PciFaults& f) { f.msix_error = -5; }, Mode::Line, {},
                 "zknrd_sas_adapter_pci_init: MSI-X init failed, err -5, using IOAPIC"},
        ModeCase{"sas_without_msix", "sas", 0, true, [](zkplat::PciFaults&) {}, Mode::Line, {},
                 "zknrd_sas_adapter_pci_init: MSIX not supported on this Corvane controller, using IOAPIC"},
        ModeCase{"ahci_msi", "ahci", -1, true, [](zkplat::PciFaults&) {}, Mode::Msi, {},
                 "zknrd: subsystem device[3311]"},
        ModeCase{"ahci_msix", "ahci", 8, true, [](zkplat::PciFaults&) {}, Mode::Msix, {0, 1, 2, 3},
                 "zknrd_ahci_pci_init: c->intr[3] ="},
        ModeCase{"ahci_msix_vector_refused_fails_the_probe", "ahci", 8, true,
                 [](zkplat::PciFaults& f) { f.refuse_msix_entries = {2}; }, Mode::ProbeFails, {},
                 "<3>zknrd: Unable to get msix irq"},
        ModeCase{"ahci_every_msix_vector_refused_fails_the_probe", "ahci", 8, true,
                 [](zkplat::PciFaults& f) { f.refuse_all_msix = true; }, Mode::ProbeFails, {},
                 "<3>zknrd: Unable to get msix irq"},
        ModeCase{"ahci_msi_refused_fails_the_probe", "ahci", -1, true,
                 [](zkplat::PciFaults& f) { f.refuse_msi_irq = true; }, Mode::ProbeFails, {},
                 "zknrdUnable to get irq"},
        ModeCase{"ahci_msix_error_takes_msi", "ahci", 8, true, [](zkplat::PciFaults& f) { f.msix_error = -5; },
                 Mode::Msi, {}, "zknrd: MSI-X init failed -5"},
        ModeCase{"ahci_msi_error_takes_the_line", "ahci", -1, true, [](zkplat::PciFaults& f) { f.msi_error = -5; },
                 Mode::Line, {}, "zknrd: MSI init failed"},
        ModeCase{"ahci_without_msi", "ahci", -1, false, [](zkplat::PciFaults&) {}, Mode::Line, {},
                 "zknrd0 using IOAPIC"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(Interrupts, EveryEntryOfTheSlotOneTable) {
  ASSERT_EQ(boot_board("sas"), 0);
  Recorder::install();
  Recorder::get().clear();
  // Calls the real function directly, so the results don't depend on the recording wrapper. The
  // vector in intr[2] is looked up and becomes queue handle 2.
  EXPECT_EQ(interrupt_control(2, hba()->intr[2]), 0);
  // An unmatched vector is logged once but still dispatched, with handle 0.
  EXPECT_EQ(interrupt_control(2, 9999), 0);  // not a vector of any queue
  EXPECT_EQ(interrupt_control(3, 0), 0);
  EXPECT_EQ(interrupt_control(4, 0), 0);
  EXPECT_EQ(interrupt_control(9, 0), 0);
  auto r = Recorder::get().taken();
  // Five calls but four records: flag 9 is logged as unknown and reaches neither routine, yet it
  // returns 0 like the others.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(std::make_pair(r[0].who, r[0].arg), std::make_pair('P', u64{2}));
  EXPECT_EQ(std::make_pair(r[1].who, r[1].arg), std::make_pair('P', u64{0}));
  EXPECT_EQ(std::make_pair(r[2].who, r[2].arg), std::make_pair('H', u64{0}));
  EXPECT_EQ(std::make_pair(r[3].who, r[3].arg), std::make_pair('P', ZKNRD_NO_QUEUE));
  EXPECT_EQ(klog_count("Failed to find an interrupt vector match"), 1u);
  EXPECT_TRUE(klog_has("zknrd: interrupt_control: Unknown flag of 9"));

  // Flags 0 and 1 are the global lock.
  EXPECT_EQ(OS_interrupt_status_get(), 1u);
  // Flag 0 takes the lock and flag 1 gives it back. The pair has to be balanced, or the lock would
  // still be held when the fixture is torn down.
  interrupt_control(0, 0);
  EXPECT_EQ(OS_interrupt_status_get(), 0u);
  interrupt_control(1, 0);
  EXPECT_EQ(OS_interrupt_status_get(), 1u);
}

TEST_F(Interrupts, AhciInterruptTakesTheGlobalLockAroundTheFirmwareAndClaimsNothingBeforeItIsUp) {
  ASSERT_EQ(boot_board("ahci"), 0);
  Recorder::install();
  // The real interrupt path comes first. The direct call further down adds what this can't show:
  // the handler's return value and its exact calls into slot 1.
  auto r = deliver([&] { controller().raise_irq(); });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].locked);
  // Through slot 1: take the lock, dispatch, release.
  Recorder::get().clear();
  EXPECT_EQ(do_zknrd_hw_intr(static_cast<int>(hba()->intr[0]), hba()), IRQ_HANDLED);
  // The order is the point: {0, 0} takes the lock, flag 4 dispatches without a queue, and {1, 0}
  // releases. A dispatch outside the pair would run the firmware unlocked.
  std::vector<std::pair<u32, u32>> want = {{0, 0}, {4, hba()->intr[0]}, {1, 0}};
  EXPECT_EQ(Recorder::get().controls(), want);

  // Before the firmware is up the handler (and the poll handler) claims nothing.
  Recorder::get().clear();
  // Only this flag changes between the refused and the accepted calls, so it alone decides whether
  // an interrupt is claimed. It is set back before the last poll, which must be claimed again.
  raid_application_loaded = 0;
  EXPECT_EQ(do_zknrd_hw_intr(static_cast<int>(hba()->intr[0]), hba()), IRQ_NONE);
  EXPECT_EQ(kernel().scsi().poll(shost()), IRQ_NONE);
  raid_application_loaded = 1;
  // IRQ_NONE alone would not prove that the firmware was left alone; the empty record does.
  EXPECT_TRUE(Recorder::get().taken().empty());
  EXPECT_EQ(kernel().scsi().poll(shost()), IRQ_HANDLED);
}

// ---------------------------------------------------------------------------
// The cache module

TEST_F(Interrupts, CacheModuleVectorsReachItsRoutineUnderTheLock) {
  // A SAS board is used because its drive adapter runs without the global lock, so a held lock
  // below can only come from the cache module's own path.
  auto o = memory_machine("sas", true);
  ASSERT_EQ(boot_with(o,
                      [](zkhost::Simulator& s) {
                        // Pending before the module is hooked (masked: no interrupt).
                        s.machine().cache_registers()->raise(0x2);
                      }),
            0);
  zksim::CacheModuleRegisters* regs = sim().machine().cache_registers();
  // A set bit masks its source, and all ones masks everything. The low twelve bits are clear here,
  // so the source raised as 0x2 before the boot is now open, which is why its stale status had to
  // be cleared.
  EXPECT_EQ(regs->mask(), 0xF7F000u);  // sources unmasked just before the bring-up
  // What was pending was cleared; bit 0 may hold the bring-up's engine
  // completions, whose vector leaves the status alone.
  EXPECT_EQ(regs->status() & ~1u, 0u);
  // The cache module must be ready before the firmware is started, and the log order shows it.
  EXPECT_TRUE(in_order({"zknrd_pci_init: Initialized cache controller", "Calling raid_application_define"}));
  EXPECT_EQ(cache_h_ptr->msix_vector, 1u);
  auto vectors = sim().machine().cache_module()->requested_vectors();
  EXPECT_EQ(vectors.size(), 2u);

  Recorder::install();
  // DMA completion arrives on entry 0: the routine is told not to read status.
  auto r = deliver([&] { regs->raise(zksim::CacheModuleRegisters::kDmaDone); });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].who, 'H');
  // Argument 1 is what separates this vector from the other: the same routine gets 0 for entry 1
  // below and for the line interrupt.
  EXPECT_EQ(r[0].arg, 1u);
  EXPECT_TRUE(r[0].locked);  // on a SAS board too
  // Errors and the I2C event arrive on entry 1.
  r = deliver([&] { regs->raise(zksim::CacheModuleRegisters::kI2cEvent); });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].who, 'H');
  EXPECT_EQ(r[0].arg, 0u);
  EXPECT_TRUE(r[0].locked);

  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_TRUE(sim().machine().cache_module()->requested_vectors().empty());
  EXPECT_FALSE(sim().machine().cache_module()->kdev()->msix_enabled);
  EXPECT_FALSE(sim().machine().cache_module()->regions_requested());
}

// Without MSI-X (err 0) or with fewer vectors than the two it asks for
// (the platform's answer, 1), the cache module takes its line interrupt.
class CacheModuleLine : public Interrupts, public ::testing::WithParamInterface<bool> {};

TEST_P(CacheModuleLine, IsClaimedOnlyWithAStatusBitOfItsOwn) {
  bool msix = GetParam();
  auto o = memory_machine("ahci", true);
  o.machine.cache_msix = msix;
  // The limit of one vector is set in both runs but matters only in the one with an MSI-X table.
  // There the enable call answers 1, otherwise 0, and the log line must carry that number.
  ASSERT_EQ(boot_with(o, [](zkhost::Simulator& s) { s.machine().cache_module()->faults().msix_limit = 1; }), 0);
  EXPECT_TRUE(klog_has(std::string("zknrd_cache_pci_init: pci_enable_msix failed, err is ") + (msix ? "1" : "0") +
                       " using IOAPIC"));
  // Both slots hold the same line number, so code that goes through intr must not take them for
  // two separate interrupts.
  EXPECT_EQ(cache_h_ptr->intr[0], sim().machine().cache_module()->line_irq());
  EXPECT_EQ(cache_h_ptr->intr[1], sim().machine().cache_module()->line_irq());
  zksim::CacheModuleRegisters* regs = sim().machine().cache_registers();

  Recorder::install();
  auto r = deliver([&] { regs->raise(zksim::CacheModuleRegisters::kI2cEvent); });
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].who, 'H');
  EXPECT_EQ(r[0].arg, 0u);
  EXPECT_TRUE(r[0].locked);

  // A line interrupt while the status holds none of its sources is not its own.
  regs->mmio_write(zksim::CacheModuleRegisters::kIntStatus, 0xFFFFFFFF, 4);
  r = deliver([&] { sim().machine().cache_module()->raise_irq(); });
  EXPECT_TRUE(r.empty());
  // The direct call shows the return value, which deliver() can't see. IRQ_NONE matters on a line
  // interrupt because other devices may share it.
  EXPECT_EQ(process_cache_adapter_ioapic_intr(static_cast<int>(cache_h_ptr->intr[0]), cache_h_ptr), IRQ_NONE);
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_TRUE(sim().machine().cache_module()->requested_vectors().empty());
}

INSTANTIATE_TEST_SUITE_P(EnableAnswers, CacheModuleLine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "one_vector_available" : "no_msix"; });

// One way for the cache module's set-up to fail, with the log line that identifies the step where
// it stopped. msix set to false leads the set-up to the line interrupt, which line_refused needs.
struct CacheFailCase {
  const char* name;
  bool msix;
  std::function<void(zkplat::PciFaults&)> faults;
  const char* line;
  friend void PrintTo(const CacheFailCase& c, std::ostream* os) { *os << c.name; }
};

class CacheModuleFailure : public Interrupts, public ::testing::WithParamInterface<CacheFailCase> {};

// A cache module that can't be set up must not stop the boot. Its pointers, flags and resources
// all go back to the state of a machine without one, and the drive adapter carries on.
TEST_P(CacheModuleFailure, TheFirmwareRunsWithoutTheModule) {
  const CacheFailCase& c = GetParam();
  auto o = memory_machine("ahci", true);
  o.machine.cache_msix = c.msix;
  ASSERT_EQ(boot_with(o, [&](zkhost::Simulator& s) { c.faults(s.machine().cache_module()->faults()); }), 0);
  EXPECT_TRUE(klog_has(c.line)) << c.line;
  zkplat::PciFunction* cache = sim().machine().cache_module();
  EXPECT_EQ(found_cache_adapter, 0u);
  EXPECT_EQ(initialized_cache_adapter, 0u);
  // Both references must be null, since later code could otherwise reach a module that was already
  // given up.
  EXPECT_EQ(cache_h_ptr, nullptr);
  EXPECT_EQ(zknrd_hba[1], nullptr);
  EXPECT_EQ(get_cache_vaddr(), nullptr);
  EXPECT_TRUE(cache->requested_vectors().empty());
  EXPECT_FALSE(cache->kdev()->msix_enabled);
  EXPECT_FALSE(cache->regions_requested());
  EXPECT_EQ(sim().machine().cache_registers()->mask(), 0xFFFFFFFFu);  // never unmasked
  // The drive adapter and the firmware came up, without the module.
  EXPECT_EQ(raid_application_loaded, 1u);
  EXPECT_NE(controller().kdev()->driver, nullptr);
  EXPECT_EQ(raid_resource_inf.flags & DRVR_FLAG_CACHE_MODULE, 0u);
  EXPECT_EQ(sw_raid_feature_flags & SW_RAID_MODULE_PRESENT, 0);
  // The unload has to cope with the missing module. An already-free message here would mean that
  // it released again what the failed set-up had already given back.
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_FALSE(klog_has("already-free IRQ"));
}

// The two vector rows refuse each entry in turn, so in one of them the other entry has already
// been granted and must be returned. The last two rows fail on the device's memory rather than on
// an interrupt.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CacheModuleFailure,
    ::testing::Values(
        CacheFailCase{"dma_vector_refused", true, [](zkplat::PciFaults& f) { f.refuse_msix_entries = {0}; },
                      "zknrd_cache_pci_init: Cannot get other irq"},
        CacheFailCase{"second_vector_refused", true, [](zkplat::PciFaults& f) { f.refuse_msix_entries = {1}; },
                      "zknrd_cache_pci_init:Cannot get irq"},
        CacheFailCase{"line_refused", false, [](zkplat::PciFaults& f) { f.refuse_line_irq = true; },
                      "zknrd_cache_pci_init: Unable to get irq"},
        CacheFailCase{"memory_decoding_off", true, [](zkplat::PciFaults& f) { f.no_memory_decode = true; },
                      "zknrd_cache_pci_init: controller appears to be disabled 0x"},
        CacheFailCase{"regions_taken", true, [](zkplat::PciFaults& f) { f.request_regions = true; },
                      "zknrd_cache_pci_init: cannot obtain PCI resources, aborting"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interrupts, BusMasteringFollowsTheCommandRegister) {
  ASSERT_EQ(boot_board("ahci"), 0);
  pci_dev* dev = controller().kdev();
  EXPECT_TRUE(controller().command() & PCI_COMMAND_MASTER);
  // 0 turns bus mastering off and 1 turns it on. The command register and the kernel's
  // is_busmaster must change together, and the memory bit shows that the rest of the register is
  // preserved rather than overwritten.
  zknrd_pci_set_master(dev, 0);
  EXPECT_FALSE(controller().command() & PCI_COMMAND_MASTER);
  EXPECT_FALSE(dev->is_busmaster);
  EXPECT_TRUE(controller().command() & PCI_COMMAND_MEMORY);  // the other bits stay
  zknrd_pci_set_master(dev, 1);
  EXPECT_TRUE(controller().command() & PCI_COMMAND_MASTER);
  EXPECT_TRUE(dev->is_busmaster);
}

}  // namespace
