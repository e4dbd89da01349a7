// Construction (version and configuration file) and applying a configuration with its atomic save.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "ControllerFixture.hpp"
#include "nimbrel/BuildSettings.hpp"

namespace {

using nimbrel::FanConfig;
using nimbrel::FanMode;
using nimbrel::FanState;
using testsupport::ControllerTest;

// A default configuration with only its mode changed; the tests use it both as input to apply and
// as an expected value.
FanConfig withMode(FanMode mode) {
  FanConfig config;
  config.mode = mode;
  return config;
}

// Each case starts a fresh Mac with no configuration folder. Construction must log nothing, begin
// in the off state with no target and no fans, and take the defaults for a missing file, text that
// is not JSON, or a JSON array. An object that sets only the mode keeps the defaults for every
// other field.
TEST_F(ControllerTest, ConstructionLoadsTheFileOrSilentlyFallsBackToTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    FanConfig expected;
  };
  const std::vector<Case> cases{
      {"no file", std::nullopt, FanConfig{}},
      {"not JSON", std::string("fan speed: fast"), FanConfig{}},
      {"an array", std::string("[1,2]"), FanConfig{}},
      {"only a mode", std::string(R"({"mode":"max"})"), withMode(FanMode::max)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startMac();
    // Removing the whole folder keeps a file written by an earlier case from being loaded in this
    // one.
    std::filesystem::remove_all(configPath_.parent_path());
    if (c.file) {
      writeConfigFile(*c.file);
    }
    // Empties the log so the check below sees only what construction itself logged.
    log_.take();
    auto& controller = makeController();
    EXPECT_EQ(controller.config(), c.expected);
    EXPECT_EQ(controller.status().config, c.expected);
    EXPECT_EQ(controller.status().state, FanState::off);
    EXPECT_EQ(controller.status().targetRPM, 0);
    EXPECT_TRUE(controller.status().fans.empty());
    EXPECT_TRUE(log_.take().empty());
    EXPECT_EQ(std::filesystem::exists(configPath_), c.file.has_value()) << "loading never creates the file";
  }
}

TEST_F(ControllerTest, ConfigPlaceThatIsNotARegularFileNeverBlocksStartUp) {
  startMac();
  std::filesystem::create_directories(configPath_.parent_path());
  // The named pipe has no writer, so the controller's load must not wait on it for the test to get
  // past this line.
  ASSERT_EQ(::mkfifo(configPath_.c_str(), 0600), 0);
  auto& controller = makeController();  // a FIFO without a writer would block a plain open for reading
  EXPECT_EQ(controller.config(), FanConfig{});

  // The pipe is replaced by a directory at the same path, which must also yield the defaults.
  std::filesystem::remove(configPath_);
  std::filesystem::create_directories(configPath_);
  EXPECT_EQ(makeController().config(), FanConfig{});
}

TEST_F(ControllerTest, VersionComesFromTheBundleOrIsAQuestionMark) {
  startMac();
  EXPECT_EQ(makeController().version(), nimbrel::build::kVersion);
  // Both a missing bundle entry and one holding a number instead of text must give "?", both from
  // version() and in the status after one step.
  for (auto entry : {standin::VersionEntry::absent, standin::VersionEntry::number}) {
    standin::setBundleVersionEntry(entry);
    auto& controller = makeController();
    controller.step();
    EXPECT_EQ(controller.version(), "?");
    EXPECT_EQ(controller.status().helperVersion, "?");
  }
}

// minRPM 500 is raised to 1200 and everything else is kept. Because apply also runs a step, the
// state is already boosting and fan 0 is in mode 1.
TEST_F(ControllerTest, ApplySanitisesSavesInKeyOrderStepsAndSurvivesARestart) {
  auto& mac = startMac();
  auto& controller = makeController();
  FanConfig config;
  config.minRPM = 500;  // below the fans' largest minimum of 1200
  config.maxRPM = 5000;
  config.startTemp = 40;
  config.fullTemp = 70;
  config.requireCharging = false;
  config.idleMinutes = 12;
  log_.take();

  controller.apply(config);

  FanConfig expected = config;
  expected.minRPM = 1200;
  EXPECT_EQ(controller.config(), expected);
  EXPECT_EQ(controller.status().config, expected);
  EXPECT_EQ(controller.status().state, FanState::boosting) << "apply runs a step at once";
  EXPECT_EQ(mac.fans()[0].mode, 1);

  const std::string text = readConfigFile();
  std::vector<std::size_t> positions;
  // The keys are listed alphabetically. A missing key fails the check just below, and saving them
  // in any other order breaks the sortedness check.
  for (const char* key : {"\"fullTemp\"", "\"idleMinutes\"", "\"maxRPM\"", "\"minRPM\"", "\"mode\"",
                          "\"requireActive\"", "\"requireCharging\"", "\"startTemp\""}) {
    positions.push_back(text.find(key));
    EXPECT_NE(positions.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
  EXPECT_NE(text.find('\n'), std::string::npos) << "the file layout is pretty-printed";

  EXPECT_EQ(makeController().config(), expected) << "a restart loads exactly what apply saved";
  std::size_t entries = 0;
  // Counts every entry in the configuration folder; only the configuration file itself may be
  // there.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(configPath_.parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1U) << "no temporary file is left beside the configuration";
}

// With no fans the limits fall back to fixed values: minRPM 500 is raised to 1000 and maxRPM 9000
// is cut to 8000.
TEST_F(ControllerTest, ApplyWithoutFansUsesTheFallbackLimits) {
  nimsim::Options options = testsupport::testMac();
  options.fanCount = 0;
  startMac(options);
  auto& controller = makeController();
  FanConfig config;
  config.minRPM = 500;
  config.maxRPM = 9000;
  controller.apply(config);
  EXPECT_EQ(controller.config().minRPM, 1000);
  EXPECT_EQ(controller.config().maxRPM, 8000);
  EXPECT_EQ(controller.status().state, FanState::noFans);
  const FanConfig applied = controller.config();
  EXPECT_EQ(makeController().config(), applied) << "a restart loads what apply saved";
}

// Both ways of making the save fail must log exactly one "could not save config: " line, and it
// must come first. The new configuration must still take effect and the step must still run.
TEST_F(ControllerTest, ApplyThatCannotSaveLogsOnceKeepsTheNewConfigStepsAndLeavesTheOldContent) {
  struct Case {
    const char* name;
    // Spoils a place under the folder and returns it.
    std::function<std::filesystem::path(const std::filesystem::path&)> spoil;
  };
  const std::vector<Case> cases{
      {"its folder cannot be created",
       [](const std::filesystem::path& folder) {
         // A regular file named "blocked" sits where a folder is needed, so the folders below it
         // cannot be created.
         std::ofstream(folder / "blocked") << "a file where a folder should be";
         return folder / "blocked" / "Nimbrel" / "config.json";
       }},
      {"the place is a folder with content",
       [](const std::filesystem::path& folder) {
         // A non-empty folder takes the configuration's place, so the saved file cannot replace
         // it.
         std::filesystem::create_directories(folder / "taken" / "config.json" / "kept");
         return folder / "taken" / "config.json";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startMac();
    const std::filesystem::path place = c.spoil(folder_);
    // Built directly rather than through makeController, so that it uses the spoiled path.
    controller_ = std::make_unique<nimbrel::FanController>(smc_, place);
    log_.take();

    controller_->apply(withMode(FanMode::max));

    const auto lines = log_.take();
    ASSERT_FALSE(lines.empty());
    // An rfind starting at position 0 is a starts-with test.
    EXPECT_EQ(lines.front().rfind("could not save config: ", 0), 0U) << lines.front();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("could not save config: ", 0) == 0; }),
              1);
    EXPECT_EQ(controller_->config().mode, FanMode::max) << "the new configuration is in force";
    EXPECT_EQ(controller_->status().state, FanState::max) << "the step still runs";
    // Only the second case leaves a folder at the place. Its old entry must survive, and the
    // parent must still hold only that folder.
    if (std::filesystem::is_directory(place)) {
      EXPECT_TRUE(std::filesystem::exists(place / "kept")) << "the old content is untouched";
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(place.parent_path()), {}), 1)
          << "no temporary file is left behind";
    }
  }
}

// The old file's minRPM 2500 and its unknown key must both be gone. The expected value is the
// max-mode default passed through sanitized with 1200 and 7000.
TEST_F(ControllerTest, ApplyReplacesAnExistingFileWhole) {
  startMac();
  writeConfigFile(R"({"mode":"off","minRPM":2500,"someOtherKey":true})");
  auto& controller = makeController();
  controller.apply(withMode(FanMode::max));
  const std::string text = readConfigFile();
  EXPECT_EQ(text.find("someOtherKey"), std::string::npos);
  EXPECT_EQ(makeController().config(), withMode(FanMode::max).sanitized(1200, 7000));
}

}  // namespace
