// The SAS link tests' fixture: the bring-up fixture's test adapter, with
// expanders (type-5 entries of the device table) whose SMP the expander
// model answers, in either frame form, SAS disks answered by the SAS disk
// model and enclosure processors (type-6 entries) by the enclosure model.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bringup/bringup_fixture.h"
#include "core/sg.h"
#include "media/medium.h"
#include "pal/palmgr.h"
#include "raid/sas_link.h"
#include "sas/sas_expander_smp.h"
#include "sas/sas_target.h"

namespace sas_link {

class SasLink : public bringup::BringUp {
 protected:
  void SetUp() override {
    BringUp::SetUp();
    saved_start_ = PALMGR.MgmtDeviceStartIndex;
    PALMGR.MgmtDeviceStartIndex = 20;
    expander_zoning_enabled = 0;
    auto drives = adapter_->responder;
    adapter_->responder = [this, drives](physical_request* r) {
      auto x = expanders_.find(r->actual_drive);
      if (x != expanders_.end() && r->request_type == PREQ_SMP) {
        {
          std::lock_guard<std::mutex> g(ops_mu_);
          smp_requests_.push_back(r);
        }
        return smp(*x->second, r);
      }
      auto d = disks_.find(r->actual_drive);
      if (d != disks_.end()) {
        std::lock_guard<std::mutex> g(ops_mu_);
        ops_[r->actual_drive].push_back(r->cdb[0]);
        return scsi(*d->second, r);
      }
      drives(r);
    };
  }
  void TearDown() override {
    BringUp::TearDown();
    for (u32 i = 0; i < PAL_MGMT_POINTERS; ++i)
      if (mgmt_.count(i)) PALMGR.MgmtDevice[i] = nullptr;
    PALMGR.MgmtDeviceStartIndex = saved_start_;
  }

  // An expander at the index, answered by a model of `phys` phys; frames
  // in the buffer unless `cdb_form`.
  zksim::SmpExpander& add_expander(u32 index, u16 phys, bool cdb_form = false) {
    adapter_->add_drive(index, PAL_DEVICE_EXPANDER);
    PALDeviceInfo_t& e = PALMGR.PALDeviceInfo[index];
    e.DevFlags = cdb_form ? 0u : static_cast<u32>(PAL_DEVFLAG_EXPANDER);
    drive_params[index].drive_present = 0;
    drive_params[index].non_disk_device_present = 1;
    auto m = std::make_unique<PALMgmtDevice>();
    std::memset(m.get(), 0, sizeof *m);
    PALMGR.MgmtDevice[index] = m.get();
    mgmt_[index] = std::move(m);
    auto x = std::make_unique<zksim::SmpExpander>(0x500143800000A000ull + index * 0x100, phys);
    zksim::SmpExpander& ref = *x;
    expanders_[index] = std::move(x);
    return ref;
  }
  PALMgmtDevice& mgmt(u32 index) { return *mgmt_.at(index); }
  PALDeviceInfo_t& entry(u32 index) { return PALMGR.PALDeviceInfo[index]; }

  // A drive behind the expander on the phy given.
  void hang(u32 drive, u32 expander, u32 phy) {
    adapter_->add_drive(drive, PAL_DEVICE_SAS);
    PALPath_t& p = PALMGR.PALDeviceInfo[drive].Path[0];
    p.ParentIndex = static_cast<u16>(expander);
    p.Depth = 2;
    p.ParentPhyMap[phy / 32] = 1u << (phy % 32);
  }

  // A SAS disk model at the drive number.
  zksim::SasDisk& add_disk(u32 drive) {
    adapter_->add_drive(drive, PAL_DEVICE_SAS);
    media_.push_back(std::make_unique<zksim::MemoryMedium>(1 << 16));
    auto d = std::make_unique<zksim::SasDisk>(*media_.back(), "SLSER" + std::to_string(drive));
    zksim::SasDisk& ref = *d;
    disks_[drive] = std::move(d);
    return ref;
  }

  // An enclosure processor model at the device index (a type-6 entry).
  zksim::EnclosureTarget& add_enclosure(u32 device, uint64_t logical_id, int slots) {
    adapter_->add_drive(device, PAL_DEVICE_SEP);
    drive_params[device].drive_present = 0;
    drive_params[device].non_disk_device_present = 1;
    auto e = std::make_unique<zksim::EnclosureTarget>("SLSEP" + std::to_string(device), logical_id, slots);
    zksim::EnclosureTarget& ref = *e;
    disks_[device] = std::move(e);
    return ref;
  }

