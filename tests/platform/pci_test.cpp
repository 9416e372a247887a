// The PCI bus: drivers and probing, configuration space, register windows,
// MSI-X / MSI / line interrupts with injected refusals, and delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <map>
#include <vector>

#include "kernel/errno.h"
#include "kernel/interrupt.h"
#include "kernel/io.h"
#include "kernel/pci.h"
#include "kernel/sched.h"
#include "zkplat/kernel.h"

namespace {

// Drives the simulated PCI bus as a device driver would: a function gets its ids, capabilities and
// register windows, is added to a kernel's bus, and is then used through the pci, ioremap and
// request_irq calls. Bench bundles these for the simpler tests, while set_up_interrupts picks an
// interrupt mode and returns the vectors its caller must free with the same context. Refusals are
// switched on in the function's faults(). Handlers run on a delivery thread, so tests that count
// interrupts reset the shared counter, raise, and drain before reading it.
class RecordingRegs : public zkplat::MmioHandler {
 public:
  // Only offset 0x10 gives a non-zero value, so reading it back proves that the right offset
  // arrived.
  uint64_t mmio_read(uint64_t offset, unsigned) override { return offset == 0x10 ? 0xCAFEF00D : 0; }
  void mmio_write(uint64_t offset, uint64_t value, unsigned size) override {
    writes.push_back({offset, value, size});
  }
  struct W {
    uint64_t off, val;
    unsigned size;
  };
  // Kept in order of arrival, which lets a test index the entries; reads are not recorded.
  std::vector<W> writes;
};

// Members are destroyed in reverse order, so fn goes first, while the register model it points to
// and the kernel whose bus it was added to still exist.
struct Bench {
  zkplat::Kernel kernel;
  RecordingRegs regs;
  zkplat::PciFunction fn{"test", {0x1EA7, 0x0701, 0x1EA7, 0x3301, 3}};
  // An msix of 0 leaves that capability out. The window and capabilities are set before add(), so
  // the bus receives a complete function.
  explicit Bench(int msix = 16, bool msi = true) {
    zkplat::BarSpec b;
    b.kind = zkplat::BarSpec::Kind::Register;
    b.size = 0x4000;
    b.regs = &regs;
    fn.set_bar(1, b);
    if (msi) fn.add_msi_capability();
    if (msix) fn.add_msix_capability(msix);
    kernel.pci().add(fn);
  }
  pci_dev* dev() { return fn.kdev(); }
};

// A driver's interrupt set-up in the usual order: MSI-X with the count the
// platform can give, else MSI, else the line interrupt.
std::vector<unsigned> set_up_interrupts(pci_dev* dev, int want, irq_handler_t h, void* ctx) {
  // Holds only vectors whose request_irq succeeded. An empty result means that every mode failed.
  std::vector<unsigned> granted;
  // The table has room for 24 entries, so want must not exceed 24.
  msix_entry e[24];
  for (int i = 0; i < 24; ++i) e[i].entry = static_cast<u16>(i);
  // A positive return is the number of vectors that can be had, and the call is repeated with it.
  // With 4 wanted and a limit of 2, the first call returns 2 and the second returns 0. A negative
  // return ends the loop and leads on to MSI.
  int n = want, rc;
  while ((rc = pci_enable_msix(dev, e, n)) > 0) n = rc;
  if (rc == 0) {
    // A refused vector is skipped and the others are kept: entry 1 refused out of 4 leaves 3.
    for (int i = 0; i < n; ++i)
      if (request_irq(e[i].vector, h, IRQF_DISABLED, "test", ctx) == 0) granted.push_back(e[i].vector);
    if (!granted.empty()) return granted;
    // Enabled but without a single usable vector, MSI-X must be switched off before MSI is tried.
    pci_disable_msix(dev);
  }
  if (pci_enable_msi(dev) == 0) {
    // dev->irq is read only after MSI is enabled, because enabling it replaces the line
    // interrupt's number with the MSI vector.
    if (request_irq(dev->irq, h, 0, "test", ctx) == 0) return {dev->irq};
    // Disabling MSI puts the line interrupt's number back in dev->irq, which the next request
    // relies on.
    pci_disable_msi(dev);
  }
  if (request_irq(dev->irq, h, IRQF_SHARED, "test", ctx) == 0) return {dev->irq};
  return {};
}

std::atomic<int> g_irqs{0};
// Starts at 1 and is only ever lowered, so a single call outside interrupt context stays visible
// to every later check.
std::atomic<int> g_irq_in_irq{1};
irqreturn_t handler(int, void*) {
  if (!in_irq()) g_irq_in_irq = 0;
  ++g_irqs;
  return IRQ_HANDLED;
}

TEST(Pci, ConfigSpaceCarriesIdsAndCapabilities) {
  Bench b;
  u16 v;
  pci_read_config_word(b.dev(), PCI_SUBSYSTEM_ID, &v);
  EXPECT_EQ(v, 0x3301);
  u8 rev;
  pci_read_config_byte(b.dev(), PCI_REVISION_ID, &rev);
  EXPECT_EQ(rev, 3);
  // The result is the capability's offset in configuration space, with 0 for absent, and serves as
  // the base for the flags read below.
  int msix = pci_find_capability(b.dev(), PCI_CAP_ID_MSIX);
  ASSERT_NE(msix, 0);
  EXPECT_NE(pci_find_capability(b.dev(), PCI_CAP_ID_MSI), 0);
  pci_read_config_word(b.dev(), msix + PCI_MSIX_FLAGS, &v);
  // The field holds the table size minus one: 15 stands for 16 entries.
  EXPECT_EQ((v & PCI_MSIX_FLAGS_QSIZE) + 1, 16);
  EXPECT_EQ(pci_resource_flags(b.dev(), 1) & IORESOURCE_MEM, IORESOURCE_MEM);
  EXPECT_EQ(pci_resource_len(b.dev(), 1), 0x4000u);
}

TEST(Pci, EnableAndRegionsHonourInjectedFailures) {
  Bench b;
  b.fn.faults().enable_device = true;
  EXPECT_LT(pci_enable_device(b.dev()), 0);
  b.fn.faults().enable_device = false;
  // With this fault, enabling reports success but the memory bit stays clear, so a driver can
  // notice only by reading the command register.
  b.fn.faults().no_memory_decode = true;
  EXPECT_EQ(pci_enable_device(b.dev()), 0);
  u16 cmd;
  pci_read_config_word(b.dev(), PCI_COMMAND, &cmd);
  EXPECT_EQ(cmd & PCI_COMMAND_MEMORY, 0);
  pci_set_master(b.dev());
  pci_read_config_word(b.dev(), PCI_COMMAND, &cmd);
  EXPECT_NE(cmd & PCI_COMMAND_MASTER, 0);
  EXPECT_EQ(pci_request_regions(b.dev(), "t"), 0);
  // The regions are already held, and asking again under the same name makes no difference.
  EXPECT_EQ(pci_request_regions(b.dev(), "t"), -EBUSY);
  pci_release_regions(b.dev());
  // Only the 64-bit mask is refused, which leaves a driver its usual fallback to 32 bits.
  b.fn.faults().dma_mask_64 = true;
  EXPECT_LT(pci_set_dma_mask(b.dev(), DMA_64BIT_MASK), 0);
  EXPECT_EQ(pci_set_dma_mask(b.dev(), DMA_32BIT_MASK), 0);
}

TEST(Pci, RegisterAccessReachesTheModel) {
  Bench b;
  void* regs = ioremap_nocache(pci_resource_start(b.dev(), 1), 0x4000);
  ASSERT_NE(regs, nullptr);
  writel(0xA5A5, static_cast<char*>(regs) + 0x20);
  writeb(7, static_cast<char*>(regs) + 0x31);
  EXPECT_EQ(readl(static_cast<char*>(regs) + 0x10), 0xCAFEF00Du);
  // The read in between adds no entry, and stopping here on a wrong count protects the indexing
  // below.
  ASSERT_EQ(b.regs.writes.size(), 2u);
  EXPECT_EQ(b.regs.writes[0].off, 0x20u);
  EXPECT_EQ(b.regs.writes[0].val, 0xA5A5u);
  EXPECT_EQ(b.regs.writes[0].size, 4u);
  EXPECT_EQ(b.regs.writes[1].size, 1u);
  iounmap(regs);
}

// A register window may be used only through accessors such as readl and writel; a plain load
// through the pointer must kill the process. Any output is accepted.
TEST(Pci, TouchingRegistersByPointerFaults) {
  EXPECT_DEATH(
      {
        Bench b;
        auto* regs = static_cast<volatile uint32_t*>(ioremap(pci_resource_start(b.dev(), 1), 0x4000));
        (void)*regs;
      },
      "");
}

// One row describes the function and its faults, then the number of vectors and the mode that
// set_up_interrupts should end with.
struct FallbackCase {
  const char* name;
  // Number of MSI-X entries; 0 leaves the capability out.
  int msix_table;
  // The rows use -1 where the count is not to be limited.
  int msix_limit;
  int msix_error;
  // Entry numbers whose vectors are refused at request_irq, although pci_enable_msix itself
  // succeeds.
  std::set<int> refuse_entries;
  bool refuse_all_msix;
  int msi_error;
  int cpus;
  size_t expect_vectors;
  const char* expect_mode;
};

class InterruptFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(InterruptFallback, ChoosesTheModeAndFreesExactlyWhatItGot) {
  const FallbackCase& c = GetParam();
  zkplat::KernelConfig kc;
  kc.cpus = c.cpus;
  // Held by pointer so that it can be deleted inside the block below, while fn and regs still
  // exist. Here the kernel goes before the function, the opposite of Bench.
  auto* k = new zkplat::Kernel(kc);
  {
    RecordingRegs regs;
    zkplat::PciFunction fn{"test", {0x1EA7, 0x0701, 0x1EA7, 0x3301, 3}};
    fn.add_msi_capability();
    if (c.msix_table) fn.add_msix_capability(c.msix_table);
    fn.faults().msix_limit = c.msix_limit;
    fn.faults().msix_error = c.msix_error;
    fn.faults().refuse_msix_entries = c.refuse_entries;
    fn.faults().refuse_all_msix = c.refuse_all_msix;
    fn.faults().msi_error = c.msi_error;
    k->pci().add(fn);
    pci_dev* dev = fn.kdev();
    // One vector per processor, but no more than the table holds: 16 entries and 4 processors give
    // 4. Without a table a single one is asked for.
    int want = std::min(c.msix_table ? c.msix_table : 1, smp_num_cpus);
    auto got = set_up_interrupts(dev, want, handler, &fn);
    EXPECT_EQ(got.size(), c.expect_vectors);
    // MSI-X is looked at first, so a set-up that fell back without disabling it would be reported
    // as "msix".
    std::string mode = dev->msix_enabled ? "msix" : dev->msi_enabled ? "msi" : "line";
    EXPECT_EQ(mode, c.expect_mode);
    EXPECT_EQ(fn.requested_vectors().size(), got.size());

    g_irqs = 0;
    fn.raise_irq(0);
    // Delivery happens on another thread; without the drain the count could be read too early.
    k->irq().drain();
    EXPECT_EQ(g_irqs.load(), got.empty() ? 0 : 1);
    EXPECT_EQ(g_irq_in_irq.load(), 1);

    // Vectors are freed with the context they were requested with, and before their mode is
    // disabled.
    for (unsigned v : got) free_irq(v, &fn);
    EXPECT_TRUE(fn.requested_vectors().empty());
    if (dev->msix_enabled) pci_disable_msix(dev);
    if (dev->msi_enabled) pci_disable_msi(dev);
    EXPECT_FALSE(k->klog().contains("WARNING"));
    delete k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, InterruptFallback,
    ::testing::Values(FallbackCase{"msix_one_per_cpu", 16, -1, 0, {}, false, 0, 4, 4, "msix"},
                      FallbackCase{"msix_only_two", 16, 2, 0, {}, false, 0, 4, 2, "msix"},
                      FallbackCase{"msix_one_vector_refused", 16, -1, 0, {1}, false, 0, 4, 3, "msix"},
                      FallbackCase{"msix_error_to_msi", 16, -1, -EINVAL, {}, false, 0, 4, 1, "msi"},
                      FallbackCase{"every_msix_vector_refused", 16, -1, 0, {}, true, 0, 4, 1, "msi"},
                      FallbackCase{"no_msix_msi_fails_to_line", 0, -1, 0, {}, false, -EIO, 4, 1, "line"}),
    [](const auto& info) { return std::string(info.param.name); });

// Records the driver_data of the matching row, which tells the test which row led to the probe.
std::map<const pci_dev*, int> g_probed;
std::vector<const pci_dev*> g_removed;
int probe(pci_dev* dev, const pci_device_id* id) {
  g_probed[dev] = static_cast<int>(id->driver_data);
  // The value 99 marks the row whose probe turns the device down.
  return id->driver_data == 99 ? -ENODEV : 0;
}
void remove_fn(pci_dev* dev) { g_removed.push_back(dev); }

// Function a matches the first row and is accepted, b matches the second and is refused, and c
// differs from a only in its subsystem id, so it is never probed.
TEST(Pci, DriversProbeMatchingFunctionsAndRemoveThem) {
  zkplat::Kernel k;
  zkplat::PciFunction a{"a", {0x8086, 0x1c04, 0x1EA7, 0x3311, 5}};
  zkplat::PciFunction b{"b", {0x1EA7, 0x0710, 0x1EA7, 0x3320, 1}};
  zkplat::PciFunction c{"c", {0x8086, 0x1c04, 0x1EA7, 0x9999, 5}};
  k.pci().add(a);
  k.pci().add(b);
  k.pci().add(c);
  // The empty row ends the table.
  const pci_device_id rows[] = {{0x8086, 0x1c04, 0x1EA7, 0x3311, 0, 0, 1}, {0x1EA7, 0x0710, 0x1EA7, 0x3320, 0, 0, 99}, {}};
  pci_driver drv{"t", rows, probe, remove_fn, nullptr, nullptr, nullptr};
  g_probed.clear();
  g_removed.clear();
  EXPECT_EQ(pci_register_driver(&drv), 0);
  EXPECT_EQ(g_probed.size(), 2u);  // c matches no row
  EXPECT_EQ(g_probed[a.kdev()], 1);
  EXPECT_EQ(a.kdev()->driver, &drv);
  EXPECT_EQ(b.kdev()->driver, nullptr);  // its probe refused
  EXPECT_EQ(pci_get_subsys(0x1EA7, 0x0710, 0x1EA7, 0x3320, nullptr), b.kdev());
  // The search resumes after the device given. Function a fits the pattern too, so the answer c
  // shows that it was passed over.
  EXPECT_EQ(pci_get_subsys(0x8086, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, a.kdev()), c.kdev());
  pci_unregister_driver(&drv);
  // Only a is removed, since b's refused probe never bound it.
  ASSERT_EQ(g_removed.size(), 1u);
  EXPECT_EQ(g_removed[0], a.kdev());
}

TEST(Pci, SharedLineInterruptsCallEveryHandler) {
  // Without MSI-X and MSI, only the line interrupt remains.
  Bench b(0, false);
  int x = 1, y = 2;
  EXPECT_EQ(request_irq(b.dev()->irq, handler, IRQF_SHARED, "x", &x), 0);
  EXPECT_EQ(request_irq(b.dev()->irq, handler, IRQF_SHARED, "y", &y), 0);
  // A line already shared cannot also be taken by a request without IRQF_SHARED.
  EXPECT_EQ(request_irq(b.dev()->irq, handler, 0, "z", &b), -EBUSY);
  g_irqs = 0;
  b.fn.raise_irq();
  b.kernel.irq().drain();
  EXPECT_EQ(g_irqs.load(), 2);
  free_irq(b.dev()->irq, &x);
  free_irq(b.dev()->irq, &y);
  // Freed a second time on purpose: this must leave a message in the log, not end the process.
  free_irq(b.dev()->irq, &y);
  EXPECT_TRUE(b.kernel.klog().contains("already-free IRQ"));
}

// A handler spinning on a lock that a stopped firmware holds for good, when
// delivery stops (as the machine is taken down after a lockup): it is parked
// where it spins, so the lock let go later does not send it on into the
// model's registers and the kernel's memory while they are taken down.
struct Spinner {
  // The handler sets the first flag to say it has reached its loop; the test sets the second to
  // let it out.
  std::atomic<bool> spinning{false}, lock_free{false};
  std::atomic<int> reads{0};
  void* regs = nullptr;
};
// The count lives in the Spinner rather than here, so it does not depend on this object's
// lifetime.
class CountingRegs : public zkplat::MmioHandler {
 public:
  explicit CountingRegs(Spinner* s) : s_(s) {}
  uint64_t mmio_read(uint64_t, unsigned) override { return ++s_->reads; }
  void mmio_write(uint64_t, uint64_t, unsigned) override {}

