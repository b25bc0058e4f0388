// The look kvr-pack takes at a site's PHP code for calls that write files.
#include "package_writer/site_writes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "package/archive_test_data.h"

namespace kestrune {
namespace {

// The returned text is the first writing call in source order, or empty when none is found.
// Upper-case FOPEN is found too. A fopen is reported only for a literal mode that writes, not 'rb'
// or a mode held in a variable. An sqlite DSN counts, but a mysql one does not. Names inside
// longer identifiers (my_mkdir, touchup, $file_put_contents_count) are not calls. In the last case
// the read is skipped and touch comes before mkdir.
TEST(SiteWrites, TellsTheCallsThatWriteFromThoseThatOnlyRead) {
  const struct {
    const char* source;
    const char* call;  // empty: nothing writes
  } cases[] = {
      {"<?php file_put_contents('data/page.txt', $text);", "file_put_contents"},
      {"<?php $f = FOPEN($name, 'w');", "FOPEN($name, 'w')"},
      {"<?php $f = fopen(dirname(__FILE__) . '/x', \"a+b\");", "fopen(dirname(__FILE__)"},
      {"<?php $f = fopen($name, 'r+');", "fopen($name, 'r+')"},
      {"<?php $f = fopen($name, 'rb'); echo fread($f, 10);", ""},
      {"<?php $f = fopen($name, $mode);", ""},
      {"<?php @mkdir ('uploads', 0755);", "mkdir"},
      {"<?php move_uploaded_file($_FILES['f']['tmp_name'], $target);", "move_uploaded_file"},
      {"<?php $db = new PDO('sqlite:' . __DIR__ . '/app.db');", "'sqlite:"},
      {"<?php $db = new SQLite3('app.db');", "new SQLite3"},
      {"<?php $db = new PDO('mysql:host=localhost');", ""},
      {"<?php my_mkdir('x'); $o->touchup(); $file_put_contents_count = 1;", ""},
      {"<?php echo file_get_contents('page.txt'); touch('stamp'); mkdir('late');", "touch"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::FirstWritingCall(c.source), c.call) << c.source;
}

// What the guide asks for, writing below the storage folder, is no reason to warn; a path of
// the data folder in the same file still is.
TEST(SiteWrites, WritesBelowTheStorageFolderDoNotCount) {
  // A path built from kvr_storage_folder() is excused whether used directly, through a variable
  // assigned from it, or through a constant defined from it. Names must match exactly: $dirs does
  // not excuse $dir, and STORE does not excuse STORED. For move_uploaded_file only the destination
  // counts. An excused call does not excuse a later one.
  const struct {
    const char* source;
    const char* call;  // empty: nothing writes outside the storage folder
  } cases[] = {
      {"<?php file_put_contents(kvr_storage_folder() . 'notes.txt', $text);", ""},
      {"<?php $db = new PDO('sqlite:' . kvr_storage_folder() . 'app.sqlite');", ""},
      {"<?php $db = new SQLite3(kvr_storage_folder() . 'app.db');", ""},
      {"<?php $f = fopen(kvr_storage_folder() . 'log.txt', 'a');", ""},
      {"<?php\n$dir = kvr_storage_folder();\n$file = $dir . 'a.txt';\nif (!is_dir($dir)) { mkdir($dir); }\n"
       "file_put_contents($file, 'x');",
       ""},
      {"<?php define('STORE', kvr_storage_folder()); @mkdir(STORE . 'uploads', 0700);", ""},
      {"<?php move_uploaded_file($_FILES['f']['tmp_name'], kvr_storage_folder() . basename($name));", ""},
      {"<?php move_uploaded_file(kvr_storage_folder() . 'x', 'uploads/' . $name);", "move_uploaded_file"},
      {"<?php $dirs = kvr_storage_folder(); file_put_contents($dir . 'x', 1);", "file_put_contents"},
      {"<?php define('STORE', kvr_storage_folder()); mkdir(STORED . 'x');", "mkdir"},
      {"<?php file_put_contents(kvr_storage_folder() . 'a', 1); file_put_contents('b', 2);", "file_put_contents"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::FirstWritingCall(c.source), c.call) << c.source;
}

TEST(SiteWrites, ListsTheWritingPhpFilesOfTheSiteOnly) {
  testing_archive::TempFolder folder;
  std::filesystem::create_directories(folder.File("site/lib"));
  std::filesystem::create_directories(folder.File("site/tzvint"));
  folder.Write("site/index.php", "<?php include 'lib/db.php';");
  folder.Write("site/lib/db.php", "<?php $db = new SQLite3('app.db');");
  folder.Write("site/lib/cache.inc", "<?php file_put_contents('c', 1);");
  folder.Write("site/readme.txt", "call file_put_contents('x') to save");
  folder.Write("site/tzvint/tool.php", "<?php mkdir('x');");
  size_t count = 0;
  // readme.txt only mentions a call in text, and tzvint/tool.php lies in the internal folder, so
  // neither is reported. Both lib/db.php and lib/cache.inc write, and count is 2. With 1 as the
  // second argument, a single record comes back, for cache.inc.
  const auto writes = tools::FindSiteWrites(folder.File("site"), 1, &count);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].file, "lib/cache.inc");
  EXPECT_EQ(writes[0].call, "file_put_contents");
}

}  // namespace
}  // namespace kestrune
