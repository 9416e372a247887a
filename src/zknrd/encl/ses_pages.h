// SES page transport and expander phy discovery: the diagnostic pages of
// an enclosure processor, the page set an IO module keeps, and the
// expanders' per-phy data read by SMP DISCOVER. Each operation waits for
// its command; none may be called with the global lock held.
#pragma once

#include "kernel/types.h"

struct ses_page_set;

// A page's length (bytes 2-3 of its header; 0 when it cannot be read) and
// the page itself. Each returns the driver status (above 3: failed; an
// adapter error 0x22 counts as status 0).
u32 ses_page_length(u32 page, u32 device, u32* length);
u32 ses_received_diags_page(u32 page, u32 device, u8* buffer, u32 length);
// SEND DIAGNOSTIC of `length` bytes with CDB byte 1 = cdb1 (0x10, page
// format). Waiting, the driver status (use_led_request: on the reserved LED
// request); not waiting, 0 (the completion frees the records).
u32 ses_send_diags_page(u8 cdb1, u32 device, u8* buffer, u32 length, u32 wait, u32 use_led_request);
// Reads the configuration, status and additional element status pages of
// the device into the set: 0 to 3, or the failing status (the buffers read
// so far stay in the set). A configuration page whose type headers, or a
// status page whose elements, run past the page read fails with 4.
u32 get_ses_config_pages(u32 box, u32 device, ses_page_set* set);
// Frees every buffer of the set and clears it.
void free_ses_config_pages(ses_page_set* set);
// The type descriptor headers of the set's configuration page (4 bytes
// each: type, possible elements, subenclosure, text length): false when
// they do not lie wholly in the page.
bool ses_type_headers(const ses_page_set& set, const u8** headers, u32* count);
// The page offset just past the last element the headers name (0 without
// headers), and the offset of the first individual element of a type (0
// when the type is not listed; *possible its element count).
u32 ses_elements_end(const ses_page_set& set);
u32 ses_first_element_of_type(const ses_page_set& set, u8 type, u32* possible);
// Refreshes the per-phy data of one expander (device 29 or below) or of
// every expander (above 29) by SMP REPORT GENERAL and DISCOVER.
void GetExpanderDiscoverParams(u32 device);
// Prints the firmware versions of the enclosure's components (page 0x07).
void ses_get_psoc_firmware_versions(u32 sep);
