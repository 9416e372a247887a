// The management ioctls as a host tool makes them: `ioctl NAME [args]` on
// the control character device (or the firmware-flash device), and
// `passthru` sending one CISS command through the big pass-through. Records
// and buffers live in the simulated user space.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "code_names.h"
#include "kernel/errno.h"
#include "management_client.h"
#include "simulator.h"
#include "zk_nrd/zknrd.h"
#include "zk_nrd/zknrd_fw_flash.h"
#include "zk_nrd/zknrd_ioctl.h"
#include "zkplat/chardev.h"

namespace zkhost {

namespace {

// A block of user memory for the length of one command.
class UserBuffer {
 public:
  // The allocation may fail and leave p_ null, so the owner tests the buffer before use.
  explicit UserBuffer(size_t n) : p_(static_cast<uint8_t*>(zkplat::UserSpace::alloc(n))), n_(n) {}
  // Frees on every way out of a command, early returns included; after release p_ is null and the
  // memory stays allocated.
  ~UserBuffer() { zkplat::UserSpace::free(p_); }
  // One owner only: a copy would free the same block a second time.
  UserBuffer(const UserBuffer&) = delete;
  UserBuffer& operator=(const UserBuffer&) = delete;
  uint8_t* get() const { return p_; }
  size_t size() const { return n_; }
  // Hands the memory over (to a call that outlives the command).
  void release() { p_ = nullptr; }
  // False after a failed allocation and also after release, though size() keeps its value in both
  // cases.
  explicit operator bool() const { return p_ != nullptr; }

