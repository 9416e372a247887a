// The text console's commands: the run-time list other subsystems register
// commands in, the parser that runs a line, and the small languages every
// command shares (numbers and named globals, on/off keywords).
//
// Handlers take (word count, word pointers, word lengths) and print only
// through UART_Print. The parser runs without the global lock (with it in
// timer and lockup context); commands take it where they touch shared state.
#pragma once

#include "kernel/types.h"

// A registered command's handler gets the words after its name.
using cli_handler = int (*)(int count, char** words, int* lengths);

// One registered command; from general memory, never freed.
struct cli_meta {
  cli_meta* next;        // next in cli_cmds
  const char* group;     // the first word it belongs to ("hw", "bkgnd", ...)
  const char* subgroup;  // null, or the word between the group and the name
  const char* name;
  cli_handler handler;   // its result is ignored
  const char* help;
  u32 argument_count;    // the exact number of words after the name
};

extern cli_meta* cli_cmds;  // newest first

// On a failed allocation prints "Failed allocating cli meta struct for %s\n"
// and registers nothing.
void cli_register(const char* group, const char* subgroup, const char* name, cli_handler handler, const char* help,
                  u32 arguments);
// Runs a registered command of the group; words are those after the group.
void cli_handle_cmd(const char* group, int count, char** words, int* lengths);

// 1, after saying so, when the firmware is locked up or the running line was
// forced (timer or lockup context): commands that wait, allocate or send I/O
// then do nothing. Else 0.
u32 cli_check_invalid_mode(void);

// Splits the line (length characters, then a NUL) into at most 32 words in
// place and runs the command its first word names.
void cli_parse_command(char* line, u32 length);

constexpr u32 CLI_MAX_WORDS = 32;

// Numbers as the console reads them (the text already lowered): decimal,
// hexadecimal (0x prefix, h suffix, or beginning with a-f), named globals,
// &name for a global's address, rand and rand%N. What cannot be read is 0,
// after a message; so is a text with no digit ("", "0x", "h") and one with
// anything after a closing "h".
u64 aton(char* text);
// Plain hexadecimal, with the same refusals.
u64 atoh(char* text);
// Set once a number of the running line could not be read (after its
// message it counts as 0) or was wider than its field; cleared when the
// parser takes the next line. A command that changes state reads all its
// numbers first and, while this is set, refuses: it prints its usage and
// changes nothing.
extern u8 cli_number_refused;
// aton and atoh for a field that holds at most `max`: a larger value is
// refused (its message printed, cli_number_refused set) and gives 0.
u64 aton_max(char* text, u64 max);
u64 atoh_max(char* text, u64 max);
// A command form takes at most `most` words, its own included. A line with
// more is refused before anything runs: the first word not taken is named
// ("(unexpected word '%s')") and true returned; the caller prints the form's
// usage and changes nothing.
bool cli_more_words_than(int count, char** words, int most);
// Names a word the line's form does not take (one in an optional place that
// is not what the place takes).
void cli_word_not_taken(const char* word);
// The value of the keyword ("on" 1, "off" 0, "byte" 1, ...); 255 for none.
u32 cli_arg_to_keyword_num(const char* word);
const char* task_state_ascii(u32 state);

// Firmware variables expressions may read and "set" may write.
struct cli_global_variable {
  const char* name;
  void* address;
  u32 size;  // 1, 2, 4 or 8
};
constexpr u32 CLI_GLOBAL_VARIABLES = 36;
extern const cli_global_variable global_variables[CLI_GLOBAL_VARIABLES];

// Firmware objects by name; `indirect` when the variable holds a pointer to
// the object.
struct cli_global_pointer {
  const char* name;
  void* address;
  u32 size;
  u32 indirect;
  u8 reserved[8];
};
constexpr u32 CLI_GLOBAL_POINTERS = 10;
extern const cli_global_pointer global_pointers[CLI_GLOBAL_POINTERS];

extern u64 cli_calc_result;  // the last "calc" result, the global "result"
extern u64 cli_scratch_variable_0;
extern u64 cli_scratch_variable_1;

// The parser's own commands.
void cli_calc(int count, char** words, int* lengths);
void cli_mem_dump(int count, char** words, int* lengths);
void cli_host_mem_dump(int count, char** words, int* lengths);
