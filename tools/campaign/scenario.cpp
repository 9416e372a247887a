#include "scenario.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "oracle.h"
#include "sim_process.h"

namespace zkcamp {

namespace {

using Rng = std::mt19937_64;

uint64_t pick(Rng& r, uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(r); }
bool chance(Rng& r, double p) { return std::uniform_real_distribution<double>(0, 1)(r) < p; }
template <class T>
T one(Rng& r, const std::vector<T>& v) {
  return v[pick(r, 0, v.size() - 1)];
}

std::vector<std::string> split(const std::string& line) {
  std::istringstream s(line);
  std::vector<std::string> w;
  for (std::string x; s >> x;) w.push_back(x);
  return w;
}

std::vector<unsigned> parse_list(const std::string& text) {
  std::vector<unsigned> v;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');)
    if (!item.empty() && std::all_of(item.begin(), item.end(), ::isdigit)) v.push_back(unsigned(std::stoul(item)));
  return v;
}

std::string join(const std::vector<unsigned>& v) {
  std::string s;
  for (unsigned x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

bool has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// Actions after which the generator lists the volumes again (a line of the
// script, so a replay runs it too).
bool relists(const std::string& word) {
  static const std::set<std::string> r = {"create", "delete", "reorder", "expand", "spare", "accept",
                                          "fail",   "pull",   "insert",  "split",  "resync", "erase"};
  return r.count(word) != 0;
}
// Commands that change the configuration: refused, they change nothing.
bool configures(const std::string& word) {
  return word == "create" || word == "delete" || word == "reorder" || word == "expand" || word == "spare" ||
         word == "split" || word == "resync" || word == "erase";
}
// Commands that give volumes new numbers.
bool renumbers(const std::string& word) {
  return word == "create" || word == "delete" || word == "reorder" || word == "split" || word == "resync";
}
// Lines after which a volume may have lost drives or data for a cause of
// its own: a drive away, failed, slowed, erased or given new firmware, its
// layout changed, the adapter held.
bool disturbs(const std::string& word) {
  static const std::set<std::string> d = {"pull",  "insert", "fail",   "inject", "hang",     "latency", "corrupt",
                                          "expand", "split", "resync", "erase",  "drive-fw", "ioc",     "link",
                                          "mark-bad", "ata-error", "tm"};
  return d.count(word) != 0;
}

// What the campaign knows of the machine and its volumes.
struct World {
  std::string board;
  int drives = 0;
  bool cache = false;
  unsigned first = 0;  // the first drive's number: 8 behind the SAS expander
  std::set<unsigned> pulled;
  std::set<unsigned> faulty;  // latency, hang or injected errors set
  std::vector<UnitRow> units;
  bool fresh = false;
  std::map<std::string, Blocks> data;  // by volume id
  bool held = false;                   // the SAS adapter held in reset
  bool suspended = false;              // background work (and hot-plug events) suspended
  bool disabled = false;               // the console's driver_disabled set
  bool armed = false;                  // a power cut armed at a firmware moment
  bool erasing = false;                // a volume's erase will delete it once done
  // Volumes made with every drive present and healthy, none of whose
  // drives left, failed or met a fault since (by identifier), and whether
  // the volumes listed next include one just made so.
  std::set<std::string> intact;
  bool making = false;
  uint64_t next_seed = 1;
  // Another configuration's drive set: the places the whole-set action
  // gives it once this life ends, and the places it then holds, hidden at
  // the start after the one where it starts alone. Kept across lives.
  std::vector<unsigned> other;
  std::vector<unsigned> hidden;
  // The drives that took the newest configuration copy, for a start that
  // cannot know its copy is old.
  Carriers carriers;

  // Takes the machine from a life's options.
  void machine(const std::vector<std::string>& options) {
    board = "ahci";
    drives = 4;
    cache = false;
    pulled.clear();
    std::string empty;
    for (size_t i = 0; i < options.size(); ++i) {
      const std::string& o = options[i];
      const bool more = i + 1 < options.size();
      if (o == "--board" && more) board = options[++i];
      else if (o == "--drives" && more) drives = std::stoi(options[++i]);
      else if (o == "--empty" && more) empty = options[++i];
      else if (o == "--cache") cache = true;
    }
    first = board == "ahci" ? 0 : 8;
    for (unsigned place : parse_list(empty)) pulled.insert(first + place);
  }
  // The drives by the numbers they have with every place filled. (Behind
  // the SAS expander the controller numbers drives as it finds them, so
  // with places empty at a start a number may name another drive: the
  // generator's choice is then another drive's, which the oracle does not
  // mind: it follows volumes by their identifiers.)
  std::vector<unsigned> all() const {
    std::vector<unsigned> v;
    for (int i = 0; i < drives; ++i) v.push_back(first + unsigned(i));
    return v;
  }
  std::vector<unsigned> present() const {
    std::vector<unsigned> v;
    for (unsigned d : all())
      if (!pulled.count(d)) v.push_back(d);
    return v;
  }
  std::set<unsigned> members() const {
    std::set<unsigned> m;
    for (const UnitRow& u : units)
      for (unsigned d : parse_list(u.drives)) m.insert(d);
    return m;
  }
  std::vector<unsigned> free_drives() const {
    std::vector<unsigned> v;
    std::set<unsigned> m = members();
    for (unsigned d : present())
      if (!m.count(d)) v.push_back(d);
    return v;
  }
  const UnitRow* unit(unsigned u) const {
    for (const UnitRow& r : units)
      if (r.unit == u) return &r;
    return nullptr;
  }
  bool sas() const { return board != "ahci"; }
  std::string place(unsigned drive) const { return (sas() ? "bay:" : "port:") + std::to_string(drive - first); }
  bool whole() const { return pulled.empty() && faulty.empty() && !held && !suspended; }
  void disturb() {
    intact.clear();
    making = false;
  }
  // Drive `d` away or at fault: only the volumes it is a member of (every
  // one when the volumes were renumbered unseen, or behind the SAS
  // expander, where a drive's number may follow the order it was found in).
  void disturb(std::optional<unsigned> d) {
    if (!d || !fresh || sas()) return disturb();
    making = false;
    for (const UnitRow& u : units)
      for (unsigned m : parse_list(u.drives))
        if (m == *d) intact.erase(u.id);
  }
  // A drive as a command names it: its number, or its place (bay:N, port:N)
  // as the number it has with every place filled.
  std::optional<unsigned> drive(const std::string& word) const {
    const size_t colon = word.find(':');
    const std::string n = colon == std::string::npos ? word : word.substr(colon + 1);
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit) || n.size() > 6) return std::nullopt;
    return unsigned(std::stoul(n)) + (colon == std::string::npos ? 0 : first);
  }
};

// ---------------------------------------------------------------------------
// The actions: one table, each with its weight, when it can be drawn and the
// lines it makes.

struct LevelShape {
  const char* name;
  unsigned least, most;
  bool even;
};
const std::vector<LevelShape> kLevels = {{"0", 1, 4, false}, {"1", 2, 2, false},    {"1+0", 4, 6, true},
                                         {"4", 3, 5, false}, {"5", 3, 5, false},    {"5+1", 6, 8, true},
                                         {"n-way", 3, 3, false}};

std::vector<unsigned> draw(Rng& r, std::vector<unsigned> from, size_t n) {
  std::shuffle(from.begin(), from.end(), r);
  from.resize(std::min(n, from.size()));
  return from;
}

// A level and drives for `pool` (all when `all`), as create and expand take them.
std::optional<std::pair<std::string, std::vector<unsigned>>> shape(Rng& r, const std::vector<unsigned>& pool) {
  std::vector<LevelShape> fit;
  for (const LevelShape& l : kLevels)
    if (pool.size() >= l.least) fit.push_back(l);
  if (fit.empty()) return std::nullopt;
  LevelShape l = one(r, fit);
  unsigned n = unsigned(pick(r, l.least, std::min<uint64_t>(l.most, pool.size())));
  if (l.even && n % 2) --n;
  return std::make_pair(std::string(l.name), draw(r, pool, n));
}

std::string create_line(Rng& r, const std::vector<unsigned>& pool) {
  auto s = shape(r, pool);
  if (!s) return "# no drives";
  std::string line = "create " + s->first + " " + join(s->second);
  line += " " + one(r, std::vector<std::string>{"4M", "8M", "12M", "16M", "24M", "10000"});
  if (chance(r, 0.8)) line += " " + one(r, std::vector<std::string>{"16", "32", "64", "128", "256", "512"});
  if ((s->first == "4" || s->first == "5" || s->first == "5+1") && chance(r, 0.3)) line += " rpi";
  return line;
}

std::string target(unsigned unit) { return "0:0:0:" + std::to_string(unit); }

struct Kind {
  const char* name;
  int weight;
  bool loses_data;  // a check follows it
  std::function<bool(const World&)> can;
  std::function<void(World&, Rng&, std::vector<std::string>&)> make;
};

const UnitRow& any_unit(const World& w, Rng& r) { return w.units[pick(r, 0, w.units.size() - 1)]; }
bool units(const World& w) { return !w.units.empty(); }
bool mirrored(const UnitRow& u) { return u.level == "1" || u.level == "1+0" || u.level == "n-way"; }

std::string write_line(World& w, Rng& r, const UnitRow* on = nullptr) {
  const UnitRow& u = on ? *on : any_unit(w, r);
  if (!u.blocks) return "# empty volume";
  uint64_t count = chance(r, 0.75) ? pick(r, 1, 256) : pick(r, 257, 2048);
  count = std::min(count, u.blocks);
  uint64_t lba = pick(r, 0, u.blocks - count);
  return "write " + target(u.unit) + " " + std::to_string(lba) + " " + std::to_string(count) + " " +
         std::to_string(w.next_seed++);
}

// Controller commands with buffers that do not fit them: shorter than the
// length their CDB names, or the other way (data out for a read, in for a
// write). Each must be refused or answered within its buffer and change no
// volume.
std::string hostile_passthru(const World& w, Rng& r) {
  struct Bmic {
    unsigned command, size;
    bool write;
  };
  static const std::vector<Bmic> commands = {
      {0x11, 512, false}, {0x10, 512, false}, {0x12, 64, false},  {0x15, 512, false}, {0x50, 372, false},
      {0x64, 512, false}, {0xC1, 280, false}, {0x63, 512, true},  {0xC0, 280, true},  {0xC2, 32, true},
      {0xF4, 4, true},    {0x60, 2, true},    {0x37, 4, true}};
  const Bmic c = one(r, commands);
  const unsigned unit = units(w) && chance(r, 0.7) ? any_unit(w, r).unit : unsigned(pick(r, 0, 63));
  const unsigned named = chance(r, 0.3) ? unsigned(pick(r, c.size + 1, 0xFFFF)) : c.size;
  char cdb[32];
  snprintf(cdb, sizeof cdb, "%02x%02x00000000%02x%02x%02x00", c.write ? 0x27 : 0x26, unit, c.command, named >> 8,
           named & 0xFF);
  const unsigned given = unsigned(pick(r, 0, std::max(1u, c.size - 1)));
  std::string line = std::string("passthru 0000000000000000 ") + cdb;
  if (c.write == chance(r, 0.25))  // the wrong way
    return line + " in " + std::to_string(std::max(1u, given));
  if (!c.write) return line + " in " + std::to_string(given);
  std::string data;
  for (unsigned i = 0; i < std::max(1u, given); ++i) data += "00";
  return line + " out " + data;
}

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"write", 40, false, units, [](World& w, Rng& r, auto& out) { out.push_back(write_line(w, r)); }},
      {"check", 8, true, units, [](World&, Rng&, auto&) {}},
      {"create", 4, true, [](const World& w) { return !w.present().empty() && w.units.size() < 4; },
       [](World& w, Rng& r, auto& out) {
         out.push_back(create_line(r, chance(r, 0.7) && !w.free_drives().empty() ? w.free_drives() : w.present()));
       }},
      {"delete", 2, true, units, [](World& w, Rng& r, auto& out) { out.push_back("delete " + std::to_string(any_unit(w, r).unit)); }},
      {"reorder", 1, true, [](const World& w) { return w.units.size() >= 2; },
       [](World& w, Rng& r, auto& out) {
         std::vector<unsigned> u;
         for (const UnitRow& row : w.units) u.push_back(row.unit);
         std::shuffle(u.begin(), u.end(), r);
         out.push_back("reorder " + join(u));
       }},
      {"expand", 3, true, units,
       [](World& w, Rng& r, auto& out) {
         // Onto one drive more, or a level migration on the same drives.
         const UnitRow& u = any_unit(w, r);
         std::vector<unsigned> d = parse_list(u.drives), f = w.free_drives();
         const bool grow = !f.empty() && chance(r, 0.6);
         if (grow) d.push_back(one(r, f));
         std::string line = "expand " + std::to_string(u.unit) + " " + join(d);
         if (!grow || chance(r, 0.5)) {
           auto s = shape(r, d);
           if (s && s->second.size() == d.size()) line += " " + s->first;
         }
         out.push_back(line);
       }},
      {"pull", 5, true, [](const World& w) { return !w.present().empty(); },
       [](World& w, Rng& r, auto& out) {
         std::set<unsigned> m = w.members();
         std::vector<unsigned> p = w.present(), pm;
         for (unsigned d : p)
           if (m.count(d)) pm.push_back(d);
         out.push_back("pull " + std::to_string(one(r, !pm.empty() && chance(r, 0.8) ? pm : p)));
       }},
      {"insert", 6, true, [](const World& w) { return !w.pulled.empty(); },
       [](World& w, Rng& r, auto& out) {
         std::vector<unsigned> p(w.pulled.begin(), w.pulled.end());
         unsigned d = one(r, p);
         double x = std::uniform_real_distribution<double>(0, 1)(r);
         if (x < 0.75 || p.size() < 2)
           out.push_back("insert " + std::to_string(d) + (x > 0.9 ? " blank" : ""));
         else  // the drive pulled from another place put in this one
           out.push_back("insert " + std::to_string(d) + " " + std::to_string(one(r, p)));
       }},
      {"fail", 2, true, [](const World& w) { return !w.members().empty(); },
       [](World& w, Rng& r, auto& out) {
         std::set<unsigned> m = w.members();
         out.push_back("fail " + std::to_string(one(r, std::vector<unsigned>(m.begin(), m.end()))));
       }},
      {"accept", 2, true,
       [](const World& w) {
         for (const UnitRow& u : w.units)
           if (u.state != "OK") return true;
         return false;
       },
       [](World& w, Rng& r, auto& out) {
         std::vector<unsigned> bad;
         for (const UnitRow& u : w.units)
           if (u.state != "OK") bad.push_back(u.unit);
         out.push_back("accept " + std::to_string(one(r, bad)));
       }},
      {"spare", 2, true, [](const World& w) { return units(w) && !w.free_drives().empty(); },
       [](World& w, Rng& r, auto& out) {
         out.push_back("spare " + std::to_string(any_unit(w, r).unit) + " " + std::to_string(one(r, w.free_drives())));
       }},
      {"rebuild", 1, true, [](const World&) { return true; }, [](World&, Rng&, auto& out) { out.push_back("rebuild"); }},
      {"latency", 5, false, units,
       [](World& w, Rng& r, auto& out) {
         // Every member of a volume slow: its write-back lines stay held.
         std::string ms = one(r, std::vector<std::string>{"200", "5000", "5000"});
         for (unsigned d : parse_list(any_unit(w, r).drives))
           if (!w.pulled.count(d)) out.push_back("latency " + std::to_string(d) + " " + ms);
       }},
      {"fault", 2, true, [](const World& w) { return !w.present().empty(); },
       [](World& w, Rng& r, auto& out) {
         unsigned d = one(r, w.present());
         if (chance(r, 0.8))
           out.push_back("inject " + std::to_string(d) + " " + std::to_string(pick(r, 0, 60000)) + " " +
                         std::to_string(pick(r, 1, 64)) + " " + one(r, std::vector<std::string>{"read", "write", "both"}));
         else
           out.push_back("hang " + std::to_string(d));
       }},
      {"clear", 3, true, [](const World& w) { return !w.faulty.empty(); },
       [](World& w, Rng& r, auto& out) {
         unsigned d = one(r, std::vector<unsigned>(w.faulty.begin(), w.faulty.end()));
         out.push_back("clear " + std::to_string(d));
       }},
      {"hold", 2, true, [](const World& w) { return w.sas() && !w.held; },
       [](World&, Rng&, auto& out) {
         out.push_back("ioc hold-reset on");
         out.push_back("ioc restart");
       }},
      {"release", 2, true, [](const World& w) { return w.held; },
       [](World&, Rng&, auto& out) { out.push_back("ioc hold-reset off"); }},
      {"cache", 4, true, [](const World& w) { return w.cache && units(w); },
       [](World& w, Rng& r, auto& out) {
         // Set Cache Configuration (a volume's caching on or off, which also
         // turns a disabled cache back on; the whole cache off), a flush
         // (that may leave it off), the status.
         double x = std::uniform_real_distribution<double>(0, 1)(r);
         if (x < 0.5)
           out.push_back("cache volume " + std::to_string(any_unit(w, r).unit) + (chance(r, 0.7) ? " on" : " off"));
         else
           out.push_back(x < 0.7 ? "cache flush" : x < 0.8 ? "cache flush disable" : x < 0.9 ? "cache disable" : "cache");
       }},
      {"flash", 1, true, [](const World& w) { return w.cache; },
       [](World&, Rng& r, auto& out) {
         // Blocks of the cache module's flash that refuse writes, met when a
         // cut saves the cache memory there.
         for (uint64_t i = pick(r, 1, 3); i > 0; --i)
           out.push_back("flash bad " + std::to_string(pick(r, 1, 2)) + " " + std::to_string(pick(r, 0, 4095)));
       }},
      {"driver", 1, true, [](const World&) { return true; },
       [](World& w, Rng&, auto& out) {
         out.push_back(std::string("console set global driver_disabled ") + (w.disabled ? "0" : "1"));
       }},
      {"hotplug", 2, true, [](const World&) { return true; },
       [](World& w, Rng& r, auto& out) {
         // Background work suspended as the host does, hot-plug events held
         // with it most times, and resumed.
         out.push_back(w.suspended ? "background resume"
                                   : chance(r, 0.7) ? "background suspend nohotplug" : "background suspend");
       }},
      {"swap", 2, true, [](const World& w) { return w.present().size() >= 2; },
       [](World& w, Rng& r, auto& out) {
         std::vector<unsigned> two = draw(r, w.present(), 2);
         out.push_back("pull " + std::to_string(two[0]));
         out.push_back("pull " + std::to_string(two[1]));
         out.push_back("insert " + w.place(two[0]) + " " + std::to_string(two[1]));
         out.push_back("insert " + w.place(two[1]) + " " + std::to_string(two[0]));
       }},
      {"erase", 1, true, [](const World& w) { return !w.present().empty(); },
       [](World& w, Rng& r, auto& out) {
         // A free drive most times (a member must be refused), or a volume.
         std::vector<unsigned> f = w.free_drives();
         if (units(w) && chance(r, 0.4))
           out.push_back("erase volume " + std::to_string(any_unit(w, r).unit) + (chance(r, 0.3) ? " delete" : ""));
         else
           out.push_back("erase drive " + std::to_string(one(r, !f.empty() && chance(r, 0.8) ? f : w.present())) +
                         (chance(r, 0.3) ? " pattern 2" : ""));
       }},
      {"drive-fw", 1, true, [](const World& w) { return !w.present().empty(); },
       [](World& w, Rng& r, auto& out) {
         // A drive's next firmware, staged for the controller's next start.
         const std::string rev = one(r, std::vector<std::string>{"ZK02", "ZK00", "ZK01"});
         out.push_back("drive-fw image " + rev + " fw-" + rev + ".bin");
         out.push_back("drive-fw stage " + std::to_string(one(r, w.present())) + " fw-" + rev + ".bin" +
                       one(r, std::vector<std::string>{"", "", " same", " lower"}));
       }},
      {"split", 1, true,
       [](const World& w) { return std::any_of(w.units.begin(), w.units.end(), mirrored); },
       [](World& w, Rng& r, auto& out) {
         std::vector<UnitRow> m;
         std::copy_if(w.units.begin(), w.units.end(), std::back_inserter(m), mirrored);
         const UnitRow u = one(r, m);
         std::vector<unsigned> d = parse_list(u.drives);
         d.resize(u.level == "n-way" ? d.size() - 1 : d.size() / 2);
         out.push_back("split " + std::to_string(u.unit) + " " + join(d));
       }},
      {"resync", 1, true, [](const World& w) { return w.units.size() >= 2; },
       [](World& w, Rng& r, auto& out) {
         std::vector<UnitRow> two = w.units;
         std::shuffle(two.begin(), two.end(), r);
         out.push_back("resync " + std::to_string(two[0].unit) + " " + std::to_string(two[1].unit) +
                       one(r, std::vector<std::string>{"", " id", " number", " id number"}));
       }},
      {"passthru", 2, true, [](const World&) { return true; },
       [](World& w, Rng& r, auto& out) { out.push_back(hostile_passthru(w, r)); }},
      {"console", 2, true, [](const World&) { return true; },
       [](World& w, Rng& r, auto& out) {
         // Console lines that must be refused and change nothing: numbers
         // past their bounds or longer than the console keeps, words that
         // are no numbers, more words than a line may have.
         const std::string zeros(64, '0');
         const std::vector<std::string> numbers = {zeros + "9", "0x" + zeros.substr(2) + "3", "4294967296",
                                                   "0x100000000", "99999999999999999999", "zz", "1x", "-1"};
         double x = std::uniform_real_distribution<double>(0, 1)(r);
         std::string unit = units(w) ? std::to_string(any_unit(w, r).unit) : "0";
         if (x < 0.4)
           out.push_back("console ciss WRITE_10 unit=" + unit + " block=" + one(r, numbers) + " count=1");
         else if (x < 0.7)
           out.push_back("console set " + one(r, std::vector<std::string>{"rebuild_priority", "expand_priority"}) + " " +
                         one(r, numbers));
         else {
           std::string line = "console ciss WRITE_10 unit=" + unit + " block=0 count=1";
           for (int i = 0; i < 32; ++i) line += " unit=" + unit;
           out.push_back(line + " zz");
         }
       }},
      {"sleep", 4, true, [](const World&) { return true; },
       [](World&, Rng& r, auto& out) {
         out.push_back("sleep " + one(r, std::vector<std::string>{"0.001", "0.01", "0.05", "0.3", "1", "2", "5", "30"}));
       }},
      {"skip", 1, true, [](const World&) { return true; },
       [](World&, Rng& r, auto& out) { out.push_back("skip " + one(r, std::vector<std::string>{"1", "10", "40"})); }},
      {"surface", 1, false, [](const World&) { return true; },
       [](World&, Rng& r, auto& out) { out.push_back("surface delay " + one(r, std::vector<std::string>{"0", "1", "150"})); }},
  };
  return k;
}

