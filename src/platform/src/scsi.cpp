// The SCSI midlayer: hosts, devices, commands, scans, the SAS transport
// class and the hypervisor's queue and poll extensions.
#include "kernel/scsi.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/completion.h"
#include "kernel/errno.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/timer.h"
#include "zkplat/kernel.h"
#include "zkplat/threads.h"
#include "zkplat/scsi_midlayer.h"

using zkplat::Kernel;
using zkplat::ScsiHostRecord;

const char* const scsi_device_types[SCSI_DEVICE_TYPE_NAMES] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ", "WORM             ",
    "CD-ROM           ", "Scanner          ", "Optical Device   ", "Medium Changer   ", "Communications   ",
    "ASC IT8          ", "ASC IT8          ", "RAID             ", "Enclosure        ", "Direct-Access-RBC",
    "Optical card     "};

namespace {


// Valid from the end of scsi_host_alloc, which sets plat, until scsi_host_put destroys the record.
ScsiHostRecord* rec(Scsi_Host* shost) { return static_cast<ScsiHostRecord*>(shost->plat); }

// Per device: references and state the midlayer keeps (hung off sdev->plat).
struct DeviceRecord {
  std::atomic<int> refs{1};  // the host's list holds one
  // True while the device is on its host's list. remove_device clears it, so a second removal
  // can't drop the list's reference twice.
  bool listed = true;
  // Set by recover() or by writing the "state" attribute. While it is set, prepare() refuses
  // commands for the device.
  std::atomic<bool> offline{false};
  std::atomic<unsigned> timeout_ms{zkplat::kScsiCommandTimeoutMs};
  std::optional<uint64_t> target_sas;
};

DeviceRecord* drec(scsi_device* sdev) { return static_cast<DeviceRecord*>(sdev->plat); }

}  // namespace

// ---------------------------------------------------------------------------
// Hosts

struct Scsi_Host* scsi_host_alloc(struct scsi_host_template* sht, int privsize) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("scsi_host_alloc")) return nullptr;
  // The driver's private area follows the host in the same allocation, so the single kfree in
  // scsi_host_put releases both.
  size_t size = sizeof(Scsi_Host) + (privsize > 0 ? static_cast<size_t>(privsize) : 0);
  auto* shost = static_cast<Scsi_Host*>(kzalloc(size, GFP_KERNEL));
  if (!shost) return nullptr;
  shost->hostt = sht;
  shost->host_no = Kernel::get().scsi().next_host_number();
  shost->this_id = sht->this_id;
  shost->can_queue = sht->can_queue;
  shost->sg_tablesize = sht->sg_tablesize;
  shost->max_sectors = sht->max_sectors;
  shost->cmd_per_lun = sht->cmd_per_lun;
  shost->max_channel = 0;
  shost->max_id = 8;
  shost->max_lun = 8;
  shost->max_cmd_len = 12;
  spin_lock_init(&shost->default_lock);
  // queue() takes the lock through this pointer, so a driver that points it at a lock of its own
  // has that one held around queuecommand.
  shost->host_lock = &shost->default_lock;
  shost->shost_classdev.shost = shost;
  auto* r = Kernel::get().scsi().create_record(shost);
  // Host number 2 becomes "hba2", the name vmklnx_get_vmhba_name returns.
  snprintf(r->name, sizeof r->name, "hba%u", shost->host_no);
  shost->plat = r;
  return shost;
}

int scsi_add_host(struct Scsi_Host* shost, struct device* dev) {
  Kernel& k = Kernel::get();
  if (k.faults().hit("scsi_add_host")) return -ENOMEM;
  shost->shost_gendev.parent = dev;
  rec(shost)->added = true;
  k.scsi().add_host(shost);
  // The address is read once, here, so the driver must have set transportt before it adds the
  // host. A negative return leaves initiator_sas unset.
  if (shost->transportt && shost->transportt->functions &&
      shost->transportt->functions->get_initiator_sas_identifier) {
    u64 addr = 0;
    if (shost->transportt->functions->get_initiator_sas_identifier(shost, &addr) >= 0) rec(shost)->initiator_sas = addr;
  }
  return 0;
}

void scsi_scan_host(struct Scsi_Host* shost) {
  scsi_host_template* t = shost->hostt;
  if (!t->scan_start) return;
  // Taken before scan_start, so the elapsed time given to scan_finished covers the start as well.
  // The poll below runs every 10 ms with no limit of its own: only the driver's answer ends it.
  unsigned long start = jiffies;
  t->scan_start(shost);
  if (!t->scan_finished) return;
  while (!t->scan_finished(shost, static_cast<unsigned long>(jiffies) - start)) msleep(10);
}

void scsi_remove_host(struct Scsi_Host* shost) {
  Kernel& k = Kernel::get();
  // devices() returns a copy, so each removal can edit the real list while this loop runs.
  for (scsi_device* sdev : k.scsi().devices(shost)) scsi_remove_device(sdev);
  k.scsi().remove_host(shost);
  rec(shost)->removed = true;
}

void scsi_host_put(struct Scsi_Host* shost) {
  if (!shost) return;
  // Repeated here for a host that is put without scsi_remove_host. After a normal removal there is
  // nothing left to erase.
  Kernel::get().scsi().remove_host(shost);
  Kernel::get().scsi().destroy_record(shost);
  kfree(shost);
}

