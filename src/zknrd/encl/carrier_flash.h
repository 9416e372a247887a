// The drive carriers' firmware update: the carrier's microcontroller is put
// into its bootloader with a 9-character key and fed an Intel HEX image
// record by record through register 58.
//
// The image is text: "Vesta Carrier   Image Rev=" at 0, the image version
// as two hexadecimal digits at 28-29, and from offset 40 on HEX records
// (":" LL AAAA TT data CC). The record at address 0x1800 with type 00 is the
// first one sent, the record with type FF the last. The image may come
// from the host: every read of it is bounded by its length.
//
// Runs in a firmware task without the global lock (it waits on the carrier
// and sleeps between steps); a flash for the host runs with host I/O
// quiesced and background work suspended.
#pragma once

#include "kernel/types.h"

// The largest image the host may send.
constexpr u32 CARRIER_IMAGE_MAX = 61440;
constexpr u32 CARRIER_IMAGE_HEADER = 40;
// Data bytes of one record that fit the carrier's 32-byte record buffer.
constexpr u32 CARRIER_RECORD_MAX_DATA = 27;
constexpr u8 VC_FLASH_DATA_REG = 58;
constexpr u8 VC_FLASH_ACK = 0xAA;
extern const char vc_bootloader_key[10];    // "KV4_LDRMX"
extern const char vc_image_signature[27];   // "Vesta Carrier   Image Rev="

// Flashes the carrier on an I2C handle with the image (`length` bytes;
// null: the firmware's own image, if any). Without `force` a carrier whose
// firmware is as new as the image is left alone. 1 when the carrier runs
// new or current firmware, 0 on failure or for a carrier of a type it has
// no image for.
u32 vesta_carrier_flash(u32 handle, const u8* image, u32 length, u32 force);
// Flashes the carrier of a drive that stays in service and reads its
// firmware and bootloader versions back into the drive's record: 1, or 0
// on failure. At most CARRIER_IMAGE_MAX bytes of the image are used.
u32 online_vesta_carrier_flash(u32 drive, const void* image, u32 length);
