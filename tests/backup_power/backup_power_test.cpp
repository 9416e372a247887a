// Backup power of the cache module: the boot's report of the module, the
// capacitor's state deciding whether the cache may hold writes, and what a
// power cut leaves: dirty lines restored from flash (or kept by a brown-out)
// and flushed to the drives, or lost when the backup failed. A life that
// ends in a power cut runs in a child process: the cut ends it at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <vector>
#include <string>

#include "bmic/bmic_services.h"
#include "cache/cache.h"
#include "cache/cache_internal.h"
#include "cli/uart.h"
#include "hal_marlow/fbwc_internal.h"
#include "management_client.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "support/cache_fixture.h"
#include "support/diag_passthru.h"
#include "support/kept_memory.h"
#include "support/temp_dir.h"

namespace {

class BackupPower : public zktest::CacheModuleTest {
 protected:
  zkhost::SimOptions machine(const std::string& dir = "") {
    zkhost::SimOptions o = zktest::cache_machine(board_);
    o.machine.data_dir = dir.empty() ? dir_.path() : dir;
    return o;
  }
  // The volume's four members: the drive numbers of the first four ports.
  std::vector<int> members() const {
    return board_ == "sas" ? std::vector<int>{8, 9, 10, 11} : std::vector<int>{0, 1, 2, 3};
  }

  // A first life without the module (whose memory test is most of a boot)
  // makes a RAID 5 volume and shuts down; the next boot with the module
  // configures the cache on first sight. False when a step failed.
  bool first_life_makes_the_volume(zkhost::SimOptions o) {
    o.machine.cache = false;
    if (boot_with(o) != 0) return false;
    std::string list;
    for (int d : members()) list += (list.empty() ? "" : ",") + std::to_string(d);
    if (run("create 5 " + list + " 32M").find("created U00") == std::string::npos) return false;
    run("surface delay 0");
    std::ostringstream bye;
    sim_->shutdown(bye);
    sim_.reset();
    return true;
  }

  // In a child: a first life makes a RAID 5 volume; the second, with the
  // cache configured, runs `second` (false: the child fails) and then what
  // it ends with (a power cut).
  void lives_in_child(const std::function<bool()>& second, const std::string& end = "power-cut",
                      const std::string& dir = "") {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto fail = [](int code) { _exit(code); };
      if (!first_life_makes_the_volume(machine(dir))) fail(3);
      if (boot_with(machine(dir)) != 0) fail(4);
      if (!second()) fail(5);
      run(end);
      _exit(6);  // the cut ends the process itself
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the first lives failed at step " << WEXITSTATUS(status);
  }

  // Writes that stay dirty: the drives answer only after a long while.
  bool dirty_writes() {
    for (int d : members()) {
      std::string r = run("latency " + std::to_string(d) + " 60000");
      if (r != "ok\n") {
        fprintf(stderr, "latency: %s\n", r.c_str());
        return false;
      }
    }
    std::string w1 = run("write 0:0:0:0 0 64 7"), w2 = run("write 0:0:0:0 5000 64 9");
    if (w1 != "wrote 64 blocks\n" || w2 != "wrote 64 blocks\n") fprintf(stderr, "writes: %s %s\n", w1.c_str(), w2.c_str());
    bool ok = w1 == "wrote 64 blocks\n" && w2 == "wrote 64 blocks\n";
    std::string lines = run("cachemem lines");
    if (count_lines(lines) != 5) fprintf(stderr, "lines: %s\n", lines.c_str());
    return ok && count_lines(lines) == 5;
  }
  static size_t count_lines(const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("line "); at != std::string::npos; at = text.find("\nline ", at + 1)) ++n;
    return n;
  }
  std::string cache_field(const std::string& key) {
    std::string out = run("cache");
    size_t at = out.find(key + " ");
    if (at == std::string::npos) return "";
    size_t end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end - at - key.size() - 1);
  }
  void expect_data_on_drives() {
    EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
    EXPECT_EQ(run("check 0:0:0:0 5000 64 9"), "check ok 64 blocks\n");
  }

  // The data a cut with five dirty lines (at 0 and 5000, patterns 7 and 9)
  // left: made once by the first test that asks and copied for each.
  // One such cut for each board.
  void start_from_a_cut_with_dirty_lines() {
    static zktest::TempDir ahci_cut{"../dev/shm/zk-backup-cut"}, sas_cut{"../dev/shm/zk-backup-cut-sas"};
    static bool ahci_made = false, sas_made = false;
    zktest::TempDir& cut = board_ == "sas" ? sas_cut : ahci_cut;
    bool& made = board_ == "sas" ? sas_made : ahci_made;
    if (!made) {
      ASSERT_NO_FATAL_FAILURE(lives_in_child([&] { return dirty_writes(); }, "power-cut", cut.path()));
      made = true;
    }
    std::string cp = "cp -a --sparse=always " + cut.path() + "/. " + dir_.path() + "/";
    ASSERT_EQ(std::system(cp.c_str()), 0);
  }
  // Bytes of the module's memory as the cut left them (in the flash).
  void patch_memory(uint64_t offset, const std::vector<uint8_t>& bytes) {
    zktest::KeptMemory memory(dir_.path(), zktest::kFullModule);
    ASSERT_TRUE(memory.write(offset, bytes));
    ASSERT_TRUE(memory.save());
  }
  std::vector<uint8_t> read_memory(uint64_t offset, size_t n) {
    return zktest::KeptMemory(dir_.path(), zktest::kFullModule).read(offset, n);
  }
  // The offset of the first status record with a dirty mask (records of
  // 12 bytes from 2048: tag word, then the mask).
  uint64_t first_dirty_record() {
    constexpr uint64_t kRecords = 2048, kRecord = 12, kLines = (512u << 20) / 16384;
    std::vector<uint8_t> r = read_memory(kRecords, kLines * kRecord);
    for (uint64_t l = 0; l < kLines && !r.empty(); ++l)
      if (r[l * kRecord + 8] | r[l * kRecord + 9] | r[l * kRecord + 10] | r[l * kRecord + 11])
        return kRecords + l * kRecord;
    return 0;
  }
  // SENSE_CACHE's status record.
  std::vector<uint8_t> sense_cache() { return zkhost::bmic_command(sim(), {0xC1, 0, 0, 0, {}, 280}).data; }

  // A life on the data directory: `drives` drives, these ports (bays) empty,
  // with the module or without it (a boot without it runs no memory test).
  zkhost::SimOptions life(int drives, uint32_t empty, bool cache = true) {
    zkhost::SimOptions o = machine();
    o.machine.drives = drives;
    o.machine.empty_ports = empty;
    o.machine.cache = cache;
    return o;
  }
  // The number of the drive in port (bay) `place`, as `drives` lists it.
  std::string drive_at(int place) {
    std::string list = run("drives");
    for (const char* in : {" in port ", " in bay "}) {
      std::string tail = in + std::to_string(place) + "\n";
      for (size_t end = list.find(tail); end != std::string::npos; end = list.find(tail, end + 1)) {
        size_t start = list.rfind('\n', end);
        start = start == std::string::npos ? 0 : start + 1;
        if (list.compare(start, 1, "D") == 0) return std::to_string(std::stoi(list.substr(start + 1, 3)));
      }
    }
    return "none";
  }
  std::string drives_at(int first, int count) {
    std::string list;
    for (int p = first; p < first + count; ++p) list += (list.empty() ? "" : ",") + drive_at(p);
    return list;
  }
  void end_life() {
    std::ostringstream bye;
    EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
    sim_.reset();
  }
  // A life in a child process that ends by a power cut once `steps` hold.
  void cut_life(const zkhost::SimOptions& o, const std::function<bool()>& steps) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (boot_with(o) != 0) _exit(3);
      if (!steps()) _exit(4);
      run("power-cut");
      _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the life that ends by the cut failed at step " << WEXITSTATUS(status);
  }
  // Five dirty lines (64 blocks at 0 and at 5000, patterns 7 and 9) of U00,
  // whose members are the drives listed.
  bool dirty_writes_on(const std::string& members) {
    std::stringstream list(members);
    for (std::string d; std::getline(list, d, ',');)
      if (run("latency " + d + " 60000") != "ok\n") return false;
    return run("write 0:0:0:0 0 64 7") == "wrote 64 blocks\n" && run("write 0:0:0:0 5000 64 9") == "wrote 64 blocks\n" &&
           count_lines(run("cachemem lines")) == 5;
  }
  std::string unit_line(const std::string& unit) {
    std::string volumes = run("volumes");
    size_t at = volumes.find(unit + " ");
    return at == std::string::npos ? "(no " + unit + ")" : volumes.substr(at, volumes.find('\n', at) - at);
  }

  // Memory-backed, so that the module memory image costs no disk writes.
  zktest::TempDir dir_{"../dev/shm/zk-backup"};
  std::string board_ = "ahci";
};

