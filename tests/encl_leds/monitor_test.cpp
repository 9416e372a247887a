// Enclosure monitoring on the test adapter: the status poll's events and
// status record for power supplies, fans and temperature sensors, a
// processor that stops answering, a failed processor handing its box to
// the other IO module or leaving it unmanaged, bays from a fresh status
// page, the cabling conditions and their quiet time, and the debug page.
#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "bkgnd/bkgnd_services.h"
#include "encl/encl_fixture.h"
#include "encl/status_monitor.h"
#include "parse/event_log.h"
#include "ris/ris_services.h"
#include "tasks/io_path.h"

namespace encl_test {
namespace {

struct Ev {
  u16 c, s, d;
  bool operator==(const Ev&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Ev& e) { return o << "(" << e.c << "," << e.s << "," << e.d << ")"; }

class Monitor : public Encl {
 protected:
  void SetUp() override {
    Encl::SetUp();
    std::memset(ps_outstanding_alarm_bits, 0, sizeof ps_outstanding_alarm_bits);
    last_rcc_box_mix_clear = last_rcc_mp_to_ctlr_clear = last_rcc_port_loop_clear = 0;
    last_rcc_mp_to_ctlr_status = 0;
    PALMGR.flags = static_cast<u8>(PALMGR.flags & ~(PAL_MGR_BOX_MIX | PAL_MGR_PORT_LOOP));
  }
  // Box 2: one processor (or two, as IO modules A and B with B primary).
  void one_box(bool dual = false) {
    box_expander(28, kBox, 4);
    for (u32 i = 0; i < 4; ++i) {
      bay_drive(8 + i, 28, i, static_cast<u8>(i + 1));
      drive_params[8 + i].drive_present = 1;
    }
    a_ = &sep(25, 28, 4);
    if (dual) {
      box_expander(27, kBox, 4);
      b_ = &sep(24, 27, 4);
      a_->set_process(1, 2, false);
      b_->set_process(2, 2, true);
    }
    discover();
    mark_ = total_events_logged;
  }
  // Events logged since the last look, oldest first.
  std::vector<Ev> events() {
    std::vector<std::pair<u32, Ev>> all;
    for (u32 i = 0; i < EVENT_RING_SLOTS; ++i) {
      const event_record& r = event_ring[i].record;
      if (r.sequence > mark_) all.push_back({r.sequence, {r.event_class, r.subclass, r.detail}});
    }
    std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.first < y.first; });
    mark_ = total_events_logged;
    std::vector<Ev> out;
    for (auto& [seq, e] : all) out.push_back(e);
    return out;
  }
  void poll() {
    run([] { ses_check_status_page(0); });
  }
  const u8* record() { return box().status_record; }
  E* a_ = nullptr;
  E* b_ = nullptr;
  u32 mark_ = 0;
};

TEST_F(Monitor, PowerSuppliesComeAndGoWithTheirAlarms) {
  one_box();
  ASSERT_NE(record(), nullptr);
  struct Step {
    u8 status;
    std::vector<Ev> raised;
    bool alarm;
  };
  const Step steps[] = {
      {E::kStatusNotInstalled, {{1, 1, 0}}, true},
      {E::kStatusOk, {{1, 1, 1}}, false},
      {E::kStatusCritical, {{3, 1, 0}}, true},
      {E::kStatusOk, {{3, 1, 2}}, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(int(s.status));
    a_->set_element_status(E::kPower, 1, s.status);
    poll();
    EXPECT_EQ(events(), s.raised);
    EXPECT_EQ(ps_outstanding_alarm_bits[kBox][0], s.alarm ? 0x2u : 0u);
    EXPECT_EQ(record()[0] & 0x08, s.alarm ? 0x08 : 0);
    EXPECT_EQ(record()[2] & 0x08, s.status == E::kStatusNotInstalled ? 0 : 0x08);
  }
  // Power-supply and total counts: one per failure.
  EXPECT_EQ(record()[12], 2);
  EXPECT_EQ(record()[4], 2);

  // A box of 35 bays' kind needs two installed supplies for its
  // redundancy bit.
  box().type = 0x40;
  a_->set_element_status(E::kPower, 0, E::kStatusNotInstalled);
  poll();
  EXPECT_EQ(record()[2] & 0x08, 0);
  a_->set_element_status(E::kPower, 0, E::kStatusOk);
  poll();
  EXPECT_EQ(record()[2] & 0x08, 0x08);
}

// Supplies past the first 32 have alarm bits of their own.
TEST_F(Monitor, ABoxOfManyPowerSuppliesKeepsAnAlarmForEach) {
  box_expander(28, kBox, 4);
  a_ = &sep(25, 28, 4);
  ASSERT_TRUE(a_->set_element_count(E::kPower, 40));
  discover();
  ASSERT_EQ(box().num_power_supplies, 40);
  mark_ = total_events_logged;
  a_->set_element_status(E::kPower, 33, E::kStatusCritical);
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{3, 1, 0}}));
  EXPECT_EQ(ps_outstanding_alarm_bits[kBox][0], 0u);
  EXPECT_EQ(ps_outstanding_alarm_bits[kBox][1], 0x2u);
  a_->set_element_status(E::kPower, 33, E::kStatusOk);
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{3, 1, 2}}));
  EXPECT_EQ(ps_outstanding_alarm_bits[kBox][1], 0u);
  EXPECT_EQ(record()[0] & 0x08, 0);
}

