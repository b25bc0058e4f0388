// Bounds applied to every document read from outside, in text or binary form.
#pragma once

#include <cstddef>

namespace kestrune::xml {

struct Limits {
  size_t max_input_bytes = size_t{64} << 20;  // whole text document or binary stream
  size_t max_depth = 256;                     // nesting of elements and other containers
  size_t max_nodes = size_t{1} << 20;         // nodes of every kind, attributes included
};

}  // namespace kestrune::xml
