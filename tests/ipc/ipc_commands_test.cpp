// Each IPC command against a fake publication: parameters in, reply "r" out, refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/text.h"
#include "ipc/ipc_commands.h"
#include "ipc/ipc_fake_host.h"
#include "ipc/ipc_paths.h"
#include "support/php_test_support.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

// Builds a request the way the handler reads it: the command number goes under "c", p1 and p2 are
// always written as text (empty by default), and p3 is written only when true. A request with no
// "p3" therefore stands for false. For example, Request(8, u"temp", u"1") carries no p3 at all.
TStreamStorage Request(int c, std::u16string_view p1 = u"", std::u16string_view p2 = u"", bool p3 = false) {
  TStreamStorage request;
  request.WriteInteger(u"c", c);
  request.WriteText(u"p1", p1);
  request.WriteText(u"p2", p2);
  if (p3) request.WriteBoolean(u"p3", true);
  return request;
}

// Fixture wiring one handler to one fake host over a fresh temporary data folder per test. Members
// are built in declaration order, so data_ exists before host_ takes its path and handler_ takes
// the host.
class IpcCommands : public ::testing::Test {
 protected:
  // Entry keys are given in folded form because the fake folds every requested path before lookup.
  // The "tzvint" entries are the internal ones that command 10 must refuse and command 15 reads.
  // The site names mix letter case, a non-ASCII letter and a subfolder for the mask and listing
  // tests.
  IpcCommands() : host_(data_.path()), handler_(host_) {
    host_.entries["ext\\lib.php"] = "<?php lib";
    host_.entries["site\\page.php"] = "<?php page";
    host_.entries["tzvint\\fichspec.dat"] = "SPEC";
    host_.entries["tzvint\\secret.dat"] = "SECRET";
    host_.site_names = {"Index.PHP", "img\\Logo.PNG", "ÄRGER.txt", "docs\\readme.txt"};
  }

  TStreamStorage Run(const TStreamStorage& request) {
    TStreamStorage reply;
    handler_.HandleIpcRequest(request, reply);
    // A reply holds at most the one value "r".
    TStreamStorage copy = TStreamStorage::Parse(reply.Serialize());
    // Comparing the re-serialized copy with the reply checks that a reply survives a parse round
    // trip unchanged.
    EXPECT_EQ(copy.Serialize(), reply.Serialize());
    return reply;
  }
  // Shortcut for tests that expect a reply value: reads "r" as raw bytes.
  std::string R(const TStreamStorage& request) { return Run(request).ReadBytes(u"r"); }

  test::TempFolder data_;
  test::FakeIpcHost host_;
  IpcCommandHandler handler_;
};

// A zero stands for a request with no "c" value at all. The other numbers are unknown commands
// sent with a parameter. None of them may reach the host.
TEST_F(IpcCommands, MissingOrUnknownCommandGivesAnEmptyReply) {
  for (int c : {0, 2, 17, -1, 1000}) {
    TStreamStorage request = c == 0 ? TStreamStorage() : Request(c, u"x");
    EXPECT_TRUE(Run(request).empty()) << "command " << c;
  }
  EXPECT_TRUE(host_.Calls().empty());
}

// Command 8 sets a variable and passes p3 as its stored flag. Command 4 reads a variable with p2
// as the default. The name ISAPPTERMINATED, in any letter case, reports the host's closing flag as
// "0" or "1". Command 13 reports the same flag as a boolean.
TEST_F(IpcCommands, VariablesAndTheClosingFlag) {
  EXPECT_TRUE(Run(Request(8, u"Colour", u"grün", true)).empty());
  EXPECT_EQ(host_.variables["Colour"], "grün");
  EXPECT_TRUE(host_.stored_flags["Colour"]);
  Run(Request(8, u"temp", u"1"));
  EXPECT_FALSE(host_.stored_flags["temp"]);

  EXPECT_EQ(R(Request(4, u"Colour", u"none")), "grün");
  EXPECT_EQ(R(Request(4, u"absent", u"fallback")), "fallback");
  // Request always writes p2, here as empty text, so an absent variable with an empty default
  // gives a reply without "r".
  EXPECT_FALSE(Run(Request(4, u"absent")).Contains(u"r"));

  EXPECT_EQ(R(Request(4, u"ISAPPTERMINATED")), "0");
  EXPECT_FALSE(Run(Request(13)).ReadBoolean(u"r"));
  host_.closing = true;
  EXPECT_EQ(R(Request(4, u"IsAppTerminated")), "1");
  EXPECT_TRUE(Run(Request(13)).ReadBoolean(u"r"));
}

