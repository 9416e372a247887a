/*
 * Plays the PCI bus and the interrupt controller for a driver. PciBus::add gives a function its
 * slot, line interrupt and addresses and builds its configuration bytes; register_driver then
 * matches ID tables and calls probe. The driver calls the C functions at the end, which reach the
 * PciFunction through the pci_dev and can fail on request through its fault switches. An interrupt
 * goes from PciFunction::raise_irq to a vector number, through the Scheduler to
 * IrqController::deliver, and from there to the handlers that were requested for it.
 */
#include "zkplat/pci_bus.h"
#include "zkplat/scheduler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/errno.h"
#include "zkplat/kernel.h"
#include "zkplat/clock.h"
#include "zkplat/threads.h"

namespace zkplat {

// These go through memcpy because a configuration offset need not be aligned for the type. Bytes
// are stored in the host's order, which is PCI's own order on a little-endian host.
static void put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
static void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
static uint16_t get16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// ---------------------------------------------------------------------------
// Functions

PciFunction::PciFunction(std::string name, const PciIds& ids) : name_(std::move(name)), ids_(ids) {
  // PciAccess::of comes back from a pci_dev to this object through `plat`, so the object has to
  // stay at its address once the pci_dev is in use.
  kdev_.plat = this;
  kdev_.bus = &kbus_;
  kdev_.dev.pdev = &kdev_;
  kdev_.dev.dma_mask = &kdev_.dma_mask;
  kdev_.vendor = ids.vendor;
  kdev_.device = ids.device;
  kdev_.subsystem_vendor = ids.ss_vendor;
  kdev_.subsystem_device = ids.ss_device;
  kdev_.revision = ids.revision;
  kdev_.class_code = ids.class_code;
}

PciFunction::~PciFunction() = default;

void PciFunction::set_bar(int index, const BarSpec& bar) { bars_[index] = bar; }

// A capability offset of 0 means the function lacks it. The offsets are fixed and leave room for
// the fields written: MSI at 0x50, MSI-X at 0x60, PCI Express from 0x80 on. Capabilities have to
// be added before PciBus::add, which builds the configuration bytes from them.
void PciFunction::add_msi_capability() { msi_cap_ = 0x50; }

void PciFunction::add_msix_capability(int table_size) {
  msix_cap_ = 0x60;
  msix_table_size_ = table_size;
}

void PciFunction::add_express_capability(uint8_t speed, uint8_t width, bool de_emphasis_35) {
  express_cap_ = 0x80;
  // Speed sits in bits 0 to 3 and width in bits 4 to 9: speed 2 and width 8 give 0x82.
  link_status_ = static_cast<uint16_t>((speed & 0x0F) | (width & 0x3F) << 4);
  link_status2_ = de_emphasis_35 ? 1 : 0;
}

uint64_t PciFunction::bar_phys(int index) const { return bar_phys_[index]; }

uint16_t PciFunction::command() const { return get16(config_ + PCI_COMMAND); }

// Called at the end of PciBus::add, since it needs the line interrupt and the BAR addresses given
// out there.
void PciFunction::build_config() {
  memset(config_, 0, sizeof config_);
  put16(config_ + 0x00, ids_.vendor);
  put16(config_ + 0x02, ids_.device);
  config_[0x08] = ids_.revision;
  // The class code is stored lowest byte first: 0x010700 becomes 00, 07, 01.
  config_[0x09] = ids_.class_code & 0xFF;
  config_[0x0A] = (ids_.class_code >> 8) & 0xFF;
  config_[0x0B] = (ids_.class_code >> 16) & 0xFF;
  for (int i = 0; i < 6; ++i) {
    if (bars_[i].kind == BarSpec::Kind::None) continue;
    // The low bits of a BAR are flags, free for use because addresses are aligned to at least
    // 4096. A 64-bit prefetchable BAR at 0xE0000000 reads as 0xE000000C.
    uint64_t v = bar_phys_[i] | (bars_[i].is64 ? 4u : 0u) | (bars_[i].prefetch ? 8u : 0u);
    put32(config_ + 0x10 + 4 * i, static_cast<uint32_t>(v));
    // The upper half takes the slot of the next BAR, so a 64-bit BAR needs index i + 1 left at
    // None: the next turn of the loop would write over it.
    if (bars_[i].is64 && i < 5) put32(config_ + 0x14 + 4 * i, static_cast<uint32_t>(v >> 32));
  }
  put16(config_ + 0x2C, ids_.ss_vendor);
  put16(config_ + 0x2E, ids_.ss_device);
  config_[0x3C] = static_cast<uint8_t>(line_irq_);
  config_[0x3D] = 1;
  // The capabilities form a chain in the order MSI, MSI-X, PCI Express. Each one present is linked
  // from the one before it, or becomes the head if there is none: with MSI and Express alone, the
  // head is 0x50 and the byte at 0x51 holds 0x80.
  int first = 0;
  if (msi_cap_) {
    config_[msi_cap_] = PCI_CAP_ID_MSI;
    put16(config_ + msi_cap_ + 2, 0x0080);  // 64-bit address capable
    first = msi_cap_;
  }
  if (msix_cap_) {
    config_[msix_cap_] = PCI_CAP_ID_MSIX;
    // The field holds the table size less one: 16 entries are stored as 15.
    put16(config_ + msix_cap_ + 2, static_cast<uint16_t>((msix_table_size_ - 1) & PCI_MSIX_FLAGS_QSIZE));
    if (msi_cap_)
      config_[msi_cap_ + 1] = static_cast<uint8_t>(msix_cap_);
    else
      first = msix_cap_;
  }
  if (express_cap_) {
    config_[express_cap_] = 0x10;  // PCI Express
    put16(config_ + express_cap_ + 2, 0x0002);
    put16(config_ + express_cap_ + 0x12, link_status_);
    put16(config_ + express_cap_ + 0x32, link_status2_);
    if (msix_cap_)
      config_[msix_cap_ + 1] = static_cast<uint8_t>(express_cap_);
    else if (msi_cap_)
      config_[msi_cap_ + 1] = static_cast<uint8_t>(express_cap_);
    else
      first = express_cap_;
  }
  // With no capability the status bit stays clear, and pci_find_capability gives 0 at once.
  if (first) {
    config_[PCI_CAPABILITY_LIST] = static_cast<uint8_t>(first);
    put16(config_ + PCI_STATUS, PCI_STATUS_CAP_LIST);
  }
}

bool PciFunction::interrupts_deliverable() const {
  return kdev_.msix_enabled || kdev_.msi_enabled || line_irq_ != 0;
}

// The mode the driver enabled picks the vector: MSI-X, else MSI, else the line. `entry` counts in
// the device's MSI-X table and matters in that mode only. A function not yet on a bus raises
// nothing.
void PciFunction::raise_irq(int entry) {
  if (!bus_) return;
  Kernel& k = Kernel::get();
  unsigned v;
  if (kdev_.msix_enabled) {
    // The driver may have enabled some entries only, so the position has to be looked up: with
    // entries 0 and 5 enabled, entry 5 is at index 1 and raises msix_vectors_[1].
    auto it = std::find(msix_entry_of_.begin(), msix_entry_of_.end(), static_cast<uint16_t>(entry));
    if (it == msix_entry_of_.end()) return;  // the driver did not ask for that entry
    v = msix_vectors_[static_cast<size_t>(it - msix_entry_of_.begin())];
  } else if (kdev_.msi_enabled) {
    v = msi_vector_;
  } else {
    v = line_irq_;
  }
  k.irq().raise(v);
}

std::vector<unsigned> PciFunction::requested_vectors() const {
  std::vector<unsigned> out;
  auto& irq = Kernel::get().irq();
  if (irq.handlers_on(line_irq_)) out.push_back(line_irq_);
  if (msi_vector_ && irq.handlers_on(msi_vector_)) out.push_back(msi_vector_);
  for (unsigned v : msix_vectors_)
    if (irq.handlers_on(v)) out.push_back(v);
  return out;
}

// ---------------------------------------------------------------------------
// Interrupt delivery

bool left_behind();  // zkplat/kernel.cpp

// What the scheduler queues for one interrupt number. It holds on to the node's address, so
// vectors_ keeps a pointer to each Vector, and its place in memory does not change when more are
// added.
struct IrqController::Vector {
  IrqController* owner;
  unsigned irq;
  IrqNode node;
};

// A stopped controller parks threads in interrupt context only; other threads go on until
// left_behind() says that their kernel is gone.
void park_if_delivery_stopped() {
  Kernel* k = Kernel::running();
  bool stopping = k && k->irq().stopping() && Threads::context() == Context::Interrupt;
  // Any platform thread of a kernel that is gone parks too.
  if (!stopping && !left_behind()) return;
  park_forever();
}

IrqController::IrqController(Scheduler* sched) : sched_(sched) {}

IrqController::~IrqController() { stop(); }

// Sets the flag and does not wait. From then on raise and deliver turn back at once, and the waits
// in release and drain come to an end.
void IrqController::stop() { stopping_.store(true, std::memory_order_release); }

unsigned IrqController::alloc_vector() {
  std::lock_guard lk(mu_);
  // Numbers given back by free_vector are used again before a new one is taken.
  if (!free_vectors_.empty()) {
    unsigned v = *free_vectors_.begin();
    free_vectors_.erase(free_vectors_.begin());
    return v;
  }
  return next_vector_++;
}

void IrqController::free_vector(unsigned v) {
  std::lock_guard lk(mu_);
  free_vectors_.insert(v);
}

int IrqController::request(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name,
                           void* dev_id) {
  std::lock_guard lk(mu_);
  auto& hs = handlers_[irq];
  // A vector is shared only if the newcomer and every handler already there set IRQF_SHARED; one
  // without the flag has the vector to itself.
  if (!hs.empty()) {
    if (!(flags & IRQF_SHARED)) return -EBUSY;
    for (auto& h : hs)
      if (!(h.flags & IRQF_SHARED)) return -EBUSY;
  }
  hs.push_back(Handler{handler, flags, name ? name : "", dev_id});
  return 0;
}

// An interrupt counts as pending while its node is queued and while its handlers run.
bool IrqController::busy() const {
  std::lock_guard lk(mu_);
  if (running_) return true;
  for (auto& [irq, v] : vectors_)
    if (v->node.queued) return true;
  return false;
}

bool IrqController::release(unsigned irq, void* dev_id) {
  {
    std::lock_guard lk(mu_);
    auto it = handlers_.find(irq);
    if (it == handlers_.end()) return false;
    auto& hs = it->second;
    // dev_id alone tells the handlers on a shared vector apart; the handler function is not
    // compared.
    auto h = std::find_if(hs.begin(), hs.end(), [&](const Handler& x) { return x.dev_id == dev_id; });
    if (h == hs.end()) return false;
    hs.erase(h);
    if (hs.empty()) handlers_.erase(it);
  }
  // Like synchronize_irq: a running handler finishes before free_irq returns.
  if (Threads::context() != Context::Interrupt && sched_) {
    // A caller in interrupt context skips this wait: it may be inside a handler that running_
    // counts, and would wait for itself. The block above has let go of mu_ by now, which deliver
    // needs to lower running_. The count covers all vectors, so a handler on another one is waited
    // for as well.
    Scheduler::Inside in(*sched_);
    sched_->run_until([&] {
      std::lock_guard lk(mu_);
      return running_ == 0 || stopping();
    });
  }
  return true;
}

size_t IrqController::handlers_on(unsigned irq) const {
  std::lock_guard lk(mu_);
  auto it = handlers_.find(irq);
  return it == handlers_.end() ? 0 : it->second.size();
}

void IrqController::raise(unsigned irq) {
  if (!sched_ || stopping()) return;
  Vector* v;
  {
    std::lock_guard lk(mu_);
    auto& slot = vectors_[irq];
    if (!slot) {
      slot = std::make_unique<Vector>();
      slot->owner = this;
      slot->irq = irq;
      slot->node.fn = &IrqController::deliver;
      slot->node.arg = slot.get();
    }
    v = slot.get();
  }
  // Whether a handler exists is not asked here: deliver looks the handlers up when the node runs,
  // and returns if there are none. The scheduler is called with mu_ released.
  sched_->raise(&v->node);
}

void IrqController::deliver(void* p) {
  auto* v = static_cast<Vector*>(p);
  IrqController* c = v->owner;
  if (c->stopping()) return;
  // The handlers as they are now: one released meanwhile still finishes.
  std::vector<Handler> hs;
  {
    std::lock_guard lk(c->mu_);
    auto it = c->handlers_.find(v->irq);
    if (it == c->handlers_.end()) return;
    hs = it->second;
    ++c->running_;
  }
  // Handlers run without mu_, so one of them may itself request or release an interrupt. running_
  // went up under the same lock that covered the copy, so a release that removes a handler after
  // the copy was made finds the count above 0 and waits.
  for (auto& h : hs) h.fn(static_cast<int>(v->irq), h.dev_id);
  std::lock_guard lk(c->mu_);
  --c->running_;
}

// Waits until nothing is queued or running, or until stop(). Without a scheduler raise queues
// nothing, so there is nothing to wait for.
void IrqController::drain() {
  if (!sched_) return;
  Scheduler::Inside in(*sched_);
  sched_->run_until([&] { return !busy() || stopping(); });
}

// ---------------------------------------------------------------------------
// Bus and drivers

PciBus::PciBus(Arena& arena, IrqController& irq) : arena_(arena), irq_(irq) {}
PciBus::~PciBus() = default;

// The bus keeps a pointer and does not own the function, which has to outlive its use here. BARs
// and capabilities have to be set by this point, as they are read once.
void PciBus::add(PciFunction& fn) {
  fn.bus_ = this;
  // devfn holds the slot above three bits of function number: slot 3, function 0 is 24.
  fn.kdev_.devfn = (next_slot_++) << 3;
  fn.kbus_.number = 0;
  fn.line_irq_ = next_line_++;
  fn.kdev_.irq = fn.line_irq_;
  for (int i = 0; i < 6; ++i) {
    const BarSpec& b = fn.bars_[i];
    if (b.kind == BarSpec::Kind::None) continue;
    // Register windows come from the top 16 MiB of the PCI window, large
    // memory windows from its bottom, each aligned to its size.
    uint64_t size = std::max<uint64_t>(b.size, 4096);
    bool small = size <= kSmallBarMax;
    uint64_t& cursor = small ? next_small_bar_ : next_bar_;
    uint64_t limit = small ? memmap::kPciWindowBase + memmap::kPciWindowSize
                           : memmap::kPciWindowBase + memmap::kPciWindowSize - kSmallBarArea;
    // Rounds the cursor up to a multiple of size, which works for powers of two: a cursor at
    // 0x1800 and a size of 0x1000 give 0x2000.
    uint64_t phys = (cursor + size - 1) & ~(size - 1);
    if (phys + size > limit) {
      fprintf(stderr, "zkplat: the PCI window is full\n");
      abort();
    }
    cursor = phys + size;
    fn.bar_phys_[i] = phys;
    if (b.kind == BarSpec::Kind::Register)
      arena_.map_registers(phys, size, b.regs);
    else
      arena_.map_memory(phys, size, b.fd, b.fd_offset);
    auto& r = fn.kdev_.resource[i];
    r.start = phys;
    // The driver sees the size asked for, not the size mapped: a BAR of 256 bytes ends at phys +
    // 255 although 4096 bytes are mapped.
    r.end = phys + b.size - 1;
    // Borrowed from the function's own string, so it is valid only as long as that string is.
    r.name = fn.name_.c_str();
    r.flags = IORESOURCE_MEM | (b.is64 ? PCI_BASE_ADDRESS_MEM_TYPE_64 : 0) | (b.prefetch ? IORESOURCE_PREFETCH | 8 : 0);
  }
  fn.build_config();
  functions_.push_back(&fn);
}

PciFunction* PciBus::find(const pci_dev* dev) const {
  for (auto* f : functions_)
    if (&f->kdev_ == dev) return f;
  return nullptr;
}

// PCI_ANY_ID in a row matches any value. For the class, the XOR leaves the bits that differ and
// the mask drops those the row does not care about: class 0x010700 with mask 0xFFFF00 takes
// 0x010701 too, and a mask of 0 takes any class.
bool PciBus::matches(const pci_device_id* row, const PciFunction& fn) const {
  auto m = [](uint32_t want, uint32_t have) { return want == PCI_ANY_ID || want == have; };
  return m(row->vendor, fn.ids_.vendor) && m(row->device, fn.ids_.device) && m(row->subvendor, fn.ids_.ss_vendor) &&
         m(row->subdevice, fn.ids_.ss_device) && ((fn.ids_.class_code ^ row->class_code) & row->class_mask) == 0;
}

int PciBus::register_driver(pci_driver* drv) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("pci_register_driver")) return -ENOMEM;
  drivers_.push_back(drv);
  for (auto* fn : functions_) {
    if (fn->kdev_.driver) continue;
    // The table ends at a row with vendor, subvendor and class_mask all 0, so a row that matches
    // by class alone does not end it.
    for (const pci_device_id* row = drv->id_table; row && (row->vendor || row->subvendor || row->class_mask); ++row) {
      if (!matches(row, *fn)) continue;
      // Set before probe, so that the function already counts as bound while probe runs, and taken
      // back if probe fails. The first matching row decides: later rows are not tried even after a
      // failure. The registration itself still returns 0.
      fn->kdev_.driver = drv;
      int rc = drv->probe ? drv->probe(&fn->kdev_, row) : -ENODEV;
      if (rc < 0) fn->kdev_.driver = nullptr;
      break;
    }
  }
  return 0;
}

