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

PubVariables::PubVariables(xml::Document& state_document) : document_(state_document) {}

void PubVariables::SetPubVariable(std::string_view name, std::string_view value, bool stored) {
  const std::string key = FoldVariableName(name);
  std::function<void(bool)> handler;
  {
    std::lock_guard lock(mutex_);
    xml::Node* root = document_.Root();
    if (!root) root = &document_.ResetRoot("zvpub");
    for (std::string_view group : {kTempVarGroup, kPermVarGroup})
      if (xml::Node* node = root->FindElement(group)) node->DeleteElements(key);
    xml::Node& group = root->FindOrCreateElement(stored ? kPermVarGroup : kTempVarGroup);
    group.AppendElement(key).SetValue(value);
    if (EqualsIgnoreAsciiCase(name, "zvnodragdrop")) handler = no_drag_drop_handler_;
  }
  if (handler) handler(value == "1");
}

std::string PubVariables::GetPubVariable(std::string_view name, std::string_view default_value) const {
  const std::string key = FoldVariableName(name);
  std::lock_guard lock(mutex_);
  const xml::Node* root = document_.Root();
  if (!root) return std::string(default_value);
  std::string result(default_value);
  if (const xml::Node* temp = root->FindElement(kTempVarGroup)) result = temp->ReadValue(key, default_value);
  if (result == default_value) {
    if (const xml::Node* perm = root->FindElement(kPermVarGroup)) result = perm->ReadValue(key, default_value);
  }
  return result;
}

void PubVariables::SetNoDragDropHandler(std::function<void(bool)> handler) {
  std::lock_guard lock(mutex_);
  no_drag_drop_handler_ = std::move(handler);
}

}  // namespace kestrune
