// The report of what a run left out or packed with a remark, written beside the parts as
// skipped_<T>.tsv: tab-separated, a header row, and fields quoted the way spreadsheet programs
// and Python's csv module read them when they hold a tab, a line break or a quote.
#ifndef MARLIN_APP_SKIP_REPORT_H_
#define MARLIN_APP_SKIP_REPORT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlin {

struct SkipEntry {
  // kIgnored: a group of files that are no song's (a picture, a text file), listed so that
  // nobody takes it for a broken song.
  enum class Kind { kSkipped, kWarning, kIgnored };
  Kind kind = Kind::kSkipped;
  std::string song;                // the group's key; empty for a file the scan left out
  std::vector<std::string> files;  // relative to the input folder where they lie inside it
  std::string reason;
};

// The report's status word for `kind`: "skipped", "warning" or "ignored".
std::string_view SkipStatus(SkipEntry::Kind kind);

// "skipped_<pack_ms>.tsv": the same T as the run's part names.
std::string SkipReportName(int64_t pack_ms);

// The report's text: the header "status\tsong\tfiles\treason", then one row per entry, the
// status "skipped", "warning" or "ignored" and the files separated by "; ".
std::string FormatSkipReport(const std::vector<SkipEntry>& entries);

// Writes the report to `path` through a temporary file beside it, so that a report is whole or
// absent.
Status WriteSkipReport(const std::string& path, const std::vector<SkipEntry>& entries);

// `path` relative to `root` when it lies inside it, else unchanged.
std::string PathInside(const std::string& root, const std::string& path);

}  // namespace marlin

#endif  // MARLIN_APP_SKIP_REPORT_H_
