// A test fixture with a fresh temporary folder, removed after each test, and a helper that
// writes files into it.
#ifndef MARLIN_TESTS_TEMP_DIR_TEST_H_
#define MARLIN_TESTS_TEMP_DIR_TEST_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"

namespace marlin::testing {

// Creates or empties the file `path` for writing. When it cannot, fails the test (not fatally)
// and returns no descriptor.
inline ScopedFd CreateTestFile(const std::string& path) {
  auto fd = CreateFile(path, CreateMode::kTruncate);
  EXPECT_TRUE(fd.ok()) << fd.error().message();
  return fd.ok() ? std::move(fd).value() : ScopedFd();
}

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("", "marlin-test-");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_.emplace(std::move(dir).value());
  }

  const std::string& root() const { return dir_->path(); }

  // Writes `data` to `rel` below the folder, creating parent folders; returns the full path.
  std::string Write(const std::string& rel, ByteView data) {
    const std::string path = root() + "/" + rel;
    std::filesystem::create_directories(ToFsPath(path).parent_path());
    EXPECT_TRUE(WriteFileBytes(path, data).ok()) << path;
    return path;
  }
  std::string Write(const std::string& rel, std::string_view text) {
    return Write(rel, AsBytes(text));
  }

 private:
  std::optional<TempDir> dir_;
};

}  // namespace marlin::testing

#endif  // MARLIN_TESTS_TEMP_DIR_TEST_H_
