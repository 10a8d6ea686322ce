#include "reader/part_extract.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "base/byte_sink.h"
#include "platform/files.h"
#include "packer/bundle.h"
#include "packer/tar_writer.h"
#include "packer/zip_writer.h"
#include "prepack/prepack.h"
#include "reader/bundle_reader.h"
#include "reader/testing_parts.h"
#include "reader/zip_reader.h"
#include "tests/midi_test_files.h"
#include "tests/system_cases.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

namespace fs = std::filesystem;
using ::marlin::testing::B;
using ::marlin::testing::BundledPayload;
using ::marlin::testing::MakeSong;
using ::marlin::testing::NoiseBytes;
using ::marlin::testing::PackTestParts;
using ::marlin::testing::TestFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// A MIDI file long enough for a MIDI transform to beat the raw bytes.
Bytes LongMidi() {
  Bytes track;
  for (int i = 0; i < 200; ++i) {
    const auto note = static_cast<uint8_t>(48 + i % 24);
    Append(track, Bytes{0x00, 0x90, note, 100, 0x30, 0x80, note, 0});
  }
  Append(track, Bytes{0x00, 0xFF, 0x2F, 0x00});
  return axm_test::Smf({track});
}

Bytes Lyrics() {
  std::string text = "Song title\r\nSinger\r\nC\r\n";
  for (int i = 0; i < 40; ++i) text += fmt::format("la la line {}\r\nchorus again\r\n", i % 5);
  return B(text);
}

Bytes Cursor() {
  Bytes cursor;
  for (uint32_t v = 200; v < 20000; v += 24 + v % 7) PutLE16(cursor, static_cast<uint16_t>(v));
  Append(cursor, AsBytes("\xFF\xFF"));
  return cursor;
}

// What one extraction gave: the report and everything passed to the callbacks.
struct Extraction {
  ExtractReport report;
  std::vector<std::string> problems;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, int64_t>> songs;
};

class PartExtractTest : public ::marlin::testing::TempDirTest {
 protected:
  // Three songs: an NCN song whose MIDI, lyrics and cursor payloads are all transformed, an audio
  // song with a large file, and a song with a Thai name whose files are not prepack targets.
  std::vector<SongMetadata> Songs() {
    return {
        MakeSong(root(), "alpha",
                 {{"alpha.mid", LongMidi()}, {"alpha.lyr", Lyrics()}, {"alpha.cur", Cursor()}},
                 "NCN"),
        MakeSong(root(), "beta", {{"beta.mp3", NoiseBytes(300000, 1)}, {"beta.txt", B("notes")}},
                 "MP3"),
        MakeSong(root(), "เพลง", {{"เพลง.midi", LongMidi()}, {"empty.txt", {}}}, "MP3"),
    };
  }

  // Packs `songs` into one part at `level` and returns its path.
  std::string Pack(const std::vector<SongMetadata>& songs, int level) {
    auto parts = PackTestParts(songs, root() + fmt::format("/parts{}", ++packs_), level);
    EXPECT_TRUE(parts.ok()) << parts.error().message();
    if (!parts.ok() || parts->size() != 1) {
      ADD_FAILURE() << "expected one part";
      return "";
    }
    return parts->front();
  }

  Extraction Extract(const std::string& part, const std::string& out, bool force = false,
                     std::stop_token stop = {}, std::function<void()> on_problem = nullptr,
                     int threads = 1) {
    Extraction x;
    ExtractOptions options;
    options.force = force;
    options.threads = threads;
    options.stop = stop;
    options.on_problem = [&](const std::string& line) {
      x.problems.push_back(line);
      if (on_problem) on_problem();
    };
    options.on_notice = [&](const std::string& line) { x.notices.push_back(line); };
    options.on_song = [&](const std::string& stem, int64_t files) {
      x.songs.emplace_back(stem, files);
    };
    x.report = ExtractPart(part, out, options);
    EXPECT_EQ(x.report.problems, static_cast<int64_t>(x.problems.size()));
    return x;
  }

