// The queue-command road: midlayer commands become CISS command lists in
// pool blocks, reach the firmware through raidstack slot 0 (here a double
// that completes them as the test says) and come back as SCSI results.
#include <atomic>
#include <cctype>
#include <thread>

#include "host_fixture.h"
#include "kernel/io.h"
#include "kernel/slab.h"

namespace {

using hosttest::FirmwareDouble;
using hosttest::HostTest;

// Eight-byte addresses in the form the command's LUN field carries them. The read test compares
// the field of a submitted command byte for byte with the volume's entry, so a change here changes
// what the driver is expected to send.
constexpr std::initializer_list<u8> kControllerLun = {0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::initializer_list<u8> kVolume1Lun = {1, 0, 0, 0x40, 0, 0, 0, 0};
constexpr std::initializer_list<u8> kOpticalLun = {0, 0, 0, 0, 0, 0, 6, 1};

// Sense data is filled in only when a key, ASC or ASCQ is given, so error_of(1, 0x18) leaves
// SenseLen at 0. With sense, byte 0 is 0x70 (fixed format) and byte 7 counts the bytes after
// itself: 8 + 10 gives the 18 of SenseLen.
ErrorInfo_struct error_of(u16 status, u8 scsi_status = 0, u8 key = 0, u8 asc = 0, u8 ascq = 0) {
  ErrorInfo_struct e{};
  e.CommandStatus = status;
  e.ScsiStatus = scsi_status;
  if (key || asc || ascq) {
    e.SenseLen = 18;
    e.SenseInfo[0] = 0x70;
    e.SenseInfo[2] = key;
    e.SenseInfo[7] = 10;
    e.SenseInfo[12] = asc;
    e.SenseInfo[13] = ascq;
  }
  return e;
}

// The upper half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
u64 tag_of(const CommandList_struct* c) { return (static_cast<u64>(c->TagUpper) << 32) | c->TagLower; }

// Base of the suites below. A test calls start() first, then usually sets fw_.on_submit to decide
// how a submitted command ends. With no handler set, the double holds the commands until the test
// completes them.
class Road : public HostTest {
 protected:
  // A booted AHCI machine (or the board given) with the controller, volume
  // 1 and an optical drive in the host's device table.
  void start(const std::string& board = "ahci") {
    // The boot comes before the double is installed, so the boot's own commands are not among
    // those that fw_.count() reports.
    ASSERT_EQ(boot_board(board), 0);
    fw_.install();
    // The last argument is the SCSI device type: 12 a storage array controller, 0 a disk, 5 a
    // CD/DVD drive. Tests reach the three devices as target and LUN 0/0, 0/1 and 1/0, and the
    // INQUIRY tests depend on which of them is a volume.
    add_device(0, 0, 0, kControllerLun, 12);  // the controller
    add_device(0, 0, 1, kVolume1Lun, 0);      // volume 1
    add_device(0, 1, 0, kOpticalLun, 5);      // a passed-through optical drive
  }
  // Goes through the midlayer on channel 0 and returns the finished result. An sg of 0 passes the
  // data as one flat buffer; otherwise in_len is spread over that many elements, so 4096 bytes
  // with sg 4 give four of 1024.
  zkplat::ScsiResult exec(unsigned target, unsigned lun, std::vector<uint8_t> cdb, dma_data_direction dir,
                          unsigned in_len = 0, int sg = 0, std::vector<uint8_t> out = {}) {
    return kernel().scsi().execute(shost(), 0, target, lun, cdb, dir, out, in_len, sg);
  }
  // Lines the driver printed (not the firmware's console) since seq.
  std::vector<std::string> driver_lines_since(uint64_t seq) {
    std::vector<std::string> out;
    for (const auto& l : kernel().klog().lines_since(seq)) {
      // The level prefix is removed only to recognise the line. The text stored is the original
      // one, so the status table can check whether "<4>" was printed.
      std::string t = l.text.rfind("<4>", 0) == 0 ? l.text.substr(3) : l.text;
      if (t.rfind("cmd ", 0) == 0 || t.rfind("zknrd", 0) == 0) out.push_back(l.text);
    }
    return out;
  }
  // A command must leave no trace in three places: its bit in the pool bitmap, the count of
  // outstanding commands and the count of queued ones. A block that leaks shows in the bitmap even
  // when the counters balance.
  bool pool_idle() {
    for (s32 i = 0; i < hba()->nr_cmds; ++i)
      if (test_bit(static_cast<unsigned long>(i), hba()->cmd_pool_bits)) return false;
    return atomic_read(&hba()->commands_outstanding) == 0 && hba()->commands_queued == 0;
  }

  FirmwareDouble fw_;
};

// ---------------------------------------------------------------------------
// The command list

TEST_F(Road, AReadBecomesAPoolBlockTheFirmwareCanFollow) {
  start("sas");
  CommandList_struct seen{};
  void* error_va = nullptr;
  int outstanding_inside = -1;
  std::vector<uint8_t*> data_va;
  fw_.on_submit = [&](CommandList_struct* c) {
    // Copied by value, because completion gives the pool block back and the checks after exec()
    // would otherwise read a block that is no longer this command's.
    seen = *c;
    u64 tag = tag_of(c);
    for (u32 n = 0; n < 4; ++n) {
      // Only the tag is used to find the buffer, as the firmware has nothing else to go by. The
      // pointers are kept so that the descriptor addresses can be compared with them later.
      auto* va = static_cast<uint8_t*>(OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_DATA, n));
      data_va.push_back(va);
      if (va) memset(va, static_cast<int>(n + 1), 1024);  // as the firmware copies data in
    }
    error_va = OS_GetCissBufferVirtAddr(tag, CISS_BUFFER_ERROR, 0);
    // Read before the completion on the next line, which lowers the count again.
    outstanding_inside = atomic_read(&hba()->commands_outstanding);
    FirmwareDouble::complete(c);
  };
  // Bytes 7 and 8 of the CDB hold the block count: 8 blocks of 512 bytes are the 4096 bytes asked
  // for, which four elements carry as 1024 each.
  std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};
  auto res = exec(0, 1, read10, DMA_FROM_DEVICE, 4096, 4);
  ASSERT_TRUE(res.completed);
  EXPECT_EQ(res.result, 0);
  ASSERT_EQ(res.data.size(), 4096u);
  // Offset 7 of each 1024-byte piece must hold n + 1, the value written through the tag for
  // element n. Elements that were swapped or overlapped would show a wrong number here.
  for (int n = 0; n < 4; ++n) EXPECT_EQ(res.data[static_cast<size_t>(n) * 1024 + 7], n + 1) << n;