void PciBus::unregister_driver(pci_driver* drv) {
  // Functions are let go in the reverse of the order they were added in. The driver field is
  // cleared after remove, which still finds the function bound.
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) {
    PciFunction* fn = *it;
    if (fn->kdev_.driver != drv) continue;
    if (drv->remove) drv->remove(&fn->kdev_);
    fn->kdev_.driver = nullptr;
  }
  drivers_.erase(std::remove(drivers_.begin(), drivers_.end(), drv), drivers_.end());
}

void PciBus::shutdown_all() {
  for (auto it = functions_.rbegin(); it != functions_.rend(); ++it) {
    PciFunction* fn = *it;
    if (fn->kdev_.driver && fn->kdev_.driver->shutdown) fn->kdev_.driver->shutdown(&fn->kdev_);
  }
}

// A search that can be resumed: a null `from` starts at the first function, otherwise the search
// goes on behind `from`, so handing each result back in walks through the matches. A `from` that
// is not on this bus gives null. The row's class mask is 0, so the class plays no part.
pci_dev* PciBus::get_subsys(unsigned vendor, unsigned device, unsigned ssv, unsigned ssd, pci_dev* from) {
  bool after = from == nullptr;
  for (auto* fn : functions_) {
    if (!after) {
      if (&fn->kdev_ == from) after = true;
      continue;
    }
    pci_device_id row{vendor, device, ssv, ssd, 0, 0, 0};
    if (matches(&row, *fn)) {
      fn->refcount_++;
      return &fn->kdev_;
    }
  }
  return nullptr;
}

