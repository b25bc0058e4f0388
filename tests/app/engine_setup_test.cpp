// The runtime options as engine settings: defaults, the profile folder and its naming, the
// switches, the log, and the profile lock between instances.
#include <gtest/gtest.h>

#include <map>

#include "app/engine_setup.h"
#include "publication/runtime_options.h"
#include "support/fake_folder_environment.h"
#include "support/platform/virt/fake_virtual_environment.h"
#include "support/scratch_folder.h"

namespace kestrune {
namespace {

using Options = std::map<std::string, std::string>;

// Builds a runtime options document with one element per entry under the root, added in the map's
// key order.
xml::Document MakeOptions(const Options& values) {
  xml::Document options = NewRuntimeOptions();
  for (const auto& [key, value] : values) options.Root()->AppendElement(key).SetValue(value);
  return options;
}

// The static folder environment is shared by every call and supplies the HOME and XDG paths that
// the expected folders below are built from. The options are held only by pointer, so `options`
// must outlive every use of the returned inputs.
EngineSetupInputs Inputs(const xml::Document& options, const std::string& pub_id = "PUB42") {
  static const testing::FakeFolderEnvironment folders{
      {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/home/u/.local/share"}, {"XDG_CACHE_HOME", "/home/u/.cache"}}};
  EngineSetupInputs inputs;
  inputs.runtime_options = &options;
  inputs.folders = folders.Get();
  inputs.executable_folder = "/opt/app/";
  inputs.publication_id = pub_id;
  return inputs;
}

TEST(EngineSetupTest, WithoutOptionsEverythingHasItsDefault) {
  const xml::Document options = NewRuntimeOptions();
  const engine::EngineSettings settings = SetupCEFApp(Inputs(options));
  // Without nocefcac, the engine files go into a versioned folder below XDG_CACHE_HOME.
  EXPECT_EQ(settings.engine_files_folder, "/home/u/.cache/TWK Software/Kestrune for PHP App Cache/CEF131350/");
  // The profile lies below XDG_DATA_HOME, in a folder named after the publication id, with "crm/"
  // appended.
  EXPECT_EQ(settings.cache_folder, "/home/u/.local/share/PUB42/crm/") << "named after PubID, never \"ERROR\"";
  EXPECT_FALSE(settings.delete_cache);
  EXPECT_FALSE(settings.enable_gpu);
  EXPECT_TRUE(settings.enable_media_stream);
  EXPECT_TRUE(settings.enable_print_preview);
  // A severity of 99 comes with no log file; the LogSeverity 0 case below is the one that gets a
  // file.
  EXPECT_EQ(settings.log_severity, 99);
  EXPECT_EQ(settings.log_file, "");
  EXPECT_EQ(settings.locale, "en-US");
  EXPECT_EQ(settings.user_agent, "");
  EXPECT_FALSE(settings.developer_tools);
  // The media-stream switch comes from the default EnableMediaStream, and the features switch
  // always ends the list.
  EXPECT_EQ(settings.switches,
            (std::vector<std::string>{"--enable-media-stream", "--disable-features=UseEcoQoSForBackgroundProcess"}));
}

TEST(EngineSetupTest, TheProfileFolder) {
  // Each case pairs options and a publication id with the expected profile folder and delete flag.
  // Backslashes in a cache name become subfolders. A name that climbs out of the data folder falls
  // back to the id. No name and no id give "Kestrune". portmod puts the profile beside the
  // executable. DisableLocalCache gives an empty folder and clears DeleteCache, and it wins over
  // portmod.
  struct Case {
    const char* name;
    Options options;
    std::string pub_id;
    std::string folder;
    bool delete_cache;
  } cases[] = {
      {"cache option", {{"cache", "MyApp"}}, "PUB42", "/home/u/.local/share/MyApp/crm/", false},
      {"nested cache name", {{"cache", "Maker\\MyApp"}}, "PUB42", "/home/u/.local/share/Maker/MyApp/crm/", false},
      {"cache name leaving its folder", {{"cache", "..\\..\\etc"}}, "PUB42", "/home/u/.local/share/PUB42/crm/", false},
      {"no name at all", {}, "", "/home/u/.local/share/Kestrune/crm/", false},
      {"portable", {{"portmod", "True"}, {"cache", "C"}}, "PUB42", "/opt/app/C/crm/", false},
      {"delete cache", {{"DeleteCache", "True"}}, "PUB42", "/home/u/.local/share/PUB42/crm/", true},
      {"no disk cache", {{"DisableLocalCache", "True"}, {"DeleteCache", "True"}}, "PUB42", "", false},
      {"no disk cache wins over portable", {{"DisableLocalCache", "True"}, {"portmod", "True"}}, "PUB42", "", false},
  };
  for (const auto& c : cases) {
    // A new document is built for each case, so no option carries over from one case into the
    // next.
    const xml::Document options = MakeOptions(c.options);
    const engine::EngineSettings settings = SetupCEFApp(Inputs(options, c.pub_id));
    EXPECT_EQ(settings.cache_folder, c.folder) << c.name;
    EXPECT_EQ(settings.delete_cache, c.delete_cache) << c.name;
  }
}

TEST(EngineSetupTest, OptionsReachTheirSettings) {
  // Every option here differs from its default, so each setting shows whether its own option
  // reached it.
  const xml::Document options = MakeOptions({{"EnableGPUPlugin", "True"},
                                             {"EnableMediaStream", "False"},
                                             {"EnablePrintPreview", "False"},
                                             {"MuteAudio", "True"},
                                             {"SmoothScrolling", "True"},
                                             {"CustomUserAgent", "Agent/1"},
                                             {"DefLocale", "de-DE"},
                                             {"EnableSpeechInput", "True"},
                                             {"PersistSessionCookies", "True"},
                                             {"DisableAccelerated2DCanvas", "True"},
                                             {"nocefcac", "True"},
                                             {"DeveloperTools", "True"},
                                             {"DevToolsPort", "9222"}});
  const engine::EngineSettings settings = SetupCEFApp(Inputs(options));
  EXPECT_TRUE(settings.enable_gpu);
  EXPECT_FALSE(settings.enable_media_stream);
  EXPECT_FALSE(settings.enable_print_preview);
  EXPECT_TRUE(settings.mute_audio);
  EXPECT_TRUE(settings.smooth_scrolling);
  EXPECT_EQ(settings.user_agent, "Agent/1");
  EXPECT_EQ(settings.locale, "de-DE");
  EXPECT_TRUE(settings.enable_speech_input);
  EXPECT_TRUE(settings.persist_session_cookies);
  // nocefcac moves the engine files to XDG_DATA_HOME/Kestrune/ without the versioned cache
  // subfolder.
  EXPECT_EQ(settings.engine_files_folder, "/home/u/.local/share/Kestrune/");
  EXPECT_TRUE(settings.developer_tools) << "the in-process inspector";
  // DeveloperTools, even with a port, adds no remote-debugging switch; the test message says the
  // inspector runs in the process.
  for (const std::string& sw : settings.switches) EXPECT_EQ(sw.find("remote-debugging"), std::string::npos) << sw;
  // The media-stream switch is gone because EnableMediaStream is False. The canvas switch and the
  // print-preview switch come before the fixed features switch.
  EXPECT_EQ(settings.switches, (std::vector<std::string>{"--disable-accelerated-2d-canvas", "--disable-print-preview",
                                                         "--disable-features=UseEcoQoSForBackgroundProcess"}));
}

TEST(EngineSetupTest, LogAndExtraSwitches) {
  // LogSeverity 0 writes cefdebug.log into the executable folder. 65635 keeps only its low 16
  // bits: 65635 − 65536 = 99, which means no log. Extra arguments are split at every single blank,
  // so two blanks leave an empty argument between them.
  struct Case {
    Options options;
    int severity;
    std::string log_file;
    std::vector<std::string> extra;  // after the fixed switches
  } cases[] = {
      {{{"LogSeverity", "0"}}, 0, "/opt/app/cefdebug.log", {}},
      {{{"LogSeverity", "99"}}, 99, "", {}},
      {{{"LogSeverity", "65635"}}, 99, "", {}},  // taken as 16 bits
      {{{"AdditionalChromiumArgs", "--a --b=1"}}, 99, "", {"--a", "--b=1"}},
      {{{"AdditionalChromiumArgs", "--a  --b"}}, 99, "", {"--a", "", "--b"}},
  };
  for (const auto& c : cases) {
    const xml::Document options = MakeOptions(c.options);
    const engine::EngineSettings settings = SetupCEFApp(Inputs(options));
    // Each case has exactly one option, and the label names it as key=value.
    const std::string label = c.options.begin()->first + "=" + c.options.begin()->second;
    EXPECT_EQ(settings.log_severity, c.severity) << label;
    EXPECT_EQ(settings.log_file, c.log_file) << label;
    // Extra switches always follow the two default ones, in the order they were given.
    std::vector<std::string> expected{"--enable-media-stream", "--disable-features=UseEcoQoSForBackgroundProcess"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(settings.switches, expected) << label;
  }
}

TEST(EngineSetupTest, AMissingPortableProfileBecomesAVirtualFolder) {
  // vitportmod together with portmod makes a missing portable profile folder virtual in the
  // environment.
  const xml::Document options = MakeOptions({{"vitportmod", "True"}, {"portmod", "True"}, {"cache", "C"}});
  virt::FakeVirtualEnvironment environment;
  const uint8_t image[] = {'M', 'Z'};
  // A two-byte image is enough for the fake environment's Init to succeed.
  ASSERT_TRUE(environment.Init(image));
  EngineSetupInputs inputs = Inputs(options);
  inputs.environment = &environment;
  const engine::EngineSettings settings = SetupCEFApp(inputs);
  EXPECT_TRUE(environment.IsVirtual("/opt/app/C/crm"));
  // The environment records the folder without its trailing slash, while the setting keeps the
  // slash.
  EXPECT_EQ(settings.cache_folder, "/opt/app/C/crm/") << "the engine gets the folder's real path";
}

TEST(EngineSetupTest, ASecondInstanceOnTheSameProfileKeepsItInMemory) {
  testing::ScratchFolder scratch;
  engine::EngineSettings first;
  first.cache_folder = (scratch.path() / "PUB42" / "crm").string() + "/";
  engine::EngineSettings second = first;
  second.delete_cache = true;
  std::string problem;
  // The returned lock holds the claim for as long as it lives. On success the problem text stays
  // empty and the folder is left as it was.
  auto first_lock = ClaimProfileFolder(first, &problem);
  ASSERT_TRUE(first_lock);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(first.cache_folder, (scratch.path() / "PUB42" / "crm").string() + "/");

  // A second claim on a held folder fails, and it switches its settings to an in-memory profile
  // with no delete. The second instance therefore neither uses nor deletes the first instance's
  // folder, and the problem text says the folder is in use.
  auto second_lock = ClaimProfileFolder(second, &problem);
  EXPECT_FALSE(second_lock);
  EXPECT_EQ(second.cache_folder, "") << "an in-memory profile";
  EXPECT_FALSE(second.delete_cache);
  EXPECT_NE(problem.find("in use"), std::string::npos);

  // Destroying the first lock frees the folder for the next claim.
  first_lock.reset();
  engine::EngineSettings third;
  third.cache_folder = first.cache_folder;
  EXPECT_TRUE(ClaimProfileFolder(third, &problem)) << "free again once the first has gone";
}

}  // namespace
}  // namespace kestrune