// The whole-set action, drawn from a stream of its own so that adding it
// left every other draw of a seed as it was: a seed draws the same
// scenario as before unless this action fires in it.
const Kind& whole_set() {
  static const Kind k =
      {"set", 3, false,
       [](const World& w) {
         return w.cache && units(w) && w.fresh && w.pulled.empty() && !w.held &&
                !w.free_drives().empty();
       },
       [](World& w, Rng& r, auto& out) {
         // A volume's write-back lines held by slow members when the power
         // is cut; then the drives outside the volumes get a configuration
         // of their own, which starts alone once before these volumes'
         // drives start again (its start must not drop the held lines
         // unsaid).
         const UnitRow u = any_unit(w, r);
         for (unsigned d : parse_list(u.drives)) out.push_back("latency " + std::to_string(d) + " 5000");
         out.push_back(write_line(w, r, &u));
         out.push_back("power-cut");
         for (unsigned d : w.free_drives()) w.other.push_back(d - w.first);
       }};
  return k;
}

// How a life ends: quit, or a cut (at once, after a fraction of a second,
// with commands in flight, or with backup power gone).
void end_of_life(World& w, Rng& r, std::vector<std::string>& out) {
  double x = std::uniform_real_distribution<double>(0, 1)(r);
  if (x < 0.2) {
    // A cut armed at a firmware moment (as a signal lands): it lands in
    // one of the lines after it, or in the quit's unload, or not at all.
    const uint64_t tenths_of_ms = chance(r, 0.6) ? pick(r, 0, 200) : pick(r, 0, 5000);
    std::string at = "power-cut at " + std::to_string(tenths_of_ms / 10) + "." + std::to_string(tenths_of_ms % 10);
    if (chance(r, 0.6)) at += " " + std::to_string(pick(r, 0, 400));
    out.push_back(at);
    for (uint64_t i = units(w) ? pick(r, 0, 4) : 0; i > 0; --i)
      out.push_back(chance(r, 0.8) ? write_line(w, r) : "sleep 0.05");
    if (chance(r, 0.7)) out.push_back("sleep 0.5");
    out.push_back("quit");
    return;
  }
  if (x < 0.5) {
    out.push_back("quit");
    return;
  }
  if (x < 0.65 && units(w)) {
    const UnitRow& u = any_unit(w, r);
    uint64_t n = std::min<uint64_t>(pick(r, 1, 64), u.blocks);
    out.push_back("submit " + target(u.unit) + " write " + std::to_string(pick(r, 0, u.blocks - n)) + " " +
                  std::to_string(n) + " " + std::to_string(pick(r, 1, 8)));
  }
  if (x < 0.85) out.push_back("sleep " + std::to_string(pick(r, 1, 999) / 1000.0).substr(0, 5));
  if (w.cache && chance(r, 0.15)) out.push_back("capacitor absent");
  out.push_back("power-cut");
}

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed * 0x9E3779B97F4A7C15ull + 1), side_(seed ^ 0x5DEECE66Dull) {}

  std::vector<std::string> machine() {
    std::string board = one(rng_, std::vector<std::string>{"ahci", "ahci", "sas", "sas", "sas-blade"});
    int most = board == "ahci" ? 6 : board == "sas" ? 8 : 4;
    int drives = int(pick(rng_, 3, most));
    std::vector<std::string> o = {"--board", board, "--drives", std::to_string(drives), "--drive-size",
                                  one(rng_, std::vector<std::string>{"64M", "64M", "48M", "96M"})};
    o.push_back("--drive-speed");
    o.push_back(one(rng_, std::vector<std::string>{"instant", "instant", "instant", "ssd", "100,8", "auto"}));
    if (board == "sas-blade") {
      o.push_back("--phy-enable");
      o.push_back("0x0f");
    }
    if (board == "sas-blade" || chance(rng_, 0.55)) {
      o.push_back("--cache");
      // The smallest module starts some twenty times sooner, but the
      // firmware turns backup power on only for the board's own: held
      // lines outlive a cut only there.
      if (chance(rng_, 0.4)) {
        o.push_back("--cache-memory");
        o.push_back("64M");
      }
    }
    o.push_back("--seed");
    o.push_back(std::to_string(pick(rng_, 1, 1000)));
    return o;
  }
  int lives() { return int(pick(rng_, 2, 5)); }
  // Now and then before a life: a drive of another machine's volume (made
  // and written in a directory of its own) takes a place with a drive.
  std::optional<Life> foreign(const std::vector<std::string>& base, const World& w, int life) {
    if (life == 0 || !chance(rng_, 0.15) || w.present().empty()) return std::nullopt;
    Life d;
    d.options = base;
    d.options.back() = std::to_string(pick(rng_, 1001, 2000));  // another --seed
    World other;
    other.machine(base);
    d.actions.push_back(create_line(rng_, other.all()));
    d.actions.push_back("write " + target(0) + " 0 " + std::to_string(pick(rng_, 1, 512)) + " 77");
    d.actions.push_back("quit");
    d.donor = std::to_string(one(rng_, w.present()) - w.first) + " " + std::to_string(pick(rng_, 0, w.drives - 1));
    return d;
  }
  // The whole-set action's other configuration, made in a directory of
  // its own on as many drives as it takes places.
  Life other_set(const std::vector<std::string>& base, const World& w) {
    Life d;
    d.options = base;
    d.options.back() = std::to_string(pick(side_, 1001, 2000));  // another --seed
    World other;
    other.machine(base);
    std::vector<unsigned> drives = other.all();
    drives.resize(w.other.size());
    d.actions.push_back(create_line(side_, drives));
    d.actions.push_back("write " + target(0) + " 0 " + std::to_string(pick(side_, 1, 512)) + " 78");
    d.actions.push_back("quit");
    std::vector<unsigned> from;
    for (unsigned x : drives) from.push_back(x - other.first);
    d.donor = join(w.other) + " " + join(from);
    return d;
  }
  // Drives away at a start (never in the first or the last life; another
  // configuration's drives at the start after its own).
  std::vector<std::string> options(const std::vector<std::string>& base, const World& w, int life, int lives) {
    std::vector<std::string> o = base;
    if (!w.hidden.empty()) {
      o.push_back("--empty");
      o.push_back(join(w.hidden));
    } else if (life > 0 && life < lives - 1 && chance(rng_, 0.5)) {
      std::vector<unsigned> places;
      for (int i = 0; i < w.drives; ++i) places.push_back(unsigned(i));
      std::vector<unsigned> away = draw(rng_, places, pick(rng_, 1, std::max<uint64_t>(1, places.size() / 2)));
      std::sort(away.begin(), away.end());
      o.push_back("--empty");
      o.push_back(join(away));
    }
    return o;
  }
  void start(const World& w, int life) {
    queue_.clear();
    ended_ = false;
    left_ = int(pick(rng_, 4, 14));
    queue_.push_back("# verify");
    if (life == 0) {
      int n = int(pick(rng_, 1, 3));
      for (int i = 0; i < n; ++i) queue_.push_back(create_line(rng_, w.present()));
    }
  }
  std::optional<std::string> next(World& w) {
    if (queue_.empty() && !ended_) {
      std::vector<std::string> lines;
      if (left_-- <= 0) {
        end_of_life(w, rng_, lines);
        ended_ = true;
      } else {
        int total = 0;
        for (const Kind& k : kinds()) total += k.can(w) ? k.weight : 0;
        const Kind& set = whole_set();
        if (set.can(w) && chance(side_, double(set.weight) / (total + set.weight))) {
          set.make(w, side_, lines);
        } else {
          int x = int(pick(rng_, 0, uint64_t(total - 1)));
          for (const Kind& k : kinds()) {
            if (!k.can(w)) continue;
            if ((x -= k.weight) >= 0) continue;
            k.make(w, rng_, lines);
            if (!lines.empty() && relists(split(lines.back())[0])) lines.push_back("volumes");
            if (k.loses_data && chance(rng_, 0.7)) lines.push_back("# verify");
            break;
          }
        }
      }
      queue_.insert(queue_.end(), lines.begin(), lines.end());
    }
    if (queue_.empty()) return std::nullopt;
    std::string line = queue_.front();
    queue_.pop_front();
    return line;
  }

 private:
  Rng rng_;
  Rng side_;  // the whole-set action's own draws
  std::deque<std::string> queue_;
  int left_ = 0;
  bool ended_ = false;
};