// Command 5 finds a protected string by exact name anywhere below "prochai" in the general XML.
// The fake host's decipher wraps the stored value in "plain(...)".
TEST_F(IpcCommands, ProtectedStringsLocalStringsAndDeciphering) {
  host_.general = std::make_unique<xml::Node>(xml::NodeType::kElement, "general");
  auto& strings = host_.general->AppendElement("prochai");
  auto add = [](xml::Node& parent, const char* name, const char* value) {
    xml::Node& element = parent.AppendElement("str");
    element.SetAttribute("name", name);
    element.SetAttribute("val", value);
  };
  add(strings.AppendElement("group"), "key", "C1");
  add(strings, "Key", "C2");
  EXPECT_EQ(R(Request(5, u"key")), "plain(C1)");  // at any depth, names exact
  EXPECT_EQ(R(Request(5, u"Key")), "plain(C2)");
  EXPECT_FALSE(Run(Request(5, u"none")).Contains(u"r"));
  // Without general settings no protected string can be found, so the reply carries no "r".
  host_.general.reset();
  EXPECT_FALSE(Run(Request(5, u"key")).Contains(u"r"));

  EXPECT_EQ(R(Request(7, u"hello")), "Grüße");

  // Command 6 takes p1 as raw bytes, not UTF-16.
  TStreamStorage decipher;
  decipher.WriteInteger(u"c", 6);
  decipher.WriteBytes(u"p1", std::string("\x00\x5A\xFF", 3));
  // The fake XORs each byte with 0x5A: 0x00 gives 0x5A, 0x5A gives 0x00, and 0xFF gives 0xA5.
  EXPECT_EQ(R(decipher), std::string("\x5A\x00\xA5", 3));
}

TEST_F(IpcCommands, ScriptUrlsAndScriptCalls) {
  Run(Request(9, u""));
  Run(Request(9, u"main.onclick"));
  EXPECT_EQ(R(Request(11, u"", u"dflt")), "dflt");
  EXPECT_EQ(R(Request(11, u"tools.Sum|1|2")), "result of Sum|1|2");
  EXPECT_EQ(R(Request(11, u"Hello")), "result of Hello");
  EXPECT_EQ(R(Request(11, u"u.missing", u"dflt")), "dflt");
  EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"url dodudizu://main.onclick", "call [tools] Sum|1|2",
                                                     "call [] Hello", "call [u] missing"}));
  // A script error is a failing command: no reply, the connection ends.
  EXPECT_THROW(Run(Request(11, u"fail|x")), std::exception);
}

// Command 1 takes a bare name and virtualizes it below "ext" only when that entry exists, so
// "absent.php" records no call. Command 3 takes a full package path.
TEST_F(IpcCommands, VirtualizingSingleFilesStaysBelowTheDataFolder) {
  Run(Request(1, u"lib.php"));
  Run(Request(1, u"absent.php"));
  Run(Request(3, u"site\\page.php"));
  EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"virtual ext\\lib.php", "virtual site\\page.php"}));
  // Drive letters, ":" forms, "." segments, controls and the empty path as well as traversal.
  for (std::u16string bad :
       {u"..\\..\\etc\\passwd", u"/etc/passwd", u"\\root", u"a/../../b", u"C:\\site\\page.php", u"c:page.php",
        u"site\\page.php:x", u"site\\.\\page.php", u".\\site\\page.php", u"site\\page\x01.php", u""})
    EXPECT_THROW(Run(Request(3, bad)), Error) << Utf16ToUtf8(bad);
  // Command 1 refuses traversal as well.
  EXPECT_THROW(Run(Request(1, u"..\\x")), Error);
}

