// The contracts of the file helpers, the same on every system: these tests run against the POSIX
// side on Linux and against the Windows side under Windows (or Wine).
#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/folder.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

using FilesTest = ::marlin::testing::TempDirTest;

// A Thai song's name: "Thai song" and a space, with a tone mark and a vowel above the line.
constexpr std::string_view kThaiName = "เพลงไทย ที่รัก.mid";

// A failed read comes back as its error message between angle brackets, so a comparison with the
// expected contents fails and shows the reason, where dereferencing a failed result would hide it.
std::string Text(const Result<Bytes>& bytes) {
  if (!bytes.ok()) return "<" + bytes.error().message() + ">";
  return std::string(AsChars(*bytes));
}

// Brings a path to the forward slashes that FromFsPath returns; the test root may be written with
// backslashes on Windows, and a plain comparison would then fail on the separators alone.
std::string Slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The text read from `fd` at its position.
std::string ReadAt(int fd, size_t size, int64_t offset = -1) {
  // The default offset of -1 reads at the descriptor's position and moves it; an offset of 0 or
  // more is passed on as a position in the file. One ReadSome call is made, and the string shrinks
  // to the count it returns, so a read at the end gives "".
  std::string out(size, '\0');
  auto n = ReadSome(fd, std::span(reinterpret_cast<uint8_t*>(out.data()), size), offset);
  if (!n.ok()) return "<" + n.error().message() + ">";
  out.resize(*n);
  return out;
}

TEST_F(FilesTest, ExclusiveCreateRefusesAnExistingNameAndKeepsTheFile) {
  const std::string path = root() + "/song.mid";
  {
    auto fd = CreateFile(path, CreateMode::kExclusive);
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(WriteAll(fd->get(), AsBytes("first")).ok());
    ASSERT_TRUE(fd->Close().ok());
  }
  auto again = CreateFile(path, CreateMode::kExclusive);
  ASSERT_FALSE(again.ok());
  // Callers tell a taken name from other failures by this number, so it must be the same on each
  // system.
  EXPECT_EQ(again.error().sys_errno(), EEXIST);
  EXPECT_EQ(again.error().message(), "open " + path + ": File exists");
  // The refused call must not have emptied the file on its way to failing.
  EXPECT_EQ(Text(ReadFileBytes(path)), "first");

  // Truncating empties the same file.
  auto truncated = CreateFile(path, CreateMode::kTruncate);
  ASSERT_TRUE(truncated.ok()) << truncated.error().message();
  // The size is asked through the descriptor, so this checks the very file that was opened, with
  // nothing written to it yet.
  auto info = StatOpenFile(truncated->get());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->size, 0);
  EXPECT_EQ(info->kind, FileKind::kRegular);
}

TEST_F(FilesTest, RenameWithoutReplaceKeepsTheFileThere) {
  const std::string a = root() + "/a.mid", b = root() + "/b.mid", c = root() + "/c.mid";
  ASSERT_TRUE(WriteFileBytes(a, AsBytes("A")).ok());
  ASSERT_TRUE(WriteFileBytes(b, AsBytes("B")).ok());

  const Status refused = RenameNoReplace(a, b);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sys_errno(), EEXIST);
  // The message names the target, not the source: for a refused rename the name already taken is
  // what matters.
  EXPECT_EQ(refused.error().message(), "rename " + b + ": File exists");
  EXPECT_EQ(Text(ReadFileBytes(a)), "A");
  EXPECT_EQ(Text(ReadFileBytes(b)), "B");

  // Nothing has the name c yet, so the same call that was just refused goes through, and a must be
  // gone afterwards.
  ASSERT_TRUE(RenameNoReplace(a, c).ok());
  EXPECT_EQ(StatPath(a).error().sys_errno(), ENOENT);
  EXPECT_EQ(Text(ReadFileBytes(c)), "A");

  // Replacing takes the place of the file there.
  ASSERT_TRUE(RenameReplacing(c, b).ok());
  EXPECT_EQ(Text(ReadFileBytes(b)), "A");
  EXPECT_EQ(StatPath(c).error().sys_errno(), ENOENT);

  // c was moved away just above, so now the source is missing. The message still names the target
  // b, though ENOENT is about c.
  const Status missing = RenameReplacing(c, b);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);
  EXPECT_EQ(missing.error().message(), "rename " + b + ": No such file or directory");
}

