// Test-only: recovery after a power loss at every call of a recorded install, update or
// recovery (the states come from testsupport/platform/power_loss.hpp).
//
// Each state is written into a scratch folder, recovered by a new engine (as the launcher's
// start-up does: Engine::recover_interrupted), and checked:
//   - recovery succeeds;
//   - the install folder holds the old build or the new one byte for byte: its files
//     outside `.ravn` and the state files installed.json, manifest.json and
//     manifest.json.sig are exactly those of one of the two;
//   - nothing outside the install folder differs from the area as it was recorded first;
//   - a second recovery by another new engine finds nothing to do and changes nothing.
//
//   PowerLossRecorder recorder(area);
//   recorder.start(); ... engine->install_release(...) ...; recorder.stop();
//   auto report = check_power_loss(recorder, {.install = "game", .old_build = before,
//                                             .new_build = install_view(after, "game")});
//   EXPECT_EQ(report.failed, 0u) << report.summary();
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/platform/power_loss.hpp"

namespace ravn::test {

struct PowerLossExpectation {
  std::string install;  // the install folder, relative to the area
  DiskTree old_build;   // install_view of the folder before
  DiskTree new_build;   // install_view of the folder after
};

struct PowerLossReport {
  std::size_t calls = 0;
  std::size_t folder_flushes = 0;  // of the calls
  std::size_t syncs = 0;           // of the calls
  std::size_t states = 0;
  std::size_t failed = 0;
  std::size_t old_seen = 0;           // states recovered to the old build
  std::size_t new_seen = 0;           // states recovered to the new build
  std::vector<std::string> failures;  // the first few, described
  std::chrono::milliseconds elapsed{0};

  std::string summary() const;
};

// What the check compares of an install folder: its files outside `.ravn` and the three
// state files, from a tree of the area.
DiskTree install_view(const DiskTree& area, std::string_view install);

// Checks every crash state of the record on `workers` threads. States are written below a
// scratch folder in /dev/shm when it is there (flushes cost nothing on it), else in the
// temporary folder.
PowerLossReport check_power_loss(const PowerLossRecorder& recorder, const PowerLossExpectation& expect,
                                 unsigned workers = 2);

}  // namespace ravn::test
