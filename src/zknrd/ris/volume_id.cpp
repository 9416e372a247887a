// Volume identifiers and default labels.
#include "ris/volume_id.h"

#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "core/drive_params.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_timer.h"
#include "hw/board/board.h"
#include "pal/pal.h"
#include "raid/raid.h"
#include "ris/ris.h"
#include "ris/ris_services.h"

namespace {

// Starting words when a serial number is too short to draw from.
constexpr u32 kCacheWordA = 0x12CAC7E0, kCacheWordB = 0xC0A1E5CE;
constexpr u32 kBoardWordC = 0x98B0A4D0, kBoardWordD = 0xBA5EBA11;

// One entry per step, used again from the start after 32 steps: step 40 rotates by entry 8.
constexpr u8 kRotation[32] = {7, 12, 17, 22, 5, 9,  14, 20, 4,  11, 16, 23, 4, 11, 16, 22,
                              17, 7, 5,  9,  14, 15, 21, 6, 10, 21, 16, 23, 1, 5,  6,  10};

constexpr u32 kDriveBytes = 32;  // message bytes the drives fill at most

// The mask keeps a rotation by 0 from shifting by 32, which is undefined for a 32-bit value.
u32 rotl(u32 v, u32 s) { return (v << s) | (v >> ((32 - s) & 31)); }
// A logical not, giving 1 for zero and 0 for anything else, unlike the bitwise complement that
// standard MD5 uses.
u32 lnot(u32 v) { return v == 0; }

// Two starting words from a 16-byte serial number, or the fixed pair: the
// serial must hold eight characters and no blank in its fifth.
void starting_words(const u8* serial, u32 fixed_hi, u32 fixed_lo, u32* hi, u32* lo) {
  // The serial number may fill all 16 bytes without a terminator. The words come from bytes 8-15
  // even when only eight characters are counted, so the source must always have 16 readable bytes.
  u32 length = 0;
  while (length < 16 && serial[length]) ++length;
  if (length >= 8 && serial[4] != ' ') {
    *hi = get_le32(serial + 12);
    *lo = get_le32(serial + 8);
  } else {
    *hi = fixed_hi;
    *lo = fixed_lo;
  }
}

// The highest digit comes first and no terminator is written: 0x1A2B in 4 digits gives "1A2B". The
// caller supplies the ending zero.
void put_hex(char* out, u32 value, u32 digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (u32 i = 0; i < digits; ++i) out[i] = kDigits[(value >> (4 * (digits - 1 - i))) & 0xF];
}

}  // namespace

// Works in place on the four words and does not add the starting values back at the end. With
// that, the logical not and a constant of 1 in each step, a library MD5 gives other results and
// cannot replace it.
void md5_hash(u32* a, u32* b, u32* c, u32* d, const u32* message, u16 steps) {
  for (u32 i = 0; i < steps; ++i) {
    u32 f, g;
    if (i < 16) {
      f = (*b & *c) | (lnot(*b) & *d);
      g = i;
    } else if (i < 32) {
      f = (*b & *d) | (lnot(*b) & *c);
      // Each group of 16 steps reads every message word once in its own order: step 16 takes word
      // 1, step 17 word 6; step 32 starts at word 5 and step 48 at word 0.
      g = (1 + 5 * i) % 16;
    } else if (i < 48) {
      f = *b ^ *c ^ *d;
      g = (5 + 3 * i) % 16;
    } else {
      f = (*b | lnot(*d)) ^ *c;
      g = (7 * i) % 16;
    }
    // The old fourth word is kept because the shift overwrites it before it becomes the new first
    // word.
    u32 t = *d;
    *d = *c;
    *c = *b;
    *b = *b + rotl(f + message[g] + *a + 1, kRotation[i % 32]);
    *a = t;
  }
}

void generate_page83_data(u8* destination, u32 signature) {
  u32 a, b, c, d;
  starting_words(cache_module_serial_number(), kCacheWordA, kCacheWordB, &a, &b);
  starting_words(board_serial_number, kBoardWordC, kBoardWordD, &c, &d);

  u8 message[64] = {};
  put_le32(message + 40, HAL_API_Timer_ReadLPTimer());
  u32 filled = 0;
  // Each present drive adds 8 bytes, three serial pairs and two temperatures, so four drives fill
  // the 32 bytes and later ones are not read. With fewer drives the rest stays zero. The limit is
  // tested only between drives, so the bytes per drive must divide it evenly.
  for (u32 drive = 0; drive < RIS_MAX_DRIVES && filled < kDriveBytes; ++drive) {
    if (!drive_present(drive)) continue;
    const drive_parms* f = drive_record(drive);
    for (u32 k = 0; k < 3; ++k) {
      // The start lies in 2-33, so a pair can reach byte 34 of the serial number field.
      u32 at = HAL_API_Timer_ReadLPTimer() % 32 + 2;
      message[filled++] = f->serial_number[at];
      message[filled++] = f->serial_number[at + 1];
    }
    message[filled++] = f->current_temp;
    message[filled++] = f->max_temp;
  }
  put_le32(message + 32, signature);
  put_le32(message + 36, HAL_API_Timer_ReadLPTimer());
  put_le32(message + 44, HAL_API_Timer_ReadLPTimer());
  for (u32 i = 0; i < 8; ++i) message[48 + i] = wwid_number[i];
  // The counter makes the message differ from the previous call's even if the other inputs repeat;
  // it wraps to 0 after 65535.
  u16 counter = local_nvram_id_counter();
  message[56] = static_cast<u8>(counter);
  message[57] = static_cast<u8>(counter >> 8);

  u32 words[16];
  for (u32 i = 0; i < 16; ++i) words[i] = get_le32(message + 4 * i);
  md5_hash(&a, &b, &c, &d, words, 64);

  // The leading 6 is the NAA type and the company's 24 bits follow, shifted by half a byte:
  // 0x5A4B52 gives 65 A4 B5 21, the last digit being the fixed 1.
  destination[0] = static_cast<u8>(0x60 | (VOLUME_ID_COMPANY >> 20));
  destination[1] = static_cast<u8>(VOLUME_ID_COMPANY >> 12);
  destination[2] = static_cast<u8>(VOLUME_ID_COMPANY >> 4);
  destination[3] = static_cast<u8>((VOLUME_ID_COMPANY & 0xF) << 4 | 0x1);
  destination[4] = 0x00;
  destination[5] = 0x1C;
  put_le32(destination + 6, a);
  put_le32(destination + 10, b);
  // Only the low half of the third word fits in the 16 bytes; the fourth affects the result only
  // through the hash steps.
  destination[14] = static_cast<u8>(c);
  destination[15] = static_cast<u8>(c >> 8);
  set_local_nvram_id_counter(static_cast<u16>(counter + 1));
}

// The label is zeroed first, so whatever follows the text is zero. A 10-character serial number
// gives 8 + 10 + 4 = 22 characters; one above 52 would run past the 64 bytes.
void generate_default_volume_label(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  if (!lu) return;
  char* label = lu->label;
  for (u32 i = 0; i < VOLUME_LABEL_BYTES; ++i) label[i] = 0;
  u32 at = 0;
  put_hex(label, global_ris->array_config.configuration_signature, 8);
  at = 8;
  for (u32 i = 0; i < sizeof board_serial_number && board_serial_number[i]; ++i)
    label[at++] = static_cast<char>(board_serial_number[i]);
  put_hex(label + at, HAL_API_Timer_ReadLPTimer() & 0xFFFF, 4);
}