TEST_F(BackupPower, BootReportsTheModuleAndItsCapacitor) {
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* line : {"Cache module detected", "DDR SPD: 512 MiB (bus width=0x3, density=0x1, dev_width=0x1, mem_ranks=0x0)",
                           "  Super-cap Status:", "  PIC running firmware version 20", "  Flash Memory is present"})
    EXPECT_TRUE(klog_has(line)) << line;
  std::string m = run("machine");
  EXPECT_NE(m.find("capacitor charged\n"), std::string::npos) << m;
  EXPECT_NE(m.find("backup-held no\n"), std::string::npos) << m;
}

TEST_F(BackupPower, DirtyLinesComeBackFromFlashAfterACut) {
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  // The memory lost what it held with the power; the flash holds the pages
  // that had data, and only those.
  struct stat memory, flash;
  ASSERT_EQ(::stat((dir_.path() + "/cache-memory.img").c_str(), &memory), 0);
  ASSERT_EQ(::stat((dir_.path() + "/cache-flash.img").c_str(), &flash), 0);
  EXPECT_EQ(memory.st_blocks, 0);
  EXPECT_GT(flash.st_blocks, 0);
  EXPECT_LT(flash.st_blocks * 512, 16 << 20);
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* line : {"  FBWC -- Restore FCD bit set", "XOR_Init: Super-Cap was ON!", "dirty cache found!",
                           "load_cache_status: Checking data held in write cache", "load_cache_status: 5 dirty lines found"})
    EXPECT_TRUE(klog_has(line)) << line;
  expect_data_on_drives();
  EXPECT_TRUE(eventually([&] {
    return klog_has("Power-up-flush complete: Valid data found in write cache has been flushed to disk");
  }));
  // The flash's erase ends and the cache is enabled again.
  run("skip 30");
  EXPECT_TRUE(eventually([&] { return cache_field("enabled") == "yes"; }));
  EXPECT_TRUE(klog_has("FBWC - Flash memory erase has completed."));
  EXPECT_FALSE(klog_has("first_command_init: FBWC - Timeout"));
  EXPECT_NE(run("machine").find("backup-held no\n"), std::string::npos);
}

// The flush task switches backup power off on its pass after the last line
// is clean: the cut comes once it has (before that the memory is still
// backed, and kept).
TEST_F(BackupPower, ACutWithACleanCacheRestoresNothing) {
  lives_in_child([&] {
    if (run("write 0:0:0:0 0 64 7") != "wrote 64 blocks\n") return false;
    return zktest::eventually(kernel(), [&] {
      return count_lines(run("cachemem lines")) == 0 && run("machine").find("backup-power off\n") != std::string::npos;
    });
  });
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* line : {"  FBWC -- Restore FCD bit set", "XOR_Init: Super-Cap was ON!", "dirty cache found!"})
    EXPECT_FALSE(klog_has(line)) << line;
  EXPECT_NE(run("machine").find("backup-held no\n"), std::string::npos);
  EXPECT_EQ(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
}

TEST_F(BackupPower, ABrownOutKeepsTheLinesOnTheCapacitor) {
  lives_in_child([&] { return dirty_writes(); }, "power-cut brownout");
  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("FBWC -- Brown Out: Found BRN set"));
  EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
  expect_data_on_drives();
  EXPECT_TRUE(eventually([&] { return cache_field("enabled") == "yes"; }));
}

