// A small command-line option parser with single-dash options: "-name value", "-name=value",
// and for switches "-name" or "-name=true". Parsing stops at the first argument that is not an
// option ("--" is consumed, "-" is kept); the rest is left to the caller. The help text lists the
// options and, when the caller sets them, a description, examples and the exit statuses.
#ifndef MARLIN_APP_CLI_OPTIONS_H_
#define MARLIN_APP_CLI_OPTIONS_H_

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace marlin {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  void AddString(const std::string& name, std::string def, std::string help);
  // An integer option; a value outside [min, max] is the error "invalid value "<v>" for option
  // -<name>: must be from <min> to <max>".
  void AddInt(const std::string& name, int64_t def, std::string help,
              int64_t min = std::numeric_limits<int64_t>::min(),
              int64_t max = std::numeric_limits<int64_t>::max());
  void AddBool(const std::string& name, bool def, std::string help);
  // A string option whose value may be left out: standing last, or before another option, it
  // takes `bare`. Its value cannot begin with "-" unless given as "-name=value".
  void AddOptionalString(const std::string& name, std::string def, std::string bare,
                         std::string help);

  // Optional parts of Usage(). The description is wrapped at 78 columns (a newline in it starts a
  // new line); an example is a command line with an optional comment printed above it. Examples
  // and exit statuses are printed in the order they were added.
  void SetDescription(std::string text) { description_ = std::move(text); }
  void AddExample(std::string command, std::string comment = "");
  void AddExitStatus(int code, std::string meaning);

  enum class Outcome { kOk, kHelp, kError };
  // Parses the arguments after the program name. On kError, error() holds the message; for an
  // option that is not defined it names the closest defined one (or -h, -help) when the name
  // looks like a misspelling of it. "-h", "-help" and their double-dash forms give kHelp unless
  // the caller defined an option of that name.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;
  // Whether the command line gave the option.
  bool Given(const std::string& name) const { return given_.count(name) != 0; }

  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }
  // The description and a blank line, "Usage of <program>:" and every option with its type and
  // help text sorted by name, then "Examples:" and "Exit status:" after a blank line each. Parts
  // that were not set are left out.
  std::string Usage() const;
  // Only "Usage of <program>:" and the options, for the reply to a malformed command line.
  std::string OptionList() const;

 private:
  struct Option {
    std::variant<std::string, int64_t, bool> value;
    std::string help;
    std::optional<std::string> bare;  // optional strings: the value when it is left out
    int64_t min = std::numeric_limits<int64_t>::min();  // integers: the range allowed
    int64_t max = std::numeric_limits<int64_t>::max();
  };
  struct Example {
    std::string command;
    std::string comment;
  };
  bool Set(const std::string& name, Option& opt, const std::string& value);
  // The name to suggest for an option that is not defined, or "" when none is close.
  std::string Suggest(const std::string& name) const;

  std::string program_;
  std::map<std::string, Option> options_;
  std::set<std::string> given_;
  std::string error_;
  std::vector<std::string> rest_;
  std::string description_;
  std::vector<Example> examples_;
  std::vector<std::pair<int, std::string>> exit_statuses_;
};

// Parses a signed decimal integer with an optional sign. False when it does not parse or does
// not fit in 64 bits.
bool ParseInt64(const std::string& text, int64_t& out);

}  // namespace marlin

#endif  // MARLIN_APP_CLI_OPTIONS_H_