  // A pool tag is the block's index shifted left by five, with 0x10 in the low bits: index 5 gives
  // 0xB0. The copy was taken before completion, so no error bit is set in it yet.
  u32 index = seen.TagLower >> 5;
  EXPECT_EQ(seen.TagLower & 0x1F, 0x10u);
  EXPECT_EQ(seen.TagUpper, 0u);
  ASSERT_LT(index, 242u);
  // Error records lie in an array parallel to the command pool, 272 bytes apart, so the record of
  // index 3 starts 816 bytes after the pool's bus address. The firmware gets the bus address; the
  // tag lookup must give the virtual address of the same record.
  EXPECT_EQ(seen.ErrDescAddr, hba()->errinfo_pool_dhandle + index * 272ull);
  EXPECT_EQ(seen.ErrDescLen, 272u);
  EXPECT_EQ(error_va, &hba()->errinfo_pool[index]);
  EXPECT_EQ(std::vector<u8>(seen.LUN, seen.LUN + 8), std::vector<u8>(kVolume1Lun));
  EXPECT_EQ(seen.CDBLen, 10);
  EXPECT_EQ(std::vector<u8>(seen.CDB, seen.CDB + 10), read10);
  EXPECT_EQ(seen.Type, ciss_type_byte(CISS_TYPE_COMMAND, CISS_ATTR_SIMPLE, CISS_XFER_READ));
  EXPECT_EQ(seen.Timeout, 0);
  EXPECT_LT(seen.ReplyQueue, 4);  // one of the I/O queues
  EXPECT_EQ(seen.SGList, 4);
  EXPECT_EQ(seen.SGTotal, 4);
  for (u32 n = 0; n < 4; ++n) {
    EXPECT_EQ(seen.SG[n].length, 1024u) << n;
    EXPECT_EQ(seen.SG[n].flags, 0u) << n;
    // Ties the two routes to the data together: the physical address in the descriptor and the
    // virtual address found through the tag must mean the same memory.
    EXPECT_EQ(seen.SG[n].address, virt_to_phys(data_va[n])) << n;
  }
  // Counted before the submission, which completed inside it.
  EXPECT_EQ(outstanding_inside, 1);
  EXPECT_EQ(atomic_read(&hba()->max_outstanding), 1);
  EXPECT_TRUE(pool_idle());
}

TEST_F(Road, DataLayoutsByDirectionAndElementCount) {
  start();
  CommandList_struct seen{};
  std::vector<uint8_t> written;
  fw_.on_submit = [&](CommandList_struct* c) {
    seen = *c;
    // The payload is copied out while the command is still in flight, since the buffer belongs to
    // the midlayer again once the command completes. Only a write with a single descriptor is
    // captured, which is the flat-buffer step below.
    if (c->SGList == 1 && ciss_direction(c->Type) == CISS_XFER_WRITE) {
      auto* va = static_cast<uint8_t*>(OS_GetCissBufferVirtAddr(tag_of(c), CISS_BUFFER_DATA, 0));
      written.assign(va, va + c->SG[0].length);
    }
    FirmwareDouble::complete(c);
  };

  // 32 elements: all inline, none chained.
  ASSERT_EQ(exec(0, 1, {0x28, 0, 0, 0, 0, 0, 0, 0, 32, 0}, DMA_FROM_DEVICE, 32 * 512, 32).result, 0);
  // 32 is the most a block holds: the DriverFault case with 33 elements stops the platform. 32 *
  // 512 bytes make each element one block long.
  EXPECT_EQ(seen.SGList, 32);
  EXPECT_EQ(seen.SGTotal, 32);
  for (u32 n = 0; n < 32; ++n) EXPECT_EQ(seen.SG[n].flags & CISS_SG_CHAIN, 0u) << n;
  EXPECT_EQ(hba()->max_sg_seen, 32u);

  // A flat buffer is one descriptor; the firmware reads what the host wrote.
  std::vector<uint8_t> payload(512);
  // The values repeat only after 256 bytes, so a buffer that is shifted by a few bytes or left
  // unwritten does not compare equal. Byte 37, for example, is 259 modulo 256, which is 3.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(exec(0, 1, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, DMA_TO_DEVICE, 0, 0, payload).result, 0);
  EXPECT_EQ(seen.SGList, 1);
  EXPECT_EQ(seen.SG[0].length, 512u);
  EXPECT_EQ(ciss_direction(seen.Type), CISS_XFER_WRITE);
  EXPECT_EQ(written, payload);

  // No data: no descriptor.
  ASSERT_EQ(exec(0, 1, {0, 0, 0, 0, 0, 0}, DMA_NONE).result, 0);
  EXPECT_EQ(seen.SGList, 0);
  EXPECT_EQ(seen.SGTotal, 0);
  EXPECT_EQ(ciss_direction(seen.Type), CISS_XFER_NONE);
  EXPECT_TRUE(pool_idle());
}

// ---------------------------------------------------------------------------
// Completion status to SCSI result