  // Everything below `dir`, by relative path: a file's bytes, "<folder>" for a folder, "-> target"
  // for a symbolic link (never followed).
  static std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> tree;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ToFsPath(dir), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string rel = FromFsPath(it->path().lexically_relative(ToFsPath(dir)));
      if (it->is_symlink()) {
        tree[rel] = "-> " + FromFsPath(fs::read_symlink(it->path()));
      } else if (it->is_directory()) {
        tree[rel] = "<folder>";
      } else {
        auto bytes = ReadFileBytes(FromFsPath(it->path()));
        tree[rel] = bytes.ok() ? std::string(AsChars(*bytes)) : "<unreadable>";
      }
    }
    return tree;
  }

  // The tree an extraction of all of `songs` gives: every file with its source bytes.
  static std::map<std::string, std::string> SourceTree(const std::vector<SongMetadata>& songs) {
    std::map<std::string, std::string> tree;
    for (const SongMetadata& song : songs) {
      tree[song.code] = "<folder>";
      for (const SongFileSource& f : song.files) {
        tree[song.code + "/" + f.name] = std::string(AsChars(*ReadFileBytes(f.path)));
      }
    }
    return tree;
  }

  // The time each bundled file of `part` records, by "<stem>/<name>".
  static std::map<std::string, int64_t> BundleTimes(const std::string& part) {
    std::map<std::string, int64_t> times;
    auto zip = ZipReader::OpenFile(part);
    EXPECT_TRUE(zip.ok()) << zip.error().message();
    if (!zip.ok()) return times;
    for (const ZipEntry& e : zip->entries()) {
      if (!e.name.ends_with(".nkm")) continue;
      const std::string stem = e.name.substr(6, e.name.size() - 10);  // songs/<stem>.nkm
      ZipEntryReader in(*zip, e);
      const Status s = ReadBundle(in, [&](const BundleEntry& f, ByteSource&) {
        times[stem + "/" + f.name] = f.mtime;
        return OkStatus();
      });
      EXPECT_TRUE(s.ok()) << s.error().message();
    }
    return times;
  }

  // A part of the one song `stem` whose bundle holds `files` in this order, names repeated as
  // they come, and no catalogue (extraction does not read it).
  std::string HandMadePart(const std::string& stem, const std::vector<TestFile>& files) {
    BytesSink bundle;
    const Status made = CompressTarWithNkm(bundle, 1, [&](TarWriter& tar) -> Status {
      for (const TestFile& f : files) {
        if (Status s = tar.WriteHeader(f.name, static_cast<int64_t>(f.data.size()), 1700000000);
            !s.ok()) {
          return s;
        }
        if (Status s = tar.Write(f.data); !s.ok()) return s;
      }
      return OkStatus();
    });
    EXPECT_TRUE(made.ok()) << made.error().message();
    const std::string path = root() + fmt::format("/hand{}.zip", ++packs_);
    const ScopedFd fd = ::marlin::testing::CreateTestFile(path);
    ZipWriter zw(fd.get());
    EXPECT_TRUE(WriteStoredZipEntry(zw, "songs/" + stem + ".nkm", bundle.bytes()).ok());
    EXPECT_TRUE(zw.Close().ok());
    return path;
  }

  static bool HasTemporaryFile(const std::map<std::string, std::string>& tree) {
    for (const auto& [path, content] : tree) {
      if (path.find(".part-") != std::string::npos) return true;
    }
    return false;
  }

  int packs_ = 0;
};