// Command 10 extracts p1 to the file named by p2. The reply is the absolute target path with "/"
// separators; backslashes in the target are turned into "/".
TEST_F(IpcCommands, WritingAnEntryAsAFile) {
  const std::string folder = data_.path();
  // Here the target p2 is empty.
  EXPECT_EQ(R(Request(10, u"site/page.php")), folder + "/site/page.php")
      << "an empty target is the data folder + entry";
  fs::create_directories(folder + "/out");
  EXPECT_EQ(R(Request(10, u"ext\\lib.php", u"out\\copy.php")), folder + "/out/copy.php");
  std::ifstream in(folder + "/out/copy.php");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<?php lib");
  const std::string absolute = folder + "/out/abs.php";
  // An absolute target inside the data folder is accepted and echoed unchanged.
  EXPECT_EQ(R(Request(10, u"ext\\lib.php", Utf8ToUtf16(absolute))), absolute);

  // The storage folder takes an absolute target too; a relative one stays below the data folder.
  const test::TempFolder storage;
  // Once a storage folder is set, absolute targets below it are allowed as well.
  host_.storage_folder = storage.path();
  const std::string kept = storage.path() + "/kept.php";
  EXPECT_EQ(R(Request(10, u"ext\\lib.php", Utf8ToUtf16(kept))), kept);
  EXPECT_TRUE(fs::exists(kept));
  // A ".." that climbs out of the storage folder is refused.
  EXPECT_THROW(Run(Request(10, u"ext\\lib.php", Utf8ToUtf16(storage.path() + "/../x.php"))), Error);
  // The storage folder itself is refused as a target.
  EXPECT_THROW(Run(Request(10, u"ext\\lib.php", Utf8ToUtf16(storage.path()))), Error);

  // A file that cannot be created: the path is still the reply.
  EXPECT_EQ(R(Request(10, u"ext\\lib.php", u"nofolder\\x.php")), folder + "/nofolder/x.php");
  // A failing extraction ends the connection.
  EXPECT_THROW(Run(Request(10, u"absent.php", u"out\\y.php")), std::exception);
}

// Two symlinks inside the data folder point outside it, one to a folder and one to a file name
// there. The cases cover internal entries in any letter case or separator, targets that escape by
// "..", by an absolute path or through either link, an entry name with "..", and the data folder
// itself as the target.
TEST_F(IpcCommands, WritingAnEntryRefusesInternalEntriesAndTargetsOutside) {
  const std::string outside = data_.path() + "-outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, data_.path() + "/link");
  fs::create_symlink(outside + "/f", data_.path() + "/filelink");
  struct Case {
    std::u16string entry, target;
  } cases[] = {
      {u"tzvint\\secret.dat", u""},
      {u"TZVINT/secret.dat", u"out.dat"},
      {u"ext\\lib.php", u"..\\escape.php"},
      {u"ext\\lib.php", u"/tmp/escape.php"},
      {u"ext\\lib.php", u"link\\escape.php"},
      {u"ext\\lib.php", u"filelink"},
      {u"..\\ext\\lib.php", u""},
      {u"ext\\lib.php", Utf8ToUtf16(data_.path())},
  };
  for (const auto& c : cases)
    EXPECT_THROW(Run(Request(10, c.entry, c.target)), Error) << Utf16ToUtf8(c.entry) << " -> " << Utf16ToUtf8(c.target);
  // An empty outside folder shows that nothing was written through the links.
  EXPECT_TRUE(fs::is_empty(outside));
  // Every refusal must happen before any host call.
  for (const auto& call : host_.Calls()) ADD_FAILURE() << "reached the host: " << call;
  fs::remove_all(outside);
}

// docs/readme.txt already exists on disk, so "*.txt" virtualizes only ÄRGER.txt. Files already
// present in the data folder are skipped.
TEST_F(IpcCommands, VirtualizingByMaskOncePerExactMask) {
  fs::create_directories(data_.path() + "/docs");
  std::ofstream(data_.path() + "/docs/readme.txt") << "already here";
  Run(Request(12, u"*.txt"));
  EXPECT_EQ(host_.Calls(), std::vector<std::string>{"virtual ÄRGER.txt"});
  Run(Request(12, u"*.txt"));
  EXPECT_EQ(host_.Calls().size(), 1u) << "the same mask is handled only once";
  Run(Request(12, u"*.TXT"));
  EXPECT_EQ(host_.Calls().size(), 2u) << "another letter case is another mask";
  // The range and "?" match "img\\Logo.PNG" without regard to letter case.
  Run(Request(12, u"img\\[k-m]ogo.p?g"));
  EXPECT_EQ(host_.Calls().back(), "virtual img\\Logo.PNG");
}

// "*" matches every name, but the site's top-level php.ini, in any letter case, stays in the
// package; only a php.ini in a subfolder is virtualized.
TEST_F(IpcCommands, VirtualizingEverythingLeavesTheSitesPhpIniInThePackage) {
  host_.site_names = {"PHP.ini", "conf\\php.ini", "index.php"};
  Run(Request(12, u"*"));
  EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"virtual conf\\php.ini", "virtual index.php"}));
}