// Compares addresses with the embedded shost_gendev of the listed hosts, so a host answers 1 only
// between scsi_add_host and its removal.
int scsi_is_host_device(const struct device* dev) {
  for (Scsi_Host* h : Kernel::get().scsi().hosts())
    if (&h->shost_gendev == dev) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Devices

struct scsi_device* scsi_device_lookup(struct Scsi_Host* shost, unsigned int channel, unsigned int id,
                                       unsigned int lun) {
  // A device found comes with a reference of its own, which the caller returns through
  // scsi_device_put.
  return Kernel::get().scsi().get_device(shost, channel, id, lun);
}

void scsi_device_put(struct scsi_device* sdev) {
  if (sdev) Kernel::get().scsi().put_device(sdev);
}

struct scsi_device* __scsi_iterate_devices(struct Scsi_Host* shost, struct scsi_device* prev) {
  return Kernel::get().scsi().next_device(shost, prev);
}

// Copies a fixed-width field with its padding blanks and ends it with a zero, so dst needs n + 1
// bytes.
static void copy_trimmed(char* dst, const u8* src, size_t n) {
  memcpy(dst, src, n);
  dst[n] = 0;
}

int scsi_add_device(struct Scsi_Host* shost, unsigned int channel, unsigned int id, unsigned int lun) {
  Kernel& k = Kernel::get();
  if (scsi_device* there = scsi_device_lookup(shost, channel, id, lun)) {
    // The device is already known, which counts as success. Only the reference taken by the lookup
    // has to be returned.
    scsi_device_put(there);
    return 0;
  }
  scsi_device* sdev = k.scsi().new_device(shost, channel, id, lun);
  if (shost->hostt->slave_alloc && shost->hostt->slave_alloc(sdev) != 0) {
    // The device is on no list yet, so this put drops its one reference and frees it.
    // slave_destroy is not called for it.
    k.scsi().put_device(sdev);
    return -ENODEV;
  }
  // Add it first so that the driver can see it, then ask it who it is.
  k.scsi().add_device(sdev);
  // A standard INQUIRY asking for 36 bytes, the length that reaches to the end of the revision
  // field.
  std::vector<uint8_t> inquiry = {0x12, 0, 0, 0, 36, 0};
  zkplat::ScsiResult r = k.scsi().execute(shost, channel, id, lun, inquiry, DMA_FROM_DEVICE, {}, 36);
  // The answer counts only with a clean status, a clean host byte and all 36 bytes. The top three
  // bits of byte 0 must be zero too: 0x7F, which reports no device at this address, gives 0x60 and
  // is refused, while 0x05 passes.
  if (!r.completed || (r.result & 0xFF) != 0 || host_byte(r.result) != DID_OK || r.data.size() < 36 ||
      (r.data[0] & 0xE0) != 0) {
    // From here on undoing goes through the full removal, so slave_destroy balances the
    // slave_alloc above.
    scsi_remove_device(sdev);
    return -ENODEV;
  }
  // The low five bits are the device type: 5 is the "CD-ROM" entry of scsi_device_types.
  sdev->type = static_cast<char>(r.data[0] & 0x1F);
  copy_trimmed(sdev->vendor, &r.data[8], 8);
  copy_trimmed(sdev->model, &r.data[16], 16);
  copy_trimmed(sdev->rev, &r.data[32], 4);
  // The transport class learns the target's SAS address.
  sas_function_template* fns = shost->transportt ? shost->transportt->functions : nullptr;
  if (fns && fns->get_target_sas_identifier) {
    u64 addr = 0;
    if (fns->get_target_sas_identifier(sdev->starget, &addr) >= 0) k.scsi().set_target_sas(sdev, addr);
  }
  return 0;
}

void scsi_remove_device(struct scsi_device* sdev) {
  Kernel& k = Kernel::get();
  // Only the caller that really took the device off the list goes on, so slave_destroy and the put
  // below happen once per listing.
  if (!k.scsi().remove_device(sdev)) return;
  // Called while the list's reference is still held, so the driver gets a live device. Other
  // holders may keep the memory beyond this point.
  if (sdev->host->hostt->slave_destroy) sdev->host->hostt->slave_destroy(sdev);
  k.scsi().put_device(sdev);  // the list's reference
}

void scsi_adjust_queue_depth(struct scsi_device* sdev, int tagged, int depth) {
  sdev->tagged_supported = tagged;
  sdev->queue_depth = depth;
}

// ---------------------------------------------------------------------------
// Queues, poll, names, transport

int vmklnx_scsi_get_num_ioqueue(unsigned int max) {
  // One queue per CPU at most: with 4 CPUs, a driver asking for 8 gets 4 and one asking for 2 gets
  // 2.
  int n = Kernel::get().cpus();
  return static_cast<int>(max) < n ? static_cast<int>(max) : n;
}

int vmklnx_scsi_register_ioqueue(struct Scsi_Host* shost, unsigned int count, struct vmklnx_scsiIoQueueInfo* queues) {
  if (Kernel::get().faults().hit("vmklnx_scsi_register_ioqueue")) return -EINVAL;
  // The entries are copied and replace those of an earlier call, so the driver's array need not
  // outlive the call.
  rec(shost)->queues.assign(queues, queues + count);
  return 0;
}

u64 vmklnx_scsi_get_cmd_ioqueue_handle(struct scsi_cmnd*, struct Scsi_Host* shost) {
  auto& q = rec(shost)->queues;
  if (q.empty()) return 0;
  // Spreads commands by the submitting CPU: with 4 queues, CPU 5 uses the handle of queue 1.
  return q[static_cast<size_t>(raw_smp_processor_id()) % q.size()].handle;
}

int vmklnx_scsi_register_poll_handler(struct Scsi_Host* shost, unsigned int irq, vmklnx_poll_handler_t handler,
                                      void* dev_id) {
  auto* r = rec(shost);
  // Only stored here. ScsiMidlayer::poll later calls the handler with this irq and dev_id.
  r->poll = handler;
  r->poll_irq = irq;
  r->poll_dev = dev_id;
  return 0;
}

const char* vmklnx_get_vmhba_name(struct Scsi_Host* shost) { return rec(shost)->name; }

struct scsi_transport_template* sas_attach_transport(struct sas_function_template* functions) {
  if (Kernel::get().faults().hit("sas_attach_transport")) return nullptr;
  auto* t = new scsi_transport_template{};
  // The table is referenced, not copied, so it has to outlive the template. The template itself is
  // freed by sas_release_transport.
  t->functions = functions;
  return t;
}

void sas_release_transport(struct scsi_transport_template* t) { delete t; }

// ---------------------------------------------------------------------------
// Host view

namespace zkplat {

// One command in flight: the completion its done callback signals, and for
// a command the driver still holds after recovery, the reference on its
// device (kept, like its memory, until the midlayer goes).
namespace {
// The completions of a queue (run_queue) as its thread finds them.
struct Queue {
  completion any;
  std::vector<size_t> completed;  // places, in the order they completed; under any.wait.lock
};
}  // namespace

// Allocated apart from Command because the driver's scsi_cmnd points to it through plat. When a
// command is lost, it moves to lost_ and outlives the Command that made it.
struct ScsiMidlayer::Pending {
  completion comp;
  scsi_device* held = nullptr;
  // A command of a queue: the queue's list of completed places (its own
  // place added) and the wait its thread sleeps on.
  Queue* queue = nullptr;
  size_t place = 0;
};

namespace {

void command_done(scsi_cmnd* cmd) {
  auto* p = static_cast<ScsiMidlayer::Pending*>(cmd->plat);
  complete(&p->comp);
  if (Queue* q = p->queue) {
    spin_lock(&q->any.wait.lock);
    // Listed before any is signalled, so the thread that the signal wakes finds the place.
    q->completed.push_back(p->place);
    spin_unlock(&q->any.wait.lock);
    complete(&q->any);
  }
}

}  // namespace

// What the host side holds for one command. prepare() fills it and finish() either releases it or,
// for a lost command, leaves the memory with the driver. There is no destructor to free the pool
// memory, so every prepared command must reach finish().
struct ScsiMidlayer::Command {
  Scsi_Host* shost = nullptr;
  scsi_device* sdev = nullptr;
  scsi_cmnd* cmd = nullptr;
  uint8_t* data = nullptr;
  dma_data_direction dir = DMA_NONE;
  unsigned len = 0;
  int nsg = 0;
  // Pool addresses. An empty value means that the allocation failed, while prepare() stores 0 for
  // a part the command does not need.
  std::optional<uint64_t> cmd_phys, data_phys, sg_phys;
  std::unique_ptr<Pending> pending;
  unsigned timeout_ms = 0;     // its time-out (0: none)
  unsigned long deadline = 0;  // jiffies, for a queued command with a time-out

  void release_memory(Kernel& k) {
    // The tests of nsg and len keep the placeholder 0 from being freed as if it were an
    // allocation.
    if (nsg && sg_phys) k.arena().host_pool().free(*sg_phys);
    if (len && data_phys) k.arena().host_pool().free(*data_phys);
    if (cmd_phys) k.arena().host_pool().free(*cmd_phys);
    cmd_phys.reset();
    data_phys.reset();
    sg_phys.reset();
  }
};

ScsiMidlayer::ScsiMidlayer() = default;

ScsiMidlayer::~ScsiMidlayer() {
  // Devices still referenced (or never removed) go with the midlayer.
  for (scsi_device* sdev : live_) {
    delete drec(sdev);
    delete sdev->starget;
    delete sdev;
  }
}

// The new device starts with one reference and is on no host's list. add_device later makes that
// reference the list's. For a scan probe it belongs to the command, and finish() drops it.
scsi_device* ScsiMidlayer::new_device(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun) {
  auto* starget = new scsi_target{};
  starget->dev.parent = &shost->shost_gendev;
  starget->channel = channel;
  starget->id = id;
  auto* sdev = new scsi_device{};
  sdev->host = shost;
  sdev->starget = starget;
  sdev->channel = channel;
  sdev->id = id;
  sdev->lun = lun;
  sdev->queue_depth = shost->cmd_per_lun;
  sdev->sdev_gendev.parent = &starget->dev;
  auto* r = new DeviceRecord{};
  r->listed = false;
  sdev->plat = r;
  std::lock_guard lk(mu_);
  live_.insert(sdev);
  return sdev;
}

// Takes mu_ only to leave live_. It is reached from the last put_device, so that call is made
// without mu_ held.
void ScsiMidlayer::free_device(scsi_device* sdev) {
  {
    std::lock_guard lk(mu_);
    live_.erase(sdev);
  }
  delete drec(sdev);
  delete sdev->starget;
  delete sdev;
}

scsi_device* ScsiMidlayer::get_device(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun) {
  std::lock_guard lk(mu_);
  auto it = devices_.find(shost);
  if (it == devices_.end()) return nullptr;
  for (scsi_device* d : it->second) {
    if (d->channel == channel && d->id == id && d->lun == lun) {
      // Counted under mu_: while the device is listed the list's reference keeps it alive, and
      // remove_device can't take it off before this one is added.
      drec(d)->refs.fetch_add(1);
      return d;
    }
  }
  return nullptr;
}

// Steps through a host's devices, handing the caller's reference on from prev to next. A walk that
// stops early must put the device it holds. If prev was removed from the list meanwhile, it is not
// found and the walk ends with null.
scsi_device* ScsiMidlayer::next_device(Scsi_Host* shost, scsi_device* prev) {
  scsi_device* next = nullptr;
  {
    std::lock_guard lk(mu_);
    auto it = devices_.find(shost);
    if (it != devices_.end()) {
      auto& v = it->second;
      auto at = prev ? std::find(v.begin(), v.end(), prev) : v.begin();
      if (prev && at != v.end()) ++at;
      if (at != v.end()) {
        next = *at;
        drec(next)->refs.fetch_add(1);
      }
    }
  }
  // Done after the lock is released, because the last put goes through free_device, which takes
  // mu_ itself.
  if (prev) put_device(prev);
  return next;
}

void ScsiMidlayer::put_device(scsi_device* sdev) {
  DeviceRecord* r = drec(sdev);
  // fetch_sub returns the count before the drop: an old value of 1 leaves 0 and frees the device,
  // and an old value of 0 leaves -1, which aborts as a put too many.
  int left = r->refs.fetch_sub(1) - 1;
  if (left > 0) return;
  if (left < 0) {
    fprintf(stderr, "zkplat: scsi_device_put of %u:%u:%u without a reference\n", sdev->channel, sdev->id, sdev->lun);
    abort();
  }
  free_device(sdev);
}

void ScsiMidlayer::set_target_sas(scsi_device* sdev, uint64_t address) {
  std::lock_guard lk(mu_);
  drec(sdev)->target_sas = address;
}

ScsiHostRecord* ScsiMidlayer::create_record(Scsi_Host* shost) {
  std::lock_guard lk(mu_);
  // records_ owns the record, and shost->plat only borrows it. A record already stored under this
  // address is replaced.
  auto& r = records_[shost];
  r = std::make_unique<ScsiHostRecord>();
  return r.get();
}

void ScsiMidlayer::destroy_record(Scsi_Host* shost) {
  std::lock_guard lk(mu_);
  records_.erase(shost);
}

std::vector<Scsi_Host*> ScsiMidlayer::hosts() const {
  std::lock_guard lk(mu_);
  return hosts_;
}

// Returns a copy that can be walked without the lock. The pointers in it carry no references.
std::vector<scsi_device*> ScsiMidlayer::devices(Scsi_Host* shost) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(shost);
  return it == devices_.end() ? std::vector<scsi_device*>{} : it->second;
}

void ScsiMidlayer::add_host(Scsi_Host* shost) {
  std::lock_guard lk(mu_);
  if (std::find(hosts_.begin(), hosts_.end(), shost) == hosts_.end()) hosts_.push_back(shost);
}

void ScsiMidlayer::remove_host(Scsi_Host* shost) {
  std::lock_guard lk(mu_);
  hosts_.erase(std::remove(hosts_.begin(), hosts_.end(), shost), hosts_.end());
  // Drops the list without putting the devices on it. scsi_remove_host has removed them one by one
  // before it gets here.
  devices_.erase(shost);
}

void ScsiMidlayer::add_device(scsi_device* sdev) {
  std::lock_guard lk(mu_);
  if (!sdev->plat) {
    // A device made by the host side (new scsi_device and scsi_target):
    // the midlayer takes it over and frees it as its own.
    sdev->plat = new DeviceRecord{};
    live_.insert(sdev);
  }
  // No reference is added: the one the device was created with now belongs to the list.
  devices_[sdev->host].push_back(sdev);
  drec(sdev)->listed = true;
}

bool ScsiMidlayer::remove_device(scsi_device* sdev) {
  std::lock_guard lk(mu_);
  // Test and clear happen under one lock, so of two concurrent removals just one gets true and
  // with it the duty to drop the list's reference.
  if (!drec(sdev)->listed) return false;
  drec(sdev)->listed = false;
  auto& v = devices_[sdev->host];
  v.erase(std::remove(v.begin(), v.end(), sdev), v.end());
  return true;
}

std::vector<ScsiDeviceInfo> ScsiMidlayer::device_list(Scsi_Host* shost) const {
  std::lock_guard lk(mu_);
  std::vector<ScsiDeviceInfo> out;
  auto it = devices_.find(shost);
  if (it == devices_.end()) return out;
  for (scsi_device* d : it->second) {
    ScsiDeviceInfo i;
    i.host = shost->host_no;
    i.channel = d->channel;
    i.id = d->id;
    i.lun = d->lun;
    i.type = d->type;
    i.vendor = d->vendor;
    i.model = d->model;
    i.rev = d->rev;
    i.queue_depth = d->queue_depth;
    i.tagged = d->tagged_supported;
    i.offline = drec(d)->offline;
    i.timeout_s = drec(d)->timeout_ms / 1000;
    i.target_sas = drec(d)->target_sas;
    out.push_back(i);
  }
  return out;
}

std::optional<uint64_t> ScsiMidlayer::target_sas_address(scsi_device* sdev) const {
  std::lock_guard lk(mu_);
  return drec(sdev)->target_sas;
}

ScsiResult ScsiMidlayer::execute(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun,
                                 const std::vector<uint8_t>& cdb, dma_data_direction dir,
                                 const std::vector<uint8_t>& out, unsigned in_len, int sg_entries,
                                 unsigned timeout_ms) {
  // Stays in scope for the whole command, so queuecommand and the error handlers are called within
  // it too.
  KernelEntry in_kernel;
  return send(shost, channel, id, lun, cdb, dir, out, in_len, sg_entries, timeout_ms, true);
}

// On true, the command holds its pool memory, its Pending and a reference on its device. On false,
// everything taken so far has been given back and res says why.
bool ScsiMidlayer::prepare(Command& c, Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun,
                           const std::vector<uint8_t>& cdb, dma_data_direction dir, std::span<const uint8_t> out,
                           unsigned in_len, int sg_entries, ScsiResult& res) {
  Kernel& k = Kernel::get();
  scsi_device* sdev = get_device(shost, channel, id, lun);
  // Tested before anything is allocated. The command fails as "no connection" and never reaches
  // the driver.
  if (sdev && drec(sdev)->offline) {
    put_device(sdev);
    res.offline = true;
    res.result = DID_NO_CONNECT << 16;
    return false;
  }
  // The command, its data and its scatter-gather list live in host memory.
  unsigned len = dir == DMA_TO_DEVICE ? static_cast<unsigned>(out.size()) : dir == DMA_NONE ? 0 : in_len;
  // The block layer never builds a list longer than the host takes: a
  // caller asking for one gets an error, not a command the driver refuses.
  if (shost && shost->sg_tablesize > 0 && len && sg_entries > shost->sg_tablesize &&
      std::min<int>(sg_entries, static_cast<int>(len)) > shost->sg_tablesize) {
    // The request is first capped at one entry per byte. With a table size of 128, 300 entries for
    // 4096 bytes are refused, but 300 entries for 100 bytes come down to 100 and pass.
    if (sdev) put_device(sdev);
    res.queue_rc = -EINVAL;
    return false;
  }
  c.shost = shost;
  c.dir = dir;
  c.len = len;
  c.cmd_phys = k.arena().host_pool().alloc(sizeof(scsi_cmnd));
  c.data_phys = len ? k.arena().host_pool().alloc(len) : std::optional<uint64_t>(0);
  // Capped at the length so that each entry gets at least one byte. Without data there is no list
  // at all.
  c.nsg = sg_entries > 0 && len ? std::min<int>(sg_entries, static_cast<int>(len)) : 0;
  c.sg_phys = c.nsg ? k.arena().host_pool().alloc(sizeof(scatterlist) * static_cast<size_t>(c.nsg))
                    : std::optional<uint64_t>(0);
  // c.len and c.nsg are already set, which release_memory needs in order to tell real allocations
  // from placeholders.
  if (!c.cmd_phys || !c.data_phys || !c.sg_phys) {
    c.release_memory(k);
    if (sdev) put_device(sdev);
    res.queue_rc = -ENOMEM;
    return false;
  }
  auto* cmd = static_cast<scsi_cmnd*>(k.arena().ptr(*c.cmd_phys));
  memset(cmd, 0, sizeof *cmd);
  uint8_t* data = len ? static_cast<uint8_t*>(k.arena().ptr(*c.data_phys)) : nullptr;
  if (data) {
    // Data for the device is copied in whole; a read's buffer starts clear.
    if (dir == DMA_TO_DEVICE)
      memcpy(data, out.data(), len);
    else
      memset(data, 0, len);
  }
  // A command to an address with no device yet (the scan's own probes) gets
  // a device of its own, which is on no list.
  if (!sdev) sdev = new_device(shost, channel, id, lun);
  cmd->device = sdev;
  // A CDB longer than the command's field is cut to fit, and cmd_len below is cut in the same way.
  memcpy(cmd->cmnd, cdb.data(), std::min<size_t>(cdb.size(), sizeof cmd->cmnd));
  cmd->cmd_len = static_cast<unsigned short>(std::min<size_t>(cdb.size(), sizeof cmd->cmnd));
  cmd->sc_data_direction = dir;
  cmd->request_bufflen = len;
  if (c.nsg) {
    auto* sg = static_cast<scatterlist*>(k.arena().ptr(*c.sg_phys));
    sg_init_table(sg, static_cast<unsigned>(c.nsg));
    unsigned piece = len / static_cast<unsigned>(c.nsg), at = 0;
    for (int i = 0; i < c.nsg; ++i) {
      // The last entry takes the remainder: 10 bytes in 3 entries are split 3, 3 and 4.
      unsigned n = i == c.nsg - 1 ? len - at : piece;
      sg_set_buf(&sg[i], data + at, n);
      at += n;
    }
    cmd->request_buffer = sg;
    // A non-zero use_sg tells the driver that request_buffer is a scatter-gather list and not the
    // data itself.
    cmd->use_sg = static_cast<unsigned short>(c.nsg);
  } else {
    cmd->request_buffer = data;
  }
  // Shared by all hosts and counted from 1.
  static std::atomic<unsigned long> serial{1};
  cmd->serial_number = serial++;
  c.pending = std::make_unique<Pending>();
  init_completion(&c.pending->comp);
  // This is how command_done gets from the driver's command back to its waiter.
  cmd->plat = c.pending.get();
  c.sdev = sdev;
  c.cmd = cmd;
  c.data = data;
  return true;
}

// kScsiDeviceTimeout selects the device's own setting. Other values are used as given, including
// 0, which waits without limit.
unsigned ScsiMidlayer::timeout_for(scsi_device* sdev, unsigned timeout_ms) {
  return timeout_ms == kScsiDeviceTimeout ? drec(sdev)->timeout_ms.load() : timeout_ms;
}

void ScsiMidlayer::queue(Command& c, ScsiResult& res) {
  // Host busy is retried until the host takes the command, or for as long
  // as the command's time-out: a host that takes nothing for that long ends
  // it unsent.
  const unsigned long give_up = c.timeout_ms ? get_jiffies() + msecs_to_jiffies(c.timeout_ms) : 0;
  for (;;) {
    unsigned long flags;
    // The lock is held with interrupts off just for the driver's call and is released before the
    // sleep below.
    spin_lock_irqsave(c.shost->host_lock, flags);
    res.queue_rc = c.shost->hostt->queuecommand(c.cmd, command_done);
    spin_unlock_irqrestore(c.shost->host_lock, flags);
    if (res.queue_rc != SCSI_MLQUEUE_HOST_BUSY && res.queue_rc != SCSI_MLQUEUE_DEVICE_BUSY) return;
    // The signed difference keeps the comparison right when jiffies wraps. queue_rc still holds
    // the busy code here, so callers see a non-zero value and treat the command as never sent.
    if (give_up && static_cast<long>(get_jiffies() - give_up) >= 0) {
      res.timed_out = true;
      res.result = DID_TIME_OUT << 16;
      return;
    }
    ++res.busy_retries;
    msleep(10);
  }
}

bool ScsiMidlayer::resend(Command& c, ScsiResult& res) {
  // A command that comes back with a reset or requeue result is sent again,
  // at most five times, as the midlayer does.
  int hb = host_byte(c.cmd->result);
  // After the fifth resend the answer is false whatever the host byte, and the last result stands
  // as the command's outcome.
  if ((hb != DID_RESET && hb != DID_REQUEUE && hb != DID_BUS_BUSY) || res.resends >= 5) return false;
  ++res.resends;
  // The old outcome is wiped so that stale status, residual or sense data can't be read as part of
  // the next attempt.
  c.cmd->result = 0;
  c.cmd->resid = 0;
  memset(c.cmd->sense_buffer, 0, sizeof c.cmd->sense_buffer);
  return true;
}

// Handles a command whose time ran out. Returns true if it is lost, meaning the driver still holds
// it. Returns false if it completed during recovery, and finish() then reports its real result
// with timed_out set as well.
bool ScsiMidlayer::expired(Command& c, ScsiResult& res, bool recover_on_timeout) {
  res.timed_out = true;
  // A device another command's recovery took offline meanwhile is not
  // recovered again: the command fails with it.
  if (drec(c.sdev)->offline)
    res.offline = true;
  else if (recover_on_timeout)
    recover(c.shost, c.cmd, res);
  // Completed during recovery, or still the driver's.
  return !try_wait_for_completion(&c.pending->comp);
}

// Ends a command in one of three ways. A completed one has its results copied out, one never
// accepted keeps only its queue_rc, and a lost one keeps its memory.
ScsiResult ScsiMidlayer::finish(Command& c, ScsiResult res, bool lost) {
  if (res.queue_rc == 0 && !lost) {
    res.completed = true;
    res.result = c.cmd->result;
    res.resid = c.cmd->resid;
    // Sense is copied if the driver byte says so or the status is CHECK CONDITION: status 0x02
    // becomes 1 in status_byte, which shifts it right by one.
    if ((c.cmd->result >> 24) & DRIVER_SENSE || status_byte(c.cmd->result) == 1)
      res.sense.assign(c.cmd->sense_buffer, c.cmd->sense_buffer + SCSI_SENSE_BUFFERSIZE);
    // The whole buffer is returned, including any part the device did not fill; resid tells how
    // much that is.
    if (c.dir == DMA_FROM_DEVICE && c.data) res.data.assign(c.data, c.data + c.len);
  }
  if (lost) {
    // The driver still holds the command and may complete it at any time:
    // the command, its memory and its device stay as they are.
    res.result = DID_TIME_OUT << 16;
    res.kept = true;
    // The device reference is not put, so the device can't be freed while the driver may still use
    // it.
    c.pending->held = c.sdev;
    std::lock_guard lk(mu_);
    // The Pending must survive as well: a late command_done still reaches it through cmd->plat.
    lost_.push_back(std::move(c.pending));
    return res;
  }
  // Comes after the copies above, since the result, the sense and the data all lie in this memory.
  c.release_memory(Kernel::get());
  // For a scan probe this is normally the last reference, so its private device goes here.
  put_device(c.sdev);
  c.pending.reset();
  return res;
}

ScsiResult ScsiMidlayer::send(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun,
                              const std::vector<uint8_t>& cdb, dma_data_direction dir,
                              const std::vector<uint8_t>& out, unsigned in_len, int sg_entries, unsigned timeout_ms,
                              bool recover_on_timeout) {
  ScsiResult res;
  Command c;
  if (!prepare(c, shost, channel, id, lun, cdb, dir, out, in_len, sg_entries, res)) return res;
  c.timeout_ms = timeout_for(c.sdev, timeout_ms);
  bool lost = false;
  for (;;) {
    // Each round starts the time-out afresh, and the wait for a busy host is counted apart from
    // the wait for completion. With 10 seconds, a command may spend up to 10 being refused and
    // then 10 more in flight.
    queue(c, res);
    if (res.queue_rc != 0) break;
    if (c.timeout_ms == 0) {
      wait_for_completion(&c.pending->comp);
    } else if (wait_for_completion_timeout(&c.pending->comp, msecs_to_jiffies(c.timeout_ms)) == 0) {
      lost = expired(c, res, recover_on_timeout);
      // A timed-out command is not sent again, even if recovery made it complete.
      break;
    }
    if (!resend(c, res)) break;
    msleep(10);
  }
  return finish(c, std::move(res), lost);
}

// Keeps up to depth commands in flight from the calling thread. next is asked for indexes 0 to
// count - 1 in order, and done gets each index once, in the order the commands end. Both are
// called on this thread.
void ScsiMidlayer::run_queue(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun, unsigned depth,
                               size_t count, const std::function<QueuedCommand(size_t)>& next,
                               const std::function<void(size_t, ScsiResult&&)>& done, unsigned timeout_ms) {
  KernelEntry in_kernel;
  Queue q;
  init_completion(&q.any);
  struct Place {
    Command c;
    ScsiResult res;
    size_t index = 0;
    bool busy = false;
  };
  // A depth of 0 is treated as 1.
  std::vector<Place> places(std::max(depth, 1u));
  size_t sent = 0, outstanding = 0;
  auto arm = [&](Place& p) {
    p.c.deadline = p.c.timeout_ms ? get_jiffies() + msecs_to_jiffies(p.c.timeout_ms) : 0;
  };
  // Fills a free place with the next command (one refused before it went
  // out is done at once and leaves the place free).
  auto start = [&](size_t at) {
    Place& p = places[at];
    QueuedCommand qc = next(sent);
    p.index = sent++;
    p.res = ScsiResult{};
    p.c = Command{};
    if (!prepare(p.c, shost, channel, id, lun, qc.cdb, qc.dir, qc.out, qc.in_len, 0, p.res)) {
      done(p.index, std::move(p.res));
      return;
    }
    p.c.timeout_ms = timeout_for(p.c.sdev, timeout_ms);
    p.c.pending->queue = &q;
    p.c.pending->place = at;
    queue(p.c, p.res);
    // The driver never took the command, so it can be finished as not lost and its memory freed.
    if (p.res.queue_rc != 0) {
      done(p.index, finish(p.c, std::move(p.res), false));
      return;
    }
    arm(p);
    p.busy = true;
    ++outstanding;
  };
  auto retire = [&](Place& p, bool lost) {
    // A command the driver keeps completes, if ever, after the queue is gone.
    if (lost) p.c.pending->queue = nullptr;
    p.busy = false;
    --outstanding;
    done(p.index, finish(p.c, std::move(p.res), lost));
  };
  // The list the completions go to and the one taken from it, swapped.
  std::vector<size_t> completed;
  // Room for one entry per place is set aside up front, so that command_done as a rule need not
  // allocate while it holds the spinlock. Both vectors need it because they swap roles.
  q.completed.reserve(places.size());
  completed.reserve(places.size());
  for (;;) {
    for (size_t at = 0; at < places.size() && sent < count; ++at)
      while (!places[at].busy && sent < count) start(at);
    // The loop above fills free places as long as commands remain, so nothing outstanding means
    // that all of them have been sent and finished.
    if (!outstanding) break;
    // The earliest deadline among the commands in flight limits the sleep. It stays 0 if none of
    // them has a time-out.
    unsigned long first_deadline = 0;
    for (const Place& p : places)
      if (p.busy && p.c.timeout_ms && (!first_deadline || p.c.deadline < first_deadline))
        first_deadline = p.c.deadline;
    if (!first_deadline) {
      wait_for_completion(&q.any);
    } else {
      unsigned long now = get_jiffies();
      // With the deadline already past there is no wait. The completions are still collected
      // before anything is declared expired.
      if (first_deadline > now) wait_for_completion_timeout(&q.any, first_deadline - now);
    }
    // Every completion so far is on the list: the wait's count starts again.
    completed.clear();
    spin_lock(&q.any.wait.lock);
    completed.swap(q.completed);
    // Reset under the same lock as the swap. A callback caught between listing its place and
    // signalling leaves one spare wake-up, which finds an empty list and goes round again.
    q.any.done = 0;
    spin_unlock(&q.any.wait.lock);
    for (size_t at : completed) {
      Place& p = places[at];
      // An entry can be stale: a command that completed during its own time-out recovery is
      // retired there, yet its place is still listed and may already carry a new command. The busy
      // flag and the command's own completion tell whether this entry counts.
      if (!p.busy || !try_wait_for_completion(&p.c.pending->comp)) continue;
      if (resend(p.c, p.res)) {
        msleep(10);
        queue(p.c, p.res);
        // A resend the host refuses falls through to retire(), which reports the refusal in
        // queue_rc.
        if (p.res.queue_rc == 0) {
          arm(p);
          continue;
        }
      }
      retire(p, false);
    }
    if (first_deadline) {
      unsigned long now = get_jiffies();
      for (Place& p : places)
        // One that completed meanwhile is taken from the list next time.
        if (p.busy && p.c.timeout_ms && now >= p.c.deadline && !completion_done(&p.c.pending->comp))
          retire(p, expired(p.c, p.res, true));
    }
  }
}

// Tries the driver's handlers from the mildest to the strongest, skipping those it lacks, and
// records each return code in res.eh. A handler's SUCCESS is not enough: the device must also
// answer a probe before the climb stops.
void ScsiMidlayer::recover(Scsi_Host* shost, scsi_cmnd* cmd, ScsiResult& res) {
  scsi_host_template* t = shost->hostt;
  struct Step {
    const char* name;
    int (*entry)(scsi_cmnd*);
  };
  const Step steps[] = {
      {"abort", t->eh_abort_handler},
      {"device reset", t->eh_device_reset_handler},
      {"bus reset", t->eh_bus_reset_handler},
      {"host reset", t->eh_host_reset_handler},
  };
  for (const Step& s : steps) {
    if (!s.entry) continue;
    int rc = s.entry(cmd);
    res.eh.emplace_back(s.name, rc);
    if (rc == SUCCESS && device_ready(shost, cmd->device)) return;
  }
  // Nothing brought the device back: it is taken offline, and its commands
  // fail at once until it is set running again.
  res.offline = true;
  scsi_device* sdev = cmd->device;
  printk("<3>scsi %u:%u:%u:%u: offline: not ready after error recovery\n", shost->host_no, sdev->channel, sdev->id,
         sdev->lun);
  std::lock_guard lk(mu_);
  // Set only after the last step, because prepare() would refuse the probes of device_ready on an
  // offline device. The flag is touched only if the device is still in live_.
  if (live_.count(sdev)) drec(sdev)->offline = true;
}

bool ScsiMidlayer::device_ready(Scsi_Host* shost, scsi_device* sdev) {
  // TEST UNIT READY, once more after a unit attention; no recovery of its own.
  for (int i = 0; i < 2; ++i) {
    // Six zero bytes are TEST UNIT READY, given 10 seconds. The final false keeps a probe that
    // times out from starting recovery inside recovery.
    ScsiResult r = send(shost, sdev->channel, sdev->id, sdev->lun, {0, 0, 0, 0, 0, 0}, DMA_NONE, {}, 0, 0, 10000,
                        false);
    if (r.completed && r.result == 0) return true;
    // The low four bits of sense byte 2 are the sense key, and 6 is UNIT ATTENTION, which devices
    // report once after a reset. Hence the second try; a key of 2, not ready, fails at once.
    bool unit_attention = r.completed && r.sense.size() > 2 && (r.sense[2] & 0x0F) == 0x06;
    if (!unit_attention) return false;
  }
  return false;
}

// Walks the driver's null-terminated table and calls the first attribute that has this name and a
// show function. No match gives nullopt, while a show that fails gives an empty string.
std::optional<std::string> ScsiMidlayer::host_attribute(Scsi_Host* shost, const std::string& name) const {
  class_device_attribute** attrs = shost->hostt->shost_attrs;
  for (; attrs && *attrs; ++attrs) {
    if (name != (*attrs)->attr.name || !(*attrs)->show) continue;
    char page[4096] = {};
    ssize_t n = (*attrs)->show(&shost->shost_classdev, page);
    return std::string(page, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return std::nullopt;
}

std::optional<std::string> ScsiMidlayer::device_attribute(scsi_device* sdev, const std::string& name) const {
  // "timeout" and "state" are answered here before the driver's table is searched, so driver
  // attributes with these names are not reached.
  if (name == "timeout") return std::to_string(drec(sdev)->timeout_ms / 1000) + "\n";
  if (name == "state") return std::string(drec(sdev)->offline ? "offline\n" : "running\n");
  struct device_attribute** attrs = sdev->host->hostt->sdev_attrs;
  for (; attrs && *attrs; ++attrs) {
    if (name != (*attrs)->attr.name || !(*attrs)->show) continue;
    char page[4096] = {};
    ssize_t n = (*attrs)->show(&sdev->sdev_gendev, *attrs, page);
    return std::string(page, n > 0 ? static_cast<size_t>(n) : 0);
  }
  return std::nullopt;
}

// Returns the number of bytes taken or a negative errno. Writing "30\n" to "timeout" stores 30000
// ms and returns 3, as the line feed counts as taken.
long ScsiMidlayer::store_device_attribute(scsi_device* sdev, const std::string& name, const std::string& value) {
  // As a file is written: a final line feed is no part of the value.
  std::string v = value;
  if (!v.empty() && v.back() == '\n') v.pop_back();
  const long taken = static_cast<long>(value.size());
  if (name == "timeout") {
    constexpr unsigned kMostSeconds = 86400;
    // Five digits are enough for 86400 and keep stoul far from overflow. Signs, blanks and units
    // are refused.
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return -EINVAL;
    unsigned seconds = static_cast<unsigned>(std::stoul(v));
    // Zero is refused because timeout_for would pass it on as "no time-out".
    if (seconds == 0 || seconds > kMostSeconds) return -EINVAL;
    drec(sdev)->timeout_ms = seconds * 1000;
    return taken;
  }
  if (name == "state") {
    if (v != "running" && v != "offline") return -EINVAL;
    // Writing "running" is what brings back a device that recover() took offline.
    drec(sdev)->offline = v == "offline";
    return taken;
  }
  struct device_attribute** attrs = sdev->host->hostt->sdev_attrs;
  for (; attrs && *attrs; ++attrs) {
    if (name != (*attrs)->attr.name) continue;
    if (!(*attrs)->store) return -EIO;
    KernelEntry in_kernel;
    // The driver gets the value as written, with its line feed, and its own return code is passed
    // back.
    ssize_t n = (*attrs)->store(&sdev->sdev_gendev, *attrs, value.c_str(), value.size());
    return static_cast<long>(n);
  }
  return -EIO;
}

int ScsiMidlayer::ioctl(Scsi_Host* shost, unsigned cmd, void* arg, bool compat, scsi_device* sdev) {
  KernelEntry in_kernel;
  // Stands in for the device in an ioctl aimed at the host: only its host pointer is set, and it
  // lives just for this call.
  scsi_device none{};
  if (!sdev) {
    none.host = shost;
    sdev = &none;
  }
  auto entry = compat ? shost->hostt->compat_ioctl : shost->hostt->ioctl;
  if (!entry) return -ENOTTY;
  return entry(sdev, static_cast<int>(cmd), arg);
}

int ScsiMidlayer::poll(Scsi_Host* shost) {
  KernelEntry in_kernel;
  auto* r = rec(shost);
  // Without a registered handler the poll reports 0.
  return r->poll ? r->poll(static_cast<int>(r->poll_irq), r->poll_dev) : 0;
}

std::vector<vmklnx_scsiIoQueueInfo> ScsiMidlayer::ioqueues(Scsi_Host* shost) const { return rec(shost)->queues; }

std::optional<uint64_t> ScsiMidlayer::initiator_sas_address(Scsi_Host* shost) const {
  return rec(shost)->initiator_sas;
}

}  // namespace zkplat
