// Drive images that cannot be written (a full file system, here a
// file-size limit below the images' size): the failed write is a medium
// error of that drive, the server keeps running and says once per image
// which one failed and why, and a start over such images comes up.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "support/sim_cli.h"
#include "support/temp_dir.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Runs zknrd-sim with its files limited to `limit` bytes.
int run_limited(rlim_t limit, const std::string& options, const std::string& commands, std::string* out) {
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lower = old;
  lower.rlim_cur = limit;
  setrlimit(RLIMIT_FSIZE, &lower);
  int status = zktest::run_simulator(options, commands, out);
  setrlimit(RLIMIT_FSIZE, &old);
  return status;
}

TEST(FullDisk, AnImageThatCannotGrowFailsItsBlocksAndTheServerGoesOn) {
  zktest::TempDir dir("zkfull");
  const std::string options = "--data " + dir.path() + " --drives 3 --drive-size 64M --drive-speed instant --script -";
  std::string out;
  // The images are made whole (sparse) while nothing limits them.
  ASSERT_EQ(zktest::run_simulator(options, "create 1 0,1 32M\\nsurface delay 0\\nwrite 0:0:0:0 0 8 7\\nquit\\n", &out),
            0)
      << out;
  // Past 8 MiB nothing more can be written: a write deep in the volume
  // fails on both mirrors as a medium error of each, and what the
  // firmware's recovery makes of that the controller answers for.
  out.clear();
  int status = run_limited(8ull << 20, options,
                           "check 0:0:0:0 0 8 7\\nwrite 0:0:0:0 40000 8 9\\nwrite 0:0:0:0 40100 8 9\\n"
                           "volumes\\ndrives\\nquit\\n",
                           &out);
  EXPECT_EQ(status, 3) << out;  // the failed write, not an abort
  EXPECT_NE(out.find("check ok 8 blocks"), std::string::npos) << out;
  EXPECT_NE(out.find("U00 RAID 1"), std::string::npos) << out;
  EXPECT_NE(out.find("D001 "), std::string::npos) << out;
  EXPECT_NE(out.find("module unloaded"), std::string::npos) << out;
  for (const char* image : {"/drive0.img", "/drive1.img"}) {
    SCOPED_TRACE(image);
    EXPECT_EQ(count_of(out, "a write of drive image " + dir.path() + image), 1u) << out;
  }
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
}

// The machine's memory is a sparse 4 GiB file of its own: a hard file-size
// limit below that either gets lifted (a process allowed to) or the start is
// refused with a word on the limit, never an abort.
TEST(FullDisk, AHardLimitBelowTheMachinesMemoryIsLiftedOrRefusedClearly) {
  std::string cmd = "ulimit -H -f 20000; ulimit -S -f 20000; printf 'quit\\n' | " + zktest::simulator_binary() +
                    " --memory --drives 2 --drive-size 64M --script - 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = pclose(f);
  ASSERT_TRUE(WIFEXITED(st)) << out;
  if (WEXITSTATUS(st) == 0) {
    EXPECT_NE(out.find("module unloaded"), std::string::npos) << out;
  } else {
    EXPECT_EQ(WEXITSTATUS(st), 74) << out;
    EXPECT_NE(out.find("above the file-size limit (ulimit -f)"), std::string::npos) << out;
  }
}

}  // namespace

// The cache module's flash image under a file-size limit above the module's
// memory (512 MiB) and below the flash's second device (from 1.1 GB in its
// image): the power cut's backup cannot write that device's pages, so
// the flash refuses it (said once on standard error), the cut does not
// claim the memory went to flash, and the next start reports the failed
// backup and fails the volume whose writes were held, instead of serving
// what the drives held before them.
TEST(FullDisk, AFlashThatCannotTakeTheBackupFailsItAndTheVolumeWithHeldWrites) {
  // Memory-backed: the next start reads the whole module memory file.
  zktest::TempDir dir("../dev/shm/zkflash");
  const std::string options =
      "--data " + dir.path() + " --cache --drives 3 --drive-size 64M --drive-speed instant --script -";
  std::string out;
  // The first life, without a limit, also makes the flash image (sparse).
  ASSERT_EQ(
      zktest::run_simulator(options, "create 5 0,1,2 32M\\nsurface delay 0\\nwrite 0:0:0:0 0 2048 1\\nquit\\n", &out),
      0)
      << out;
  out.clear();
  EXPECT_EQ(run_limited(768ull << 20, options,
                        "latency 0 3000\\nlatency 1 3000\\nlatency 2 3000\\nwrite 0:0:0:0 100 100 3\\nsleep 1\\n"
                        "power-cut\\n",
                        &out),
            0)
      << out;
  EXPECT_EQ(count_of(out, "a write of flash image " + dir.path() + "/cache-flash.img"), 1u) << out;
  EXPECT_NE(out.find("File too large"), std::string::npos) << out;
  EXPECT_NE(out.find("power cut: backup power on and the capacitor charged, but the flash did not take the memory's "
                     "image: the cache module's memory is lost\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("went to flash"), std::string::npos) << out;

  out.clear();
  EXPECT_EQ(zktest::run_simulator(options, "cache\\nvolumes\\ncheck 0:0:0:0 100 100 3\\nquit\\n", &out), 3) << out;
  EXPECT_NE(out.find("disable_reason the flash backup failed\n"), std::string::npos) << out;
  EXPECT_NE(out.find("state FAILED"), std::string::npos) << out;
  EXPECT_EQ(out.find("mismatch"), std::string::npos) << out;
  EXPECT_EQ(out.find("check ok"), std::string::npos) << out;
}