TEST_F(BackupPower, ACutWithoutTheCapacitorLosesTheLinesAndSaysSo) {
  lives_in_child([&] { return dirty_writes() && run("capacitor absent") == "ok\n"; });
  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("  FAILED: FBWC -- Backup Fail: Found BDtF set"));
  EXPECT_FALSE(klog_has("dirty cache found!"));
  EXPECT_EQ(cache_field("enabled"), "no");
  EXPECT_EQ(cache_field("disable_code"), "27");
  // Reported where a host tool sees it: the event (to the host's event
  // notification; the saved log keeps no event of this kind), the reason
  // and the status word's bit for a reason of 16 or more.
  bool event = false;
  for (int i = 0; i < 20 && !event; ++i) {
    std::string e = run("events 1");
    if (e.find("event class=") == std::string::npos) break;
    event = e.find("event class=2 subclass=4 detail=0 ") != std::string::npos;
  }
  EXPECT_TRUE(event);
  std::vector<uint8_t> sense = sense_cache();
  ASSERT_GE(sense.size(), 38u);
  EXPECT_EQ(sense[36], 0x1b);
  EXPECT_EQ(sense[37], 0x00);
  EXPECT_NE(sense[32] & 0x04, 0);
  EXPECT_EQ(sense[32] & 0x01, 0);
}

// A record that names no place to write stops the start (lockup 23) with
// backup power switched off first, so that the next start trusts nothing
// of it: a volume beyond the last, or a line wholly past the volume's end
// (its first block is the volume's block count: 32 MiB, tag 0x800).
struct BadRecord {
  const char* name;
  uint64_t at;  // from the record's start
  std::vector<uint8_t> bytes;
  const char* said;
};

class BackupPowerBadRecord : public BackupPower, public testing::WithParamInterface<BadRecord> {};

TEST_P(BackupPowerBadRecord, StopsTheStartAndIsNotTrustedAgain) {
  const BadRecord& bad = GetParam();
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  uint64_t record = first_dirty_record();
  ASSERT_NE(record, 0u);
  patch_memory(record + bad.at, bad.bytes);
  // The stopped machine is not taken down: the power goes, in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    raidstack_sob_logging = 1;
    boot_in_background(machine());
    bool ok = kernel().fatal().wait(std::chrono::seconds(120)) &&
              klog_has("load_cache_status: invalid status, tag=0x") && klog_has(bad.said) && current_lockup_code == 23;
    if (!ok)
      for (auto& l : kernel().klog().lines_since(0))
        if (l.text.find("load_cache") != std::string::npos || l.text.find("LOCKUP") != std::string::npos)
          fprintf(stderr, "%s\n", l.text.c_str());
    sim().machine().power_loss(false);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the start did not stop on the record";

  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* line : {"dirty cache found!", "load_cache_status: Checking data held in write cache"})
    EXPECT_FALSE(klog_has(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Records, BackupPowerBadRecord,
                         testing::Values(BadRecord{"VolumeBeyondTheLast", 7, {64}, " vol=U64"},
                                         BadRecord{"LinePastTheEnd", 0, {0x00, 0x08, 0, 0, 0, 0, 0, 0},
                                                   "tag=0x800 vol=U00"}),
                         [](const testing::TestParamInfo<BadRecord>& i) { return std::string(i.param.name); });

// Lines signed by another configuration are dropped, never written.
TEST_F(BackupPower, RecordsSignedByAnotherConfigurationAreNeverWritten) {
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  std::vector<uint8_t> sig = read_memory(4, 4);
  ASSERT_EQ(sig.size(), 4u);
  for (uint8_t& b : sig) b ^= 0x5A;
  patch_memory(4, sig);
  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("dirty cache does not match data for this controller!"));
  EXPECT_FALSE(klog_has("load_cache_status: Checking data held in write cache"));
  run("skip 30");
  EXPECT_NE(run("check 0:0:0:0 0 64 7"), "check ok 64 blocks\n");
  EXPECT_NE(run("check 0:0:0:0 5000 64 9"), "check ok 64 blocks\n");
}

// A restore that gives back a memory without the cache's signature (the
// configuration's alone differs for another controller's module, above)
// is the backup's failure: the lines are lost, and that is reported, with
// the volume that held them failed until a host accepts the loss.
TEST_F(BackupPower, ARestoreWithoutTheCachesSignatureLosesTheLinesAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  std::vector<uint8_t> text = read_memory(20, 4);
  ASSERT_EQ(text.size(), 4u);
  for (uint8_t& b : text) b ^= 0x5A;
  patch_memory(20, text);
  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("FAILED: XOR_Init: Restore- cache signature check failure"));
  EXPECT_TRUE(klog_has("Cache data not restored: the backed memory lost its signature"));
  for (const char* line : {"dirty cache found!", "dirty cache does not match data for this controller!"})
    EXPECT_FALSE(klog_has(line)) << line;
  EXPECT_EQ(cache_field("disable_code"), "28");
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000001");
  EXPECT_NE(std::stoul(cache_field("status"), nullptr, 16) & 0x800, 0u) << "data lost";
  EXPECT_NE(run("volumes").find("state FAILED"), std::string::npos) << run("volumes");
}

// A start that loads no configuration (here: the volume's drives are away)
// has nothing to weigh the held lines against: they are kept, with backup
// power, neither tested over nor signed afresh, and the next start with
// the drives writes them.
TEST_F(BackupPower, AStartWithoutTheDrivesKeepsTheLinesForTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  zkhost::SimOptions away = machine();
  away.machine.empty_ports = 0xF;
  ASSERT_EQ(boot_with(away), 0);
  EXPECT_EQ(run("volumes"), "no volumes\n");
  EXPECT_TRUE(klog_has("dirty cache found!"));
  EXPECT_TRUE(klog_has("dirty cache kept: no configuration loaded"));
  for (const char* line : {"dirty cache does not match data for this controller!", "Starting Cache Mem Test"})
    EXPECT_FALSE(klog_has(line)) << line;
  EXPECT_NE(std::stoul(cache_field("status"), nullptr, 16) & 0x08, 0u) << "dirty data present";
  EXPECT_NE(run("machine").find("backup-power on\n"), std::string::npos) << run("machine");
  // The diagnostics' memory tests do not write over them either.
  zktest::Reply q = zktest::parse_passthru(run(zktest::diag_queue({zktest::diag_entry(2, 0x20, 1)})));
  EXPECT_EQ(q.status, "0") << q.text;
  EXPECT_TRUE(klog_has("Cache Test Failed: the write cache uses the cache memory"));
  EXPECT_FALSE(klog_has("LFSR Test Passed"));
  std::ostringstream bye;
  EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
  sim_.reset();

  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
  EXPECT_NE(run("volumes").find("state OK"), std::string::npos) << run("volumes");
  expect_data_on_drives();
}

