// RAID level and volume state texts, and the strip and stripe checks of the
// configuration commands.
#include "raid/layout.h"
#include "raid/raid_api.h"
#include "ris/ris.h"

// Turns RAID level and volume state codes into fixed strings and checks strip sizes and parity
// stripe lengths. The functions keep no state and answer an unknown code with a fallback instead
// of reading past a table. In this array the position is the state code, so the order matters.
const char* const vol_state_ascii[] = {
    "OK",
    "FAILED",
    "UNUSED",
    "DEGRADED",
    "NEEDS_REBUILD",
    "REBUILDING",
    "WRONG_REPLACE",
    "LOOSE_CABLE",
    "OVERHEATING",
    "OVERHEATED",
    "EXPANDING",
    "NOT_AVAILABLE",
    "NEEDS_EXPAND",
    "SCSI_ID_CONFLICT",
    "EJECTED",
    "ERASING",
    "RESERVED",
    "NEEDS_PS_REBUILD",
    "RPI_ONGOING",
    "RPI_PENDING",
    "NEED_CRYPTO_KEY",
    "PLAINTEXT_LOCKOUT",
    "PLAINTEXT_MIGRATING",
    "CRYPTO_REKEYING",
    "CIPHERTEXT_LOCKOUT",
};
namespace {
constexpr u32 kVolStates = sizeof(vol_state_ascii) / sizeof(vol_state_ascii[0]);
// Stops the build when the number of texts and the last state code drift apart; it cannot notice
// two texts swapped.
static_assert(kVolStates == VOL_STATE_CIPHERTEXT_LOCKOUT + 1);
constexpr u32 kMaxParityStrip = 1024;
constexpr u32 kMaxSafeParityStripeBlocks = 8192;
constexpr u8 kNoParityCode = 128;
}  // namespace

// Code 24 gives the last text, 25 and above give INVALID.
const char* volume_state_ascii(u32 code) { return code < kVolStates ? vol_state_ascii[code] : "INVALID"; }

const char* raid_level_ascii(const logical_data* unit) {
  u8 ft = unit->fault_tolerance;
  switch (unit->data_dist_mode) {
    case DIST_STRIPED: {
      // Indexed by fault-tolerance code, hence the order 4 before 1.
      static const char* const kStriped[] = {"0", "4", "1", "5", "5+1", "6", "1-N"};
      return ft < 7 ? kStriped[ft] : "??";
    }
    case DIST_STRIPED_GROUPS:
      return ft == FT_RAID5 ? "50" : ft == FT_RAID6 ? "60" : ft == FT_RAID4 ? "40" : "??";
    case DIST_DIRECT:
      return ft == FT_RAID0 ? "0-D" : ft == FT_RAID1 ? "1-D" : "??";
    default:
      return "??";
  }
}

bool valid_distribution_factor(u16 distribution_factor, u8 fault_tolerance) {
  // A power of two has no bit in common with itself minus one: 128 & 127 is 0 and passes, 96 & 95
  // is 64 and is refused. Zero would pass that test, so it is ruled out first.
  if (distribution_factor == 0 || (distribution_factor & (distribution_factor - 1))) return false;
  bool parity = fault_tolerance == FT_RAID4 || fault_tolerance == FT_RAID5 || fault_tolerance == FT_RAID51;
  return !parity || distribution_factor <= kMaxParityStrip;
}

// Staged RAID 1 writes are cut to this size as well.
u32 max_safe_parity_stripe_blocks(void) { return kMaxSafeParityStripeBlocks; }

u32 parity_stripe_blocks(u8 code, u32 base, u8 a, u8 b, u16 distribution_factor) {
  switch (code) {
    case FT_RAID4:
    case FT_RAID5:
    case FT_RAID51:
    case FT_RAID6:
      // With a = 5, b = 1, a factor of 128 and base 0 this gives 512.
      return static_cast<u32>(a - b) * distribution_factor + base;
    case FT_RAID0:
    case FT_RAID1:
    case FT_NWAY:
    case kNoParityCode:
      return 0;
    default:
      return 0xFFFFFFFFu;
  }
}
