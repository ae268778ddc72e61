// A real crash: a child process commits an update of a few thousand files and is killed
// (SIGKILL) at a random moment; a new process recovers the folder. Every run must end with
// exactly the old build or exactly the new one, byte for byte, and no journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_builds.hpp"

extern char** environ;

namespace ravn {
namespace {

namespace fs = std::filesystem;
using journal_test::Build;
using journal_test::snapshot;

constexpr const char* kRoleVariable = "RAVN_JOURNAL_CRASH_ROLE";
constexpr const char* kRootVariable = "RAVN_JOURNAL_CRASH_ROOT";

// The plan a child commits, beside the install folder.
fs::path plan_path(const fs::path& root) {
  return root.parent_path() / (root.filename().string() + ".plan.json");
}

// The child's side: the program started with the role set does that one job and exits
// before any test runs. Exit codes: 0 done, 2 failed.
int run_child_role() {
  const char* role = std::getenv(kRoleVariable);
  const char* root_text = std::getenv(kRootVariable);
  if (role == nullptr || root_text == nullptr) return 0;
  const InstallLayout layout{fs::path(root_text)};
  const std::string_view what(role);
  if (what == "commit") {
    auto plan = journal::parse(test::read_file(plan_path(layout.root())));
    if (!plan) std::_Exit(2);
    std::_Exit(journal::commit(layout, std::move(*plan)) ? 0 : 2);
  }
  if (what == "recover") std::_Exit(journal::recover(layout) ? 0 : 2);
  std::_Exit(2);
}

[[maybe_unused]] const int kChildRole = run_child_role();

Build make_build(const char* id, const char* version, const char* tag, int first, int count) {
  Build b{id, version, {}};
  for (int i = first; i < first + count; ++i) {
    const char* folder = i < 2500 ? "data" : "extra";
    b.files.push_back(
        {std::string(folder) + "/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat",
         std::string(tag) + " content of file " + std::to_string(i) + (i % 7 == 0 ? " kept" : "")});
  }
  return b;
}

// Old: files 0..2499. New: files 250..2749, so 250 removed, 250 added in new folders, and
// the rest replaced except every seventh, which is the same in both.
const Build& old_build() {
  static const Build b = [] {
    Build old = make_build("01J0000000000000000000KIL1", "1.0.0", "old", 0, 2500);
    for (std::size_t i = 0; i < old.files.size(); i += 7) old.files[i].content = "same " + std::to_string(i);
    return old;
  }();
  return b;
}

const Build& new_build() {
  static const Build b = [] {
    Build next = make_build("01J0000000000000000000KIL2", "2.0.0", "new", 250, 2500);
    for (std::size_t i = 0; i < next.files.size(); ++i) {
      if ((i + 250) % 7 == 0) next.files[i].content = "same " + std::to_string(i + 250);
    }
    return next;
  }();
  return b;
}

// Installs the old build in `root` and writes the plan of the update beside it.
void prepare(const fs::path& root) {
  journal_test::install_build(root, old_build());
  const Journal plan = journal_test::stage_update(root, &old_build(), new_build());
  test::write_file(plan_path(root), journal::to_bytes(plan));
}

// The first few paths where `now` differs from `build`, for a failure message.
std::string differences(const std::map<std::string, std::string>& now,
                        const std::map<std::string, std::string>& build, const char* name) {
  std::string out = std::string("against ") + name + ":";
  int shown = 0;
  int total = 0;
  for (const auto& [path, content] : now) {
    auto it = build.find(path);
    if (it != build.end() && it->second == content) continue;
    ++total;
    if (shown++ < 4) out += " " + path + (it == build.end() ? " (extra)" : " (differs)");
  }
  for (const auto& [path, content] : build) {
    if (now.count(path)) continue;
    ++total;
    if (shown++ < 8) out += " " + path + " (missing)";
  }
  return out + " [" + std::to_string(total) + " in all]";
}

pid_t start_child(const char* role, const fs::path& root) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kRoleVariable) + "=" + role);
  env.push_back(std::string(kRootVariable) + "=" + root.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// The child's exit code, or -signal when a signal ended it.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1000;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

TEST(CrashKill, AKilledCommitRecoversToTheOldOrTheNewBuildByteForByte) {
  test::TempDir dir;

  journal_test::install_build(dir / "old", old_build());
  const auto old_snapshot = snapshot(dir / "old");
  // The old build with the next state files written: a kill before the commit's first
  // journal write leaves exactly this, which the engine's next attempt writes over.
  prepare(dir / "prepared");
  const auto prepared_snapshot = snapshot(dir / "prepared");

  // One run to the end: the new build, and how long a commit takes here.
  prepare(dir / "new");
  const auto started = std::chrono::steady_clock::now();
  const pid_t whole = start_child("commit", dir / "new");
  ASSERT_GT(whole, 0);
  ASSERT_EQ(wait_child(whole), 0);
  const auto commit_time =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  const auto new_snapshot = snapshot(dir / "new");
  ASSERT_NE(old_snapshot, new_snapshot);
  ASSERT_EQ(new_snapshot.count("extra/d27/f2749.dat"), 1U);

  std::mt19937_64 random(std::random_device{}());
  // Kills spread over the length of a commit; a commit that ended before its kill narrows
  // the range (the machine may be faster than during the measured run).
  std::int64_t range = commit_time.count();
  int old_runs = 0;
  int new_runs = 0;
  int killed = 0;
  for (int run = 0; run < 12; ++run) {
    const fs::path root = dir / ("run" + std::to_string(run));
    prepare(root);
    const auto wait =
        std::chrono::microseconds(std::uniform_int_distribution<std::int64_t>(0, range)(random));
    SCOPED_TRACE("kill after " + std::to_string(wait.count()) + " us");
    const pid_t child = start_child("commit", root);
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(wait);
    ::kill(child, SIGKILL);
    const int ended = wait_child(child);
    ASSERT_TRUE(ended == -SIGKILL || ended == 0) << ended;
    if (ended == -SIGKILL) {
      ++killed;
    } else {
      range = std::max<std::int64_t>(range / 2, 1000);
    }

    const bool had_journal = fs::exists(InstallLayout(root).journal_path());
    const pid_t recovery = start_child("recover", root);
    ASSERT_GT(recovery, 0);
    ASSERT_EQ(wait_child(recovery), 0);

    auto now = snapshot(root);
    if (!had_journal) {
      // Killed before the first journal write: nothing to recover, and the journal's
      // temporary file may be left (the next transaction removes it).
      std::erase_if(now, [](const auto& item) {
        return item.first.starts_with(".ravn/.journal.json.") && item.first.ends_with(".tmp");
      });
    }
    const bool is_old = now == old_snapshot || (!had_journal && now == prepared_snapshot);
    const bool is_new = now == new_snapshot;
    ASSERT_TRUE(is_old || is_new) << "a mix of builds: " << differences(now, prepared_snapshot, "old") << "; "
                                  << differences(now, new_snapshot, "new");
    EXPECT_FALSE(fs::exists(InstallLayout(root).journal_path()));
    is_old ? ++old_runs : ++new_runs;
  }
  // The spread of the kills, for the log of a run: both outcomes are expected over many runs.
  std::printf("killed %d of 12 commits; %d ended old, %d new (a whole commit took %lld us)\n", killed,
              old_runs, new_runs, static_cast<long long>(commit_time.count()));
}

}  // namespace
}  // namespace ravn
