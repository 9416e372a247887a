// Stand-in until erase and sanitize are built: no sanitize parameters are
// ever kept, so clearing a drive's only notes that it was asked for.
#include "pal/hot_plug_services.h"

u32 standin_sanitize_clears;

void erase_clear_sanitize_params(u32 drive) {
  if (drive < 32) standin_sanitize_clears |= 1u << drive;
}
