// The SAS transport functions and the SAS addresses the scan gathers for
// them.
#include "scan_fixture.h"

namespace {

using scantest::controller_lun;
using scantest::Lun;
using scantest::ScanTest;
using scantest::Seen;
using scantest::volume_lun;

constexpr u64 kTopByteCleared = 0x00FFFFFFFFFFFFFFull;

Lun with_byte3(u8 b3) { return {0, 0, 0, b3, 0, 0, 9, 1}; }

class SasAddresses : public ScanTest {};

TEST_F(SasAddresses, GatheredAtTheScanAndServedToTheTransportClass) {
  start();
  fw_.controller_sas = 0x5001438011112222ull;
  fw_.extended = {{with_byte3(3), 0x5000C50033334444ull, 7}, {with_byte3(4), 0x5000C50055556666ull, 0}};
  add_volume(0);
  fw_.clear_seen();
  ASSERT_EQ(update(), 0);

  auto seen = fw_.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].cdb[0], 0xC3);
  EXPECT_EQ(seen[0].cdb[1], 2);
  EXPECT_EQ((seen[0].cdb[6] << 24) | (seen[0].cdb[7] << 16) | (seen[0].cdb[8] << 8) | seen[0].cdb[9], 12320);
  EXPECT_EQ(seen[1].cdb[0], 0x26);
  EXPECT_EQ(seen[1].cdb[6], 0x66);
  EXPECT_EQ((seen[1].cdb[7] << 8) | seen[1].cdb[8], 1120);
  EXPECT_TRUE(klog_has("zknrd: zknrd_do_report_ext_phys_luns: buf contains 8-byte SAS WWID identifiers."));

  EXPECT_EQ(sas_target_ids[0][3], 0x5000C50033334444ull);
  EXPECT_EQ(sas_target_ids[0][4], 0u);  // not a device of type 7
  EXPECT_EQ(sas_ctlr_ids[0], 0x5001438011112222ull);
  EXPECT_EQ(sas_target_ids[0][0], 0x5001438011112222ull & kTopByteCleared);

  u64 address = 0;
  EXPECT_EQ(zknrd_get_initiator_sas_identifier(shost(), &address), SUCCESS);
  EXPECT_EQ(address, 0x5001438011112222ull);
  // The transport class asked for the target of each device it added.
  scsi_device* volume0 = scsi_device_lookup(shost(), 0, 0, 0);
  ASSERT_NE(volume0, nullptr);
  EXPECT_EQ(kernel().scsi().target_sas_address(volume0), 0x5001438011112222ull & kTopByteCleared);
  EXPECT_EQ(zknrd_get_target_sas_identifier(volume0->starget, &address), SUCCESS);
  scsi_device_put(volume0);
}

TEST_F(SasAddresses, AnIllegitimateControllerAddressGivesTheDefault) {
  start();
  for (u64 bad : {0ull, ~0ull}) {
    fw_.controller_sas = bad;
    ASSERT_EQ(update(), 0);
    EXPECT_EQ(sas_ctlr_ids[0], ZKNRD_DEFAULT_SAS_WWID) << bad;
    EXPECT_EQ(sas_target_ids[0][0], ZKNRD_DEFAULT_SAS_WWID & kTopByteCleared) << bad;
  }
  EXPECT_EQ(ZKNRD_DEFAULT_SAS_WWID >> 60, 5u);
  EXPECT_EQ(ZKNRD_DEFAULT_SAS_WWID & 0xFFFFFFFFFull, 0x101010101ull);
  EXPECT_EQ(klog_count("<4>zknrd: zknrd_verify_sas_wwid: controller did not provide legitimate SAS WWID. Using "
                       "default ID 0x5025a4b101010101."),
            2u);
}

// A target number the table has no place for ends the gathering, and the
// scan, before the controller is asked.
TEST_F(SasAddresses, ATargetOfSixteenEndsTheScan) {
  start();
  fw_.extended = {{with_byte3(16), 0x5000C50033334444ull, 7}};
  add_volume(0);
  fw_.clear_seen();
  EXPECT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("<3>zknrd0: set_sas_info: sas target 16 exceeds max paths=16"));
  EXPECT_EQ(fw_.count([](const Seen& s) { return s.cdb[0] == 0x26; }), 0u);
  EXPECT_EQ(table().ndevices, 0);
}

// A report claiming more entries than the limit, and more than its buffer
// holds, is read no further than both.
TEST_F(SasAddresses, AnOverlongReportIsCut) {
  start();
  fw_.extended = {{with_byte3(2), 0x5000C50077778888ull, 7}};
  fw_.extended_length = 2000 * 24;
  fw_.extended_format = 1;
  ASSERT_EQ(update(), 0);
  EXPECT_TRUE(klog_has("zknrd: zknrd_do_report_ext_phys_luns: buf contains 16-byte phys node identifiers."));
  EXPECT_TRUE(klog_has("<3>zknrd0: set_sas_info: 2000 physical LUNs exceed the limit of 1024; 976 ignored."));
  EXPECT_EQ(sas_target_ids[0][2], 0x5000C50077778888ull);
  EXPECT_NE(entry(controller_lun()), nullptr);
}

// Queries the driver cannot answer: a host without an adapter record, a
// target with no host above it, a target the table has no place for.
TEST_F(SasAddresses, QueriesWithoutAnAnswer) {
  start();
  alignas(Scsi_Host) unsigned char storage[sizeof(Scsi_Host) + sizeof(void*)] = {};
  auto* orphan = reinterpret_cast<Scsi_Host*>(storage);
  orphan->host_no = 7;
  u64 address = 0x1234;
  EXPECT_EQ(zknrd_get_initiator_sas_identifier(orphan, &address), -EINVAL);
  EXPECT_TRUE(klog_has("<6>zknrd: zknrd_get_sas_initiator_identifier: No controller info pointer for host_no 7"));

  scsi_target loose{};
  EXPECT_EQ(zknrd_get_target_sas_identifier(&loose, &address), -EINVAL);
  EXPECT_TRUE(klog_has("<6>zknrd: zknrd_get_sas_target_identifier: No controller info pointer for target."));

  scsi_target far{};
  far.dev.parent = &shost()->shost_gendev;
  far.id = 16;
  EXPECT_EQ(zknrd_get_target_sas_identifier(&far, &address), -EINVAL);
  far.id = 15;
  EXPECT_EQ(zknrd_get_target_sas_identifier(&far, &address), SUCCESS);
  EXPECT_EQ(address, sas_target_ids[0][15]);

  // The operations that do nothing report success.
  EXPECT_EQ(zknrd_transport_functions.get_linkerrors(nullptr), 0);
  EXPECT_EQ(zknrd_transport_functions.phy_reset(nullptr, 1), 0);
  EXPECT_EQ(zknrd_transport_functions.get_bay_identifier(nullptr), 0);
  EXPECT_EQ(zknrd_transport_functions.get_enclosure_identifier(nullptr, &address), 0);
}

}  // namespace
