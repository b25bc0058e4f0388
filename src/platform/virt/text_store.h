// Bytes that stay where they are while the store lives, for tables that hold thousands of views
// into them (a large site's files): one allocation for many texts, and one free for them all.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::virt {

class TextStore {
 public:
  TextStore() = default;
  // The blocks move with the store, views into them staying valid; the store moved from is empty.
  TextStore(TextStore&& other) noexcept
      : blocks_(std::move(other.blocks_)),
        free_(std::exchange(other.free_, nullptr)),
        left_(std::exchange(other.left_, 0)) {
    other.blocks_.clear();
  }
  TextStore& operator=(TextStore&& other) noexcept {
    if (this != &other) {
      blocks_ = std::move(other.blocks_);
      other.blocks_.clear();
      free_ = std::exchange(other.free_, nullptr);
      left_ = std::exchange(other.left_, 0);
    }
    return *this;
  }
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;

  // Room for size bytes, never moved or freed before the store.
  char* Allocate(size_t size) {
    if (size > left_) {
      // A text too large to share a block gets one of its own; the block being filled stays.
      if (size > kBlockSize / 4) return blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(size)).get();
      free_ = blocks_.emplace_back(std::make_unique_for_overwrite<char[]>(kBlockSize)).get();
      left_ = kBlockSize;
    }
    char* room = free_;
    free_ += size;
    left_ -= size;
    return room;
  }
  std::string_view Keep(std::string_view text) {
    if (text.empty()) return {};
    char* room = Allocate(text.size());
    std::memcpy(room, text.data(), text.size());
    return {room, text.size()};
  }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
};

// Where a ViewMap's nodes live: blocks that go as a whole with the map.
struct ViewMapNodes {
  std::unique_ptr<std::pmr::monotonic_buffer_resource> blocks = std::make_unique<std::pmr::monotonic_buffer_resource>();
};

// A hash table keyed by views (into a TextStore) for thousands of entries: its nodes are freed as
// a few blocks, never one by one. That matters at a close: after the process forked (every
// php-cgi start), each page a free writes into is a fault, and a node-by-node free of a large
// site's table wrote into every one of its pages. Erased nodes' room is not reused before the
// map goes.
template <typename Value>
class ViewMap : private ViewMapNodes, public std::pmr::unordered_map<std::string_view, Value> {
  using Table = std::pmr::unordered_map<std::string_view, Value>;

 public:
  ViewMap() : Table(ViewMapNodes::blocks.get()) {}
  // The nodes' blocks move with the table; the map moved from is left empty, for destruction.
  ViewMap(ViewMap&& other) noexcept : ViewMapNodes(std::move(other)), Table(std::move(other)) {}
  ViewMap& operator=(ViewMap&& other) noexcept {
    if (this != &other) {
      // The table must leave before its blocks, and take the other's with its nodes.
      this->~ViewMap();
      new (this) ViewMap(std::move(other));
    }
    return *this;
  }
  ViewMap(const ViewMap&) = delete;
  ViewMap& operator=(const ViewMap&) = delete;
  ~ViewMap() = default;
};

}  // namespace kestrune::virt
