#include "reader/part_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/bytes.h"
#include "base/text.h"
#include "base/threads.h"
#include "packer/bundle.h"
#include "packer/part_writer.h"
#include "parser/song_group.h"
#include "platform/files.h"
#include "platform/system.h"
#include "prepack/prepack.h"
#include "reader/bundle_reader.h"
#include "reader/part_catalogue.h"
#include "reader/zip_reader.h"
#include "scanner/scanner.h"

namespace marlin {
namespace {

// Reads of streamed payloads and source files: large enough that a read costs little beside the
// decoding, small enough that a stop is seen promptly.
constexpr size_t kCompareChunk = 256 * 1024;

using Kind = VerifyProblem::Kind;

std::string Esc(std::string_view s) { return EscapeControlCharacters(s); }

std::string FileNameOf(const std::string& path) { return FromFsPath(ToFsPath(path).filename()); }

const Error kErrVerifyStopped("verification stopped");

// A ZIP entry's stream that notes whether an error came from the part's ZIP layer (which names
// the entry itself) and ends early once `stop` is requested.
class CheckedEntrySource : public ByteSource {
 public:
  CheckedEntrySource(const ZipReader& zip, const ZipEntry& entry, std::stop_token stop)
      : in_(zip, entry), stop_(std::move(stop)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (stop_.stop_requested()) {
      stopped_ = true;
      return kErrVerifyStopped;
    }
    auto n = in_.Read(buf);
    if (!n.ok()) zip_failed_ = true;
    return n;
  }
  bool stopped() const { return stopped_; }
  bool zip_failed() const { return zip_failed_; }