// Access to a function's private state for the kernel interface below.
struct PciAccess {
  static PciFunction& of(pci_dev* dev) { return *static_cast<PciFunction*>(dev->plat); }
  static uint8_t* cfg(pci_dev* dev) { return of(dev).config_; }
  static int enable_msix(pci_dev* dev, msix_entry* entries, int nvec);
  static void disable_msix(pci_dev* dev);
  static int enable_msi(pci_dev* dev);
  static void disable_msi(pci_dev* dev);
  static int request_irq(unsigned irq, irq_handler_t h, unsigned long flags, const char* name, void* dev_id);
  static void free_irq(unsigned irq, void* dev_id);
  static bool& regions(pci_dev* dev) { return of(dev).regions_requested_; }
};

// Gives 0 when all nvec vectors were granted, a negative error, or a positive count that the
// driver may try again with: a table of 8 limited to 4 answers a request for 6 with 4. The checks
// come before the first vector is taken, so a call that does not give 0 changes nothing.
int PciAccess::enable_msix(pci_dev* dev, msix_entry* entries, int nvec) {
  PciFunction& fn = of(dev);
  if (!fn.msix_cap_ || dev->msix_enabled || dev->msi_enabled || nvec <= 0) return -EINVAL;
  if (fn.faults_.msix_error) return fn.faults_.msix_error;
  int avail = fn.msix_table_size_;
  // A negative limit means no limit; 0 leaves no vectors and ends in -ENOSPC.
  if (fn.faults_.msix_limit >= 0) avail = std::min(avail, fn.faults_.msix_limit);
  if (avail == 0) return -ENOSPC;
  if (nvec > avail) return avail;
  for (int i = 0; i < nvec; ++i)
    if (entries[i].entry >= fn.msix_table_size_) return -EINVAL;
  auto& irq = Kernel::get().irq();
  fn.msix_vectors_.clear();
  fn.msix_entry_of_.clear();
  // The two lists grow in step: index i pairs a vector with its table entry, which raise_irq and
  // request_irq rely on.
  for (int i = 0; i < nvec; ++i) {
    unsigned v = irq.alloc_vector();
    entries[i].vector = static_cast<uint16_t>(v);
    fn.msix_vectors_.push_back(v);
    fn.msix_entry_of_.push_back(entries[i].entry);
  }
  dev->msix_enabled = 1;
  // Bit 15 is the MSI-X enable bit; the table size in the same word is kept.
  put16(fn.config_ + fn.msix_cap_ + 2, static_cast<uint16_t>(get16(fn.config_ + fn.msix_cap_ + 2) | 0x8000));
  return 0;
}