// A level-0 and a level-1 part give back every song's original files: byte for byte, except that
// a transformed MIDI file is rebuilt, so it must encode to the very payload stored. Files get mode
// 0666 less the umask, and bundle files the time the bundle recorded.
TEST_F(PartExtractTest, RestoresTheOriginalFiles) {
  const std::vector<SongMetadata> songs = Songs();
  for (const std::string name : {"alpha.mid", "alpha.lyr", "alpha.cur"}) {
    const Bytes data = *ReadFileBytes(root() + "/src/alpha/" + name);
    ASSERT_NE(PayloadEncoding(name, BundledPayload(name, data)), kRawEncoding)
        << name << " should be stored transformed, so that decoding is tested";
  }
  const unsigned umask_now = ::marlin::testing::SetUmask(022);
  ::marlin::testing::SetUmask(umask_now);
  ::marlin::testing::WindowsLeftOut left_out;
  const bool check_modes = !left_out.Skip("file modes", "files have no permission bits");

  // One thread, and several taking the songs in turn.
  for (const auto& [level, threads] : {std::pair{0, 1}, {1, 1}, {0, 3}, {1, 3}}) {
    SCOPED_TRACE(fmt::format("level {}, {} threads", level, threads));
    const std::string part = Pack(songs, level);
    const std::string out = root() + fmt::format("/out{}-{}", level, threads);
    const std::map<std::string, int64_t> mtimes = BundleTimes(part);
    const Extraction x = Extract(part, out, false, {}, nullptr, threads);
    EXPECT_THAT(x.problems, IsEmpty());
    EXPECT_THAT(x.songs,
                UnorderedElementsAreArray(
                    {std::pair<std::string, int64_t>{"alpha", 3}, {"beta", 2}, {"เพลง", 2}}));
    EXPECT_EQ(x.report.songs, 3);
    EXPECT_EQ(x.report.files, 7);
    EXPECT_FALSE(x.report.stopped);

    std::map<std::string, std::string> got = Tree(out);
    std::map<std::string, std::string> want = SourceTree(songs);
    uint64_t bytes = 0;
    for (const auto& [path, content] : got) {
      if (content != "<folder>") bytes += content.size();
      const std::string full = out + "/" + path;
      const auto info = StatPath(full, /*follow_links=*/false);
      ASSERT_TRUE(info.ok()) << info.error().message();
      if (info->kind == FileKind::kRegular) {
        if (check_modes) {
          EXPECT_EQ(::marlin::testing::ModeOf(full), 0666 & ~umask_now) << path;
        }
        if (level == 1) {
          // Set from the bundle, so without a fraction of a second.
          EXPECT_EQ(info->mtime, mtimes.at(path)) << path;
          const auto since_epoch = fs::last_write_time(ToFsPath(full)).time_since_epoch();
          EXPECT_EQ(since_epoch % std::chrono::seconds(1), since_epoch.zero()) << path;
        }
      }
    }
    EXPECT_EQ(x.report.bytes, bytes);
    if (level == 1) {
      // The rebuilt MIDI file encodes to the payload the bundle holds.
      const std::string name = "alpha.mid";
      const Bytes stored = BundledPayload(name, B(want["alpha/" + name]));
      const Bytes rebuilt = B(got["alpha/" + name]);
      EXPECT_EQ(EncodeLike(name, rebuilt, PayloadEncoding(name, stored)), stored);
      got.erase("alpha/" + name);
      want.erase("alpha/" + name);
    }
    EXPECT_EQ(got, want);
  }
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

// An existing file is kept and reported without force, the song's other files are written all
// the same; with force every file is replaced by the part's.
TEST_F(PartExtractTest, KeepsExistingFilesUnlessForced) {
  const std::vector<SongMetadata> songs = Songs();
  const std::string part = Pack(songs, 1);
  const std::string out = root() + "/out";
  ASSERT_THAT(Extract(part, out).problems, IsEmpty());
  const auto extracted = Tree(out);

  ASSERT_TRUE(WriteFileBytes(out + "/alpha/alpha.lyr", B("mine")).ok());
  ASSERT_TRUE(fs::remove(out + "/alpha/alpha.cur"));
  fs::remove_all(out + "/beta");

  Extraction x = Extract(part, out);
  std::vector<std::string> want;
  for (const char* f : {"alpha/alpha.mid", "alpha/alpha.lyr", "เพลง/เพลง.midi", "เพลง/empty.txt"}) {
    want.push_back(std::string(f) + ": exists (use -force to overwrite)");
  }
  EXPECT_THAT(x.problems, UnorderedElementsAreArray(want));
  EXPECT_EQ(x.report.damaged, 0);  // files in the way are the output folder's problems
  EXPECT_EQ(x.report.files, 3);    // alpha.cur and beta's two files
  EXPECT_EQ(x.report.songs, 2);
  auto now = Tree(out);
  EXPECT_EQ(now["alpha/alpha.lyr"], "mine");
  now["alpha/alpha.lyr"] = extracted.at("alpha/alpha.lyr");
  EXPECT_EQ(now, extracted);

  x = Extract(part, out, /*force=*/true);
  EXPECT_THAT(x.problems, IsEmpty());
  EXPECT_EQ(x.report.files, 7);
  EXPECT_EQ(Tree(out), extracted);
}

// A symbolic link planted where a song folder or a file goes is refused, with or without force:
// nothing is written through it, the link stays as it is, and the song's other files are written.
TEST_F(PartExtractTest, DoesNotFollowPlantedLinks) {
  const std::string part = Pack(Songs(), 1);
  const std::string outside = root() + "/outside";
  const struct {
    const char* name;
    const char* plant;   // below the output folder
    const char* target;  // of the link, below `outside`; "" plants a folder instead
    const char* problem;
    int64_t files;
  } cases[] = {
      {"song folder is a link", "alpha", "", "alpha: is a symbolic link, not followed", 4},
      {"file is a link to a file", "alpha/alpha.lyr", "victim.txt",
       "alpha/alpha.lyr: is a symbolic link, not followed", 6},
      {"file is a dangling link", "alpha/alpha.cur", "new.txt",
       "alpha/alpha.cur: is a symbolic link, not followed", 6},
      {"file is a folder", "beta/beta.txt", nullptr, "beta/beta.txt: is not a regular file", 6},
  };
  ::marlin::testing::WindowsLeftOut left_out;
  for (const bool force : {false, true}) {
    for (const auto& c : cases) {
      // A target plants a link.
      if (c.target != nullptr && left_out.Skip(c.name, ::marlin::testing::kNoSymlinksReason)) {
        continue;
      }
      SCOPED_TRACE(fmt::format("{}, force {}", c.name, force));
      const std::string out = root() + "/out";
      fs::remove_all(out);
      fs::remove_all(outside);
      fs::create_directories(outside);
      ASSERT_TRUE(WriteFileBytes(outside + "/victim.txt", B("keep")).ok());
      const std::string plant = out + "/" + c.plant;
      fs::create_directories(fs::path(plant).parent_path());
      if (c.target == nullptr) {
        fs::create_directories(plant);
      } else {
        fs::create_symlink(outside + (*c.target != '\0' ? "/" : "") + c.target, plant);
      }
      const auto planted = Tree(out);

      const Extraction x = Extract(part, out, force);
      EXPECT_THAT(x.problems, ElementsAre(c.problem));
      EXPECT_EQ(x.report.damaged, 0);
      EXPECT_EQ(x.report.files, c.files);
      EXPECT_EQ(Tree(outside), (std::map<std::string, std::string>{{"victim.txt", "keep"}}));
      const auto tree = Tree(out);
      for (const auto& [path, content] : planted) EXPECT_EQ(tree.at(path), content) << path;
      EXPECT_FALSE(HasTemporaryFile(tree));
    }
  }
  MARLIN_SKIP_IF_LEFT_OUT(left_out);
}

// A flipped byte in a bundle, early in its data or in the last bytes of its .xz stream (found
// only after every file of the song was decoded): no file of that song under a final name, no
// temporary file, no folder made for it; the other songs are extracted whole.
TEST_F(PartExtractTest, DamagedBundleLeavesNothingOfItsSong) {
  const std::vector<SongMetadata> songs = Songs();
  const std::string good = Pack(songs, 1);
  const ZipEntry entry = *ZipReader::OpenFile(good)->Find("songs/beta.nkm");
  const Bytes part = *ReadFileBytes(good);
  std::map<std::string, std::string> want = SourceTree(songs);
  for (auto it = want.begin(); it != want.end();) {
    it = it->first.starts_with("beta") || it->first == "alpha/alpha.mid" ? want.erase(it) : ++it;
  }

  for (const uint64_t at : {entry.data_offset + 2000, entry.data_offset + entry.size - 10}) {
    SCOPED_TRACE(fmt::format("byte {} flipped", at - entry.data_offset));
    Bytes damaged = part;
    damaged[at] ^= 0x40;
    const std::string path = root() + "/damaged.zip";
    ASSERT_TRUE(WriteFileBytes(path, damaged).ok());
    const std::string out = root() + fmt::format("/out{}", at);

    const Extraction x = Extract(path, out);
    ASSERT_EQ(x.problems.size(), 1u);
    EXPECT_THAT(x.problems[0], StartsWith("beta: "));
    EXPECT_THAT(x.problems[0], ::testing::EndsWith("(no file of the song extracted)"));
    EXPECT_EQ(x.report.damaged, 1);
    EXPECT_EQ(x.report.songs, 2);
    EXPECT_EQ(x.report.files, 5);
    auto tree = Tree(out);
    EXPECT_FALSE(HasTemporaryFile(tree));
    EXPECT_EQ(tree.erase("alpha/alpha.mid"), 1u);
    EXPECT_EQ(tree, want);
  }
}

// At level 0 each file stands alone: a flipped byte in one raw file's entry leaves that file out
// (the entry's CRC-32 error is the problem) and writes the song's other file.
TEST_F(PartExtractTest, DamagedRawFileLeavesOnlyThatFileOut) {
  const std::vector<SongMetadata> songs = Songs();
  const std::string good = Pack(songs, 0);
  const ZipEntry entry = *ZipReader::OpenFile(good)->Find("songs/beta/beta.mp3");
  Bytes damaged = *ReadFileBytes(good);
  damaged[entry.data_offset + 5000] ^= 0x01;
  const std::string path = root() + "/damaged.zip";
  ASSERT_TRUE(WriteFileBytes(path, damaged).ok());
  const std::string out = root() + "/out";

  const Extraction x = Extract(path, out);
  ASSERT_EQ(x.problems.size(), 1u);
  EXPECT_THAT(x.problems[0], StartsWith("entry \"songs/beta/beta.mp3\": CRC-32 mismatch"));
  EXPECT_EQ(x.report.damaged, 1);
  std::map<std::string, std::string> want = SourceTree(songs);
  want.erase("beta/beta.mp3");
  EXPECT_EQ(Tree(out), want);
  EXPECT_EQ(x.report.files, 6);
  EXPECT_EQ(x.report.songs, 3);
}

// A stop requested in the middle of a bundle (here from the problem callback, after the song's
// first, large file went to its temporary name) or between songs leaves no temporary file and
// nothing of the song that was being extracted; what was finished stays.
TEST_F(PartExtractTest, StopLeavesNoTemporaryFiles) {
  const std::vector<SongMetadata> songs = Songs();
  {
    SCOPED_TRACE("in the middle of a bundle");
    const std::string part = Pack({songs[1]}, 1);
    const std::string out = root() + "/out1";
    ASSERT_TRUE(fs::create_directories(out + "/beta"));
    ASSERT_TRUE(WriteFileBytes(out + "/beta/beta.txt", B("mine")).ok());
    std::stop_source stop;
    const Extraction x = Extract(part, out, false, stop.get_token(), [&] { stop.request_stop(); });
    EXPECT_TRUE(x.report.stopped);
    EXPECT_THAT(x.problems, ElementsAre("beta/beta.txt: exists (use -force to overwrite)"));
    EXPECT_EQ(x.report.files, 0);
    EXPECT_THAT(x.songs, IsEmpty());
    EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{{"beta", "<folder>"},
                                                             {"beta/beta.txt", "mine"}}));
  }
  for (const int level : {0, 1}) {
    SCOPED_TRACE(fmt::format("between songs, level {}", level));
    const std::string part = Pack(songs, level);
    const std::string out = root() + fmt::format("/out-between{}", level);
    std::stop_source stop;
    ExtractOptions options;
    options.stop = stop.get_token();
    std::vector<std::string> done;
    options.on_song = [&](const std::string& stem, int64_t) {
      done.push_back(stem);
      stop.request_stop();
    };
    const ExtractReport report = ExtractPart(part, out, options);
    EXPECT_TRUE(report.stopped);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(report.songs, 1);
    const auto tree = Tree(out);
    EXPECT_FALSE(HasTemporaryFile(tree));
    for (const auto& [path, content] : tree) EXPECT_THAT(path, StartsWith(done[0])) << path;
  }
}

