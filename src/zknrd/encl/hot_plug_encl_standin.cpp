// Stand-in until enclosure services are built: the I2C backplane's and
// SGPIO's drive-present maps are counted.
#include "pal/hot_plug_services.h"

u32 standin_i2c_presentmap_updates;
u32 standin_sgpio_presentmap_updates;

void i2c_update_enclosure_drive_presentmap(u32, u32) { ++standin_i2c_presentmap_updates; }
void sgpio_update_enclosure_drive_presentmap(u32, u32) { ++standin_sgpio_presentmap_updates; }
