// The engine's zoom steps: the levels one zoom-in or zoom-out step moves between (1.0 = 100 %).
#pragma once

namespace kestrune::engine {

inline constexpr double kDefaultZoomLevel = 1.0;

// The next level above (up) or below current; the end of the range stays where it is.
double NextZoomLevel(double current, bool up);

}  // namespace kestrune::engine
