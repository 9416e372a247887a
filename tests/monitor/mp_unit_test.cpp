// The monitor-and-performance store without a machine: the saturating
// counters, the parameter table, the on-drive block of a group, the host
// layouts and the failure record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "monitor/mp_commands.h"
#include "monitor/mp_store.h"
#include "raid/drive_error_recovery.h"
#include "resource/crc32.h"
#include "support/firmware_unit.h"

namespace {

uint32_t be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | p[i];
  return v;
}

class MpUnit : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override {
    start_kernel(zkplat::Clock::kJump);
    for (u32 d = 0; d < 32; ++d) clear_monitor_data(d, 1);
  }
};

TEST_F(MpUnit, CountersSaturateBelowAllOnes) {
  struct Case {
    int size;
    uint64_t start;
    uint32_t amount;
    uint64_t end;
  } cases[] = {
      {2, 0xFFFD, 1, 0xFFFE},          {2, 0xFFFD, 5, 0xFFFE},           {2, 0xFFFE, 1, 0xFFFE},
      {2, 0x0001, 0x10005, 0xFFFE},    {2, 0x0001, 0xFFFF, 0xFFFE},      {2, 7, 3, 10},
      {4, 0xFFFFFFFD, 1, 0xFFFFFFFE},  {4, 0xFFFFFFF0, 0x20, 0xFFFFFFFE}, {4, 5, 0x10005, 0x1000A},
      {8, ~0ull - 2, 1, ~0ull - 1},    {8, ~0ull - 2, 9, ~0ull - 1},     {8, 1ull << 40, 1, (1ull << 40) + 1},
  };
  for (const Case& c : cases) {
    uint8_t f[8];
    for (int i = 0; i < 8; ++i) f[i] = uint8_t(c.start >> (8 * i));
    if (c.size == 2) limited_add_hword(f, c.amount);
    if (c.size == 4) limited_add_dword(f, c.amount);
    if (c.size == 8) limited_add_qword(f, c.amount);
    EXPECT_EQ(le(f, c.size), c.end) << c.size << "-byte " << std::hex << c.start << " + " << c.amount;
  }
}

TEST_F(MpUnit, ParameterTableAndFieldsNotHeld) {
  const struct {
    u32 p, offset;
  } offsets[] = {{0, 0},     {1, 20},    {2, 28},    {3, 68},    {4, 72},    {5, 80},    {8, 96},
                 {11, 112},  {13, 120},  {14, 124},  {19, 134},  {20, 136},  {22, 144},  {23, 148},
                 {29, 160},  {30, 162},  {31, 164},  {32, 168},  {33, 172},  {40, 172},  {63, 172}};
  for (auto o : offsets) EXPECT_EQ(monitor_field_offset_int[o.p], o.offset) << "parameter " << o.p;

  // Not held: ignored by every accessor; the value says the size.
  mp_add(0, 35, 1);
  mp_set(0, 41, 1, 7);
  EXPECT_EQ(mp_get(0, 35, 1), 0xFFFFu);
  EXPECT_EQ(mp_get(0, 41, 0), 0xFFFFFFFFu);
  EXPECT_EQ(mp_get(0, 33, 1), 0u);
  EXPECT_EQ(mp_get(0, 64, 1), 0u);
  // Texts take no adds; a count goes to both areas, a set to the chosen one and A.
  mp_add(0, MP_SERIAL_NUMBER, 1);
  EXPECT_EQ(mp_field(0, MP_SERIAL_NUMBER, 1)[0], 0);
  mp_add(0, MP_SMART_ERRORS, 2);
  EXPECT_EQ(mp_get(0, MP_SMART_ERRORS, 1), 2u);
  EXPECT_EQ(mp_get(0, MP_SMART_ERRORS, 0), 2u);
  mp_set(0, MP_SMART_ERRORS, 1, 9);
  EXPECT_EQ(mp_get(0, MP_SMART_ERRORS, 0), 2u);
  EXPECT_EQ(mp_get(0, MP_SMART_ERRORS, 1), 9u);

  // Cleared data: the fields not supported by default are all ones in both areas.
  clear_monitor_data(0, 1);
  for (u32 p : {12u, 23u, 30u}) {
    EXPECT_EQ(mp_get(0, p, 0), p == 12 ? 0xFFFFFFFFu : 0xFFFFu) << p;
    EXPECT_EQ(mp_get(0, p, 1), p == 12 ? 0xFFFFFFFFu : 0xFFFFu) << p;
  }
  EXPECT_EQ(mp_get(0, MP_SMART_ERRORS, 1), 0u);
  EXPECT_EQ(mp_get64(0, MP_SECTORS_WRITTEN, 0), 0u);
}

