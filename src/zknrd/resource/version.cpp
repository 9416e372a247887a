// The firmware's version record, its banner and its version lines.
#include "resource/version.h"

#include "cli/uart.h"
#include "kernel/vmk.h"

// Keeps the version record in plain globals and prints it over the UART. version_init rebuilds the
// version text from the two revision numbers, and the pointer that other subsystems read refers to
// the same buffer, so it shows the new text at once. The banner prints its title and year and then
// runs print_versions, as the firmware and option-ROM listing does.
u8 fw_rev_major = 5;
u8 fw_rev_minor = 0;
u32 fw_build_num = 0;
// Holds the text from load on, so that readers before version_init see it.
char fw_version_string[8] = "5.00";
const char* const fw_rev_string = fw_version_string;
const char compile_date_string[] = "May 13 2015";
const char compile_time_string[] = "21:42:50";
const char fw_svn_version[] = "ToDo";
const char fw_bootblock_rev[] = "";
const char fw_hal_rev[] = "1.0.0.0";
u8 firmware_locked;

// The year starts at the date text's eighth character ("Mmm dd yyyy").
static_assert(sizeof compile_date_string > 8);
constexpr u32 kDateYearOffset = 7;

void version_init(void) {
  // The widest result, "255.255" from two u8 values, is seven characters long and fills the 8-byte
  // buffer exactly with its terminator.
  vmk_Snprintf(fw_version_string, sizeof fw_version_string, "%01u.%02u", static_cast<unsigned>(fw_rev_major),
               static_cast<unsigned>(fw_rev_minor));
}

void version_dump_init(void) {}

void print_versions(u32 flags) {
  if (!(flags & 1)) return;
  UART_Print("  Firmware version          = %s\n", fw_version_string);
  UART_Print("  Build number              = %u (standard build)\n", fw_build_num);
  UART_Print("  Subversion                = %s\n", fw_svn_version);
  UART_Print("  Bootblock version         = %s\n", fw_bootblock_rev);
  UART_Print("  HAL-PL version            = %s\n", fw_hal_rev);
  UART_Print("  Build date & time         = %s %s\n", compile_date_string, compile_time_string);
}

void print_banner(void) {
  UART_Print("\n\n***** ZK Corvane Controller Firmware *****\n");
  // For "May 13 2015" the offset of 7 skips the month and day and leaves "2015".
  UART_Print("Copyright (c) %s. All rights reserved.\n", compile_date_string + kDateYearOffset);
  print_versions(1);
  UART_Print("\n");
}

void print_fw_and_rom_info(void) { print_versions(3); }

void print_compilation_options(void) {}

u32 fw_active_image_flag(void) { return 0; }

// A plain flag, not a count: one unlock_firmware undoes any number of locks.
void lock_firmware(void) { firmware_locked = 1; }
void unlock_firmware(void) { firmware_locked = 0; }
u8 is_firmware_locked(void) { return firmware_locked; }
