// The error types of the script engine: raised script exceptions, the error a caller of the
// engine sees (with unit, line and column), and the Halt signal that no script can catch.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::scripter {

// Thrown by the engine's own code and by host routines to raise a script exception of a named
// class ("EConvertError", "EDivByZero", ...). Any other std::exception from a host routine
// reaches scripts as the class "Exception".
class ScriptRaise : public Error {
 public:
  ScriptRaise(std::string class_name, const std::string& message)
      : Error(message), class_name_(std::move(class_name)) {}
  const std::string& class_name() const { return class_name_; }

 private:
  std::string class_name_;
};

// What a caller of the engine receives when compiling fails or a script exception is not
// handled: the message, the exception's class name and where it was raised.
class ScriptError : public Error {
 public:
  ScriptError(const std::string& message, std::string class_name, std::string unit, int line, int column)
      : Error(message), class_name_(std::move(class_name)), unit_(std::move(unit)), line_(line), column_(column) {}
  const std::string& class_name() const { return class_name_; }
  const std::string& unit() const { return unit_; }
  int line() const { return line_; }
  int column() const { return column_; }
  // "unit(line,column): message", the form the engine writes into logs and message boxes.
  std::string Describe() const {
    return unit_ + "(" + std::to_string(line_) + "," + std::to_string(column_) + "): " + what();
  }

 private:
  std::string class_name_;
  std::string unit_;
  int line_;
  int column_;
};

// A syntax or resolution error found while compiling a unit.
class CompileError : public ScriptError {
 public:
  CompileError(const std::string& message, std::string unit, int line, int column)
      : ScriptError(message, "ECompileError", std::move(unit), line, column) {}
};

// Unwinds a halted engine. Deliberately not a std::exception so that neither script handlers
// nor host code that catches std::exception can stop it.
struct HaltSignal {};

}  // namespace kestrune::scripter
