/*
 * Checks that what the packer writes can be recovered through the catalogue reader, and that
 * broken input yields the exact error texts. The round trip goes from source songs through packed
 * parts to catalogue rows, from each row's references to ZIP entries, and from those to file bytes
 * compared with the sources. The error cases use small hand-made archives and one packed part with
 * a changed bit. Reference parsing is tested on strings alone, without an archive.
 */
#include "reader/part_catalogue.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "database/tracks_db.h"
#include "packer/zip_writer.h"
#include "reader/bundle_reader.h"
#include "reader/testing_parts.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using ::marlin::testing::B;
using ::marlin::testing::BundledPayload;
using ::marlin::testing::MakeSong;
using ::marlin::testing::NoiseBytes;
using ::marlin::testing::PackTestParts;
using ::marlin::testing::TestFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Both helpers write below the test's own root(), so the returned songs and archive paths are
// usable only while that directory exists.
class PartCatalogueTest : public ::marlin::testing::TempDirTest {
 protected:
  // Songs of every kind a part holds: a MIDI song of three files, an audio song, a song whose
  // names need pax headers and the UTF-8 flag, and an empty file.
  std::vector<SongMetadata> Songs() {
    std::vector<SongMetadata> songs;
    const Bytes midi = {'M', 'T', 'h', 'd', 0,   0, 0, 6, 0, 0, 0,    1,    0,
                        96,  'M', 'T', 'r', 'k', 0, 0, 0, 4, 0, 0xFF, 0x2F, 0};
    // The title and the .cur file differ from song to song (40 to 43 bytes, each filled with the
    // song's index), so content read back under the wrong code does not match. The .mid bytes are
    // the same in all four.
    for (int i = 0; i < 4; ++i) {
      const std::string code = fmt::format("ncn{}", i);
      songs.push_back(MakeSong(root(), code,
                               {{code + ".mid", midi},
                                {code + ".lyr", B(fmt::format("Title {}\r\nArtist\r\n", i))},
                                {code + ".cur", Bytes(40 + i, static_cast<uint8_t>(i))}},
                               "NCN"));
    }
    songs.push_back(MakeSong(root(), "audio", {{"audio.mp3", NoiseBytes(30000, 3)}}, "MP3"));
    songs.push_back(MakeSong(root(), "เพลงไทย",
                             {{"เพลงไทย.mp3", NoiseBytes(2000, 4)}, {"ว่าง.txt", {}}}, "MP3"));
    return songs;
  }

  // Writes an archive of `entries` (name, bytes; names ending in ".db" deflated) with our writer.
  std::string WriteZip(const std::vector<std::pair<std::string, Bytes>>& entries) {
    // Every call uses this one path, so a test has to finish with one archive before it asks for
    // the next.
    const std::string path = root() + "/hand.zip";
    const ScopedFd fd = ::marlin::testing::CreateTestFile(path);
    ZipWriter zw(fd.get());
    for (const auto& [name, data] : entries) {
      const Status s = name.ends_with(".db") ? WriteDeflatedZipEntry(zw, name, data)
                                             : WriteStoredZipEntry(zw, name, data);
      // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void
      // and this one returns the path.
      EXPECT_TRUE(s.ok());
    }
    EXPECT_TRUE(zw.Close().ok());
    return path;
  }
};