// ---------------------------------------------------------------------------
// Running lives and the oracle's rules.

std::string excerpt(const std::string& text) {
  // The answer's lines that say most: errors, refusals, mismatches, the end.
  std::istringstream s(text);
  std::string out, line;
  int n = 0;
  while (std::getline(s, line) && n < 12) {
    if (line.starts_with("firmware:") && !has(line, "DEBUG ASSERT") && !has(line, "lockup")) continue;
    out += "    " + line + "\n";
    ++n;
  }
  return out;
}

constexpr double kFirmwareBound = 1800;

class Runner {
 public:
  Runner(const RunConfig& cfg, uint64_t tag, Outcome& o) : cfg_(cfg), o_(o) {
    dir_ = cfg.work + "/s" + std::to_string(tag);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/data");
  }
  ~Runner() { std::filesystem::remove_all(dir_); }

  // One life; false once a rule broke.
  // A donor life ("PLACE DRIVE"): run in a directory of its own, judged
  // by the same rules; its drive DRIVE then takes PLACE in the scenario's.
  bool donor(World& w, const std::vector<std::string>& options, const std::string& donor,
             const std::function<std::optional<std::string>()>& next) {
    World own;
    const std::string d = dir_ + "/donor";
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    if (!life(own, options, next, d, donor)) return false;
    // "PLACE DRIVE", or lists of each (a whole drive set).
    std::istringstream s(donor);
    std::string places, drives;
    s >> places >> drives;
    const std::vector<unsigned> to = parse_list(places), from = parse_list(drives);
    for (size_t i = 0; i < to.size() && i < from.size(); ++i)
      for (const char* ext : {".img", ".id"}) {
        std::error_code ec;
        std::filesystem::copy_file(d + "/drive" + std::to_string(from[i]) + ext,
                                   dir_ + "/data/drive" + std::to_string(to[i]) + ext,
                                   std::filesystem::copy_options::overwrite_existing, ec);
      }
    for (size_t i = 0; i < to.size() && i < from.size(); ++i) w.carriers.replaced(w.first + to[i]);
    std::filesystem::remove_all(d);
    w.disturb();
    return true;
  }

