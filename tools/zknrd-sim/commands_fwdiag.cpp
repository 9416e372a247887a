// Simulator commands for the SAS adapter's management device zknrdctl (the
// IOC's firmware diagnostic buffers and MPI requests passed to the IOC), and
// the link errors of the adapter's phys in its model.
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "code_names.h"
#include "driver_command.h"
#include "management_client.h"
#include "sas/sas_ioc.h"
#include "hex_text.h"
#include "simulator.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_fw_flash.h"
#include "zkplat/chardev.h"
#include "zkplat/kernel.h"

namespace zkhost {

namespace {

// A buffer in the caller's space. Shared: a call given up on keeps the
// buffers it names until it returns (at the driver's removal at the latest).
class UserBlock {
 public:
  // The custom deleter gives the memory back to UserSpace, where it came from. It runs when the
  // last copy of the pointer goes, not necessarily when this object does. The block starts zeroed,
  // so fields a caller does not set are 0.
  explicit UserBlock(size_t n)
      : p_(static_cast<uint8_t*>(zkplat::UserSpace::alloc(n)), [](uint8_t* q) { zkplat::UserSpace::free(q); }),
        n_(n) {
    if (p_) memset(p_.get(), 0, n);
  }
  uint8_t* get() const { return p_.get(); }
  size_t size() const { return n_; }
  // A copy of this pointer keeps the memory alive after the UserBlock is gone; run_ioctl and
  // run_mpi pass such copies along with each call.
  const std::shared_ptr<uint8_t>& hold() const { return p_; }

