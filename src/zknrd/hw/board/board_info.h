// The board description record, the phy-to-connector maps it points to,
// and the operations that fill and start it.
#pragma once

#include "kernel/types.h"

struct board_info;
using board_op = void (*)(board_info* record);

// One record, `info`, zeroed and filled once at start-up. The vendor and
// product identifications are blank-padded and carry no terminator.
struct board_info {
  u32 subsystem_id;  // the controller's PCI subsystem id (the board id)
  u32 platform_id;   // low 8 bits of the platform id
  char vendor_id[8];
  char product_id[16];
  board_op start;
  board_op init;
  const u8* phy_to_connector_map;
  u32 blade_mezz;
  u32 in_storage_blade;
  u32 embedded;
  u32 mfc_nvram;
  u32 compatible_cache_module;
  u32 state;
  u32 max_da_devices;
  u8 min_sas_link_rate;
  u8 max_sas_link_rate;
  u32 encryption;
  u32 avs;
  u32 rtc_sram;
  u32 (*valid_pu_image)(void);  // may be absent
};

extern board_info info;
extern u32 board_api_is_initialized;

// A phy-to-connector map (`phy_to_connector_map`, 100 bytes): byte 0 the
// connectors of the first domain (0-8), byte 1 those of the second
// (non-zero: dual-domain capable), eight two-character names at 2, two zero
// bytes at 18, eight u32 phy masks at 20 (bit n = controller phy n); the
// second domain's names at 52 and masks at 68. Empty name slots hold "??".
constexpr u32 PHY_MAP_SIZE = 100;
constexpr u32 PHY_MAP_CONNECTORS = 8;
constexpr u32 PHY_MAP_NAMES_1 = 2, PHY_MAP_MASKS_1 = 20, PHY_MAP_NAMES_2 = 52, PHY_MAP_MASKS_2 = 68;

struct phy_to_connector_map {
  u8 bytes[PHY_MAP_SIZE];
};
static_assert(sizeof(phy_to_connector_map) == PHY_MAP_SIZE);

// The four maps of the board table.
extern const phy_to_connector_map lsi_embedded_phy_to_connector_map;
extern const phy_to_connector_map lsi_blade_phy_to_connector_map;
extern const phy_to_connector_map pch_phy_to_connector_map;
extern const phy_to_connector_map empty_phy_to_connector_map;

// The board family's fill operation: the family's facts, then the product
// identification and map of the board id's row ("Board ID unknown!!!" and
// the "SW RAID" row for an id not in the table).
void board_api_init_marlow(board_info* record);
// The fill operation of a family without a table: the "SW RAID" product
// identification and the empty map, nothing else.
void board_api_init_unknown(board_info* record);
void board_init_marlow(board_info* record);
// Starts the cache module (its sensors at location 2, the preferred ones).
void start_marlow(board_info* record);

// The "hw board" console commands.
int cli_board_info(int count, char** words, int* lengths);
int cli_board_start(int count, char** words, int* lengths);