TEST_F(FilesTest, ReadSomeAtAnOffsetLeavesThePosition) {
  const std::string path = root() + "/digits";
  ASSERT_TRUE(WriteFileBytes(path, AsBytes("0123456789")).ok());
  int64_t size = 0;
  auto fd = OpenRegularFile(path, &size);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  EXPECT_EQ(size, 10);
  // The position goes 0, 3, 6, then 8 by the seek, then 10. The reads at offsets 6 and 20 come
  // between the first two steps and must not show in it: after them the next plain read gives
  // "345", not something from further on.
  EXPECT_EQ(ReadAt(fd->get(), 3), "012");
  // Eight bytes are asked for and four are left from offset 6 on: a short count is a normal
  // result, not an error.
  EXPECT_EQ(ReadAt(fd->get(), 8, 6), "6789");
  EXPECT_EQ(ReadAt(fd->get(), 4, 20), "");  // past the end: nothing, and no error
  EXPECT_EQ(ReadAt(fd->get(), 3), "345");   // on from where the position was
  ASSERT_TRUE(SeekTo(fd->get(), 8).ok());
  EXPECT_EQ(ReadAt(fd->get(), 5), "89");
  EXPECT_EQ(ReadAt(fd->get(), 5), "");
}

TEST_F(FilesTest, ReadsAtOffsetsOnManyThreadsAtOnce) {
  const std::string path = root() + "/numbers";
  Bytes data(1 << 16);
  // The i / 256 term keeps the pattern from repeating every 256 bytes: data[0] is 0 and data[256]
  // is 1, where i * 7 alone would give 0 for both. A read that lands a block away is therefore
  // noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  ASSERT_TRUE(WriteFileBytes(path, data).ok());
  auto fd = OpenRegularFile(path);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // A position other than 0 is set before the threads start, so that one left at the wrong place,
  // or reset to the start, shows in the last check.
  ASSERT_TRUE(SeekTo(fd->get(), 100).ok());

  // Each thread counts in its own element, so the counters need no lock.
  std::vector<int> wrong(4, 0);
  {
    // The inner scope joins the threads: jthread's destructor waits for its thread, so the
    // counters are read only after the last write to them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while the threads run; the rest is
      // captured by reference and outlives them.
      threads.emplace_back([&, t] {
        uint8_t buf[97];
        for (int i = 0; i < 300; ++i) {
          // The remainder is at most 65536 - 97 - 1 = 65438, so a read of 97 bytes ends within the
          // file and a short count is a failure. For t = 3 and i = 299 the sum is 207044 and the
          // offset 10727.
          const int64_t offset = (t * 7919 + i * 613) % static_cast<int64_t>(data.size() - 97);
          auto n = ReadSome(fd->get(), buf, offset);
          if (!n.ok() || *n != sizeof buf ||
              !std::equal(buf, buf + sizeof buf, data.begin() + offset)) {
            ++wrong[t];
          }
        }
      });
    }
  }
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // None of them moved the position.
  EXPECT_EQ(ReadAt(fd->get(), 2), std::string(reinterpret_cast<const char*>(&data[100]), 2));
}