void PciAccess::disable_msix(pci_dev* dev) {
  PciFunction& fn = of(dev);
  // A second call finds MSI-X off and returns, so no vector number is given back twice.
  if (!dev->msix_enabled) return;
  auto& k = Kernel::get();
  for (unsigned v : fn.msix_vectors_) {
    if (k.irq().handlers_on(v)) k.klog().write("WARNING: pci_disable_msix: vector still has a handler\n");
    k.irq().free_vector(v);
  }
  fn.msix_vectors_.clear();
  fn.msix_entry_of_.clear();
  dev->msix_enabled = 0;
  put16(fn.config_ + fn.msix_cap_ + 2, static_cast<uint16_t>(get16(fn.config_ + fn.msix_cap_ + 2) & ~0x8000));
}

int PciAccess::enable_msi(pci_dev* dev) {
  PciFunction& fn = of(dev);
  if (!fn.msi_cap_ || dev->msi_enabled || dev->msix_enabled) return -EINVAL;
  if (fn.faults_.msi_error) return fn.faults_.msi_error;
  fn.msi_vector_ = Kernel::get().irq().alloc_vector();
  // A driver that requests dev->irq now gets the MSI vector; disable_msi puts the line interrupt
  // back.
  dev->irq = fn.msi_vector_;
  dev->msi_enabled = 1;
  put16(fn.config_ + fn.msi_cap_ + 2, static_cast<uint16_t>(get16(fn.config_ + fn.msi_cap_ + 2) | 1));
  return 0;
}