// A hand-made part with names that try to leave the output folder: the reader refuses the ".."
// elements, the extractor a song named ".." and entries outside the part layout; nothing is
// written outside the output folder and the good song is extracted.
TEST_F(PartExtractTest, NamesThatLeaveTheFolderWriteNothingOutside) {
  const std::string path = root() + "/hand.zip";
  {
    const ScopedFd fd = ::marlin::testing::CreateTestFile(path);
    ZipWriter zw(fd.get());
    for (const char* name :
         {"part_1_1.db", "songs/good/good.txt", "songs/../evil.txt", "songs/good/../../evil.txt",
          "songs/...nkm", "songs/a/b/evil.txt", "evil.txt", "songs/.nkm"}) {
      ASSERT_TRUE(WriteStoredZipEntry(zw, name, B("data")).ok()) << name;
    }
    ASSERT_TRUE(zw.Close().ok());
  }
  const std::string out = root() + "/deep/out";
  fs::create_directories(root() + "/deep");
  const Extraction x = Extract(path, out);
  EXPECT_THAT(
      x.problems,
      ElementsAre("entry \"songs/../evil.txt\": name has a \"..\" element",
                  "entry \"songs/good/../../evil.txt\": name has a \"..\" element",
                  "entry \"songs/...nkm\": song name \"..\" is not a single path element; skipped",
                  "entry \"songs/a/b/evil.txt\": not a song file of a part; skipped",
                  "entry \"evil.txt\": not a song file of a part; skipped",
                  "entry \"songs/.nkm\": song name \"\" is not a single path element; skipped"));
  EXPECT_EQ(Tree(root() + "/deep"),
            (std::map<std::string, std::string>{
                {"out", "<folder>"}, {"out/good", "<folder>"}, {"out/good/good.txt", "data"}}));
  EXPECT_EQ(x.report.files, 1);
}