// Drive 17's block holds drives 16-31; numbers are big-endian, both CRCs
// the standard CRC-32, and the conversion takes it back to host order.
TEST_F(MpUnit, GroupBlockIsBigEndianWithBothCrcs) {
  EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
  for (u32 d = 0; d < 32; ++d) {
    uint8_t serial[20];
    memset(serial, ' ', sizeof serial);
    serial[0] = 'S';
    serial[1] = uint8_t('A' + d);
    mp_set_text(d, MP_SERIAL_NUMBER, 0, serial);
    mp_set(d, MP_SECTORS_WRITTEN, 0, 0x0102030405060708ull + d);
    mp_set(d, MP_MARKED_BAD_BLOCKS, 0, 0x11223344u + d);
  }
  std::vector<uint8_t> b(MP_BLOCK_BYTES);
  mp_fill_block(b.data(), 17, 0x01020304);
  mp_seal_block(b.data());
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 12), "SMS RAE ");
  EXPECT_EQ(be(&b[12], 2), 115u);
  EXPECT_EQ(be(&b[14], 2), 47u);
  EXPECT_EQ(be(&b[16], 4), 0x01020304u);
  EXPECT_EQ(be(&b[0], 4), crc32(&b[4], 23312));
  EXPECT_EQ(be(&b[23316], 4), crc32(&b[23320], 704));
  for (u32 i = 0; i < 16; ++i) {
    const uint8_t* e = &b[20 + 1456 * i];
    EXPECT_EQ(e[1], 'A' + 16 + i) << i;
    EXPECT_EQ(be(e + 80, 4), 0x01020304u) << i;
    EXPECT_EQ(be(e + 84, 4), 0x05060708u + 16 + i) << i;
    EXPECT_EQ(e[168], 20);
    EXPECT_EQ(be(e + 170, 2), 64u);
    EXPECT_EQ(be(&b[23320 + 44 * i], 4), 0x11223344u + 16 + i) << i;
  }
  for (u32 i = 23320 + 4; i < 23320 + 44; ++i) EXPECT_EQ(b[i], 0);
  for (u32 i = 24024; i < 24064; ++i) EXPECT_EQ(b[i], 0);
  ConvertMonitorFormat(b.data());
  EXPECT_EQ(le(&b[20 + 1456 * 3 + 80], 8), 0x0102030405060708ull + 19);
  EXPECT_EQ(le(&b[12], 2), 115u);
}

// The host record: its all-ones and zero ranges whatever the area holds,
// sectors written from area offset 80, and the way back into an area.
TEST_F(MpUnit, HostRecordLayout) {
  uint8_t area[MP_AREA_BYTES];
  for (u32 i = 0; i < sizeof area; ++i) area[i] = uint8_t(i + 1);
  uint8_t host[MP_HOST_RECORD_BYTES];
  ConvertMPData(1, host, area);
  const struct {
    u32 at, size;
  } ones[] = {{112, 16}, {136, 6}, {146, 6}, {156, 2}, {164, 2}, {170, 8}, {186, 2}};
  for (auto r : ones)
    for (u32 i = r.at; i < r.at + r.size; ++i) EXPECT_EQ(host[i], 0xFF) << "byte " << i;
  for (u32 i = 190; i < 198; ++i) EXPECT_EQ(host[i], 0) << "byte " << i;
  for (u32 i = 216; i < 256; ++i) EXPECT_EQ(host[i], 0) << "byte " << i;
  EXPECT_EQ(memcmp(host + 96, area + 80, 8), 0);
  EXPECT_EQ(memcmp(host + 72, area + 72, 8), 0);
  EXPECT_EQ(memcmp(host + 132, area + 160, 2), 0);
  EXPECT_EQ(memcmp(host + 212, area + 168, 4), 0);

  // Host to area: every mapped field, the three the host never sees among them.
  uint8_t in[MP_HOST_RECORD_BYTES];
  for (u32 i = 0; i < sizeof in; ++i) in[i] = uint8_t(0xA0 ^ i);
  uint8_t back[MP_AREA_BYTES];
  memset(back, 0x55, sizeof back);
  ConvertMPData(0, in, back);
  EXPECT_EQ(memcmp(back + 120, in + 146, 4), 0);
  EXPECT_EQ(memcmp(back + 162, in + 156, 2), 0);
  EXPECT_EQ(memcmp(back + 148, in + 186, 2), 0);
  EXPECT_EQ(memcmp(back + 80, in + 96, 8), 0);
}