 private:
  ZipEntryReader in_;
  std::stop_token stop_;
  bool stopped_ = false;
  bool zip_failed_ = false;
};

// An error that carries a system error number is this machine's (out of memory, a read error of
// the disk), not the part's: the part may well be whole.
bool IsLocalFailure(const Error& e) { return e.sys_errno() != 0; }

Kind KindOf(const Error& e) { return IsLocalFailure(e) ? Kind::kFailed : Kind::kDamaged; }

// The text of an error met while reading the bundle `entry_name` through `in`: an error of the
// ZIP entry names the entry itself; one of the bundle gets the entry's name in front.
std::string BundleErrorText(std::string_view entry_name, const CheckedEntrySource& in,
                            const Error& error) {
  if (in.zip_failed()) return error.message();
  return fmt::format("{}: {}", Esc(entry_name), error.message());
}

// A payload that the bundle holds whole: a MIDI, lyrics or cursor file's.
struct HeldPayload {
  Bytes payload;
  std::string_view encoding;
  std::optional<Result<Bytes>> restored;  // set when `encoding` names a re-encoding
};

// Whether a file of a bundle is held whole, which the packer does for the files it re-encodes.
bool HeldWhole(const BundleEntry& file) {
  return IsPrepackTarget(file.name) && file.size <= kMaxRestoredFileSize;
}

Result<HeldPayload> ReadHeldPayload(const BundleEntry& file, ByteSource& in) {
  auto payload = ReadAllBounded(in, file.size);
  if (!payload.ok()) return payload.error();
  HeldPayload held{std::move(payload).value(), kRawEncoding, std::nullopt};
  held.encoding = PayloadEncoding(file.name, held.payload);
  if (held.encoding != kRawEncoding) held.restored = RestoreFileBytes(file.name, held.payload);
  return held;
}

// ---------------------------------------------------------------------------------------------
// Where the rows of a part point.

// A row's song as the part holds it, or an entry that no row references.
struct SongUnit {
  const TracksRow* row = nullptr;  // null: an entry no row references
  std::string stem;
  bool bundle = true;
  // The bundle, or the raw files with their keys.
  std::vector<std::pair<std::string, const ZipEntry*>> entries;
};

struct PartLayout {
  std::vector<std::string> problems;
  std::vector<SongUnit> units;  // the rows in id order, then the entries no row references
  // The one line saying that the part was renamed since it was written, or empty. It comes after
  // the part's other problems, which the old name resolves as if it had not been renamed.
  std::string renamed;
};

std::string RowName(const TracksRow& row) {
  return fmt::format("row {} ({})", row.id, Esc(row.record.code));
}

// For "songs/<stem>.nkm": the stem; for "songs/<stem>/<key>": stem and key.
struct EntryPlace {
  bool song = false;  // under songs/ at all
  bool bundle = false;
  std::string stem, key;
};

EntryPlace PlaceOf(std::string_view name) {
  EntryPlace place;
  if (!name.starts_with(kPartSongsFolder)) return place;
  const std::string_view rest = name.substr(kPartSongsFolder.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) {
    if (!rest.ends_with(".nkm") || rest.size() <= 4) return place;
    place.song = place.bundle = true;
    place.stem = std::string(rest.substr(0, rest.size() - 4));
    return place;
  }
  place.song = true;
  place.stem = std::string(rest.substr(0, slash));
  place.key = std::string(rest.substr(slash + 1));
  return place;
}

// Resolves every row's references against the part's entries. Without a catalogue every entry
// but the database is a unit of its own, and none is a problem for being unreferenced.
// The file name that every reference of the catalogue gives its part, when that is one name other
// than `part_file`: the part was renamed after it was written.
std::optional<std::string> WrittenName(const PartCatalogue& catalogue,
                                       const std::string& part_file) {
  std::optional<std::string> written;
  for (const TracksRow& row : catalogue.rows) {
    for (const std::string& path : row.record.paths) {
      auto ref = ParsePartReference(path);
      if (!ref.ok()) continue;
      if (ref->part_file == part_file || (written && *written != ref->part_file)) {
        return std::nullopt;
      }
      written = ref->part_file;
    }
  }
  return written;
}

PartLayout ResolveLayout(const ZipReader& zip, const PartCatalogue* catalogue,
                         const std::string& file_name) {
  PartLayout layout;
  std::string part_file = file_name;
  if (catalogue != nullptr) {
    if (std::optional<std::string> written = WrittenName(*catalogue, file_name)) {
      part_file = *written;
      layout.renamed = fmt::format("{} was written as {}; its catalogue names the old name",
                                   Esc(file_name), Esc(*written));
    }
  }
  const std::vector<ZipEntry>& entries = zip.entries();
  std::vector<const TracksRow*> referenced_by(entries.size(), nullptr);
  if (catalogue != nullptr) {
    for (const TracksRow& row : catalogue->rows) {
      SongUnit unit;
      unit.row = &row;
      bool kind_known = false;
      for (const std::string& path : row.record.paths) {
        auto ref = ParsePartReference(path);
        if (!ref.ok()) {
          layout.problems.push_back(
              fmt::format("{}: {}", RowName(row), Esc(ref.error().message())));
          continue;
        }
        if (ref->part_file != part_file) {
          layout.problems.push_back(
              fmt::format("{}: references {}, which is another part's", RowName(row), Esc(path)));
          continue;
        }
        const ZipEntry* held = nullptr;
        for (const std::string& name : ref->entries) {
          if ((held = zip.Find(name)) != nullptr) break;
        }
        if (held == nullptr) {
          layout.problems.push_back(fmt::format("{}: references {}, which the part does not hold",
                                                RowName(row), Esc(ref->entries.front())));
          continue;
        }
        const size_t index = static_cast<size_t>(held - entries.data());
        if (const TracksRow* other = referenced_by[index]; other != nullptr) {
          layout.problems.push_back(fmt::format("{}: references {}, which {} references too",
                                                RowName(row), Esc(held->name), RowName(*other)));
          continue;
        }
        referenced_by[index] = &row;
        const EntryPlace place = PlaceOf(held->name);
        if (!kind_known) {
          unit.bundle = place.bundle;
          unit.stem = place.stem;
          kind_known = true;
        } else if (place.bundle || unit.bundle || place.stem != unit.stem) {
          layout.problems.push_back(fmt::format("{}: references {} beside {}", RowName(row),
                                                Esc(held->name),
                                                Esc(unit.entries.front().second->name)));
          continue;
        }
        unit.entries.emplace_back(place.key, held);
      }
      if (row.record.paths.empty()) {
        layout.problems.push_back(fmt::format("{}: references no entry", RowName(row)));
      }
      layout.units.push_back(std::move(unit));
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    if (referenced_by[i] != nullptr) continue;
    if (catalogue != nullptr && e.name == catalogue->database_entry) continue;
    // Without a catalogue the database entry could not be read; the catalogue's error says why.
    if (catalogue == nullptr && e.name.find('/') == std::string::npos && e.name.ends_with(".db")) {
      continue;
    }
    if (catalogue != nullptr) {
      layout.problems.push_back(fmt::format("{} is referenced by no row", Esc(e.name)));
    }
    const EntryPlace place = PlaceOf(e.name);
    SongUnit unit;
    unit.bundle = place.bundle;
    unit.stem = place.stem;
    unit.entries.emplace_back(place.bundle ? "" : FileNameOf(e.name), &e);
    layout.units.push_back(std::move(unit));
  }
  return layout;
}

// ---------------------------------------------------------------------------------------------
// The source tree, as the packer sees it.

struct SourceTree {
  std::vector<SongMetadata> songs;                         // sorted by their first file's path
  std::unordered_map<std::string, size_t> by_unique_name;  // "<code>~<hash>", see PartEntryNames
  std::unordered_multimap<std::string, size_t> by_code;    // FallbackSongCode
  std::vector<char> held;                                  // a part holds songs[i]
};

std::string SongOrigin(const SongMetadata& song) {
  return !song.files.empty() && !song.files[0].path.empty() ? song.files[0].path : song.code;
}

// Scans and validates the tree as a packing run does; groups that fail validation are left out.
Result<SourceTree> LoadSourceTree(const std::string& dir, int threads, std::stop_token stop) {
  auto scanned = ScanDirectory(dir);
  if (!scanned.ok()) return scanned.error();
  const std::vector<SongSourceFiles>& groups = *scanned;
  std::vector<std::optional<SongMetadata>> valid(groups.size());
  std::atomic<size_t> next{0};
  const auto validate = [&] {
    for (size_t i; !stop.stop_requested() && (i = next.fetch_add(1)) < groups.size();) {
      try {
        Result<SongMetadata> song = ProcessSongGroup(groups[i]);
        if (song.ok()) valid[i] = std::move(song).value();
      } catch (const std::exception&) {
        // The packer leaves such a song out too.
      }
    }
  };
  {
    std::vector<std::jthread> pool = StartThreads(threads - 1, validate);
    validate();
  }
  SourceTree tree;
  for (std::optional<SongMetadata>& s : valid) {
    if (s) tree.songs.push_back(std::move(*s));
  }
  std::sort(tree.songs.begin(), tree.songs.end(), [](const SongMetadata& a, const SongMetadata& b) {
    return SongOrigin(a) < SongOrigin(b);
  });
  for (size_t i = 0; i < tree.songs.size(); ++i) {
    const std::string code = FallbackSongCode(tree.songs[i]);
    tree.by_unique_name.emplace(fmt::format("{}~{:08x}", code, Fnv1a32(SongOrigin(tree.songs[i]))),
                                i);
    tree.by_code.emplace(code, i);
  }
  tree.held.assign(tree.songs.size(), 0);
  return tree;
}

bool IsHex8(std::string_view s) {
  return s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The part writer names a song by its code, or, when songs of one part share a code, by
// "<code>~<8 hex digits>" and then "<code>~<8 hex digits>~<n>". Without either suffix in `stem`
// returns nullopt.
std::optional<std::pair<std::string, std::string>> SplitUniqueName(std::string_view stem) {
  size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos) return std::nullopt;
  std::string_view tail = stem.substr(tilde + 1);
  if (!IsHex8(tail)) {
    if (tail.empty() ||
        !std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    stem = stem.substr(0, tilde);
    tilde = stem.rfind('~');
    if (tilde == std::string_view::npos || !IsHex8(stem.substr(tilde + 1))) return std::nullopt;
  }
  return std::pair(std::string(stem.substr(0, tilde)), std::string(stem));
}

// The source song a part's song named `stem` was packed from: the one the name's hash names
// first, else one of that code, one not yet matched before another. nullopt when none fits.
std::optional<size_t> MatchSourceSong(SourceTree& tree, const std::string& stem) {
  const auto split = SplitUniqueName(stem);
  if (split) {
    if (auto it = tree.by_unique_name.find(split->second); it != tree.by_unique_name.end()) {
      return it->second;
    }
  }
  for (const std::string& code : {stem, split ? split->first : std::string()}) {
    if (code.empty()) continue;
    auto [first, last] = tree.by_code.equal_range(code);
    std::optional<size_t> pick;
    for (auto it = first; it != last; ++it) {
      if (!pick || (tree.held[*pick] && !tree.held[it->second]) ||
          (tree.held[*pick] == tree.held[it->second] && it->second < *pick)) {
        pick = it->second;
      }
    }
    if (pick) return pick;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Checking one song.

// What checking one unit found.
struct UnitResult {
  std::vector<VerifyProblem> problems;
  int64_t files = 0;
};

// Buffers of one verifying thread.
struct WorkerBuffers {
  Bytes part = Bytes(kCompareChunk);
  Bytes source = Bytes(kCompareChunk);
};

// Reads `in` to its end, so that what it checks at its end is checked.
Status DrainAll(ByteSource& in) {
  auto n = Drain(in);
  if (!n.ok()) return n.error();
  return OkStatus();
}

// Reads until `buf` is full or the file ends; returns the bytes read.
Result<size_t> ReadFull(int fd, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = ReadSome(fd, buf.subspan(got));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

class UnitChecker {
 public:
  UnitChecker(const ZipReader& zip, const std::string& part_file, const SongUnit& unit,
              const SongMetadata* source, std::stop_token stop, WorkerBuffers& buffers)
      : zip_(zip),
        part_file_(part_file),
        unit_(unit),
        source_(source),
        stop_(std::move(stop)),
        buffers_(buffers) {}

  UnitResult Run() {
    if (unit_.entries.empty()) return {};
    if (unit_.bundle) {
      CheckBundle();
    } else {
      CheckRawFiles();
    }
    return std::move(result_);
  }
  bool stopped() const { return stopped_; }

 private:
  void Problem(Kind kind, std::string text) {
    result_.problems.push_back({kind, part_file_, fmt::format("{}: {}", part_file_, text)});
  }

  // The source files of the song by key, in order; a key may come twice.
  void LoadSourceFiles() {
    if (source_ == nullptr) return;
    if (unit_.bundle) {
      for (const SongFileSource& f : source_->files) source_files_.emplace_back(SongFileKey(f), &f);
    } else {
      for (const auto& [key, f] : RawFilesByKey(*source_)) source_files_.emplace_back(key, f);
    }
    taken_.assign(source_files_.size(), 0);
  }

  const SongFileSource* TakeSourceFile(const std::string& key) {
    for (size_t i = 0; i < source_files_.size(); ++i) {
      if (!taken_[i] && source_files_[i].first == key) {
        taken_[i] = 1;
        return source_files_[i].second;
      }
    }
    return nullptr;
  }

  void ReportUntakenSourceFiles(std::string_view where) {
    for (size_t i = 0; i < source_files_.size(); ++i) {
      if (taken_[i]) continue;
      Problem(Kind::kDiffers, fmt::format("{}: lacks {} ({})", where, Esc(source_files_[i].first),
                                          Esc(source_files_[i].second->path)));
    }
  }

  void Unmatched(std::string_view where, std::string_view key) {
    Problem(Kind::kDiffers, fmt::format("{}: {} is not a file of the source song {}", where,
                                        Esc(key), Esc(SongOrigin(*source_))));
  }

  void Differs(std::string_view what, const std::string& path) {
    Problem(Kind::kDiffers, fmt::format("{} differs from {}", what, Esc(path)));
  }

  // Compares the rest of `part` with the file at `path`. Errors of `part` are returned; a
  // difference or an unreadable source file is reported as a problem about `what`.
  Status CompareStream(ByteSource& part, const std::string& path, std::string_view what) {
    auto fd = OpenRegularFile(path);
    if (!fd.ok()) {
      Problem(Kind::kDiffers,
              fmt::format("{}: cannot read the source: {}", what, Esc(fd.error().message())));
      return DrainAll(part);
    }
    bool same = true;
    for (;;) {
      auto n = part.Read(buffers_.part);
      if (!n.ok()) return n.error();
      if (!same) {
        if (*n == 0) break;
        continue;
      }
      const size_t want = *n == 0 ? 1 : *n;
      auto m = ReadFull(fd->get(), std::span(buffers_.source).first(want));
      if (!m.ok()) {
        Problem(Kind::kDiffers,
                fmt::format("{}: cannot read the source: {}", what, Esc(m.error().message())));
        return DrainAll(part);
      }
      if (*n == 0) {
        if (*m != 0) same = false;
        break;
      }
      if (*m != *n ||
          !std::equal(buffers_.part.begin(), buffers_.part.begin() + *n, buffers_.source.begin())) {
        same = false;
      }
    }
    if (!same) Differs(what, path);
    return OkStatus();
  }

  // A held payload against its source file.
  void CompareHeld(const BundleEntry& file, const HeldPayload& held, const std::string& path,
                   std::string_view what) {
    auto source = ReadFileBytes(path);
    if (!source.ok()) {
      Problem(Kind::kDiffers,
              fmt::format("{}: cannot read the source: {}", what, Esc(source.error().message())));
      return;
    }
    bool same;
    if (held.encoding == kRawEncoding) {
      same = held.payload == *source;
    } else if (held.encoding.starts_with("AXM")) {
      // A rebuilt MIDI file is not the source byte for byte; the payload is what the source
      // encodes to.
      const std::optional<Bytes> encoded = EncodeLike(file.name, *source, held.encoding);
      same = encoded && *encoded == held.payload;
    } else {
      same = held.restored && held.restored->ok() && **held.restored == *source;
    }
    if (!same) Differs(what, path);
  }

  void CheckBundle() {
    const ZipEntry* entry = unit_.entries.front().second;
    LoadSourceFiles();
    CheckedEntrySource in(zip_, *entry, stop_);
    BundleReader bundle(in);
    const std::string where = Esc(entry->name);
    const auto failed = [&](const Error& e) {
      if (in.stopped()) {
        stopped_ = true;
      } else {
        Problem(KindOf(e), BundleErrorText(entry->name, in, e));
      }
    };
    for (;;) {
      auto next = bundle.Next();
      if (!next.ok()) return failed(next.error());
      if (!next->has_value()) break;
      const BundleEntry& file = **next;
      ++result_.files;
      const std::string what = fmt::format("{}: {}", where, Esc(file.name));
      const SongFileSource* source = nullptr;
      if (source_ != nullptr && (source = TakeSourceFile(file.name)) == nullptr) {
        Unmatched(where, file.name);
      }
      if (IsPrepackTarget(file.name) && !HeldWhole(file)) {
        Problem(Kind::kDamaged,
                fmt::format("{}: payload of {} bytes is too large to decode", what, file.size));
        continue;
      }
      if (HeldWhole(file)) {
        auto held = ReadHeldPayload(file, bundle);
        if (!held.ok()) return failed(held.error());
        if (held->restored && !held->restored->ok()) {
          Problem(Kind::kDamaged,
                  fmt::format("{}: {}", what, Esc(held->restored->error().message())));
        }
        if (source != nullptr) CompareHeld(file, *held, source->path, what);
      } else if (source != nullptr) {
        if (Status s = CompareStream(bundle, source->path, what); !s.ok()) return failed(s.error());
      } else {
        for (;;) {
          auto n = bundle.Read(buffers_.part);
          if (!n.ok()) return failed(n.error());
          if (*n == 0) break;
        }
      }
    }
    if (source_ != nullptr) ReportUntakenSourceFiles(where);
  }

  void CheckRawFiles() {
    LoadSourceFiles();
    const std::string where = fmt::format("songs/{}", Esc(unit_.stem));
    for (const auto& [key, entry] : unit_.entries) {
      ++result_.files;
      CheckedEntrySource in(zip_, *entry, stop_);
      const SongFileSource* source = nullptr;
      if (source_ != nullptr && (source = TakeSourceFile(key)) == nullptr) Unmatched(where, key);
      const Status s =
          source != nullptr ? CompareStream(in, source->path, Esc(entry->name)) : DrainAll(in);
      if (!s.ok()) {
        if (in.stopped()) {
          stopped_ = true;
          return;
        }
        Problem(KindOf(s.error()), s.error().message());
      }
    }
    if (source_ != nullptr) ReportUntakenSourceFiles(where);
  }

  const ZipReader& zip_;
  const std::string& part_file_;
  const SongUnit& unit_;
  const SongMetadata* source_;
  std::stop_token stop_;
  WorkerBuffers& buffers_;
  std::vector<std::pair<std::string, const SongFileSource*>> source_files_;
  std::vector<char> taken_;
  UnitResult result_;
  bool stopped_ = false;
};

// ---------------------------------------------------------------------------------------------
// The verification run.

class Verifier {
 public:
  explicit Verifier(const VerifyOptions& options)
      : options_(options), threads_(options.threads > 0 ? options.threads : LogicalProcessors()) {}

  VerifyReport Run(const std::vector<std::string>& part_paths) {
    if (!options_.source_dir.empty()) {
      auto tree = LoadSourceTree(options_.source_dir, threads_, options_.stop);
      if (tree.ok()) {
        source_.emplace(std::move(tree).value());
        report_.source_songs = static_cast<int64_t>(source_->songs.size());
      } else {
        report_.source_error = tree.error().message();
      }
    }
    std::vector<int64_t> sizes;  // of the part files, as progress counts them
    for (const std::string& path : part_paths) {
      const Result<FileInfo> st = StatPath(path);
      sizes.push_back(st.ok() ? st->size : 0);
      progress_.bytes_total += sizes.back();
    }
    for (size_t i = 0; i < part_paths.size(); ++i) {
      if (options_.stop.stop_requested()) break;
      const int64_t bytes_before = progress_.bytes;
      VerifyPart(part_paths[i]);
      std::lock_guard lock(emit_mu_);
      progress_.bytes = bytes_before + sizes[i];
      Progressed();
    }
    if (options_.stop.stop_requested()) {
      report_.stopped = true;
      return report_;
    }
    if (source_) {
      for (size_t i = 0; i < source_->songs.size(); ++i) {
        if (source_->held[i]) continue;
        Emit({Kind::kMissing, "", "not in any part: " + Esc(SongOrigin(source_->songs[i]))});
      }
    }
    return report_;
  }

 private:
  void Emit(const VerifyProblem& problem) {
    std::lock_guard lock(emit_mu_);
    EmitLocked(problem);
  }
  void EmitLocked(const VerifyProblem& problem) {
    switch (problem.kind) {
      case Kind::kDamaged:
        ++report_.damaged;
        break;
      case Kind::kDiffers:
        ++report_.differs;
        break;
      case Kind::kMissing:
        ++report_.missing;
        break;
      case Kind::kFailed:
        ++report_.failed;
        break;
    }
    if (options_.on_problem) options_.on_problem(problem);
  }

  // With emit_mu_ held.
  void Progressed() {
    if (options_.on_progress) options_.on_progress(progress_);
  }

  void Damaged(const std::string& part_file, const std::string& text) {
    Emit({Kind::kDamaged, part_file, fmt::format("{}: {}", part_file, text)});
  }

  void VerifyPart(const std::string& path) {
    ++report_.parts;
    const std::string part_file = FileNameOf(path);
    auto zip = ZipReader::OpenFile(path);
    if (!zip.ok()) {
      return Emit({KindOf(zip.error()), part_file,
                   fmt::format("{}: {}", part_file, Esc(zip.error().message()))});
    }
    report_.bytes += static_cast<int64_t>(zip->source().size());
    for (const Error& e : zip->problems()) {
      Emit({KindOf(e), part_file, fmt::format("{}: {}", part_file, e.message())});
    }
    auto catalogue = ReadPartCatalogue(*zip, options_.stop);
    if (!catalogue.ok()) {
      const Error& e = catalogue.error();
      if (e.Is(kErrTracksReadStopped)) return;  // Run() sees the stop request
      Emit({KindOf(e), part_file, fmt::format("{}: {}", part_file, Esc(e.message()))});
    }
    const PartLayout layout =
        ResolveLayout(*zip, catalogue.ok() ? &*catalogue : nullptr, part_file);
    for (const std::string& p : layout.problems) Damaged(part_file, p);

    // Each row's source song, matched in row order before the rows are checked in parallel.
    std::vector<const SongMetadata*> sources(layout.units.size(), nullptr);
    for (size_t i = 0; i < layout.units.size(); ++i) {
      const SongUnit& unit = layout.units[i];
      if (unit.row == nullptr) continue;
      ++report_.songs;
      if (!source_) continue;
      const std::string stem = unit.stem.empty() ? unit.row->record.code : unit.stem;
      if (const std::optional<size_t> match = MatchSourceSong(*source_, stem)) {
        source_->held[*match] = 1;
        sources[i] = &source_->songs[*match];
      } else {
        Emit({Kind::kDiffers, part_file,
              fmt::format("{}: {}: no song of the source has this name", part_file,
                          RowName(*unit.row))});
      }
    }
    CheckUnits(*zip, part_file, layout.units, sources);
    // Last: what is wrong inside the part shows first.
    if (!layout.renamed.empty()) Damaged(part_file, layout.renamed);
  }

  // Checks the units on up to threads_ threads and reports their problems in unit order, each
  // unit's as soon as those before it are reported.
  void CheckUnits(const ZipReader& zip, const std::string& part_file,
                  const std::vector<SongUnit>& units,
                  const std::vector<const SongMetadata*>& sources) {
    std::vector<std::optional<UnitResult>> done(units.size());
    size_t next_report = 0;  // guarded by emit_mu_
    std::atomic<size_t> next{0};
    std::atomic<bool> stopped{false};
    const auto work = [&] {
      WorkerBuffers buffers;
      for (size_t i; (i = next.fetch_add(1)) < units.size();) {
        if (options_.stop.stop_requested()) {
          stopped = true;
          return;
        }
        UnitChecker checker(zip, part_file, units[i], sources[i], options_.stop, buffers);
        UnitResult result = checker.Run();
        if (checker.stopped()) {
          stopped = true;
          return;
        }
        std::lock_guard lock(emit_mu_);
        if (units[i].row != nullptr) ++progress_.songs;
        for (const auto& [key, entry] : units[i].entries) {
          progress_.bytes += static_cast<int64_t>(entry->compressed_size);
        }
        Progressed();
        done[i] = std::move(result);
        for (; next_report < units.size() && done[next_report]; ++next_report) {
          report_.files += done[next_report]->files;
          for (const VerifyProblem& p : done[next_report]->problems) EmitLocked(p);
          done[next_report].reset();
        }
      }
    };
    const int workers = static_cast<int>(std::min<size_t>(threads_, units.size()));
    {
      std::vector<std::jthread> pool = StartThreads(workers - 1, work);
      work();
    }
    if (stopped) report_.stopped = true;
  }

  const VerifyOptions& options_;
  const int threads_;
  std::optional<SourceTree> source_;
  std::mutex emit_mu_;  // serialises on_problem and on_progress, guards report_ and progress_
  VerifyReport report_;
  VerifyProgress progress_;
};

// ---------------------------------------------------------------------------------------------
// Listing.

void ListBundle(const ZipReader& zip, const SongUnit& unit, PartSongListing& song,
                PartListing& listing, std::stop_token stop) {
  std::vector<std::string>& problems = listing.problems;
  const ZipEntry& entry = *unit.entries.front().second;
  CheckedEntrySource in(zip, entry, std::move(stop));
  BundleReader bundle(in);
  // Damage is one of the listing's problems; a stop or this machine's failure ends the listing.
  const auto failed = [&](const Error& e) {
    if (in.stopped()) {
      listing.stopped = true;
    } else if (IsLocalFailure(e)) {
      listing.failure = BundleErrorText(entry.name, in, e);
    } else {
      problems.push_back(BundleErrorText(entry.name, in, e));
    }
  };
  for (;;) {
    auto next = bundle.Next();
    if (!next.ok()) return failed(next.error());
    if (!next->has_value()) return;
    const BundleEntry& file = **next;
    PartFileListing listed{file.name, file.size, file.size, std::string(kRawEncoding)};
    if (HeldWhole(file)) {
      auto held = ReadHeldPayload(file, bundle);
      if (!held.ok()) return failed(held.error());
      listed.encoding = std::string(held->encoding);
      if (held->restored) {
        if (held->restored->ok()) {
          listed.restored_size = (*held->restored)->size();
        } else {
          listed.restored_size.reset();
          problems.push_back(fmt::format("{}: {}: {}", Esc(entry.name), Esc(file.name),
                                         held->restored->error().message()));
        }
      }
    } else if (IsPrepackTarget(file.name)) {
      listed.restored_size.reset();
    }
    song.files.push_back(std::move(listed));
  }
}

}  // namespace

Result<PartListing> ListPart(const std::string& part_path, std::stop_token stop,
                             const std::function<bool(const SongRecord&)>& wanted) {
  auto zip = ZipReader::OpenFile(part_path);
  if (!zip.ok()) return zip.error();
  PartListing listing;
  listing.part_file = FileNameOf(part_path);
  for (const Error& e : zip->problems()) listing.problems.push_back(e.message());
  auto catalogue = ReadPartCatalogue(*zip, stop);
  if (!catalogue.ok()) {
    const Error& e = catalogue.error();
    if (e.Is(kErrTracksReadStopped)) {
      listing.stopped = true;
    } else if (IsLocalFailure(e)) {
      listing.failure = Esc(e.message());
    } else {
      listing.problems.push_back(Esc(e.message()));
    }
    return listing;
  }
  PartLayout layout = ResolveLayout(*zip, &*catalogue, listing.part_file);
  for (std::string& p : layout.problems) listing.problems.push_back(std::move(p));
  if (!layout.renamed.empty()) listing.problems.push_back(layout.renamed);
  for (const SongUnit& unit : layout.units) {
    if (listing.stopped || !listing.failure.empty()) break;
    if (stop.stop_requested()) {
      listing.stopped = true;
      break;
    }
    if (unit.row == nullptr || (wanted && !wanted(unit.row->record))) continue;
    const SongRecord& r = unit.row->record;
    PartSongListing song{unit.row->id, unit.stem, unit.bundle, r.code, r.title,
                         r.artist,     r.type,    r.sub_type,  {}};
    if (unit.bundle && !unit.entries.empty()) {
      ListBundle(*zip, unit, song, listing, stop);
    } else {
      for (const auto& [key, entry] : unit.entries) {
        song.files.push_back({key, entry->size, entry->size, std::string(kRawEncoding)});
      }
    }
    listing.songs.push_back(std::move(song));
  }
  return listing;
}

VerifyReport VerifyParts(const std::vector<std::string>& part_paths, const VerifyOptions& options) {
  return Verifier(options).Run(part_paths);
}

std::string VerifyReport::ProblemCounts() const {
  std::vector<std::string> found;
  if (damaged > 0) found.push_back(fmt::format("{} problem(s) in the parts", damaged));
  if (differs > 0) found.push_back(fmt::format("{} file(s) differing from the source", differs));
  if (missing > 0) found.push_back(fmt::format("{} source song(s) in no part", missing));
  if (failed > 0) found.push_back(fmt::format("{} failure(s) to read", failed));
  if (!source_error.empty()) found.push_back("the source could not be read: " + source_error);
  return fmt::format("{}", fmt::join(found, ", "));
}

}  // namespace marlin
