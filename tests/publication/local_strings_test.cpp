// Localized strings: lookup by lower-cased id whatever the process's locale, the id itself when
// missing, and captions that are keys.
#include "publication/local_strings.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/xml/document.h"

namespace kestrune {
namespace {

// Every id in this "local" node is stored in lower case, and several are non-ASCII (German
// umlauts, Cyrillic). A lookup in any other case can only reach them if it lower-cases by Unicode
// rules rather than ASCII-only rules.
xml::Document LocalStrings() {
  xml::Document settings("zvpub");
  xml::Node& local = settings.Root()->AppendElement("local");
  local.AppendElement("sback").SetValue("Zurück");
  local.AppendElement("sinfo").SetValue("Information");
  local.AppendElement("ärger").SetValue("Ärger-Text");
  local.AppendElement("öffnen").SetValue("Öffnen-Text");
  local.AppendElement("übersicht").SetValue("Übersicht-Text");
  local.AppendElement("шаг").SetValue("step");
  return settings;
}

// "SBACK", "SBack" and "sback" all reach the same "sback" element, so the requested id is
// lower-cased before the search. A missing id, the empty one included, comes back unchanged rather
// than as an empty text.
TEST(LocalStringsTest, LookupTable) {
  const xml::Document settings = LocalStrings();
  const xml::Node* local = settings.Root()->FindElement("local");
  const struct {
    const char* id;
    const char* expected;
  } cases[] = {
      {"SBack", "Zurück"},      {"sback", "Zurück"},       {"SBACK", "Zurück"},
      {"SInfo", "Information"}, {"SMissing", "SMissing"},  {"", ""},
      {"ÄRGER", "Ärger-Text"},  {"Öffnen", "Öffnen-Text"}, {"ÜBERSICHT", "Übersicht-Text"},
      {"ШАГ", "step"},
  };
  // The id is streamed after the check so that a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(GetLocalString(local, c.id), c.expected) << c.id;
  // A null node stands for a publication without strings; an id the shell has no text for then
  // still comes back as itself.
  EXPECT_EQ(GetLocalString(nullptr, "SMissing"), "SMissing");
}

// Ids stored in the author's own case match whatever case the shell asks in; a lower-case
// entry comes first when both are there.
TEST(LocalStringsTest, StoredIdsInAnyCaseMatch) {
  // Unlike the shared table, these element names keep the author's mixed or upper case, so the
  // comparison must fold both sides.
  xml::Document settings("zvpub");
  xml::Node& local = settings.Root()->AppendElement("local");
  local.AppendElement("SOK").SetValue("Okay");
  local.AppendElement("SCancel").SetValue("Abbrechen");
  local.AppendElement("ÜBER").SetValue("über-Text");
  local.AppendElement("STwice").SetValue("mixed");
  // Both spellings are stored. The expectation "lower" for the request "STwice" shows that the
  // lower-case entry wins even over an exact-case match.
  local.AppendElement("stwice").SetValue("lower");
  const struct {
    const char* id;
    const char* expected;
  } cases[] = {
      {"SOK", "Okay"},       {"sok", "Okay"},     {"Sok", "Okay"},          {"SCANCEL", "Abbrechen"},
      {"über", "über-Text"}, {"STwice", "lower"}, {"SMissing", "SMissing"},
  };
  // "Sok" finds "SOK", so neither the stored name nor the requested id has to be in any particular
  // case.
  for (const auto& c : cases) EXPECT_EQ(GetLocalString(&local, c.id), c.expected) << c.id;
  // A caption wrapped in percent signs is a key. Its ampersand is dropped before the lookup, so
  // "%&SCancel%" finds "SCancel".
  EXPECT_EQ(LocalizeCaption(&local, "%&SCancel%"), "Abbrechen");
}

// The shell's own ids show a text even when the publication defines none; the publication's
// string wins, and an id the shell does not use stays the id.
TEST(LocalStringsTest, TheShellsOwnIdsHaveTheirTexts) {
  // Only "scancel" is defined here; every other id must be answered by the shell's built-in texts
  // or by the id itself.
  xml::Document settings("zvpub");
  xml::Node& local = settings.Root()->AppendElement("local");
  local.AppendElement("scancel").SetValue("Abbrechen");
  const struct {
    const char* id;
    const char* expected;
  } cases[] = {
      {"SOK", "OK"},
      {"sok", "OK"},
      {"SCancel", "Abbrechen"},
      {"SDisabledFeature", "This feature has been disabled."},
      {"SMySQLServerStopError", "The database server could not be stopped."},
      {"SEnterUsername", "User name:"},
      {"SLoadingDoc", "Loading the document..."},
      {"SAuthorsOwn", "SAuthorsOwn"},
  };
  // Each built-in text must also appear with a null node. SCancel is excluded from that second
  // check because its "Abbrechen" comes only from this publication.
  for (const auto& c : cases) {
    EXPECT_EQ(GetLocalString(&local, c.id), c.expected) << c.id;
    if (std::string(c.id) != "SCancel") {
      EXPECT_EQ(GetLocalString(nullptr, c.id), c.expected) << c.id;
    }
  }
  // The ampersand in the middle of the key is removed too, leaving "SPrintToPDF", which has a
  // built-in text.
  EXPECT_EQ(LocalizeCaption(&local, "%SPrintTo&PDF%"), "Print to PDF");
}

TEST(LocalStringsTest, TurkishLocaleChangesNothing) {
  // Keeps a copy of the locale name, because the next setlocale call may overwrite the buffer the
  // returned pointer refers to.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // setlocale returns null when the locale is not installed; the checks then run under the
  // unchanged locale.
  const bool turkish = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
  const xml::Document settings = LocalStrings();
  const xml::Node* local = settings.Root()->FindElement("local");
  // Under Turkish rules a locale-aware lower-casing turns "I" into a dotless i, and "SINFO" would
  // then miss "sinfo".
  EXPECT_EQ(GetLocalString(local, "SINFO"), "Information");
  EXPECT_EQ(UnicodeLower("INFO"), "info");
  // Restores the saved locale so that later tests run as before.
  std::setlocale(LC_ALL, previous.c_str());
  if (!turkish) GTEST_LOG_(INFO) << "no Turkish locale installed; checked under the current one";
}

TEST(LocalStringsTest, LowerCasingByUnicodeRules) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"ABC xyz 123", "abc xyz 123"},
      {"ÀÉÎÕÜ×Þ", "àéîõü×þ"},  // the multiplication sign has no case
      {"ĀĞŁŽŸ", "āğłžÿ"},
      {"İ", "i"},
      {"ΑΒΓΏ", "αβγώ"},
      {"ЁЖЯ", "ёжя"},
      {"ẞ", "ß"},
      {"\xC3 broken \xFF", "\xC3 broken \xFF"},  // bytes that are not UTF-8 stay as they are
      {"日本", "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnicodeLower(c.text), c.expected) << c.text;
}

// Only a caption that both starts and ends with '%' is a key. "SBack" and "%SBack" stay as
// written, and a lone "%" is not a pair. "%%" is an empty key whose lookup gives the empty id. The
// unknown "%Nope%" gives its id without the signs.
TEST(LocalStringsTest, CaptionKeys) {
  const xml::Document settings = LocalStrings();
  const xml::Node* local = settings.Root()->FindElement("local");
  const struct {
    const char* caption;
    const char* expected;
  } cases[] = {
      {"%SBack%", "Zurück"}, {"%S&Back%", "Zurück"}, {"SBack", "SBack"}, {"%SBack", "%SBack"}, {"%", "%"}, {"%%", ""},
      {"%Nope%", "Nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalizeCaption(local, c.caption), c.expected) << c.caption;
}

}  // namespace
}  // namespace kestrune