// A payload that does not decode is reported and left out while the bundle's other files are
// written; of two files of one name in a bundle the later one wins, as in a level-0 part.
TEST_F(PartExtractTest, BadPayloadAndDuplicateNames) {
  Bytes fake = B("AXL1");
  Append(fake, NoiseBytes(64, 9));
  const SongMetadata song = MakeSong(root(), "odd",
                                     {{"odd.lyr", fake},
                                      {"Dup.txt", B("first")},
                                      {"dup.txt", B("second")},
                                      {"odd.mp3", NoiseBytes(1000, 2)}},
                                     "MP3");
  ASSERT_EQ(BundledPayload("odd.lyr", fake), fake) << "the lyrics must be stored unchanged";
  ASSERT_FALSE(RestoreFileBytes("odd.lyr", fake).ok());
  const std::string part = Pack({song}, 1);
  const std::string out = root() + "/out";

  const Extraction x = Extract(part, out);
  ASSERT_EQ(x.problems.size(), 1u);
  EXPECT_THAT(x.problems[0], StartsWith("odd/odd.lyr: "));
  EXPECT_EQ(x.report.damaged, 1);  // a payload that does not decode
  EXPECT_EQ(x.report.files, 2);
  EXPECT_EQ(Tree(out), (std::map<std::string, std::string>{
                           {"odd", "<folder>"},
                           {"odd/dup.txt", "second"},
                           {"odd/odd.mp3", std::string(AsChars(NoiseBytes(1000, 2)))}}));
}