 private:
  uint8_t* p_;
  size_t n_;
};

const char* errno_name(long rc) {
  // Takes the negative result as the ioctl returned it. An error not listed gives an empty string,
  // which print_rc tests for so as to print the bare number.
  switch (-rc) {
    case EIO:
      return "EIO";
    case EBUSY:
      return "EBUSY";
    case ETIMEDOUT:
      return "ETIMEDOUT";
    case EAGAIN:
      return "EAGAIN";
    case ENOMEM:
      return "ENOMEM";
    case EFAULT:
      return "EFAULT";
    case ENODEV:
      return "ENODEV";
    case EINVAL:
      return "EINVAL";
    case ENOTTY:
      return "ENOTTY";
    case ENODATA:
      return "ENODATA";
    case ENOIOCTLCMD:
      return "ENOIOCTLCMD";
    default:
      return "";
  }
}

// The result as the ioctl gave it and, for a refusal, what it means.
void print_rc(std::ostream& out, long rc) {
  // A refusal with EINVAL prints "rc -22 EINVAL" and then an error line with its meaning; zero and
  // positive results print the number alone.
  out << "rc " << rc;
  if (rc < 0 && *errno_name(rc)) out << " " << errno_name(rc);
  out << "\n";
  if (rc < 0) out << "error: " << driver_refusal(rc) << "\n";
}

const char* command_status_name(unsigned s) {
  // Indexed by the CommandStatus value, so the order matters: 2 is data_underrun and 13
  // task_present. Values from 14 up give "unknown".
  static const char* const names[] = {
      "success",         "target_status", "data_underrun", "data_overrun",     "invalid",
      "protocol_error",  "hardware_error", "connection_lost", "aborted",        "abort_failed",
      "unsolicited_abort", "timeout",     "unabortable",   "task_present",
  };
  return s < sizeof names / sizeof names[0] ? names[s] : "unknown";
}

std::string hex(const uint8_t* p, size_t n) {
  std::ostringstream s;
  s << std::hex << std::setfill('0');
  // setw lasts for one output only and is repeated for each byte; the cast keeps a uint8_t from
  // being printed as a character.
  for (size_t i = 0; i < n; ++i) s << std::setw(2) << static_cast<unsigned>(p[i]);
  return s.str();
}

void dump(std::ostream& out, const uint8_t* p, size_t n) {
  char line[128];
  for (size_t at = 0; at < n; at += 16) {
    int k = snprintf(line, sizeof line, "data %04zx:", at);
    for (size_t i = at; i < n && i < at + 16; ++i) k += snprintf(line + k, sizeof line - k, " %02x", p[i]);
    out << line << "\n";
  }
}

std::optional<std::vector<uint8_t>> parse_hex(const std::string& text) {
  // Two digits make one byte, so an odd length is refused. Empty text passes and gives no bytes;
  // callers that need some check for that themselves.
  if (text.size() % 2) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string two = text.substr(i, 2);
    unsigned long v = strtoul(two.c_str(), &end, 16);
    // strtoul alone would take a leading space or sign, so "+5" would pass as 5; testing both
    // characters lets only true hex pairs through.
    if (*end || !isxdigit(static_cast<unsigned char>(two[0])) || !isxdigit(static_cast<unsigned char>(two[1])))
      return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

// A 32-bit count (decimal, 0x hexadecimal or 0 octal).
std::optional<uint32_t> parse_number(const std::string& s) {
  // The limit given to parse_count is what makes the narrowing cast below lossless.
  auto v = parse_count(s, UINT32_MAX, 0);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The ioctl command refuses to run while disk_h_ptr is null, so its calls use the controller's own
// device name and not the fallback.
std::string control_device() { return disk_h_ptr ? disk_h_ptr->devname : "zknrd0"; }

long chardev_ioctl(Simulator& sim, const std::string& device, unsigned cmd, void* arg, bool compat) {
  // The argument travels as an integer, as in a real ioctl call; compat marks the call as coming
  // from a 32-bit process.
  return sim.kernel().chardevs().ioctl(device, cmd, reinterpret_cast<unsigned long>(arg), compat);
}

// ---------------------------------------------------------------------------
// Pass-through

struct PassthruRequest {
  // As parse_passthru fills them, lun is 8 bytes and cdb 1 to 16. An empty out and an in_len of 0
  // each mean no data that way, and at most one of them is set.
  std::vector<uint8_t> lun, cdb, out;
  unsigned in_len = 0;
  // Sent as malloc_size by the big pass-through only; the plain records have no such field and the
  // value is dropped.
  unsigned chunk = ZKNRD_MAX_KMALLOC_SIZE;
  uint8_t type = CISS_TYPE_COMMAND;  // CISS_TYPE_MESSAGE for a message
};

// The bytes of a file, for "out @FILE"; nothing when it cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string& name, std::string* error) {
  std::ifstream in(name, std::ios::binary);
  if (!in) {
    *error = "cannot read " + name;
    return std::nullopt;
  }
  // The extra parentheses keep this from being read as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An empty file is refused because an empty out would later be taken for a command without data.
  if (bytes.empty()) {
    *error = name + " is empty";
    return std::nullopt;
  }
  return bytes;
}

// LUNHEX CDBHEX [in LEN | out DATAHEX] [chunk N], from words[at] on.
std::optional<PassthruRequest> parse_passthru(const SimArgs& a, size_t at, std::string* error) {
  PassthruRequest r;
  // The words from at on must include both the LUN and the CDB before a[at] and a[at + 1] are
  // read.
  if (a.size() < at + 2) {
    *error = "LUNHEX and CDBHEX are needed";
    return std::nullopt;
  }
  auto lun = parse_hex(a[at]);
  auto cdb = parse_hex(a[at + 1]);
  if (!lun || lun->size() != 8) {
    *error = "LUNHEX is 16 hex digits";
    return std::nullopt;
  }
  if (!cdb || cdb->empty() || cdb->size() > 16) {
    *error = "CDBHEX is 1 to 16 bytes in hex";
    return std::nullopt;
  }
  r.lun = *lun;
  r.cdb = *cdb;
  // Options come in pairs of word and value, in any order; a repeated one overrides the earlier.
  for (size_t i = at + 2; i < a.size(); i += 2) {
    if (i + 1 >= a.size()) {
      *error = "'" + a[i] + "' needs a value";
      return std::nullopt;
    }
    if (a[i] == "in") {
      // Parsed with a 64-bit limit so that 4294967296 gets the message about the maximum, while 0
      // or a non-number gets the one about a positive number.
      auto n = parse_count(a[i + 1], UINT64_MAX, 0);
      if (!n || *n == 0 || *n > UINT32_MAX) {
        *error = n && *n ? "in LEN is at most 4294967295" : "in LEN is a positive number";
        return std::nullopt;
      }
      r.in_len = static_cast<uint32_t>(*n);
    } else if (a[i] == "out" && a[i + 1].size() > 1 && a[i + 1][0] == '@') {
      // Everything after the @ is the file name. A bare "@" does not reach this branch and is
      // refused as bad hex below.
      auto d = read_file(a[i + 1].substr(1), error);
      if (!d) return std::nullopt;
      r.out = *d;
    } else if (a[i] == "out") {
      auto d = parse_hex(a[i + 1]);
      if (!d || d->empty()) {
        *error = "out DATAHEX is bytes in hex";
        return std::nullopt;
      }
      r.out = *d;
    } else if (a[i] == "chunk") {
      auto n = parse_number(a[i + 1]);
      if (!n) {
        *error = "chunk N is a number up to 4294967295";
        return std::nullopt;
      }
      r.chunk = *n;
    } else {
      *error = "unknown word '" + a[i] + "'";
      return std::nullopt;
    }
  }
  // A request carries a single direction, and run_passthru would pick in and size the buffer by
  // in_len alone if both were set.
  if (r.in_len && !r.out.empty()) {
    *error = "either in or out";
    return std::nullopt;
  }
  return r;
}

void print_error_info(std::ostream& out, const zknrd_error_info& e) {
  out << "command_status " << e.CommandStatus << " " << command_status_name(e.CommandStatus) << "\n";
  char line[64];
  snprintf(line, sizeof line, "scsi_status 0x%02x\n", e.ScsiStatus);
  out << line;
  out << "sense_len " << static_cast<unsigned>(e.SenseLen) << "\n";
  out << "residual " << e.ResidualCnt << "\n";
  out << "more_error_info " << hex(e.MoreErrInfo, sizeof e.MoreErrInfo) << "\n";
  // SenseLen is printed as reported but may exceed the array, so the bytes read are limited to
  // what SenseInfo holds.
  size_t sense = e.SenseLen < sizeof e.SenseInfo ? e.SenseLen : sizeof e.SenseInfo;
  if (sense) {
    out << "sense " << hex(e.SenseInfo, sense) << "\n";
    // Fixed or descriptor format, each read where it keeps its codes.
    unsigned key, asc, ascq;
    // When no codes can be read from the sense, the raw bytes printed above are all that is shown.
    if (sense_codes(e.SenseInfo, sense, &key, &asc, &ascq)) {
      snprintf(line, sizeof line, "sense_key 0x%x asc 0x%02x ascq 0x%02x", key, asc, ascq);
      out << line << sense_meaning(key, asc, ascq) << "\n";
    }
  }
}

// Sends the request through the pass-through (big or not, native or
// 32-bit) on the control device and prints the outcome.
void run_passthru(Simulator& sim, const PassthruRequest& r, bool big, bool compat, std::ostream& out) {
  // Seen from the host: in is a read, out a write, and a request with neither moves no data.
  const uint8_t direction = r.in_len ? CISS_XFER_READ : (r.out.empty() ? CISS_XFER_NONE : CISS_XFER_WRITE);
  const size_t len = r.in_len ? r.in_len : r.out.size();
  // The plain records hold the length in 16 bits; 65536 would be cut to 0 by the casts below.
  if (!big && len > 0xFFFF) {
    out << "error: the pass-through carries at most 65535 bytes\n";
    return;
  }
  // At least one byte is asked for, so a null buffer here means a failed allocation and not an
  // empty request.
  UserBuffer data(len ? len : 1);
  // One buffer serves all four record layouts, so it takes the size of the native big one, which
  // must be no smaller than the others.
  UserBuffer record(sizeof(BIG_IOCTL_Command_struct));
  if (!data || !record) {
    out << "error: no user memory\n";
    return;
  }
  if (!r.out.empty()) memcpy(data.get(), r.out.data(), r.out.size());
  // Zeroed first, so CDB bytes beyond the given length go out as 0.
  zknrd_request_block rq{};
  rq.CDBLen = static_cast<uint8_t>(r.cdb.size());
  rq.Type = ciss_type_byte(r.type, CISS_ATTR_SIMPLE, direction);
  // Relies on parse_passthru having limited the CDB to 16 bytes.
  memcpy(rq.CDB, r.cdb.data(), r.cdb.size());
  // Without data the record carries a null address, not that of the one-byte placeholder.
  const uint64_t buf = len ? reinterpret_cast<uint64_t>(data.get()) : 0;

  unsigned cmd;
  const zknrd_error_info* error;
  // Each branch pairs a record layout with its own ioctl code, and the two must stay matched. The
  // record is built in a local and copied to user memory; error points into that user copy, where
  // the driver's answer lands, not into the local.
  if (big && !compat) {
    BIG_IOCTL_Command_struct c{};
    memcpy(c.LUN_info, r.lun.data(), 8);
    c.Request = rq;
    c.malloc_size = r.chunk;
    c.buf_size = static_cast<uint32_t>(len);
    c.buf = buf;
    memcpy(record.get(), &c, sizeof c);
    cmd = ZKNRD_IOCTL_BIG_PASSTHRU;
    error = &reinterpret_cast<BIG_IOCTL_Command_struct*>(record.get())->error_info;
  } else if (big) {
    BIG_IOCTL32_Command_struct c{};
    memcpy(c.LUN_info, r.lun.data(), 8);
    c.Request = rq;
    c.malloc_size = r.chunk;
    c.buf_size = static_cast<uint32_t>(len);
    // A 32-bit record has room only for a 32-bit user address, so the pointer is converted first.
    c.buf = len ? ptr_to_compat(data.get()) : 0;
    memcpy(record.get(), &c, sizeof c);
    cmd = ZKNRD_IOCTL_BIG_PASSTHRU32;
    error = &reinterpret_cast<BIG_IOCTL32_Command_struct*>(record.get())->error_info;
  } else if (!compat) {
    IOCTL_Command_struct c{};
    memcpy(c.LUN_info, r.lun.data(), 8);
    c.Request = rq;
    c.buf_size = static_cast<uint16_t>(len);
    c.buf = buf;
    memcpy(record.get(), &c, sizeof c);
    cmd = ZKNRD_IOCTL_PASSTHRU;
    error = &reinterpret_cast<IOCTL_Command_struct*>(record.get())->error_info;
  } else {
    IOCTL32_Command_struct c{};
    memcpy(c.LUN_info, r.lun.data(), 8);
    c.Request = rq;
    c.buf_size = static_cast<uint16_t>(len);
    c.buf = len ? ptr_to_compat(data.get()) : 0;
    memcpy(record.get(), &c, sizeof c);
    cmd = ZKNRD_IOCTL_PASSTHRU32;
    error = &reinterpret_cast<IOCTL32_Command_struct*>(record.get())->error_info;
  }
  long rc = passthru_ioctl(sim, cmd, record.get(), data.get(), compat);
  // Freeing the buffers now would let a late completion write into memory given to someone else,
  // so they are deliberately left allocated.
  if (rc == -ETIMEDOUT) {
    // Still waited for in the driver: the call keeps its buffers.
    data.release();
    record.release();
  }
  print_rc(out, rc);
  // Error information is read only after a successful call. This return also keeps the released,
  // now null, data buffer from being dumped after a timeout.
  if (rc) return;
  print_error_info(out, *error);
  if (r.in_len) {
    out << "data_in " << r.in_len << "\n";
    // The dump covers the whole length asked for; the residual printed above is not subtracted
    // from it.
    dump(out, data.get(), r.in_len);
  }
}

// ---------------------------------------------------------------------------
// ioctl NAME

// An information code: its record is read back and printed.
struct InfoCode {
  const char* name;
  unsigned cmd;
  // Bytes of user memory allocated for the record; print reads the raw record and must stay within
  // this size.
  size_t size;
  void (*print)(std::ostream&, const uint8_t*);
};

uint32_t word(const uint8_t* p) {
  uint32_t v;
  // Copied instead of cast, since p need not be aligned for a 32-bit read. The value is taken in
  // host byte order.
  memcpy(&v, p, sizeof v);
  return v;
}

// The ioctl command searches this table before its named branches, so a code that takes no input
// and returns a fixed record needs only an entry here and a mention in the usage text.
const InfoCode kInfoCodes[] = {
    {"pciinfo", ZKNRD_IOCTL_GETPCIINFO, sizeof(zknrd_pci_info),
     [](std::ostream& out, const uint8_t* p) {
       zknrd_pci_info i;
       memcpy(&i, p, sizeof i);
       char line[160];
       snprintf(line, sizeof line, "bus 0x%02x\ndev_fn 0x%02x\ndomain %u\nboard_id 0x%08x\n", i.bus, i.dev_fn,
                i.domain, i.board_id);
       out << line;
     }},
    {"intinfo", ZKNRD_IOCTL_GETINTINFO, sizeof(zknrd_coalesce_info),
     [](std::ostream& out, const uint8_t* p) { out << "delay " << word(p) << "\ncount " << word(p + 4) << "\n"; }},
    {"nodename", ZKNRD_IOCTL_GETNODENAME, 16,
     [](std::ostream& out, const uint8_t* p) { out << "node_name " << hex(p, 16) << "\n"; }},
    {"heartbeat", ZKNRD_IOCTL_GETHEARTBEAT, 4,
     [](std::ostream& out, const uint8_t* p) { out << "heartbeat " << word(p) << "\n"; }},
    {"bustypes", ZKNRD_IOCTL_GETBUSTYPES, 4,
     [](std::ostream& out, const uint8_t* p) { out << "bus_types " << word(p) << "\n"; }},
    {"fwversion", ZKNRD_IOCTL_GETFIRMVER, 4,
     [](std::ostream& out, const uint8_t* p) {
       std::string text;
       // The four version bytes have no terminator and are taken one by one; bytes outside
       // printable ASCII show as '.', next to the exact hex.
       for (int i = 0; i < 4; ++i) text += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
       out << "firmware_version " << hex(p, 4) << " \"" << text << "\"\n";
     }},
    {"driverversion", ZKNRD_IOCTL_GETDRIVVER, 4,
     [](std::ostream& out, const uint8_t* p) { out << "driver_version " << word(p) << "\n"; }},
    {"luninfo", ZKNRD_IOCTL_GETLUNINFO, sizeof(zknrd_lun_info),
     [](std::ostream& out, const uint8_t* p) {
       // Three 32-bit fields are read at offsets 0, 4 and 8.
       out << "lun_id " << word(p) << "\nnum_opens " << word(p + 4) << "\nnum_parts " << word(p + 8) << "\n";
     }},
};

void run_info(Simulator& sim, const InfoCode& code, bool compat, std::ostream& out) {
  UserBuffer buf(code.size);
  if (!buf) {
    out << "error: no user memory\n";
    return;
  }
  long rc = chardev_ioctl(sim, control_device(), code.cmd, buf.get(), compat);
  print_rc(out, rc);
  // After a refusal the buffer may hold no answer, so it is not printed.
  if (rc == 0) code.print(out, buf.get());
}

void run_adapter_info(Simulator& sim, bool compat, std::ostream& out) {
  UserBuffer buf(sizeof(zknrd_fw_iocinfo));
  if (!buf) {
    out << "error: no user memory\n";
    return;
  }
  // This ioctl takes a record that starts with a header, and the header's last field gives the
  // driver the full record length, so it must be in user memory before the call.
  zknrd_fw_header h{0, 0, sizeof(zknrd_fw_iocinfo)};
  memcpy(buf.get(), &h, sizeof h);
  long rc = chardev_ioctl(sim, "zknrdctl", ZKNRD_FW_IOCINFO, buf.get(), compat);
  print_rc(out, rc);
  if (rc) return;
  zknrd_fw_iocinfo i;
  memcpy(&i, buf.get(), sizeof i);
  char line[256];
  snprintf(line, sizeof line,
           "adapter_type 0x%02x\npci_device_id 0x%04x\npci_revision 0x%02x\nsubsystem_device 0x%04x\n"
           "subsystem_vendor 0x%04x\n",
           i.adapter_type, i.pci_device_id, i.pci_revision, i.subsystem_device, i.subsystem_vendor);
  out << line;
  // strnlen stops at the end of the field, in case the text fills it without a terminator.
  out << "driver_version " << std::string(i.driver_version, strnlen(i.driver_version, sizeof i.driver_version))
      << "\n";
}

// Serves both as the command's help and as its error text, so a new NAME has to be added here too.
const char* const kIoctlUsage =
    "ioctl [-32] NAME [ARGS]: a management ioctl on the control device; NAME is pciinfo, intinfo, "
    "setintinfo DELAY COUNT, nodename, setnodename TEXT, heartbeat, bustypes, fwversion, driverversion, "
    "luninfo, rescan, passthru LUNHEX CDBHEX [in LEN | out DATAHEX], bigpassthru LUNHEX CDBHEX "
    "[in LEN | out DATAHEX] [chunk N], or adapterinfo (on zknrdctl); -32 makes it as a 32-bit process";

const SimCommand ioctl_cmd("ioctl", kIoctlUsage, [](Simulator& sim, const SimArgs& a, std::ostream& out) {
  // Index of NAME: 1, or 2 after -32. All later arguments are counted from it, so the same checks
  // work with and without the option.
  size_t at = 1;
  bool compat = false;
  if (a.size() > at && a[at] == "-32") {
    compat = true;
    ++at;
  }
  if (a.size() <= at) {
    out << "error: usage: " << kIoctlUsage << "\n";
    return;
  }
  // Checked once for every NAME, adapterinfo included, though that one goes to zknrdctl and not to
  // the controller's own device.
  if (!disk_h_ptr) {
    out << "error: no controller\n";
    return;
  }
  const std::string& name = a[at];
  // The ioctls that take no argument refuse one.
  auto alone = [&] {
    if (a.size() == at + 1) return true;
    out << "error: usage: ioctl [-32] " << name << " (it takes no argument)\n";
    return false;
  };
  for (const InfoCode& code : kInfoCodes) {
    if (name != code.name) continue;
    // The return after this holds even when alone() refuses, so a known name never falls through
    // to the unknown-name error.
    if (alone()) run_info(sim, code, compat, out);
    return;
  }
  if (name == "setintinfo") {
    // A missing word becomes nullopt without indexing past the end; the size test below also
    // refuses extra words.
    auto delay = a.size() > at + 1 ? parse_number(a[at + 1]) : std::nullopt;
    auto count = a.size() > at + 2 ? parse_number(a[at + 2]) : std::nullopt;
    if (!delay || !count || a.size() != at + 3) {
      out << "error: usage: ioctl setintinfo DELAY COUNT\n";
      return;
    }
    UserBuffer buf(sizeof(zknrd_coalesce_info));
    zknrd_coalesce_info v{*delay, *count};
    memcpy(buf.get(), &v, sizeof v);
    long rc = chardev_ioctl(sim, control_device(), ZKNRD_IOCTL_SETINTINFO, buf.get(), compat);
    print_rc(out, rc);
    if (rc == 0) out << "the driver takes the setting and ignores it: interrupts are not coalesced\n";
  } else if (name == "setnodename") {
    if (a.size() != at + 2) {
      out << "error: usage: ioctl setnodename TEXT\n";
      return;
    }
    UserBuffer buf(16);
    // Text beyond 16 bytes is cut and no terminator is added: a 20-character name sends its first
    // 16.
    memcpy(buf.get(), a[at + 1].data(), std::min<size_t>(16, a[at + 1].size()));
    long rc = chardev_ioctl(sim, control_device(), ZKNRD_IOCTL_SETNODENAME, buf.get(), compat);
    print_rc(out, rc);
    if (rc == 0) out << "the driver takes the name and ignores it: nodename still answers an empty name\n";
  } else if (name == "rescan") {
    if (!alone()) return;
    // This ioctl takes no record, so a null argument is passed.
    print_rc(out, chardev_ioctl(sim, control_device(), ZKNRD_IOCTL_REVALIDVOLS, nullptr, compat));
  } else if (name == "passthru" || name == "bigpassthru") {
    std::string error;
    auto r = parse_passthru(a, at + 1, &error);
    if (!r) {
      out << "error: " << error << "\n";
      return;
    }
    // Both names share one parser, so passthru also accepts chunk, but only bigpassthru sends it.
    run_passthru(sim, *r, name == "bigpassthru", compat, out);
  } else if (name == "adapterinfo") {
    if (!alone()) return;
    run_adapter_info(sim, compat, out);
  } else {
    out << "error: unknown ioctl '" << name << "'\n";
  }
});

const SimCommand passthru_cmd(
    "passthru",
    "passthru LUNHEX CDBHEX [in LEN | out DATAHEX | out @FILE]: one CISS command through the big pass-through "
    "(LUN 0000000000000000 is the controller); prints its status, error information and data",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (!disk_h_ptr) {
        out << "error: no controller\n";
        return;
      }
      std::string error;
      auto r = parse_passthru(a, 1, &error);
      if (!r) {
        out << "error: " << error << "\n";
        return;
      }
      // Always the big, native form, so data may exceed 65535 bytes.
      run_passthru(sim, *r, true, false, out);
    });

const SimCommand message_cmd(
    "message",
    "message LUNHEX CDBHEX: a CISS message (CDB byte 0 the opcode, byte 1 the type) to the device at the LUN "
    "address, through the big pass-through; prints the firmware's lines and the outcome",
    [](Simulator& sim, const SimArgs& a, std::ostream& out) {
      if (!disk_h_ptr) {
        out << "error: no controller\n";
        return;
      }
      std::string error;
      // Exactly three words leave no room for in or out, so a message moves no data. With any
      // other count error stays empty, which selects the usage text below.
      auto r = a.size() == 3 ? parse_passthru(a, 1, &error) : std::nullopt;
      if (!r) {
        out << "error: " << (error.empty() ? "usage: message LUNHEX CDBHEX" : error) << "\n";
        return;
      }
      // parse_passthru leaves the type at command; the CDB bytes are then sent as a message
      // instead.
      r->type = CISS_TYPE_MESSAGE;
      // The outcome is collected here while the call runs, so that the firmware's lines can be
      // printed ahead of it.
      std::ostringstream result;
      auto lines = firmware_lines_during(sim, [&] { run_passthru(sim, *r, true, false, result); });
      for (const std::string& l : lines) out << "firmware: " << l << "\n";
      out << result.str();
    });

}  // namespace

}  // namespace zkhost
