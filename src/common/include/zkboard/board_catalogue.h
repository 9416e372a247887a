// The board catalogue: every board the controller family knows, with the PCI
// identities the machine presents and the facts the board description needs.
// A board id is (PCI subsystem device id << 16) | PCI subsystem vendor id.
#pragma once

#include <cstdint>
#include <string_view>

namespace zkboard {

inline constexpr uint16_t kIntelVendorId = 0x8086;
// The maker's own PCI vendor id: SAS boards, the cache module and the
// subsystem vendor of every board.
inline constexpr uint16_t kMakerVendorId = 0x1EA7;
// Any board whose subsystem vendor is this counts as a SAS board too.
inline constexpr uint16_t kSasChipVendorId = 0x1000;

enum class BoardKind : uint8_t { Ahci, Sas, Cache };

struct Connector {
  char name[3];       // two characters, e.g. "1I"
  uint32_t phy_mask;  // controller phys behind the connector
};

struct BoardInfo {
  const char* key;          // short name used by the machine description
  BoardKind kind;
  uint16_t vendor, device;  // PCI ids of the function
  uint16_t ss_vendor, ss_device;
  uint8_t revision;
  const char* model;        // "Q57xr" or "Q59xr"; empty for the cache module
  bool blade_mezzanine;
  uint8_t phys;             // drive phys (ports) of the adapter
  uint8_t connector_count;
  Connector connectors[8];

  constexpr uint32_t board_id() const { return (static_cast<uint32_t>(ss_device) << 16) | ss_vendor; }
};

inline constexpr BoardInfo kBoards[] = {
    {"sas", BoardKind::Sas, kMakerVendorId, 0x0701, kMakerVendorId, 0x3301, 2, "Q59xr", false, 8, 2,
     {{"1I", 0x0F}, {"2I", 0xF0}}},
    {"sas-blade", BoardKind::Sas, kMakerVendorId, 0x0702, kMakerVendorId, 0x3302, 2, "Q59xr", true, 4, 1,
     {{"1I", 0x0F}}},
    {"ahci", BoardKind::Ahci, kIntelVendorId, 0x1c04, kMakerVendorId, 0x3311, 5, "Q57xr", false, 6, 6,
     {{"1I", 0x01}, {"2I", 0x02}, {"3I", 0x04}, {"4I", 0x08}, {"5I", 0x10}, {"6I", 0x20}}},
    {"ahci-b", BoardKind::Ahci, kIntelVendorId, 0x1d04, kMakerVendorId, 0x3312, 5, "Q57xr", false, 6, 6,
     {{"1I", 0x01}, {"2I", 0x02}, {"3I", 0x04}, {"4I", 0x08}, {"5I", 0x10}, {"6I", 0x20}}},
    {"ahci-c", BoardKind::Ahci, kIntelVendorId, 0x8c04, kMakerVendorId, 0x3313, 5, "Q57xr", false, 6, 6,
     {{"1I", 0x01}, {"2I", 0x02}, {"3I", 0x04}, {"4I", 0x08}, {"5I", 0x10}, {"6I", 0x20}}},
    {"cache", BoardKind::Cache, kMakerVendorId, 0x0710, kMakerVendorId, 0x3320, 1, "", false, 0, 0, {}},
};

// The AHCI match rows: the chipset's device ids, each tied to one AHCI
// board's subsystem pair. The last two chipset ids serve the same board.
struct AhciMatch {
  uint16_t device;
  uint16_t ss_device;
};
inline constexpr AhciMatch kAhciMatches[] = {
    {0x1c04, 0x3311}, {0x8c06, 0x3313}, {0x8c04, 0x3313}, {0x1d04, 0x3312}};

inline constexpr const BoardInfo* find_board(uint32_t board_id) {
  for (const auto& b : kBoards)
    if (b.board_id() == board_id) return &b;
  return nullptr;
}

inline constexpr const BoardInfo* find_board_key(std::string_view key) {
  for (const auto& b : kBoards)
    if (key == b.key) return &b;
  return nullptr;
}

inline constexpr const BoardInfo& cache_module_board() { return kBoards[5]; }

static_assert(find_board_key("cache")->kind == BoardKind::Cache);

}  // namespace zkboard