  // One life; false once a rule broke.
  bool life(World& w, const std::vector<std::string>& options, const std::function<std::optional<std::string>()>& next,
            const std::string& data = "", const std::string& donor = "") {
    o_.lives.push_back({options, {}, donor});
    o_.script.emplace_back();
    w.machine(options);
    if (o_.board.empty()) o_.board = w.board;
    w.fresh = false;  // unit numbers are only known once listed
    w.held = false;
    w.suspended = false;
    w.disabled = false;
    w.armed = false;
    w.erasing = false;
    w.faulty.clear();
    if (!w.pulled.empty()) w.disturb();  // places empty at the start
    const std::string err = dir_ + "/stderr";
    std::filesystem::remove(err);
    SimProcess p(cfg_.sim, data.empty() ? dir_ + "/data" : data, options, err, dir_);
    SimProcess::Answer b = p.boot(cfg_.limit * 3);
    clock_ = b.at;
    if (b.end != SimProcess::End::Answered || has(b.text, "error:"))
      return ended(p, err, "boot-failed", "the boot:\n" + excerpt(b.text));
    if (w.carriers.unknowable(w.cache, w.pulled)) w.data.clear();
    bool cut = false;
    std::string last;
    while (auto line = next()) {
      o_.lives.back().actions.push_back(*line);
      std::vector<std::string> w0 = split(*line);
      ++o_.kinds[*line == "# verify" ? "check" : w0.empty() ? "-" : w0[0]];
      if (*line == "# verify") {
        if (!verify(w, p)) return false;
        continue;
      }
      if (w0.empty() || w0[0][0] == '#') continue;
      const std::vector<UnitRow> before = w.units;
      const bool knew = w.fresh;
      auto a = exec(w, p, *line);
      if (!a) return false;
      if (a->end == SimProcess::End::Exited) {
        // An armed cut lands in whatever line runs then: what that line
        // did is not known (a write not acknowledged).
        const bool landed = w.armed && has(a->text, "the power cut lands");
        if (w0[0] != "power-cut" && w0[0] != "quit" && !landed)
          return ended(p, err, "unexpected-exit", "at `" + *line + "`:\n" + excerpt(a->text));
        if (landed) note(w, w0, "");
        cut = w0[0] == "power-cut" || landed;
        if (cut && w.cache) w.disturb();
        last = a->text;
        break;
      }
      note(w, w0, a->text);
      {
        const std::vector<unsigned> here = w.present();
        w.carriers.saved(std::set<unsigned>(here.begin(), here.end()));
      }
      // A check a script gives itself (a replay's) is judged as the
      // campaign's own when what it expects is what the campaign knows.
      if (w0[0] == "check" && w0.size() == 5 && w.fresh && covered(w, w0))
        if (auto rule = judge_check(a->text, w.unit(unsigned(std::stoul(w0[1].substr(w0[1].rfind(':') + 1))))->state))
          return broke(*rule, "`" + *line + "`:\n" + excerpt(a->text));
      // A refused change of the configuration leaves the volumes as they
      // were (a create, delete or spare refused behind a held SAS adapter
      // is kept and saved once the adapter is back); a controller command
      // with a buffer that does not fit it changes none, answered or not.
      const bool refused = has(a->text, "refused") || has(a->text, "error:");
      // (A volume whose erase deletes it goes when the erase is done.)
      if (knew && !w.erasing && ((configures(w0[0]) && refused && !(w.held && w0[0] != "reorder" && w0[0] != "expand")) ||
                   w0[0] == "passthru")) {
        w.fresh = false;
        if (!refresh(w, p)) return false;
        // (A listing the controller did not answer shows nothing.)
        if (w.fresh && unit_ids(before) != unit_ids(w.units))
          return broke("refused-acted", "`" + *line + "` was refused yet the volumes changed:\n" + excerpt(a->text));
      }
    }
    if (last.empty() && !cut) {
      // A script that ends without its end: zknrd-sim quits at its end.
      auto a = exec(w, p, "quit");
      if (!a) return false;
      last = a->text;
      // A cut armed by the script's last lines may land in that quit.
      if (w.armed && has(last, "the power cut lands")) {
        cut = true;
        if (w.cache) w.disturb();
      }
    }
    if (!cut && (!has(last, "module unloaded") || has(last, "heap still holds")))
      return ended(p, err, "unclean-unload", "quit:\n" + excerpt(last));
    return ended(p, err, "", "");
  }