TEST_F(FilesTest, WriteAllAtLeavesThePosition) {
  const std::string path = root() + "/out";
  auto fd = CreateFile(path, CreateMode::kExclusive);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // Leaves the position at 11. "HELLO" at offset 0 must not move it, so "!" lands at 11 and the
  // position becomes 12.
  ASSERT_TRUE(WriteAll(fd->get(), AsBytes("hello world")).ok());
  ASSERT_TRUE(WriteAllAt(fd->get(), AsBytes("HELLO"), 0).ok());
  ASSERT_TRUE(WriteAll(fd->get(), AsBytes("!")).ok());  // goes on at the end
  // Two bytes past the position: bytes 12 and 13 become a gap that reads as zeros. The "?" that
  // follows goes to 12, not to 15, and so fills the first of them.
  ASSERT_TRUE(WriteAllAt(fd->get(), AsBytes("x"), 14).ok());
  ASSERT_TRUE(WriteAll(fd->get(), AsBytes("?")).ok());
  ASSERT_TRUE(fd->Close().ok());
  // The length is given because the text holds a zero byte, at which a string made from the
  // literal alone would end: 11 + "!" + "?" + zero + "x" is 15 bytes.
  EXPECT_EQ(Text(ReadFileBytes(path)), std::string("HELLO world!?\0x", 15));
}

TEST_F(FilesTest, TruncateLeavesThePosition) {
  const std::string path = root() + "/cut";
  auto fd = CreateFile(path, CreateMode::kExclusive);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), AsBytes("abcdef")).ok());
  // The position stays at 6, past the new end at 2. The "z" is then written at 6, and bytes 2 to 5
  // read as zeros, which makes 7 bytes in all.
  ASSERT_TRUE(TruncateFile(fd->get(), 2).ok());
  EXPECT_EQ(StatOpenFile(fd->get())->size, 2);
  ASSERT_TRUE(WriteAll(fd->get(), AsBytes("z")).ok());
  ASSERT_TRUE(fd->Close().ok());
  EXPECT_EQ(Text(ReadFileBytes(path)), std::string("ab\0\0\0\0z", 7));
}

TEST_F(FilesTest, LockIsRefusedWhileAnotherDescriptorHoldsIt) {
  const std::string path = root() + "/.lock";
  auto held = LockFile(path);
  ASSERT_TRUE(held.ok()) << held.error().message();
  // The second call comes from the same process and must still be refused, at once and without
  // waiting: the lock belongs to the open file, not to the process.
  auto second = LockFile(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().sys_errno(), EWOULDBLOCK);
  // Just the start is compared; what follows is the system's own text for the error.
  EXPECT_TRUE(second.error().message().starts_with("lock " + path + ": "))
      << second.error().message();

  // Closing the descriptor is what gives the lock up; the file itself stays, and the next call
  // locks it again.
  ASSERT_TRUE(held->Close().ok());
  auto after = LockFile(path);
  ASSERT_TRUE(after.ok()) << after.error().message();
}

TEST_F(FilesTest, LockFollowsTheNameToANewFile) {
  // The holder removes the file while it holds the lock, as a run does at its end; the name then
  // leads to a new file, which another lock may take.
  const std::string path = root() + "/.lock";
  auto held = LockFile(path);
  ASSERT_TRUE(held.ok()) << held.error().message();
  ASSERT_TRUE(RemoveFile(path).ok());
  auto next = LockFile(path);
  ASSERT_TRUE(next.ok()) << next.error().message();
  // Both descriptors are still open here, so the system cannot have given the removed file's
  // number to the new one, and the comparison below is a sound one.
  const auto a = StatOpenFile(held->get()), b = StatOpenFile(next->get());
  ASSERT_TRUE(a.ok() && b.ok());
  // Device and inode identify a file only as a pair, so two files may share one of the two values
  // but not both.
  EXPECT_FALSE(a->device == b->device && a->inode == b->inode);
}

