#include "publication/pub_variables.h"

#include "base/text.h"

namespace kestrune {

std::string FoldVariableName(std::string_view name) {
  std::string folded(name);
  for (size_t i = 0; i < folded.size(); ++i) {
    char& c = folded[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (c == '\xC3' && i + 1 < folded.size()) {
      // UTF-8 "ä" C3 A4, "ö" C3 B6, "ü" C3 BC; the capitals lie 0x20 lower.
      char& next = folded[i + 1];
      if (next == '\xA4' || next == '\xB6' || next == '\xBC') {
        next = static_cast<char>(next - 0x20);
        ++i;
      }
    }
  }
  return folded;
}

namespace {

// An element that a fresh element with one value would equal, standing last in its group: its
// first occurrence is then also its only one.
bool IsPlainLastElement(const xml::Node& group, const xml::Node& element) {
  static const xml::Node fresh(xml::NodeType::kElement);
  if (group.children().empty() || group.children().back().get() != &element) return false;
  if (!element.attributes().empty() || element.closing_style() != fresh.closing_style()) return false;
  const auto& children = element.children();
  return children.empty() || (children.size() == 1 && children[0]->type() == xml::NodeType::kCharData);
}

}  // namespace

PubVariables::PubVariables(xml::Document& state_document) : document_(state_document) {}

void PubVariables::RefreshIndex() const {
  xml::Node* root = document_.Root();
  auto group_of = [&](std::string_view name) { return root ? root->FindElement(name) : nullptr; };
  xml::Node* temp = group_of(kTempVarGroup);
  xml::Node* perm = group_of(kPermVarGroup);
  const auto current = [](const GroupIndex& index, const xml::Node* group) {
    return index.group == group && (!group || index.child_count == group->children().size());
  };
  if (index_valid_ && indexed_root_ == root && current(temp_index_, temp) && current(perm_index_, perm)) return;
  for (auto [index, group] : {std::pair{&temp_index_, temp}, std::pair{&perm_index_, perm}}) {
    index->group = group;
    index->first.clear();
    index->child_count = group ? group->children().size() : 0;
    if (!group) continue;
    for (const auto& child : group->children())
      if (child->IsElement()) index->first.try_emplace(child->name(), child.get());
  }
  indexed_root_ = root;
  index_valid_ = true;
}

bool PubVariables::RemoveFrom(GroupIndex& index, const std::string& key) {
  auto found = index.first.find(key);
  if (found == index.first.end()) return false;
  index.first.erase(found);
  // Usually one element; a loaded file may hold the name more than once.
  index.group->DeleteElements(key);
  index.child_count = index.group->children().size();
  return true;
}

void PubVariables::SetPubVariable(std::string_view name, std::string_view value, bool stored) {
  const std::string key = FoldVariableName(name);
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mutex_);
    xml::Node* root = document_.Root();
    if (!root) root = &document_.ResetRoot("zvpub");
    RefreshIndex();
    GroupIndex& target = stored ? perm_index_ : temp_index_;
    GroupIndex& other = stored ? temp_index_ : perm_index_;
    // Setting a temporary value removes the stored one: a change of the stored variables too.
    if (RemoveFrom(other, key) || stored) changed_stored_.insert(key);
    auto found = target.first.find(key);
    if (found != target.first.end() && IsPlainLastElement(*target.group, *found->second)) {
      // The name's only element, and the last: removing it and appending it anew gives the same
      // document as setting its value where it is.
      found->second->SetValue(value);
    } else {
      RemoveFrom(target, key);
      if (!target.group) target.group = &root->FindOrCreateElement(stored ? kPermVarGroup : kTempVarGroup);
      xml::Node& element = target.group->AppendElement(key);
      element.SetValue(value);
      target.first[key] = &element;
    }
    target.child_count = target.group->children().size();
    if (EqualsIgnoreAsciiCase(name, "zvnodragdrop")) handler = no_drag_drop_handler_;
  }
  if (handler) handler(value == "1");
}

std::string PubVariables::GetPubVariable(std::string_view name, std::string_view default_value) const {
  const std::string key = FoldVariableName(name);
  std::lock_guard lock(mutex_);
  if (!document_.Root()) return std::string(default_value);
  RefreshIndex();
  const auto read = [&](const GroupIndex& index) {
    auto found = index.first.find(key);
    return found == index.first.end() ? std::string(default_value) : found->second->Value();
  };
  std::string result = read(temp_index_);
  if (result == default_value) result = read(perm_index_);
  return result;
}

void PubVariables::SetNoDragDropHandler(std::function<void(bool)> handler) {
  std::lock_guard lock(mutex_);
  no_drag_drop_handler_ = std::move(handler);
}

}  // namespace kestrune
