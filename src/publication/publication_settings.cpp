/*
 * Reads the typed publication settings from the "general" node. Each field is read with its own
 * default from the header as the fallback, so a key that is missing keeps that default. Two local
 * helpers collect the progress bar's child texts and the protected PHP strings.
 */
#include "publication/publication_settings.h"

#include "publication/settings_reader.h"

namespace kestrune {

namespace {

// Gives the direct element children of the node as name and value pairs, in order. A null node
// gives an empty list, so a missing "progbarp" leaves splash_bar empty.
std::vector<std::pair<std::string, std::string>> ChildTexts(const xml::Node* node) {
  std::vector<std::pair<std::string, std::string>> texts;
  if (node == nullptr) return texts;
  for (const xml::Node* child : node->Elements()) texts.emplace_back(child->name(), child->Value());
  return texts;
}

// Every <str> at any depth, in document order; the first of a name wins, one without a name
// attribute names nothing.
std::map<std::string, std::string> ProtectedStrings(const xml::Node* prochai) {
  std::map<std::string, std::string> strings;
  if (prochai == nullptr) return strings;
  prochai->FindDescendant([&](const xml::Node& candidate) {
    // Only elements named "str" that carry a name attribute are kept; every other descendant is
    // passed over.
    const xml::Node* name = candidate.name() == "str" ? candidate.FindAttribute("name") : nullptr;
    if (name != nullptr) strings.emplace(name->text(), candidate.AttributeValue("val"));
    return false;
  });
  return strings;
}

}  // namespace

PublicationSettings ReadPublicationSettings(const xml::Node* general) {
  PublicationSettings s;
  // Each read passes the field's current value, which is its header default, as the fallback. A
  // null general node therefore yields every default.
  s.stay_on_top = ReadBoolSetting(general, "staytop", s.stay_on_top);
  s.block_printing = ReadBoolSetting(general, "bloppx", s.block_printing);
  s.listen_to_key_events = ReadBoolSetting(general, "listkeye", s.listen_to_key_events);
  s.no_print_screen = ReadBoolSetting(general, "nopscreen", s.no_print_screen);
  s.no_hack_alert = ReadBoolSetting(general, "nohackalert", s.no_hack_alert);
  s.pdf.landscape = ReadBoolSetting(general, "pdflands", s.pdf.landscape);
  s.pdf.header_and_footer = ReadBoolSetting(general, "pdfshf", s.pdf.header_and_footer);
  s.pdf.header_template = ReadTextSetting(general, "pdfht", s.pdf.header_template);
  s.pdf.footer_template = ReadTextSetting(general, "pdfft", s.pdf.footer_template);
  s.pdf.open_after_export = ReadBoolSetting(general, "pdfoap", s.pdf.open_after_export);

  s.splash_loader = ReadBoolSetting(general, "SplashLoader", s.splash_loader);
  s.splash_timer_ms = ReadIntegerSetting(general, "SplashTimer", s.splash_timer_ms);
  s.splash_click_closes = ReadBoolSetting(general, "SClickClose", s.splash_click_closes);
  // The null check comes before FindElement because general itself may be null.
  s.splash_bar = ChildTexts(general ? general->FindElement("progbarp") : nullptr);

  // These three texts fall back to an empty string given here, which matches their unset header
  // defaults.
  s.php_protected_name = ReadTextSetting(general, "pronom", "");
  s.php_bida = ReadTextSetting(general, "bida", "");
  s.php_bidx = ReadTextSetting(general, "bidx", "");
  s.php_request_timeout_s = ReadIntegerSetting(general, "phprequesttimeout", s.php_request_timeout_s);
  s.php_protected_strings = ProtectedStrings(general ? general->FindElement("prochai") : nullptr);

  s.local_server_allowed = ReadBoolSetting(general, "hpserve", s.local_server_allowed);
  s.local_server_serves_files = ReadBoolSetting(general, "hpservea", s.local_server_serves_files);
  s.virtual_server = ReadBoolSetting(general, "virtsvr", s.virtual_server);
  return s;
}

}  // namespace kestrune
