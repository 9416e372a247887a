// The diagnostics' enclosure requests as a management tool sends them
// through the controller command pass-through (0x42, code 0x80), on the
// test adapter with an SES box: expander 28 with drives 8-12 in bays 1-5
// and enclosure processor 25. Element counts, status and control; SEP
// buffers in pieces; a SEP's expanders and IO modules; the expander's rate
// and drive maps; and the enclosure LED test's patterns.
#include <cstring>
#include <string>
#include <vector>

#include "bmic/bmic.h"
#include "diag/diag.h"
#include "encl/encl_fixture.h"
#include "project_marlow/board_callouts.h"
#include "resource/logical_request.h"

extern u8 bp_LED_tests_run;
extern u8 LastElementType;
extern u8 Last_Select[4];

namespace encl_test {
namespace {

using Bytes = std::vector<u8>;
constexpr u32 kSep = 25, kExpander = 28, kFirst = 8, kBays = 5;
constexpr u8 kSlot = 0x17, kCooling = 0x03;

struct Reply {
  u8 status = 0;
  Bytes data;  // the host's buffer after the command
};

class DiagSes : public Encl {
 protected:
  void SetUp() override {
    Encl::SetUp();
    box_expander(kExpander, kBox, kBays);
    for (u32 i = 0; i < kBays; ++i) {
      bay_drive(kFirst + i, kExpander, i, static_cast<u8>(i + 1));
      drive_params[kFirst + i].drive_present = 1;
    }
    sep_ = &sep(kSep, kExpander, kBays);
    saved_min_ = PALRoot[0].min_link_rate;
    saved_max_ = PALRoot[0].max_link_rate;
    PALRoot[0].min_link_rate = 8;
    PALRoot[0].max_link_rate = 10;
    DIAG_Init(1);
  }
  void TearDown() override {
    PALRoot[0].min_link_rate = saved_min_;
    PALRoot[0].max_link_rate = saved_max_;
    Encl::TearDown();
  }

  // Discovers the box; the test thread then reads results through 0xD3
  // once so that the table starts empty.
  void ready() {
    discover();
    ASSERT_EQ(box().protocol, ENCL_MGMT_SES);
    command(0xD3, 0, 0, 0, 16 * 36);
  }

  // One pass-through command: CDB byte 0 the direction (0x26 in, 0x27
  // out), 2-3 device, 4-5 selector, 7-8 the code, 9 the request byte,
  // 10-13 `extra`; the host's buffer holds `out` (or `in` zero bytes).
  Reply command(u32 code, u32 req, u32 device, u32 selector, u32 in, const Bytes& out = {}, u32 extra = 0) {
    auto r = std::make_unique<logical_request>();
    Bytes host = out.empty() ? Bytes(in, 0) : out;
    u8* c = r->cdb;
    c[0] = out.empty() ? 0x26 : 0x27;
    c[2] = u8(device);
    c[3] = u8(device >> 8);
    c[4] = u8(selector);
    c[5] = u8(selector >> 8);
    c[6] = 0x42;
    c[7] = u8(code >> 8);
    c[8] = u8(code);
    c[9] = u8(req);
    for (int i = 0; i < 4; ++i) c[10 + i] = u8(extra >> (8 * i));
    r->Command = 0x42;
    r->count = code;
    r->unit = 0xFF;
    r->sg = r->simple_array;
    if (!host.empty()) {
      auto a = reinterpret_cast<uintptr_t>(host.data());
      r->simple_array[0] = {u32(a), u32(uint64_t(a) >> 32), u32(host.size()), 0};
      r->sg_count = 1;
    }
    logical_request* p = r.get();
    run([p] { execute_non_scsi_request(p); });
    return {r->Status, host};
  }
  Reply device_api(u32 req, u32 device, u32 selector, u32 in, const Bytes& out = {}, u32 extra = 0) {
    return command(0x80, req, device, selector, in, out, extra);
  }

