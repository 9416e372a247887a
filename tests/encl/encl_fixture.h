// The enclosure tests' fixture: the SAS link tests' adapter, on which a box
// is built from expanders (type-5 entries answered by the expander model)
// with drives on their phys, and enclosure processors (type-6 entries
// answered by the enclosure model) hanging off them. Discovery and the page
// operations run in the PARSE task.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "encl/encl.h"
#include "encl/encl_services.h"
#include "encl/ses_pages.h"
#include "resource/mem.h"
#include "sas_link/sas_link_fixture.h"

namespace encl_test {

using E = zksim::EnclosureTarget;
using X = zksim::SmpExpander;
constexpr u8 kBox = 2;

class Encl : public sas_link::SasLink {
 protected:
  void SetUp() override {
    SasLink::SetUp();
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
    std::memset(EnclErrorMap, 0, sizeof EnclErrorMap);
    PALMGR.max_da_devices = 4;
    PALMGR.flags = static_cast<u8>(PALMGR.flags & ~PAL_MGR_PERSISTENT_BY_EXP_PHY);
    led_physical = nullptr;  // the last test's pools are gone
    encl_init();
  }
  void TearDown() override {
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
    SasLink::TearDown();
    led_physical = nullptr;  // it went with this test's pools
  }

  // An expander of the box with `bays` bays, attached to the controller or
  // one hop beyond its parent.
  X& box_expander(u32 index, u8 box, u8 bays, u32 parent = PAL_PARENT_CONTROLLER, u16 phys = 8) {
    X& x = add_expander(index, phys);
    PALDeviceInfo_t& e = entry(index);
    e.NumPhys = phys;
    for (u16& p : e.PhyToIndex) p = PAL_PHY_NO_INDEX;
    PALPath_t& path = e.Path[0];
    path.ParentIndex = static_cast<u16>(parent);
    path.Depth = static_cast<u16>(parent == PAL_PARENT_CONTROLLER ? 1 : entry(parent).Path[0].Depth + 1);
    address(path.SASAddress, 0x500143800000A000ull + index * 0x100);
    mgmt(index).BoxIndex = box;
    mgmt(index).NumIndexedPhys = bays;
    return x;
  }

  // A drive on the expander's phy, in the bay given.
  void bay_drive(u32 drive, u32 expander, u32 phy, u8 bay) {
    hang(drive, expander, phy);
    entry(drive).Path[0].Depth = static_cast<u16>(entry(expander).Path[0].Depth + 1);
    entry(expander).PhyToIndex[phy] = static_cast<u16>(drive);
    mgmt(expander).Phy[phy].Bay = bay;
  }

  // An enclosure processor of `bays` slots hanging off the expander.
  E& sep(u32 index, u32 expander, int bays) {
    E& s = add_enclosure(index, 0x500143801234A000ull + index, bays);
    PALPath_t& path = entry(index).Path[0];
    path.ParentIndex = static_cast<u16>(expander);
    path.Depth = static_cast<u16>(entry(expander).Path[0].Depth + 1);
    address(path.SASAddress, 0x500143801234B000ull + index);
    seps_[index] = &s;
    return s;
  }

  // The processors' inquiry data as discovery finds it in the drive records.
  void load_inquiries() {
    for (auto& [index, s] : seps_) {
      std::vector<uint8_t> in;
      const uint8_t cdb[16] = {0x12, 0, 0, 0, 60};
      s->execute(std::span<const uint8_t>(cdb, 16), {}, in, 60);
      std::memcpy(drive_params[index].inquiry_data, in.data(), std::min<size_t>(in.size(), 60));
    }
  }

  void discover() {
    load_inquiries();
    run([] { initialize_sas_enclosures(); });
  }

  sas_enclosure_box& box(u32 b = kBox) { return sas_enclosure[b]; }

  static void address(u8* at, u64 a) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<u8>(a >> (56 - 8 * i));
  }

  // Bytes of a page the model sent, from `at`.
  static std::vector<u8> bytes(const std::vector<u8>& page, size_t at, size_t n) {
    if (at + n > page.size()) return {};
    return std::vector<u8>(page.begin() + static_cast<long>(at), page.begin() + static_cast<long>(at + n));
  }

  std::map<u32, E*> seps_;
};

}  // namespace encl_test
