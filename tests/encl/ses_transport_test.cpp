// The page transport to an enclosure processor and the expanders' phy
// data: the adapter's short-transfer error counts as good, the records a
// command takes in a task, on the LED request and in the hot-plug task, an
// asynchronous send, the page set and its display group, and SMP
// DISCOVER's per-phy data with vacant phys and both response forms.
#include <atomic>

#include "encl_fixture.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/hot_plug.h"
#include "resource/request_pools.h"
#include "tasks/task.h"

namespace encl_test {
namespace {

constexpr u32 kSep = 25;

TEST_F(Encl, AShortTransferReportedByTheAdapterStillGivesThePage) {
  E& s = add_enclosure(kSep, 0x500143801234A000ull, 4);
  s.set_page_underrun(0x02, true);
  u32 length = 0, st_length = 9, st_read = 9;
  std::vector<u8> got;
  run([&] {
    st_length = ses_page_length(0x02, kSep, &length);
    auto* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, length + 4));
    if (!buffer) return;
    st_read = ses_received_diags_page(0x02, kSep, buffer, length + 4);
    got.assign(buffer, buffer + length + 4);
    __mem_free(MEM_POOL_SHRAM, buffer);
  });
  EXPECT_EQ(st_length, 0u);
  EXPECT_EQ(st_read, 0u);
  EXPECT_EQ(got, s.page(0x02));
}

class Transport : public Encl {
 protected:
  // Firmware time moves only while the PARSE task sleeps: it waits, a
  // tick at a time, until the condition holds.
  bool settles(const std::function<bool()>& pred) {
    run([&] {
      for (int i = 0; i < 1000 && !pred(); ++i) OS_sleep(1);
    });
    return pred();
  }
};

TEST_F(Transport, CommandsTakeTheirRecordsWhereTheyRun) {
  E& s = add_enclosure(kSep, 0x500143801234A000ull, 4);
  std::vector<u8> page = s.page(0x02);
  hot_plug_init();
  const u32 physical = physical_requests_available(), logical = logical_requests_available();

  // In a task: pool records, given back after the wait; a waited LED send
  // goes on the reserved LED request.
  physical_request* led_used = nullptr;
  u32 status = 9;
  run([&] {
    auto* b = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, static_cast<u32>(page.size())));
    vmk_Memcpy(b, page.data(), static_cast<u32>(page.size()));
    status = ses_send_diags_page(0x10, kSep, b, static_cast<u32>(page.size()), 1, 1);
    led_used = adapter_->last_sent().request;
    __mem_free(MEM_POOL_SHRAM, b);
  });
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(led_used, led_physical);
  EXPECT_EQ(physical_requests_available(), physical);
  EXPECT_EQ(logical_requests_available(), logical);

  // Not waiting: 0 at once, and the completion gives the pool records back
  // (never the LED request, which an asynchronous send does not take).
  u8* async = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 0, static_cast<u32>(page.size())));
  vmk_Memcpy(async, page.data(), static_cast<u32>(page.size()));
  async[8] = 0x5A;
  run([&] {
    status = ses_send_diags_page(0x10, kSep, async, static_cast<u32>(page.size()), 0, 1);
    led_used = adapter_->last_sent().request;
  });
  EXPECT_EQ(status, 0u);
  EXPECT_NE(led_used, led_physical);
  EXPECT_TRUE(settles([&] {
    return physical_requests_available() == physical && logical_requests_available() == logical;
  }));
  ASSERT_EQ(s.sent_pages().size(), 2u);
  EXPECT_EQ(s.sent_pages()[1][8], 0x5A);
  __mem_free(MEM_POOL_SHRAM, async);

  // The hot-plug task reads with the hot-plug records.
  std::atomic<bool> done{false};
  u32 length = 0;
  physical_request* used = nullptr;
  run_task(TASK_PAL_EVENT, [&] {
    status = ses_page_length(0x01, kSep, &length);
    used = adapter_->last_sent().request;
    done = true;
  });
  ASSERT_TRUE(settles([&] { return done.load(); }));
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(length + 4, s.page(0x01).size());
  EXPECT_EQ(used, hot_request);
  EXPECT_EQ(physical_requests_available(), physical);
}

// The display group of the page set: none, the vendor type 0x80 or the
// standard display type 0x0C, after the 4 drive slots (and their overall
// element): offset 4 x 5.
struct DisplayCase {
  int type;  // -1: none
  u32 offset, kind;
};
const DisplayCase kDisplays[] = {{-1, 0, 0}, {0x80, 20, 0}, {0x0C, 20, 1}};

TEST_F(Encl, ThePageSetHoldsThePagesAndFindsItsDisplayGroup) {
  for (const DisplayCase& c : kDisplays) {
    SCOPED_TRACE(c.type);
    E& s = add_enclosure(kSep, 0x500143801234A000ull, 4);
    if (c.type >= 0) s.add_display(static_cast<u8>(c.type));
    const u32 pool = MEM_Avail(MEM_POOL_SHRAM);
    ses_page_set set{};
    u32 status = 9;
    std::vector<u8> config, prev, now, hot, control, addl;
    run([&] {
      status = get_ses_config_pages(kBox, kSep, &set);
      if (status > 3) return;
      config.assign(set.config_page, set.config_page + set.config_length);
      prev.assign(set.prev_status_page, set.prev_status_page + set.status_length);
      now.assign(set.status_page, set.status_page + set.status_length);
      hot.assign(set.hot_plug_status_page, set.hot_plug_status_page + set.status_length);
      control.assign(set.control_page, set.control_page + set.status_length);
      addl.assign(set.addl_status_page, set.addl_status_page + set.addl_status_length);
    });
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(config, s.page(0x01));
    EXPECT_EQ(prev, s.page(0x02));
    EXPECT_EQ(now, prev);
    EXPECT_EQ(hot, prev);
    EXPECT_EQ(control, std::vector<u8>(prev.size(), 0));
    EXPECT_EQ(addl, s.page(0x0A));
    EXPECT_EQ(set.encl_desc, set.config_page + 8);
    EXPECT_EQ(set.display_offset, c.offset);
    EXPECT_EQ(set.display_kind, c.kind);
    run([&] { free_ses_config_pages(&set); });
    EXPECT_EQ(set.config_page, nullptr);
    EXPECT_EQ(MEM_Avail(MEM_POOL_SHRAM), pool);
  }
}