TEST_F(FilesTest, ThaiNamesRoundTrip) {
  const std::string path = root() + "/" + std::string(kThaiName);
  ASSERT_TRUE(WriteFileBytes(path, AsBytes("ทะเล")).ok());
  auto info = StatPath(path);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->kind, FileKind::kRegular);
  // The size counts UTF-8 bytes, not letters: four Thai characters of three bytes each make 12.
  EXPECT_EQ(info->size, static_cast<int64_t>(std::string_view("ทะเล").size()));
  EXPECT_EQ(Text(ReadFileBytes(path)), "ทะเล");

  // std::filesystem sees the same name through ToFsPath and FromFsPath.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_regular_file(ToFsPath(path), ec)) << ec.message();
  std::vector<std::string> listed;
  // With an error code passed in, a folder that cannot be opened gives an empty loop instead of an
  // exception, and the comparison of the list below then fails.
  for (const auto& entry : std::filesystem::directory_iterator(ToFsPath(root()), ec)) {
    listed.push_back(FromFsPath(entry.path().filename()));
  }
  EXPECT_EQ(listed, std::vector<std::string>{std::string(kThaiName)});
  EXPECT_EQ(FromFsPath(ToFsPath(path)), Slashes(path));
  // The expected path is built from a char8_t literal, without ToFsPath, so a mistake made alike
  // in both conversion helpers cannot cancel out here as it could in the round trip above.
  EXPECT_EQ(ToFsPath(path).filename(), std::filesystem::path(u8"เพลงไทย ที่รัก.mid"));

  const std::string renamed = root() + "/ทดสอบ.kar";
  ASSERT_TRUE(RenameNoReplace(path, renamed).ok());
  EXPECT_EQ(Text(ReadFileBytes(renamed)), "ทะเล");
  ASSERT_TRUE(RemoveFile(renamed).ok());
  EXPECT_EQ(StatPath(renamed).error().sys_errno(), ENOENT);
}

// A path of more than 300 characters, Thai letters in its last element: what Windows takes only
// in its long form. Returns its folders, the deepest last.
std::vector<std::string> MakeDeepFolders(const std::string& base) {
  std::vector<std::string> folders;
  std::string path = base;
  // Each round adds 61 characters: from a base of 20 the paths have 81, 142, 203, 264 and 325, so
  // five folders are made. The base must be shorter than 300, or the list is empty and the
  // callers' back() has nothing to return.
  while (path.size() < 300) {
    path += "/" + std::string(60, 'd');
    const Status made = MakeFolder(path);
    // EXPECT and not ASSERT, as gtest's ASSERT macros return without a value and so cannot stand
    // in a function that returns one.
    EXPECT_TRUE(made.ok()) << made.error().message();
    folders.push_back(path);
  }
  return folders;
}

TEST_F(FilesTest, PathsLongerThan260CharactersWork) {
  const std::vector<std::string> folders = MakeDeepFolders(root());
  const std::string& deepest = folders.back();
  const std::string file = deepest + "/" + std::string(kThaiName);
  ASSERT_GT(file.size(), 300u);
  ASSERT_TRUE(WriteFileBytes(file, AsBytes("deep")).ok());
  EXPECT_EQ(Text(ReadFileBytes(file)), "deep");
  auto info = StatPath(file);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->size, 4);
  ASSERT_TRUE(RenameNoReplace(file, file + ".moved").ok());
  {
    auto folder = Folder::Open(deepest);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    std::vector<std::string> names;
    ASSERT_TRUE(
        folder->ForEachEntry([&](const char* name, FileKind) { names.push_back(name); }).ok());
    // The whole list is compared, so entries such as "." and ".." must not be reported either.
    EXPECT_EQ(names, std::vector<std::string>{std::string(kThaiName) + ".moved"});
    auto fd = folder->CreateFile("new");
    ASSERT_TRUE(fd.ok()) << fd.error().message();
  }  // closed: a folder held open cannot be removed on Windows
  ASSERT_TRUE(RemoveFile(file + ".moved").ok());
  ASSERT_TRUE(RemoveFile(deepest + "/new").ok());
  // Deepest first, since RemoveEmptyFolder refuses a folder that still holds another.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    const Status removed = RemoveEmptyFolder(*it);
    EXPECT_TRUE(removed.ok()) << removed.error().message();
  }
  // The first folder is the topmost, so when it is gone, those below it are too.
  EXPECT_EQ(StatPath(folders.front()).error().sys_errno(), ENOENT);
}

