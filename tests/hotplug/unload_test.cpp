// The driver taken down while hot-plug events are still being handled: an
// insertion still held until it settles, and events queued behind it. The
// event task leaves them, every task ends within the stop's grace, and the
// module's heap is empty at unload.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/sim_fixture.h"

namespace {

struct UnloadCase {
  const char* what;
  std::vector<std::string> lines;
  friend void PrintTo(const UnloadCase& c, std::ostream* os) { *os << c.what; }
};

class UnloadDuringHotPlug : public zktest::SimTest, public testing::WithParamInterface<UnloadCase> {};

TEST_P(UnloadDuringHotPlug, EveryTaskEndsAndNothingIsLeftOnTheHeap) {
  ASSERT_EQ(boot(), 0);
  for (const std::string& line : GetParam().lines) ASSERT_EQ(run(line), "ok\n") << line;
  EXPECT_EQ(run("quit"), "module unloaded\n");
  EXPECT_FALSE(klog_has("threads did not stop"));
  EXPECT_TRUE(klog_has("free_os_resources: Freeing dynamic memory"));
}

INSTANTIATE_TEST_SUITE_P(
    Events, UnloadDuringHotPlug,
    testing::Values(UnloadCase{"one insertion held", {"pull 1", "insert 1 blank"}},
                    UnloadCase{"a removal and an insertion behind a held one",
                               {"pull 1", "insert 1 blank", "pull 2", "insert 2 blank"}}),
    [](const testing::TestParamInfo<UnloadCase>& i) { return i.index == 0 ? "OneInsertion" : "EventsBehindAHeldOne"; });

}  // namespace