 private:
  std::shared_ptr<uint8_t> p_;
  size_t n_;
};

// "1f0A" becomes the bytes 0x1F and 0x0A. An odd length or any other character gives no result,
// and the check of both digits comes first because std::stoul would throw on a text without
// digits. An empty text gives an empty vector, so callers that need data must test for that
// themselves.
std::optional<std::vector<uint8_t>> hex_bytes(const std::string& text) {
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!isxdigit(static_cast<unsigned char>(text[i])) || !isxdigit(static_cast<unsigned char>(text[i + 1])))
      return std::nullopt;
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A word starting with @ names a file whose raw bytes are taken as they are; anything else must be
// hexadecimal. An empty file gives an empty vector, not a failure.
std::optional<std::vector<uint8_t>> data_arg(const std::string& word) {
  if (!word.empty() && word[0] == '@') {
    std::ifstream in(word.substr(1), std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return hex_bytes(word);
}

// Copies through memcpy because the fields lie at arbitrary places in a byte buffer, where a
// direct store could be misaligned. The bytes are in the host's order, thus little-endian on a
// little-endian host.
template <typename T>
void put_le(uint8_t* p, T v) {
  memcpy(p, &v, sizeof v);
}
// The counterpart of put_le, with the same dependence on the host's byte order.
template <typename T>
T get_le(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

// How long a request is waited for, in firmware time: as long as the other
// pass-throughs are.
constexpr uint32_t kRequestWaitMs = 600000;

// The ioctl, waited for at most kRequestWaitMs: a request the controller
// holds (its adapter held in reset, drive I/O held) is given up
// (-ETIMEDOUT), and its buffers stay the call's until the driver's removal
// ends it.
long fw_ioctl(Simulator& sim, unsigned cmd, void* arg, std::vector<std::shared_ptr<uint8_t>> buffers) {
  // Holds the outcome where both sides can reach it. It is shared, not on the stack, because the
  // ioctl may return after fw_ioctl has given up on it.
  struct Call {
    std::mutex lock;
    long rc = 0;
    bool returned = false;
  };
  auto call = std::make_shared<Call>();
  zkplat::Kernel& kernel = sim.kernel();
  // The closure takes `buffers` by value, and that copy is what keeps the memory in place for a
  // late return. `arg` itself is a bare pointer, so its block must be among the buffers.
  call_bounded(
      [call, &kernel, cmd, arg, buffers] {
        long rc = kernel.chardevs().ioctl("zknrdctl", cmd, reinterpret_cast<unsigned long>(arg), false);
        std::lock_guard<std::mutex> g(call->lock);
        // The result and the flag are set under one lock, so the reader below cannot see
        // `returned` without the matching rc.
        call->rc = rc;
        call->returned = true;
      },
      kRequestWaitMs);
  std::lock_guard<std::mutex> g(call->lock);
  // A driver that itself returned -ETIMEDOUT would look the same to the caller as a call given up
  // on.
  return call->returned ? call->rc : -ETIMEDOUT;
}

// What a failed request's result means. The driver gives EIO both for a
// controller that does not answer and for one that refused the request;
// other results are the adapter's verdict when its layer said why, else
// the driver's own.
std::string refusal(long rc, bool firmware_said) {
  // EIO is sorted out first, by the driver's not_answering flag, so the lines of the adapter layer
  // play no part in it.
  if (rc == -EIO) {
    if (disk_h_ptr && __atomic_load_n(&disk_h_ptr->not_answering, __ATOMIC_ACQUIRE))
      return "the controller does not answer";
    return "the controller refused the request";
  }
  if (firmware_said) return "the adapter refused the request (its line above says why)";
  return driver_refusal(rc);
}

// Runs one ioctl and prints the firmware's lines and the result, and a
// failure in words.
long run_ioctl(Simulator& sim, unsigned cmd, const UserBlock& arg, std::ostream& out,
              std::vector<std::shared_ptr<uint8_t>> buffers = {}) {
  long rc = 0;
  // Adds the record's own buffer here, so callers list only the further buffers that the record
  // points to.
  buffers.push_back(arg.hold());
  auto lines = firmware_lines_during(sim, [&] { rc = fw_ioctl(sim, cmd, arg.get(), buffers); });
  if (rc == -ETIMEDOUT) {
    // What the firmware said meanwhile is not this request's answer.
    out << "error: the controller does not answer\n";
    return rc;
  }
  for (const std::string& l : lines) out << "firmware: " << l << "\n";
  out << "rc " << rc << "\n";
  // The adapter layer's own lines name its verdicts.
  bool firmware_said = std::any_of(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("PAL Shim:"); });
  if (rc) out << "error: " << refusal(rc, firmware_said) << "\n";
  return rc;
}

// A diagnostic record: the 12-byte header, then `body` bytes.
struct DiagRecord {
  UserBlock block;
  // The header carries the length of the whole record, header included: a body of 108 bytes gives
  // 120.
  explicit DiagRecord(uint32_t body) : block(sizeof(zknrd_fw_header) + body) {
    zknrd_fw_header h{0, 0, static_cast<uint32_t>(sizeof(zknrd_fw_header) + body)};
    memcpy(block.get(), &h, sizeof h);
  }
  // The offsets used by the commands below count from here, after the header.
  uint8_t* body() const { return block.get() + sizeof(zknrd_fw_header); }
};

const char* const kFwdiagUsage =
    "error: usage: fwdiag register TYPE SIZE ID [EXTTYPE] | unregister ID | release ID | query ID | "
    "query-type TYPE | read ID OFFSET COUNT [reregister]\n";

// Each form fills a zeroed record and runs one ioctl; only the queries and `read` look at the
// record again afterwards. A word that is missing or is not a number makes the branch's condition
// fail, and the command ends in the usage text.
const SimCommand fwdiag_cmd(
    "fwdiag",
    "fwdiag register TYPE SIZE ID [EXTTYPE] | unregister ID | release ID | query ID | query-type TYPE | "
    "read ID OFFSET COUNT [reregister]: the SAS adapter's firmware diagnostic buffers through zknrdctl "
    "(TYPE 0 trace, 1 snapshot, 2 extended); prints the firmware's lines, the result and what came back",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (!disk_h_ptr) {
        out << "error: no controller\n";
        return;
      }
      // Without the adapter the request would reach whatever the driver
      // passes it to: a drive, which logs it as an error of its own.
      if (!sim.machine().sas()) {
        out << "error: this board has no SAS adapter: nothing sent\n";
        return;
      }
      // Gives nothing both for a missing word and for a bad number. Each branch tests the numbers
      // it needs in its condition, before they are dereferenced.
      auto num = [&](size_t i) { return i < a.size() ? parse_count(a[i], UINT32_MAX, 0) : std::nullopt; };
      const std::string op = a.size() > 1 ? a[1] : "";
      if (op == "register" && (a.size() == 5 || a.size() == 6) && num(2) && num(3) && num(4)) {
        // The body ends with the ID, a 32-bit field at 104, hence 108 bytes.
        DiagRecord r(108);
        r.body()[0] = a.size() == 6 && num(5) ? static_cast<uint8_t>(*num(5)) : 0;
        r.body()[1] = static_cast<uint8_t>(*num(2));
        for (int i = 0; i < 40; ++i) r.body()[8 + i] = static_cast<uint8_t>(0xA0 + i);
        put_le<uint32_t>(r.body() + 100, static_cast<uint32_t>(*num(3)));
        put_le<uint32_t>(r.body() + 104, static_cast<uint32_t>(*num(4)));
        run_ioctl(sim, ZKNRD_FW_DIAG_REGISTER, r.block, out);
      } else if ((op == "unregister" || op == "release") && a.size() == 3 && num(2)) {
        DiagRecord r(4);
        put_le<uint32_t>(r.body(), static_cast<uint32_t>(*num(2)));
        run_ioctl(sim, op == "release" ? ZKNRD_FW_DIAG_RELEASE : ZKNRD_FW_DIAG_UNREGISTER, r.block, out);
      } else if ((op == "query" || op == "query-type") && a.size() == 3 && num(2)) {
        // A query by ID fills the field at 108, a query by type the byte at 1; the other one stays
        // 0. The body is 112 bytes because the ID ends there.
        DiagRecord r(112);
        if (op == "query")
          put_le<uint32_t>(r.body() + 108, static_cast<uint32_t>(*num(2)));
        else
          r.body()[1] = static_cast<uint8_t>(*num(2));
        // The answer comes back in the same record, so it is read only when the ioctl returned 0.
        if (run_ioctl(sim, ZKNRD_FW_DIAG_QUERY, r.block, out) == 0) {
          char line[160];
          snprintf(line, sizeof line, "type %u extended_type %u flags %u size %u driver_added %u unique_id %u\n",
                   r.body()[1], r.body()[0], get_le<uint16_t>(r.body() + 2), get_le<uint32_t>(r.body() + 100),
                   get_le<uint32_t>(r.body() + 104), get_le<uint32_t>(r.body() + 108));
          out << line;
        }
      } else if (op == "read" && (a.size() == 5 || (a.size() == 6 && a[5] == "reregister")) && num(2) && num(3) &&
                 num(4) && *num(4) <= (1u << 20)) {
        uint32_t count = static_cast<uint32_t>(*num(4));
        // Sixteen bytes of parameters come before the data: a COUNT of 256 makes a body of 272
        // bytes and a record of 284. The limit of 1 MiB on COUNT in the condition above keeps this
        // sum far from overflowing.
        DiagRecord r(16 + count);
        // Bytes that the request leaves unwritten show up as ee in the printed data, where zeroes
        // could pass for an answer.
        memset(r.body() + 16, 0xEE, count);
        put_le<uint16_t>(r.body() + 2, a.size() == 6 ? 1 : 0);
        put_le<uint32_t>(r.body() + 4, static_cast<uint32_t>(*num(3)));
        put_le<uint32_t>(r.body() + 8, count);
        put_le<uint32_t>(r.body() + 12, static_cast<uint32_t>(*num(2)));
        if (run_ioctl(sim, ZKNRD_FW_DIAG_READ, r.block, out) == 0) {
          // Reads back the field that carried the reregister request, as the record stands after
          // the call.
          out << "flags " << get_le<uint16_t>(r.body() + 2) << "\n";
          out << "data " << hex_text(r.body() + 16, count) << "\n";
        }
      } else {
        out << kFwdiagUsage;
      }
    });

// One MPI request to the IOC through zknrdctl: the frame, data to send or
// the bytes to read back; prints the reply frame.
void run_mpi(Simulator& sim, const std::vector<uint8_t>& frame, const std::vector<uint8_t>& data_out,
             uint32_t data_in, std::ostream& out) {
  // The struct already counts four bytes for mf, where the frame goes, so they are taken off
  // before the frame's length is added.
  UserBlock record(sizeof(zknrd_fw_command) - 4 + frame.size());
  // A buffer without data still gets one byte, so each pointer in the record names a real block;
  // the sizes set below stay 0 and tell that there is nothing to transfer.
  UserBlock reply(128), in(data_in ? data_in : 1), outbuf(data_out.empty() ? 1 : data_out.size());
  zknrd_fw_command c{};
  c.hdr = {0, 0, static_cast<uint32_t>(record.size())};
  c.reply_frame_buf_ptr = reinterpret_cast<uint64_t>(reply.get());
  c.data_in_buf_ptr = reinterpret_cast<uint64_t>(in.get());
  c.data_out_buf_ptr = reinterpret_cast<uint64_t>(outbuf.get());
  c.max_reply_bytes = 128;
  c.data_in_size = data_in;
  c.data_out_size = static_cast<uint32_t>(data_out.size());
  // The offset is counted in 32-bit words and points just behind the frame: 3 for a frame of 12
  // bytes, 8 for one of 32. This is why a frame must be a multiple of four bytes long.
  c.data_sge_offset = static_cast<uint32_t>(frame.size() / 4);
  // Copies only the part before mf, then lays the frame over mf and beyond the end of the struct.
  memcpy(record.get(), &c, offsetof(zknrd_fw_command, mf));
  memcpy(record.get() + offsetof(zknrd_fw_command, mf), frame.data(), frame.size());
  if (!data_out.empty()) memcpy(outbuf.get(), data_out.data(), data_out.size());
  // The filler lets the code below see whether a reply frame was written at all.
  memset(reply.get(), 0xEE, reply.size());
  // All three buffers are handed over because the record refers to them only by address, and a
  // call given up on may still use them.
  if (run_ioctl(sim, ZKNRD_FW_COMMAND, record, out, {reply.hold(), in.hold(), outbuf.hold()}) != 0) return;
  const uint8_t* r = reply.get();
  // Byte 2 is the reply's length in 32-bit words, so 5 prints 20 bytes. A length of 0, or the
  // filler still in place, prints 8 bytes, and a large one is cut to the buffer's 128.
  size_t n = r[2] && r[2] != 0xEE ? std::min<size_t>(r[2] * 4u, reply.size()) : 8;
  out << "reply " << hex_text(r, n) << "\n";
  char line[96];
  snprintf(line, sizeof line, "function 0x%02x status 0x%04x\n", r[3], get_le<uint16_t>(r + 14));
  out << line;
  if (data_in) out << "data " << hex_text(in.get(), data_in) << "\n";
}

const char* const kMpiUsage =
    "error: usage: mpi facts | mpi download DATAHEX|@FILE | mpi frame FRAMEHEX [out DATAHEX | in LEN]\n";

// All three forms end in run_mpi with a finished frame; they differ in who builds the frame and in
// whether data goes out, comes in or neither.
const SimCommand mpi_cmd(
    "mpi",
    "mpi facts | download DATAHEX|@FILE | frame FRAMEHEX [out DATAHEX | in LEN]: an MPI request to the SAS "
    "adapter's IOC through zknrdctl (IOC facts, a firmware download of the bytes, or any frame); prints the "
    "firmware's lines, the result and the reply frame",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (!disk_h_ptr) {
        out << "error: no controller\n";
        return;
      }
      if (!sim.machine().sas()) {
        out << "error: this board has no SAS adapter: nothing sent\n";
        return;
      }
      const std::string op = a.size() > 1 ? a[1] : "";
      if (op == "facts" && a.size() == 2) {
        std::vector<uint8_t> frame(12, 0);
        // Byte 3 of a request is its function code, here IOC facts; the rest of the 12 bytes stays
        // 0.
        frame[3] = 0x03;
        run_mpi(sim, frame, {}, 0, out);
      } else if (op == "download" && a.size() == 3) {
        auto data = data_arg(a[2]);
        // hex_bytes and an empty file both yield an empty vector, so emptiness is refused
        // separately.
        if (!data || data->empty()) {
          out << "error: the image is hexadecimal bytes or @FILE\n";
          return;
        }
        std::vector<uint8_t> frame(32, 0);
        frame[0] = 1;     // image type: firmware
        frame[3] = 0x09;  // FW_DOWNLOAD
        frame[7] = 1;     // the last segment
        // The image goes in a single segment, so the total size here and the segment's length at
        // 28 are equal, its offset at 24 is 0, and byte 7 can mark it as the last.
        put_le<uint32_t>(frame.data() + 12, static_cast<uint32_t>(data->size()));
        frame[22] = 12;   // the transaction context element's details
        put_le<uint32_t>(frame.data() + 24, 0);
        put_le<uint32_t>(frame.data() + 28, static_cast<uint32_t>(data->size()));
        run_mpi(sim, frame, *data, 0, out);
      } else if (op == "frame" && (a.size() == 3 || a.size() == 5)) {
        auto frame = hex_bytes(a[2]);
        // run_mpi divides the length by four to place the data descriptor, so any other length
        // would put it inside the frame.
        if (!frame || frame->empty() || frame->size() % 4) {
          out << "error: the frame is hexadecimal bytes, a multiple of four\n";
          return;
        }
        // These defaults, no data out and none in, are what a frame given alone is sent with.
        std::vector<uint8_t> data_out;
        uint32_t data_in = 0;
        if (a.size() == 5 && a[3] == "out") {
          auto d = data_arg(a[4]);
          if (!d) {
            out << "error: the data is hexadecimal bytes or @FILE\n";
            return;
          }
          data_out = *d;
        } else if (a.size() == 5 && a[3] == "in") {
          auto n = parse_count(a[4], 1u << 20, 0);
          if (!n) {
            out << "error: LEN is a count up to 1 MiB\n";
            return;
          }
          data_in = static_cast<uint32_t>(*n);
        } else if (a.size() != 3) {
          // Reached with five words when the fourth is neither `out` nor `in`.
          out << kMpiUsage;
          return;
        }
        run_mpi(sim, *frame, data_out, data_in, out);
      } else {
        out << kMpiUsage;
      }
    });

// Works on the adapter's model directly, with no request through the driver, so it needs no
// running controller. Setting counters, refusing the page and showing it all end in the same line
// of counters.
const SimCommand phy_cmd(
    "phy",
    "phy PHY [errors INVALID DISPARITY LOSS RESET | refuse on|off]: the link-error counters of a phy of the SAS "
    "adapter's model (its SAS PHY page 1): shown, set, or the page refused as for a phy the IOC does not have",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      zksim::SasIoc* ioc = sim.machine().sas();
      if (!ioc) {
        out << "error: this board has no SAS adapter\n";
        return;
      }
      auto phy = a.size() > 1 ? parse_count(a[1], 255) : std::nullopt;
      // phy_errors yields nothing for a phy the model does not have; testing it here is what
      // allows the dereference at the end.
      if (!phy || !ioc->phy_errors(static_cast<int>(*phy))) {
        out << "error: no such phy\n";
        return;
      }
      if (a.size() == 7 && a[2] == "errors") {
        // All four counters are parsed before any is stored, so a bad one leaves the model
        // unchanged.
        uint32_t v[4];
        for (int i = 0; i < 4; ++i) {
          auto n = parse_count(a[3 + static_cast<size_t>(i)], UINT32_MAX, 0);
          if (!n) {
            out << "error: a counter is a 32-bit number, not '" << a[3 + static_cast<size_t>(i)] << "'\n";
            return;
          }
          v[i] = static_cast<uint32_t>(*n);
        }
        ioc->set_phy_errors(static_cast<int>(*phy), {v[0], v[1], v[2], v[3]});
      } else if (a.size() == 4 && a[2] == "refuse" && (a[3] == "on" || a[3] == "off")) {
        ioc->refuse_phy_page(static_cast<int>(*phy), a[3] == "on");
      } else if (a.size() != 2) {
        out << "error: usage: phy PHY [errors INVALID DISPARITY LOSS RESET | refuse on|off]\n";
        return;
      }
      // Reads the counters again after a change, so the line shows what the model now holds.
      auto e = *ioc->phy_errors(static_cast<int>(*phy));
      out << "phy " << *phy << " invalid_dword " << e.invalid_dword << " disparity " << e.disparity << " loss_of_sync "
          << e.loss_of_sync << " reset_problem " << e.reset_problem << "\n";
    });

}  // namespace

}  // namespace zkhost