// Lines held for a configuration the start did not load stay held for the
// rest of that life, whatever a host does there: the first volume of the
// life, which would make a new configuration over theirs, is refused; a
// flush says it did not write them; and they go only when a host
// reconfigures the cache, which says so. The life ends by a shutdown or a
// power cut; the next start with the drives writes the lines, or, after a
// discard, fails the volume that lost them until a host accepts the loss,
// also when a volume made after the discard has taken its number and the
// old volume is merged in under another.
struct HeldLife {
  const char* name;
  const char* board;
  const char* discard;  // the command that gives the lines up, or none
  bool create;          // after the discard a first volume is made
  bool cut;             // the life ends by a power cut, else by a shutdown
};

class BackupPowerHeldLife : public BackupPower, public testing::WithParamInterface<HeldLife> {
 protected:
  // The drive that is alone in the life without the volume's drives: the
  // fifth port's, numbered first.
  std::string lone() const { return board_ == "sas" ? "8" : "4"; }
  // Its number once the volume's drives are back before it.
  std::string lone_at_its_place() const { return board_ == "sas" ? "12" : "4"; }
  zkhost::SimOptions five_drives() {
    zkhost::SimOptions o = machine();
    o.machine.drives = 5;
    return o;
  }
  // The life without the volume's drives, up to its end; what went wrong,
  // or empty. Plain checks: with a power cut it runs in a child.
  std::string life_without_the_drives(const HeldLife& p) {
    zkhost::SimOptions away = five_drives();
    away.machine.empty_ports = 0xF;
    if (boot_with(away) != 0) return "boot failed";
    std::string create = run("create 0 " + lone() + " 16M");
    if (create.find("refused") == std::string::npos ||
        !klog_has("Set Configuration failure: the cache holds write-back data of volumes that are not present"))
      return "the first volume was not refused: " + create;
    if (run("volumes") != "no volumes\n") return "volumes: " + run("volumes");
    std::string flush = run("cache flush disable");
    if (flush.find("flushed\n") != std::string::npos || flush.find("refused") == std::string::npos ||
        !klog_has("Cache not flushed: write-back data of volumes not present is held"))
      return "a flush that wrote nothing passed: " + flush;
    if (run("machine").find("backup-power on\n") == std::string::npos) return "backup power: " + run("machine");
    if (!*p.discard) return "";
    std::string discard = run(p.discard);
    if (discard.size() < 3 || discard.compare(discard.size() - 3, 3, "ok\n") != 0 ||
        !klog_has("Write-back data of volumes not present discarded: 5 lines"))
      return std::string(p.discard) + ": " + discard;
    std::string event = run("events 1");
    if (event.find("event text: Cache write-back data of volumes not present discarded, 5 lines") == std::string::npos)
      return "event: " + event;
    if (run("machine").find("backup-power off\n") == std::string::npos) return "backup power: " + run("machine");
    if (!p.create) return "";
    if (run("create 0 " + lone() + " 16M").find("created U00") == std::string::npos) return "no volume after the discard";
    if (run("write 0:0:0:0 0 64 3") != "wrote 64 blocks\n") return "the new volume took no write";
    return "";
  }
};

TEST_P(BackupPowerHeldLife, TheLinesStayHeldUntilAHostDiscardsThem) {
  const HeldLife& p = GetParam();
  board_ = p.board;
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  if (p.cut) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string wrong = life_without_the_drives(p);
      if (!wrong.empty()) {
        fprintf(stderr, "%s\n", wrong.c_str());
        _exit(1);
      }
      run("power-cut");
      _exit(2);  // the cut ends the process itself
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the life without the drives failed (see its standard error)";
  } else {
    ASSERT_EQ(life_without_the_drives(p), "");
    std::ostringstream bye;
    EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
    sim_.reset();
  }

  ASSERT_EQ(boot_with(five_drives()), 0);
  std::string volumes = run("volumes");
  EXPECT_FALSE(klog_has("Cached data lost"));
  if (!*p.discard) {
    EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
    EXPECT_NE(volumes.find("U00 RAID 5"), std::string::npos) << volumes;
    EXPECT_EQ(volumes.find("U01"), std::string::npos) << volumes;
    EXPECT_EQ(cache_field("failure_map"), "0x0000000000000000");
    expect_data_on_drives();
    return;
  }
  EXPECT_FALSE(klog_has("dirty cache found!"));
  // The old volume, under its number in the configuration loaded, fails.
  std::string old_volume = p.create ? "U01" : "U00";
  EXPECT_TRUE(klog_has("Cached data discarded while the drives were away: " + old_volume + " failed"));
  EXPECT_EQ(cache_field("failure_map"), p.create ? "0x0000000000000002" : "0x0000000000000001");
  size_t at = volumes.find(old_volume + " RAID 5");
  ASSERT_NE(at, std::string::npos) << volumes;
  EXPECT_NE(volumes.substr(at, volumes.find('\n', at) - at).find("state FAILED"), std::string::npos) << volumes;
  if (p.create) {
    // The new volume keeps its write and stays OK.
    EXPECT_NE(volumes.find("U00 RAID 0 drives " + lone_at_its_place() + " blocks 32768 strip 128 state OK"),
              std::string::npos)
        << volumes;
    EXPECT_EQ(run("check 0:0:0:0 0 64 3"), "check ok 64 blocks\n");
  }
}

// The cache's own paths that a configuration made in the life would run
// (its signature written into the configuration area, the cache laid out,
// backup power switched off once the cache looks empty) leave held lines
// alone: the next start with the drives still finds and writes them.
TEST_F(BackupPower, NothingInTheLifeSignsLaysOutOrPowersDownOverHeldLines) {
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  zkhost::SimOptions away = machine();
  away.machine.empty_ports = 0xF;
  ASSERT_EQ(boot_with(away), 0);
  ASSERT_TRUE(klog_has("dirty cache kept: no configuration loaded"));
  // The configuration area in the module's memory as the life holds it.
  auto area = [] {
    zkplat::KernelEntry in;
    return std::vector<uint8_t>(config_area_address, config_area_address + 56);
  };
  std::vector<uint8_t> kept = area();
  u32 laid_out = 1;
  {
    zkplat::KernelEntry in;
    write_config_signature();
    initialize_cache_signatures();
    {
      OS_global_lock_guard g;
      cache.trying_to_config = 1;
    }
    laid_out = initialize_cache(0, 512, 0, 0);
    {
      OS_global_lock_guard g;
      cache.trying_to_config = 0;
      turn_batteries_off();
    }
  }
  EXPECT_EQ(laid_out, 0u);
  EXPECT_EQ(area(), kept) << "the configuration area";
  EXPECT_NE(run("machine").find("backup-power on\n"), std::string::npos) << run("machine");
  std::ostringstream bye;
  EXPECT_EQ(sim_->shutdown(bye), 0) << bye.str();
  sim_.reset();

  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
  expect_data_on_drives();
}