TEST_F(FilesTest, TempDirRemovesPathsLongerThan260Characters) {
  auto dir = TempDir::Create(root(), "deep-");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  // Kept as a copy, because the path is still needed after Remove to check that the folder is
  // gone.
  const std::string path = dir->path();
  const std::vector<std::string> folders = MakeDeepFolders(path);
  ASSERT_TRUE(WriteFileBytes(folders.back() + "/" + std::string(kThaiName), AsBytes("x")).ok());
  // Removed by an explicit call, so that a failure comes back as a status the test can report.
  const Status removed = dir->Remove();
  EXPECT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(StatPath(path).error().sys_errno(), ENOENT);
}

TEST_F(FilesTest, ErrorsNameThePathAndTheSystemError) {
  const std::string missing = root() + "/missing.mid";
  const std::string folder = root() + "/folder";
  ASSERT_TRUE(MakeFolder(folder).ok());
  ASSERT_TRUE(WriteFileBytes(folder + "/inside", AsBytes("x")).ok());

  // The calls run while the array is being built, in the order written, and the loop below just
  // compares what they returned. An errno of 0 marks an error that the helper found itself, such
  // as a folder where a file was wanted; no system call failed there.
  const struct {
    const char* what;
    Error error;
    int sys_errno;
    std::string message;
  } cases[] = {
      {"stat of a missing file", StatPath(missing).error(), ENOENT,
       "stat " + missing + ": No such file or directory"},
      {"open of a missing file", OpenRegularFile(missing).error(), ENOENT,
       "open " + missing + ": No such file or directory"},
      {"open of a folder", OpenRegularFile(folder).error(), 0,
       "open " + folder + ": not a regular file"},
      {"unlink of a missing file", RemoveFile(missing).error(), ENOENT,
       "unlink " + missing + ": No such file or directory"},
      {"unlink of a folder", RemoveFile(folder).error(), EISDIR,
       "unlink " + folder + ": Is a directory"},
      {"mkdir over a folder", MakeFolder(folder).error(), EEXIST,
       "mkdir " + folder + ": File exists"},
      {"rmdir of a folder with a file", RemoveEmptyFolder(folder).error(), ENOTEMPTY,
       "rmdir " + folder + ": Directory not empty"},
      {"read past the limit", ReadFileBytes(folder + "/inside", 0).error(), 0,
       folder + "/inside is larger than 0 bytes"},
  };
  for (const auto& c : cases) {
    // The case's description is added because all cases fail on the same line of the loop.
    EXPECT_EQ(c.error.message(), c.message) << c.what;
    EXPECT_EQ(c.error.sys_errno(), c.sys_errno) << c.what;
  }
  EXPECT_TRUE(StatPath(folder + "/inside").ok());  // nothing was removed
}

TEST_F(FilesTest, TempFilesGetNewNames) {
  const std::string prefix = root() + "/.part_";
  std::string first, second;
  auto a = CreateTempFile(prefix, first);
  auto b = CreateTempFile(prefix, second);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(first, second);
  for (const std::string& path : {first, second}) {
    EXPECT_TRUE(path.starts_with(prefix)) << path;
    // Something must follow the prefix: a name equal to the prefix alone could serve one file
    // only.
    EXPECT_GT(path.size(), prefix.size()) << path;
  }
  // Open for reading and writing.
  ASSERT_TRUE(WriteAll(a->get(), AsBytes("spool")).ok());
  // The write left the position at 5, so the text is read back by offset.
  EXPECT_EQ(ReadAt(a->get(), 5, 0), "spool");
  // Looks the file up by the returned name, which shows that the name and the descriptor lead to
  // the same file.
  EXPECT_EQ(StatPath(first)->size, 5);

  auto null = OpenNullDevice();
  ASSERT_TRUE(null.ok()) << null.error().message();
  EXPECT_TRUE(WriteAll(null->get(), AsBytes("nothing")).ok());
}

