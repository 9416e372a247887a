// The board description without a machine: every board id of the table and
// ids outside it, the board's console lines, the order of its start-up
// calls, and the sensor table's answers while it is empty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "hw/board/board.h"
#include "hw/board/board_info.h"
#include "hw/board/sensor.h"
#include "pal/palmgr.h"
#include "project_marlow/board_callouts.h"
#include "support/firmware_unit.h"
#include "zkboard/board_catalogue.h"

namespace {

class BoardDescription : public zktest::FirmwareUnitTest {
 protected:
  void SetUp() override { start_kernel(zkplat::Clock::kJump); }
  std::vector<std::string> lines_since(uint64_t seq) {
    std::vector<std::string> out;
    for (auto& l : kernel_->klog().lines_since(seq)) out.push_back(l.text);
    return out;
  }
};

u32 id_of(const char* key) { return zkboard::find_board_key(key)->board_id(); }

struct BoardCase {
  const char* name;
  u32 board_id;
  const char* product;
  const phy_to_connector_map* map;
  u32 blade;
  u32 connectors;  // what the connector set-up finds
};

TEST_F(BoardDescription, EveryBoardIdGetsItsRowAndAnyOtherTheSwRaidRow) {
  const BoardCase cases[] = {
      {"sas", id_of("sas"), "Q59xr           ", &lsi_embedded_phy_to_connector_map, 0, 2},
      {"sas-blade", id_of("sas-blade"), "Q59xr           ", &lsi_blade_phy_to_connector_map, 1, 1},
      {"ahci", id_of("ahci"), "Q57xr           ", &pch_phy_to_connector_map, 0, 6},
      {"ahci-b", id_of("ahci-b"), "Q57xr           ", &pch_phy_to_connector_map, 0, 6},
      {"ahci-c", id_of("ahci-c"), "Q57xr           ", &pch_phy_to_connector_map, 0, 6},
      {"cache module", zkboard::cache_module_board().board_id(), "SW RAID         ", &empty_phy_to_connector_map, 0, 0},
      {"unknown", 0x12341EA7, "SW RAID         ", &empty_phy_to_connector_map, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t unknown_before = klog_count("Board ID unknown!!!");
    board_api_init(c.board_id);
    bool known = c.map != &empty_phy_to_connector_map;
    EXPECT_EQ(klog_count("Board ID unknown!!!") - unknown_before, known ? 0u : 1u);
    EXPECT_EQ(info.subsystem_id, c.board_id);
    EXPECT_EQ(std::string(board_vendor_id(), 8), "ZK      ");
    EXPECT_EQ(std::string(board_product_id(), 16), c.product);
    EXPECT_EQ(board_name(), board_product_id());
    EXPECT_EQ(board_get_phy_to_connector_map(), c.map->bytes);
    EXPECT_EQ(board_is_blade_mezz(), c.blade);
    EXPECT_EQ(board_is_dual_domain_capable(), 0u);
    EXPECT_EQ(board_get_max_da_devices(), 8u);
    EXPECT_EQ(board_get_min_sas_link_rate(), 8u);
    EXPECT_EQ(board_get_max_sas_link_rate(), 10u);
    EXPECT_EQ(board_is_embedded(), 1u);
    EXPECT_EQ(board_has_compatible_cache_module(), 1u);
    EXPECT_EQ(board_is_in_storage_blade() | board_has_mfc_nvram() | board_supports_encryption() |
                  board_supports_AVS() | board_supports_rtc_sram(),
              0u);
    EXPECT_EQ(board_has_valid_pu_image(), 1u);
    EXPECT_EQ(info.start, &start_marlow);
    EXPECT_EQ(board_api_is_initialized, 1u);
    // The connector tables come from the description's map.
    PAL_CO_BoardConnPortInit();
    EXPECT_EQ(PALMGR.OEIntConnCount, c.connectors);
    EXPECT_EQ(PALMGR.OEExtConnCount, 0);
  }
  board_set_state(0x5A5A);
  EXPECT_EQ(board_get_state(), 0x5A5Au);
  board_api_init(id_of("ahci"));
  EXPECT_EQ(board_get_state(), 0u) << "the record starts from zeros";
}

// A second domain makes the board dual-domain capable.
TEST_F(BoardDescription, ASecondDomainMakesTheBoardDualDomainCapable) {
  board_api_init(id_of("sas"));
  phy_to_connector_map two = lsi_embedded_phy_to_connector_map;
  two.bytes[1] = 1;
  info.phy_to_connector_map = two.bytes;
  EXPECT_EQ(board_is_dual_domain_capable(), 1u);
}

// The identifications carry no terminator: the lines print exactly their
// width, not the bytes that follow them in the record.
TEST_F(BoardDescription, InfoPrintsTheUnterminatedIdsToTheirWidth) {
  for (const char* key : {"ahci", "sas"}) {
    board_api_init(id_of(key));
    uint64_t seq = kernel_->klog().next_seq();
    EXPECT_EQ(cli_board_info(0, nullptr, nullptr), 0);
    char id[32];
    snprintf(id, sizeof id, "Subsystem ID:     0x%08X", id_of(key));
    std::string product = std::string("Product ID:       ") + (std::string(key) == "sas" ? "Q59xr" : "Q57xr") + "           ";
    EXPECT_EQ(lines_since(seq), (std::vector<std::string>{id, "Vendor ID:        ZK      ", product}));
  }
}

// Without a start operation the start command prints nothing and succeeds.
TEST_F(BoardDescription, TheFamilyWithoutATableTakesSwRaidAndStartsNothing) {
  board_info record{};
  board_api_init_unknown(&record);
  EXPECT_EQ(std::string(record.product_id, 16), "SW RAID         ");
  EXPECT_EQ(record.phy_to_connector_map, empty_phy_to_connector_map.bytes);
  EXPECT_EQ(record.start, nullptr);
  EXPECT_EQ(std::string(record.vendor_id, 8), std::string(8, '\0')) << "nothing else is filled";
  info = record;
  uint64_t seq = kernel_->klog().next_seq();
  EXPECT_EQ(cli_board_start(0, nullptr, nullptr), 0);
  EXPECT_TRUE(lines_since(seq).empty());
}

TEST_F(BoardDescription, InitRegistersTheBoardCommandsAndStoresThePlatformId) {
  board_api_init(id_of("ahci"));
  board_init(0x1234);
  EXPECT_EQ(info.platform_id, 0x34u);
  std::vector<std::string> commands;
  for (const cli_meta* m = cli_cmds; m; m = m->next)
    commands.push_back(std::string(m->group) + " " + m->subgroup + " " + m->name + ": " + m->help + " /" +
                       std::to_string(m->argument_count));
  EXPECT_EQ(commands, (std::vector<std::string>{"hw board info: Dump information about the board /0",
                                                "hw board start: Re-start the board layer /0"}));
}

TEST_F(BoardDescription, InitBeforeTheDescriptionIsFilledLocksUpWith227) {
  EXPECT_EQ(lockup_of([] { board_init(0); }), 227u);
  EXPECT_TRUE(klog_has("ASSERT: board_api_is_initialized, function=board_init"));
}

// ---------------------------------------------------------------------------
// The sensor table while nothing answers

TEST_F(BoardDescription, AnEmptySensorTableAnswersNothingFoundAndRefusesChanges) {
  const sensor_device_config none{};
  const u32 t[SENSOR_THRESHOLDS] = {1, 2, 3, 4, 5};
  EXPECT_EQ(sensor_register("x", 9, &none, 2, 0, t), SENSOR_NONE);
  EXPECT_TRUE(klog_has("ERROR: Unknown sensor type 0x9"));
  // A device that does not answer is refused without a word of the table.
  uint64_t seq = kernel_->klog().next_seq();
  EXPECT_EQ(sensor_register("x", SENSOR_TYPE_EMC1053_INT, &none, 2, 0, t), SENSOR_NONE);
  EXPECT_EQ(kernel_->klog().count("sensor", seq), 0u);
  EXPECT_EQ(sensor_count, 0u);

  EXPECT_EQ(sensor_lookup(SENSOR_CLASS_ANY, SENSOR_LOCATION_ANY, 0, 0), SENSOR_NONE);
  u32 reading = 77;
  EXPECT_EQ(sensor_preferred_read(0, 2, &reading), -1);
  EXPECT_EQ(reading, 0u);
  EXPECT_EQ(sensor_read(0, &reading), -1);
  EXPECT_STREQ(sensor_name(0), "");
  EXPECT_STREQ(sensor_name(SENSOR_NONE), "");
  EXPECT_EQ(sensor_dead_threshold(SENSOR_NONE) | sensor_caution_threshold(3) | sensor_failure_message_threshold(7) |
                sensor_warning_message_threshold(8) | sensor_max_continuous(0) | sensor_maximum(0) |
                sensor_last_reading(0) | sensor_flags(0) | sensor_loc(0) | sensor_class(0),
            0u);
  EXPECT_EQ(sensor_set_flags(0, 4), SENSOR_NONE);
  EXPECT_EQ(sensor_set_location(0, 1), SENSOR_NONE);
  EXPECT_EQ(sensor_set_thresholds(0, t), SENSOR_NONE);
}

}  // namespace