  // The operation codes a disk model was sent, in order.
  std::vector<u8> ops(u32 drive) {
    std::lock_guard<std::mutex> g(ops_mu_);
    return ops_[drive];
  }
  size_t sent(u32 drive, u8 op) {
    std::vector<u8> v = ops(drive);
    return static_cast<size_t>(std::count(v.begin(), v.end(), op));
  }

  // Runs f in the PARSE task and expects it to end.
  void run(std::function<void()> f) { ASSERT_GE(in_parse(std::move(f)), 0); }

  // The physical requests SMP frames came in, in order.
  std::vector<physical_request*> smp_requests() {
    std::lock_guard<std::mutex> g(ops_mu_);
    return smp_requests_;
  }

 private:
  static u8* at(const sg_descriptor& e) {
    return reinterpret_cast<u8*>(static_cast<uintptr_t>(uint64_t(e.address_high) << 32 | e.address_low));
  }

  // The frame from the buffer (its first entry) or from the CDB; the
  // response into the entry after the frame, or into the buffer.
  static void smp(zksim::SmpExpander& x, physical_request* r) {
    const physical_transfer_block& t = r->physical_transfer;
    std::vector<uint8_t> frame;
    u32 out = 0;
    if (t.sg_count == 2) {
      frame.assign(at(t.sg_ptr[0]), at(t.sg_ptr[0]) + t.sg_ptr[0].count);
      out = 1;
    } else {
      frame.assign(r->cdb, r->cdb + 16);
    }
    std::vector<uint8_t> response = x.answer(frame);
    u32 n = static_cast<u32>(std::min<size_t>(response.size(), t.sg_ptr[out].count));
    std::memcpy(at(t.sg_ptr[out]), response.data(), n);
    r->driver_status = response.empty() ? 4 : 0;
    r->iop_error = response.empty() ? 11 : 0;
    r->iop_scsi_status = 0;
  }

  // A SCSI command through the disk model: data out gathered from the
  // list, data in scattered into it, sense into the request.
  static void scsi(zksim::SasTarget& d, physical_request* r) {
    const physical_transfer_block& t = r->physical_transfer;
    std::vector<uint8_t> out;
    u32 room = 0;
    for (u32 i = 0; i < t.sg_count; ++i) {
      room += t.sg_ptr[i].count;
      if (t.flags & TRANSFER_TO_DRIVE) out.insert(out.end(), at(t.sg_ptr[i]), at(t.sg_ptr[i]) + t.sg_ptr[i].count);
    }
    std::vector<uint8_t> in;
    zksim::ScsiOutcome o = d.execute(std::span<const uint8_t>(r->cdb, 16), out, in, room);
    u32 moved = 0;
    for (u32 i = 0; i < t.sg_count && moved < in.size() && !(t.flags & TRANSFER_TO_DRIVE); ++i) {
      u32 k = static_cast<u32>(std::min<size_t>(t.sg_ptr[i].count, in.size() - moved));
      std::memcpy(at(t.sg_ptr[i]), in.data() + moved, k);
      moved += k;
    }
    r->iop_residual = 0;
    if (o.status == 0 && o.underrun) {
      // The data came whole; the adapter still reports its underrun error.
      r->driver_status = 4;
      r->iop_error = 0x22;
      r->iop_scsi_status = 0;
      return;
    }
    if (o.status == 0) {
      r->driver_status = 0;
      r->iop_error = 0;
      r->iop_scsi_status = 0;
      return;
    }
    r->driver_status = 4;
    r->iop_error = 4;
    r->iop_scsi_status = o.status >> 1;
    std::memcpy(&r->iop_sense_byte_0, o.sense.data(), std::min<size_t>(o.sense.size(), 18));
  }

  u16 saved_start_ = 0;
  std::map<u32, std::unique_ptr<PALMgmtDevice>> mgmt_;
  std::map<u32, std::unique_ptr<zksim::SmpExpander>> expanders_;
  std::vector<std::unique_ptr<zksim::MemoryMedium>> media_;
  std::map<u32, std::unique_ptr<zksim::SasTarget>> disks_;
  std::mutex ops_mu_;
  std::map<u32, std::vector<u8>> ops_;
  std::vector<physical_request*> smp_requests_;
};

}  // namespace sas_link
