// Engine image selection (side file, then "BAP" or "BAPO" by version) and the "CLIB" resource.
#include "package/virtualizer_image.h"

#include <gtest/gtest.h>

#include <map>

#include "base/error.h"
#include "package/archive_errors.h"
#include "package/archive_test_data.h"
#include "package/scrambler_constants.h"
#include "package_writer/package_writer.h"
#include "package_writer/resource_archive_writer.h"

namespace kestrune {
namespace {

using tools::WriteResourceArchive;

ResourceLookup Resources(std::map<std::string, std::string> resources) {
  // The map is moved into the lambda so the lookup owns it. A name not in the map gives nullopt.
  return [resources = std::move(resources)](std::string_view name) -> std::optional<std::string> {
    const auto found = resources.find(std::string(name));
    if (found == resources.end()) return std::nullopt;
    return found->second;
  };
}

TEST(VirtualizerImage, SideFileNameFollowsTheExecutable) {
  // A trailing .exe is replaced by the side extension. A name without one simply gets the
  // extension appended.
  EXPECT_EQ(VirtualizerSideFilePath("/home/u/app/publication.exe"), "/home/u/app/publication.kvrbxpsec");
  EXPECT_EQ(VirtualizerSideFilePath("/home/u/app/publication"), "/home/u/app/publication.kvrbxpsec");
}

TEST(VirtualizerImage, PicksTheSideFileOrTheResourceForTheVersion) {
  testing_archive::TempFolder folder;
  const auto resources = Resources(
      {{"BAP", WriteResourceArchive("MZ engine for 10")}, {"BAPO", WriteResourceArchive("MZ engine before 10")}});
  const std::string valid_side = package_writer::Scramble("MZ side engine", kEngineSeed);
  const struct {
    const char* label;
    std::optional<std::string> side_file;
    WindowsVersion version;
    const char* image;
  } cases[] = {
      {"Windows 10, no side file", std::nullopt, {10, 0}, "MZ engine for 10"},
      {"Windows 11 reports 10.0", std::nullopt, {10, 0}, "MZ engine for 10"},
      {"Windows 8.1", std::nullopt, {6, 3}, "MZ engine before 10"},
      {"valid side file on 8.1", valid_side, {6, 3}, "MZ side engine"},
      {"valid side file on 10", valid_side, {10, 0}, "MZ side engine"},
      {"empty side file", std::string(), {10, 0}, "MZ engine for 10"},
      {"side file not scrambled", std::string("MZ plain"), {6, 1}, "MZ engine before 10"},
  };
  for (const auto& c : cases) {
    const std::string side_path = folder.File("publication.kvrbxpsec");
    // Removing the side file each round keeps one case's file from leaking into the next.
    std::filesystem::remove(side_path);
    if (c.side_file) folder.Write("publication.kvrbxpsec", *c.side_file);
    EXPECT_EQ(LoadVirtualizerImage(side_path, c.version, resources), c.image) << c.label;
  }
  try {
    // No side file and no resources on 6.3 must fail with an error that names BAPO.
    LoadVirtualizerImage(folder.File("none"), {6, 3}, Resources({}));
    FAIL() << "missing resource accepted";
  } catch (const Error& error) {
    EXPECT_STREQ(error.what(), "Resource BAPO not found");
  }
}

TEST(VirtualizerImage, RuntimeOptionsUnpackOrStayEmpty) {
  const std::string document = "$BXM" + testing_archive::SampleBytes(3000);
  EXPECT_EQ(UnpackRuntimeOptions(Resources({{"CLIB", WriteResourceArchive(document)}})), document);
  // A missing or empty CLIB gives an empty string. A CLIB cut by 5 bytes still throws, so damage
  // is never mistaken for no options.
  EXPECT_EQ(UnpackRuntimeOptions(Resources({})), "");
  EXPECT_EQ(UnpackRuntimeOptions(Resources({{"CLIB", ""}})), "");
  std::string damaged = WriteResourceArchive(document);
  damaged.resize(damaged.size() - 5);
  EXPECT_THROW(UnpackRuntimeOptions(Resources({{"CLIB", damaged}})), EBrotliDecompressionError);
}

}  // namespace
}  // namespace kestrune
