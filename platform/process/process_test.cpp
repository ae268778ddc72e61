/*
 * Tests of the process layer: starting a program with exact arguments and a working folder,
 * starting one from an already opened file, failures as error values, what a child inherits,
 * waiting and polling, the process list, the running program's path and the owner execute bit.
 * Most tests run /bin/sh with a -c script that writes what it saw into a file under a TempDir. The
 * test then compares that file with what the arguments should have produced.
 */
#include "platform/process/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::TempDir;

// A shell stands in for a program here: it records its arguments and folder through a
// script the test controls. The process layer itself never uses a shell.
const fs::path kShell = "/bin/sh";

// Reports a failed wait as a non-fatal test failure and returns nullopt, so the caller can ASSERT
// on the result and stop; otherwise it returns the status.
std::optional<ExitStatus> wait_ok(Process& p) {
  auto st = p.wait();
  if (!st) {
    ADD_FAILURE() << st.error().message;
    return std::nullopt;
  }
  return *st;
}

TEST(ProcessStart, ArgumentsPassedAsGivenInTheWorkingFolder) {
  TempDir dir;
  fs::create_directories(dir / "work dir");
  const fs::path out = dir / "out";
  // Each argument is printed NUL-terminated, so a blank, a quote or an empty argument shows
  // exactly as it arrived.
  std::vector<std::string> args = {"-c",         "pwd > \"$0\"; printf '%s\\0' \"$@\" >> \"$0\"; exit 7",
                                   out.string(), "two words",
                                   "",           "$HOME;|`x`",
                                   "\"q\"",      "ünïcødé"};
  // With sh -c the word after the script becomes $0, here the output path, and the rest become $@,
  // so the script writes the working folder and then each later argument.
  auto p = Process::start(kShell, args, dir / "work dir");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_GT(p->id(), 0U);
  auto st = wait_ok(*p);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExitStatus{ExitStatus::Kind::Exited, 7}));
  EXPECT_EQ(st->describe(), "exit status: 7");
  // The s suffix keeps the embedded NULs: "two words" ends in one NUL, and the empty argument adds
  // a second one right after it.
  EXPECT_EQ(test::read_file(out),
            (dir / "work dir").string() + "\n" + "two words\0\0$HOME;|`x`\0\"q\"\0ünïcødé\0"s);
  // The status stays readable.
  EXPECT_EQ(p->wait(), *st);
}

// An opened program runs as the file it was opened as, whatever its name leads to by the
// start; a script too, whose interpreter reads it through the descriptor.
TEST(ProcessStart, AnOpenedScriptRunsAsTheFileThatWasOpened) {
  TempDir dir;
  const fs::path program = dir / "game.exe";
  const fs::path out = dir / "out";
  // This script writes "checked" and exits 5, while the file later moved onto the same name writes
  // "other" and exits 9, so either result shows which file ran.
  test::write_file(program, "#!/bin/sh\necho checked > \"$1\"\nexit 5\n");
  fs::permissions(program, fs::perms::owner_all);
  auto file = File::open(program, File::Mode::Read);
  ASSERT_TRUE(file) << file.error().message;
  test::write_file(dir / "other", "#!/bin/sh\necho other > \"$1\"\nexit 9\n");
  fs::permissions(dir / "other", fs::perms::owner_all);
  // The rename happens after File::open, so the descriptor still refers to the first file while
  // the name now leads to the second.
  fs::rename(dir / "other", program);

  const std::vector<std::string> args = {out.string()};
  auto p = Process::start_opened(*file, program, args, dir.path());
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(wait_ok(*p), (ExitStatus{ExitStatus::Kind::Exited, 5}));
  EXPECT_EQ(test::read_file(out), "checked\n");
}

TEST(ProcessStart, RelativeProgramIsTakenAgainstOurFolderNotTheWorkingFolder) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  const fs::path here = fs::current_path();
  // Our current folder becomes /bin so a relative "sh" resolves there; it is restored before the
  // ASSERT so a failure does not leave the test run in /bin.
  fs::current_path("/bin");
  auto p = Process::start("sh", std::vector<std::string>{"-c", "exit 4"}, dir / "elsewhere");
  fs::current_path(here);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->wait(), (ExitStatus{ExitStatus::Kind::Exited, 4}));
}

TEST(ProcessStart, FailuresAreErrorValues) {
  TempDir dir;
  auto missing = Process::start(dir / "no-such-program", {}, dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);

  // The program exists but the working folder does not, and that is reported as NotFound too.
  auto no_folder = Process::start(kShell, std::vector<std::string>{"-c", "true"}, dir / "no-such-folder");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, IoErrorKind::NotFound);

  test::write_file(dir / "data.bin", "not a program");
  ::chmod((dir / "data.bin").c_str(), 0644);
  // Mode 0644 has no execute bit, which is reported as AccessDenied rather than NotFound.
  auto not_exec = Process::start(dir / "data.bin", {}, dir.path());
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().kind, IoErrorKind::AccessDenied);

  // The length 3 keeps the NUL inside the string; the message counts from zero, so the second
  // element is argument 1.
  auto nul = Process::start(kShell, std::vector<std::string>{"-c", std::string("a\0b", 3)}, dir.path());
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message, "argument 1 holds a NUL byte");
}

