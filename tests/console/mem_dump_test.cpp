// The console's firmware memory dump and its walk along a linked list: what
// it prints, and that an address it cannot read ends it instead of the
// server.
#include <string>

#include "cli_fixture.h"
#include "resource/mem.h"

namespace {

using MemDump = clitest::CliUnitTest;

struct Node {
  uint64_t value;
  Node* next;
};

std::string hex(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

// A pointer as the console prints it.
std::string ptr(const void* p) {
  char text[32];
  snprintf(text, sizeof text, "%016lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(MemDump, DumpsBytesOrWordsAndStopsAtWhatItCannotRead) {
  EXPECT_EQ(line("mem_dump 10"),
            "   Usage:  mem_dump <addr> <len> [next_ptr_offset]\n  (use next_ptr_offset to dump an entire linked list)\n");
  cli_scratch_variable_0 = 0x1122334455667788ull;
  EXPECT_NE(line("mem_dump &scratch0 8").find(": 88 77 66 55 44 33 22 11 "), std::string::npos);
  EXPECT_NE(line("mem_dump_dw &scratch0 8").find(": 55667788 11223344 \n"), std::string::npos);
  EXPECT_EQ(line("mem_dump 16 4"), "   Address 0x10 not readable\n");
  // A dump running past what is there ends where the readable memory ends.
  kernel_->arena().reserve(0x90000, 0x40, "console-test");
  auto start = reinterpret_cast<uintptr_t>(kernel_->arena().ptr(0x90000));
  char cmd[64], end[64];
  snprintf(cmd, sizeof cmd, "mem_dump 0x%lx 0x100", static_cast<unsigned long>(start));
  snprintf(end, sizeof end, "   Address 0x%lX not readable\n", static_cast<unsigned long>(start + 0x40));
  std::string said = line(cmd);
  EXPECT_EQ(count(said, ": 00 00 00 00"), 4u) << said;
  EXPECT_TRUE(said.ends_with(end)) << said;
}

TEST_F(MemDump, ListWalkEndsAtTheFirstNodeANullOrAnOddPointer) {
  auto* a = static_cast<Node*>(__mem_alloc(MEM_POOL_LPRAM, 1, sizeof(Node)));
  auto* b = static_cast<Node*>(__mem_alloc(MEM_POOL_LPRAM, 1, sizeof(Node)));
  auto* c = static_cast<Node*>(__mem_alloc(MEM_POOL_LPRAM, 1, sizeof(Node)));
  *a = {1, b};
  *b = {2, c};
  *c = {3, a};
  const std::string walk = "mem_dump 0x" + hex(a) + " 16 8";
  std::string said = line(walk);
  EXPECT_NE(said.find("  Transversing linked list using next_ptr at spec'd offset 0x8\n"), std::string::npos);
  EXPECT_NE(said.find("   (#1) NextPtr=0x" + ptr(b)), std::string::npos) << said;
  EXPECT_NE(said.find("   (#2) NextPtr=0x" + ptr(c)), std::string::npos) << said;
  EXPECT_EQ(said.find("(#3)"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("   END OF LIST (maybe)\n")) << said;

  a->next = a;  // points back to itself: ends at once
  said = line(walk);
  EXPECT_EQ(said.find("(#1)"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("   END OF LIST (maybe)\n")) << said;
  a->next = reinterpret_cast<Node*>(reinterpret_cast<uintptr_t>(b) + 2);
  EXPECT_TRUE(line(walk).ends_with("   END OF LIST (maybe)\n"));

  // A pointer to nowhere ends the walk with its address.
  a->next = reinterpret_cast<Node*>(uintptr_t{0x1000});
  said = line(walk);
  EXPECT_NE(said.find("   (#1) NextPtr=0x0000000000001000 (+0x"), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with(")\n   Address 0x1000 not readable\n")) << said;

  // A loop that never comes back to the first node ends after as many nodes
  // as the largest request pool has records (under the lock: no yields).
  *a = {1, b};
  c->next = b;
  OS_int_global_disable();
  said = line(walk);
  OS_int_global_enable();
  EXPECT_EQ(count(said, "NextPtr="), 1127u);
  EXPECT_EQ(said.find("END OF LIST"), std::string::npos);
}

// A dump that runs past the end of a global: the bytes after it belong to
// no object, and under AddressSanitizer they are its red zone, which the
// dump must not read (the sanitizer would stop the program).
TEST_F(MemDump, ADumpPastAGlobalReadsNoRedZone) {
  cli_scratch_variable_0 = 0x1122334455667788ull;
  std::string said = line("mem_dump &scratch0 10h");
  char end[64];
  snprintf(end, sizeof end, "   Address 0x%lX not readable\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&cli_scratch_variable_0)));
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZK_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(ZK_TEST_ASAN)
  EXPECT_EQ(said, end);
#else
  EXPECT_NE(said.find(": 88 77 66 55 44 33 22 11 "), std::string::npos) << said;
#endif
}

}  // namespace
