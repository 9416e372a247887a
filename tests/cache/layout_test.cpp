// The cache's layout of the module's 512 MiB: its metadata in the first
// lines, and the line addresses that stay inside the backed region.
#include <gtest/gtest.h>

#include "cache/cache_internal.h"
#include "halapi/hal_services.h"
#include "support/cache_fixture.h"

namespace {

class Layout : public zktest::CacheModuleTest {};

TEST_F(Layout, MetadataTakesTheFirstLinesAndNoLineReachesPastTheRegion) {
  ASSERT_EQ(boot_with(zktest::cache_machine()), 0);
  EXPECT_EQ(cache.num_real_cache_lines, 32768u);
  EXPECT_EQ(cache.reserved_lines, 25u);
  EXPECT_EQ(cache_offset_to_data, 409600u);
  EXPECT_EQ(cache_line_to_address(0), wcxc_ram_start);
  EXPECT_EQ(cache_line_to_address(32767), wcxc_ram_start + 32767ull * 16384);
  EXPECT_EQ(cache_line_to_address(32768), 0u) << "the line would begin at the region's end";
}

}  // namespace
