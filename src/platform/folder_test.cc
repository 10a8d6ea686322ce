// The contracts of Folder and of the names a system refuses, the same on every system: these
// tests run against the POSIX side on Linux and against the Windows side under Windows (or Wine).
#include "platform/folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "tests/temp_dir_test.h"

#ifdef _WIN32
// From <windows.h>, which is left out: its macros (CreateFile among them) would rename this
// program's functions in the files built together with this one.
extern "C" __declspec(dllimport) unsigned char __stdcall CreateSymbolicLinkW(const wchar_t* link,
                                                                             const wchar_t* target,
                                                                             unsigned long flags);
#endif

namespace marlin {
namespace {

using FolderTest = ::marlin::testing::TempDirTest;

// Thai writes some vowels and tone marks as separate characters above or below a letter, so these
// names carry combining marks, and the second a space as well. Each has to come back byte for byte
// from creating, listing and opening.
constexpr std::string_view kThaiFolder = "ลูกทุ่ง";
constexpr std::string_view kThaiSong = "เพลงไทย ที่รัก.mid";

// Makes `link` a symbolic link to `target`. False when this system, or this user on it, cannot
// make one (Windows lets only administrators and developer mode make them).
bool MakeLink(const std::string& target, const std::string& link, bool to_folder) {
#ifdef _WIN32
  // A symbolic link stores its target as written, and Windows does not resolve forward slashes in
  // a stored target, so both paths get backslashes first.
  std::wstring from = ToFsPath(link).wstring(), to = ToFsPath(target).wstring();
  std::replace(from.begin(), from.end(), L'/', L'\\');
  std::replace(to.begin(), to.end(), L'/', L'\\');
  constexpr unsigned long kFolder = 0x1;        // SYMBOLIC_LINK_FLAG_DIRECTORY
  constexpr unsigned long kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  // Windows keeps links to files and links to folders apart, so the caller has to say which kind
  // the target is; no flag means a file.
  if (!CreateSymbolicLinkW(from.c_str(), to.c_str(), (to_folder ? kFolder : 0) | kUnprivileged)) {
    return false;
  }
#else
  // The overloads taking an error_code report a failure here instead of throwing, so the caller
  // can skip its test.
  std::error_code ec;
  if (to_folder) {
    std::filesystem::create_directory_symlink(ToFsPath(target), ToFsPath(link), ec);
  } else {
    std::filesystem::create_symlink(ToFsPath(target), ToFsPath(link), ec);
  }
  if (ec) return false;
#endif
  // Success from the call is not enough: the new name must also show up as a link when it is
  // looked at without being followed. Otherwise the tests would go on with something that is not a
  // link.
  const auto info = StatPath(link, /*follow_links=*/false);
  return info.ok() && info->kind == FileKind::kLink;
}

// Gives the file's content, or the error's message in angle brackets. A failed read then shows its
// reason in the EXPECT_EQ that compares the text, instead of stopping the test on a missing value.
std::string FileText(const std::string& path) {
  auto bytes = ReadFileBytes(path);
  return bytes.ok() ? std::string(AsChars(*bytes)) : "<" + bytes.error().message() + ">";
}

// The entries of `folder` with their kinds, a kind the listing does not tell looked up with Stat.
std::map<std::string, FileKind> Entries(const Folder& folder) {
  std::map<std::string, FileKind> entries;
  const Status s = folder.ForEachEntry([&](const char* name, FileKind kind) {
    if (kind == FileKind::kUnknown) {
      // If the lookup fails, the entry stays in the map as kOther, so a comparison with the
      // expected kinds still shows it.
      auto info = folder.Stat(name);
      kind = info.ok() ? info->kind : FileKind::kOther;
    }
    // A map would silently drop a second entry of the same name, so the result of emplace is
    // checked to catch a listing that repeats itself.
    EXPECT_TRUE(entries.emplace(name, kind).second) << "listed twice: " << name;
  });
  // A failure does not end the test here: the entries collected up to then are still returned and
  // compared.
  EXPECT_TRUE(s.ok()) << s.error().message();
  return entries;
}

// Checks the listing against Stat and OpenChild on the same small tree: one file of one byte, and
// a folder holding another folder.
TEST_F(FolderTest, ForEachEntryTellsEachKind) {
  ASSERT_TRUE(WriteFileBytes(root() + "/a.mid", AsBytes("a")).ok());
  ASSERT_TRUE(MakeFolder(root() + "/sub").ok());
  ASSERT_TRUE(MakeFolder(root() + "/sub/inner").ok());
  auto folder = Folder::Open(root());
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(folder->path(), root());
  // The map sorts by name, so the comparison does not depend on the order in which the system
  // lists the entries.
  const std::map<std::string, FileKind> want = {{"a.mid", FileKind::kRegular},
                                                {"sub", FileKind::kDirectory}};
  EXPECT_EQ(Entries(*folder), want);  // no "." or "..", nothing from below "sub"

  auto sub = folder->OpenChild("sub");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_EQ(Entries(*sub), (std::map<std::string, FileKind>{{"inner", FileKind::kDirectory}}));
  auto info = folder->Stat("a.mid");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->kind, FileKind::kRegular);
  EXPECT_EQ(info->size, 1);
  EXPECT_EQ(folder->Stat("missing").error().sys_errno(), ENOENT);
}

// Something that is there but is no folder gives ENOTDIR, and a name that is not there gives
// ENOENT, whether it is reached by a full path or as a child of an open folder.
TEST_F(FolderTest, OpenRefusesWhatIsNotAFolder) {
  ASSERT_TRUE(WriteFileBytes(root() + "/file", AsBytes("x")).ok());
  auto file = Folder::Open(root() + "/file");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().sys_errno(), ENOTDIR);
  // Open puts the operation and the path as given before the system's text, so the whole message
  // is fixed here and has to read the same on every system.
  EXPECT_EQ(file.error().message(), "open " + root() + "/file: Not a directory");
  auto missing = Folder::Open(root() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sys_errno(), ENOENT);

