// Stand-ins until the console's queue, stripe-lock and cache printers and its
// device printers are built: each prints nothing.
#include "cli/show_printers.h"

void show_pal_device_paths(void) {}
void cli_show_dev_path_detail(int, char**) {}
void cli_show_phy_info(void) {}
