// The publication's settings that the rooms above read, typed and read once from the settings
// document's "general" node when the package opens. Each field names its key; a missing or
// unreadable value leaves the default written here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/xml/node.h"

namespace kestrune {

// How the window's PDF export lays its pages out.
struct PdfExportSettings {
  bool landscape = false;          // "pdflands"
  bool header_and_footer = false;  // "pdfshf"
  std::string header_template;     // "pdfht"
  std::string footer_template;     // "pdfft"
  bool open_after_export = false;  // "pdfoap"
};

struct PublicationSettings {
  // The main window.
  bool stay_on_top = false;          // "staytop"
  bool block_printing = false;       // "bloppx"
  bool listen_to_key_events = true;  // "listkeye"
  bool no_print_screen = false;      // "nopscreen"
  bool no_hack_alert = false;        // "nohackalert"
  PdfExportSettings pdf;

  // The splash window and its progress bar.
  bool splash_loader = false;       // "SplashLoader"
  int32_t splash_timer_ms = 3000;   // "SplashTimer"
  bool splash_click_closes = true;  // "SClickClose"
  // The children of "progbarp" (name and text, in document order): the bar's look.
  std::vector<std::pair<std::string, std::string>> splash_bar;

  // PHP.
  std::string php_protected_name;       // "pronom", protected text
  std::string php_bida;                 // "bida"
  std::string php_bidx;                 // "bidx"
  int32_t php_request_timeout_s = 300;  // "phprequesttimeout"; 0 or less: no limit
  // The protected strings PHP may ask for: "prochai"'s <str name= val=> elements, by name (the
  // first of a name wins), their values still protected.
  std::map<std::string, std::string> php_protected_strings;

  // The local web server.
  bool local_server_allowed = false;       // "hpserve"
  bool local_server_serves_files = false;  // "hpservea": pages other than PHP too
  bool virtual_server = false;             // "virtsvr"
};

// Reads the typed settings from the "general" node (null: every default).
PublicationSettings ReadPublicationSettings(const xml::Node* general);

}  // namespace kestrune
