/*
 * Gives the shell's English default text for a lower-cased string id by binary search over a fixed
 * table sorted by id.
 */
#include "publication/shell_strings.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kestrune {
namespace {

// Sorted by id for the binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kShellStrings{{
    {"sabout", "About"},
    {"sauthenticationrequired", "Authentication required"},
    {"sback", "Back"},
    {"scancel", "Cancel"},
    {"scopy", "Copy"},
    {"scut", "Cut"},
    {"sdisabledfeature", "This feature has been disabled."},
    {"senterpassword", "Password:"},
    {"senterusername", "User name:"},
    {"sexitapp", "Exit"},
    {"sfind", "Find"},
    {"sforward", "Forward"},
    {"shome", "Home"},
    {"sloadingdoc", "Loading the document..."},
    {"smysqlserverstarterror", "The database server could not be started:"},
    {"smysqlserverstoperror", "The database server could not be stopped."},
    {"sok", "OK"},
    {"spaste", "Paste"},
    {"sprint", "Print"},
    {"sprinttopdf", "Print to PDF"},
    {"sreload", "Reload"},
    {"sresetzoom", "Reset zoom"},
    {"sselectall", "Select all"},
    {"szoomin", "Zoom in"},
    {"szoomout", "Zoom out"},
}};

}  // namespace

std::optional<std::string_view> ShellStringDefault(std::string_view lowered_id) {
  // The table must stay sorted ascending by id for lower_bound. Every key is lower case, so an id
  // with capitals never matches.
  const auto* found = std::lower_bound(kShellStrings.begin(), kShellStrings.end(), lowered_id,
                                       [](const auto& entry, std::string_view id) { return entry.first < id; });
  // lower_bound gives the first entry not less than the id, so equality is still checked: "sclose"
  // lands on "scopy" and gives none.
  if (found == kShellStrings.end() || found->first != lowered_id) return std::nullopt;
  // The view points into the static table, so it stays valid for the whole run.
  return found->second;
}

}  // namespace kestrune