  // The type headers of the model's configuration page: {type, count,
  // descriptors before the header's overall element, header offset}.
  struct Header {
    u8 type, count;
    u32 position, at;
  };
  std::vector<Header> headers() {
    Bytes p = sep_->page(0x01);
    std::vector<Header> h;
    u32 at = 12 + p[11], position = 0;
    for (u32 i = 0; i < p[10]; ++i, at += 4) {
      h.push_back({p[at], p[at + 1], position, at});
      position += p[at + 1] + 1u;
    }
    return h;
  }
  // The individual descriptors of the type's headers in a status or
  // control page, in order.
  Bytes elements(const Bytes& page, u8 type) {
    Bytes e;
    for (const Header& h : headers())
      if (h.type == type) e = cat(e, bytes(page, 8 + 4 * (h.position + 1), 4 * h.count));
    return e;
  }
  static Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  Bytes last_sent() { return sep_->sent_pages().empty() ? Bytes{} : sep_->sent_pages().back(); }
  static u64 le64(const Bytes& b) {
    u64 v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b.at(size_t(i));
    return v;
  }

  E* sep_ = nullptr;
  u8 saved_min_ = 0, saved_max_ = 0;
};

// Counts, status and control of the drive slots: a write without a mask
// replaces every bit, one with a mask only the bits it names; too little
// host data is refused and sends nothing.
TEST_F(DiagSes, ElementCountStatusAndControl) {
  sep_->set_element_status(kSlot, 2, 0x02);  // slot 3 critical
  ready();
  Reply n = device_api(17, kSep, kSlot, 1);
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(n.data, Bytes{kBays});
  EXPECT_EQ(klog_count("Number of elements of type 0x17 is 5"), 1u);

  Reply s = device_api(18, kSep, kSlot, 4 * kBays);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.data, elements(sep_->page(0x02), kSlot));
  EXPECT_EQ(s.data[8] & 0x0F, 0x02);
  EXPECT_EQ(klog_count("Get page status of ElementType 0x0017"), 1u);

  Bytes values;
  for (u32 i = 0; i < 4 * kBays; ++i) values.push_back(u8(0x11 * (i % 16) + 1));
  const size_t sent = sep_->sent_pages().size();
  EXPECT_EQ(device_api(19, kSep, kSlot, 0, values).status, 0);
  ASSERT_EQ(sep_->sent_pages().size(), sent + 1);
  EXPECT_EQ(sep_->sent_cdb1().back(), 0x10);
  EXPECT_EQ(elements(last_sent(), kSlot), values) << "no mask: every bit replaced";
  EXPECT_EQ(klog_count("Setting Element type 0x17"), 1u);

  // Under a mask of bit 0x40 of byte 0 only that bit follows the host.
  Bytes masked(4 * kBays, 0);
  masked[0] = 0x40;
  Bytes expect = values;
  for (u32 e = 0; e < kBays; ++e) expect[4 * e] = u8((expect[4 * e] & ~0x40) | masked[4 * e]);
  EXPECT_EQ(device_api(19, kSep, kSlot, 0, cat(masked, {0x40, 0, 0, 0})).status, 0);
  EXPECT_EQ(elements(last_sent(), kSlot), expect);

  // Fewer control bytes than elements: refused, nothing sent.
  EXPECT_EQ(device_api(19, kSep, kSlot, 0, Bytes(4 * kBays - 4, 0xFF)).status, 16);
  EXPECT_EQ(sep_->sent_pages().size(), sent + 2);

  // The status page grows after discovery: the length it gives is bounded
  // by the buffer the firmware holds for it.
  ASSERT_TRUE(sep_->set_element_count(kCooling, 100));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(device_api(18, kSep, kSlot, 4 * kBays).data, s.data);

  // A status page the processor fails to send: the request carries the
  // device's status.
  sep_->fail_page(0x02, 2);
  Reply failed = device_api(18, kSep, kSlot, 4 * kBays);
  EXPECT_EQ(failed.status, 4);
  EXPECT_EQ(klog_count("STATUS NOT OK"), 2u);
}

// Two headers of one type holding more than 255 elements between them:
// the count reply keeps its low 8 bits, while status and control use every
// element of both headers.
TEST_F(DiagSes, ElementsOfTwoHeadersAreCountedInFull) {
  ASSERT_TRUE(sep_->set_element_count(kCooling, 250));
  for (const Header& h : headers())
    if (h.type == kCooling) sep_->patch_page(0x01, h.at, kSlot);
  ready();
  const u32 total = kBays + 250;
  EXPECT_EQ(device_api(17, kSep, kSlot, 1).data, Bytes{u8(total)});

  Reply s = device_api(18, kSep, kSlot, 4 * total);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.data, elements(sep_->page(0x02), kSlot));

