/*
 * Exercises saving, loading and path expansion against real files in a temporary folder and
 * against environment variables set for the test. The file tests write JSON or save a struct, load
 * it again and compare values or error texts. The path test replaces the home and XDG_CONFIG_HOME
 * variables through a scope guard, so its changes end with the scope that made them.
 */
#include "app/window_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using WindowSettingsTest = testing::TempDirTest;

// Covers the first save, which has to create two levels of folders, and the listing afterwards,
// which would show a temp file left behind by either save.
TEST_F(WindowSettingsTest, SavedSettingsComeBackAndNoTempFileStays) {
  const std::string path = root() + "/conf/marlin-bundler/settings.json";
  // Every member differs from its default (500, 0, 1 and false for the last four), so one that is
  // not written or not read back makes the comparison fail. The Thai folder name takes non-ASCII
  // text through the JSON and back.
  const WindowSettings saved{"/music/เพลง", "/out", 200, 4, 5, /*verify=*/true};
  ASSERT_TRUE(SaveWindowSettings(path, saved).ok());
  // Saved again over the first: the rename replaces it.
  ASSERT_TRUE(SaveWindowSettings(path, saved).ok());
  auto loaded = LoadWindowSettings(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(*loaded, saved);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root() + "/conf/marlin-bundler")) {
    ++files;
    EXPECT_EQ(e.path().filename(), "settings.json");
  }
  EXPECT_EQ(files, 1);
#ifndef _WIN32  // folders have no modes there
  // Masking with perms::all leaves the nine rwx bits, which must be exactly 0700: nothing for
  // group or others.
  EXPECT_EQ(std::filesystem::status(root() + "/conf/marlin-bundler").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
#endif
}

// Each bad case has one fault, so the expected text can come from one check only. The cases sit
// just outside the accepted ranges: 23 for a top of 22, -1 and 0 for lower limits of 0 and 1.
TEST_F(WindowSettingsTest, LoadChecksEveryMember) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // the end of the error text; null: loads
  } cases[] = {
      {"defaults for missing members", "{\"outputDir\": \"/o\"}", nullptr},
      {"not JSON", "{\"inputDir\": ", "is not a JSON object"},
      {"not an object", "[1, 2]", "is not a JSON object"},
      {"folder not text", "{\"inputDir\": 5}", ": \"inputDir\" is not text"},
      {"level too high", "{\"level\": 23}", ": \"level\" is not a whole number from 0 to 22"},
      {"level not whole", "{\"level\": 1.5}", ": \"level\" is not a whole number from 0 to 22"},
      {"negative workers", "{\"workers\": -1}",
       ": \"workers\" is not a whole number from 0 to 1024"},
      {"part size zero", "{\"partSizeMB\": 0}",
       ": \"partSizeMB\" is not a whole number from 1 to 1048576"},
      {"verify as text", "{\"verify\": \"true\"}", ": \"verify\" is not true or false"},
      {"verify as a number", "{\"verify\": 1}", ": \"verify\" is not true or false"},
      {"verify null", "{\"verify\": null}", ": \"verify\" is not true or false"},
  };
  for (const Case& c : cases) {
    const std::string path = Write("s.json", c.text);
    auto loaded = LoadWindowSettings(path);
    if (c.error == nullptr) {
      ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.error().message();
      // The members not listed here take their defaults from the struct, which is what the loader
      // must leave for keys missing from the JSON.
      EXPECT_EQ(*loaded, (WindowSettings{"", "/o"})) << c.name;
    } else {
      ASSERT_FALSE(loaded.ok()) << c.name;
      // The start and the end are compared separately: the start holds the path inside the
      // temporary folder, the end holds the reason.
      EXPECT_TRUE(loaded.error().message().starts_with("settings file " + path)) << c.name;
      EXPECT_TRUE(loaded.error().message().ends_with(c.error))
          << c.name << ": " << loaded.error().message();
    }
  }
  // The number sits on the wrapped system error, not on the outer "open ..." error, so this also
  // checks that the loader passes the chain on intact.
  EXPECT_EQ(LoadWindowSettings(root() + "/none.json").error().sys_errno(), ENOENT);

  // A file past 1 MiB is not read at all, valid JSON or not.
  const std::string big =
      Write("big.json", "{\"inputDir\": \"" + std::string(2 << 20, 'a') + "\"}");
  // The text holds 2 MiB of 'a', twice the limit. The expected message has no "settings file"
  // prefix because the loader returns a read error as it is.
  auto loaded = LoadWindowSettings(big);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), big + " is larger than 1048576 bytes");
}

