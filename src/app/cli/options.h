// A small command-line option parser with single-dash options: "-name value", "-name=value",
// and for switches "-name" or "-name=true". Parsing stops at the first argument that is not an
// option ("--" is consumed, "-" is kept); the rest is left to the caller.
#ifndef MARLIN_APP_CLI_OPTIONS_H_
#define MARLIN_APP_CLI_OPTIONS_H_

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace marlin {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  void AddString(const std::string& name, std::string def, std::string help);
  void AddInt(const std::string& name, int64_t def, std::string help);
  void AddBool(const std::string& name, bool def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  // Parses the arguments after the program name. On kError, error() holds the message.
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& GetString(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  bool GetBool(const std::string& name) const;

  const std::string& error() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of <program>:" and every option with its type and help text, sorted by name.
  std::string Usage() const;

 private:
  struct Option {
    std::variant<std::string, int64_t, bool> value;
    std::string help;
  };
  bool Set(const std::string& name, Option& opt, const std::string& value);

  std::string program_;
  std::map<std::string, Option> options_;
  std::string error_;
  std::vector<std::string> rest_;
};

// Parses a signed decimal integer with an optional sign. False when it does not parse or does
// not fit in 64 bits.
bool ParseInt64(const std::string& text, int64_t& out);

}  // namespace marlin

#endif  // MARLIN_APP_CLI_OPTIONS_H_
