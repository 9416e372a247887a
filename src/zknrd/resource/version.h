// Version records, the banner and the compile options.
#pragma once

#include "kernel/types.h"

extern u8 fw_rev_major;   // 5
extern u8 fw_rev_minor;   // 0
extern u32 fw_build_num;  // 0
// "%01u.%02u" of the two revisions ("5.00"), set by version_init.
extern char fw_version_string[8];
// The same text under the name other subsystems read.
extern const char* const fw_rev_string;
extern const char compile_date_string[];  // "May 13 2015"
extern const char compile_time_string[];  // "21:42:50"
extern const char fw_svn_version[];
extern const char fw_bootblock_rev[];
extern const char fw_hal_rev[];
extern u8 firmware_locked;

void version_init(void);
void version_dump_init(void);
// Bit 0: firmware, build, revision-control, boot-block and hardware-layer
// versions and the build date; other bits add nothing.
void print_versions(u32 flags);
// The start-up banner: title, notice with the build year, versions.
void print_banner(void);
// The console's "show" of firmware and option-ROM versions.
void print_fw_and_rom_info(void);
void print_compilation_options(void);
// The flash image this firmware runs from: always the first.
[[nodiscard]] u32 fw_active_image_flag(void);

void lock_firmware(void);
void unlock_firmware(void);
[[nodiscard]] u8 is_firmware_locked(void);
