// An extraction target that writes into a virtual file of the publication's environment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/extract_target.h"
#include "platform/virt/virtual_environment.h"

namespace kestrune {

class VirtualFileTarget final : public ExtractTarget {
 public:
  explicit VirtualFileTarget(virt::VirtualFileWriter& writer) : writer_(writer) {}
  void Write(const uint8_t* data, size_t size) override { writer_.Write({data, size}); }

 private:
  virt::VirtualFileWriter& writer_;
};

}  // namespace kestrune
