// The 122-byte header that opens the package once its block is descrambled: signature,
// the archives' initialisation vector, the archive key and the string key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

inline constexpr size_t kPackageHeaderSize = 122;
inline constexpr std::string_view kPackageSignature = "TWK";

struct PackageHeader {
  std::string Signature;  // the signature field's characters, as many as its length byte says
  uint8_t SignatureLength = 0;
  uint32_t IVLow = 0;
  uint32_t IVHigh = 0;
  std::string ArchiveKey;  // Blowfish key of the internal and site archives
  std::string StringKey;   // Blowfish key of protected setting texts

  bool HasValidSignature() const { return SignatureLength == 3 && Signature == kPackageSignature; }
  // A zero vector means the archives are enciphered in ECB; anything else, counter mode.
  bool UsesCounterMode() const { return IVLow != 0 || IVHigh != 0; }
};

// Reads the header from the first 122 bytes of a descrambled block; a shorter block reads as if
// padded with zeros. A length byte larger than its field is cut to the field.
PackageHeader ParsePackageHeader(std::string_view descrambled_block);

}  // namespace kestrune
