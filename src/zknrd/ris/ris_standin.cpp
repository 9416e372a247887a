// Stand-in until the configuration image is built: no image is loaded.
#include "ris/ris.h"

ris_image* global_ris;