TEST(ProcessStart, ChildGetsNoDescriptorsButTheStandardStreamsAndDefaultSignals) {
  TempDir dir;
  // A descriptor opened without close-on-exec, as a careless library might.
  int opened = ::open((dir / "held").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(opened, 0);
  // dup2 puts the descriptor at 100, a number the child's listing can be searched for, and the
  // copy it makes does not carry close-on-exec.
  const int leaky = ::dup2(opened, 100);
  ::close(opened);
  ASSERT_EQ(leaky, 100);
  struct sigaction ignore {};
  struct sigaction old {};
  // The parent ignores SIGPIPE only while starting the child; an ignored signal stays ignored
  // across exec unless the start resets it, which the mask check below detects.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  const fs::path out = dir / "out";
  auto p = Process::start(
      kShell,
      std::vector<std::string>{"-c", "ls /proc/self/fd > \"$0\"; grep SigIgn /proc/self/status >> \"$0\"",
                               out.string()},
      dir.path());
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(leaky);
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(wait_ok(*p));
  std::string text = test::read_file(out);
  // Searching for "100\n" matches a whole entry of the ls listing, which has one name per line.
  EXPECT_EQ(text.find(std::to_string(leaky) + "\n"), std::string::npos) << text;
  // SIGPIPE (13) is bit 12 of the ignored set: 0x1000.
  auto ign = text.substr(text.find("SigIgn:"));
  // "SigIgn:" is seven characters, so the search for the first hex digit starts right after it and
  // skips the whitespace before the mask.
  unsigned long long mask = std::stoull(ign.substr(ign.find_first_of("0123456789abcdef", 7)), nullptr, 16);
  EXPECT_EQ(mask & 0x1000ULL, 0ULL) << ign;
}

TEST(ProcessWait, SignalledAndStillRunning) {
  TempDir dir;
  // exec makes sleep replace the shell, so the id is sleep's own and the SIGKILL below ends the
  // very process being waited for.
  auto p = Process::start(kShell, std::vector<std::string>{"-c", "exec sleep 60"}, dir.path());
  ASSERT_TRUE(p);
  // While the child runs, try_wait succeeds with an empty optional rather than an error.
  auto running = p->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(p->id()), SIGKILL), 0);
  auto st = wait_ok(*p);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ExitStatus{ExitStatus::Kind::Signalled, SIGKILL}));
  EXPECT_EQ(st->describe(), "signal: 9 (SIGKILL)");
  // Once the child is reaped, try_wait keeps returning the stored status instead of failing.
  auto again = p->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::optional<ExitStatus>(*st));
}

TEST(ProcessList, ShowsAStartedProgramByItsExecutable) {
  TempDir dir;
  // A private copy, so the path is ours alone; then it is replaced while running, which
  // the system marks " (deleted)".
  const fs::path prog = dir / "sleeper";
  fs::copy_file(fs::canonical("/bin/sleep"), prog);
  auto p = Process::start(prog, std::vector<std::string>{"60"}, dir.path());
  ASSERT_TRUE(p) << p.error().message;
  auto find = [&]() -> std::optional<fs::path> {
    auto list = list_processes();
    EXPECT_TRUE(list) << list.error().message;
    if (!list) return std::nullopt;
    for (const auto& e : *list) {
      if (e.pid == p->id()) return e.executable;
    }
    return std::nullopt;
  };
  EXPECT_EQ(find(), fs::canonical(prog));
  fs::remove(prog);
  // fs::canonical fails on a removed file, so only the folder is made canonical; the expected name
  // has no " (deleted)" marker, so the listing must report the path without it.
  EXPECT_EQ(find(), fs::canonical(dir.path()) / "sleeper");

  auto self = list_processes();
  ASSERT_TRUE(self);
  EXPECT_TRUE(std::any_of(self->begin(), self->end(), [](const ProcessEntry& e) {
    return e.pid == static_cast<std::uint32_t>(::getpid());
  }));
  ::kill(static_cast<pid_t>(p->id()), SIGKILL);
  (void)p->wait();
}

TEST(RunningProgramPath, IsThisTestProgram) {
  auto exe = running_program_path();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "test_ravn_platform_process");
}

TEST(SetOwnerExecutable, AddsOnlyTheOwnerBitToTheOpenFile) {
  TempDir dir;
  const fs::path f = dir / "game.exe";
  test::write_file(f, "content");
  ::chmod(f.c_str(), 0640);
  auto file = File::open(f, File::Mode::Read);
  ASSERT_TRUE(file);
  // The name now holds another file; the open one is what gets the bit.
  fs::rename(f, dir / "checked.exe");
  test::write_file(f, "swapped");
  ::chmod(f.c_str(), 0600);
  // The bit is set through the descriptor, so the opened file goes from 0640 to 0740 while the new
  // file at the old name stays 0600.
  ASSERT_TRUE(set_owner_executable(*file));
  struct stat st {};
  ::stat((dir / "checked.exe").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0740U);
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  // The content confirms that the file that got the bit is the original one.
  EXPECT_EQ(test::read_file(dir / "checked.exe"), "content");
}

}  // namespace
}  // namespace ravn::platform