// Songs packed into several parts at levels 0, 1 and 9 come back whole from the parts alone: each
// part's catalogue has one row per song of the part, with the song's texts; every reference of a
// row names exactly one entry of its own part and every entry but the database is named once;
// each raw file and each bundled file (read straight out of its ZIP entry) holds the bytes the
// writer put in.
TEST_F(PartCatalogueTest, PartsReadBackWhole) {
  const std::vector<SongMetadata> songs = Songs();
  // Holds pointers into `songs`, which stays unchanged for the whole test.
  std::map<std::string, const SongMetadata*> by_code;
  for (const SongMetadata& s : songs) by_code[s.code] = &s;

  for (const int level : {0, 1, 9}) {
    SCOPED_TRACE(fmt::format("level {}", level));
    auto parts = PackTestParts(songs, root() + fmt::format("/out{}", level), level, 20000);
    ASSERT_TRUE(parts.ok()) << parts.error().message();
    // With a single part, the checks that a row refers to its own part and that no song appears in
    // two parts would prove little.
    ASSERT_GE(parts->size(), 2u);
    // Spans all parts of one level. Codes are rejected if unknown or repeated, so a final size
    // equal to songs.size() means that each song was found exactly once.
    std::set<std::string> seen;
    for (const std::string& part : *parts) {
      const std::string part_file = std::filesystem::path(part).filename().string();
      auto zip = ZipReader::OpenFile(part);
      ASSERT_TRUE(zip.ok()) << zip.error().message();
      EXPECT_THAT(zip->problems(), IsEmpty());
      auto catalogue = ReadPartCatalogue(*zip);
      ASSERT_TRUE(catalogue.ok()) << catalogue.error().message();
      // Cutting four characters removes ".zip": for part_1_17.zip the database entry has to be
      // part_1_17.db.
      EXPECT_EQ(catalogue->database_entry, part_file.substr(0, part_file.size() - 4) + ".db");
      std::set<std::string> named;
      for (const TracksRow& row : catalogue->rows) {
        const SongRecord& r = row.record;
        ASSERT_TRUE(by_code.contains(r.code)) << r.code;
        const SongMetadata& song = *by_code[r.code];
        EXPECT_TRUE(seen.insert(r.code).second) << r.code << " in two parts";
        EXPECT_EQ(r.mode, kImportMode);
        EXPECT_EQ(r.title, song.title);
        EXPECT_EQ(r.artist, song.artist);
        EXPECT_EQ(r.type, song.type);
        // Level 0 stores a song's files raw, with one reference for each file and the song's own
        // subtype. The other levels store one bundle, so the row has a single reference and the
        // subtype NKM.
        EXPECT_EQ(r.sub_type, level == 0 ? song.sub_type : "NKM");
        EXPECT_EQ(r.paths.size(), level == 0 ? song.files.size() : 1u);

        // The song's files as the part holds them, by name.
        std::map<std::string, Bytes> files;
        for (const std::string& path : r.paths) {
          auto ref = ParsePartReference(path);
          ASSERT_TRUE(ref.ok()) << ref.error().message();
          EXPECT_EQ(ref->part_file, part_file);
          // No name in these songs holds a "|", so each reference has just one reading.
          ASSERT_EQ(ref->entries.size(), 1u) << path;
          const ZipEntry* entry = zip->Find(ref->entries[0]);
          ASSERT_NE(entry, nullptr) << ref->entries[0];
          named.insert(entry->name);
          ZipEntryReader in(*zip, *entry);
          if (level == 0) {
            auto data = ReadAllBounded(in, 1 << 20);
            ASSERT_TRUE(data.ok()) << data.error().message();
            // Keeps what follows the last slash, so songs/abc123/abc123.mid is filed under
            // abc123.mid, the form that SongFileSource names and bundle entries are compared in.
            files[entry->name.substr(entry->name.rfind('/') + 1)] = *data;
            continue;
          }
          // A bundle is read as a stream directly from its ZIP entry. The callback takes each
          // payload to its end, and an error it returns is expected to surface in `s`.
          Status s = ReadBundle(in, [&](const BundleEntry& e, ByteSource& payload) -> Status {
            auto data = ReadAllBounded(payload, 1 << 20);
            if (!data.ok()) return data.error();
            files[e.name] = std::move(data).value();
            return OkStatus();
          });
          ASSERT_TRUE(s.ok()) << s.error().message();
        }
        // Has to come before the loop: files[f.name] inserts an empty value for a missing name, so
        // at level 0 a lost empty file would otherwise compare equal to its source.
        ASSERT_EQ(files.size(), song.files.size()) << r.code;
        for (const SongFileSource& f : song.files) {
          auto source = ReadFileBytes(f.path);
          ASSERT_TRUE(source.ok());
          // Bundles do not necessarily hold the source bytes as they are, so BundledPayload
          // supplies the expected form for the levels above 0.
          const Bytes want = level == 0 ? *source : BundledPayload(f.name, *source);
          EXPECT_EQ(files[f.name], want) << r.code << " " << f.name;
        }
      }
      std::set<std::string> entries;
      for (const ZipEntry& e : zip->entries()) {
        if (e.name != catalogue->database_entry) entries.insert(e.name);
      }
      // Equality works in both directions: an entry that no row refers to fails here just as a
      // reference to the database entry would.
      EXPECT_EQ(named, entries) << part_file;
    }
    EXPECT_EQ(seen.size(), songs.size());
  }
}

