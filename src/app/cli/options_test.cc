#include "app/cli/options.h"

#include <gtest/gtest.h>

namespace marlin {
namespace {

OptionSet MakeOptions() {
  OptionSet o("marlin-bundler");
  o.AddString("input", "", "Path to input karaoke directory");
  o.AddString("output", "", "Path to output directory");
  o.AddInt("size", 500, "Max chunk size in MB (default: 500)");
  o.AddBool("nogui", false, "Disable Web GUI and run CLI only");
  return o;
}

TEST(OptionsTest, Parsing) {
  using O = OptionSet::Outcome;
  const struct {
    const char* name;
    std::vector<std::string> args;
    O outcome;
    std::string input, output;
    int64_t size;
    bool nogui;
    std::vector<std::string> rest;
    std::string error;
  } cases[] = {
      {"defaults", {}, O::kOk, "", "", 500, false, {}, ""},
      {"space and equals", {"-input", "A B", "-output=C:\\x=y"}, O::kOk, "A B", "C:\\x=y", 500,
       false, {}, ""},
      {"double dash", {"--size", "-7", "--nogui"}, O::kOk, "", "", -7, true, {}, ""},
      {"switch with value", {"-nogui=false", "-size=0"}, O::kOk, "", "", 0, false, {}, ""},
      {"switch takes no separate value", {"-nogui", "false", "-size", "3"}, O::kOk, "", "", 500,
       true, {"false", "-size", "3"}, ""},
      {"stops at first non-option", {"-size", "9", "extra", "-input", "x"}, O::kOk, "", "", 9,
       false, {"extra", "-input", "x"}, ""},
      {"double dash ends options", {"--", "-input", "x"}, O::kOk, "", "", 500, false,
       {"-input", "x"}, ""},
      {"lone dash is an argument", {"-", "-nogui"}, O::kOk, "", "", 500, false, {"-", "-nogui"},
       ""},
      {"help", {"-h"}, O::kHelp, "", "", 0, false, {}, ""},
      {"help long", {"-input", "a", "--help"}, O::kHelp, "", "", 0, false, {}, ""},
      {"unknown", {"-inptu", "a"}, O::kError, "", "", 0, false, {},
       "option provided but not defined: -inptu"},
      {"bad number", {"-size", "big"}, O::kError, "", "", 0, false, {},
       "invalid value \"big\" for option -size: not a whole number in range"},
      {"number out of range", {"-size=9223372036854775808"}, O::kError, "", "", 0, false, {},
       "invalid value \"9223372036854775808\" for option -size: not a whole number in range"},
      {"bad boolean", {"-nogui=yes"}, O::kError, "", "", 0, false, {},
       "invalid boolean value \"yes\" for -nogui"},
      {"missing value", {"-output"}, O::kError, "", "", 0, false, {},
       "option needs an argument: -output"},
      {"bad syntax", {"---input"}, O::kError, "", "", 0, false, {}, "bad option syntax: ---input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionSet o = MakeOptions();
    ASSERT_EQ(o.Parse(c.args), c.outcome);
    if (c.outcome == O::kError) {
      EXPECT_EQ(o.error(), c.error);
      continue;
    }
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(o.GetString("input"), c.input);
    EXPECT_EQ(o.GetString("output"), c.output);
    EXPECT_EQ(o.GetInt("size"), c.size);
    EXPECT_EQ(o.GetBool("nogui"), c.nogui);
    EXPECT_EQ(o.rest(), c.rest);
  }
}

TEST(OptionsTest, UsageListsEveryOption) {
  EXPECT_EQ(MakeOptions().Usage(),
            "Usage of marlin-bundler:\n"
            "  -input string\n    \tPath to input karaoke directory\n"
            "  -nogui\n    \tDisable Web GUI and run CLI only\n"
            "  -output string\n    \tPath to output directory\n"
            "  -size int\n    \tMax chunk size in MB (default: 500)\n");
}

TEST(OptionsTest, ParseInt64) {
  const struct {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},          {"+12", true, 12},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"0500", true, 500},     {"", false, 0},
      {"-", false, 0},         {"1e3", false, 0},
      {" 1", false, 0},        {"-9223372036854775809", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(ParseInt64(c.text, v), c.ok) << "[" << c.text << "]";
    if (c.ok) {
      EXPECT_EQ(v, c.want) << "[" << c.text << "]";
    }
  }
}

}  // namespace
}  // namespace marlin