// A status page shorter than the one before it: elements past its end are
// not compared.
TEST_F(Monitor, ElementsPastAShorterPageAreNotRead) {
  one_box();
  const size_t full = a_->page(0x02).size();
  // Slots (overall + 4) from 8, supplies' overall at 28: supply 1 at 36.
  a_->patch_page(0x02, 3, 32);
  a_->set_element_status(E::kPower, 1, E::kStatusNotInstalled);
  poll();
  EXPECT_TRUE(events().empty());
  a_->patch_page(0x02, 3, static_cast<u8>(full - 4));
  poll();
  EXPECT_TRUE(events().empty()) << "the page before was the short one";
  a_->set_element_status(E::kPower, 1, E::kStatusOk);
  poll();
  a_->set_element_status(E::kPower, 1, E::kStatusNotInstalled);
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{1, 1, 0}}));
}

TEST_F(Monitor, FanGroupsAndTemperatureSensors) {
  one_box();
  // One fan degraded: the group partly failed.
  a_->set_element_status(E::kCooling, 0, 0x03);
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{2, 2, 1}}));
  EXPECT_EQ(record()[0] & 0x11, 0x10);
  // The group's overall element OK, then critical: the whole group failed.
  a_->set_element_bytes(E::kCooling, -1, {E::kStatusOk, 0, 0, 0});
  poll();
  EXPECT_TRUE(events().empty());
  a_->set_element_bytes(E::kCooling, -1, {E::kStatusCritical, 0, 0, 0});
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{2, 2, 0}}));
  EXPECT_EQ(record()[0] & 0x11, 0x01);

  // A sensor over its failure limit, then back.
  a_->set_element_bytes(E::kTemperature, 0, {E::kStatusCritical, 0, 0, 0x08});
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{3, 0, 0}}));
  EXPECT_EQ(record()[0] & 0x02, 0x02);
  EXPECT_EQ(record()[1], 0x02);
  EXPECT_EQ(box().flags & ENCL_FLAG_TEMP_ALARM, ENCL_FLAG_TEMP_ALARM);
  a_->set_element_bytes(E::kTemperature, 0, {E::kStatusOk, 0, 0, 0x04});
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{3, 0, 1}})) << "still warm";
  EXPECT_EQ(record()[1], 0x01);
  a_->set_element_bytes(E::kTemperature, 0, {E::kStatusOk, 0, 0, 0});
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{3, 0, 2}}));
  EXPECT_EQ(record()[0] & 0x02, 0);
  EXPECT_EQ(record()[1], 0);
  EXPECT_EQ(box().flags & ENCL_FLAG_TEMP_ALARM, 0);
}