INSTANTIATE_TEST_SUITE_P(Lives, BackupPowerHeldLife,
                         testing::Values(HeldLife{"AhciShutdown", "ahci", "", false, false},
                                         HeldLife{"AhciPowerCut", "ahci", "", false, true},
                                         HeldLife{"AhciCacheVolumeOnThenCreate", "ahci", "cache volume 0 on", true, true},
                                         HeldLife{"AhciCacheVolumeOn", "ahci", "cache volume 0 on", false, false},
                                         HeldLife{"SasPowerCut", "sas", "", false, true},
                                         HeldLife{"SasCacheDisable", "sas", "cache disable", false, false}),
                         [](const testing::TestParamInfo<HeldLife>& i) { return std::string(i.param.name); });

// A configuration change in a life where the lines of a volume whose drives
// are away (all, or one member of a redundant volume) wait in the cache
// would lay the cache out again over them: it is refused, and says why; the
// lines stay held and the next start with the drives writes them. A volume
// whose drives stayed is not touched. A departure (docs/ARCHITECTURE.md,
// "The write cache"): the change lays the cache out over the lines.
struct HeldChange {
  const char* name;
  const char* board;
  const char* level;
  int members;      // from the third port on; U01 takes the first, the second is free
  uint32_t away;    // the members (bit 0 the first) away in the life of the change
  const char* change;  // "create" (a new volume on the last port) or "spare"
};

class BackupPowerHeldChange : public BackupPower, public testing::WithParamInterface<HeldChange> {};

