// Version records, the banner and the compile options.
#pragma once

#include "kernel/types.h"

extern const char fw_version_string[];
void version_init(void);
void print_banner(void);
void print_compilation_options(void);
