// The controller's subsystem information (controller command 0x66) as the
// scan reads it: the record, and its road through the firmware.
#include "bmic/bmic_sense_subsystem.h"
#include "hal_marlow/i2c.h"
#include "pal/pal.h"
#include "pal/palmgr.h"
#include "resource/logical_request.h"
#include "scan_fixture.h"
#include "scsi/emulation.h"

namespace {

using scantest::ScanTest;

u64 be64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

class SubsystemInfo : public ScanTest {
 protected:
  void SetUp() override {
    start();
    const u8 wwid[8] = {0x50, 0x01, 0x43, 0x80, 0x0A, 0x0B, 0x0C, 0x00};
    memcpy(wwid_number, wwid, 8);
    memcpy(local_nvram_contents + 333, "SERVER-SERIAL-01", 16);
    PALMGR.OEIntConnCount = 2;
    PALMGR.OEIntConn[0] = {0, 31, ('1' << 8) | 'I', 0x0F};
    PALMGR.OEIntConn[1] = {1, 31, ('2' << 8) | 'I', 0x00};
    PALMGR.OEExtConnCount = 1;
    PALMGR.OEExtConn[0] = {0, 31, ('1' << 8) | 'E', 0x10};
  }
};

TEST_F(SubsystemInfo, RecordHoldsTheSasAddressAndTheConnectors) {
  std::vector<u8> r(BMIC_SUBSYSTEM_INFO_LENGTH, 0xEE);
  build_subsystem_info(r.data());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[4]), 16), "SERVER-SERIAL-01");
  EXPECT_EQ(be64(&r[36]), 0x500143800A0B0C00ull);
  EXPECT_EQ(r[492], 2);
  EXPECT_EQ(r[493], 1);
  // Connector records: phy map (little-endian), name, first character first.
  EXPECT_EQ(r[496], 0x0F);
  EXPECT_EQ(r[504], '1');
  EXPECT_EQ(r[505], 'I');
  EXPECT_EQ(r[508 + 8], '2');
  EXPECT_EQ(r[592], 0x10);
  EXPECT_EQ(r[600], '1');
  EXPECT_EQ(r[601], 'E');
  EXPECT_EQ(r[704] | r[705] << 8 | r[706] << 16 | r[707] << 24, 1260);
  // SAS-address records: the controller's address plus the lowest phy, only
  // for connectors with phys.
  EXPECT_EQ(be64(&r[708]), 0x500143800A0B0C00ull);
  EXPECT_EQ(be64(&r[740]), 0u);
  EXPECT_EQ(be64(&r[964]), 0x500143800A0B0C04ull);
  EXPECT_EQ(r[100], 0);
  EXPECT_EQ(r[1259], 0);
}

// Captures what the handler sends and puts it in the host's buffer, as the
// host copy will.
std::vector<u8> g_sent;
u32 copy_to_host(logical_request* request, u64 address, u32 bytes, u32, u32, dma_completion_record*) {
  const u8* from = reinterpret_cast<const u8*>(address);
  g_sent.assign(from, from + bytes);
  const sg_descriptor& sg = request->sg[0];
  u64 phys = (static_cast<u64>(sg.address_high) << 32) | sg.address_low;
  memcpy(zkplat::Kernel::get().arena().ptr(phys), from, std::min(bytes, sg.count));
  return 0;
}

// The scan's request goes through the firmware's controller command table
// to the handler, which sends the 1120 bytes asked for.
TEST_F(SubsystemInfo, TheScansRequestReachesTheHandler) {
  scsi_host_copy = copy_to_host;
  fw_.forward_subsystem_info = true;
  ASSERT_EQ(update(), 0);
  EXPECT_EQ(g_sent.size(), 1120u);
  EXPECT_EQ(sas_ctlr_ids[0], 0x500143800A0B0C00ull);
  EXPECT_EQ(sas_target_ids[0][0], 0x000143800A0B0C00ull);
  EXPECT_EQ(table().ndevices, 1);
}

}  // namespace
