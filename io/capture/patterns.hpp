#pragma once
// Compiled patterns of one session, kept by their text. A pattern that RE2 cannot
// read is reported once on the error output and then only answers none.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

namespace korvidane::io::capture {

class PatternCache {
 public:
  // The compiled pattern, or null when it does not compile; `use` names the setting
  // in the one report of a bad pattern.
  const re2::RE2* get(const std::string& pattern, std::string_view use);

 private:
  std::map<std::string, std::unique_ptr<re2::RE2>, std::less<>> compiled_;
};

// The pieces of `text` between the non-overlapping matches of `re`, and the text
// after the last match; `matched` tells whether there was any match.
std::vector<std::string_view> split_at_matches(const re2::RE2& re, std::string_view text, std::string_view& rest,
                                               bool& matched);

}  // namespace korvidane::io::capture
