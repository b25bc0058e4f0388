#include "platform/engine/zoom_steps.h"

#include <array>

namespace kestrune::engine {

namespace {

constexpr std::array<double, 17> kLevels = {0.25, 0.33, 0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                            1.25, 1.5,  1.75, 2.0,  2.5,  3.0, 4.0, 5.0};
// A level set by other means (a page, a script) counts as on a step when this close to it.
constexpr double kSlack = 0.001;

}  // namespace

double NextZoomLevel(double current, bool up) {
  if (up) {
    for (double level : kLevels) {
      if (level > current + kSlack) return level;
    }
    return kLevels.back() > current ? kLevels.back() : current;
  }
  for (auto level = kLevels.rbegin(); level != kLevels.rend(); ++level) {
    if (*level < current - kSlack) return *level;
  }
  return kLevels.front() < current ? kLevels.front() : current;
}

}  // namespace kestrune::engine