  auto folder = Folder::Open(root());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->OpenChild("file").error().sys_errno(), ENOTDIR);
  EXPECT_EQ(folder->OpenChild("missing").error().sys_errno(), ENOENT);
}

TEST_F(FolderTest, CreateFileIsExclusive) {
  auto folder = Folder::Open(root());
  ASSERT_TRUE(folder.ok());
  {
    auto fd = folder->CreateFile("song.mid");
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(WriteAll(fd->get(), AsBytes("first")).ok());
    // Closed by hand so that an error at closing is seen, and before the file is read back by its
    // path below.
    ASSERT_TRUE(fd->Close().ok());
  }
  auto again = folder->CreateFile("song.mid");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().sys_errno(), EEXIST);
  // Calls on an entry report the bare text of the error, with no operation or path in front,
  // unlike Folder::Open.
  EXPECT_EQ(again.error().message(), "File exists");
  // The refused call must not have emptied the file already there, as opening it with truncation
  // would.
  EXPECT_EQ(FileText(root() + "/song.mid"), "first");

  ASSERT_TRUE(folder->MakeFolder("sub").ok());
  // A taken name gives EEXIST whatever holds it: a file cannot be made over a folder, nor a folder
  // over a file or another folder.
  EXPECT_EQ(folder->CreateFile("sub").error().sys_errno(), EEXIST);
  EXPECT_EQ(folder->MakeFolder("sub").error().sys_errno(), EEXIST);
  EXPECT_EQ(folder->MakeFolder("song.mid").error().sys_errno(), EEXIST);
}

// Follows one file's content, "A", from a to b to c, so each step shows both where the content
// went and which name is gone.
TEST_F(FolderTest, RenameWithoutReplaceKeepsTheFileThere) {
  auto folder = Folder::Open(root());
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(WriteFileBytes(root() + "/a", AsBytes("A")).ok());
  ASSERT_TRUE(WriteFileBytes(root() + "/b", AsBytes("B")).ok());

  const Status refused = folder->Rename("a", "b", /*replace=*/false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sys_errno(), EEXIST);
  // A refused rename leaves both names and both contents as they were.
  EXPECT_EQ(FileText(root() + "/a"), "A");
  EXPECT_EQ(FileText(root() + "/b"), "B");

  ASSERT_TRUE(folder->Rename("a", "b", /*replace=*/true).ok());
  EXPECT_EQ(FileText(root() + "/b"), "A");
  EXPECT_EQ(folder->Stat("a").error().sys_errno(), ENOENT);
  // Without replace, a rename to a free name still works; only a taken target is refused.
  ASSERT_TRUE(folder->Rename("b", "c", /*replace=*/false).ok());
  EXPECT_EQ(FileText(root() + "/c"), "A");
  // The name b was given up by the rename before, so a missing source is reported as ENOENT even
  // though the target d is free.
  EXPECT_EQ(folder->Rename("b", "d", /*replace=*/false).error().sys_errno(), ENOENT);
}

