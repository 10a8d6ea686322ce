/*
 * Pins down how OptionSet turns an argument list into option values, leftover arguments, a help
 * request or an error message, and the exact help text it prints. MakeOptions supplies the shared
 * set of options, and table rows that parse build a fresh set, because a parse leaves its results
 * inside the object. The outcome is checked first: the getters and rest() are read after kOk,
 * error() after kError. Error messages and the Usage() text are compared whole, so a change of
 * wording in the parser must be made here too. ParseInt64 is tested by itself at the limits of 64
 * bits.
 */
#include "app/cli/options.h"

#include <gtest/gtest.h>

namespace marlin {
namespace {

// The options are deliberately easy to tell apart in the listing: they are added as input, output,
// size, nogui, while the usage text sorts nogui before output. The names and help texts here must
// agree with kOptionsUsage, and the default of 500 with the rows of the Parsing table.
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
  // Rows kept to a line or two: clang-format would give every field a line of its own.
  // clang-format off
  const struct {
    const char* name;
    std::vector<std::string> args;
    // The argument that ends the parse decides this: "-help" followed by the undefined "-bogus" is
    // still kHelp, since the second argument no longer matters.
    O outcome;
    std::string input, output;
    // Rows with kOk must spell out 500 when "-size" is not given, because the default is compared
    // as well. The 0 in the kHelp and kError rows is a filler that is not compared.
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
      {"help word", {"-help", "-bogus"}, O::kHelp, "", "", 0, false, {}, ""},
      {"folders without options", {"in", "out"}, O::kOk, "", "", 500, false, {"in", "out"}, ""},
      {"argument after a value", {"-input", "a", "b"}, O::kOk, "a", "", 500, false, {"b"}, ""},
      {"unknown", {"-bogus", "a"}, O::kError, "", "", 0, false, {},
       "option provided but not defined: -bogus"},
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
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionSet o = MakeOptions();
    // A wrong outcome ends the whole test, not just this row, so the checks below can rely on the
    // outcome being the expected one.
    ASSERT_EQ(o.Parse(c.args), c.outcome);
    if (c.outcome == O::kError) {
      EXPECT_EQ(o.error(), c.error);
      continue;
    }
    // After kHelp the option values are not compared. The row "-input a --help" therefore lists no
    // input although one was given before the help option.
    if (c.outcome != O::kOk) continue;
    EXPECT_EQ(o.GetString("input"), c.input);
    EXPECT_EQ(o.GetString("output"), c.output);
    EXPECT_EQ(o.GetInt("size"), c.size);
    EXPECT_EQ(o.GetBool("nogui"), c.nogui);
    // The leftovers must keep their order and dashes. For "-nogui false -size 3" the parse stops
    // at "false", so "-size" and "3" end up here and size stays 500.
    EXPECT_EQ(o.rest(), c.rest);
  }
}

TEST(OptionsTest, VersionIsAPlainSwitch) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version"}, {"-size", "3", "-version=true"}}) {
    // The last argument labels the row, which needs every list in the loop to have at least one
    // element.
    SCOPED_TRACE(args.back());
    OptionSet o = MakeOptions();
    o.AddBool("version", false, "Print the version and exit");
    ASSERT_EQ(o.Parse(args), OptionSet::Outcome::kOk) << o.error();
    EXPECT_TRUE(o.GetBool("version"));
    // Nothing may be left over: the switch has to consume "-version=true" as one argument, value
    // included.
    EXPECT_TRUE(o.rest().empty());
  }
}

