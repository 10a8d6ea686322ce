// Regular-expression matchers that mean the same on every system. GoogleTest's MatchesRegex and
// ContainsRegex use POSIX regular expressions on Linux but its own "simple" ones on Windows, which
// have no bracket expressions or counts; these use std::regex (ECMAScript), which the patterns of
// the tests ([0-9]+, {4}, \., \(, alternatives) read the same in.
#ifndef MARLIN_TESTS_REGEX_MATCHERS_H_
#define MARLIN_TESTS_REGEX_MATCHERS_H_

#include <gmock/gmock.h>

#include <regex>
#include <string>

namespace marlin::testing {

// The whole text matches `pattern`.
MATCHER_P(MatchesRegex, pattern, "matches the regular expression " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// Some part of the text matches `pattern`.
MATCHER_P(ContainsRegex, pattern, "contains the regular expression " + std::string(pattern)) {
  return std::regex_search(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_REGEX_MATCHERS_H_
