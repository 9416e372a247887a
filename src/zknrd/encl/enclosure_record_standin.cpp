/*
 * Holds the box records in static storage and captures carrier flashes in one shared record that
 * the next call overwrites.
 */
#include "encl/enclosure_record_standin.h"

#include "encl/encl_services.h"
#include "kernel/vmk.h"

enclosure_record enclosure_records[ENCLOSURE_RECORDS];

void clear_enclosure_records(void) {
  vmk_Memset(enclosure_records, 0, sizeof enclosure_records);
  vmk_Memset(sas_enclosure, 0, sizeof sas_enclosure);
}

carrier_flash_record standin_carrier_flash;

u32 online_vesta_carrier_flash(u32 drive, const void* image, u32 length) {
  // Keeps the copy inside the record's buffer: 70000 bytes are stored and recorded as 61440.
  if (length > CARRIER_IMAGE_MAX) length = CARRIER_IMAGE_MAX;
  standin_carrier_flash.drive = drive;
  standin_carrier_flash.length = length;
  ++standin_carrier_flash.count;
  // Bytes past `length` stay from an earlier, longer image.
  vmk_Memcpy(standin_carrier_flash.image, image, length);
  return 1;
}
