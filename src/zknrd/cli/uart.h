// Console print and the console log ring.
//
// Every line of firmware text goes through UART_Print: it is built in a
// 256-byte line (a time prefix at the start of each line once the software
// clock is set), appended to the console log ring `sob` and to the black
// box's start-of-boot store, and handed to the host log routine, which copies
// it to the kernel log only while `raidstack_sob_logging` is 1. A muted
// console still fills the ring and the black box.
//
// The ring keeps what its readers have not taken: a writer only overwrites
// bytes every reader has consumed, and cuts a message that would not fit.
#pragma once

#include "kernel/types.h"

// ---------------------------------------------------------------------------
// Console state (all 0 at load unless said otherwise)

extern u32 mute_uart;           // 1: lines are not handed to the host log
extern u32 bypass_mute_option;  // 1: lines reach the host log even when muted
extern u32 uart_line_start;     // 1: the last text printed ended a line
extern u8 no_rtc;               // 1: time prefixes switched off
extern u32 uart_delay;          // set by "uart delay", at most UART_MAX_DELAY
// Serial-output logging: console lines go to the kernel log while it is 1.
extern u32 raidstack_sob_logging;

constexpr u32 UART_LINE_SIZE = 256;  // the line buffer; a line keeps at most 255 characters
constexpr u32 UART_PREFIX_MAX = 20;  // at most this much of the time prefix is used
constexpr u32 UART_MAX_DELAY = 1000;

// The message counters, since load; each stops at 255. The record is also
// answered to the host as three bytes in this order.
struct sob_message_counters {
  u8 alerts;
  u8 errors;
  u8 warnings;
};
static_assert(sizeof(sob_message_counters) == 3);
extern sob_message_counters counts;

// ---------------------------------------------------------------------------
// The print routines. Each returns the length of the line it produced.

int UART_Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "ERROR: ", "ALERT: ", "WARNING: ", "INFO: " and the message; the first
// three count their lines.
int sob_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_alert(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int sob_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "FAILED: " when failed is non-zero, else "PASSED: ".
int sob_passfail(int failed, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Copies the counters; 0, or 1 for a null record.
int get_sob_message_counters(sob_message_counters* record);

void UART_mute(void);
void UART_unmute(void);
u32 UART_mute_status(void);
void UART_disable_timestamps(void);
void UART_enable_timestamps(void);
int UART_timestamps_enabled(void);

// Writes the time prefix "[MM/DD hh:mm:ss] " (empty while the clock is not
// set) into buffer as a terminated text of at most size bytes, the zero
// included; returns the length written without the zero.
u32 generate_timestamp(char* buffer, u32 size);

// The console command "uart". The console parser calls it with the word count
// less one and the words after "uart": for "uart delay 5", argc 2 and argv
// {"delay", "5"}. Words are zero-terminated; argv may be null when argc is 0.
// Words: mute, unmute, toggle, status, delay [n], counters.
void UART_command_handler(int argc, char* argv[]);

// ---------------------------------------------------------------------------
// The multi-reader byte ring.

struct ob_reader {
  u32 read_offset;  // ring offset of the reader's next byte
  u32 consumed;     // bytes this reader has taken, compared with total_written
  u8 crlf;          // 1: each line feed is delivered as carriage return and line feed
};

struct ob_buffer {
  u8 valid;              // the ring is set up
  u8 enabled;            // writes are accepted
  u8 overwrite_allowed;  // old data may be discarded to make room
  u32 start;             // ring offset of the oldest byte held
  u32 write_offset;      // ring offset of the next byte to write
  u32 used;              // bytes held
  u32 size;              // ring size in bytes
  u32 total_written;     // bytes ever written (modulo 2^32)
  u32 reader_count;      // entries in readers
  u8* buffer;
  ob_reader* readers;
};

constexpr u32 SOB_SIZE = 163840;
constexpr u32 SOB_READERS = 1;
extern u8 sob_buffer[SOB_SIZE];
extern ob_reader sob_consumers[SOB_READERS];
extern ob_buffer sob;  // the console log; its one reader is the event notifier

void ob_put_data(ob_buffer* ring, u32 length, const void* bytes);
// Bytes the reader has not taken yet.
u32 ob_data_available(const ob_buffer* ring, u32 reader);
// Delivers at most one line (up to size bytes) of the reader's unread text
// into buffer, without a terminating zero; returns the bytes written.
u32 ob_consume_message(ob_buffer* ring, u32 reader, char* buffer, u32 size);

// The same on `sob`, under the global lock. sob_put_data also hands the
// bytes to the black box; it does not reach the host log.
void sob_put_data(u32 length, const void* bytes);
u32 sob_data_available(u32 reader);
u32 sob_consume_message(u32 reader, char* buffer, u32 size);
// Prints what the ring holds (the console's "show" of the log).
void sob_replay(void);
void sob_enable(void);
void sob_disable(void);
u32 sob_enabled_status(void);
void sob_init(void);

// ---------------------------------------------------------------------------
// Drive-failure printing.

// Prints " KCQ=%1X:%02X:%02X\n" with the low 8 bits of each value.
void printScsiKCQ(u32 key, u32 code, u32 qualifier);

// What printPhysReqFailure shows of a failed physical request.
struct phys_req_failure {
  const void* request;  // the request's address
  u8 opcode;            // CDB byte 0
  u8 PLErr;
  u8 iop_error;
  u8 iop_scsi_status;
};
// Prints "Fatal PR=0x%08x D%03u Op=%02x PLErr=%02x IopErr=%02x S=%02x" with
// the low 32 bits of the request's address, the drive, the opcode and the three status
// bytes; no line end (printScsiKCQ or a line feed follows).
void printPhysReqFailure(const phys_req_failure* failure, u32 drive);

// Code-to-text decoders; each returns the empty text.
const char* decodeIopScsiStatus(u32 code);
const char* decodeIopError(u32 code);
const char* decodeScsiSenseKey(u32 code);
const char* decodeScsiSenseCode(u32 code);
const char* decodeScsiOpcode(u32 code);
const char* decodeDriveFailureReason(u32 code);
const char* decodePalEventType(u32 code);

// Do nothing.
void printDecodedDriveModel(u32 drive);
void printTimestamp(void);
void UART_Flush(void);

// ---------------------------------------------------------------------------
// The console's vendor pass-through call-out: hands a console line to the
// console (cli_pass_through_vendor) and returns its result: 0 accepted,
// 1 no text, 2 a previous line is still being fed.
int HAL_CO_CLI_PassThrough(char* text);
int cli_pass_through_vendor(char* text);
