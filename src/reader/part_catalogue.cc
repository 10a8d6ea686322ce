#include "reader/part_catalogue.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <span>
#include <utility>

#include "packer/part_writer.h"

namespace marlin {
namespace {

constexpr uint64_t kMaxDatabaseSize = uint64_t{1} << 30;
// The database is read in pieces of this size, with a look at the stop request between them.
constexpr size_t kCatalogueReadChunk = size_t{4} << 20;
constexpr std::string_view kPartFolder = "import/parts/";

bool IsDatabaseEntry(const ZipEntry& e) {
  return e.name.find('/') == std::string::npos && e.name.size() > 3 && e.name.ends_with(".db");
}

bool PlainElement(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos;
}

}  // namespace

Result<PartCatalogue> ReadPartCatalogue(const ZipReader& zip, std::stop_token stop) {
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

  // One byte of room past the declared size, so that the reader sees the entry's end and checks
  // its size and CRC-32.
  Bytes image;
  try {
    image.resize(static_cast<size_t>(db->size) + 1);
  } catch (const std::bad_alloc&) {
    return Error::Wrap("failed to extract tracks database", Error::FromErrno(ENOMEM));
  }
  ZipEntryReader in(zip, *db);
  for (size_t filled = 0;;) {
    if (stop.stop_requested()) return kErrTracksReadStopped;
    auto n = in.Read(std::span(image).subspan(
        filled, std::min<size_t>(image.size() - filled, kCatalogueReadChunk)));
    if (!n.ok()) return Error::Wrap("failed to extract tracks database", n.error());
    if (*n == 0) break;
    filled += *n;
  }
  image.pop_back();
  TracksReadOptions options;
  // Each row names at least one entry of the part. A part that lost a few entries still tells
  // which rows lost them; a catalogue far past its entries is refused before its rows are held.
  const int64_t others = static_cast<int64_t>(zip.entries().size() + zip.problems().size()) - 1;
  options.max_rows = 2 * others + 16;
  options.stop = std::move(stop);
  auto rows = ReadTracksDatabase(image, options);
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
