#include "app/skip_report.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/files.h"

namespace marlin {
namespace {

// A field as a tab-separated reader takes it back: quoted, with its quotes doubled, when it
// holds a tab, a line break or a quote.
void AppendField(std::string& out, std::string_view raw) {
  // File names may hold any bytes; the report is UTF-8 text for people and spreadsheets.
  const std::string field = ToValidUtf8(raw);
  if (field.find_first_of("\t\r\n\"") == std::string_view::npos) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string_view SkipStatus(SkipEntry::Kind kind) {
  switch (kind) {
    case SkipEntry::Kind::kSkipped:
      return "skipped";
    case SkipEntry::Kind::kWarning:
      return "warning";
    case SkipEntry::Kind::kIgnored:
      return "ignored";
  }
  return "skipped";
}

std::string SkipReportName(int64_t pack_ms) { return fmt::format("skipped_{}.tsv", pack_ms); }

std::string FormatSkipReport(const std::vector<SkipEntry>& entries) {
  std::string out = "status\tsong\tfiles\treason\n";
  for (const SkipEntry& e : entries) {
    out.append(SkipStatus(e.kind)).push_back('\t');
    AppendField(out, e.song);
    out.push_back('\t');
    std::string files;
    for (const std::string& f : e.files) {
      if (!files.empty()) files.append("; ");
      files.append(f);
    }
    AppendField(out, files);
    out.push_back('\t');
    AppendField(out, e.reason);
    out.push_back('\n');
  }
  return out;
}

Status WriteSkipReport(const std::string& path, const std::vector<SkipEntry>& entries) {
  const std::string temp = path + ".tmp";
  if (Status s = WriteFileBytes(temp, AsBytes(FormatSkipReport(entries))); !s.ok()) {
    (void)RemoveFile(temp);
    return s;
  }
  if (Status s = RenameReplacing(temp, path); !s.ok()) {
    (void)RemoveFile(temp);
    return s;
  }
  return OkStatus();
}

std::string PathInside(const std::string& root, const std::string& path) {
  std::string prefix = root;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix != "/") prefix.push_back('/');
  if (path.size() > prefix.size() && path.starts_with(prefix)) return path.substr(prefix.size());
  return path;
}

}  // namespace marlin
