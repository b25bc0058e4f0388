// Text XML documents and their text form.
#include "base/error.h"
#include "platform/xml/text_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestrune;
  try {
    const xml::Document document = xml::ParseTextXml({reinterpret_cast<const char*>(data), size});
    xml::WriteTextXml(document);
  } catch (const FormatError&) {
  }
  return 0;
}
