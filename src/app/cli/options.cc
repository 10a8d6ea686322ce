#include "app/cli/options.h"

#include <fmt/format.h>


namespace marlin {

void OptionSet::AddString(const std::string& name, std::string def, std::string help) {
  options_[name] = {std::move(def), std::move(help)};
}
void OptionSet::AddInt(const std::string& name, int64_t def, std::string help) {
  options_[name] = {def, std::move(help)};
}
void OptionSet::AddBool(const std::string& name, bool def, std::string help) {
  options_[name] = {def, std::move(help)};
}

const std::string& OptionSet::GetString(const std::string& name) const {
  return std::get<std::string>(options_.at(name).value);
}
int64_t OptionSet::GetInt(const std::string& name) const {
  return std::get<int64_t>(options_.at(name).value);
}
bool OptionSet::GetBool(const std::string& name) const {
  return std::get<bool>(options_.at(name).value);
}

bool ParseInt64(const std::string& text, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool OptionSet::Set(const std::string& name, Option& opt, const std::string& value) {
  if (auto* s = std::get_if<std::string>(&opt.value)) {
    *s = value;
    return true;
  }
  if (auto* n = std::get_if<int64_t>(&opt.value)) {
    if (ParseInt64(value, *n)) return true;
    error_ = fmt::format("invalid value \"{}\" for option -{}: not a whole number in range", value,
                         name);
    return false;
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
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) {
      if (name == "h" || name == "help") return Outcome::kHelp;
      error_ = "option provided but not defined: -" + name;
      return Outcome::kError;
    }
    Option& opt = it->second;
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
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string OptionSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, opt] : options_) {
    out += "  -" + name;
    if (std::holds_alternative<std::string>(opt.value)) out += " string";
    if (std::holds_alternative<int64_t>(opt.value)) out += " int";
    out += "\n    \t" + opt.help + "\n";
  }
  return out;
}

}  // namespace marlin
