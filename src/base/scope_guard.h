// Undo steps tied to a scope. ScopeExit runs its function whenever the scope ends; OnFailure
// runs it only when the scope is left by an exception, so a half-done set-up is taken back
// while the error goes on to the caller unchanged. Dismiss() keeps either from running.
// The function must not throw: it runs from a destructor, possibly while an exception is
// already on its way.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

namespace kestrune {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F undo) : undo_(std::move(undo)) {}
  ~ScopeExit() {
    if (armed_) undo_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  F undo_;
  bool armed_ = true;
};

template <typename F>
class [[nodiscard]] OnFailure {
 public:
  explicit OnFailure(F undo) : undo_(std::move(undo)), exceptions_(std::uncaught_exceptions()) {}
  // More exceptions in flight than at construction: this scope is being unwound.
  ~OnFailure() {
    if (armed_ && std::uncaught_exceptions() > exceptions_) undo_();
  }
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  F undo_;
  int exceptions_;
  bool armed_ = true;
};

}  // namespace kestrune