TEST_F(FilesTest, OpenFilesStayUsableAfterTheirNameGoes) {
  // A spool is removed by name while open and read on: nothing keeps its name from going.
  const std::string path = root() + "/spool";
  auto fd = CreateFile(path, CreateMode::kExclusive);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), AsBytes("kept")).ok());
  ASSERT_TRUE(RemoveFile(path).ok());
  EXPECT_EQ(ReadAt(fd->get(), 4, 0), "kept");
  ASSERT_TRUE(WriteAllAt(fd->get(), AsBytes("K"), 0).ok());
  EXPECT_EQ(ReadAt(fd->get(), 4, 0), "Kept");
  // The name is free at once, for a new file, while the old one is still open.
  EXPECT_EQ(StatPath(path).error().sys_errno(), ENOENT);
  ASSERT_TRUE(WriteFileBytes(path, AsBytes("new")).ok());
  EXPECT_EQ(Text(ReadFileBytes(path)), "new");
  // The new file under the old name has its own contents; the open descriptor still leads to the
  // removed one.
  EXPECT_EQ(ReadAt(fd->get(), 4, 0), "Kept");

  // And renaming an open file works too.
  const std::string other = root() + "/other";
  auto open = CreateFile(other, CreateMode::kExclusive);
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(RenameNoReplace(other, other + ".done").ok());
  // Written after the rename, through the descriptor opened under the old name: the byte must turn
  // up under the new one.
  ASSERT_TRUE(WriteAll(open->get(), AsBytes("x")).ok());
  ASSERT_TRUE(open->Close().ok());
  EXPECT_EQ(Text(ReadFileBytes(other + ".done")), "x");
}

TEST_F(FilesTest, RemovesAReadOnlyFile) {
  // As POSIX does: removing is a change to the folder, not to the file.
  const std::string path = root() + "/read-only.mid";
  ASSERT_TRUE(WriteFileBytes(path, AsBytes("x")).ok());
  std::error_code ec;
  // Replaces the permissions with the owner's right to read, so the file can no longer be opened
  // for writing when it is removed.
  std::filesystem::permissions(ToFsPath(path), std::filesystem::perms::owner_read,
                               std::filesystem::perm_options::replace, ec);
  ASSERT_FALSE(ec) << ec.message();
  const Status removed = RemoveFile(path);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_EQ(StatPath(path).error().sys_errno(), ENOENT);
}

TEST_F(FilesTest, ModificationTimeAndIdentity) {
  const std::string a = root() + "/a", b = root() + "/b";
  ASSERT_TRUE(WriteFileBytes(a, AsBytes("a")).ok());
  ASSERT_TRUE(WriteFileBytes(b, AsBytes("b")).ok());
  {
    auto fd = CreateFile(a, CreateMode::kTruncate);
    ASSERT_TRUE(fd.ok());
    // Set after the truncation, which itself changes the time. The descriptor closes at the end of
    // the scope, and closing must not put a newer time in its place.
    ASSERT_TRUE(SetModificationTime(fd->get(), 1'000'000'000).ok());
  }
  {
    // A descriptor open for reading may set it too, as the file's owner may on POSIX.
    auto fd = OpenRegularFile(b);
    ASSERT_TRUE(fd.ok());
    const Status s = SetModificationTime(fd->get(), 946'684'800);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  // The two files were given different times, so a time set on the wrong file would show.
  EXPECT_EQ(StatPath(a)->mtime, 1'000'000'000);
  EXPECT_EQ(StatPath(b)->mtime, 946'684'800);

  auto fd = OpenRegularFile(a);
  ASSERT_TRUE(fd.ok());
  // The same file is looked at through a descriptor and by name, and both must give the same
  // device and inode: LockFile relies on that to tell whether a name still leads to the file it
  // locked.
  const auto open = StatOpenFile(fd->get());
  const auto named = StatPath(a), other = StatPath(b);
  ASSERT_TRUE(open.ok() && named.ok() && other.ok());
  EXPECT_EQ(open->device, named->device);
  EXPECT_EQ(open->inode, named->inode);
  EXPECT_FALSE(other->device == named->device && other->inode == named->inode);
}

}  // namespace
}  // namespace marlin
