// The engine's zoom steps.
#include "platform/engine/zoom_steps.h"

#include <gtest/gtest.h>

namespace kestrune::engine {
namespace {

TEST(ZoomSteps, StepsGoToTheNeighbouringLevelAndStopAtTheEnds) {
  struct Case {
    double current;
    double up;
    double down;
  };
  const Case cases[] = {
      {1.0, 1.1, 0.9},
      {1.1, 1.25, 1.0},
      {0.9, 1.0, 0.8},
      // A level between steps (set by a page or a script) goes to the next one each way.
      {1.2, 1.25, 1.1},
      {1.0004, 1.1, 0.9},
      // The ends stay where they are; a level beyond them comes back into the range.
      {5.0, 5.0, 4.0},
      {0.25, 0.33, 0.25},
      {8.0, 8.0, 5.0},
      {0.1, 0.25, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_DOUBLE_EQ(NextZoomLevel(c.current, true), c.up);
    EXPECT_DOUBLE_EQ(NextZoomLevel(c.current, false), c.down);
  }
}

}  // namespace
}  // namespace kestrune::engine
