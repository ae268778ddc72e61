#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/desktop/desktop.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::platform::desktop {
namespace {

namespace fs = std::filesystem;

std::string entry_text(const fs::path& dir) { return test::read_file(dir / "org.example.Test.desktop"); }

TEST(AutostartEntry, WritesTheEntryThatStartsTheProgramMinimized) {
  test::TempDir tmp;
  fs::path dir = tmp / "config/autostart";
  ASSERT_TRUE(write_autostart_entry(dir, "org.example.Test", "/opt/ravn/ravn-launcher", true));
  EXPECT_EQ(entry_text(dir),
            "[Desktop Entry]\nType=Application\nName=RavnLauncher\nExec=\"/opt/ravn/ravn-launcher\" "
            "\"--minimized\"\nX-GNOME-Autostart-enabled=true\nTerminal=false\n");
  // Only the entry is left in the folder: the temporary file was renamed onto it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  // Writing again replaces it; disabling removes it, and a missing entry is no failure.
  ASSERT_TRUE(write_autostart_entry(dir, "org.example.Test", "/opt/other/ravn-launcher", true));
  EXPECT_NE(entry_text(dir).find("Exec=\"/opt/other/ravn-launcher\" \"--minimized\"\n"), std::string::npos);
  ASSERT_TRUE(write_autostart_entry(dir, "org.example.Test", "/opt/other/ravn-launcher", false));
  EXPECT_FALSE(fs::exists(dir / "org.example.Test.desktop"));
  EXPECT_TRUE(write_autostart_entry(dir, "org.example.Test", "/opt/other/ravn-launcher", false));
}

TEST(AutostartEntry, QuotesThePathAsOneArgument) {
  // What each character becomes inside the Exec line's quotes (see the header for why a
  // backslash is written four times); the real desktop parser reads these back in
  // gtk_desktop_test.cpp.
  struct Case {
    std::string path;
    std::string exec;
  };
  const std::vector<Case> cases = {
      {"/opt/my games/ravn", R"("/opt/my games/ravn")"},
      {R"(/opt/a"b)", R"("/opt/a\\"b")"},
      {"/opt/$HOME`id`", R"("/opt/\\$HOME\\`id\\`")"},
      {R"(/opt/back\slash)", R"("/opt/back\\\\slash")"},
      // The desktop looks for the first word's program before it reads "%%" as '%'.
      {"/opt/100%f", R"("env" "/opt/100%%f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::TempDir tmp;
    ASSERT_TRUE(write_autostart_entry(tmp.path(), "org.example.Test", c.path, true));
    EXPECT_NE(entry_text(tmp.path()).find("\nExec=" + c.exec + " \"--minimized\"\n"), std::string::npos)
        << entry_text(tmp.path());
  }
}

TEST(AutostartEntry, RefusesWhatCannotBeWrittenSafely) {
  struct Case {
    std::string app_id;
    std::string path;
    std::string error;
  };
  const std::string bad_path = "autostart: the program's path cannot be written into an entry";
  const std::vector<Case> cases = {
      {"org.example.Test", "ravn-launcher", bad_path},
      {"org.example.Test", "/opt/ravn\nHidden=true", bad_path},
      {"org.example.Test", "/opt/ravn\r--launch x", bad_path},
      {"org.example.Test", std::string("/opt/ravn\x7f"), bad_path},
      {"org.example.Test", "/opt/ravn\xFF", bad_path},
      {"", "/opt/ravn", "autostart: invalid application id"},
      {"../org.example.Test", "/opt/ravn", "autostart: invalid application id"},
      {".hidden", "/opt/ravn", "autostart: invalid application id"},
      {"org/example", "/opt/ravn", "autostart: invalid application id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_id + " " + c.path);
    test::TempDir tmp;
    auto written = write_autostart_entry(tmp / "autostart", c.app_id, c.path, true);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.error);
    EXPECT_FALSE(fs::exists(tmp / "autostart"));
  }
}

TEST(AutostartEntry, SystemFailuresNameTheCauseAndLeaveNoTemporaryFile) {
  test::TempDir tmp;
  // The folder is a file.
  test::write_file(tmp / "autostart", "not a folder");
  auto no_folder = write_autostart_entry(tmp / "autostart", "org.example.Test", "/opt/ravn", true);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(no_folder.error().starts_with("autostart: ")) << no_folder.error();

  // The entry's name is taken by a folder with something in it: the rename fails.
  fs::create_directories(tmp / "dir/org.example.Test.desktop/keep");
  auto no_rename = write_autostart_entry(tmp / "dir", "org.example.Test", "/opt/ravn", true);
  ASSERT_FALSE(no_rename);
  EXPECT_TRUE(no_rename.error().starts_with("autostart: ")) << no_rename.error();
  EXPECT_FALSE(fs::exists(tmp / "dir/.org.example.Test.desktop.tmp"));
  auto no_remove = write_autostart_entry(tmp / "dir", "org.example.Test", "/opt/ravn", false);
  ASSERT_FALSE(no_remove);
  EXPECT_TRUE(no_remove.error().starts_with("autostart: ")) << no_remove.error();
}

TEST(XdgAutostart, WritesIntoItsFolderOrSaysThereIsNone) {
  test::TempDir tmp;
  XdgAutostart with_dir(tmp / "autostart", "org.example.Test", "/opt/ravn/ravn-launcher");
  ASSERT_TRUE(with_dir.set_enabled(true));
  EXPECT_TRUE(fs::exists(tmp / "autostart/org.example.Test.desktop"));
  ASSERT_TRUE(with_dir.set_enabled(false));
  EXPECT_FALSE(fs::exists(tmp / "autostart/org.example.Test.desktop"));

  XdgAutostart without(std::nullopt, "org.example.Test", "/opt/ravn/ravn-launcher");
  auto refused = without.set_enabled(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "autostart: no configuration folder");
}

// What another program may have left in the autostart folder under the temporary name or the
// entry's own: enabling writes the entry as a file of its own and touches nothing outside.
TEST(XdgAutostart, NeverWritesThroughWhatItFindsUnderItsNames) {
  struct Case {
    std::string label;
    std::string planted_at;  // the name in the folder
    enum Kind { LinkToOutside, LinkToMissing, Fifo, File } kind;
  };
  const std::string temp = ".org.example.Test.desktop.tmp";
  const std::string entry = "org.example.Test.desktop";
  const std::vector<Case> cases = {
      {"temporary name: a link to an outside file", temp, Case::LinkToOutside},
      {"temporary name: a link to a missing outside file", temp, Case::LinkToMissing},
      {"temporary name: a FIFO with a reader", temp, Case::Fifo},
      {"temporary name: a file a crash left", temp, Case::File},
      {"the entry: a link to an outside file", entry, Case::LinkToOutside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir tmp;
    const fs::path dir = tmp / "autostart";
    const fs::path outside = tmp / "outside.txt";
    fs::create_directories(dir);
    const fs::path planted = dir / c.planted_at;
    int reader = -1;
    switch (c.kind) {
      case Case::LinkToOutside:
        test::write_file(outside, "keep");
        fs::create_symlink(outside, planted);
        break;
      case Case::LinkToMissing:
        fs::create_symlink(outside, planted);
        break;
      case Case::Fifo:
        ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        // A reader, so that a writer that opens it goes on instead of waiting for one.
        reader = ::open(planted.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        break;
      case Case::File:
        test::write_file(planted, "stale");
        break;
    }
    XdgAutostart autostart(dir, "org.example.Test", "/opt/ravn/ravn-launcher");
    auto enabled = autostart.set_enabled(true);
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(enabled) << enabled.error();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / entry)));
    EXPECT_NE(entry_text(dir).find("\nExec=\"/opt/ravn/ravn-launcher\" \"--minimized\"\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / temp)));
    if (c.kind == Case::LinkToOutside) {
      EXPECT_EQ(test::read_file(outside), "keep");
    } else {
      EXPECT_FALSE(fs::exists(outside));
    }
  }
}

// A loop on its own thread, like the desktop's: tasks run there in order; `drop` makes it
// destroy tasks unrun, as a loop that has ended does.
class ThreadLoop final : public EventLoop {
 public:
  ThreadLoop() : thread_([this] { run(); }) {}
  ~ThreadLoop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> task) override {
    if (drop) return;
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  void quit(int) override {}
  std::thread::id id() const { return thread_.get_id(); }
  std::atomic<bool> drop{false};

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

TEST(FolderDialogHandOver, RunsTheDialogOnTheLoopAndHandsTheChoiceBack) {
  ThreadLoop loop;
  std::thread::id shown_on;
  auto chosen = choose_on_loop(loop, false, [&]() -> std::optional<fs::path> {
    shown_on = std::this_thread::get_id();
    return fs::path("/home/user/Games");
  });
  EXPECT_EQ(chosen, fs::path("/home/user/Games"));
  EXPECT_EQ(shown_on, loop.id());

  auto cancelled = choose_on_loop(loop, false, [] { return std::optional<fs::path>(); });
  EXPECT_EQ(cancelled, std::nullopt);
}

TEST(FolderDialogHandOver, OnTheLoopThreadItRunsAtOnce) {
  ThreadLoop loop;
  loop.drop = true;  // a posted dialog would never show
  auto chosen = choose_on_loop(loop, true, [] { return std::optional<fs::path>("/srv/games"); });
  EXPECT_EQ(chosen, fs::path("/srv/games"));
}

TEST(FolderDialogHandOver, ALoopThatEndedFirstCountsAsCancelled) {
  // The wait runs on a thread of its own, so that a hand-over that never ends fails the test
  // instead of hanging it.
  auto loop = std::make_shared<ThreadLoop>();
  loop->drop = true;
  auto shown = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::promise<std::optional<fs::path>>>();
  auto chosen = result->get_future();
  std::thread([loop, shown, result] {
    result->set_value(choose_on_loop(*loop, false, [shown] {
      *shown = true;
      return std::optional<fs::path>("/srv/games");
    }));
  }).detach();
  ASSERT_EQ(chosen.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the worker still waits";
  EXPECT_EQ(chosen.get(), std::nullopt);
  EXPECT_FALSE(*shown);
}

}  // namespace
}  // namespace ravn::platform::desktop
