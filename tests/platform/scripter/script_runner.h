// Test helper: an engine with the engine's own libraries and a Print routine that collects
// what a script writes, "|" after each value.
#pragma once

#include <memory>
#include <string>

#include "base/text.h"
#include "platform/scripter/engine.h"

namespace kestrune::scripter::testing {

struct ScriptRun {
  std::string output;
  std::string error;  // "Class: message" when the script failed
  std::string error_unit;
  int line = 0;
  int column = 0;
};

class ScriptRunner {
 public:
  ScriptRunner() : engine_(std::make_unique<Engine>()) {
    for (const char* lib : {"SysUtils", "Math", "Classes"}) engine_->LoadLibrary(lib);
    engine_->AddFunction("Print", 1, 1, [this](CallContext&, Args& a) {
      output_ += a[0].ToUtf8() + "|";
      return Variant();
    });
  }
  Engine& engine() { return *engine_; }
  std::string& output() { return output_; }

  ScriptRun Run(const std::string& source) {
    ScriptRun run;
    output_.clear();
    try {
      engine_->main_script().SetSourceUtf8(source);
      engine_->Compile();
      engine_->Execute();
    } catch (const ScriptError& e) {
      run.error = e.class_name() + ": " + e.what();
      run.error_unit = e.unit();
      run.line = e.line();
      run.column = e.column();
    }
    run.output = output_;
    return run;
  }

 private:
  std::unique_ptr<Engine> engine_;
  std::string output_;
};

}  // namespace kestrune::scripter::testing