TEST_F(FolderTest, RemovesFilesAndEmptyFoldersOnly) {
  auto folder = Folder::Open(root());
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(folder->MakeFolder("d").ok());
  ASSERT_TRUE(WriteFileBytes(root() + "/d/f", AsBytes("f")).ok());
  ASSERT_TRUE(WriteFileBytes(root() + "/g", AsBytes("g")).ok());

  // A file is never removed as a folder, nor a folder as a file.
  const Status folder_as_file = folder->RemoveFile("d");
  ASSERT_FALSE(folder_as_file.ok());
  EXPECT_EQ(folder_as_file.error().sys_errno(), EISDIR);
  EXPECT_EQ(folder->RemoveFolder("g").error().sys_errno(), ENOTDIR);
  EXPECT_EQ(folder->RemoveFolder("d").error().sys_errno(), ENOTEMPTY);
  EXPECT_EQ(folder->RemoveFile("missing").error().sys_errno(), ENOENT);
  // None of the refused calls above may have removed anything, not even the content of the folder
  // that was not empty.
  EXPECT_EQ(FileText(root() + "/d/f"), "f");
  EXPECT_EQ(FileText(root() + "/g"), "g");

  ASSERT_TRUE(folder->RemoveFile("g").ok());
  {
    // The inner block closes this Folder before its folder is removed. On Windows an open Folder
    // shares no delete access, so RemoveFolder would fail while d is still held.
    auto d = folder->OpenChild("d");
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->RemoveFile("f").ok());
  }
  ASSERT_TRUE(folder->RemoveFolder("d").ok());
  EXPECT_TRUE(Entries(*folder).empty());
}

TEST_F(FolderTest, LinksAreNeverGoneThrough) {
  ASSERT_TRUE(MakeFolder(root() + "/target").ok());
  ASSERT_TRUE(WriteFileBytes(root() + "/target/kept.mid", AsBytes("kept")).ok());
  // Both links are needed, one to a folder and one to a file, since Windows treats the two
  // differently. If either cannot be made, the test is skipped rather than failed.
  if (!MakeLink(root() + "/target", root() + "/to-folder", /*to_folder=*/true) ||
      !MakeLink(root() + "/target/kept.mid", root() + "/to-file", /*to_folder=*/false)) {
    GTEST_SKIP() << "this system cannot make symbolic links here";
  }
  {
    auto folder = Folder::Open(root());
    ASSERT_TRUE(folder.ok());
    const std::map<std::string, FileKind> want = {{"target", FileKind::kDirectory},
                                                  {"to-folder", FileKind::kLink},
                                                  {"to-file", FileKind::kLink}};
    EXPECT_EQ(Entries(*folder), want);
    // Stat looks at the link itself unless told to follow it; the next two lines follow it and get
    // the kind of the target.
    EXPECT_EQ(folder->Stat("to-folder")->kind, FileKind::kLink);
    EXPECT_EQ(folder->Stat("to-folder", /*follow_links=*/true)->kind, FileKind::kDirectory);
    EXPECT_EQ(folder->Stat("to-file", /*follow_links=*/true)->kind, FileKind::kRegular);

    // Refused as a link (ELOOP); Linux says ENOTDIR for a link opened as a folder without
    // following it.
    auto child = folder->OpenChild("to-folder");
    ASSERT_FALSE(child.ok());
    EXPECT_TRUE(child.error().sys_errno() == ELOOP || child.error().sys_errno() == ENOTDIR)
        << child.error().message();
    // A link counts as a taken name. Nothing may be created or opened through it, so the target
    // keeps its content, which is checked at the end.
    EXPECT_EQ(folder->CreateFile("to-file").error().sys_errno(), EEXIST);
    EXPECT_EQ(folder->CreateFile("to-folder").error().sys_errno(), EEXIST);
    // LockFile takes a full path, yet it refuses a link at the end of it in the same way.
    EXPECT_EQ(LockFile(root() + "/to-file").error().sys_errno(), ELOOP);

    // Removing a link takes its name away only.
    ASSERT_TRUE(folder->RemoveFile("to-file").ok());
    // The link to a folder goes with RemoveFile, not RemoveFolder, because a link is not itself a
    // folder.
    ASSERT_TRUE(folder->RemoveFile("to-folder").ok());
    EXPECT_EQ(Entries(*folder),
              (std::map<std::string, FileKind>{{"target", FileKind::kDirectory}}));
  }
  EXPECT_EQ(FileText(root() + "/target/kept.mid"), "kept");

  // Opening a folder by its path goes through a link on the way.
  ASSERT_TRUE(MakeLink(root() + "/target", root() + "/again", /*to_folder=*/true));
  // Here the link is the last element of the path and is still followed, while OpenChild refused
  // the same kind of link. The listing shows the target's own entry.
  auto through = Folder::Open(root() + "/again");
  ASSERT_TRUE(through.ok()) << through.error().message();
  EXPECT_EQ(Entries(*through), (std::map<std::string, FileKind>{{"kept.mid", FileKind::kRegular}}));
}