TEST_P(BackupPowerHeldChange, IsRefusedAndTheLinesReachTheirVolumeLater) {
  const HeldChange& p = GetParam();
  board_ = p.board;
  ASSERT_EQ(boot_with(life(6, 0, false)), 0);
  std::string members = drives_at(2, p.members);
  ASSERT_NE(run(std::string("create ") + p.level + " " + members + " 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 0 " + drive_at(0) + " 16M").find("created U01"), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:1 0 64 5"), "wrote 64 blocks\n");
  run("surface delay 0");
  end_life();
  ASSERT_NO_FATAL_FAILURE(cut_life(life(6, 0), [&] { return dirty_writes_on(members); }));

  ASSERT_EQ(boot_with(life(6, p.away << 2)), 0);
  EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
  std::string lone = drive_at(1);
  std::string change = std::string(p.change) == "spare" ? "spare 0 " + lone : "create 0 " + lone + " 8M";
  uint64_t before = mark();
  std::string said = run(change);
  EXPECT_NE(said.find("refused"), std::string::npos) << said;
  EXPECT_TRUE(has_since(before, "Set Configuration failure: the cache holds write-back data of U00 that cannot be written now"));
  for (const char* line : {"Power-up-flush complete", "Initializing cache"}) EXPECT_FALSE(has_since(before, line)) << line;
  EXPECT_EQ(run("volumes").find("U02"), std::string::npos) << run("volumes");
  EXPECT_EQ(unit_line("U00").find("spare"), std::string::npos) << unit_line("U00");
  EXPECT_NE(run("machine").find("backup-power on\n"), std::string::npos) << run("machine");
  end_life();

  ASSERT_EQ(boot_with(life(6, 0)), 0);
  EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
  EXPECT_NE(unit_line("U01").find("state OK"), std::string::npos) << unit_line("U01");
  expect_data_on_drives();
  EXPECT_EQ(run("check 0:0:0:1 0 64 5"), "check ok 64 blocks\n");
}

INSTANTIATE_TEST_SUITE_P(Lives, BackupPowerHeldChange,
                         testing::Values(HeldChange{"AhciRaid1AwayCreate", "ahci", "1", 2, 0x3, "create"},
                                         HeldChange{"AhciRaid5OneMemberAwaySpare", "ahci", "5", 3, 0x2, "spare"},
                                         HeldChange{"SasRaid5AwaySpare", "sas", "5", 3, 0x7, "spare"},
                                         HeldChange{"SasRaid10AwayCreate", "sas", "1+0", 4, 0xF, "create"}),
                         [](const testing::TestParamInfo<HeldChange>& i) { return std::string(i.param.name); });

// A start that loads another configuration (its drives alone are there)
// does not write the held lines into it, and they go: the loss is said and
// recorded, so that the start that loads their configuration fails the
// volume that held them instead of serving its drives' older data. Both
// configurations were made the same way, so they may carry one signature.
// A departure (docs/ARCHITECTURE.md, "The write cache"): the lines went
// without a word, or into the other configuration's volume.
class BackupPowerBoards : public BackupPower, public testing::WithParamInterface<const char*> {};

TEST_P(BackupPowerBoards, AnotherConfigurationsStartRecordsTheLinesItDrops) {
  board_ = GetParam();
  ASSERT_EQ(boot_with(life(5, 0xF)), 0);
  ASSERT_NE(run("create 0 " + drive_at(4) + " 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
  ASSERT_EQ(run("write 0:0:0:0 0 64 3"), "wrote 64 blocks\n");
  end_life();
  ASSERT_EQ(boot_with(life(5, 0x10, false)), 0);
  std::string members = drives_at(0, 4);
  ASSERT_NE(run("create 5 " + members + " 32M").find("created U00"), std::string::npos);
  run("surface delay 0");
  end_life();
  ASSERT_NO_FATAL_FAILURE(cut_life(life(5, 0x10), [&] { return dirty_writes_on(members); }));

  ASSERT_EQ(boot_with(life(5, 0xF)), 0);
  EXPECT_TRUE(klog_has("dirty cache does not match data for this controller!"));
  EXPECT_TRUE(klog_has("Write-back data of another configuration discarded: 5 lines"));
  EXPECT_FALSE(klog_has("load_cache_status: Checking data held in write cache"));
  EXPECT_NE(unit_line("U00").find("RAID 0 drives " + drive_at(4) + " "), std::string::npos) << unit_line("U00");
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(run("check 0:0:0:0 0 64 3"), "check ok 64 blocks\n");
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000000");
  end_life();

  ASSERT_EQ(boot_with(life(5, 0x10)), 0);
  EXPECT_TRUE(klog_has("Cached data discarded while the drives were away: U00 failed"));
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000001");
  EXPECT_NE(unit_line("U00").find("RAID 5"), std::string::npos) << unit_line("U00");
  EXPECT_NE(unit_line("U00").find("state FAILED"), std::string::npos) << unit_line("U00");
  EXPECT_NE(run("check 0:0:0:0 0 64 7").find("error"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Lives, BackupPowerBoards, testing::Values("ahci", "sas"));

// Drives brought from another data directory whose controller ran with the
// same seed: their configuration carries the held lines' signature and
// their volume's identifier, but no write cache was ever laid out for it.
// Nothing writes the lines into it, and they are not dropped either: they
// stay held, the other volume keeps its own data, and the start with their
// own drives writes them. A departure (docs/ARCHITECTURE.md, "The write
// cache"): the lines went without a word, and their volume came back OK
// with older data.
TEST_F(BackupPower, HeldLinesOutliveAConfigurationWithTheirSignatureAndNoCache) {
  ASSERT_NO_FATAL_FAILURE(lives_in_child([&] { return dirty_writes(); }));
  zktest::TempDir other{"../dev/shm/zk-backup-other"};
  // The same seed; no module, so no write cache is ever laid out.
  zkhost::SimOptions o = machine(other.path());
  o.machine.cache = false;
  ASSERT_EQ(boot_with(o), 0);
  ASSERT_NE(run("create 5 0,1,2,3 32M").find("created U00"), std::string::npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:0 0 64 3"), "wrote 64 blocks\n");
  end_life();
  zktest::TempDir own{"../dev/shm/zk-backup-own"};
  for (int d = 0; d < 4; ++d) {
    std::string n = "drive" + std::to_string(d);
    std::string mv = "mv " + dir_.path() + "/" + n + ".img " + dir_.path() + "/" + n + ".id " + own.path() + "/ && cp -a --sparse=always " +
                     other.path() + "/" + n + ".img " + other.path() + "/" + n + ".id " + dir_.path() + "/";
    ASSERT_EQ(std::system(mv.c_str()), 0) << mv;
  }

  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("dirty cache kept: the configuration loaded has no write cache to take it"));
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(run("check 0:0:0:0 0 64 3"), "check ok 64 blocks\n");
  end_life();
  std::string back = "cp -a --sparse=always " + own.path() + "/. " + dir_.path() + "/";
  ASSERT_EQ(std::system(back.c_str()), 0);

  ASSERT_EQ(boot_with(machine()), 0);
  EXPECT_TRUE(klog_has("load_cache_status: 5 dirty lines found"));
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
  expect_data_on_drives();
}

// Lines a restore brought back wait for a volume whose drives are away, and
// the host accepts that volume's state: the save moves the configuration's
// counter, so that when the drives come back the copy they carry (one save
// older, and two against one) does not win the load's vote. The volume that
// was present throughout stays OK with its data, and the lines reach the
// other one. A departure (docs/ARCHITECTURE.md, "The write cache"): saves
// kept the counter while restored lines waited, and the older copies' vote
// failed the present volume.
TEST_F(BackupPower, ASaveWhileRestoredLinesWaitOutvotesTheCopiesOfDrivesThatWereAway) {
  ASSERT_EQ(boot_with(life(4, 0, false)), 0);
  ASSERT_NE(run("create 0 0,1 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 0 2 8M").find("created U01"), std::string::npos);
  run("surface delay 0");
  ASSERT_EQ(run("write 0:0:0:1 0 256 6"), "wrote 256 blocks\n");
  end_life();
  ASSERT_NO_FATAL_FAILURE(cut_life(life(4, 0), [&] { return dirty_writes_on("0,1"); }));

  ASSERT_EQ(boot_with(life(4, 0x3)), 0);
  ASSERT_NE(unit_line("U00").find("state LOOSE_CABLE"), std::string::npos) << unit_line("U00");
  ASSERT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  EXPECT_NE(unit_line("U01").find("state OK"), std::string::npos) << unit_line("U01");
  end_life();

  ASSERT_EQ(boot_with(life(4, 0)), 0);
  EXPECT_NE(unit_line("U01").find("state OK"), std::string::npos) << unit_line("U01");
  EXPECT_EQ(run("check 0:0:0:1 0 256 6"), "check ok 256 blocks\n");
  expect_data_on_drives();
}

// The backup failed at a cut while a mirror held write-back lines; the next
// start has the mirror's drives away, and the host accepts its state: it is
// FAILED by the loss. When its drives come back, their older copy of the
// configuration (the mirror OK) does not bring the mirror back over the
// loss: it stays FAILED until a host accepts the loss. A departure
// (docs/ARCHITECTURE.md, "The write cache"): the roaming took the drives'
// copy of the failed unit, and the mirror read its older data as OK.
TEST_F(BackupPower, OlderCopiesOfAVolumesDrivesDoNotUndoItsReportedLoss) {
  ASSERT_EQ(boot_with(life(4, 0, false)), 0);
  ASSERT_NE(run("create 1 0,1 16M").find("created U00"), std::string::npos);
  ASSERT_NE(run("create 0 2 8M").find("created U01"), std::string::npos);
  run("surface delay 0");
  end_life();
  ASSERT_NO_FATAL_FAILURE(
      cut_life(life(4, 0), [&] { return dirty_writes_on("0,1") && run("capacitor absent") == "ok\n"; }));

  ASSERT_EQ(boot_with(life(4, 0x3)), 0);
  ASSERT_NE(unit_line("U00").find("state LOOSE_CABLE"), std::string::npos) << unit_line("U00");
  ASSERT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  ASSERT_NE(unit_line("U00").find("state FAILED"), std::string::npos) << unit_line("U00");
  end_life();

  ASSERT_EQ(boot_with(life(4, 0)), 0);
  EXPECT_NE(unit_line("U00").find("state FAILED"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(cache_field("failure_map").back(), '3') << cache_field("failure_map");
  EXPECT_NE(run("check 0:0:0:0 0 64 7").find("error"), std::string::npos);
}

// A loss the controller reported (the backup failed at the cut, or a host
// discarded held lines) fails the volume that held the lines until a host
// accepts it, also when the start that found it had a member away: the
// unit waiting for it holds every save back, so the cache module keeps the
// record until a save carries the failure. A departure (docs/ARCHITECTURE.md,
// "The write cache"): the record ended at the load.
struct KeptLoss {
  const char* name;
  bool discard;  // a host discarded held lines; else the backup failed
  const char* said;
};

class BackupPowerKeptLoss : public BackupPower, public testing::WithParamInterface<KeptLoss> {};

TEST_P(BackupPowerKeptLoss, StaysUntilAHostAcceptsIt) {
  const KeptLoss& p = GetParam();
  if (p.discard) {
    ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
    ASSERT_EQ(boot_with(life(4, 0xF)), 0);
    ASSERT_NE(run("cache volume 0 on").find("\nok\n"), std::string::npos);
    ASSERT_TRUE(klog_has("Write-back data of volumes not present discarded: 5 lines"));
    end_life();
  } else {
    ASSERT_NO_FATAL_FAILURE(lives_in_child([&] { return dirty_writes() && run("capacitor absent") == "ok\n"; }));
  }
  ASSERT_EQ(boot_with(life(4, 0x2)), 0);
  EXPECT_TRUE(klog_has(p.said));
  EXPECT_NE(unit_line("U00").find("state LOOSE_CABLE"), std::string::npos) << unit_line("U00");
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000001");
  end_life();

  ASSERT_EQ(boot_with(life(4, 0)), 0);
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000001");
  EXPECT_NE(unit_line("U00").find("state FAILED"), std::string::npos) << unit_line("U00");
  EXPECT_NE(run("check 0:0:0:0 0 64 7").find("error"), std::string::npos);
  EXPECT_NE(run("accept 0").find("accepted U00"), std::string::npos);
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000000");
  end_life();

  // The host's accept stands: the loss is not found again.
  ASSERT_EQ(boot_with(life(4, 0)), 0);
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000000");
  EXPECT_NE(unit_line("U00").find("state OK"), std::string::npos) << unit_line("U00");
}

INSTANTIATE_TEST_SUITE_P(Lives, BackupPowerKeptLoss,
                         testing::Values(KeptLoss{"BackupFailed", false, "Cached data lost at power loss: U00 failed"},
                                         KeptLoss{"HostDiscarded", true,
                                                  "Cached data discarded while the drives were away: U00 failed"}),
                         [](const testing::TestParamInfo<KeptLoss>& i) { return std::string(i.param.name); });

// The backed memory is read whole before it is trusted: an uncorrectable
// error anywhere in it loses the lines (module read error, code 17).
TEST_F(BackupPower, AnUncorrectableErrorInTheBackedMemoryLosesTheLines) {
  ASSERT_NO_FATAL_FAILURE(start_from_a_cut_with_dirty_lines());
  // A soft error: the scan meets it, and it is gone once the scan has
  // reported it (a lasting one would also stop the memory test).
  constexpr uint64_t kBad = 300u << 20;
  ASSERT_EQ(boot_with(machine(),
                      [&](zksim::Machine& m) {
                        m.cache_registers()->with_dma([&](zksim::DmaEngine& e) { e.memory_faults().poisoned.insert(kBad); });
                        kernel().klog().set_on_line([&m](const std::string& line) {
                          if (line.find("Cache UnCorr ECC Errors encountered!") != std::string::npos)
                            m.cache_registers()->with_dma([](zksim::DmaEngine& e) { e.memory_faults().poisoned.clear(); });
                        });
                      }),
            0);
  kernel().klog().set_on_line(nullptr);
  EXPECT_TRUE(klog_has("Cache UnCorr ECC Errors encountered!"));
  EXPECT_FALSE(klog_has("dirty cache found!"));
  EXPECT_FALSE(klog_has("load_cache_status: Checking data held in write cache"));
  EXPECT_EQ(cache_field("disable_code"), "17");
  // The lost lines' volume fails until a host accepts the loss.
  EXPECT_EQ(cache_field("failure_map"), "0x0000000000000001");
  EXPECT_NE(run("volumes").find("state FAILED"), std::string::npos) << run("volumes");
  EXPECT_NE(std::stoul(cache_field("status"), nullptr, 16) & 0x800, 0u) << "data lost";
}

TEST_F(BackupPower, TheCapacitorDecidesWhetherWritesAreHeld) {
  zkhost::SimOptions o = machine();
  ASSERT_TRUE(first_life_makes_the_volume(o));
  ASSERT_EQ(boot_with(o), 0);
  ASSERT_EQ(cache_field("enabled"), "yes");

  // Lines held by slow drives; the capacitor drains.
  for (int d = 0; d < 4; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 2000"), "ok\n");
  ASSERT_EQ(run("write 0:0:0:0 5000 64 9"), "wrote 64 blocks\n");
  ASSERT_GT(count_lines(run("cachemem lines")), 0u);
  EXPECT_EQ(run("capacitor charging 120"), "ok\n");
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "12"; }));
  // The held lines reach the drives before the next write is served, and
  // that write goes straight to them.
  EXPECT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  EXPECT_EQ(count_lines(run("cachemem lines")), 0u);
  for (int d = 0; d < 4; ++d) ASSERT_EQ(run("latency " + std::to_string(d) + " 0"), "ok\n");
  EXPECT_EQ(run("check 0:0:0:0 5000 64 9"), "check ok 64 blocks\n");
  run("skip 150");
  EXPECT_TRUE(eventually([&] { return klog_has("The Super-cap is charged and the cache has been enabled."); }));
  EXPECT_EQ(cache_field("enabled"), "yes");

  EXPECT_EQ(run("capacitor absent"), "ok\n");
  EXPECT_TRUE(eventually([&] { return klog_has("  FBWC - Super-cap has been disconnected."); }));
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "12"; }));
}

TEST_F(BackupPower, ASilentControllerDisablesTheCache) {
  ASSERT_EQ(boot_with(machine()), 0);
  ASSERT_NE(run("create 5 0,1,2,3 32M").find("created U00"), std::string::npos);
  EXPECT_EQ(run("i2c-fault 0 0xa6 absent"), "ok\n");
  EXPECT_TRUE(eventually([&] {
    return klog_has("FAILED: FBWC - Error Reading Health Status registers. Super-cap last state: present");
  }));
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "29"; }));
}

