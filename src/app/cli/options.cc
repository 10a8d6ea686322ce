/*
 * Turns command-line arguments into typed option values and prints the help text that describes
 * them. Definitions come first, since parsing looks every name up among them, checks the value
 * against the defined type and range, and overwrites the stored default, which the getters then
 * return. Parsing stops at the first argument that is not an option and keeps the remainder, so a
 * caller can take some of it and parse again; accepted values accumulate across such calls. A
 * refused argument leaves a message in error_, with the nearest defined name as a hint where one
 * is close enough.
 */
#include "app/cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>

namespace marlin {
namespace {

// Width of the wrapped description in Usage().
constexpr size_t kDescriptionColumns = 78;
// An unknown option name is taken for a misspelling of a defined one when at most this many
// edits apart, and at most one edit for every three letters of the name.
constexpr size_t kMaxSuggestionDistance = 2;

// Optimal string alignment distance: inserting, deleting or replacing a letter, or swapping two
// neighbouring letters, each count one.
size_t EditDistance(const std::string& a, const std::string& b) {
  // Rows i - 2, i - 1 and i of the table of distances between prefixes of a and of b.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty prefix of a into j letters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + replace});
      // A swap spans two letters of both words, so it builds on the row two back. That makes
      // "lsit" one edit from "list" rather than two replacements. The i > 1 test also keeps
      // `before` from being read until it holds a real row.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows without copying: `before` gets row i - 1, `prev` gets row i, and `cur` gets
    // a stale row that the next round overwrites in full.
    std::swap(before, prev);
    std::swap(prev, cur);
  }
  // The last finished row is in `prev` after the swaps; for an empty a it is still the starting
  // row, b.size() insertions.
  return prev[b.size()];
}

// Appends text broken at spaces into lines of at most `columns` characters; a newline in the text
// starts a new line, and a word longer than a line stays whole on a line of its own.
void AppendWrapped(const std::string& text, size_t columns, std::string& out) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    size_t length = 0;
    for (std::string word; words >> word;) {
      // The 1 is the space before the word. Testing length > 0 first stops an overlong word from
      // leaving an empty line ahead of it.
      if (length > 0 && length + 1 + word.size() > columns) {
        out += '\n';
        length = 0;
      }
      if (length > 0) {
        out += ' ';
        ++length;
      }
      out += word;
      length += word.size();
    }
    out += '\n';
  }
}

}  // namespace

// Defining a name a second time replaces its earlier definition.
void OptionSet::AddString(const std::string& name, std::string def, std::string help) {
  options_[name] = {std::move(def), std::move(help)};
}
// Both bounds are inclusive and apply to values given to Parse; the default is stored unchecked.
void OptionSet::AddInt(const std::string& name, int64_t def, std::string help, int64_t min,
                       int64_t max) {
  options_[name] = {def, std::move(help), std::nullopt, min, max};
}
void OptionSet::AddBool(const std::string& name, bool def, std::string help) {
  options_[name] = {def, std::move(help)};
}

// Having a `bare` value, even an empty one, is what lets Parse accept the option without an
// argument.
void OptionSet::AddOptionalString(const std::string& name, std::string def, std::string bare,
                                  std::string help) {
  options_[name] = {std::move(def), std::move(help), std::move(bare)};
}

void OptionSet::AddExample(std::string command, std::string comment) {
  examples_.push_back({std::move(command), std::move(comment)});
}
void OptionSet::AddExitStatus(int code, std::string meaning) {
  exit_statuses_.emplace_back(code, std::move(meaning));
}

// The getters expect a defined name and the type it was defined with; std::get throws for another
// type.
const std::string& OptionSet::GetString(const std::string& name) const {
  return std::get<std::string>(options_.at(name).value);
}
int64_t OptionSet::GetInt(const std::string& name) const {
  return std::get<int64_t>(options_.at(name).value);
}
bool OptionSet::GetBool(const std::string& name) const {
  return std::get<bool>(options_.at(name).value);
}