TEST_F(FolderTest, ThaiNamesRoundTrip) {
  auto folder = Folder::Open(root());
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(folder->MakeFolder(std::string(kThaiFolder)).ok());
  auto child = folder->OpenChild(std::string(kThaiFolder));
  ASSERT_TRUE(child.ok()) << child.error().message();
  // The child's path is built from the parent's path and the name as given, so it ends in the same
  // UTF-8 bytes; the next line checks that this path leads back to the folder.
  EXPECT_TRUE(child->path().ends_with(kThaiFolder)) << child->path();
  EXPECT_EQ(StatPath(child->path())->kind, FileKind::kDirectory);
  {
    auto fd = child->CreateFile(std::string(kThaiSong));
    ASSERT_TRUE(fd.ok()) << fd.error().message();
    ASSERT_TRUE(WriteAll(fd->get(), AsBytes("ทะเล")).ok());
    ASSERT_TRUE(fd->Close().ok());
  }
  EXPECT_EQ(Entries(*child),
            (std::map<std::string, FileKind>{{std::string(kThaiSong), FileKind::kRegular}}));
  EXPECT_EQ(FileText(root() + "/" + std::string(kThaiFolder) + "/" + std::string(kThaiSong)),
            "ทะเล");
  ASSERT_TRUE(child->Rename(std::string(kThaiSong), "ทดสอบ.kar", /*replace=*/false).ok());
  // The size counts UTF-8 bytes, not letters: the text has four Thai characters of three bytes
  // each, so 12.
  EXPECT_EQ(child->Stat("ทดสอบ.kar")->size, static_cast<int64_t>(std::string_view("ทะเล").size()));
}