  Bytes values(4 * total);
  for (u32 i = 0; i < values.size(); ++i) values[i] = u8(i * 7 + 3);
  EXPECT_EQ(device_api(19, kSep, kSlot, 0, values).status, 0);
  EXPECT_EQ(elements(last_sent(), kSlot), values);
}

// A type the processor lists without any element: a count of 0, no status
// bytes and a control write that changes nothing; the request stays good.
TEST_F(DiagSes, TypeWithoutElements) {
  ASSERT_TRUE(sep_->set_element_count(kCooling, 0));
  ready();
  EXPECT_EQ(device_api(17, kSep, kCooling, 1).data, Bytes{0});
  Reply s = device_api(18, kSep, kCooling, 4);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.data, Bytes(4, 0));
  EXPECT_EQ(device_api(19, kSep, kCooling, 0, Bytes(4, 0xFF)).status, 0);
}

// The host reads the results while a test is still filling its record (a
// test that waits on a device): that read returns the finished records
// only, and the running test's record is the one the next read returns.
TEST_F(DiagSes, ResultsReadWhileATestRuns) {
  ready();
  diag_add_result(12, 0, 1);
  diag_result* running = diag_current_result();
  std::memset(running, 0, sizeof *running);
  running->test_id = 7;
  running->error_code = 160;
  running->subtest_id = 1;
  EXPECT_EQ(command(0xD3, 0, 0, 0, 2 * 36).data, cat(Bytes{12, 0, 1, 0}, Bytes(32 + 36, 0)));
  diag_commit_result();
  EXPECT_EQ(command(0xD3, 0, 0, 0, 36).data, cat(Bytes{7, 160, 1, 0}, Bytes(32, 0)));
}

// Lookups on a device that is no SEP with an SES box: no count (and its
// message), zero maps, no expanders, blank IO modules; a device above 31
// is refused.
TEST_F(DiagSes, DevicesWithoutAnSesBox) {
  ready();
  Reply n = device_api(17, kFirst, kSlot, 1);
  EXPECT_EQ(n.status, 0);
  EXPECT_EQ(n.data, Bytes{0});
  EXPECT_EQ(klog_count("BAD ENCLOSURE HANDLE"), 1u);
  EXPECT_EQ(device_api(20, kFirst, 0, 8).data, Bytes(8, 0));
  EXPECT_EQ(device_api(21, kFirst, 0, 4).data, Bytes(4, 0));
  EXPECT_EQ(device_api(32, kFirst, 0, 6).data, (Bytes{0, 0, ' ', ' ', ' ', ' '}));
  const size_t sent = sep_->sent_pages().size();
  EXPECT_EQ(device_api(19, kFirst, kSlot, 0, Bytes(8, 0xFF)).status, 0);
  EXPECT_EQ(sep_->sent_pages().size(), sent);
  EXPECT_EQ(device_api(18, 32, kSlot, 4).status, 16);
  EXPECT_EQ(klog_count("BAD device number"), 1u);
  EXPECT_EQ(device_api(25, kSep, 0, 4).status, 16) << "undefined request";
}

// The box's drive map, the SEP's expanders, its IO modules and its WWID.
TEST_F(DiagSes, BoxExpandersModulesAndWwid) {
  ready();
  EXPECT_EQ(le64(device_api(20, kSep, 0, 8).data), box().drive_present_map);
  EXPECT_NE(box().drive_present_map, 0u);

  EXPECT_EQ(device_api(21, kSep, 0, 6).data, (Bytes{1, 0, kExpander, 0, 0, 0}));
  EXPECT_EQ(klog_count("NUMBER OF EXPANDERS for SEP 25 = 1"), 1u);

  Reply m = device_api(32, kSep, 0, 6);
  EXPECT_EQ(m.data[0], box().num_iom);
  EXPECT_EQ(m.data[1], box().io_module_present_map);
  EXPECT_EQ(m.data[2], u8(box().port_id >> 8));
  EXPECT_EQ(m.data[3], u8(box().port_id));
  EXPECT_EQ(m.data[4], ' ');

  Bytes wwid(entry(kSep).Path[0].SASAddress, entry(kSep).Path[0].SASAddress + 8);
  EXPECT_EQ(device_api(2, kSep, 0, 8).data, wwid);
  EXPECT_EQ(klog_count("<Returning WWID>"), 1u);
}

