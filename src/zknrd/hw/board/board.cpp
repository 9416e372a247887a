// The board description: which board of the family the firmware runs on,
// what it can do, how its connectors map to the controller's phys, and the
// "hw board" console commands.
#include "hw/board/board.h"

#include "cli/cli.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/hal_timer.h"
#include "hw/board/board_info.h"
#include "hw/board/cache_module.h"
#include "kernel/vmk.h"
#include "project_marlow/board_callouts.h"
#include "project_marlow/lockup.h"
#include "zkboard/board_catalogue.h"

// Keeps one global record that describes the board and answers the rest of the firmware from it.
// The connector maps are computed by the compiler from the board catalogue and checked there
// against names and masks written out by hand, so a catalogue change that alters a map stops the
// build. board_api_init clears the record and fills it from the row whose board id equals the
// subsystem id. board_init has to follow it, and board_start then runs the start operation held in
// the record. The queries read the record without a lock, so before the fill they see only zeros.
board_info info;
// Set as the last step of board_api_init, once the record is complete; board_init stops the
// firmware when it is still zero.
u32 board_api_is_initialized;
u8 board_serial_number[16];

namespace {

constexpr const char* kBoardFile = "hw/board/board";

// ---------------------------------------------------------------------------
// The connector maps, laid out from the board catalogue's connectors.

constexpr void put_name(phy_to_connector_map& m, u32 at, const char* name) {
  // The slots are two bytes apart, so the name's terminator is not copied; it would overwrite the
  // next slot.
  m.bytes[at] = static_cast<u8>(name[0]);
  m.bytes[at + 1] = static_cast<u8>(name[1]);
}

constexpr void put_mask(phy_to_connector_map& m, u32 at, u32 mask) {
  // Low byte first whatever the processor's order: the mask 0xF0 is stored as F0 00 00 00.
  for (u32 i = 0; i < 4; ++i) m.bytes[at + i] = static_cast<u8>(mask >> (8 * i));
}

constexpr phy_to_connector_map blank_map() {
  // The empty braces zero the counts, the masks and the gap at bytes 18 and 19, so only the names
  // need filling.
  phy_to_connector_map m{};
  for (u32 i = 0; i < PHY_MAP_CONNECTORS; ++i) {
    put_name(m, PHY_MAP_NAMES_1 + 2 * i, "??");
    put_name(m, PHY_MAP_NAMES_2 + 2 * i, "??");
  }
  return m;
}

// A board's own connectors all belong to the first domain.
constexpr phy_to_connector_map map_of(const char* key) {
  // The maps are constants, so this runs in the compiler, where following a null pointer is an
  // error: a key for which the catalogue gave null would stop the build.
  const zkboard::BoardInfo& b = *zkboard::find_board_key(key);
  phy_to_connector_map m = blank_map();
  // Byte 1, the second domain's count, stays zero, and board_is_dual_domain_capable therefore
  // answers 0 for these maps.
  m.bytes[0] = b.connector_count;
  for (u32 i = 0; i < b.connector_count && i < PHY_MAP_CONNECTORS; ++i) {
    put_name(m, PHY_MAP_NAMES_1 + 2 * i, b.connectors[i].name);
    put_mask(m, PHY_MAP_MASKS_1 + 4 * i, b.connectors[i].phy_mask);
  }
  return m;
}

// The slots of both domains get placeholder names and phys, but the two counts stay zero: a reader
// that goes by the counts finds no connector.
constexpr phy_to_connector_map empty_map() {
  phy_to_connector_map m = blank_map();
  const char* first[] = {"1?", "2?"};
  const char* second[] = {"3?", "4?", "5?", "6?"};
  for (u32 i = 0; i < 2; ++i) {
    put_name(m, PHY_MAP_NAMES_1 + 2 * i, first[i]);
    // Four phys each: i = 0 gives 0x0F (phys 0-3), i = 1 gives 0xF0 (phys 4-7).
    put_mask(m, PHY_MAP_MASKS_1 + 4 * i, 0x0Fu << (4 * i));
  }
  for (u32 i = 0; i < 4; ++i) {
    put_name(m, PHY_MAP_NAMES_2 + 2 * i, second[i]);
    // The second domain goes on where the first ends: i = 0 gives 0xF00 (phys 8-11), i = 3 gives
    // 0xF00000 (phys 20-23).
    put_mask(m, PHY_MAP_MASKS_2 + 4 * i, 0xF00u << (4 * i));
  }
  return m;
}

}  // namespace

