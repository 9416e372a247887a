// The CISS interface on a booted machine, driven as the host driver drives
// it: the configuration table it copies at probe time, a command submitted
// at raidstack slot 0 and its completion, and a command submitted once the
// stop has begun.
#include <array>
#include <vector>

#include "ciss_support.h"
#include "monitor/pms.h"
#include "project_marlow/start.h"
#include "resource/request_pools.h"
#include "support/sim_fixture.h"

namespace {

using cisstest::HostCommand;
using cisstest::make_command;
using zktest::memory_machine;
using zktest::SimTest;

class CissTable : public SimTest, public ::testing::WithParamInterface<std::pair<const char*, u32>> {};

TEST_P(CissTable, TheHostCopiesTheTableTheFirmwareBuilt) {
  auto [board, max_sg] = GetParam();
  ASSERT_EQ(boot(memory_machine(board)), 0);
  std::array<u32, CISS_CFG_TABLE_SIZE / 4> words{};
  get_ciss_config_table(words.data(), CISS_CFG_TABLE_SIZE);

  std::array<u32, CISS_CFG_TABLE_SIZE / 4> expected{};
  std::memcpy(&expected[0], "CISS", 4);
  expected[4 / 4] = 3;
  expected[8 / 4] = 0x84000062;
  expected[32 / 4] = 1024;
  expected[36 / 4] = 0x200000;
  expected[64 / 4] = 0x20;
  expected[68 / 4] = max_sg;
  expected[72 / 4] = 8;
  expected[76 / 4] = 32;
  expected[80 / 4] = 32;
  expected[92 / 4] = 9;
  expected[100 / 4] = 0x303DF;
  expected[112 / 4] = 0x17F0000;
  expected[120 / 4] = 0xBF;
  expected[156 / 4] = 2048;
  expected[176 / 4] = 272;
  constexpr u32 kEventWord = 188 / 4;  // logged events OR their class bits in
  for (u32 i = 0; i < words.size(); ++i) {
    if (i == kEventWord) continue;
    EXPECT_EQ(words[i], expected[i]) << "byte offset " << 4 * i;
  }
  EXPECT_EQ(IoPathVars.pending_unit_attention, 0);
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
}

INSTANTIATE_TEST_SUITE_P(Boards, CissTable,
                         ::testing::Values(std::make_pair("sas", 255u), std::make_pair("sas-blade", 255u),
                                           std::make_pair("ahci", 32u), std::make_pair("ahci-b", 32u)),
                         [](const auto& info) {
                           std::string n = info.param.first;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

class CissRoad : public SimTest {};

TEST_F(CissRoad, ACommandAtSlotZeroWaitsForParseAndItsCompletionReachesTheHost) {
  ASSERT_EQ(boot(), 0);
  ASSERT_TRUE(boot_commands_done());
  ASSERT_EQ(raidstack.submit, &CISS_NewCommand);
  // PARSE takes a host command only while a logical request is free: holding
  // them all keeps the command in the queue where the test can see it.
  std::vector<logical_request*> held;
  while (logical_requests_available()) held.push_back(alloc_logical_request());
  const u32 cmds = IoPathVars.cmds;
  const u32 completed = IoPathVars.cmds_completed;

  HostCommand h = make_command(kernel().arena(), {0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0});
  raidstack.submit(h.cl);
  ASSERT_EQ(cisstest::queue_length(), 1u);
  listbuff* r = IoPathVars.host_queue_head;
  EXPECT_EQ(r->command, h.cl);
  EXPECT_EQ(IoPathVars.cmds, cmds + 1);
  EXPECT_EQ(IoPathVars.parse_wake, 1u);
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE - 1);

  // Parsed, carried out, and failed with a medium error.
  ASSERT_EQ(cisstest::pop_host_request(), r);
  r->error_flags = 0x04;
  notify_completion(r);
  EXPECT_EQ(h.err->CommandStatus, CMD_TARGET_STATUS);
  EXPECT_TRUE(h.error_bit());
  EXPECT_EQ(IoPathVars.cmds, cmds);
  EXPECT_EQ(IoPathVars.cmds_completed, completed + 1);
  EXPECT_EQ(listbuff_pool_index, LISTBUFF_POOL_SIZE);
  for (logical_request* l : held) free_logical_request(l);

  // Once the stop has begun a READ comes straight back, to be retried.
  IoPathVars.run_state |= IO_PATH_STOPPING;
  HostCommand read = make_command(kernel().arena(), {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
  std::memset(read.err, 0, CISS_ERROR_INFO_SIZE);
  raidstack.submit(read.cl);
  EXPECT_EQ(read.err->CommandStatus, CMD_UNSOLICITED_ABORT);
  EXPECT_TRUE(read.error_bit());
  EXPECT_EQ(read.data[0], 0x5A);
  EXPECT_EQ(cisstest::queue_length(), 0u);
  EXPECT_EQ(IoPathVars.cmds, cmds);
  IoPathVars.run_state &= static_cast<u8>(~IO_PATH_STOPPING);
}

}  // namespace
