// The multi-reader byte ring: lines delivered one at a time, wrap-around,
// readers protected from the writer, and the replay of the console log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_util.h"
#include "zkplat/kernel.h"

namespace {

// A small ring with its own storage, as sob is set up but sized for tests.
struct SmallRing {
  std::vector<u8> storage;
  std::vector<ob_reader> readers;
  ob_buffer ring{};
  SmallRing(u32 size, u32 reader_count, u8 crlf = 1, u8 overwrite = 1)
      : storage(size), readers(reader_count, ob_reader{0, 0, crlf}) {
    ring = {1, 1, overwrite, 0, 0, 0, size, 0, reader_count, storage.data(), readers.empty() ? nullptr : readers.data()};
  }
  void put(const std::string& s) { ob_put_data(&ring, static_cast<u32>(s.size()), s.data()); }
  std::string take(u32 reader, u32 size) {
    std::vector<char> buf(size + 1, '#');
    u32 n = ob_consume_message(&ring, reader, buf.data(), size);
    EXPECT_EQ(buf[size], '#') << "wrote past the buffer";
    return std::string(buf.data(), n);
  }
  std::string take_all(u32 reader) {
    std::string all;
    while (ob_data_available(&ring, reader) > 0) all += take(reader, 64);
    return all;
  }
};

TEST(Ring, DeliversOneLineAtATimeWithLineEndConversion) {
  struct Case {
    const char* text;
    u32 size;
    std::vector<std::string> pieces;  // successive deliveries
  };
  const Case cases[] = {
      {"ab\ncd", 64, {"ab\r\n", "cd"}},
      {"ab\ncd\n", 64, {"ab\r\n", "cd\r\n"}},
      {"ab\n", 3, {"ab", "\r\n"}},    // no room for both: the line feed waits
      {"ab\n", 1, {"a", "b", "\n"}},  // a one-byte buffer takes the line feed itself
      {"abcdef", 4, {"abcd", "ef"}},
      {"\n\n", 2, {"\r\n", "\r\n"}},
  };
  for (const auto& c : cases) {
    SmallRing r(32, 1);
    r.put(c.text);
    std::vector<std::string> got;
    while (ob_data_available(&r.ring, 0) > 0) got.push_back(r.take(0, c.size));
    EXPECT_EQ(got, c.pieces) << c.text << " size " << c.size;
  }
  SmallRing plain(32, 1, 0);
  plain.put("ab\ncd\n");
  EXPECT_EQ(plain.take(0, 64), "ab\n");
  EXPECT_EQ(plain.take(0, 64), "cd\n");
}

TEST(Ring, ReadersFollowTheWriterAcrossTheEnd) {
  SmallRing r(16, 2);
  r.put("abcdefghijkl\n");
  EXPECT_EQ(r.take(0, 64), "abcdefghijkl\r\n");  // reader 0 catches up, reader 1 has not read
  // Reader 1 leaves 3 bytes of room: the message is cut to them.
  r.put("ABCDEFGH\n");
  EXPECT_EQ(r.ring.used, 16u);
  EXPECT_EQ(r.take_all(1), "abcdefghijkl\r\nABC");
  EXPECT_EQ(r.take_all(0), "ABC");
  // Both caught up: the oldest bytes make room.
  r.put("0123456789ab\n");
  EXPECT_EQ(r.take_all(0), "0123456789ab\r\n");
  EXPECT_EQ(r.take_all(1), "0123456789ab\r\n");
  // This one is written across the ring's end, and read back across it.
  r.put("wxyz\nWXYZ\n");
  EXPECT_EQ(r.ring.write_offset, 7u);
  EXPECT_EQ(r.take(0, 64), "wxyz\r\n");
  EXPECT_EQ(r.take(0, 64), "WXYZ\r\n");
  EXPECT_EQ(r.take(1, 2), "wx");
  EXPECT_EQ(r.take(1, 64), "yz\r\n");
  EXPECT_EQ(r.take(1, 64), "WXYZ\r\n");
  EXPECT_EQ(r.ring.total_written, 13u + 3u + 13u + 10u);
}

TEST(Ring, AReaderWhoReadNothingKeepsAFullRing) {
  SmallRing r(8, 1);
  r.put("abcdefgh");
  r.put("new\n");  // cut to nothing
  EXPECT_EQ(r.ring.total_written, 8u);
  EXPECT_EQ(r.take_all(0), "abcdefgh");
  r.put("new\n");  // now there is room
  EXPECT_EQ(r.take_all(0), "new\r\n");
}

TEST(Ring, WithoutReadersOrOverwriteTheLimitsDiffer) {
  SmallRing none(8, 0);
  none.put("abcdef");
  none.put("0123456789AB");  // longer than the ring: its head is kept
  EXPECT_EQ(none.ring.used, 8u);
  EXPECT_EQ(ob_data_available(&none.ring, 0), 6u + 8u);  // no readers: total written
  std::string held;
  for (u32 i = 0; i < 8; ++i) held += static_cast<char>(none.ring.buffer[(none.ring.start + i) % 8]);
  EXPECT_EQ(held, "01234567");

  SmallRing fixed(8, 1, 1, 0);
  fixed.put("abcde");
  fixed.put("fghi");  // would not fit and may not overwrite: dropped whole
  fixed.put("fgh");
  EXPECT_EQ(fixed.take_all(0), "abcdefgh");
}

TEST(Ring, RefusesBadArguments) {
  SmallRing r(8, 1);
  r.put("ab\n");
  char buf[8];
  EXPECT_EQ(ob_consume_message(&r.ring, 1, buf, sizeof buf), 0u);  // no such reader
  EXPECT_EQ(ob_consume_message(&r.ring, 0, nullptr, 8), 0u);
  EXPECT_EQ(ob_consume_message(&r.ring, 0, buf, 0), 0u);
  EXPECT_EQ(ob_consume_message(nullptr, 0, buf, 8), 0u);
  EXPECT_EQ(ob_data_available(&r.ring, 1), 0u);
  EXPECT_EQ(ob_data_available(nullptr, 0), 0u);
  r.ring.enabled = 0;
  r.put("zz");
  r.ring.enabled = 1;
  EXPECT_EQ(r.take_all(0), "ab\r\n");
  r.ring.valid = 0;
  EXPECT_EQ(ob_data_available(&r.ring, 0), 0u);
}

TEST(ConsoleLog, IsTheSizedRingWithOneConvertingReader) {
  EXPECT_EQ(sob.size, 163840u);
  EXPECT_EQ(sob.reader_count, 1u);
  EXPECT_EQ(sob.readers[0].crlf, 1);
  EXPECT_TRUE(sob.valid && sob.enabled && sob.overwrite_allowed);
}

TEST(ConsoleLog, AnUnreadRingStopsStoringButTheLogGoesOn) {
  zkplat::Kernel k;
  raidstack_sob_logging = 1;
  std::string line(99, 'a');
  for (int i = 0; i < 2000; ++i) UART_Print("%s\n", line.c_str());  // 200,000 bytes
  EXPECT_EQ(sob_data_available(0), 163840u);  // 1638 lines and the head of the next
  UART_Print("the last line\n");
  EXPECT_TRUE(k.klog().contains("the last line"));
  EXPECT_EQ(k.klog().count(line), 2000u);
  auto lines = zktest::drain_sob_lines();
  ASSERT_EQ(lines.size(), 1639u);
  EXPECT_EQ(lines[0], line + "\r\n");  // the first lines, none overwritten
  EXPECT_EQ(lines[1637], line + "\r\n");
  EXPECT_EQ(lines[1638], std::string(40, 'a'));
  UART_Print("after reading\n");
  EXPECT_EQ(zktest::drain_sob(), "after reading\r\n");
}

TEST(ConsoleLog, ReplayPrintsTheHeldTextWithoutFeedingItself) {
  zkplat::Kernel k;
  raidstack_sob_logging = 1;
  UART_Print("hello replay\n");
  std::string wide(200, 'w');
  UART_Print("%s\n", wide.c_str());
  sob_replay();
  EXPECT_EQ(sob_enabled_status(), 1u);
  EXPECT_TRUE(k.klog().contains("*****Dumping previous SOB output:*****"));
  EXPECT_TRUE(k.klog().contains("*****End of previous SOB output*****"));
  EXPECT_EQ(k.klog().count("hello replay"), 2u);  // printed, then replayed
  EXPECT_EQ(k.klog().count(wide), 2u);
  // The ring holds only the original lines: the replay was not stored.
  EXPECT_EQ(zktest::drain_sob(), "hello replay\r\n" + wide + "\r\n");

  sob_disable();
  UART_Print("not kept\n");
  sob_enable();
  EXPECT_EQ(sob_data_available(0), 0u);
}

}  // namespace