struct StatusCase {
  const char* name;
  // The record handed to the firmware double. Its CommandStatus picks the driver's branch;
  // ScsiStatus and the sense bytes matter only to some of those branches.
  ErrorInfo_struct error;
  // The command sent. It is part of the case because the same sense data can be logged for one
  // opcode and not for another.
  u8 opcode;
  // In the midlayer's layout the host byte sits in bits 16 to 23 and the SCSI status in the low
  // byte. 0x10000 is therefore DID_NO_CONNECT with no status, and a plain 2 is a check condition
  // with a good host byte.
  int result;
  const char* line;  // null: nothing printed
  friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class Status : public Road, public ::testing::WithParamInterface<StatusCase> {};

// True when text is the line that fmt prints, each %p and %x standing for
// any hexadecimal number.
bool is_line(const char* fmt, const std::string& text) {
  // Walks fmt and text together. A conversion takes every hexadecimal digit it can, so a format
  // must not put a literal hexadecimal digit straight after %p or %x: the conversion would already
  // have taken it.
  size_t at = 0;
  for (const char* f = fmt; *f; ++f) {
    if (f[0] == '%' && (f[1] == 'p' || f[1] == 'x')) {
      size_t start = at;
      while (at < text.size() && isxdigit(static_cast<unsigned char>(text[at]))) ++at;
      // A conversion needs at least one digit, so a line where the number is missing does not
      // match.
      if (at == start) return false;
      ++f;
    } else if (at < text.size() && text[at] == *f) {
      ++at;
    } else {
      return false;
    }
  }
  // Text left over after the format ends is a mismatch, so a prefix of a longer line does not
  // count.
  return at == text.size();
}

TEST_P(Status, MapsToTheSpecifiedResult) {
  const StatusCase& c = GetParam();
  start();
  fw_.on_submit = [&](CommandList_struct* cl) { FirmwareDouble::complete(cl, &c.error); };
  // Taken just before the command, so that lines printed by the boot are not counted as this
  // command's.
  uint64_t seq = kernel().klog().next_seq();
  // REPORT LUNS needs a 12-byte CDB with its length in bytes 6 to 9, where 0, 0, 2, 0 means 512.
  // The other form has a count of one block in bytes 7 and 8, so both ask for the 512 bytes exec()
  // is given.
  std::vector<uint8_t> cdb = c.opcode == 0xA0 ? std::vector<uint8_t>{0xA0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}
                                              : std::vector<uint8_t>{c.opcode, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  auto res = exec(0, 1, cdb, DMA_FROM_DEVICE, 512);
  ASSERT_TRUE(res.completed);
  EXPECT_EQ(res.result, c.result);
  auto lines = driver_lines_since(seq);
  if (!c.line) {
    // The streamed front() is evaluated only when the check fails, that is when there is a line to
    // show, so it is never called on an empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    // The whole line, its level prefix included.
    bool found = false;
    // Other driver lines may stand beside the expected one. Only a case with a null line demands
    // that the driver print nothing.
    for (const auto& l : lines) found = found || is_line(c.line, l);
    EXPECT_TRUE(found) << c.line << " in:\n" << ::testing::PrintToString(lines);
  }
  // A check condition's sense data reaches the midlayer's command.
  if ((c.result & 0xFF) == 2) {
    // Reached only when the low byte is 2. The aborted-command case that ends as 0xB0000 has a low
    // byte of 0 and is skipped, although its record carries sense data.
    ASSERT_EQ(res.sense.size(), static_cast<size_t>(SCSI_SENSE_BUFFERSIZE));
    for (int b : {0, 2, 7, 12, 13}) EXPECT_EQ(res.sense[b], c.error.SenseInfo[b]) << "sense byte " << b;
  }
  EXPECT_TRUE(pool_idle());
}

// The first argument of error_of is the command status; 1 means the target gave a SCSI status,
// which then decides. The pairs of near-equal rows matter: 5/25/00 is logged for a read but silent
// for REPORT LUNS, and an aborted command becomes 0xB0000 unless its ASC/ASCQ is 28/00, which
// stays a check condition.
INSTANTIATE_TEST_SUITE_P(
    Table, Status,
    ::testing::Values(
        StatusCase{"success", error_of(0), 0x28, 0, nullptr},
        StatusCase{"data_underrun", error_of(2), 0x28, 0, nullptr},
        StatusCase{"data_overrun", error_of(3), 0x28, 0, "cmd %p has completed with data overrun reported"},
        StatusCase{"invalid_command_no_connection", error_of(4), 0x28, 0x10000, "zknrd: invalid scsi command"},
        StatusCase{"protocol_error", error_of(5), 0x28, 0x70000, "zknrd: command %p has protocol error"},
        StatusCase{"hardware_error", error_of(6), 0x28, 0x70000, "<4>zknrd: command %p had hardware error"},
        StatusCase{"connection_lost", error_of(7), 0x28, 0x70000, "<4>zknrd: command %p had connection lost"},
        StatusCase{"aborted", error_of(8), 0x28, 0x50000, "<4>zknrd: command %p was aborted"},
        StatusCase{"abort_failed", error_of(9), 0x28, 0x70000, "<4>zknrd: command %p reports abort failed"},
        // What the firmware answers while it stops: a reset result, which
        // the midlayer retries.
        StatusCase{"unsolicited_abort_is_retried", error_of(10), 0x28, 0x80000,
                   "<4>zknrd: cmd %p aborted do to an unsolicited abort"},
        StatusCase{"timeout", error_of(11), 0x28, 0x30000, "<4>zknrd: command %p timedout"},
        StatusCase{"error_without_information", error_of(12), 0x28, 0x70000, nullptr},
        StatusCase{"unknown_status_dumps_sense_and_cdb", error_of(13, 2, 5, 0x20), 0x28, 0x70000,
                   "<4>zknrd: cmd %p returned unknown status d"},
        StatusCase{"target_status_0_no_connection", error_of(1, 0), 0x28, 0x10000,
                   "cmd %p SCSI status was 0. Returning no connection."},
        StatusCase{"check_illegal_request_25_00", error_of(1, 2, 5, 0x25, 0), 0x28, 2, "cmd %p has check condition"},
        StatusCase{"check_illegal_request_on_report_luns", error_of(1, 2, 5, 0x25, 0), 0xA0, 2, nullptr},
        StatusCase{"check_illegal_request_other", error_of(1, 2, 5, 0x24, 0), 0x28, 2, nullptr},
        StatusCase{"check_no_medium", error_of(1, 2, 2, 0x3A, 1), 0x28, 2, nullptr},
        StatusCase{"check_medium_error", error_of(1, 2, 3, 0x11, 0), 0x28, 2, nullptr},
        StatusCase{"check_manual_intervention", error_of(1, 2, 2, 0x04, 3), 0x28, 2,
                   "cmd %p has check condition:unit not ready, manual intervention required"},
        StatusCase{"check_aborted_command", error_of(1, 2, 0xB, 0x47, 0), 0x28, 0xB0000,
                   "cmd %p has check condition: aborted command: ASC: 0x47, ASCQ: 0x0"},
        StatusCase{"check_aborted_command_28_00", error_of(1, 2, 0xB, 0x28, 0), 0x28, 2, nullptr},
        StatusCase{"check_unit_attention", error_of(1, 2, 6, 0x29, 0), 0x28, 2, nullptr},
        StatusCase{"reservation_conflict", error_of(1, 0x18), 0x28, 0x18,
                   "cmd %p has status 0x18 Sense: 0x0, ASC: 0x0, ASCQ: 0x0, Returning result: 0x18"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Road, UnknownStatusDumpsTheSenseBytesAndTheCdb) {
  start();
  ErrorInfo_struct e = error_of(13, 2, 5, 0x20);
  fw_.on_submit = [&](CommandList_struct* c) { FirmwareDouble::complete(c, &e); };
  exec(0, 1, {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0}, DMA_FROM_DEVICE, 512);
  // The text looked for covers sense bytes 0 to 12, ending at the ASC of 0x20.
  EXPECT_TRUE(klog_has("700005000000000a0000000020"));  // the 18 sense bytes
  // The dump shows all 16 bytes of the CDB field, so the 10-byte read is followed by six zero
  // bytes. A block reused without clearing its CDB would show stale bytes there.
  EXPECT_TRUE(klog_has("CDB:28000000000900000100000000000000"));
}

TEST_F(Road, SenseNeverClaimsMoreThanTheFirmwareReturns) {
  start();
  // A record with 56 sense bytes claimed: the firmware returns 24 of them.
  fw_.on_submit = [&](CommandList_struct* c) {
    // The record is written in place and the completion called directly, so that the test controls
    // every field, including a SenseLen larger than what is returned.
    auto* e = static_cast<ErrorInfo_struct*>(OS_GetCissBufferVirtAddr(tag_of(c), CISS_BUFFER_ERROR, 0));
    e->CommandStatus = CMD_TARGET_STATUS;
    e->ScsiStatus = 2;
    e->SenseLen = 56;
    e->ResidualCnt = 512;
    // Every byte is 0x80 or more, so none can be mistaken for the zeros expected from byte 24 on.
    for (int i = 0; i < 56; ++i) e->SenseInfo[i] = static_cast<u8>(0x80 + i);
    // The error bit has to be in the tag before the completion runs, because the tag is how the
    // completion learns that the command ended with an error record.
    c->TagLower |= CISS_TAG_ERROR_BIT;
    ciss_cmd_completion(c);
  };
  auto res = exec(0, 1, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, DMA_FROM_DEVICE, 1024);
  ASSERT_EQ(res.sense.size(), static_cast<size_t>(SCSI_SENSE_BUFFERSIZE));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(res.sense[static_cast<size_t>(i)], 0x80 + i) << i;
  for (int i = 24; i < SCSI_SENSE_BUFFERSIZE; ++i) EXPECT_EQ(res.sense[static_cast<size_t>(i)], 0) << i;
  EXPECT_EQ(res.resid, 512);
}

// ---------------------------------------------------------------------------
// Blocks: given back, exhausted, not found

// Counts what the midlayer's done routine was given; each test that reads it
// starts it again (the tests of a suite share the process).
struct DoneProbe {
  // Static, because the done routine is a plain function pointer and gets nothing but the command.
  // Atomic, so that a completion on another thread can be counted too.
  static inline std::atomic<int> calls{0};
  // What the pool bitmap said about the command's block when done ran: 1 still taken, 0 already
  // given back, -1 when done has not run or the command had no block.
  static inline std::atomic<int> block_busy{-1};
  static void reset() {
    calls = 0;
    block_busy = -1;
  }
  static void done(scsi_cmnd* cmd) {
    auto* c = reinterpret_cast<zknrd_command_block*>(cmd->host_scribble);
    // The driver leaves its block in host_scribble. The index is still readable after the block is
    // given back, because the pool's memory stays and only the bitmap bit is cleared.
    block_busy = c ? test_bit(c->cmdindex, disk_h_ptr->cmd_pool_bits) : -1;
    ++calls;
  }
};

// A command handed straight to the driver's queue routine, past the midlayer, so that a test sees
// the routine's own return value and when done is called. cmd points at the dev beside it: a
// copied or moved object would still point at the old one, so keep it in place, and alive until
// its command has completed.
struct MidlayerCommand {
  scsi_device dev{};
  scsi_cmnd cmd{};
  MidlayerCommand(Scsi_Host* host, unsigned id, unsigned lun, dma_data_direction dir = DMA_NONE) {
    dev.host = host;
    dev.id = id;
    dev.lun = lun;
    cmd.device = &dev;
    cmd.cmd_len = 6;  // TEST UNIT READY
    cmd.sc_data_direction = dir;
  }
  int queue() { return cmd.device->host->hostt->queuecommand(&cmd, DoneProbe::done); }
};

TEST_F(Road, ASuccessGivesTheBlockBackBeforeDoneAnErrorAfter) {
  start();
  DoneProbe::reset();
  ErrorInfo_struct error = error_of(1, 2, 6, 0x29, 0);
  const ErrorInfo_struct* next = nullptr;
  // next is captured by reference: null lets the first command succeed, and setting it later makes
  // the second one fail with the unit attention.
  fw_.on_submit = [&](CommandList_struct* c) { FirmwareDouble::complete(c, next); };
  MidlayerCommand ok(shost(), 0, 0);
  ASSERT_EQ(ok.queue(), 0);
  // On success the block is free by the time done runs, so a command queued from inside done could
  // take it.
  EXPECT_EQ(DoneProbe::block_busy, 0);
  next = &error;
  MidlayerCommand failed(shost(), 0, 0);
  ASSERT_EQ(failed.queue(), 0);
  // On an error the block is still taken while done runs and is given back after it; pool_idle()
  // below checks that this does happen.
  EXPECT_EQ(DoneProbe::block_busy, 1);
  EXPECT_EQ(failed.cmd.result, 2);
  EXPECT_TRUE(pool_idle());
}

TEST_F(Road, TwoHundredFortyTwoCommandsAreAcceptedAndTheNextIsTurnedAwayOnce) {
  start();
  DoneProbe::reset();
  std::vector<std::unique_ptr<MidlayerCommand>> cmds;
  // One more than the pool has blocks. Each command is held by pointer, since its address must not
  // change while the vector grows.
  for (int i = 0; i < 243; ++i) cmds.push_back(std::make_unique<MidlayerCommand>(shost(), 0, 1));
  for (int i = 0; i < 242; ++i) ASSERT_EQ(cmds[static_cast<size_t>(i)]->queue(), 0) << i;
  EXPECT_EQ(fw_.count(), 242u);
  EXPECT_EQ(atomic_read(&hba()->commands_outstanding), 242);
  EXPECT_EQ(atomic_read(&hba()->max_outstanding), 242);
  EXPECT_EQ(zknrd_access.fifo_full(hba()), 1u);

  // A refusal is only the return value: done is not called and nothing reaches the firmware. That
  // is why the total of done calls below is 243 and not 244.
  EXPECT_EQ(cmds[242]->queue(), SCSI_MLQUEUE_HOST_BUSY);
  EXPECT_EQ(klog_count("zknrd0: FIFO_FULL"), 1u);
  EXPECT_EQ(fw_.count(), 242u);

  // One returned makes room for it.
  FirmwareDouble::complete(fw_.take_first());
  EXPECT_EQ(cmds[242]->queue(), 0);
  // The later success must not print the message again; the count stays at the one refusal.
  EXPECT_EQ(klog_count("zknrd0: FIFO_FULL"), 1u);
  fw_.complete_all();
  EXPECT_EQ(DoneProbe::calls, 243);
  EXPECT_TRUE(pool_idle());
  EXPECT_EQ(zknrd_access.fifo_full(hba()), 0u);
}

TEST_F(Road, CommandsWithoutAnAdapterOrAnAddressCompleteWithNoConnection) {
  start();
  DoneProbe::reset();
  // A host whose record is gone: completed at once, not dropped.
  alignas(Scsi_Host) unsigned char storage[sizeof(Scsi_Host) + sizeof(void*)] = {};
  auto* orphan = reinterpret_cast<Scsi_Host*>(storage);
  orphan->hostt = &zknrd_driver_template;
  MidlayerCommand lost(orphan, 0, 0);
  // The return value is 0, not busy: the command counts as accepted and ends through done with
  // DID_NO_CONNECT. A busy answer would have the midlayer send it again.
  EXPECT_EQ(lost.queue(), 0);
  EXPECT_EQ(DoneProbe::calls, 1);
  EXPECT_EQ(lost.cmd.result, 0x10000);
  EXPECT_TRUE(klog_has("zknrd_scsi_queue_command: no controller found"));

  // A device the table does not know.
  auto res = exec(5, 0, {0, 0, 0, 0, 0, 0}, DMA_NONE);
  EXPECT_EQ(res.result, 0x10000);
  // Neither command may reach the firmware: one has no controller, the other no address for target
  // 5.
  EXPECT_EQ(fw_.count(), 0u);
  EXPECT_TRUE(pool_idle());
}

// ---------------------------------------------------------------------------
// INQUIRY to devices that are not volumes

struct TrimCase {
  const char* name;
  unsigned target, lun;
  // Used both as byte 4 of the INQUIRY and as the length of the host's buffer.
  u8 allocation;
  int sg;
  u8 cdb4;
  // Expected descriptor lengths after the driver's change, one for each element. Their sum has to
  // agree with cdb4, as in 18 + 18 = 36.
  std::vector<u32> lengths;
  friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class InquiryTrim : public Road, public ::testing::WithParamInterface<TrimCase> {};

// Both the CDB and the descriptors must be lowered, or the device would be asked for a byte that
// no descriptor has room for. 37 becomes 36, an even 36 stays, and a volume keeps its 37.
TEST_P(InquiryTrim, OddLengthsAreLoweredOnlyForDevicesThatAreNotVolumes) {
  const TrimCase& c = GetParam();
  start();
  CommandList_struct seen{};
  fw_.on_submit = [&](CommandList_struct* cl) {
    seen = *cl;
    FirmwareDouble::complete(cl);
  };
  exec(c.target, c.lun, {0x12, 0, 0, 0, c.allocation, 0}, DMA_FROM_DEVICE, c.allocation, c.sg);
  EXPECT_EQ(seen.CDB[4], c.cdb4);
  ASSERT_EQ(seen.SGList, c.lengths.size());
  for (size_t i = 0; i < c.lengths.size(); ++i) EXPECT_EQ(seen.SG[i].length, c.lengths[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Devices, InquiryTrim,
    ::testing::Values(TrimCase{"controller_37", 0, 0, 37, 0, 36, {36}},
                      TrimCase{"controller_36_unchanged", 0, 0, 36, 0, 36, {36}},
                      TrimCase{"volume_37_unchanged", 0, 1, 37, 0, 37, {37}},
                      TrimCase{"optical_37_in_two_elements", 1, 0, 37, 2, 36, {18, 18}}),
    [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
  const char* name;
  unsigned target, lun;
  u8 evpd;
  int sg;
  // Byte 2 of the reply as the device gives it, and below it what the host must see. The driver
  // sets bit 1 (value 2): 0 becomes 2 and 5 becomes 7, while 2 and 6 already have it.
  u8 returned;
  u8 reported;
  const char* line;
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }
};

class InquiryVersion : public Road, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(InquiryVersion, StandardDataOfDevicesThatAreNotVolumesCarryVersionBitOne) {
  const VersionCase& c = GetParam();
  start();
  fw_.on_submit = [&](CommandList_struct* cl) {
    // The reply as the firmware copies it into the host's buffers.
    std::vector<u8> reply(36);
    // The volume case also gets type 12 here, as it shares target 0. It must still be left alone,
    // so the driver cannot be going by the type in the reply.
    reply[0] = c.target ? 5 : 12;
    reply[2] = c.returned;
    u32 at = 0;
    // Spreads the 36 bytes over the descriptors in order. The lengths must not add up to more than
    // 36, or the copy would read past the reply.
    for (u32 n = 0; n < cl->SGList; ++n) {
      auto* va = static_cast<u8*>(OS_GetCissBufferVirtAddr(tag_of(cl), CISS_BUFFER_DATA, n));
      memcpy(va, reply.data() + at, cl->SG[n].length);
      at += cl->SG[n].length;
    }
    FirmwareDouble::complete(cl);
  };
  // With EVPD set the command asks for page 0x80. Byte 2 of such a reply is not a version, so it
  // has to come back unchanged.
  auto res = exec(c.target, c.lun, {0x12, c.evpd, static_cast<u8>(c.evpd ? 0x80 : 0), 0, 36, 0}, DMA_FROM_DEVICE,
                  36, c.sg);
  ASSERT_EQ(res.result, 0);
  EXPECT_EQ(res.data[2], c.reported);
  if (c.line) {
    EXPECT_TRUE(klog_has(c.line)) << c.line;
  }
  EXPECT_FALSE(klog_has("failed to change CD/DVD SCSI revision"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, InquiryVersion,
    ::testing::Values(
        VersionCase{"controller_0_becomes_2", 0, 0, 0, 0, 0, 2,
                    "zknrd_set_inquiry_version: Changed SCSI revision in Inquiry To: 0x2"},
        VersionCase{"optical_5_becomes_7_across_elements", 1, 0, 0, 3, 5, 7,
                    "zknrd_set_inquiry_version: Changed SCSI revision in Inquiry To: 0x7"},
        VersionCase{"controller_2_left_alone", 0, 0, 0, 0, 2, 2,
                    "zknrd_set_inquiry_version: SCSI revision in inquiry was already 0x2"},
        VersionCase{"optical_6_left_alone", 1, 0, 0, 0, 6, 6,
                    "zknrd_set_inquiry_version: SCSI revision in inquiry was already 0x6"},
        VersionCase{"volume_untouched", 0, 1, 0, 0, 0, 0, nullptr},
        VersionCase{"vital_product_data_untouched", 0, 0, 1, 0, 0, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Internal commands

struct PopulateCase {
  const char* name;
  int type;
  // The driver's own command code, which need not be the opcode sent: 0x01 goes out as opcode 0x27
  // and 0x66 as 0x26. For a message it selects the message's bytes instead.
  u8 code;
  u8 page;
  size_t size;
  u8 cdb_len;
  std::vector<u8> cdb;  // leading bytes; the rest are 0
  // The direction as the firmware sees it, packed into the Type byte; data_direction below is the
  // kernel's DMA value for the same transfer. The two use different numbering, so each is checked
  // on its own.
  u8 xfer;
  int data_direction;
  friend void PrintTo(const PopulateCase& c, std::ostream* os) { *os << c.name; }
};

class Populate : public Road, public ::testing::WithParamInterface<PopulateCase> {
 protected:
  // Allocated singly, outside the command pool. The caller gives it back with dma_free_coherent
  // and the bus address stored through the pointer.
  zknrd_command_block* new_block(dma_addr_t* bus) {
    auto* c = static_cast<zknrd_command_block*>(
        dma_alloc_coherent(&hba()->pdev->dev, sizeof(zknrd_command_block), bus, GFP_KERNEL));
    // Without this mark the zero index of a fresh block would read as pool block 0.
    c->cmdindex = ZKNRD_NOT_IN_POOL;
    return c;
  }
};

TEST_P(Populate, BuildsTheInternalCommand) {
  const PopulateCase& c = GetParam();
  start();
  dma_addr_t bus;
  zknrd_command_block* b = new_block(&bus);
  u8* buffer = c.size ? static_cast<u8*>(kzalloc(c.size, GFP_KERNEL)) : nullptr;
  const u8 lun[8] = {2, 0, 0, 0x40, 0, 0, 0, 0};
  populate_cmd(b, c.code, hba(), buffer, c.size, c.page, lun, c.type);
  EXPECT_EQ(b->cmd_type, ZKNRD_CMD_INTERNAL);
  EXPECT_EQ(b->cmd.ReplyQueue, 0);
  EXPECT_EQ(std::vector<u8>(b->cmd.LUN, b->cmd.LUN + 8), std::vector<u8>(lun, lun + 8));
  EXPECT_EQ(b->cmd.CDBLen, c.cdb_len);
  std::vector<u8> want = c.cdb;
  // Padding to 16 bytes makes the comparison cover the whole CDB field, so a byte set by mistake
  // beyond the command's length is caught.
  want.resize(16);
  EXPECT_EQ(std::vector<u8>(b->cmd.CDB, b->cmd.CDB + 16), want);
  EXPECT_EQ(b->cmd.Type, ciss_type_byte(static_cast<u8>(c.type), CISS_ATTR_SIMPLE, c.xfer));
  EXPECT_EQ(b->data_direction, c.data_direction);
  // Both parts are needed: an abort without a target has the write direction but no buffer, and
  // must get no descriptor.
  bool data = buffer && c.xfer != CISS_XFER_NONE;
  EXPECT_EQ(b->cmd.SGList, data ? 1 : 0);
  EXPECT_EQ(b->cmd.SGTotal, data ? 1 : 0);
  if (data) {
    EXPECT_EQ(b->cmd.SG[0].address, virt_to_phys(buffer));
    EXPECT_EQ(b->cmd.SG[0].length, c.size);
    EXPECT_EQ(b->buf_vaddr[0], buffer);
    // A block outside the pool is tagged with its own address.
    EXPECT_EQ(tag_of(&b->cmd), reinterpret_cast<u64>(b));
    // The lookup must ignore the error bit. A block aligned to 32 bytes has the low five bits of
    // its address clear, while a pool tag carries 0x10 there.
    EXPECT_EQ(OS_GetCissBufferVirtAddr(tag_of(&b->cmd) | CISS_TAG_ERROR_BIT, CISS_BUFFER_DATA, 0), buffer);
  }
  kfree(buffer);
  dma_free_coherent(&hba()->pdev->dev, sizeof *b, b, bus);
}

// Lengths go into the CDB with the high byte first: 1120 is 0x0460 and appears as 0x04, 0x60 in
// bytes 7 and 8, and 0x1234 fills bytes 8 and 9. A nonzero INQUIRY page also sets byte 1 to 1.
INSTANTIATE_TEST_SUITE_P(
    Commands, Populate,
    ::testing::Values(
        PopulateCase{"test_unit_ready", 0, 0x00, 0, 0, 6, {}, CISS_XFER_NONE, DMA_NONE},
        PopulateCase{"inquiry", 0, 0x12, 0, 64, 6, {0x12, 0, 0, 0, 64}, CISS_XFER_READ, DMA_FROM_DEVICE},
        PopulateCase{"inquiry_vpd_83", 0, 0x12, 0x83, 255, 6, {0x12, 1, 0x83, 0, 255}, CISS_XFER_READ,
                     DMA_FROM_DEVICE},
        PopulateCase{"cache_flush", 0, 0x01, 0, 4, 12, {0x27, 0, 0, 0, 0, 0, 0xC2, 0, 4}, CISS_XFER_WRITE,
                     DMA_TO_DEVICE},
        PopulateCase{"sense_subsystem_information", 0, 0x66, 0, 1120, 12, {0x26, 0, 0, 0, 0, 0, 0x66, 0x04, 0x60},
                     CISS_XFER_READ, DMA_FROM_DEVICE},
        PopulateCase{"report_logical_luns", 0, 0xC2, 0, 0x1234, 12, {0xC2, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34},
                     CISS_XFER_READ, DMA_FROM_DEVICE},
        PopulateCase{"report_physical_luns", 0, 0xC3, 0, 1024, 12, {0xC3, 0, 0, 0, 0, 0, 0, 0, 0x04, 0},
                     CISS_XFER_READ, DMA_FROM_DEVICE},
        PopulateCase{"reset_message_1", 1, 1, 0, 0, 16, {1, 4}, CISS_XFER_NONE, DMA_NONE},
        PopulateCase{"reset_message_2", 1, 2, 0, 0, 16, {1, 4, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, CISS_XFER_NONE,
                     DMA_NONE},
        PopulateCase{"message_4", 1, 4, 0, 0, 16, {1, 3}, CISS_XFER_NONE, DMA_NONE},
        PopulateCase{"abort_without_target", 1, 0, 0, 0, 16, {}, CISS_XFER_WRITE, DMA_TO_DEVICE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Road, AbortMessageNamesTheTargetsTag) {
  start();
  dma_addr_t bus;
  auto* target = static_cast<zknrd_command_block*>(
      dma_alloc_coherent(&hba()->pdev->dev, sizeof(zknrd_command_block), &bus, GFP_KERNEL));
  auto* abort = static_cast<zknrd_command_block*>(
      dma_alloc_coherent(&hba()->pdev->dev, sizeof(zknrd_command_block), &bus, GFP_KERNEL));
  target->cmd.TagLower = 0x000000b0;
  target->cmd.TagUpper = 0x01020304;
  abort->cmd.TagLower = 0xAABBCCDD;
  const u8 lun[8] = {};
  // For an abort the buffer argument is the block of the command to abort, not data, hence the
  // size of 0 and the empty descriptor list checked below.
  populate_cmd(abort, 0, hba(), target, 0, 0, lun, CISS_TYPE_MESSAGE);
  // The target's tag is stored high byte first, lower half before upper: 0x000000b0 in bytes 4 to
  // 7, then 0x01020304 in bytes 8 to 11. The log line prints the halves the other way round.
  std::vector<u8> want = {0, 0, 0, 0, 0, 0, 0, 0xb0, 1, 2, 3, 4, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<u8>(abort->cmd.CDB, abort->cmd.CDB + 16), want);
  EXPECT_EQ(abort->cmd.SGList, 0);
  EXPECT_TRUE(klog_has("populate_cmd: Abort Tag:0x01020304:000000b0 using request Tag:0x00000000:aabbccdd"));
  // A missing target is reported and the call returns, unlike an unknown message type, which stops
  // the platform.
  populate_cmd(abort, 0, hba(), nullptr, 0, 0, lun, CISS_TYPE_MESSAGE);
  EXPECT_TRUE(klog_has("populate_cmd: Abort pointer is NULL."));
}

TEST_F(Road, AnInternalCommandWakesItsWaiter) {
  start();
  dma_addr_t bus, err_bus;
  auto* c = static_cast<zknrd_command_block*>(
      dma_alloc_coherent(&hba()->pdev->dev, sizeof(zknrd_command_block), &bus, GFP_KERNEL));
  auto* err = static_cast<ErrorInfo_struct*>(
      dma_alloc_coherent(&hba()->pdev->dev, sizeof(ErrorInfo_struct), &err_bus, GFP_KERNEL));
  // A block from outside the pool has no record, tag or controller set for it, so the test
  // supplies what submission and completion need: the record's virtual address for the driver, its
  // bus address for the firmware, and the block's own address as its tag.
  c->cmdindex = ZKNRD_NOT_IN_POOL;
  c->err_info = err;
  c->h = hba();
  c->cmd.ErrDescAddr = err_bus;
  c->cmd.ErrDescLen = sizeof *err;
  c->cmd.TagLower = static_cast<u32>(reinterpret_cast<u64>(c));
  c->cmd.TagUpper = static_cast<u32>(reinterpret_cast<u64>(c) >> 32);
  const u8 lun[8] = {};
  populate_cmd(c, 0x00, hba(), nullptr, 0, 0, lun, CISS_TYPE_COMMAND);
  struct completion done;
  init_completion(&done);
  // Set before the submission, because a command can complete inside it, as it does in other tests
  // here; a completion that found no waiter would wake nobody.
  c->waiting = &done;
  hba()->access.submit_command(hba(), c);
  ASSERT_EQ(fw_.count(), 1u);
  // No on_submit handler is set, so the double keeps the command and the state in flight can be
  // looked at: counted, and the waiter not yet woken.
  EXPECT_EQ(atomic_read(&hba()->commands_outstanding), 1);
  EXPECT_FALSE(completion_done(&done));
  // The firmware writes the error record it finds through the tag, with
  // bit 1 of the tag set.
  ErrorInfo_struct e = error_of(CMD_DATA_UNDERRUN);
  FirmwareDouble::complete(fw_.take_first(), &e);
  EXPECT_TRUE(completion_done(&done));
  EXPECT_EQ(err->CommandStatus, CMD_DATA_UNDERRUN);
  EXPECT_TRUE(pool_idle());
  // The block's plain address, without the error bit that the completed tag carried.
  EXPECT_EQ(last_completion_addr, reinterpret_cast<u64>(c));
}

TEST_F(Road, TagsLeadToTheirBlocksAndRecords) {
  start();
  // Starts at a value that is not the answer, so a lookup that never stores the index fails the
  // check.
  u64 index = 99;
  u64 tag5 = (5u << 5) | 0x10 | CISS_TAG_ERROR_BIT;
  EXPECT_EQ(zknrd_get_command_from_tag(tag5, &index), &hba()->cmd_pool[5]);
  EXPECT_EQ(index, 5u);
  EXPECT_EQ(OS_GetCissBufferVirtAddr(tag5, CISS_BUFFER_ERROR, 0), &hba()->errinfo_pool[5]);
  // A buffer kind that is neither data nor error gives null, and so does data element 32, one past
  // the last index of 31.
  EXPECT_EQ(OS_GetCissBufferVirtAddr(tag5, 3, 0), nullptr);
  EXPECT_EQ(OS_GetCissBufferVirtAddr(tag5, CISS_BUFFER_DATA, 32), nullptr);
  EXPECT_EQ(OS_GetCissBufferVirtAddr((242u << 5) | 0x10, CISS_BUFFER_ERROR, 0), nullptr);  // past the pool
}

TEST_F(Road, AccessTable) {
  start();
  ctlr_info* h = hba();
  h->access.set_intr_mask(h, 1);
  EXPECT_EQ(h->interrupts_enabled, 1u);
  h->access.set_intr_mask(h, 0);
  EXPECT_EQ(h->interrupts_enabled, 0u);
  // The returned flags must go back to unlock, which restores the interrupt state they hold.
  unsigned long flags = h->access.lock(h);
  EXPECT_TRUE(spin_is_locked(&h->lock));
  h->access.unlock(h, flags);
  EXPECT_FALSE(spin_is_locked(&h->lock));

  // No command is really in flight: the count and the address are set by hand to give the
  // completion routine something to report.
  atomic_set(&h->commands_outstanding, 1);
  last_completion_addr = 0x1234;
  EXPECT_EQ(h->access.intr_pending(h), 1u);
  EXPECT_EQ(h->access.command_completed(h), 0x1234u);
  EXPECT_TRUE(klog_has("!!!!zknrd_completed!!!!"));
  EXPECT_EQ(h->access.intr_pending(h), 0u);
  EXPECT_EQ(atomic_read(&h->commands_outstanding), 0);
  // With nothing outstanding the answer is all ones, and the count must stay at 0 rather than drop
  // to -1.
  EXPECT_EQ(h->access.command_completed(h), 0xFFFFFFFFu);
  EXPECT_EQ(atomic_read(&h->commands_outstanding), 0);
  EXPECT_EQ(phys_addr_valid(0), 1);
}

// ---------------------------------------------------------------------------
// Driver faults stop the platform

struct BugCase {
  const char* name;
  // Provokes the fault. It runs on a thread of its own, since the call does not come back.
  std::function<void(ctlr_info*)> act;
  const char* line;
  const char* function;
  friend void PrintTo(const BugCase& c, std::ostream* os) { *os << c.name; }
};

class DriverFault : public Road, public ::testing::WithParamInterface<BugCase> {};

// A zeroed command block where a block may lie: 32-byte aligned, which the
// heap alone does not promise.
zknrd_command_block* zeroed_block() {
  // The 32 spare bytes leave room to round up: an address ending in 0x10 moves on to the next one
  // ending in 0x20. The result may differ from what kzalloc returned, so it must not be passed to
  // kfree.
  auto* raw = static_cast<u8*>(kzalloc(sizeof(zknrd_command_block) + 32, GFP_KERNEL));
  return reinterpret_cast<zknrd_command_block*>((reinterpret_cast<uintptr_t>(raw) + 31) & ~uintptr_t(31));
}

TEST_P(DriverFault, StopsThePlatformWithTheBugReport) {
  const BugCase& c = GetParam();
  start();
  ctlr_info* h = hba();
  // The action is copied into the thread, which outlives this function's locals. Joining it would
  // wait for ever, so the test waits for the platform's stop report instead.
  std::thread([h, act = c.act] { act(h); }).detach();  // the stop parks this thread for good
  ASSERT_TRUE(kernel().fatal().wait(std::chrono::seconds(30)));
  std::string msg = kernel().fatal().message();
  EXPECT_EQ(msg.rfind("BUG: failure at ", 0), 0u) << msg;
  // The function name is matched with the slash before it and the brackets after it, so a longer
  // name that merely contains it does not pass.
  EXPECT_NE(msg.find(std::string("/") + c.function + "()! (BUG)"), std::string::npos) << msg;
  EXPECT_TRUE(klog_has(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DriverFault,
    ::testing::Values(
        BugCase{"more_elements_than_the_block_holds",
                [](ctlr_info* h) {
                  auto* m = new MidlayerCommand(h->scsi_host, 0, 1, DMA_FROM_DEVICE);
                  // One more than the 32 descriptors a block holds; the driver must stop before it
                  // writes the extra one.
                  m->cmd.use_sg = 33;
                  m->queue();
                },
                "BUG: failure at", "zknrd_scsi_queue_command"},
        BugCase{"unknown_internal_command",
                [](ctlr_info* h) {
                  auto* b = zeroed_block();
                  const u8 lun[8] = {};
                  populate_cmd(b, 0x55, h, nullptr, 0, 0, lun, CISS_TYPE_COMMAND);
                },
                "<4>unknown command 0xU", "populate_cmd"},
        BugCase{"unknown_message",
                [](ctlr_info* h) {
                  auto* b = zeroed_block();
                  const u8 lun[8] = {};
                  populate_cmd(b, 3, h, nullptr, 0, 0, lun, CISS_TYPE_MESSAGE);
                },
                "<4>unknown message type 3", "populate_cmd"},
        BugCase{"unknown_request_type",
                [](ctlr_info* h) {
                  auto* b = zeroed_block();
                  const u8 lun[8] = {};
                  // Request type 2 is neither a command (0) nor a message (1), so the code passed
                  // with it does not matter.
                  populate_cmd(b, 0, h, nullptr, 0, 0, lun, 2);
                },
                "<4>unknown command type 2", "populate_cmd"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