void PciAccess::disable_msi(pci_dev* dev) {
  PciFunction& fn = of(dev);
  if (!dev->msi_enabled) return;
  auto& k = Kernel::get();
  if (k.irq().handlers_on(fn.msi_vector_)) k.klog().write("WARNING: pci_disable_msi: vector still has a handler\n");
  k.irq().free_vector(fn.msi_vector_);
  // 0 stands for no MSI vector: requested_vectors and request_irq test for it before they use the
  // number.
  fn.msi_vector_ = 0;
  dev->irq = fn.line_irq_;
  dev->msi_enabled = 0;
  put16(fn.config_ + fn.msi_cap_ + 2, static_cast<uint16_t>(get16(fn.config_ + fn.msi_cap_ + 2) & ~1));
}

// Finds the function that owns the interrupt, since the fault switches belong to functions, and
// hands the request to the controller only if none of them refuses it. A number no function owns
// gives -EINVAL.
int PciAccess::request_irq(unsigned irq, irq_handler_t h, unsigned long flags, const char* name, void* dev_id) {
  Kernel& k = Kernel::get();
  for (PciFunction* fn : k.pci().functions()) {
    const PciFaults& f = fn->faults_;
    if (irq == fn->line_irq_ && f.refuse_line_irq) return -EBUSY;
    if (fn->msi_vector_ && irq == fn->msi_vector_ && f.refuse_msi_irq) return -EBUSY;
    for (size_t i = 0; i < fn->msix_vectors_.size(); ++i) {
      if (fn->msix_vectors_[i] != irq) continue;
      // The refusals name table entries, not vectors: refusing entry 2 hits whichever vector that
      // entry was given.
      if (f.refuse_all_msix || f.refuse_msix_entries.count(fn->msix_entry_of_[i])) return -EBUSY;
    }
    bool owned = irq == fn->line_irq_ || (fn->msi_vector_ && irq == fn->msi_vector_) ||
                 std::find(fn->msix_vectors_.begin(), fn->msix_vectors_.end(), irq) != fn->msix_vectors_.end();
    if (owned) return k.irq().request(irq, h, flags, name, dev_id);
  }
  return -EINVAL;
}