// A controller reset marks a brown-out on the backup controller, so that
// the next start keeps what the module's memory holds. The smallest module
// has the controller; its memory need not be backed for this.
TEST_F(BackupPower, AControllerResetMarksABrownOut) {
  ASSERT_EQ(boot_with(zktest::memory_machine("ahci", true)), 0);
  ASSERT_NE(run("machine").find("backup-register0 0x01\n"), std::string::npos);
  zkhost::BmicResult r = zkhost::bmic_command(sim(), {0x40, 0, 0, 0, {}, 0});
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(eventually([&] { return klog_has("FBWC - BRN bit has been set."); }));
  EXPECT_NE(run("machine").find("backup-register0 0x49\n"), std::string::npos) << run("machine");
}

// The second module kind, its capacitor watched through the memory ASIC's
// registers. The bring-up makes every module it supports flash-backed, so
// the test marks the module as one of the second kind; the periodic status
// then reads the ASIC: a charge error (the capacitor is no good battery:
// reason 1), the flash erase the controller asks for (reason 13 while it
// runs, and once it ends the erase-needed bit is cleared, so it is not
// started again), and an interrupt source that keeps write caching off.
// Each condition is told once, not at every status.
TEST_F(BackupPower, TheSecondModuleKindIsWatchedThroughItsAsic) {
  zkhost::SimOptions o = machine();
  ASSERT_TRUE(first_life_makes_the_volume(o));
  // The controller runs firmware 40, which has the erase control register.
  ASSERT_EQ(boot_with(o, [](zksim::Machine& m) { m.backup_controller()->raw(14) = 40; }), 0);
  ASSERT_EQ(cache_field("enabled"), "yes");
  auto controller = [&](const std::function<void(zksim::BackupController&)>& f) {
    asic().with_i2c([&](zksim::I2cEngine&) { f(*sim().machine().backup_controller()); });
  };
  {
    zkplat::KernelEntry in;
    OS_global_lock_guard g;
    fbwc_flash_data[FBWC_MODULE_KIND] = 1;
  }
  uint64_t from = mark();
  run("skip 60");
  EXPECT_EQ(cache_field("enabled"), "yes");
  EXPECT_FALSE(has_since(from, "Lumora"));

  EXPECT_EQ(run("capacitor charge-error"), "ok\n");
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "1"; })) << run("cache");
  EXPECT_TRUE(has_since(from, "  Lumora-- Capacitor charge error!!"));
  EXPECT_EQ(run("capacitor clear"), "ok\n");
  EXPECT_TRUE(eventually([&] { return cache_field("enabled") == "yes"; })) << run("cache");
  EXPECT_EQ(count_since(from, "  Lumora-- Capacitor charge error!!"), 1u);

  controller([](zksim::BackupController& b) { b.raw(2) |= 0x01; });  // the controller asks for an erase
  EXPECT_TRUE(eventually([&] { return has_since(from, "Lumora: Re-starting flash memory erase."); }));
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "13"; })) << run("cache");
  EXPECT_TRUE(eventually([&] { return has_since(from, "Lumora: Flash memory erase has completed."); }));
  EXPECT_TRUE(eventually([&] { return cache_field("enabled") == "yes"; })) << run("cache");
  run("skip 60");
  EXPECT_EQ(count_since(from, "Lumora: Re-starting flash memory erase."), 1u);
  EXPECT_EQ(cache_field("enabled"), "yes");

  controller([](zksim::BackupController& b) { b.raw(5) = 0x04; });
  EXPECT_TRUE(eventually([&] { return has_since(from, "  Lumora-- Write Cache Disabled: non-zero ASIC Int Source"); }));
  // The registers are read (over I2C) and printed after that line.
  EXPECT_TRUE(eventually([&] { return has_since(from, "  Lumora Critical Register:"); }));
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "1"; })) << run("cache");
  run("skip 60");
  EXPECT_EQ(count_since(from, "non-zero ASIC Int Source"), 1u);

  // A controller that stops answering.
  EXPECT_EQ(run("i2c-fault 0 0xa6 absent"), "ok\n");
  EXPECT_TRUE(eventually([&] {
    return has_since(from, " HAL_API_Batt_GetStatus: Error Reading Progress register. Capacitor last state: present");
  }));
  run("skip 60");
  EXPECT_EQ(count_since(from, "HAL_API_Batt_GetStatus: Error reading Lumora progress register"), 1u);
  EXPECT_EQ(cache_field("enabled"), "no");
}