// The third failed read in a row fails the processor: its box, of one IO
// module, is left without SES management.
TEST_F(Monitor, AProcessorThatStopsAnsweringFailsOnTheThirdPoll) {
  one_box();
  a_->fail_page(0x02, 3);
  poll();
  poll();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(box().io_module[0].status_read_failures, 2);
  EXPECT_EQ(box().protocol, ENCL_MGMT_SES);
  poll();
  EXPECT_EQ(events(), (std::vector<Ev>{{2, 9, 2}, {2, 9, 1}}));
  EXPECT_TRUE(klog_has("Enclosure 2 has no SEP management"));
  EXPECT_EQ(box().protocol, ENCL_MGMT_NONE);
  EXPECT_EQ(box().in_use, 0);
  EXPECT_EQ(box().active_iom, NO_ACTIVE_IOM);
  EXPECT_EQ(box().io_module[0].state, 4);
}

// A rediscovery after a box's only processor failed (and stays failed)
// builds the box afresh around its expander: one IO module, no phantom
// second one, so no box mix beside another box of one IO module; a bay
// table for the bays it has now.
TEST_F(Monitor, ABoxWhoseProcessorFailedIsRediscoveredWithOneIoModule) {
  box_expander(26, 3, 4);
  sep(23, 26, 4);
  one_box();
  ASSERT_EQ(sas_enclosure[3].num_iom, 1);
  a_->fail_page(0x02, 3);
  for (int i = 0; i < 3; ++i) poll();
  ASSERT_EQ(box().in_use, 0);
  events();
  const size_t refused = said("get_io_module: Failed");
  // Unmanaged, the box counts the bays its expander reports: more than the
  // processor's four slots. Its bay table holds them all, each at 0.
  mgmt(28).NumIndexedPhys = 8;
  discover();
  EXPECT_EQ(box().in_use, 1);
  EXPECT_EQ(box().protocol, ENCL_MGMT_NONE);
  ASSERT_EQ(box().bay_count, 8);
  ASSERT_NE(box().bay_device, nullptr);
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(box().bay_device[i], 0) << i;
  EXPECT_EQ(box().num_iom, 1);
  EXPECT_EQ(box().io_module_present_map, 0x01);
  EXPECT_EQ(box().io_module[0].sep_index, NO_SEP_INDEX);
  EXPECT_EQ(said("get_io_module: Failed"), refused);
  for (const Ev& e : events()) EXPECT_NE(e, (Ev{2, 7, 0})) << "a box mix";
}

