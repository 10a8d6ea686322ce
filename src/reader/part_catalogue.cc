#include "reader/part_catalogue.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/file_util.h"
#include "packer/part_writer.h"

namespace marlin {
namespace {

constexpr uint64_t kMaxDatabaseSize = uint64_t{1} << 30;
constexpr std::string_view kPartFolder = "import/parts/";

std::string SystemTempDir() {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  return ec || dir.empty() ? "/tmp" : dir;
}

// A file made by mkstemps, open for writing, unlinked when it goes away.
class TempFile {
 public:
  static Result<TempFile> Create(const std::string& dir) {
    const std::string pattern = (dir.empty() ? SystemTempDir() : dir) + "/marlin-tracks-XXXXXX.db";
    std::string path = pattern;
    const int fd = ::mkostemps(path.data(), 3, O_CLOEXEC);
    if (fd < 0) {
      return Error::Wrap("failed to create temporary file", PathError("mkstemps", pattern, errno));
    }
    return TempFile(ScopedFd(fd), std::move(path));
  }
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, std::string())) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ScopedFd& fd() { return fd_; }
  const std::string& path() const { return path_; }

 private:
  TempFile(ScopedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ScopedFd fd_;
  std::string path_;
};

bool IsDatabaseEntry(const ZipEntry& e) {
  return e.name.find('/') == std::string::npos && e.name.size() > 3 && e.name.ends_with(".db");
}

bool PlainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

}  // namespace

Result<PartCatalogue> ReadPartCatalogue(const ZipReader& zip, const std::string& temp_dir) {
  const ZipEntry* db = nullptr;
  for (const ZipEntry& e : zip.entries()) {
    if (!IsDatabaseEntry(e)) continue;
    if (db != nullptr) return Error("part has more than one tracks database");
    db = &e;
  }
  if (db == nullptr) return Error("part has no readable tracks database");
  if (db->size > kMaxDatabaseSize) {
    return Error(fmt::format("tracks database entry is too large ({} bytes)", db->size));
  }

  auto file = TempFile::Create(temp_dir);
  if (!file.ok()) return file.error();
  ZipEntryReader in(zip, *db);
  auto copied = CopyToFd(in, file->fd().get(), file->path());
  if (!copied.ok()) return Error::Wrap("failed to extract tracks database", copied.error());
  if (Status s = file->fd().Close(); !s.ok()) {
    return Error::Wrap("failed to extract tracks database",
                       Error::Wrap("close " + file->path(), s.error()));
  }
  auto rows = ReadTracksDatabase(file->path());
  if (!rows.ok()) return rows.error();
  return PartCatalogue{db->name, std::move(rows).value()};
}

Result<PartReference> ParsePartReference(std::string_view path) {
  const Error bad("not a part reference: " + std::string(path));
  if (!path.starts_with(kPartFolder)) return bad;
  std::string_view rest = path.substr(kPartFolder.size());
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return bad;
  const std::string_view part_file = rest.substr(0, bar);
  rest.remove_prefix(bar + 1);
  if (!PlainElement(part_file) || !part_file.ends_with(".zip") ||
      !rest.starts_with(kPartSongsFolder)) {
    return bad;
  }
  rest.remove_prefix(kPartSongsFolder.size());
  PartReference ref{std::string(part_file), {}};
  if (PlainElement(rest) && rest.ends_with(".nkm") && rest.size() > 4) {
    ref.entries.push_back(std::string(kPartSongsFolder) + std::string(rest));
  }
  for (size_t bar2 = rest.find('|'); bar2 != std::string_view::npos;
       bar2 = rest.find('|', bar2 + 1)) {
    const std::string_view folder = rest.substr(0, bar2), key = rest.substr(bar2 + 1);
    if (PlainElement(folder) && PlainElement(key)) {
      ref.entries.push_back(fmt::format("{}{}/{}", kPartSongsFolder, folder, key));
    }
  }
  if (ref.entries.empty()) return bad;
  return ref;
}

}  // namespace marlin