// As constants of the compiler, the maps can be read by the assertions below, and their addresses
// can stand in the constexpr board table.
extern constexpr phy_to_connector_map lsi_embedded_phy_to_connector_map = map_of("sas");
extern constexpr phy_to_connector_map lsi_blade_phy_to_connector_map = map_of("sas-blade");
extern constexpr phy_to_connector_map pch_phy_to_connector_map = map_of("ahci");
extern constexpr phy_to_connector_map empty_phy_to_connector_map = empty_map();

namespace {

// The maps byte for byte.
constexpr bool name_is(const phy_to_connector_map& m, u32 at, const char* name) {
  return m.bytes[at] == name[0] && m.bytes[at + 1] == name[1];
}
constexpr u32 mask_at(const phy_to_connector_map& m, u32 at) {
  return get_le32(m.bytes + at);
}
// The domain holds exactly these connectors, "??" and no phys after them.
template <u32 N>
constexpr bool domain_is(const phy_to_connector_map& m, u32 names, u32 masks, const char* const (&n)[N],
                         const u32 (&p)[N]) {
  for (u32 i = 0; i < PHY_MAP_CONNECTORS; ++i) {
    // With N = 2, slots 0 and 1 are compared with the arrays, and slots 2 to 7 must be blank with
    // a zero mask.
    if (!name_is(m, names + 2 * i, i < N ? n[i] : "??")) return false;
    if (mask_at(m, masks + 4 * i) != (i < N ? p[i] : 0)) return false;
  }
  return true;
}
constexpr bool no_domain(const phy_to_connector_map& m, u32 names, u32 masks) {
  // An array cannot have zero elements, so an empty domain is described as one blank connector,
  // which is what the remaining slots must hold anyway.
  const char* const n[1] = {"??"};
  const u32 p[1] = {0};
  return domain_is(m, names, masks, n, p);
}
// Eight names of two bytes end at byte 17 and the masks begin at 20, which leaves these two bytes
// unused.
constexpr bool gap_clear(const phy_to_connector_map& m) { return m.bytes[18] == 0 && m.bytes[19] == 0; }

// The expected values are spelled out here and not taken from the catalogue; otherwise the
// assertions would compare the catalogue with itself.
constexpr const char* kEmbeddedNames[] = {"1I", "2I"};
constexpr u32 kEmbeddedMasks[] = {0x0F, 0xF0};
static_assert(lsi_embedded_phy_to_connector_map.bytes[0] == 2 && lsi_embedded_phy_to_connector_map.bytes[1] == 0);
static_assert(domain_is(lsi_embedded_phy_to_connector_map, PHY_MAP_NAMES_1, PHY_MAP_MASKS_1, kEmbeddedNames,
                        kEmbeddedMasks));
static_assert(no_domain(lsi_embedded_phy_to_connector_map, PHY_MAP_NAMES_2, PHY_MAP_MASKS_2));
static_assert(gap_clear(lsi_embedded_phy_to_connector_map));

constexpr const char* kBladeNames[] = {"1I"};
constexpr u32 kBladeMasks[] = {0x0F};
static_assert(lsi_blade_phy_to_connector_map.bytes[0] == 1 && lsi_blade_phy_to_connector_map.bytes[1] == 0);
static_assert(domain_is(lsi_blade_phy_to_connector_map, PHY_MAP_NAMES_1, PHY_MAP_MASKS_1, kBladeNames, kBladeMasks));
static_assert(no_domain(lsi_blade_phy_to_connector_map, PHY_MAP_NAMES_2, PHY_MAP_MASKS_2));
static_assert(gap_clear(lsi_blade_phy_to_connector_map));

constexpr const char* kPchNames[] = {"1I", "2I", "3I", "4I", "5I", "6I"};
// One phy for each connector: "3I" is slot 2 and has the mask 1 << 2 = 0x04.
constexpr u32 kPchMasks[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20};
static_assert(pch_phy_to_connector_map.bytes[0] == 6 && pch_phy_to_connector_map.bytes[1] == 0);
static_assert(domain_is(pch_phy_to_connector_map, PHY_MAP_NAMES_1, PHY_MAP_MASKS_1, kPchNames, kPchMasks));
static_assert(no_domain(pch_phy_to_connector_map, PHY_MAP_NAMES_2, PHY_MAP_MASKS_2));
static_assert(gap_clear(pch_phy_to_connector_map));

constexpr const char* kEmptyNames1[] = {"1?", "2?"};
constexpr u32 kEmptyMasks1[] = {0x0F, 0xF0};
constexpr const char* kEmptyNames2[] = {"3?", "4?", "5?", "6?"};
constexpr u32 kEmptyMasks2[] = {0xF00, 0xF000, 0xF0000, 0xF00000};
// Both counts must be zero here even though six slots carry names.
static_assert(empty_phy_to_connector_map.bytes[0] == 0 && empty_phy_to_connector_map.bytes[1] == 0);
static_assert(domain_is(empty_phy_to_connector_map, PHY_MAP_NAMES_1, PHY_MAP_MASKS_1, kEmptyNames1, kEmptyMasks1));
static_assert(domain_is(empty_phy_to_connector_map, PHY_MAP_NAMES_2, PHY_MAP_MASKS_2, kEmptyNames2, kEmptyMasks2));
static_assert(gap_clear(empty_phy_to_connector_map));

// ---------------------------------------------------------------------------
// The board table: the catalogue's five board ids in three kinds.

constexpr char kVendorId[] = "ZK      ";
constexpr char kSasProduct[] = "Q59xr           ";
constexpr char kAhciProduct[] = "Q57xr           ";
constexpr char kUnknownProduct[] = "SW RAID         ";
// The copies into the record take the width of the destination field, 8 or 16 bytes, so a shorter
// literal would be read past its end. The extra 1 is the terminator, which is never copied.
static_assert(sizeof kVendorId == 8 + 1 && sizeof kSasProduct == 16 + 1 && sizeof kAhciProduct == 16 + 1 &&
              sizeof kUnknownProduct == 16 + 1);

// Holds what differs between boards of the family; everything else is set alike for all of them in
// board_api_init_marlow.
struct board_row {
  u32 board_id;
  const char* product;
  const phy_to_connector_map* map;
  u32 blade_mezz;
};

// Takes the id from the catalogue, so that a board id is written down in one place only.
constexpr u32 id_of(const char* key) { return zkboard::find_board_key(key)->board_id(); }

constexpr board_row kBoardTable[] = {
    {id_of("sas"), kSasProduct, &lsi_embedded_phy_to_connector_map, 0},
    {id_of("sas-blade"), kSasProduct, &lsi_blade_phy_to_connector_map, 1},
    {id_of("ahci"), kAhciProduct, &pch_phy_to_connector_map, 0},
    {id_of("ahci-b"), kAhciProduct, &pch_phy_to_connector_map, 0},
    {id_of("ahci-c"), kAhciProduct, &pch_phy_to_connector_map, 0},
};

// Every drive-adapter board of the catalogue has its row, with the
// catalogue's model and blade fact.
constexpr bool table_matches_catalogue() {
  u32 boards = 0;
  for (const auto& b : zkboard::kBoards) {
    // Cache modules have no row and must stay out of the count that is compared with the table's
    // size at the end.
    if (b.kind == zkboard::BoardKind::Cache) continue;
    ++boards;
    bool found = false;
    for (const auto& r : kBoardTable) {
      // The search goes on after a match, so each row with this id has to agree with the
      // catalogue.
      if (r.board_id != b.board_id()) continue;
      found = true;
      const char* model = b.model;
      for (u32 i = 0; i < 16; ++i) {
        // At the model's terminator the pointer stops moving and yields blanks: a five-character
        // model is compared as those five characters and eleven blanks.
        char want = *model ? *model++ : ' ';
        if (r.product[i] != want) return false;
      }
      if (r.blade_mezz != (b.blade_mezzanine ? 1u : 0u)) return false;
    }
    if (!found) return false;
  }
  // The loop proves that each board has a row; the equal counts also rule out a surplus row, such
  // as one for an id the catalogue lacks.
  return boards == sizeof kBoardTable / sizeof kBoardTable[0];
}
static_assert(table_matches_catalogue());

// `product` must have at least 16 characters, since the full field width is copied and no
// terminator ends the copy.
void set_ids(board_info* r, const char* product) {
  vmk_Memcpy(r->vendor_id, kVendorId, sizeof r->vendor_id);
  vmk_Memcpy(r->product_id, product, sizeof r->product_id);
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up

void board_init_marlow(board_info*) {}

// The non-zero first argument lets kest_start mark the top-side sensor as preferred; the second is
// the location of the sensors.
void start_marlow(board_info*) { cache_module_start(1, 2); }

// As the fallback of board_api_init_marlow it replaces only these two fields. The vendor, the link
// rates, the device limit and the operations set before it stay, so an unknown board still starts
// its cache module.
void board_api_init_unknown(board_info* r) {
  vmk_Memcpy(r->product_id, kUnknownProduct, sizeof r->product_id);
  r->phy_to_connector_map = empty_phy_to_connector_map.bytes;
}

// The common facts come first because the matching row then overwrites some of them, the product
// and blade_mezz. Fields not set here, such as state, rtc_sram and valid_pu_image, rely on
// board_api_init having cleared the record.
void board_api_init_marlow(board_info* r) {
  set_ids(r, kUnknownProduct);
  r->blade_mezz = 0;
  r->in_storage_blade = 0;
  r->embedded = 1;
  r->mfc_nvram = 0;
  r->compatible_cache_module = 1;
  r->init = board_init_marlow;
  r->start = start_marlow;
  r->max_da_devices = 8;
  r->min_sas_link_rate = 8;   // 1.5 Gbit/s
  r->max_sas_link_rate = 10;  // 6 Gbit/s
  r->encryption = 0;
  r->avs = 0;
  for (const auto& row : kBoardTable) {
    if (row.board_id != r->subsystem_id) continue;
    vmk_Memcpy(r->product_id, row.product, sizeof r->product_id);
    r->phy_to_connector_map = row.map->bytes;
    r->blade_mezz = row.blade_mezz;
    // Returning on a match makes the code after the loop the path for an unknown id.
    return;
  }
  UART_Print("Board ID unknown!!!\n");
  board_api_init_unknown(r);
}

void board_api_init(u32 subsystem_id) {
  // The clearing gives the fields that the fill leaves alone a defined value; a null
  // valid_pu_image, for one, makes board_has_valid_pu_image answer 1.
  vmk_Memset(&info, 0, sizeof info);
  // Has to stand between the clearing, which would wipe it, and the fill, which looks up the row
  // by it.
  info.subsystem_id = subsystem_id;
  board_api_init_marlow(&info);
  board_api_is_initialized = 1;
}

void board_init(u32 platform_id) {
  if (!board_api_is_initialized) assert_failed_at("board_api_is_initialized", __func__, kBoardFile, __LINE__);
  // Only the low byte is kept: 0x1234 is stored as 0x34.
  info.platform_id = platform_id & 0xFF;
  if (info.init) info.init(&info);
  // Comes after the check above because the connector tables are built from the record's map,
  // which board_api_init sets.
  PAL_CO_BoardConnPortInit();
  cli_register("hw", "board", "start", cli_board_start, "Re-start the board layer", 0);
  cli_register("hw", "board", "info", cli_board_info, "Dump information about the board", 0);
}

void board_start(void) {
  // Without a fill the operation is null and nothing happens. The console can run this again;
  // sensors that already sit at their location are then skipped.
  if (info.start) info.start(&info);
}

int Timer_Init(void) {
  // A failure is printed and handed back to the caller; nothing is retried here.
  int rc = HAL_API_Timer_Init();
  if (rc != 0)
    UART_Print("Timer_Init failed ret=%u, tb_timer_freq=0x%llX\n", static_cast<u32>(rc),
               static_cast<unsigned long long>(tb_timer_freq));
  return rc;
}

// ---------------------------------------------------------------------------
// Queries

const char* board_vendor_id(void) { return info.vendor_id; }
// Points into the live record, with no terminator after the 16 characters, so a reader must bound
// its own length.
const char* board_product_id(void) { return info.product_id; }
const char* board_name(void) { return info.product_id; }
u32 board_get_max_da_devices(void) { return info.max_da_devices; }
u32 board_get_min_sas_link_rate(void) { return info.min_sas_link_rate; }
u32 board_get_max_sas_link_rate(void) { return info.max_sas_link_rate; }
u32 board_is_blade_mezz(void) { return info.blade_mezz; }
u32 board_is_in_storage_blade(void) { return info.in_storage_blade; }
u32 board_is_embedded(void) { return info.embedded; }
u32 board_has_compatible_cache_module(void) { return info.compatible_cache_module; }
u32 board_has_mfc_nvram(void) { return info.mfc_nvram; }
u32 board_supports_encryption(void) { return info.encryption; }
u32 board_supports_AVS(void) { return info.avs; }
u32 board_supports_rtc_sram(void) { return info.rtc_sram; }
// Byte 1 of the map counts the second domain's connectors. A null map, as before the fill, gives
// 0, and so does the empty map in spite of its named slots.
u32 board_is_dual_domain_capable(void) {
  return info.phy_to_connector_map && info.phy_to_connector_map[1] ? 1 : 0;
}
const u8* board_get_phy_to_connector_map(void) { return info.phy_to_connector_map; }
u32 board_get_state(void) { return info.state; }
void board_set_state(u32 state) { info.state = state; }
u32 board_has_valid_pu_image(void) { return info.valid_pu_image ? info.valid_pu_image() : 1; }

void led_lockup(u32) {}

// ---------------------------------------------------------------------------
// Console

int cli_board_info(int, char**, int*) {
  // The identifications are not terminated: their width bounds them.
  UART_Print("Subsystem ID:     0x%08X\n", info.subsystem_id);
  UART_Print("Vendor ID:        %8.8s\n", info.vendor_id);
  UART_Print("Product ID:       %16.16s\n", info.product_id);
  return 0;
}

int cli_board_start(int, char**, int*) {
  board_start();
  return 0;
}