TEST(WindowsNameProblemTest, RefusesWhatWindowsRefuses) {
  // The name is a std::string, not a C string, because one case holds a NUL byte: "a\0b" is made
  // with its length of 3, and a C string would end after the "a".
  const struct {
    std::string name;
    const char* problem;  // nullptr: allowed
  } cases[] = {
      // Device names, whatever their case and extension.
      {"CON", "stands for the device CON on Windows"},
      {"con.txt", "stands for the device CON on Windows"},
      {"con .tar.gz", "stands for the device CON on Windows"},
      {"NUL", "stands for the device NUL on Windows"},
      {"Aux.mid", "stands for the device AUX on Windows"},
      {"prn", "stands for the device PRN on Windows"},
      {"COM1", "stands for the device COM1 on Windows"},
      {"lpt9.mid", "stands for the device LPT9 on Windows"},
      {"COM\u00B9.kar", "stands for the device COM\u00B9 on Windows"},
      // Reserved by Windows' rules for names, though older versions let them be made.
      {"COM0", "stands for the device COM0 on Windows"},
      {"lpt0.txt", "stands for the device LPT0 on Windows"},
      {"CONIN$", "stands for the device CONIN$ on Windows"},
      {"CONSOLE", nullptr},
      {"COM10", nullptr},
      {"LPT", nullptr},
      {"auxiliary.mid", nullptr},
      {"nul_song.mid", nullptr},
      {"song.con", nullptr},
      // Characters.
      {"a:b", "holds a ':', which Windows refuses"},
      {"name:stream", "holds a ':', which Windows refuses"},
      {"a\\b", "holds a '\\', which Windows refuses"},
      {"a/b", "holds a '/'"},
      {"a*", "holds a '*', which Windows refuses"},
      {"why?", "holds a '?', which Windows refuses"},
      {"<b>", "holds a '<', which Windows refuses"},
      {"a|b", "holds a '|', which Windows refuses"},
      {"say \"hi\"", "holds a '\"', which Windows refuses"},
      {"tab\there", "holds a control character (0x09), which Windows refuses"},
      {"\x1f", "holds a control character (0x1f), which Windows refuses"},
      {std::string("a\0b", 3), "holds a NUL byte"},
      {"del\x7f", nullptr},
      // Ends.
      {"name.", "ends in a dot, which Windows drops"},
      {"name ", "ends in a space, which Windows drops"},
      {".hidden", nullptr},
      {" leading", nullptr},
      // Neither a name nor text.
      {"", "is empty"},
      {".", "is not a name"},
      {"..", "is not a name"},
      {"\xff.mid", "is not valid UTF-8"},
      {"\xe0\xb8", "is not valid UTF-8"},  // a Thai letter cut short
      // Thai names, and the length Windows takes, in UTF-16 units.
      {"ลูกทุ่ง", nullptr},
      {"เพลงไทย ที่รัก (remix).kar", nullptr},
      {std::string(255, 'a'), nullptr},
      {std::string(256, 'a'), "is longer than 255 UTF-16 units, the most Windows takes"},
  };
  // Each case compares the whole message, not just whether the name is refused, so when a name
  // breaks several rules the table also fixes which one is reported. For example, "." gives "is
  // not a name", not the message about a dot at the end.
  for (const auto& c : cases) {
    const std::optional<std::string> problem = WindowsNameProblem(c.name);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem.has_value()) << "[" << c.name << "]: " << problem.value_or("");
    } else {
      EXPECT_EQ(problem.value_or("<allowed>"), c.problem) << "[" << c.name << "]";
    }
  }

  // Thai letters are one UTF-16 unit each, three UTF-8 bytes; an emoji is two units, four bytes.
  std::string thai;
  // 255 letters come to 255 units but 765 bytes, so a limit counted in bytes would wrongly refuse
  // this name. One more letter makes 256 units and must be refused.
  for (int i = 0; i < 255; ++i) thai += "ก";
  EXPECT_FALSE(WindowsNameProblem(thai).has_value());
  EXPECT_TRUE(WindowsNameProblem(thai + "ก").has_value());
  std::string emoji;
  // 127 emoji make 254 units. With "a" that is 255, just allowed; with another emoji it is 256 and
  // refused, although the name then has only 128 characters. A limit counted in characters would
  // let it pass.
  for (int i = 0; i < 127; ++i) emoji += "\U0001F3B5";
  EXPECT_FALSE(WindowsNameProblem(emoji + "a").has_value());
  EXPECT_TRUE(WindowsNameProblem(emoji + "\U0001F3B5").has_value());
}

TEST(LocalNameProblemTest, RefusesWhatThisSystemRefuses) {
  // These names are refused on every system: they are empty, stand for the folder itself or its
  // parent, or hold a separator or a NUL byte.
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) {
    EXPECT_TRUE(LocalNameProblem(name).has_value()) << "[" << name << "]";
  }
  for (const std::string name : {"ลูกทุ่ง.mid", ".hidden", "song (1).kar"}) {
    EXPECT_FALSE(LocalNameProblem(name).has_value()) << "[" << name << "]";
  }
#ifdef _WIN32
  // The same five names as in the other branch, with the opposite result: here LocalNameProblem
  // applies the Windows rules.
  for (const std::string name : {"CON", "aux.mid", "a:b", "name.", "a\\b"}) {
    EXPECT_TRUE(LocalNameProblem(name).has_value()) << "[" << name << "]";
  }
#else
  // POSIX bars only '/' and NUL from a name, so device names, colons, backslashes and a dot at the
  // end are ordinary here.
  for (const std::string name : {"CON", "aux.mid", "a:b", "name.", "a\\b"}) {
    EXPECT_FALSE(LocalNameProblem(name).has_value()) << "[" << name << "]";
  }
#endif
}

}  // namespace
}  // namespace marlin