 private:
  Spinner* s_;
};
// The register read comes after the loop, so a single counted read means that the handler got past
// the lock.
irqreturn_t spin_then_read(int, void* ctx) {
  auto* s = static_cast<Spinner*>(ctx);
  s->spinning = true;
  while (!s->lock_free) cpu_relax();
  (void)readl(s->regs);
  return IRQ_HANDLED;
}

TEST(Pci, AHandlerStillSpinningWhenDeliveryStopsGoesNoFurther) {
  static Spinner s;  // the parked delivery thread keeps its pointer
  // Owned by pointers so that the test can take the parts down in an order of its own at the end.
  auto regs = std::make_unique<CountingRegs>(&s);
  auto k = std::make_unique<zkplat::Kernel>();
  auto fn = std::make_unique<zkplat::PciFunction>("spin", zkplat::PciIds{0x1EA7, 0x0701, 0x1EA7, 0x3301, 3});
  zkplat::BarSpec b;
  b.kind = zkplat::BarSpec::Kind::Register;
  b.size = 0x1000;
  b.regs = regs.get();
  fn->set_bar(0, b);
  k->pci().add(*fn);
  s.regs = ioremap_nocache(pci_resource_start(fn->kdev(), 0), 0x1000);
  ASSERT_EQ(request_irq(fn->kdev()->irq, spin_then_read, IRQF_SHARED, "spin", &s), 0);
  // The wait that follows makes sure the handler is inside its loop before delivery is stopped.
  fn->raise_irq();
  while (!s.spinning) std::this_thread::yield();
  k->fatal().record("stopped\n");
  k->irq().stop();
  // Released only after stop() has returned, so a handler that was not parked would now leave its
  // loop and read the register.
  s.lock_free = true;
  // Room for a handler left running to go on (it would at once).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.reads.load(), 0);
  fn.reset();
  regs.reset();
  k.reset();
}

}  // namespace
