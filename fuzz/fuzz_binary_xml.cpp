// Binary XML documents: read, and what is read writes and reads back as itself.
#include <cstdlib>

#include "platform/xml/binary_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  try {
    const xml::Document document = xml::ReadBinaryXml({reinterpret_cast<const char*>(data), size});
    if (!(xml::ReadBinaryXml(xml::WriteBinaryXml(document)) == document)) std::abort();
  } catch (const FormatError&) {
  }
  return 0;
}