// Accepts one optional sign and then decimal digits only, so an empty text, a lone sign or a space
// fails. `out` is written only on success.
bool ParseInt64(const std::string& text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  // The negative range reaches one further: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the magnitude cannot pass the limit. For a positive number,
    // 922337203685477580 may be followed by 7 but not by 8, as (limit - 8) / 10 is one less.
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  // Negating while unsigned also handles a magnitude of 2^63, which has no positive int64_t
  // counterpart.
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The type held by the stored value decides how the text is read; a string takes anything,
// including nothing. On false, error_ says why.
bool OptionSet::Set(const std::string& name, Option& opt, const std::string& value) {
  if (auto* s = std::get_if<std::string>(&opt.value)) {
    *s = value;
    return true;
  }
  if (auto* n = std::get_if<int64_t>(&opt.value)) {
    if (!ParseInt64(value, *n)) {
      error_ = fmt::format("invalid value \"{}\" for option -{}: not a whole number in range",
                           value, name);
      return false;
    }
    if (*n < opt.min || *n > opt.max) {
      error_ = fmt::format("invalid value \"{}\" for option -{}: must be from {} to {}", value,
                           name, opt.min, opt.max);
      return false;
    }
    return true;
  }
  bool& b = std::get<bool>(opt.value);
  if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
      value == "True") {
    b = true;
    return true;
  }
  if (value == "0" || value == "f" || value == "F" || value == "false" || value == "FALSE" ||
      value == "False") {
    b = false;
    return true;
  }
  error_ = fmt::format("invalid boolean value \"{}\" for -{}", value, name);
  return false;
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as an ordinary argument and ends the options too.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad option syntax: " + arg;
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so "-find=a=b" searches for "a=b", and "-find=" gives an empty
    // value rather than none.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      // Reached only when neither name is defined, so a defined "h" or "help" would take
      // precedence.
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "option provided but not defined: -" + name;
      if (const std::string guess = Suggest(name); !guess.empty()) {
        error_ += " (did you mean -" + guess + "?)";
      }
      return Outcome::kError;
    }
    Option& opt = it->second;
    const bool next_is_option =
        i + 1 < args.size() && args[i + 1].size() > 1 && args[i + 1][0] == '-';
    // "-verify -input X" takes the bare value, while "-verify parts" falls through and takes
    // "parts". A value that starts with a dash has to be written with "=" here.
    if (opt.bare && !has_value && (i + 1 >= args.size() || next_is_option)) {
      value = *opt.bare;
      has_value = true;
    }
    // Other options take the next argument whatever it looks like, so "-level -1" reaches the
    // range check as -1. A bool never takes it: "-long false" sets true and stops at "false";
    // "-long=false" is needed.
    if (!std::holds_alternative<bool>(opt.value) && !has_value) {
      if (i + 1 >= args.size()) {
        error_ = "option needs an argument: -" + name;
        return Outcome::kError;
      }
      value = args[++i];
      has_value = true;
    }
    if (!has_value) value = "true";
    if (!Set(name, opt, value)) return Outcome::kError;
    // Recorded even when the value equals the default, which keeps a typed option distinguishable
    // from an untouched one.
    given_.insert(name);
  }
  // Replaces the remainder of an earlier call, so `args` must not be rest_ itself.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

// `name` must not be empty, or size() - 1 would wrap; Parse has refused empty names by then. Six
// letters as in "verfiy" allow two edits, "lsit" allows one, and a single letter allows none.
std::string OptionSet::Suggest(const std::string& name) const {
  std::set<std::string> candidates = {"h", "help"};
  for (const auto& entry : options_) candidates.insert(entry.first);
  // Short names are allowed one edit, but fewer edits than they have letters, so that "-x" is not
  // taken for "-h". Two edits in a five-letter name already reach unrelated names ("-bogus" and
  // "-nogui"). Ties go to the first candidate in name order.
  const size_t allowed =
      std::min({kMaxSuggestionDistance, std::max<size_t>(name.size() / 3, 1), name.size() - 1});
  // Starting one above the allowance lets the strict comparison enforce the limit and keep the
  // earlier candidate on a tie.
  size_t best_distance = allowed + 1;
  std::string best;
  for (const std::string& candidate : candidates) {
    if (const size_t distance = EditDistance(name, candidate); distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

std::string OptionSet::OptionList() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name;
    // Brackets mark a value that may be left out.
    if (std::holds_alternative<std::string>(opt.value)) out += opt.bare ? " [string]" : " string";
    if (std::holds_alternative<int64_t>(opt.value)) out += " int";
    out += "\n    \t" + opt.help + "\n";
  }
  return out;
}

std::string OptionSet::Usage() const {
  std::string out;
  if (!description_.empty()) {
    AppendWrapped(description_, kDescriptionColumns, out);
    out += '\n';
  }
  out += OptionList();
  if (!examples_.empty()) {
    out += "\nExamples:\n";
    for (const Example& example : examples_) {
      // An example without a comment prints directly below the previous command, so one comment
      // can head several.
      if (!example.comment.empty()) out += "  # " + example.comment + "\n";
      out += "  " + example.command + "\n";
    }
  }
  if (!exit_statuses_.empty()) {
    // The widest code sets the column: beside 130, a 0 is padded to three places so that the
    // meanings line up.
    size_t code_width = 0;
    for (const auto& status : exit_statuses_) {
      code_width = std::max(code_width, std::to_string(status.first).size());
    }
    out += "\nExit status:\n";
    for (const auto& [code, meaning] : exit_statuses_) {
      out += fmt::format("  {:<{}}  {}\n", code, code_width, meaning);
    }
  }
  return out;
}

}  // namespace marlin