// A module whose backup the firmware cannot watch (no flash-backed
// signature) is configured on first sight like any other, but never holds
// writes: the cache stays off with reason 24.
TEST_F(BackupPower, AModuleOfAnUnsupportedBackupKindKeepsTheCacheOff) {
  zkhost::SimOptions o = machine();
  ASSERT_TRUE(first_life_makes_the_volume(o));

  o.machine.cache_flash_backed = false;
  ASSERT_EQ(boot_with(o), 0);
  EXPECT_TRUE(klog_has("The SPD signature is 0x55"));
  EXPECT_TRUE(klog_has("XOR_Init: Error -- Battery type is not supported."));
  EXPECT_TRUE(eventually([&] { return cache_field("disable_code") == "24"; })) << run("cache");
  EXPECT_EQ(cache_field("enabled"), "no");
  EXPECT_EQ(run("write 0:0:0:0 0 64 7"), "wrote 64 blocks\n");
  EXPECT_EQ(count_lines(run("cachemem lines")), 0u);
}

TEST_F(BackupPower, CommandsRefuseBadInput) {
  ASSERT_EQ(boot_with(machine()), 0);
  for (const char* c : {"capacitor", "capacitor charging", "capacitor charging 0", "capacitor charging x",
                        "capacitor sideways", "power-cut later"})
    EXPECT_EQ(run(c).rfind("error: usage:", 0), 0u) << c;
}

}  // namespace