// An optional value: "-verify" alone (last, or before another option) takes the bare value, and
// a value that is given is taken as any string option's.
TEST(OptionsTest, OptionalStringValue) {
  const struct {
    std::vector<std::string> args;
    // Kept apart from the value because the first and last rows expect the same string: Given()
    // alone tells an option that was left out from one written as "-verify=".
    bool given;
    const char* verify;
    const char* input;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, "", "", {}},
      {{"-verify"}, true, "*", "", {}},
      {{"-verify", "-input", "src"}, true, "*", "src", {}},
      {{"-input", "src", "-verify", "parts"}, true, "parts", "src", {}},
      {{"-verify", "parts", "more"}, true, "parts", "", {"more"}},
      {{"-verify", "-"}, true, "-", "", {}},  // a lone dash is a value
      {{"--verify=-odd"}, true, "-odd", "", {}},
      {{"-verify="}, true, "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    OptionSet o = MakeOptions();
    o.AddOptionalString("verify", "", "*", "Verify parts");
    ASSERT_EQ(o.Parse(c.args), OptionSet::Outcome::kOk) << o.error();
    EXPECT_EQ(o.Given("verify"), c.given);
    EXPECT_EQ(o.GetString("verify"), c.verify);
    EXPECT_EQ(o.GetString("input"), c.input);
    EXPECT_EQ(o.rest(), c.rest);
  }
  OptionSet o = MakeOptions();
  o.AddOptionalString("verify", "", "*", "Verify parts");
  // The brackets around the type mark a value that may be left out. A search is enough here, as
  // the listing also holds the options from MakeOptions.
  EXPECT_NE(o.OptionList().find("  -verify [string]\n    \tVerify parts\n"), std::string::npos);
}

