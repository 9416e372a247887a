// Stand-in until the version records are built: the version text only.
#include "resource/version.h"

const char fw_version_string[] = "5.00";
void version_init(void) {}
void print_banner(void) {}
void print_compilation_options(void) {}
