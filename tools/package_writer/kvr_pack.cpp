// kvr-pack: appends a package to a copy of the shell, under keys chosen at random for each run.
//   kvr-pack [--shell <executable>] [--site <folder>] [--runtime <folder>] [--php-files <masks>]
//            [--instance-name <name>] [--progress-text <text>] [--string <id>=<text>]... [--icon <picture>]
//            --output <file>
// --icon gives the program its icon (a PNG, or a JPEG, GIF, BMP or Windows icon file): the
// copy's "MAINICON" resource, which its window, dialogs and tray icon show.
// --instance-name turns single instance on (string 8: a second start hands its command line to
// the running program and ends), --progress-text shows the start-up progress dialog with that
// text (string 7), --string sets any entry of the copy's string table (its messages).
// Without --shell it copies the shell this build made for publications (kestrune-publish: the
// program without its debug information). The runtime folder's files fill the runtime archive (the shell's start needs
// at least one). Every site file is written where PHP reads it at start, unless --php-files narrows that to the files
// that match its masks ("*.php,*.inc,config/*": a mask with "/" matches the path).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "package_writer/package_writer.h"
#include "package_writer/site_packer.h"
#include "package_writer/site_writes.h"
#include "platform/ui/image.h"
#include "resource_block/resource_block_writer.h"
#include "resources/resource_block.h"

namespace {

int Usage() {
  std::cerr << "usage: kvr-pack [--shell <executable>] [--site <folder>] [--runtime <folder>] [--php-files <masks>]\n"
               "                [--instance-name <name>] [--progress-text <text>] [--string <id>=<text>]... "
               "[--icon <picture>] --output <file>\n";
  return 2;
}

// The picture file --icon names, checked as the shell will decode it; nullopt (the reason on
// standard error) when it is not one.
std::optional<std::string> ReadIcon(const std::string& path) {
  constexpr uintmax_t kMostIconBytes = uintmax_t{4} << 20;
  std::error_code error;
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || !std::filesystem::is_regular_file(path, error)) {
    std::cerr << "kvr-pack: icon not found: " << path << "\n";
    return std::nullopt;
  }
  if (size > kMostIconBytes) {
    std::cerr << "kvr-pack: icon " << path << " is larger than " << (kMostIconBytes >> 20) << " MiB\n";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string problem;
  if (!in || bytes.size() != size || !kestrune::ui::DecodeIconImage(bytes, &problem)) {
    std::cerr << "kvr-pack: icon " << path << " is not a picture the program can show"
              << (problem.empty() ? "" : ": " + problem) << " (PNG, JPEG, GIF, BMP or a Windows icon file)\n";
    return std::nullopt;
  }
  return bytes;
}

constexpr uint32_t kProgressTextString = 7;
constexpr uint32_t kInstanceNameString = 8;

// "<id>=<text>" with an id of the string table; false when it is not one.
bool ParseStringEdit(const std::string& text, std::pair<uint32_t, std::string>& edit) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0 || equals > 5) return false;
  uint32_t id = 0;
  for (size_t i = 0; i < equals; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    id = id * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (id == 0 || id > 65535) return false;
  edit = {id, text.substr(equals + 1)};
  return true;
}

std::string RandomKey(std::mt19937& random, size_t length) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string key;
  for (size_t i = 0; i < length; ++i) key.push_back(kLetters[pick(random)]);
  return key;
}

