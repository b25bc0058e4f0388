// Packaged test executables: a copy of a small system program with a package appended by the
// test-side writer, holding the settings document, site and internal entries and a runtime
// archive, opened by a manager on fake services.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "package_writer/archive_writer.h"
#include "package_writer/package_writer.h"
#include "package_writer/resource_archive_writer.h"
#include "support/manager_fixture.h"

namespace kestrune::testing {

inline constexpr const char* kTestKey = "TestArchiveKey";
inline constexpr uint32_t kTestIvLow = 0x01020304;
inline constexpr uint32_t kTestIvHigh = 0x0A0B0C0D;

struct TestPackage {
  std::string settings =
      "<zvpub><general><PubID>T1</PubID></general><local><sloadingdoc>Loading...</sloadingdoc></local></zvpub>";
  bool with_settings = true;
  std::vector<std::pair<std::string, std::string>> site{{"index.htm", "<p>home</p>"}};
  // Site entries of kind 3 (written into the data folder when the publication starts), after `site`.
  std::vector<std::pair<std::string, std::string>> site_marked;
  std::vector<std::pair<std::string, std::string>> internal;
  std::vector<std::pair<std::string, std::string>> runtime{{"engine\\core.bin", "engine bytes"}};
  std::string signature = "TWK";
  tools::ArchiveDamage internal_damage;
  tools::ArchiveDamage site_damage;
  tools::ArchiveDamage runtime_damage;

  std::string Build() const {
    tools::ArchiveWriter internal_writer;
    internal_writer.SetKey(kTestKey, kTestIvLow, kTestIvHigh);
    if (with_settings) internal_writer.Add("zvsettings.xml", settings);
    for (const auto& [name, data] : internal) internal_writer.Add(name, data);
    tools::ArchiveWriter site_writer;
    site_writer.SetKey(kTestKey, kTestIvLow, kTestIvHigh);
    for (const auto& [name, data] : site) site_writer.Add(name, data);
    for (const auto& [name, data] : site_marked) site_writer.Add(name, data, 1, kKindVirtualFile);
    tools::ArchiveWriter runtime_writer;
    for (const auto& [name, data] : runtime) runtime_writer.Add(name, data);
    package_writer::HeaderFields fields;
    fields.signature = signature;
    fields.iv_low = kTestIvLow;
    fields.iv_high = kTestIvHigh;
    fields.archive_key = kTestKey;
    fields.string_key = "TestStringKey";
    return package_writer::BuildPackage(fields, runtime_writer.Build(runtime_damage),
                                        internal_writer.Build(internal_damage), site_writer.Build(site_damage));
  }
};

// Writes the packaged executable into the fakes' scratch folder and returns its path.
inline std::string WriteTestPublication(FakeServices& fakes, const TestPackage& package,
                                        const std::string& file_name = "pub/publication") {
  const std::filesystem::path path = fakes.scratch.path() / file_name;
  std::filesystem::create_directories(path.parent_path());
  package_writer::WritePackagedExecutable("/bin/true", package.Build(), path.string());
  if (fakes.data_resource_bap.empty()) fakes.data_resource_bap = tools::WriteResourceArchive("MZ engine image");
  return path.string();
}

}  // namespace kestrune::testing
