// A script-call interface that records every call ("main:InitWindow(main)") and answers from
// what a test gave it: the routines each engine defines, function results, and actions to run
// while a routine runs (to look at the state it is called in, or to raise an error).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "publication/publication_scripts.h"

namespace kestrune::testing {

class FakePublicationScripts final : public PublicationScripts {
 public:
  static std::string UnitName(ScriptUnit unit) {
    switch (unit) {
      case ScriptUnit::kMain:
        return "main";
      case ScriptUnit::kUser:
        return "user";
      case ScriptUnit::kUI:
        return "ui";
    }
    return "?";
  }
  // "main:OnPostCreateWindow" style keys name a routine of one engine; a compiled unit's
  // engine is named by the unit ("local.zvx:LocalizeBrowserWindow").
  void Define(const std::string& key) { defined_.insert(key); }
  void SetResult(const std::string& key, std::string result) {
    Define(key);
    results_[key] = std::move(result);
  }
  void OnCall(const std::string& key, std::function<void()> action) {
    Define(key);
    actions_[key] = std::move(action);
  }
  void FailOn(const std::string& key, const std::string& message) {
    OnCall(key, [message] { throw Error(message); });
  }

  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<std::string>& loads() const { return loads_; }
  std::vector<bool> releases() const { return releases_; }
  int user_and_ui_frees() const { return user_and_ui_frees_; }

  void LoadCompiledScript(ScriptUnit unit, const std::string& unit_name) override {
    loads_.push_back(UnitName(unit) + ":" + unit_name);
  }
  bool DefinesRoutine(ScriptUnit unit, const std::string& name) override {
    return defined_.count(UnitName(unit) + ":" + name) > 0;
  }
  void CallProc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force) override {
    Run(UnitName(unit) + ":" + name, args, force);
  }
  std::string CallFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                       const std::string& default_result) override {
    const std::string key = UnitName(unit) + ":" + name;
    if (!Run(key, args, force)) return default_result;
    auto it = results_.find(key);
    return it == results_.end() ? std::string() : it->second;
  }
  bool CallBoolFunc(ScriptUnit unit, const std::string& name, const ScriptCallArgs& args, bool force,
                    bool default_result) override {
    const std::string text = CallFunc(unit, name, args, force, default_result ? "True" : "False");
    return text == "True" || text == "true" || text == "1";
  }
  std::string CallLineFuncInUnit(const std::string& unit_name, const std::string& call_line,
                                 const std::string& default_result) override {
    const std::string unit = unit_name.empty() ? "user" : unit_name;
    const std::string routine = call_line.substr(0, call_line.find('|'));
    const std::string key = unit + ":" + routine;
    if (!Run(key, {call_line}, false)) return default_result;
    auto it = results_.find(key);
    return it == results_.end() ? std::string() : it->second;
  }
  void CallProcInUnit(const std::string& unit_name, const std::string& name, const ScriptCallArgs& args) override {
    Run(unit_name + ":" + name, args, false);
  }
  // Script texts run: "text:<source>"; a text containing "fail" fails.
  bool RunScriptText(const std::string& source, bool silent) override {
    calls_.push_back("text:" + source + (silent ? " (silent)" : ""));
    return source.find("fail") == std::string::npos;
  }
  void ReleaseScripters(bool all) override { releases_.push_back(all); }
  void FreeUserAndUIScripters() override { ++user_and_ui_frees_; }

 private:
  // Records the call; false (nothing ran) when the routine is not defined and not forced.
  bool Run(const std::string& key, const ScriptCallArgs& args, bool force) {
    std::string text = key + "(";
    for (size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + args[i];
    calls_.push_back(text + ")");
    if (!force && defined_.count(key) == 0) return false;
    auto it = actions_.find(key);
    if (it != actions_.end()) it->second();
    return true;
  }

  std::set<std::string> defined_;
  std::map<std::string, std::string> results_;
  std::map<std::string, std::function<void()>> actions_;
  std::vector<std::string> calls_;
  std::vector<std::string> loads_;
  std::vector<bool> releases_;
  int user_and_ui_frees_ = 0;
};

}  // namespace kestrune::testing