// The expander's phys: drives on 0-4 at rates 9, 10, 8, 11 (above the
// port's limit) and 9, the controller on 5 at 10, the SEP on 6, nothing
// on 7. The controller's phy counts for the rate map only, the SEP's for
// neither; selector 0xF7 (any rate) gives the all-rate map.
TEST_F(DiagSes, ExpanderRateAndDriveMaps) {
  ready();
  PALDeviceInfo_t& x = entry(kExpander);
  const u8 rates[8] = {9, 10, 8, 11, 9, 10, 9, 9};
  for (u32 i = 0; i < 8; ++i) x.PhyLinkRate[i] = rates[i];
  x.PhyToIndex[5] = 0xFFFE;
  x.PhyToIndex[6] = kSep;
  x.PhyToIndex[7] = 0xFFFF;

  EXPECT_EQ(le64(device_api(22, kExpander, 0, 8).data), 0x1Fu);
  EXPECT_EQ(le64(device_api(23, kExpander, 0, 8).data), 0x37u);
  EXPECT_EQ(klog_count("Expander 28 PHY RATE (8 phys)"), 2u);
  EXPECT_EQ(klog_count("RATE MAP  = 0x0000000000000037"), 2u);
  EXPECT_EQ(klog_count("DRIVE MAP = 0x000000000000001F"), 2u);
  EXPECT_EQ(le64(device_api(24, kExpander, 1, 8).data), 0x11u) << "3 Gbit/s only";
  EXPECT_EQ(le64(device_api(24, kExpander, 2, 8).data), 0x22u) << "6 Gbit/s only";
  EXPECT_EQ(device_api(24, kExpander, 0xF7, 8).data, device_api(23, kExpander, 0, 8).data);

  diag_expander_map m;
  EXPECT_EQ(GetExpanderMap(kExpander, &m, 0xFF), 8u);
  EXPECT_EQ(m.host_map, 1u << 5);
  EXPECT_EQ(m.drive_map & m.host_map, 0u);
  GetExpanderMap(kExpander, &m, 9);
  EXPECT_EQ(m.host_map, 0u);
  EXPECT_EQ(m.rate_map, 0x11u);

  // The SEP's own per-bay phy rates, and a controller phy's rate.
  const u8 bay_rates[kBays] = {9, 11, 8, 0, 10};
  for (u32 i = 0; i < kBays; ++i) entry(kSep).PhyLinkRate[box().first_bay_phy_index + i] = bay_rates[i];
  EXPECT_EQ(BuildPhyMap(kSep), 0x15u);
  EXPECT_EQ(BuildPhyMap(kFirst), 0u);
  const u8 saved_rate = PALMGR.LinkRate[2];
  PALMGR.LinkRate[2] = 10;
  EXPECT_EQ(DiagGetLinkRate(0xFFFE, 2), 10u);
  PALMGR.LinkRate[2] = saved_rate;
  EXPECT_EQ(DiagGetLinkRate(kExpander, 3), 11u);

  // A device that is no expander has no phys to map.
  EXPECT_EQ(le64(device_api(22, kFirst, 0, 8).data), 0u);
  EXPECT_EQ(klog_count("Expander 8 PHY RATE (0 phys)"), 1u);
}

// A SEP buffer of 20,000 bytes goes in pieces of 8192, 8192 and 3616 at
// advancing offsets (taken modulo 65536) of the buffer the selector names,
// and reads back whole; a device that fails ends the transfer with its
// status.
TEST_F(DiagSes, SepBufferInPieces) {
  ready();
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = u8(i * 13 + i / 256);
  const u32 offset = 0x10000 + 100;
  EXPECT_EQ(device_api(16, kSep, 5, 0, data, offset).status, 0);
  auto cmds = sep_->buffer_commands();
  ASSERT_EQ(cmds.size(), 3u);
  const u32 lengths[3] = {8192, 8192, 3616};
  for (u32 i = 0, at = 100; i < 3; at += lengths[i], ++i) {
    EXPECT_EQ(cmds[i].opcode, 0x3B);
    EXPECT_EQ(cmds[i].id, 5);
    EXPECT_EQ(cmds[i].offset, at);
    EXPECT_EQ(cmds[i].length, lengths[i]);
  }
  Bytes kept = sep_->buffer(5);
  ASSERT_EQ(kept.size(), 100 + data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), kept.begin() + 100));

  Reply back = device_api(16, kSep, 5, 20000, {}, offset);
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.data, data);
  EXPECT_EQ(sep_->buffer_commands().size(), 6u);
  EXPECT_EQ(sep_->buffer_commands()[3].opcode, 0x3C);

  // A drive that answers nothing: the first piece fails and ends it.
  EXPECT_EQ(device_api(16, kFirst, 5, 20000).status, 4);
  EXPECT_EQ(klog_count("SCSI STATUS = 0x00000004"), 1u);
}