// A processor removed while its status page is being read: the removal
// gives the IO module's pages back, and memory taken from the pool
// meanwhile keeps what its owner wrote. A reader never writes into pages it
// does not hold: the status poll, and the take-over of a failed processor's
// box by its partner.
TEST_F(Monitor, AReadLeavesPagesARemovalGaveBack) {
  struct Case {
    const char* name;
    bool dual;
    std::function<void()> action;
  };
  const Case cases[] = {
      {"status poll", false, [this] { poll(); }},
      {"partner of a failed processor", true, [this] { run([] { ses_handle_sep_enclosure_hotplug(24, 3); }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    one_box(c.dual);
    const u32 length = box().io_module[0].ses_pages.status_length;
    ASSERT_GT(length, 0u);
    // Each block with the pool's 8-byte header before it, as it was taken.
    std::vector<std::pair<u8*, std::vector<u8>>> taken;
    auto answer = adapter_->responder;
    adapter_->responder = [&](physical_request* r) {
      if (r->actual_drive == 25 && r->cdb[0] == 0x1C && r->cdb[2] == 0x02 && taken.empty()) {
        ses_handle_sep_enclosure_hotplug(25, 1);
        for (int i = 0; i < 16; ++i) {
          u8* p = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length));
          if (!p) break;
          std::memset(p, 0xA5, length);
          taken.push_back({p, std::vector<u8>(p - 8, p + length)});
        }
      }
      answer(r);
    };
    a_->set_element_status(E::kPower, 0, E::kStatusNotInstalled);
    c.action();
    adapter_->responder = answer;
    ASSERT_FALSE(taken.empty());
    for (auto& [p, block] : taken) {
      const bool kept = std::equal(block.begin(), block.end(), p - 8);
      EXPECT_TRUE(kept) << "a block taken after the removal was written";
      if (kept) __mem_free(MEM_POOL_SHRAM, p);  // a damaged one would damage the pool
    }
    EXPECT_EQ(box().io_module[0].state, 1);
    clear_sas_enclosures(SAS_ENCLOSURE_BOXES);
  }
}

TEST_F(Monitor, AFailedActiveProcessorHandsTheBoxToTheOtherIoModule) {
  one_box(true);
  ASSERT_EQ(box().active_iom, 1);
  box().io_module[1].ses_pages.control_page[13] = 0x5A;  // a bay's control bits
  run([] { ses_handle_sep_enclosure_hotplug(24, 3); });
  EXPECT_TRUE(klog_has("SEP D025 is primary for enclosure 2."));
  EXPECT_EQ(box().active_iom, 0);
  EXPECT_EQ(box().active_sep, 25);
  EXPECT_EQ(box().io_module[1].state, 4);
  EXPECT_EQ(box().io_module[0].ses_pages.control_page[13], 0x5A) << "the control page goes with it";
  EXPECT_EQ(box().protocol, ENCL_MGMT_SES);
  // The other one failing now leaves no management.
  run([] { ses_handle_sep_enclosure_hotplug(25, 3); });
  EXPECT_TRUE(klog_has("Enclosure 2 has no SEP management"));
  run([] { ses_handle_sep_enclosure_hotplug(25, 7); });
  EXPECT_TRUE(klog_has("ses_handle_sep_enclosure_hotplug: unknown device_hotplug_state 0x7"));
}

// A removed processor gives its IO module's pages back; taken in again as
// the box's returning IO module, its return is reported with the box's
// drives.
TEST_F(Monitor, AProcessorRemovedAndReturned) {
  one_box();
  run([] { ses_handle_sep_enclosure_hotplug(25, 1); });
  EXPECT_EQ(box().io_module[0].state, 1);
  EXPECT_EQ(box().io_module_present_map, 0);
  EXPECT_EQ(box().active_iom, NO_ACTIVE_IOM);
  EXPECT_EQ(box().io_module[0].ses_pages.control_page, nullptr);
  events();
  box().flags |= ENCL_FLAG_EXPANDERS_COMPLETE;
  run([] { ses_handle_sep_enclosure_hotplug(25, 2); });
  EXPECT_EQ(box().active_iom, 0);
  EXPECT_EQ(box().flags & ENCL_FLAG_EXPANDERS_COMPLETE, 0);
  const auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0], (Ev{1, 6, 1}));
  EXPECT_EQ(std::count(ev.begin(), ev.end(), Ev{1, 0, 1}), 4) << "one per drive of the box";
}

// The second IO module of a box coming back: kind 5 when it was marked
// failed (the mark is taken off), else kind 3.
TEST_F(Monitor, ASecondIoModuleReturns) {
  one_box(true);
  for (u8 kind : {5, 3}) {
    SCOPED_TRACE(int(kind));
    run([] { ses_handle_sep_enclosure_hotplug(24, 1); });
    ASSERT_EQ(box().num_iom, 1);
    box().flags |= ENCL_FLAG_EXPANDERS_COMPLETE;
    if (kind == 5) box().io_module_failed_map |= 0x2;
    events();
    run([] { ses_handle_sep_enclosure_hotplug(24, 2); });
    EXPECT_EQ(box().num_iom, 2);
    EXPECT_EQ(events(), (std::vector<Ev>{{1, 6, kind}}));
    EXPECT_EQ(box().io_module_failed_map, 0);
    EXPECT_EQ(box().flags & ENCL_FLAG_EXPANDERS_COMPLETE, 0);
  }
}

TEST_F(Monitor, BaysFollowAFreshStatusPage) {
  one_box();
  a_->set_slot_address(1, 0x5000C50000000001ull);  // bay 2 occupied
  run([] { ses_hotplug_array_device_status(2, 9, kBox, 2); });
  EXPECT_EQ(box().drive_install_map & 0x2, 0x2u);
  // A bay beyond the slots is refused.
  const u64 installed = box().drive_install_map;
  run([] { ses_hotplug_array_device_status(2, 9, kBox, 5); });
  EXPECT_EQ(box().drive_install_map, installed);
  a_->set_slot_address(1, 0);
  run([] { ses_hotplug_array_device_status(1, 9, kBox, 2); });
  EXPECT_EQ(box().drive_install_map & 0x2, 0u);
  EXPECT_EQ(drive_params[9].drive_installed, 0);
}