  bool broken() const { return !o_.rule.empty(); }

  // Whether a `check` line's range lies in what the campaign knows of its
  // volume, with its seed.
  static bool covered(const World& w, const std::vector<std::string>& c) {
    try {
      const UnitRow* u = w.unit(unsigned(std::stoul(c[1].substr(c[1].rfind(':') + 1))));
      auto it = u ? w.data.find(u->id) : w.data.end();
      if (it == w.data.end()) return false;
      const uint64_t lba = std::stoull(c[2]), count = std::stoull(c[3]), seed = std::stoull(c[4]);
      for (const Extent& e : it->second.extents())
        if (e.seed == seed && e.lba <= lba && lba + count <= e.lba + e.count) return true;
    } catch (const std::exception&) {
    }
    return false;
  }

 private:
  static std::map<unsigned, std::string> unit_ids(const std::vector<UnitRow>& rows) {
    std::map<unsigned, std::string> m;
    for (const UnitRow& r : rows) m[r.unit] = r.id;
    return m;
  }

  bool broke(const std::string& rule, const std::string& detail) {
    if (o_.rule.empty()) {
      o_.rule = rule;
      o_.detail = detail;
    }
    return false;
  }

  // The end of a life: its exit and standard error judged.
  bool ended(SimProcess& p, const std::string& err, const std::string& rule, const std::string& detail) {
    int status = p.finish(cfg_.limit * 3);
    std::ifstream f(err);
    std::stringstream text;
    text << f.rdbuf();
    const std::string e = text.str();
    // What the process itself shows comes first: a sanitizer's report, a
    // signal, a fatal stop.
    if (has(e, "Sanitizer") || has(e, "runtime error:")) return broke("sanitizer", detail + excerpt(e));
    if (has(e, "has stood still")) return broke("hang", detail + excerpt(e));
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL)
      return broke("crash", "signal " + std::to_string(WTERMSIG(status)) + "\n" + detail + excerpt(e));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return broke("fatal-stop", "exit status 2\n" + detail + excerpt(e));
    // How the process ended tells a kill from outside (memory, the host)
    // from one of its own.
    const std::string how = WIFSIGNALED(status) ? "  ended by signal " + std::to_string(WTERMSIG(status)) + "\n"
                            : WIFEXITED(status) ? "  exit status " + std::to_string(WEXITSTATUS(status)) + "\n"
                                                : "";
    if (!rule.empty())
      return broke(rule, detail + (rule == "unexpected-exit" ? how : "") + (e.empty() ? "" : "  standard error:\n" + excerpt(e)));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 3)
      return broke("unexpected-exit", "exit status " + std::to_string(WEXITSTATUS(status)) + "\n" + excerpt(e));
    return true;
  }

  // Runs one line and applies the rules every answer keeps.
  std::optional<SimProcess::Answer> exec(World& w, SimProcess& p, const std::string& line) {
    o_.script.back().push_back(line);
    SimProcess::Answer a = p.run(line, cfg_.limit);
    // The firmware time the line took, less what it asked to let pass.
    const std::vector<std::string> words = split(line);
    double took = a.at >= 0 && clock_ >= 0 ? a.at - clock_ : 0;
    if (words.size() == 2 && (words[0] == "sleep" || words[0] == "skip")) took -= strtod(words[1].c_str(), nullptr);
    if (a.at >= 0) clock_ = a.at;
    if (cfg_.trace) fprintf(stderr, "> %s\n%s[took %.3f s]\n", line.c_str(), a.text.c_str(), took);
    // Every command ends within a bound of firmware time: a controller
    // command given up (some ten minutes) and the host's retries fit in it.
    // (With drive I/O or the adapter held, each controller command of a
    // line waits until it is given up.)
    if (took > kFirmwareBound && !w.held && !w.disabled) {
      broke("slow-command", "`" + line + "` took " + std::to_string(int(took)) + " s of firmware time (at most " +
                                std::to_string(int(kFirmwareBound)) + "):\n" + excerpt(a.text));
      return std::nullopt;
    }
    if (a.end == SimProcess::End::TimedOut) {
      broke("hang", "`" + line + "` did not end within " + std::to_string(int(cfg_.limit)) + " s of real time:\n" +
                        excerpt(a.text));
      return std::nullopt;
    }
    if (has(a.text, "fatal stop:")) {
      broke("fatal-stop", "at `" + line + "`:\n" + excerpt(a.text.substr(a.text.find("fatal stop:"))));
      return std::nullopt;
    }
    // (Behind a held adapter, or with drive I/O held by driver_disabled,
    // a command that needs the drives may not end.)
    if (has(a.text, "error: the controller does not answer") && !w.held && !w.disabled) {
      broke("no-answer", "at `" + line + "`:\n" + excerpt(a.text));
      return std::nullopt;
    }
    return a;
  }

  bool refresh(World& w, SimProcess& p) {
    auto a = exec(w, p, "volumes");
    if (!a) return false;
    if (a->end != SimProcess::End::Answered) return ended(p, dir_ + "/stderr", "unexpected-exit", "at `volumes`:\n" + excerpt(a->text));
    note(w, {"volumes"}, a->text);
    return true;
  }

  // Every block the oracle knows, read back and judged.
  bool verify(World& w, SimProcess& p) {
    // Judged against the states just listed: none when the listing failed.
    w.fresh = false;
    if (!refresh(w, p)) return false;
    if (!w.fresh) return true;
    // A volume whose drives all stayed present and healthy, with the
    // host's path to it open, says no loss and reads back whole.
    auto intact = [&](const UnitRow& u) { return w.intact.count(u.id) && !w.held && !w.disabled; };
    for (const UnitRow& u : w.units)
      if (intact(u) && says_loss(u.state) && !waits_behind_an_expand(u, w.units))
        return broke("loss-unsuffered", "U" + std::to_string(u.unit) + " in state " + u.state +
                                            " though its drives stayed present and healthy");
    for (const UnitRow& u : w.units) {
      auto it = w.data.find(u.id);
      if (it == w.data.end()) continue;
      for (const Extent& e : it->second.extents()) {
        std::string line = "check " + target(u.unit) + " " + std::to_string(e.lba) + " " + std::to_string(e.count) +
                           " " + std::to_string(e.seed);
        auto a = exec(w, p, line);
        if (!a) return false;
        if (a->end != SimProcess::End::Answered) return ended(p, dir_ + "/stderr", "unexpected-exit", "at `" + line + "`:\n" + excerpt(a->text));
        ++o_.checks;
        if (auto rule = judge_check(a->text, u.state, intact(u)))
          return broke(*rule, "`" + line + "` on U" + std::to_string(u.unit) + " in state " + u.state + ":\n" +
                                  excerpt(a->text));
      }
    }
    return true;
  }

  // What an answered line changes in what the campaign knows.
  void note(World& w, const std::vector<std::string>& a, const std::string& text) {
    const std::string& c = a[0];
    auto unit_of = [&](const std::string& t) -> const UnitRow* {
      size_t colon = t.rfind(':');
      if (colon == std::string::npos) return nullptr;
      return w.unit(unsigned(std::stoul(t.substr(colon + 1))));
    };
    auto number = [](const std::string& s) { return std::all_of(s.begin(), s.end(), ::isdigit) && !s.empty(); };
    if (c == "volumes" && a.size() == 1) {
      if (!has(text, "error:")) {
        std::vector<UnitRow> rows = parse_units(text);
        // The volumes first seen after a create with every drive whole.
        if (w.making)
          for (const UnitRow& r : rows)
            if (!w.unit(r.unit) || w.unit(r.unit)->id != r.id) w.intact.insert(r.id);
        w.making = false;
        w.units = rows;
        w.fresh = true;
      }
      return;
    }
    if (disturbs(c)) {
      // A drive's own fault touches its volumes; the rest, every volume.
      const bool one = c != "insert" && c != "expand" && c != "split" && c != "resync" && c != "ioc" &&
                       c != "erase" && c != "drive-fw";
      if (one && a.size() >= 2) w.disturb(w.drive(a[1]));
      else if (c == "insert" && a.size() >= 2) {
        w.disturb(w.drive(a[1]));
        if (a.size() >= 3) w.disturb(a[2] == "blank" ? std::optional<unsigned>(w.drive(a[1])) : w.drive(a[2]));
      } else if ((c == "erase" && a.size() >= 3 && a[1] == "drive") ||
                 (c == "drive-fw" && a.size() >= 3 && a[1] == "stage"))
        w.disturb(w.drive(a[2]));
      else if (c != "drive-fw")
        w.disturb();
    }
    // A write the campaign cannot place (the volumes were not listed since
    // they were last renumbered) makes its range unknown on every volume.
    auto place = [&](const std::string& t, uint64_t lba, uint64_t count, std::optional<uint64_t> seed) {
      const UnitRow* u = w.fresh ? unit_of(t) : nullptr;
      if (u && seed) w.data[u->id].written(lba, count, *seed);
      else if (u) w.data[u->id].unknown(lba, count);
      else if (!w.fresh)
        for (auto& [id, blocks] : w.data) blocks.unknown(lba, count);
    };
    if (c == "write" && a.size() == 5 && number(a[2]) && number(a[3]) && number(a[4])) {
      place(a[1], std::stoull(a[2]), std::stoull(a[3]),
            has(text, "wrote ") ? std::optional<uint64_t>(std::stoull(a[4])) : std::nullopt);
      return;
    }
    if (c == "submit" && a.size() >= 5 && a[2] == "write" && number(a[3]) && number(a[4])) {
      place(a[1], std::stoull(a[3]), std::stoull(a[4]), std::nullopt);
      return;
    }
    const bool failed = has(text, "error:") || has(text, "refused");
    if (c == "create" && !failed)
      for (const UnitRow& r : parse_units(text)) o_.levels.insert(r.level);
    if (c == "ioc" && a.size() == 3 && a[1] == "hold-reset" && !failed) w.held = a[2] == "on";
    if (c == "power-cut" && a.size() >= 2 && a[1].starts_with("at") && !failed) w.armed = true;
    if (c == "background" && a.size() >= 2 && !failed) w.suspended = a[1] == "suspend";
    if (c == "console" && a.size() == 5 && a[3] == "driver_disabled") w.disabled = a[4] != "0";
    if (c == "create" && !failed && w.whole()) w.making = true;
    // A renumbering the campaign has not listed yet (a refused one too: it
    // may have acted).
    const bool fresh = w.fresh;
    if (renumbers(c)) w.fresh = false;
    // A command the controller did not answer was not refused: it may have
    // acted, in this life or (held) at the next start, as a host's timed-out
    // command may. What it would do to the volumes' blocks is not known.
    if (failed && has(text, "not answer") && (configures(c) || c == "accept")) {
      w.data.clear();
      w.erasing = w.erasing || (c == "erase" && a.back() == "delete");
    }
    if (failed || a.size() < 2) return;
    // An erased volume's blocks are no longer known; a resync that gives
    // a volume the other's identifier gives it the data the campaign knows
    // under its own.
    if (c == "erase" && a.size() >= 3 && a[1] == "volume" && number(a[2])) {
      w.erasing = w.erasing || a.back() == "delete";
      const UnitRow* u = fresh ? w.unit(unsigned(std::stoul(a[2]))) : nullptr;
      if (u) w.data.erase(u->id);
      else w.data.clear();
    }
    if (c == "resync" && a.size() >= 4 && number(a[1]) && number(a[2]) && std::find(a.begin(), a.end(), "id") != a.end()) {
      const UnitRow* u = fresh ? w.unit(unsigned(std::stoul(a[1]))) : nullptr;
      const UnitRow* other = fresh ? w.unit(unsigned(std::stoul(a[2]))) : nullptr;
      if (u && other) {
        w.data[other->id] = w.data[u->id];
        w.data.erase(u->id);
      } else {
        w.data.clear();
      }
    }
    if (a[1].starts_with("0:")) return;  // a host target
    const std::optional<unsigned> named = w.drive(a[1]);
    if (!named) return;
    const unsigned n = *named;
    if (c == "pull") w.pulled.insert(n);
    if (c == "insert") w.pulled.erase(n);
    if (c == "latency" || c == "inject" || c == "hang") w.faulty.insert(n);
    if (c == "clear") w.faulty.erase(n);
    // The host accepted what the volume holds (which one, when the volumes
    // were renumbered unseen: any); a deleted volume is gone.
    const UnitRow* u = fresh ? w.unit(n) : nullptr;
    if ((c == "accept" || c == "delete") && u) w.data.erase(u->id);
    if (c == "accept" && !fresh) w.data.clear();
    // An accept that took other waiting units' states with it says so.
    if (c == "accept" && fresh) {
      std::istringstream lines(text);
      for (std::string l; std::getline(lines, l);)
        if (l.starts_with("accepted U") && l.size() > 12 && has(l, " with it"))
          if (const UnitRow* o = w.unit(unsigned(std::stoul(l.substr(10, 2))))) w.data.erase(o->id);
    }
  }

  const RunConfig& cfg_;
  Outcome& o_;
  std::string dir_;
  double clock_ = -1;  // the firmware time the last line ended at
};

}  // namespace