TEST_F(MpUnit, ControlWordsMapToHostWords) {
  u16 words[64];
  for (u32 p = 0; p < 64; ++p) words[p] = u16(0x100 + p);
  uint8_t host[MP_HOST_CONTROL_BYTES];
  ConvertControlData(1, host, words);
  EXPECT_EQ(le(host + 2 * 8, 2), 0x105u);   // parameter 5
  EXPECT_EQ(le(host + 2 * 14, 2), 0x11Du);  // parameter 29
  EXPECT_EQ(le(host + 2 * 36, 2), 0x12Bu);  // parameter 43
  for (u32 w = 44; w < 64; ++w) EXPECT_EQ(le(host + 2 * w, 2), 0u) << w;
  u16 back[64] = {};
  ConvertControlData(0, host, back);
  for (u32 p = 0; p < 44; ++p) EXPECT_EQ(back[p], words[p]) << p;
}

// smart_errors after a block is read: at discovery (every block read for
// every drive) only a drive taking its entry from the block adds its count
// since start, so reading four blocks adds it once, not four times.
TEST_F(MpUnit, SmartErrorsAreSummedOncePerTakenEntry) {
  mp_set(1, MP_SMART_ERRORS, 0, 5);  // the stored count, as taken (area B)
  mp_set(1, MP_SMART_ERRORS, 1, 2);  // counted since start (area A)
  mp_reconcile_smart_errors(1, 115, 32, 1);
  for (int block = 0; block < 3; ++block) mp_reconcile_smart_errors(1, 115, 32, 0);
  EXPECT_EQ(mp_get(1, MP_SMART_ERRORS, 0), 7u);
  EXPECT_EQ(mp_get(1, MP_SMART_ERRORS, 1), 2u);
  // For one drive: the greater count; an old block with nothing counted
  // clears both.
  mp_reconcile_smart_errors(1, 115, 1, 1);
  EXPECT_EQ(mp_get(1, MP_SMART_ERRORS, 0), 7u);
  mp_set(2, MP_SMART_ERRORS, 0, 4);
  mp_set(2, MP_SMART_ERRORS, 1, 0);
  mp_reconcile_smart_errors(2, 103, 32, 1);
  EXPECT_EQ(mp_get(2, MP_SMART_ERRORS, 0), 0u);
}

TEST_F(MpUnit, FailureRecordAndItsLogPage) {
  mp_set(3, MP_SECTORS_READ, 0, 1234);
  std::vector<uint8_t> rec(ACL_RECORD_BYTES), page(ACL_PAGE_BYTES);
  build_acl_record(3, 0x17, rec.data());
  unsigned sum = 0;
  for (uint8_t c : rec) sum += c;
  EXPECT_EQ(sum % 256, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data())), "Torvex ACL; QRV");
  EXPECT_EQ(le(&rec[16], 4), 0xFFFFFFFFu);
  EXPECT_EQ(rec[82], 0x17);
  EXPECT_EQ(rec[104], 20);
  EXPECT_EQ(le(&rec[105], 2), 64u);
  EXPECT_EQ(le(&rec[1396 + 72], 8), 1234u);
  build_acl_page(rec.data(), page.data());
  EXPECT_EQ(be(&page[0], 4), 0x0F000900u);
  for (u32 i = 0; i < 9; ++i) {
    const uint8_t* q = &page[4 + 256 * i];
    EXPECT_EQ(be(q, 4), (i << 16) | 0x83FCu) << i;
  }
  EXPECT_EQ(memcmp(&page[8], rec.data(), 252), 0);
  EXPECT_EQ(memcmp(&page[4 + 256 * 8 + 4], &rec[252 * 8], ACL_RECORD_BYTES - 252 * 8), 0);
  EXPECT_EQ(page[4 + 256 * 8 + 4 + (ACL_RECORD_BYTES - 252 * 8)], 0);
}

}  // namespace