TEST_F(PartCatalogueTest, Errors) {
  // Reduces an attempt to one string. The "open: " prefix keeps a failure to open the archive from
  // passing as a catalogue error, and "ok" makes an unexpected success show up in the comparison.
  auto message = [&](const std::string& path) {
    auto zip = ZipReader::OpenFile(path);
    if (!zip.ok()) return "open: " + zip.error().message();
    auto catalogue = ReadPartCatalogue(*zip);
    return catalogue.ok() ? std::string("ok") : catalogue.error().message();
  };
  EXPECT_EQ(message(WriteZip({{"songs/a.nkm", B("x")}})), "part has no readable tracks database");
  // Neither entry is a real database, yet the count is what gets reported, since candidates are
  // counted before any of them is read.
  EXPECT_EQ(message(WriteZip({{"a.db", B("x")}, {"b.db", B("y")}})),
            "part has more than one tracks database");
  // These bytes extract without error, so the failure comes from ReadTracksDatabase and lacks the
  // "failed to extract" prefix.
  EXPECT_EQ(message(WriteZip({{"part_1_5.db", Bytes(4096, 'x')}})),
            "tracks database is damaged: file is not a database");

  // A catalogue with far more rows than the part has other entries: 19 rows beside one bundle.
  const std::string db = root() + "/many.db";
  ASSERT_TRUE(CreateTracksDatabase(db, std::vector<SongRecord>(19, SongRecord{})).ok());
  auto db_bytes = ReadFileBytes(db);
  ASSERT_TRUE(db_bytes.ok());
  // The archive has two entries and no problems, which leaves one besides the database. The limit
  // is 2 * 1 + 16 = 18, so 19 is the smallest row count that is refused.
  EXPECT_EQ(message(WriteZip({{"part_1_5.db", *db_bytes}, {"songs/a.nkm", B("x")}})),
            "tracks database has 19 rows, more than its part can hold (18)");

  // A flipped byte in a real part's database entry.
  auto parts = PackTestParts({Songs()[4]}, root() + "/out", 1);
  ASSERT_TRUE(parts.ok());
  // The part holds just the audio song, index 4 in Songs(). Its bytes are changed in memory and
  // then written back over the same file.
  auto bytes = ReadFileBytes(parts->front());
  ASSERT_TRUE(bytes.ok());
  {
    auto zip = ZipReader::OpenFile(parts->front());
    ASSERT_TRUE(zip.ok());
    // The middle of the compressed data is hit, which leaves the ZIP headers intact: the archive
    // still opens and the damage shows only during extraction. The inner scope closes the reader
    // before the file is rewritten.
    const ZipEntry& db = zip->entries()[0];
    (*bytes)[db.data_offset + db.compressed_size / 2] ^= 0x04;
  }
  ASSERT_TRUE(WriteFileBytes(parts->front(), *bytes).ok());
  // Only the beginning is compared, as the rest consists of the remaining entry name and the
  // entry's own error.
  EXPECT_THAT(message(parts->front()),
              StartsWith("failed to extract tracks database: entry \"part_1_"));
}

TEST_F(PartCatalogueTest, PartReferences) {
  struct Case {
    const char* path;
    const char* part_file;
    std::vector<std::string> entries;
  };
  // The order of `entries` counts, because vectors are compared element by element. The bundle
  // reading comes first if the name ends in .nkm, followed by one split for each "|" from left to
  // right. For a|b|a|b.mid the bars are at 1, 3 and 5, giving the folders a, a|b and a|b|a.
  const Case good[] = {
      {"import/parts/part_2_17.zip|songs/abc123.nkm", "part_2_17.zip", {"songs/abc123.nkm"}},
      {"import/parts/part_2_17.zip|songs/abc|abc.mid", "part_2_17.zip", {"songs/abc/abc.mid"}},
      {"import/parts/part_1_1.zip|songs/เพลง|เพลง.lyr", "part_1_1.zip", {"songs/เพลง/เพลง.lyr"}},
      // A "|" in a name leaves the split open: every reading is offered.
      {"import/parts/p.zip|songs/a|b|a|b.mid",
       "p.zip",
       {"songs/a/b|a|b.mid", "songs/a|b/a|b.mid", "songs/a|b|a/b.mid"}},
      {"import/parts/p.zip|songs/a|b.nkm", "p.zip", {"songs/a|b.nkm", "songs/a/b.nkm"}},
  };
  for (const Case& c : good) {
    auto ref = ParsePartReference(c.path);
    ASSERT_TRUE(ref.ok()) << c.path << ": " << ref.error().message();
    EXPECT_EQ(ref->part_file, c.part_file);
    EXPECT_EQ(ref->entries, c.entries) << c.path;
  }
  // Each string breaks a different rule or the same rule in a different place. For example,
  // songs/.nkm has the right ending but nothing before it, as its four characters fail the size()
  // > 4 test, and songs/abc.mid has neither the bundle ending nor a second "|".
  for (const char* bad : {
           "songs/abc.nkm",
           "import/parts/part_1_1.zip",
           "import/parts/part_1_1.zip|abc.nkm",
           "import/parts/part_1_1.tar|songs/abc.nkm",
           "import/parts/sub/part_1_1.zip|songs/abc.nkm",
           "import/parts/part_1_1.zip|songs/.nkm",
           "import/parts/part_1_1.zip|songs/abc.mid",
           "import/parts/part_1_1.zip|songs/abc|",
           "import/parts/part_1_1.zip|songs/|abc.mid",
           "import/parts/part_1_1.zip|songs/..|abc.mid",
           "import/parts/part_1_1.zip|songs/abc|../abc.mid",
           "import/parts/part_1_1.zip|songs/a/b.nkm",
       }) {
    auto ref = ParsePartReference(bad);
    ASSERT_FALSE(ref.ok()) << bad;
    // The message has to repeat the whole input, not just the element that was rejected.
    EXPECT_EQ(ref.error().message(), std::string("not a part reference: ") + bad);
  }
}

}  // namespace
}  // namespace marlin