// Names repeated in one bundle, next to each other or not, any number of times: each name is
// written once, with its last file; a later file that does not decode takes the earlier ones
// with it. Files that are not repeated are not disturbed.
TEST_F(PartExtractTest, RepeatedNamesInABundleKeepTheLastFile) {
  Bytes bad_lyrics = B("AXL1");
  Append(bad_lyrics, NoiseBytes(64, 9));
  const std::string part = HandMadePart("rep", {{"a.txt", B("a1")},
                                                {"b.txt", B("b1")},
                                                {"a.txt", B("a2")},
                                                {"c.lyr", B("plain lyrics")},
                                                {"a.txt", B("a3")},
                                                {"d.txt", B("d1")},
                                                {"b.txt", B("b2")},
                                                {"c.lyr", bad_lyrics}});
  const std::string out = root() + "/out";

  const Extraction x = Extract(part, out);
  ASSERT_EQ(x.problems.size(), 1u);
  EXPECT_THAT(x.problems[0], StartsWith("rep/c.lyr: "));
  EXPECT_EQ(x.report.files, 3);
  EXPECT_EQ(x.report.bytes, 6u);
  EXPECT_THAT(x.songs, ElementsAre(std::pair<std::string, int64_t>{"rep", 3}));
  EXPECT_EQ(
      Tree(out),
      (std::map<std::string, std::string>{
          {"rep", "<folder>"}, {"rep/a.txt", "a3"}, {"rep/b.txt", "b2"}, {"rep/d.txt", "d1"}}));
}

