// Publication variables: named texts in the state document, temporary ("TempVar", this run only)
// or stored ("PermVar", kept in the state file). Every operation on the state document runs
// under this component's one lock, so variables may be used from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // The document may change in any way there: the variables' index is built anew afterwards.
  template <typename Work>
  decltype(auto) WithDocument(Work&& work) {
    std::lock_guard lock(mutex_);
    index_valid_ = false;
    return work(document_);
  }
  // The same, with the folded names of the stored variables this instance set or removed
  // since the state file was loaded or saved: the state file's save writes back only those,
  // and keeps what another instance stored meanwhile.
  template <typename Work>
  decltype(auto) WithStoredChanges(Work&& work) {
    std::lock_guard lock(mutex_);
    index_valid_ = false;
    return work(document_, changed_stored_);
  }

 private:
  // Where each name's first element lies in the two groups, so that a set or a get does not
  // search every variable. Rebuilt whenever the document may have changed behind it.
  struct GroupIndex {
    xml::Node* group = nullptr;
    size_t child_count = 0;  // the group's children when the index was last brought up to date
    std::unordered_map<std::string, xml::Node*> first;
  };
  void RefreshIndex() const;
  bool RemoveFrom(GroupIndex& index, const std::string& key);  // whether there was one

  xml::Document& document_;
  mutable std::mutex mutex_;
  std::function<void(bool)> no_drag_drop_handler_;
  mutable bool index_valid_ = false;
  mutable const xml::Node* indexed_root_ = nullptr;
  mutable GroupIndex temp_index_;
  mutable GroupIndex perm_index_;
  std::set<std::string> changed_stored_;
};

}  // namespace kestrune
