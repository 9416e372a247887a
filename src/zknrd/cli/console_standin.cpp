// Stand-in until the text console is built: a line the host hands to the
// console through its proc entry runs at once, on the writer's thread,
// instead of at the console's next poll. "test erase ..." goes to the
// erase's handler; every other line is answered as the console answers a
// command it does not know: "   Unknown CLI command, %s\n" with the line's
// first word, lowered as the console's parser lowers it.
// The line "test lockup" is left to the console input stand-in, which runs
// it. After a lockup the lockup loop serves the console and holds the
// global lock for good, so nothing is run here then.
#include "cli/console_standin.h"

#include "bkgnd/erase.h"
#include "cli/cli_input.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "project_marlow/lockup.h"

namespace {

constexpr u32 kLineMax = 255;

bool line_end(char c) { return c == '\r' || c == '\n'; }

// The first word of a line, split as the console's parser splits: CR, LF,
// TAB and NUL always end a word; outside double quotes a blank or a comma
// does too, and so does "!" as the line's first character; outside quotes
// upper-case letters are lowered. Returns its length (0: no word).
// The words of a line, split that way, into `text` (each terminated);
// returns how many (at most `most`).
u32 split_words(const char* line, u32 length, char* text, char** words, int* lengths, u32 most) {
  u32 count = 0, at = 0, n = 0;
  bool quoted = false;
  for (u32 i = 0; i <= length; ++i) {
    char c = i < length ? line[i] : 0;
    bool ends = i == length || c == '\t' || line_end(c) || c == 0 || (!quoted && (c == ' ' || c == ',')) ||
                (i == 0 && c == '!');
    if (ends) {
      if (n) {
        text[at + n] = 0;
        words[count] = text + at;
        lengths[count] = static_cast<int>(n);
        at += n + 1;
        n = 0;
        if (++count == most) break;
      }
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (!quoted && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    text[at + n++] = c;
  }
  return count;
}

u32 first_word(const char* line, u32 length, char* word) {
  char* words[1];
  int lengths[1];
  u32 n = split_words(line, length, word, words, lengths, 1) ? static_cast<u32>(lengths[0]) : 0;
  word[n] = 0;
  return n;
}

bool named(const char* word, int length, const char* name) {
  int n = 0;
  while (name[n]) ++n;
  return length == n && vmk_Memcmp(word, name, static_cast<u32>(n)) == 0;
}

void answer(const char* line, u32 length) {
  static constexpr char kLockupLine[] = "test lockup";
  if (length == sizeof kLockupLine - 1 && vmk_Memcmp(line, kLockupLine, length) == 0) return;
  constexpr u32 kWords = 16;
  char text[2 * kLineMax + 2];
  char* words[kWords];
  int lengths[kWords];
  u32 count = split_words(line, length, text, words, lengths, kWords);
  if (count >= 2 && named(words[0], lengths[0], "test") && named(words[1], lengths[1], "erase")) {
    UART_disable_timestamps();
    erase_cli_handler(static_cast<int>(count), words, lengths);
    UART_enable_timestamps();
    return;
  }
  char word[kLineMax + 1];
  if (first_word(line, length, word) == 0) return;
  // The console prints its answers without time prefixes.
  UART_disable_timestamps();
  UART_Print("   Unknown CLI command, %s\n", word);
  UART_enable_timestamps();
}

}  // namespace

void host_cli_run_pass_through(const char* text, u32 length) {
  if (current_lockup_code) return;
  if (length > kLineMax) length = kLineMax;
  u32 pos = 0;
  while (pos < length && text[pos]) {
    u32 end = pos;
    while (end < length && text[end] && !line_end(text[end])) ++end;
    bool ended = end < length && line_end(text[end]);
    // A line runs only once its line end has come.
    if (ended) answer(text + pos, end - pos);
    // The console input takes the line (and runs it when it is its own).
    check_for_cli_input();
    if (!ended) return;
    pos = end + 1;
  }
  // Whatever is left of the text (an empty rest) is taken too, so that the
  // next line is accepted.
  check_for_cli_input();
}