// The cabling conditions on box records and device entries made for them:
// reported at every check until first seen clear, then only when they
// return more than 60000 ticks after clearing.
TEST_F(Monitor, CablingConditionsAndTheirQuietTime) {
  PALMGR.OEExtConnCount = 1;
  PALMGR.OEExtConn[0].name = ('1' << 8) | 'E';
  sas_enclosure_box& single = sas_enclosure[3];
  sas_enclosure_box& dual = sas_enclosure[4];
  for (sas_enclosure_box* b : {&single, &dual}) {
    b->in_use = 1;
    b->external = 1;
    b->active_iom = NO_ACTIVE_IOM;
  }
  single.num_iom = 1;
  dual.num_iom = 2;
  dual.port_id = ('1' << 8) | 'E';
  auto check = [&] {
    run([] { update_box_cabling_status(); });
    return events();
  };
  const std::vector<Ev> mix = {{2, 7, 0}};
  events();
  EXPECT_EQ(check(), mix);
  EXPECT_EQ(check(), mix) << "not yet seen clear";
  EXPECT_EQ(PALMGR.flags & PAL_MGR_BOX_MIX, PAL_MGR_BOX_MIX);
  single.in_use = 0;
  EXPECT_TRUE(check().empty());
  EXPECT_EQ(PALMGR.flags & PAL_MGR_BOX_MIX, 0);
  single.in_use = 1;
  EXPECT_TRUE(check().empty()) << "back within the quiet time";
  EXPECT_TRUE(check().empty());
  single.in_use = 0;
  check();
  run([] { OS_sleep(60010); });
  single.in_use = 1;
  EXPECT_EQ(check(), mix) << "back after the quiet time";

  // Both IO modules of box 4 on one controller port; an onboard expander on
  // two direct paths.
  single.in_use = 0;
  add_expander(27, 8);
  add_expander(26, 8);
  dual.io_module[0].sep_expander = 27;
  dual.io_module[1].sep_expander = 26;
  entry(26).DevFlags |= PAL_DEVFLAG_ONBOARD_EXPANDER;
  entry(26).PathMap = 0x3;
  entry(26).Path[0].Depth = entry(26).Path[1].Depth = 1;
  EXPECT_EQ(check(), (std::vector<Ev>{{2, 7, 0}, {2, 7, 0}}));
  EXPECT_EQ(dual.flags & ENCL_FLAG_DUAL_IOM_ONE_PORT, ENCL_FLAG_DUAL_IOM_ONE_PORT);
  EXPECT_EQ(last_rcc_mp_to_ctlr_status, 1);
  EXPECT_EQ(PALMGR.flags & PAL_MGR_PORT_LOOP, PAL_MGR_PORT_LOOP);
}

TEST_F(Monitor, TheDebugPageIsSwitchedOnWhenAsked) {
  one_box();
  u8* page = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, 16));
  ASSERT_NE(page, nullptr);
  std::memset(page, 0, 16);
  page[0] = 0x10;
  page[3] = 12;
  box().io_module[0].ses_pages.debug_page = page;
  const size_t sent = a_->sent_pages().size();
  run([] { bkgnd_enclosure_pass(OS_time_get()); });
  EXPECT_EQ(a_->sent_pages().size(), sent) << "not asked";
  IoPathVars.diags_options |= 1u << 22;
  run([] { bkgnd_enclosure_pass(OS_time_get()); });
  IoPathVars.diags_options &= ~(1u << 22);
  const auto pages = a_->sent_pages();
  ASSERT_EQ(pages.size(), sent + 1);
  ASSERT_EQ(pages.back().size(), 16u);
  EXPECT_EQ(pages.back()[4], 0x80);
  EXPECT_EQ(box().debug_page_pending, 1);
}

}  // namespace
}  // namespace encl_test