void PciAccess::free_irq(unsigned irq, void* dev_id) {
  Kernel& k = Kernel::get();
  // False means that no handler with this dev_id was on the vector; that is logged and the caller
  // goes on.
  if (!k.irq().release(irq, dev_id)) {
    char buf[96];
    snprintf(buf, sizeof buf, "WARNING: Trying to free already-free IRQ %u\n", irq);
    k.klog().write(buf);
  }
}

}  // namespace zkplat

// ---------------------------------------------------------------------------
// Kernel interface

using zkplat::Kernel;
using zkplat::PciAccess;

int __pci_register_driver(struct pci_driver* drv, struct module*, const char*) {
  return Kernel::get().pci().register_driver(drv);
}
void pci_unregister_driver(struct pci_driver* drv) { Kernel::get().pci().unregister_driver(drv); }

int pci_enable_device(struct pci_dev* dev) {
  auto& fn = PciAccess::of(dev);
  if (fn.faults().enable_device) return -EIO;
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  // With this fault the call still succeeds, but memory decoding stays off, so a driver notices
  // only if it reads the command register back.
  if (!fn.faults().no_memory_decode) cmd |= PCI_COMMAND_MEMORY;
  pci_write_config_word(dev, PCI_COMMAND, cmd);
  dev->is_enabled = 1;
  return 0;
}

