/*
 * Records the latest flash request in one global record, over the one before, and touches no
 * carrier.
 */
#include "encl/carrier_flash_standin.h"

#include "kernel/vmk.h"

carrier_flash_record standin_carrier_flash;

u32 online_vesta_carrier_flash(u32 drive, const void* image, u32 length) {
  if (length > CARRIER_IMAGE_MAX) length = CARRIER_IMAGE_MAX;
  standin_carrier_flash.drive = drive;
  standin_carrier_flash.length = length;
  ++standin_carrier_flash.count;
  // After a shorter image, bytes past `length` are still the earlier image's.
  vmk_Memcpy(standin_carrier_flash.image, image, length);
  return 1;
}
