// Enclosure services.
#pragma once

void encl_init(void);