void pci_disable_device(struct pci_dev* dev) {
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  cmd &= static_cast<u16>(~(PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER));
  pci_write_config_word(dev, PCI_COMMAND, cmd);
  dev->is_enabled = 0;
  dev->is_busmaster = 0;
}

int pci_request_regions(struct pci_dev* dev, const char*) {
  auto& fn = PciAccess::of(dev);
  if (fn.faults().request_regions) return -EBUSY;
  // One flag covers all of the function's regions: a second request fails until they are released.
  if (PciAccess::regions(dev)) return -EBUSY;
  PciAccess::regions(dev) = true;
  return 0;
}

void pci_release_regions(struct pci_dev* dev) { PciAccess::regions(dev) = false; }

void pci_set_master(struct pci_dev* dev) {
  u16 cmd;
  pci_read_config_word(dev, PCI_COMMAND, &cmd);
  // is_busmaster is not set here: config_write derives it from the command register.
  pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MASTER);
}

int pci_set_dma_mask(struct pci_dev* dev, u64 mask) {
  auto& f = PciAccess::of(dev).faults();
  // The faults apply to exactly these two masks; another mask is accepted. On an error the old
  // mask stays.
  if ((mask == DMA_64BIT_MASK && f.dma_mask_64) || (mask == DMA_32BIT_MASK && f.dma_mask_32)) return -EIO;
  dev->dma_mask = mask;
  return 0;
}
int pci_set_consistent_dma_mask(struct pci_dev* dev, u64 mask) {
  auto& f = PciAccess::of(dev).faults();
  if ((mask == DMA_64BIT_MASK && f.dma_mask_64) || (mask == DMA_32BIT_MASK && f.dma_mask_32)) return -EIO;
  dev->dev.coherent_dma_mask = mask;
  return 0;
}
int vmklnx_pci_set_dma_mask(struct pci_dev* dev, u64 mask) { return pci_set_dma_mask(dev, mask); }

