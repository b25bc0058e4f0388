// Publication variables: named texts in the state document, temporary ("TempVar", this run only)
// or stored ("PermVar", kept in the state file). Every operation on the state document runs
// under this component's one lock, so variables may be used from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/xml/document.h"

namespace kestrune {

inline constexpr std::string_view kTempVarGroup = "TempVar";
inline constexpr std::string_view kPermVarGroup = "PermVar";

// A variable's element name: ASCII letters and "ä", "ö", "ü" upper-cased, all else unchanged.
std::string FoldVariableName(std::string_view name);

class PubVariables {
 public:
  // The document must outlive this component and be reached only through it.
  explicit PubVariables(xml::Document& state_document);

  // Removes the name from both groups, then sets it in "PermVar" (stored) or "TempVar".
  void SetPubVariable(std::string_view name, std::string_view value, bool stored);
  // The "TempVar" value, falling back to "PermVar" when what was found equals the default.
  std::string GetPubVariable(std::string_view name, std::string_view default_value) const;

  // Called (outside the lock) with value == "1" whenever "zvnodragdrop" is set; the manager
  // points it at the main window while that exists.
  void SetNoDragDropHandler(std::function<void(bool)> handler);

  // Runs work(document) while holding the lock; the state file uses it for its whole load or save.
  template <typename Work>
  decltype(auto) WithDocument(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(document_);
  }

 private:
  xml::Document& document_;
  mutable std::mutex mutex_;
  std::function<void(bool)> no_drag_drop_handler_;
};

}  // namespace kestrune
