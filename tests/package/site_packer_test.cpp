// Packing a publication folder: which archive each file lands in, its name, method and kind.
#include "package_writer/site_packer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "package/archive_reader.h"
#include "package/archive_test_data.h"
#include "package/named_stream_file.h"

namespace kestrune {
namespace {

// Top-level files and docs/ go to the site archive. The tzvint subtree goes to the internal
// archive with its tzvint prefix dropped, so its name becomes pc\main.zvx. Names use backslashes.
TEST(SitePacker, SplitsTheFolderIntoSiteAndInternalArchives) {
  testing_archive::TempFolder folder;
  std::filesystem::create_directories(folder.File("site/docs"));
  std::filesystem::create_directories(folder.File("site/tzvint/pc"));
  folder.Write("site/index.htm", "<p>home</p>");
  folder.Write("site/docs/page.php", "<?php echo 1;");
  // The length 7 is needed because the literal holds NUL bytes. Without it the string would stop
  // at the first one.
  folder.Write("site/ext.dll", std::string("MZ\xE8\0\0\0\0", 7));
  folder.Write("site/tzvint/pc/main.zvx", "unit");
  // The key and IV halves 1 and 2 given to the packer must be set on each reader before
  // extracting.
  const tools::PackedFolder packed = tools::PackSiteFolder(folder.File("site"), "key", 1, 2);
  EXPECT_EQ(packed.site_entries, 3u);
  EXPECT_EQ(packed.internal_entries, 1u);

  os::MemorySource site_bytes(packed.site_archive);
  TZVDeCompressor site(site_bytes, 0);
  site.SetKey("key", 1, 2);
  const struct {
    const char* name;
    uint8_t method;
    uint16_t kind;
    std::string content;
  } expected[] = {{"docs\\page.php", MethodBrotli, 3, "<?php echo 1;"},
                  {"EXT.DLL", MethodBrotliX86, 3, std::string("MZ\xE8\0\0\0\0", 7)},
                  {"index.htm", MethodBrotli, 3, "<p>home</p>"}};
  for (const auto& e : expected) {
    const TMyZVAFile* entry = site.FindEntry(e.name);
    ASSERT_NE(entry, nullptr) << e.name;
    EXPECT_EQ(entry->Method, e.method) << e.name;
    EXPECT_EQ(entry->Kind, e.kind) << e.name;
    EXPECT_EQ(site.ExtractToMemory(entry), e.content) << e.name;
  }
  os::MemorySource internal_bytes(packed.internal_archive);
  TZVDeCompressor internal(internal_bytes, 0);
  internal.SetKey("key", 1, 2);
  ASSERT_NE(internal.FindEntry("pc\\main.zvx"), nullptr);
}

// Which site files PHP gets to read: all by default (but the php.ini the shell rewrites), or
// only those the masks name; an empty folder is kept as an entry of its own.
TEST(SitePacker, MarksTheFilesPhpReadsAndKeepsEmptyFolders) {
  testing_archive::TempFolder folder;
  for (const char* sub : {"site/conf", "site/cache", "site/attic/old", "site/lib", "site/tzvint/empty"})
    std::filesystem::create_directories(folder.File(sub));
  folder.Write("site/php.ini", "x");
  folder.Write("site/conf/php.ini", "x");
  folder.Write("site/conf/app.json", "{}");
  folder.Write("site/lib/tpl.HTML", "t");
  folder.Write("site/index.php", "p");
  folder.Write("site/style.css", "s");
  folder.Write("site/tzvint/zvsettings.xml", "<zvpub/>");

  const auto kinds = [&](const tools::SitePackOptions& options) {
    // Packs with an empty key and zero IV. The result maps every site entry's name to its kind.
    const tools::PackedFolder packed = tools::PackSiteFolder(folder.File("site"), "", 0, 0, options);
    os::MemorySource bytes(packed.site_archive);
    TZVDeCompressor site(bytes, 0);
    std::map<std::string, uint16_t> found;
    for (int64_t i = 0; i < site.GetFileCount(); ++i) found[site.GetEntry(i)->Name] = site.GetEntry(i)->Kind;
    return found;
  };
  const std::map<std::string, uint16_t> every = kinds({});
  const std::map<std::string, uint16_t> expected_every{
      {"php.ini", 0},   {"conf\\php.ini", 3}, {"conf\\app.json", 3}, {"lib\\tpl.HTML", 3},
      {"index.php", 3}, {"style.css", 3},     {"cache\\", 0},        {"attic\\old\\", 0}};
  EXPECT_EQ(every, expected_every);

  tools::SitePackOptions narrow;
  // The split accepts both ';' and ',' as separators and trims the spaces around each mask.
  narrow.php_file_masks = tools::SplitMaskList(" *.php ; conf/*,*.html");
  EXPECT_EQ(narrow.php_file_masks, (std::vector<std::string>{"*.php", "conf/*", "*.html"}));
  const std::map<std::string, uint16_t> narrowed = kinds(narrow);
  const struct {
    const char* name;
    uint16_t kind;
  } cases[] = {{"index.php", 3}, {"conf\\app.json", 3}, {"conf\\php.ini", 3}, {"lib\\tpl.HTML", 3},
               {"style.css", 0}, {"php.ini", 0},        {"cache\\", 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(narrowed.count(c.name)) << c.name;
    EXPECT_EQ(narrowed.at(c.name), c.kind) << c.name;
  }
}

TEST(SitePacker, AnInternalArchiveWithoutFilesHoldsAnEmptyStreamContainer) {
  testing_archive::TempFolder folder;
  std::filesystem::create_directories(folder.File("site"));
  folder.Write("site/a.htm", "a");
  // The site holds no tzvint folder. The internal archive must still exist and carry the
  // placeholder entry.
  const tools::PackedFolder packed = tools::PackSiteFolder(folder.File("site"), "key", 0, 0);
  os::MemorySource bytes(packed.internal_archive);
  TZVDeCompressor internal(bytes, 0);
  internal.SetKey("key", 0, 0);
  const TMyZVAFile* entry = internal.FindEntry(tools::kPlaceholderStreamsEntry);
  ASSERT_NE(entry, nullptr);
  TNamedStreamFile streams;
  streams.LoadFromStream(internal.ExtractToMemory(entry));
  // The placeholder holds a stream container with zero streams.
  EXPECT_EQ(streams.Count(), 0u);
}

std::string RunTool(const std::string& command) {
  std::string output;
  // stderr is merged into the pipe, so tool errors show up in the failure messages. A failed popen
  // gives an empty string, which the callers' find checks then reject.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  char buffer[4096];
  // Reads in 4096-byte chunks until fread returns 0.
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
  pclose(pipe);
  return output;
}

TEST(SitePacker, TheDemoPackageListsItsEntriesInTheInspector) {
  testing_archive::TempFolder folder;
  const std::string output = folder.File("demo-publication");
  const std::string tools = KESTRUNE_BINARY_DIR "/tools";
  // Runs the built packer on the demo example. The directory macros join with the neighbouring
  // literals into one command line.
  const std::string pack = RunTool(tools +
                                   "/package_writer/kvr-pack --shell " KESTRUNE_BINARY_DIR
                                   "/src/kestrune --site " KESTRUNE_SOURCE_DIR "/examples/demo --output " +
                                   output);
  ASSERT_NE(pack.find("9 site and 1 internal entries"), std::string::npos) << pack;
  // Inspects the package just written and checks its listing for the expected names.
  const std::string listing = RunTool(tools + "/inspector/kvr-inspect " + output);
  for (const char* line : {"index.htm", "style.css", "counter.php", "media\\clip.webm", "zvsettings.xml"})
    EXPECT_NE(listing.find(line), std::string::npos) << line << "\n" << listing;
  EXPECT_NE(listing.find("kind 3"), std::string::npos) << listing;  // info.php
  // No entry may be unreadable or differ from its recorded size.
  EXPECT_EQ(listing.find("cannot read"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("size differs"), std::string::npos) << listing;
}

}  // namespace
}  // namespace kestrune