int pci_find_capability(struct pci_dev* dev, int cap) {
  uint8_t* c = PciAccess::cfg(dev);
  if (!(zkplat::get16(c + PCI_STATUS) & PCI_STATUS_CAP_LIST)) return 0;
  int pos = c[PCI_CAPABILITY_LIST];
  // A position below 0x40 lies in the header and ends the walk, as the closing 0 does. The count
  // of 48 bounds a chain that loops: the 192 bytes behind the header hold at most 48 capabilities
  // of four bytes.
  for (int ttl = 48; pos >= 0x40 && ttl; --ttl) {
    if (c[pos] == cap) return pos;
    pos = c[pos + 1];
  }
  return 0;
}

int pci_domain_nr(struct pci_bus*) { return 0; }

int pci_read_config_byte(struct pci_dev* dev, int where, u8* val) {
  if (where < 0 || where > 255) return -EINVAL;
  *val = PciAccess::cfg(dev)[where];
  return 0;
}
int pci_read_config_word(struct pci_dev* dev, int where, u16* val) {
  // 254 is the last offset at which two bytes still fit in the 256; for four bytes it is 252.
  if (where < 0 || where > 254) return -EINVAL;
  memcpy(val, PciAccess::cfg(dev) + where, 2);
  return 0;
}
int pci_read_config_dword(struct pci_dev* dev, int where, u32* val) {
  if (where < 0 || where > 252) return -EINVAL;
  memcpy(val, PciAccess::cfg(dev) + where, 4);
  return 0;
}

// Only the command register is writable; the rest of the header is fixed.
static void config_write(struct pci_dev* dev, int where, const void* src, int len) {
  uint8_t* c = PciAccess::cfg(dev);
  // Taken byte by byte, so that a wider write is applied in part: four bytes written at
  // PCI_COMMAND change the two command bytes and leave the status bytes behind them alone.
  for (int i = 0; i < len; ++i) {
    int at = where + i;
    if (at == PCI_COMMAND || at == PCI_COMMAND + 1) c[at] = static_cast<const uint8_t*>(src)[i];
  }
  u16 cmd = zkplat::get16(c + PCI_COMMAND);
  auto& fn = PciAccess::of(dev);
  // Applied to the stored result, so the fault also holds against a driver that writes the memory
  // bit itself.
  if (fn.faults().no_memory_decode && (cmd & PCI_COMMAND_MEMORY)) {
    cmd &= static_cast<u16>(~PCI_COMMAND_MEMORY);
    zkplat::put16(c + PCI_COMMAND, cmd);
  }
  dev->is_busmaster = (cmd & PCI_COMMAND_MASTER) ? 1 : 0;
}
int pci_write_config_byte(struct pci_dev* dev, int where, u8 val) {
  if (where < 0 || where > 255) return -EINVAL;
  config_write(dev, where, &val, 1);
  return 0;
}
int pci_write_config_word(struct pci_dev* dev, int where, u16 val) {
  if (where < 0 || where > 254) return -EINVAL;
  config_write(dev, where, &val, 2);
  return 0;
}
int pci_write_config_dword(struct pci_dev* dev, int where, u32 val) {
  if (where < 0 || where > 252) return -EINVAL;
  config_write(dev, where, &val, 4);
  return 0;
}

int pci_enable_msix(struct pci_dev* dev, struct msix_entry* entries, int nvec) {
  return PciAccess::enable_msix(dev, entries, nvec);
}
void pci_disable_msix(struct pci_dev* dev) { PciAccess::disable_msix(dev); }
int pci_enable_msi(struct pci_dev* dev) { return PciAccess::enable_msi(dev); }
void pci_disable_msi(struct pci_dev* dev) { PciAccess::disable_msi(dev); }

struct pci_dev* pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev* from) {
  return Kernel::get().pci().get_subsys(vendor, device, ss_vendor, ss_device, from);
}
struct pci_dev* pci_dev_get(struct pci_dev* dev) { return dev; }
void pci_dev_put(struct pci_dev*) {}
void put_device(struct device*) {}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char* name, void* dev_id) {
  // Refused before the fault switches are looked at, so that deliver has no null handler to call.
  if (!handler) return -EINVAL;
  return PciAccess::request_irq(irq, handler, flags, name, dev_id);
}
void free_irq(unsigned int irq, void* dev_id) { PciAccess::free_irq(irq, dev_id); }
