// The one owner of a file descriptor in the shell: move-only, closes what it holds exactly once.
#pragma once

namespace kestrune::os {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the owner is empty afterwards.
  int Release();
  // Closes the descriptor held (if any) and takes `fd` instead.
  void Reset(int fd = -1);
  // Closes now and tells how that went: 0, or -1 with errno set (a writer must check it, as
  // close can report a write the file system failed to do). Never retried: on Linux the
  // descriptor is gone even when close fails.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace kestrune::os
