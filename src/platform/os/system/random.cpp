#include "platform/os/system/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace kestrune::os {
namespace {

std::string Hex(std::span<const uint8_t> bytes, const char* digits, bool dashes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

void FillRandom(std::span<uint8_t> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    ssize_t got = getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("The system's random source failed: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(got);
  }
}

uint32_t RandomU32() {
  uint32_t value;
  FillRandom({reinterpret_cast<uint8_t*>(&value), sizeof value});
  return value;
}

uint64_t RandomU64() {
  uint64_t value;
  FillRandom({reinterpret_cast<uint8_t*>(&value), sizeof value});
  return value;
}

Guid Guid::New() {
  Guid guid;
  FillRandom(guid.bytes);
  guid.bytes[6] = static_cast<uint8_t>((guid.bytes[6] & 0x0F) | 0x40);  // version 4
  guid.bytes[8] = static_cast<uint8_t>((guid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return guid;
}

std::string Guid::ToString() const { return "{" + Hex(bytes, kUpperDigits, true) + "}"; }
std::string Guid::ToLowerDashed() const { return Hex(bytes, kLowerDigits, true); }
std::string Guid::ToLowerHex() const { return Hex(bytes, kLowerDigits, false); }

}  // namespace kestrune::os
