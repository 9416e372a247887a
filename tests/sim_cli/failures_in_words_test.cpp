// What a command could not do is said in words, and a script with such a
// command ends with status 3; an answer's sense data is read in the format
// it comes in.
#include <gtest/gtest.h>

#include <string>

#include "support/sim_cli.h"

namespace {

struct WordsCase {
  const char* name;
  const char* options;
  const char* commands;
  const char* says;
  int status;
};

class FailuresInWords : public ::testing::TestWithParam<WordsCase> {};

TEST_P(FailuresInWords, TheRunSaysWhatFailedAndCountsIt) {
  const WordsCase& c = GetParam();
  std::string out;
  EXPECT_EQ(zktest::run_simulator(std::string(c.options) + " --memory --drive-size 64M --script -", c.commands, &out),
            c.status)
      << out;
  EXPECT_NE(out.find(c.says), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, FailuresInWords,
    ::testing::Values(
        // A volume whose adapter never comes out of reset: the midlayer
        // gives the command up after its recovery.
        WordsCase{"scsi_never_answered", "--board sas --drives 1",
                  "create 0 8 16M\\nioc hold-reset on\\nioc restart\\nscsi 0:0:0:0 28000000000000000100 in 512\\n",
                  "host 0x03\nerror: the command failed: the command timed out\n", 3},
        WordsCase{"drain_of_failed_reads", "--drives 1",
                  "create 0 0 16M\\ninject 0 0 64 read\\nsubmit 0:0:0:0 read 0 8\\ndrain\\n",
                  "command 0: status 1 target status (MEDIUM ERROR: UNRECOVERED READ ERROR)\n"
                  "error: 1 of 1 commands failed\n",
                  3},
        WordsCase{"read_of_no_volume", "--drives 1", "read 0:0:0:3 0 8\\n",
                  "error: status 0x00 host 0x01 at lba 0 (no device answers at that address)", 3},
        WordsCase{"mp_of_no_drive", "--drives 4", "mp 5\\n",
                  "error: the controller refused the command: status 4 (", 3},
        WordsCase{"mp_errlog_of_no_drive", "--drives 4", "mp errlog 5\\n",
                  "error: the controller refused the command: status 1 sense 05/3A/00 (target status) (ILLEGAL "
                  "REQUEST",
                  3},
        WordsCase{"accept_with_a_member_missing", "--drives 3", "create 0 0,1 16M\\npull 1\\nsleep 20\\naccept 0\\n",
                  "error: accept refused: members missing (D001)", 3},
        // ATA PASS-THROUGH asking for the drive's registers (CK_COND)
        // answers descriptor-format sense: key 1, ASC 0, ASCQ 0x1D.
        WordsCase{"descriptor_sense", "--board sas --sata 0 --drives 1",
                  "passthru 0000000000000801 8506200000000000000000000040e500\\n",
                  "sense_key 0x1 asc 0x00 ascq 0x1d (RECOVERED ERROR)\n", 0}),
    [](const ::testing::TestParamInfo<WordsCase>& i) { return std::string(i.param.name); });

}  // namespace