// What a killed extraction left in the folders of the part's songs under the extractor's own
// temporary names is removed by the next extraction, which says so once and goes on as usual.
// Anything else stays: names of another form, folders and links of that form, a leftover in a
// folder of no song of the part, and one behind a song folder that is a link.
TEST_F(PartExtractTest, RemovesLeftoversOfAKilledExtraction) {
  MARLIN_SKIP_ON_WINDOWS("the folder it is made of holds symbolic links, and "
                         << ::marlin::testing::kNoSymlinksReason);
  const std::string part = Pack(Songs(), 1);
  const std::string out = root() + "/out";
  const std::string outside = root() + "/outside";
  fs::create_directories(outside);
  fs::create_directories(out + "/alpha");
  fs::create_directories(out + "/other");
  const std::string tail = ".part-ABC123";
  const std::vector<std::string> removed = {
      "alpha/.alpha.lyr" + tail,
      "alpha/.x" + tail,
      "alpha/." + std::string(200, 'n') + ".part-zZ09aQ",
  };
  const std::vector<std::string> kept = {
      "alpha/.x.part-ABC12",                     // one letter short
      "alpha/.x.part-ABC1234",                   // one letter more
      "alpha/.x.part-ABC12_",                    // not a letter or digit
      "alpha/.x.part_ABC123",                    // not the tag
      "alpha/x" + tail,                          // not hidden
      "alpha/." + tail,                          // no name
      "alpha/." + std::string(201, 'n') + tail,  // a name longer than the extractor cuts to
      "other/.x" + tail,                         // no song of the part
      "outside/.x" + tail,                       // behind the link "beta"
  };
  for (const std::string& f : kept) {
    const std::string path = (f.starts_with("outside/") ? root() : out) + "/" + f;
    ASSERT_TRUE(WriteFileBytes(path, B("keep")).ok()) << f;
  }
  fs::create_directory(out + "/alpha/.folder" + tail);
  fs::create_symlink(outside + "/victim", out + "/alpha/.link" + tail);
  ASSERT_TRUE(WriteFileBytes(outside + "/victim", B("keep")).ok());
  fs::create_directory_symlink(outside, out + "/beta");
  const std::map<std::string, std::string> want = Tree(out);

  // Twice with leftovers (the second time over the files of the first, with force and three
  // threads), then once without.
  for (const int run : {0, 1, 2}) {
    SCOPED_TRACE(fmt::format("run {}", run));
    if (run < 2) {
      for (const std::string& f : removed) {
        ASSERT_TRUE(WriteFileBytes(out + "/" + f, B("old")).ok()) << f;
      }
    }
    const Extraction x = Extract(part, out, /*force=*/run > 0, {}, nullptr, run > 0 ? 3 : 1);
    if (run < 2) {
      EXPECT_THAT(x.notices, ElementsAre("Removed 3 unfinished file(s) left in the song folders "
                                         "by an interrupted extraction"));
      EXPECT_EQ(x.report.leftovers_removed, 3);
    } else {
      EXPECT_THAT(x.notices, IsEmpty());
      EXPECT_EQ(x.report.leftovers_removed, 0);
    }
    EXPECT_THAT(x.problems, ElementsAre("beta: is a symbolic link, not followed"));
    EXPECT_EQ(x.report.files, 5);
    std::map<std::string, std::string> tree = Tree(out);
    for (const char* f : {"alpha/alpha.mid", "alpha/alpha.lyr", "alpha/alpha.cur", "เพลง",
                          "เพลง/เพลง.midi", "เพลง/empty.txt"}) {
      EXPECT_EQ(tree.erase(f), 1u) << f;
    }
    EXPECT_EQ(tree, want);
    EXPECT_EQ(Tree(outside),
              (std::map<std::string, std::string>{{".x" + tail, "keep"}, {"victim", "keep"}}));
  }
}

}  // namespace
}  // namespace marlin