// Six enclosure LED runs show six different patterns, each set on every
// drive slot under the select mask and reported in its record; the
// seventh starts a new set; a stop before any run sends zero values with
// type 0x17 and a zero mask, which leaves every control bit as it was.
TEST_F(DiagSes, EnclosureLedPatterns) {
  bp_LED_tests_run = 0;
  LastElementType = 0;
  std::memset(Last_Select, 0, 4);
  ready();
  // Control values and lines of each pattern.
  const u8 control[6][4] = {{0, 0x80, 0, 0}, {0, 0x02, 0, 0}, {0, 0, 0x02, 0},
                            {0x40, 0, 0x02, 0}, {0, 0, 0, 0x20}, {0x40, 0, 0, 0}};
  const u8 mask[4] = {0x40, 0x82, 0x02, 0x20};

  Bytes before = elements(Bytes(box().io_module[0].ses_pages.control_page,
                                box().io_module[0].ses_pages.control_page + box().io_module[0].ses_pages.status_length),
                          kSlot);
  size_t sent = sep_->sent_pages().size();
  run([] { diag_execute_enclosure_LED_test(16); });
  ASSERT_EQ(sep_->sent_pages().size(), sent + 1);
  EXPECT_EQ(elements(last_sent(), kSlot), before) << "stop before any run changes nothing";
  EXPECT_EQ(LastElementType, kSlot);
  EXPECT_EQ(klog_count("STOP LED BLINKING"), 1u);
  Reply stop = command(0xD3, 0, 0, 0, 36);
  EXPECT_EQ((Bytes{stop.data[0], stop.data[1], stop.data[2]}), (Bytes{15, 0, 16}));

  u32 shown = 0;
  for (int run_no = 0; run_no < 6; ++run_no) {
    run([] { diag_execute_enclosure_LED_test(1); });
    Reply r = command(0xD3, 0, 0, 0, 36);
    ASSERT_EQ(r.data[0], 15);
    ASSERT_EQ(r.data[1], 0);
    const u8 v = r.data[4];
    const u32 n = 2u * (v & 0x7F) + (v >> 7);
    ASSERT_LT(n, 6u) << int(v);
    EXPECT_FALSE(shown & (1u << n)) << "pattern " << n << " shown twice";
    shown |= 1u << n;
    for (u32 e = 0; e < kBays; ++e)
      for (u32 i = 0; i < 4; ++i) {
        u8 value = control[n][i] | (i == 0 ? 0x80 : 0);
        before[4 * e + i] = u8((before[4 * e + i] & ~mask[i]) | (value & mask[i]));
      }
    EXPECT_EQ(elements(last_sent(), kSlot), before) << "pattern " << n;
  }
  EXPECT_EQ(shown, 0x3Fu);
  EXPECT_EQ(klog_count("LED test is "), 6u);
  run([] { diag_execute_enclosure_LED_test(32); });
  EXPECT_EQ(__builtin_popcount(bp_LED_tests_run), 1) << "a new set begins";

  // The stop clears the bits the mask names.
  run([] { diag_execute_enclosure_LED_test(64); });
  for (u32 e = 0; e < kBays; ++e)
    for (u32 i = 0; i < 4; ++i) before[4 * e + i] = u8(before[4 * e + i] & ~mask[i]);
  EXPECT_EQ(elements(last_sent(), kSlot), before);

  run([] { diag_execute_enclosure_LED_test(2); });
  Reply r = command(0xD3, 0, 0, 0, 3 * 36);
  EXPECT_EQ(r.data[2 * 36 + 1], 255);
  EXPECT_EQ(klog_count("Invalid Enclosure LED Test!"), 1u);
}

}  // namespace
}  // namespace encl_test
