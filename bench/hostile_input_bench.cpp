// Inputs that used to take quadratic or exponential time, beside an anchor doing the same work
// with a standard tool: setting 40,000 stored variables (anchor: a std::unordered_map), and
// matching a file mask of many "*" groups (anchor: fnmatch(3)). Prints times and ratios.
#include <fnmatch.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "ipc/ipc_paths.h"
#include "publication/pub_variables.h"

namespace {

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  using namespace kestrune;
  for (int count : {10000, 40000}) {
    xml::Document state{"zvpub"};
    PubVariables variables(state);
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) variables.SetPubVariable("var" + std::to_string(i), std::to_string(i), true);
    const double ours = Seconds(Clock::now() - start);
    std::unordered_map<std::string, std::string> map;
    const auto anchor_start = Clock::now();
    for (int i = 0; i < count; ++i) map["VAR" + std::to_string(i)] = std::to_string(i);
    const double anchor = Seconds(Clock::now() - anchor_start);
    std::printf("%d stored variables set: %.1f ms, anchor std::unordered_map %.1f ms, ratio %.1f\n", count, ours * 1e3,
                anchor * 1e3, ours / anchor);
  }

  const std::string name(200, 'a');
  // fnmatch backtracks too: beyond a few groups its own time explodes, so the anchor runs at 3.
  for (int groups : {3, 7, 20}) {
    std::string mask;
    for (int i = 0; i < groups; ++i) mask += "*a";
    mask += "*b";
    const int rounds = 1000;
    bool matched = false;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) matched |= MatchesFileMask(name, mask);
    const double ours = Seconds(Clock::now() - start) / rounds;
    if (groups > 3) {
      std::printf("mask of %d \"*a\" groups on 200 characters: %.1f us%s\n", groups, ours * 1e6,
                  matched ? " (mismatch!)" : "");
      continue;
    }
    const auto anchor_start = Clock::now();
    int fn = 0;
    for (int i = 0; i < rounds; ++i) fn += fnmatch(mask.c_str(), name.c_str(), 0) == 0;
    const double anchor = Seconds(Clock::now() - anchor_start) / rounds;
    std::printf("mask of %d \"*a\" groups on 200 characters: %.1f us, anchor fnmatch %.1f us, ratio %.2f%s\n", groups,
                ours * 1e6, anchor * 1e6, ours / anchor, matched || fn != 0 ? " (mismatch!)" : "");
  }
  return 0;
}