// DISCOVER's per-phy data with long and short responses (REPORT GENERAL
// byte 8 bit 7): a vacant phy is marked 0xFE and keeps what it had.
TEST_F(Encl, DiscoverFillsThePhysAndMarksVacantOnes) {
  for (bool long_form : {true, false}) {
    SCOPED_TRACE(long_form);
    X& x = box_expander(28, kBox, 2, PAL_PARENT_CONTROLLER, 3);
    X& other = box_expander(27, kBox, 2, PAL_PARENT_CONTROLLER, 3);
    x.set_long_responses(long_form);
    X::Phy ph;
    ph.connector_type = 0x20;
    ph.connector_element = 3;
    ph.slot = 5;
    ph.notify_spinup = 0x12;
    x.update_phy(0, ph);
    x.phy(1).vacant = true;
    PALMgmtPhy& kept = mgmt(28).Phy[1];
    kept.Bay = 7;
    kept.ConnectorType = 0x33;
    run([] { GetExpanderDiscoverParams(28); });
    const PALMgmtDevice& m = mgmt(28);
    EXPECT_EQ(m.Phy[0].ConnectorType, 0x20);
    EXPECT_EQ(m.Phy[0].ConnectorElementIndex, 3);
    EXPECT_EQ(m.Phy[0].Bay, 5);
    EXPECT_EQ(m.Phy[0].ConnectorRef, 0x1200);
    EXPECT_EQ(m.PhyKind[1], 0xFE);
    EXPECT_EQ(m.Phy[1].Bay, 7);
    EXPECT_EQ(m.Phy[1].ConnectorType, 0x33);
    EXPECT_EQ(x.phys_asked(X::kDiscover), (std::vector<u8>{0, 1, 2}));
    EXPECT_EQ(x.last_lengths(X::kDiscover), long_form ? std::make_pair(u8{0x1C}, u8{2}) : std::make_pair(u8{0}, u8{0}));
    EXPECT_EQ(other.requests(X::kDiscover), 0u) << "only the expander named";
    // Above 29: every expander.
    run([] { GetExpanderDiscoverParams(30); });
    EXPECT_EQ(other.requests(X::kDiscover), 3u);
  }
  // An expander with a per-box table: slot and group numbers go into the
  // table, the connector reference comes from bytes 110-111.
  X& split = box_expander(26, kBox, 2, PAL_PARENT_CONTROLLER, 3);
  X::Phy ph;
  ph.slot = 4;
  ph.group = 1;
  ph.port_name = 0x3145;
  split.update_phy(2, ph);
  PALSplitTable table{};
  mgmt(26).SpecialFlags |= MGMT_SPECIAL_SPLIT_BACKPLANE;
  mgmt(26).SplitTable = &table;
  run([] { GetExpanderDiscoverParams(26); });
  mgmt(26).SplitTable = nullptr;
  const u8* t = reinterpret_cast<const u8*>(&table);
  EXPECT_EQ(t[SPLIT_BP_BAY + 2], 4);
  EXPECT_EQ(t[SPLIT_BP_GROUP + 2], 1);
  EXPECT_EQ(mgmt(26).Phy[2].ConnectorRef, 0x3145);
  EXPECT_EQ(mgmt(26).Phy[2].Bay, 0) << "not in the record";
}

// The components' firmware texts from page 0x07, walked in step with the
// type headers: power supplies counted from 0, fans from 1, the IO modules'
// revisions from bytes 26-29 of their texts.
TEST_F(Encl, TheComponentsFirmwareVersionsComeFromTheDescriptorPage) {
  box_expander(28, kBox, 4);
  E& s = sep(kSep, 28, 4);
  s.set_component_descriptors(true);
  discover();
  ASSERT_EQ(box().active_iom, 0);
  run([] { ses_get_psoc_firmware_versions(kSep); });
  for (const char* line : {"PWR0                          ,PS1 ", "PWR1                          ,PS2 ",
                           "FAN1                          ,Cool", "IOM1  ,0207", "IOM2  ,0207"})
    EXPECT_TRUE(klog_has(line)) << line;
  EXPECT_FALSE(klog_has("FAN2")) << "one cooling group";
  EXPECT_FALSE(klog_has("HMPIC")) << "two IO-module elements only";

  // The first power supply's text length (bytes 34-35: after the 4 slots
  // and the group's own descriptor) runs past the page: the walk stops.
  s.patch_page(0x07, 34, 0xFF);
  run([] { ses_get_psoc_firmware_versions(kSep); });
  EXPECT_EQ(klog_count("PWR0"), 1u);
  EXPECT_EQ(klog_count("IOM1"), 1u);
}

}  // namespace
}  // namespace encl_test