// Command 14 returns the host's script folder and command 15 returns the bytes of
// tzvint\fichspec.dat. Command 16 lists the site names in lowercase, after a UTF-8 byte order
// mark, each ending in CRLF.
TEST_F(IpcCommands, ScriptFolderFileSpecAndEntryList) {
  EXPECT_EQ(R(Request(14)), "/site/scripts/");
  EXPECT_EQ(R(Request(15)), "SPEC");
  EXPECT_EQ(R(Request(16)), "\xEF\xBB\xBFindex.php\r\nimg\\logo.png\r\närger.txt\r\ndocs\\readme.txt\r\n");

  // A missing spec entry or an unreadable site archive gives an empty reply rather than an
  // exception.
  host_.entries.erase("tzvint\\fichspec.dat");
  host_.site_archive_broken = true;
  EXPECT_TRUE(Run(Request(15)).empty());
  EXPECT_TRUE(Run(Request(16)).empty());
}

// Covers "*", "?", ranges, negated ranges, an unclosed "[" taken as a literal, backslash paths and
// case folding of non-ASCII letters.
TEST(IpcFileMask, MatchesLikeAFileMaskIgnoringCase) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"index.php", "*.php", true},  {"INDEX.PHP", "*.php", true}, {"index.phps", "*.php", false},
      {"a.php", "?.php", true},      {"ab.php", "?.php", false},   {"Ärger.txt", "ä*", true},
      {"Über", "?ber", true},        {"b.txt", "[a-c].txt", true}, {"d.txt", "[a-c].txt", false},
      {"d.txt", "[!a-c].txt", true}, {"[x", "[x", true},           {"", "*", true},
      {"dir\\f.js", "dir\\*", true}, {"abcabc", "*b*c", true},     {"abc", "*b", false},
      {"aXb", "a*b*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesFileMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

// What a mask means, by plain recursion over "*": the meaning the matcher must keep.
bool ReferenceMatch(std::string_view name, std::string_view mask) {
  // An empty mask matches only an empty name.
  if (mask.empty()) return name.empty();
  // The star tries every split, including taking the whole name (from == size), so a trailing star
  // also matches nothing.
  if (mask[0] == '*') {
    for (size_t from = 0; from <= name.size(); ++from)
      if (ReferenceMatch(name.substr(from), mask.substr(1))) return true;
    return false;
  }
  // This oracle knows no ranges and compares letters exactly, which is why the fuzz alphabet below
  // uses only lowercase "a", "b", "*" and "?".
  if (name.empty()) return false;
  return (mask[0] == '?' || mask[0] == name[0]) && ReferenceMatch(name.substr(1), mask.substr(1));
}

TEST(IpcFileMask, ManyStarsTakeStepsInProportionNotExponentially) {
  // Twenty "*a" groups against a long name that almost matches: a backtracking matcher would
  // not finish in a lifetime (seven groups took 22 s).
  std::string mask;
  // The mask is twenty "*a" groups followed by "*b". Two hundred "a" with no "b" fail; appending
  // the "b" makes the name match.
  for (int i = 0; i < 20; ++i) mask += "*a";
  mask += "*b";
  EXPECT_FALSE(MatchesFileMask(std::string(200, 'a'), mask));
  EXPECT_TRUE(MatchesFileMask(std::string(200, 'a') + "b", mask));

  // Every short name and mask over a small alphabet means what the recursion says.
  const std::string letters = "ab*?";
  // A fixed seed makes every run draw the same 20000 cases.
  uint32_t x = 1;
  for (int round = 0; round < 20000; ++round) {
    std::string name;
    std::string pattern;
    // A linear congruential step; uint32_t arithmetic wraps modulo 2^32.
    x = x * 1103515245u + 12345u;
    // The name length is (x >> 8) % 7, so 0 to 6 letters. Bit 10 + i picks "a" or "b" for letter
    // i.
    for (uint32_t i = 0, n = (x >> 8) % 7; i < n; ++i) name += "ab"[(x >> (10 + i)) & 1];
    x = x * 1103515245u + 12345u;
    // The mask length is 0 to 5, and two bits from bit 10 + 2i pick one of the four symbols.
    for (uint32_t i = 0, n = (x >> 8) % 6; i < n; ++i) pattern += letters[(x >> (10 + 2 * i)) & 3];
    ASSERT_EQ(MatchesFileMask(name, pattern), ReferenceMatch(name, pattern)) << name << " ~ " << pattern;
  }
}

}  // namespace
}  // namespace kestrune