Outcome run_seed(uint64_t seed, const RunConfig& cfg) {
  Outcome o;
  Generator g(seed);
  World w;
  Runner run(cfg, seed, o);
  const std::vector<std::string> base = g.machine();
  int lives = g.lives();
  for (int i = 0; i < lives; ++i) {
    w.machine(base);
    std::vector<std::string> options = g.options(base, w, i, lives);
    w.hidden.clear();
    w.machine(options);
    if (auto d = g.foreign(base, w, i)) {
      size_t at = 0;
      if (!run.donor(w, d->options, d->donor, [&]() -> std::optional<std::string> {
            if (at >= d->actions.size()) return std::nullopt;
            return d->actions[at++];
          }))
        break;
    }
    g.start(w, i);
    if (!run.life(w, options, [&] { return g.next(w); })) break;
    if (!w.other.empty()) {
      // The whole-set action ran: its other configuration's drives take
      // their places and start alone (these volumes' drives all away);
      // the next start, which one more life at least is, hides them.
      const Life d = g.other_set(base, w);
      ++o.kinds["other-set"];
      size_t at = 0;
      auto lines = [&](const std::vector<std::string>& v) {
        at = 0;
        return [&v, &at]() -> std::optional<std::string> {
          if (at >= v.size()) return std::nullopt;
          return v[at++];
        };
      };
      if (!run.donor(w, d.options, d.donor, lines(d.actions))) break;
      std::vector<unsigned> rest;
      for (unsigned place = 0; place < unsigned(w.drives); ++place)
        if (std::find(w.other.begin(), w.other.end(), place) == w.other.end()) rest.push_back(place);
      std::vector<std::string> alone = base;
      alone.push_back("--empty");
      alone.push_back(join(rest));
      const std::vector<std::string> script = {"# verify", "quit"};
      if (!run.life(w, alone, lines(script))) break;
      w.hidden = w.other;
      w.other.clear();
      lives = std::max(lives, i + 2);
    }
  }
  return o;
}

Outcome run_lives(const std::vector<Life>& lives, const RunConfig& cfg, uint64_t tag) {
  Outcome o;
  World w;
  Runner run(cfg, tag, o);
  for (const Life& l : lives) {
    size_t at = 0;
    auto next = [&]() -> std::optional<std::string> {
      if (at >= l.actions.size()) return std::nullopt;
      return l.actions[at++];
    };
    if (!(l.donor.empty() ? run.life(w, l.options, next) : run.donor(w, l.options, l.donor, next))) break;
  }
  return o;
}

std::string replay_text(const Outcome& o) {
  std::string s;
  for (size_t i = 0; i < o.lives.size() && i < o.script.size(); ++i) {
    s += o.lives[i].donor.empty() ? "---" : "+++ " + o.lives[i].donor;
    for (const std::string& w : o.lives[i].options) s += " " + w;
    s += "\n";
    for (const std::string& line : o.script[i]) s += line + "\n";
  }
  return s;
}

}  // namespace zkcamp