// PHP runs in the data folder; with none shipped beside the program that folder lasts one run,
// and a site that writes where it runs loses it all at the close. The author hears it now.
void WarnOfSiteWrites(const std::string& site) {
  size_t count = 0;
  const auto writes = kestrune::tools::FindSiteWrites(site, 3, &count);
  if (writes.empty()) return;
  std::cerr << "kvr-pack: warning: " << count << " PHP file"
            << (count == 1 ? " of the site writes" : "s of the site write") << " files (";
  for (size_t i = 0; i < writes.size(); ++i) std::cerr << (i ? ", " : "") << writes[i].file << ": " << writes[i].call;
  if (count > writes.size()) std::cerr << ", ...";
  std::cerr << ").\n"
               "kvr-pack: PHP runs in the data folder. Unless the program is shipped with that folder beside it\n"
               "kvr-pack: (an empty folder \"Data\" by default), it is made anew at every start and all the site\n"
               "kvr-pack: wrote there is gone at the close. Keep what must last below kvr_storage_folder(), or ship\n"
               "kvr-pack: the data folder (docs/publishing.md: \"Where your data lives and what survives\").\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string shell;
  std::string site;
  std::string runtime;
  std::string output;
  kestrune::tools::SitePackOptions pack_options;
  std::vector<std::pair<uint32_t, std::string>> string_edits;
  std::optional<std::string> icon;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return Usage();
    if (option == "--shell") {
      shell = argv[++i];
    } else if (option == "--site") {
      site = argv[++i];
    } else if (option == "--runtime") {
      runtime = argv[++i];
    } else if (option == "--php-files") {
      pack_options.php_file_masks = kestrune::tools::SplitMaskList(argv[++i]);
      if (pack_options.php_file_masks.empty()) {
        std::cerr << "kvr-pack: --php-files needs at least one mask\n";
        return 2;
      }
    } else if (option == "--instance-name" || option == "--progress-text") {
      const std::string text = argv[++i];
      // "FALSE" is the table's own word for "off"; an empty text would be read the same way.
      if (text.empty()) {
        std::cerr << "kvr-pack: " << option << " needs a text\n";
        return 2;
      }
      string_edits.emplace_back(option == "--instance-name" ? kInstanceNameString : kProgressTextString, text);
    } else if (option == "--string") {
      std::pair<uint32_t, std::string> edit;
      if (!ParseStringEdit(argv[++i], edit)) {
        std::cerr << "kvr-pack: --string needs <id>=<text> with an id from 1 to 65535, got \"" << argv[i] << "\"\n";
        return 2;
      }
      string_edits.push_back(std::move(edit));
    } else if (option == "--icon") {
      icon = ReadIcon(argv[++i]);
      if (!icon) return 2;
    } else if (option == "--output") {
      output = argv[++i];
    } else {
      return Usage();
    }
  }
  if (output.empty()) return Usage();
  // The guide packs into dist/ straight away: the output's folder is made when missing.
  if (const std::filesystem::path folder = std::filesystem::path(output).parent_path(); !folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
  }
#ifdef KESTRUNE_PUBLISH_SHELL
  if (shell.empty()) shell = KESTRUNE_PUBLISH_SHELL;
#endif
  if (shell.empty()) return Usage();
  if (!std::filesystem::is_regular_file(shell)) {
    std::cerr << "kvr-pack: shell not found: " << shell << "\n";
    return 1;
  }
  if (!site.empty() && !std::filesystem::is_directory(site)) {
    std::cerr << "kvr-pack: site folder not found: " << site << "\n";
    return 1;
  }
  if (!runtime.empty() && !std::filesystem::is_directory(runtime)) {
    std::cerr << "kvr-pack: runtime folder not found: " << runtime << "\n";
    return 1;
  }

  try {
    std::mt19937 random{std::random_device{}()};
    kestrune::package_writer::HeaderFields fields;
    fields.archive_key = RandomKey(random, 32);
    fields.string_key = RandomKey(random, 24);
    do {
      fields.iv_low = static_cast<uint32_t>(random());
      fields.iv_high = static_cast<uint32_t>(random());
    } while (fields.iv_low == 0 && fields.iv_high == 0);
    // The site folder fills the site and internal archives; without a runtime folder the
    // runtime archive stays empty.
    kestrune::tools::PackedFolder packed;
    if (!site.empty())
      packed = kestrune::tools::PackSiteFolder(site, fields.archive_key, fields.iv_low, fields.iv_high, pack_options);
    size_t runtime_entries = 0;
    const std::string runtime_archive =
        runtime.empty() ? std::string() : kestrune::tools::PackRuntimeFolder(runtime, &runtime_entries);
    const std::string package =
        kestrune::package_writer::BuildPackage(fields, runtime_archive, packed.internal_archive, packed.site_archive);
    if (string_edits.empty() && !icon) {
      kestrune::package_writer::WritePackagedExecutable(shell, package, output);
    } else {
      // The strings and the icon go into the copy's resource block before the package is
      // appended: the tool that rewrites the block keeps only the program's own image.
      const std::filesystem::path edited = output + ".kvr-strings";
      kestrune::tools::RewriteShellResources(shell, edited, [&](kestrune::ResourceBlock& block) {
        for (const auto& [id, text] : string_edits) block.SetString(id, text);
        if (icon) block.Set(kestrune::ResourceType::kIcon, "MAINICON", *icon);
      });
      try {
        kestrune::package_writer::WritePackagedExecutable(edited.string(), package, output);
      } catch (...) {
        std::filesystem::remove(edited);
        throw;
      }
      std::filesystem::remove(edited);
    }
    std::cout << "kvr-pack: wrote " << output << " (" << package.size() << " package bytes";
    if (!site.empty())
      std::cout << "; " << packed.site_entries << " site and " << packed.internal_entries << " internal entries from "
                << site << ", " << packed.php_files << " of them for PHP, " << packed.empty_folders << " empty folders";
    if (!runtime.empty()) std::cout << "; " << runtime_entries << " runtime entries from " << runtime;
    std::cout << ")\n";
    if (!site.empty()) WarnOfSiteWrites(site);
  } catch (const std::exception& error) {
    std::cerr << "kvr-pack: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
