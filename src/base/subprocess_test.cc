#include "base/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_util.h"
#include "tests/temp_dir_test.h"

namespace marlin {
namespace {

class SubprocessTest : public ::marlin::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    out_path_ = root() + "/out";
    out_fd_ = ::open(out_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out_fd_, 0);
  }
  void TearDown() override { ::close(out_fd_); }
  Result<Subprocess> Shell(const std::string& script) {
    return Subprocess::Spawn("/bin/sh", {"-c", script}, out_fd_);
  }
  std::string Output() {
    auto data = ReadFileBytes(out_path_);
    return data.ok() ? std::string(AsChars(*data)) : "<unreadable>";
  }
  std::string out_path_;
  int out_fd_ = -1;
};

TEST_F(SubprocessTest, StdinToStdoutFile) {
  auto child = Shell("cat");
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_EQ(::write(child->stdin_fd(), "hello", 5), 5);
  ASSERT_TRUE(child->CloseStdin().ok());
  ASSERT_TRUE(child->Wait().ok());
  EXPECT_EQ(Output(), "hello");
}

TEST_F(SubprocessTest, ExitStatusAndStderr) {
  auto child = Shell("echo '  broken input ' >&2; exit 3");
  ASSERT_TRUE(child.ok());
  Status s = child->Wait();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "exit status 3");
  EXPECT_EQ(child->stderr_text(), "  broken input \n");

  auto killed = Shell("kill -9 $$");
  ASSERT_TRUE(killed.ok());
  Status k = killed->Wait();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().message(), "signal: Killed");
}

// A child that writes far more to stderr than a pipe holds must not stall while the parent is
// busy elsewhere, and everything it wrote is read back.
TEST_F(SubprocessTest, LargeStderrDoesNotStall) {
  auto child = Shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; cat");
  ASSERT_TRUE(child.ok());
  ASSERT_EQ(::write(child->stdin_fd(), "x", 1), 1);
  ASSERT_TRUE(child->Wait().ok());
  EXPECT_EQ(child->stderr_text().size(), 3000000u);
  EXPECT_EQ(Output(), "x");
}

// Writing to a child that has exited gives EPIPE, and our process lives on.
TEST_F(SubprocessTest, WritingToADeadChildIsAnError) {
  auto child = Shell("exit 0");
  ASSERT_TRUE(child.ok());
  std::vector<char> block(1 << 16, 'x');
  ssize_t n = 0;
  int err = 0;
  for (int i = 0; i < 64 && n >= 0; ++i) {
    n = ::write(child->stdin_fd(), block.data(), block.size());
    err = errno;
  }
  EXPECT_LT(n, 0);
  EXPECT_EQ(err, EPIPE);
  EXPECT_TRUE(child->Wait().ok());
}

// The child gets our environment minus the dropped names, with the set ones replacing any of
// the same name (never a second copy that a program might read first).
TEST_F(SubprocessTest, Environment) {
  ::setenv("MARLIN_TEST_KEEP", "kept", 1);
  ::setenv("MARLIN_TEST_DROP", "dropped", 1);
  ::setenv("MARLIN_TEST_SET", "old", 1);
  auto child = Subprocess::Spawn("/usr/bin/env", {}, out_fd_, {"MARLIN_TEST_DROP"},
                                 {"MARLIN_TEST_SET=new", "MARLIN_TEST_ADDED=yes"});
  ::unsetenv("MARLIN_TEST_KEEP");
  ::unsetenv("MARLIN_TEST_DROP");
  ::unsetenv("MARLIN_TEST_SET");
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE(child->Wait().ok());
  const std::string env = std::string("\n").append(Output());
  EXPECT_NE(env.find("\nMARLIN_TEST_KEEP=kept\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("MARLIN_TEST_DROP"), std::string::npos) << env;
  EXPECT_NE(env.find("\nMARLIN_TEST_SET=new\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("MARLIN_TEST_SET=old"), std::string::npos) << env;
  EXPECT_NE(env.find("\nMARLIN_TEST_ADDED=yes\n"), std::string::npos) << env;
}

TEST_F(SubprocessTest, MissingProgram) {
  auto child = Subprocess::Spawn(root() + "/no-such-program", {}, out_fd_);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().message(),
            "fork/exec " + root() + "/no-such-program: No such file or directory");
}

TEST_F(SubprocessTest, ForgottenChildIsReaped) {
  {
    auto child = Shell("sleep 30");
    ASSERT_TRUE(child.ok());
  }
  // The destructor killed and reaped it: no zombie is left among our children.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace marlin