// The rows fix how closeness is counted. Swapping two neighbouring letters is one edit: "inptu"
// gets a suggestion, while "bogus", also five letters long, is refused at two edits from "nogui".
// "vresin" reaches "version" with one swap and one added letter, and its six letters allow two
// edits.
TEST(OptionsTest, UnknownOptionSuggestsClosestName) {
  const struct {
    const char* name;
    // Passed as typed, while the message shows the bare name after a single dash: "-sizw=5" is
    // reported as -sizw and "--noguii" as -noguii.
    std::string arg;
    std::string error;
  } cases[] = {
      {"swapped letters", "-inptu",
       "option provided but not defined: -inptu (did you mean -input?)"},
      {"missing letter", "-outpt",
       "option provided but not defined: -outpt (did you mean -output?)"},
      {"wrong letter", "-sizw=5", "option provided but not defined: -sizw (did you mean -size?)"},
      {"double dash", "--noguii",
       "option provided but not defined: -noguii (did you mean -nogui?)"},
      {"other case", "-Input", "option provided but not defined: -Input (did you mean -input?)"},
      {"two edits in six letters", "-vresin",
       "option provided but not defined: -vresin (did you mean -version?)"},
      {"built-in help", "-hlep", "option provided but not defined: -hlep (did you mean -help?)"},
      {"three edits", "-vrsn", "option provided but not defined: -vrsn"},
      // Two letters away from "-nogui", too many for a five-letter name.
      {"two edits in five letters", "-bogus", "option provided but not defined: -bogus"},
      {"nothing close", "-zzz", "option provided but not defined: -zzz"},
      // One edit would replace the whole name: "-x" is not a misspelt "-h".
      {"one letter", "-x", "option provided but not defined: -x"},
      {"two letters, two edits", "-sz", "option provided but not defined: -sz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionSet o = MakeOptions();
    o.AddBool("version", false, "Print the version and exit");
    // The extra "a" stands where a value could follow; the unknown name is an error all the same,
    // and "a" does not appear in the message.
    ASSERT_EQ(o.Parse({c.arg, "a"}), OptionSet::Outcome::kError);
    EXPECT_EQ(o.error(), c.error);
  }

  // One edit from both names: the first by name, not by definition, wins.
  OptionSet o("marlin-bundler");
  // "size" has to be added before "side" for this check to mean anything: "sixe" becomes either by
  // changing its x, and only the sorted order puts "side" first.
  o.AddInt("size", 1, "");
  o.AddInt("side", 1, "");
  ASSERT_EQ(o.Parse({"-sixe=1"}), OptionSet::Outcome::kError);
  EXPECT_EQ(o.error(), "option provided but not defined: -sixe (did you mean -side?)");
}

// A switch shows no type after its name, unlike "string" and "int". Each help text sits on its own
// line after four spaces and a tab.
constexpr char kOptionsUsage[] =
    "Usage of marlin-bundler:\n"
    "  -input string\n    \tPath to input karaoke directory\n"
    "  -nogui\n    \tDisable Web GUI and run CLI only\n"
    "  -output string\n    \tPath to output directory\n"
    "  -size int\n    \tMax chunk size in MB (default: 500)\n";

// With no optional part set, the text must match exactly, so no stray blank line may come before
// or after the list.
TEST(OptionsTest, UsageListsEveryOption) { EXPECT_EQ(MakeOptions().Usage(), kOptionsUsage); }

TEST(OptionsTest, UsageWithHelpSections) {
  const std::string description =
      "Packs a folder tree of karaoke songs into ZIP parts of at most -size megabytes each, and "
      "lists every song in a catalogue beside the parts.\nSongs that fail the checks are left out.";
  // The limit of 78 is inclusive, as "megabytes" ends right on it and "each," moves down. The
  // second line has only 59 characters, so its break comes from the newline in the description and
  // not from the width.
  const std::string wrapped_description =
      // The first line is exactly 78 characters long.
      "Packs a folder tree of karaoke songs into ZIP parts of at most -size megabytes\n"
      "each, and lists every song in a catalogue beside the parts.\n"
      "Songs that fail the checks are left out.\n";
  // An example added without a comment gets no "#" line, and no blank line separates it from the
  // one before. The leading newline is the blank line before the section.
  const std::string examples =
      "\nExamples:\n"
      "  # Parts of at most 1 GB, without the window\n"
      "  marlin-bundler -nogui -input songs -output parts -size 1000\n"
      "  marlin-bundler -h\n";
  // The meanings line up in one column: the code 0 is followed by three spaces and 10 by two.
  const std::string exit_statuses =
      "\nExit status:\n"
      "  0   packed\n"
      "  2   bad command line\n"
      "  10  interrupted\n";

  const struct {
    const char* name;
    // Each part is tried alone as well as with the others, which shows that a part left unset
    // leaves neither a heading nor a blank line behind.
    bool description, examples, exit_statuses;
    std::string want;
  } cases[] = {
      {"all", true, true, true,
       wrapped_description + "\n" + kOptionsUsage + examples + exit_statuses},
      {"description", true, false, false, wrapped_description + "\n" + kOptionsUsage},
      {"examples", false, true, false, kOptionsUsage + examples},
      {"exit statuses", false, false, true, kOptionsUsage + exit_statuses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptionSet o = MakeOptions();
    if (c.description) o.SetDescription(description);
    if (c.examples) {
      o.AddExample("marlin-bundler -nogui -input songs -output parts -size 1000",
                   "Parts of at most 1 GB, without the window");
      o.AddExample("marlin-bundler -h");
    }
    if (c.exit_statuses) {
      o.AddExitStatus(0, "packed");
      o.AddExitStatus(2, "bad command line");
      o.AddExitStatus(10, "interrupted");
    }
    EXPECT_EQ(o.Usage(), c.want);
  }
}

// The whole text must be a number: "1e3" is refused rather than read as 1, and a leading space is
// not skipped. A leading zero does not mean octal, so "0500" is 500 and not 320. The limits
// themselves parse, while one below the minimum fails.
TEST(OptionsTest, ParseInt64) {
  const struct {
    std::string text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+12", true, 12},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775807", true, INT64_MAX},
      {"0500", true, 500},
      {"", false, 0},
      {"-", false, 0},
      {"1e3", false, 0},
      {" 1", false, 0},
      {"-9223372036854775809", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    // The brackets in the message make an empty text or a leading space visible.
    EXPECT_EQ(ParseInt64(c.text, v), c.ok) << "[" << c.text << "]";
    // On failure the content of v is left unchecked, so the 0 in those rows is a filler.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << "[" << c.text << "]";
    }
  }
}

}  // namespace
}  // namespace marlin
