// The surface scan's rules that need no machine: the iteration size (the
// strip, or its largest divisor within the transfer pool's limit) and the
// initialisation percentage the status reports (the current volume's; with
// none current, done only when every whole fault-tolerant volume is).
#include <gtest/gtest.h>

#include <memory>

#include "bkgnd/surface.h"
#include "ris/ris.h"
#include "ris/vol_state.h"

namespace {

TEST(SurfaceIteration, IsTheStripOrItsLargestDivisorWithinThePool) {
  struct Case {
    u32 strip, pool, blocks;
  };
  for (Case c : {Case{128, 4u << 20, 128}, Case{1024, 4u << 20, 1024}, Case{1024, 2u << 20, 512},
                 Case{768, 2u << 20, 384}, Case{1000, 2u << 20, 500}, Case{509, 1u << 20, 1}, Case{0, 1u << 20, 1}}) {
    SCOPED_TRACE(c.strip);
    SCOPED_TRACE(c.pool);
    EXPECT_EQ(surface_iteration_blocks(c.strip, c.pool), c.blocks);
  }
}

class InitPercent : public testing::Test {
 protected:
  void SetUp() override {
    image_ = std::make_unique<ris_image>();
    global_ris = image_.get();
    for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) unit(u).volume_state = VOL_STATE_UNUSED;
    for (u32 u : {0u, 1u}) {
      logical_data& ld = unit(u);
      ld.volume_state = VOL_STATE_OK;
      ld.fault_tolerance = FT_RAID5;
      ld.drive_offset = 1000;
      ld.blocks_per_drive = 4000;
      ld.surface_scan_point = 1000;
    }
    unit(2).volume_state = VOL_STATE_OK;  // RAID 0: never initialised, never counted
    unit(2).fault_tolerance = FT_RAID0;
    sa = surface_state{};
    sa.current_volume = 255;
    surface_analysis_running = 0;
  }
  void TearDown() override {
    surface_analysis_running = 0;
    global_ris = nullptr;
  }
  logical_data& unit(u32 u) { return image_->array_config.unit[u].current; }
  std::unique_ptr<ris_image> image_;
};

TEST_F(InitPercent, FollowsTheCurrentVolumeAndBetweenPassesEveryVolume) {
  EXPECT_EQ(initialization_percent_complete(), 0) << "between passes, volumes still to initialise";
  surface_analysis_running = 1;
  sa.current_volume = 1;
  unit(1).surface_scan_point = 2000;
  EXPECT_EQ(initialization_percent_complete(), 25);
  unit(1).srf = 1;
  EXPECT_EQ(initialization_percent_complete(), 100) << "initialised";
  unit(1).srf = 0;
  unit(1).blocks_per_drive = 0;
  EXPECT_EQ(initialization_percent_complete(), 0) << "no length, no division";
  surface_analysis_running = 0;
  unit(0).srf = 1;
  EXPECT_EQ(initialization_percent_complete(), 0);
  unit(1).srf = 1;
  EXPECT_EQ(initialization_percent_complete(), 100) << "between passes, every volume initialised";
}

}  // namespace