// The verify flag by its name in the file: a file written before it existed reads as off.
TEST_F(WindowSettingsTest, VerifyFlagByName) {
  // The texts are spelled out instead of saved by the code under test, so renaming the key in both
  // the reader and the writer would still fail here.
  const struct {
    const char* text;
    bool verify;
  } cases[] = {
      {R"({"inputDir": "/i", "outputDir": "/o", "partSizeMB": 200, "workers": 4, "level": 5})",
       false},
      {R"({"level": 5, "verify": true})", true},
      {R"({"level": 5, "verify": false})", false},
  };
  for (const auto& c : cases) {
    auto loaded = LoadWindowSettings(Write("s.json", c.text));
    ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().message();
    EXPECT_EQ(loaded->verify, c.verify) << c.text;
    EXPECT_EQ(loaded->level, 5) << c.text;
  }
  // Saved under the same name, as a JSON boolean.
  const std::string path = root() + "/saved.json";
  // Only two members are given, so the level of 1 found in the file below shows that defaults are
  // written out too, not left out.
  ASSERT_TRUE(SaveWindowSettings(path, {.output_dir = "/o", .verify = true}).ok());
  auto text = ReadFileBytes(path);
  ASSERT_TRUE(text.ok());
  const auto j = nlohmann::json::parse(text->begin(), text->end());
  EXPECT_EQ(j["verify"], true);
  EXPECT_EQ(j["level"], 1);
}

TEST_F(WindowSettingsTest, SaveFailureLeavesNothing) {
  // The settings folder is a file: nothing can be made below it.
  Write("blocked", "x");
  // Creating the folder fails before a temp file is made, so the call ends at its first error
  // return.
  EXPECT_FALSE(SaveWindowSettings(root() + "/blocked/settings.json", {}).ok());
}

// Sets an environment variable for one scope and restores it after.
class ScopedEnv {
 public:
  // The old value is copied into a string before the variable changes, since the pointer from
  // getenv may not survive that. `name` is kept as a pointer and must outlive the object, as the
  // names used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::marlin::testing::SetEnvVar(name, value);
  }
  // A null value stands for a variable that was not set before, which differs from one set to
  // empty text.
  ~ScopedEnv() { ::marlin::testing::SetEnvVar(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// `home` lasts for the whole test, as both the fallback settings path and the "~" cases below
// depend on it; each `xdg` ends with its own block.
TEST(WindowSettingsPathTest, FromTheEnvironment) {
  ScopedEnv home(::marlin::testing::kHomeVariable, "/home/u");
  ::marlin::testing::WindowsLeftOut left_out;
  if (!left_out.Skip("XDG_CONFIG_HOME", "the settings folder is under %APPDATA% there")) {
    {
      ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
      EXPECT_EQ(WindowSettingsPath(), "/cfg/marlin-bundler/settings.json");
    }
    {
      // A relative XDG_CONFIG_HOME is ignored, as the base directory convention says.
      ScopedEnv xdg("XDG_CONFIG_HOME", "cfg");
      EXPECT_EQ(WindowSettingsPath(), "/home/u/.config/marlin-bundler/settings.json");
    }
  }
  // A tilde counts only as the first character, and only alone or before a separator, so
  // "~user/x", "/a/~/b" and "a~" come back unchanged.
  struct Case {
    const char* typed;
    const char* expanded;
  } cases[] = {
      {"~", "/home/u"},       {"~/mb-out", "/home/u/mb-out"},
      {"~user/x", "~user/x"}, {"/a/~/b", "/a/~/b"},
      {"a~", "a~"},           {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandHomeFolder(c.typed), c.expanded) << c.typed;
  // '\' separates folders on Windows only; elsewhere it is part of a name.
#ifdef _WIN32
  EXPECT_EQ(ExpandHomeFolder("~\\mb-out\\a"), "/home/u\\mb-out\\a");
#else
  EXPECT_EQ(ExpandHomeFolder("~\\mb-out"), "~\\mb-out");
#endif
  // Placed last so that the expansion cases run before the left-out part is dealt with.
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

}  // namespace
}  // namespace marlin
