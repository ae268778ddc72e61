// Test-only: a power-loss simulator for the platform file layer.
//
// A PowerLossRecorder watches one folder (the area) while a test runs real work in it: it
// takes the area's contents as they are on disk at the start (all of it durable), then
// receives every changing call of the file layer (platform::FsRecorder) in the order they
// took effect. CrashStates replays that record and yields, for every call, the states a
// power loss right after it may leave on the disk; StateWriter writes a state into a
// folder (files are hard links into a pool, so a state costs one link per file) and reads
// a folder back.
//
//   PowerLossRecorder recorder(area);
//   recorder.start();
//   ... install, update or recover inside `area` ...
//   recorder.stop();
//   CrashStates(recorder).for_each([&](const CrashState& state) { ... });
//
// The rules: the weakest that ext4 in its default mode (data=ordered) promises.
//   - A completed file flush keeps that file's data as it was at the flush.
//   - A completed folder flush keeps every change of that folder's entries made before it
//     (a name created, renamed in or out, or removed), with the changes they depend on;
//     a rename between folders needs both flushed (below).
//   - A completed syncfs keeps everything done before it.
//   - Anything no flush covered may be lost. File data and folder entries are lost each on
//     their own: a rename may persist while the renamed file's unsynced data does not,
//     unless the file was flushed first. Lost data is the content of the file's last
//     flush (empty for a file never flushed); a truncation is data too.
//   - One call's change is atomic: a rename's two entries persist together (ext4 journals
//     a rename as one change), and so does a file's creation with its name. A rename
//     between two folders is kept by flushes only once both folders were flushed after it:
//     the flush of one of them promises nothing about the other's entry.
//   - A change persists only with those it depends on, which ext4's journal writes before
//     it: the earlier changes of the same entry (a file is never removed or renamed on the
//     disk before its creation persisted), and the creation of the folder it is in. A new
//     folder's own entry is otherwise kept only by a flush of its parent. Changes of
//     different entries keep no order.
//
// The states yielded for a crash right after call k (each distinct state once):
//   "all kept"        every change kept, data included (a killed process: the page cache
//                     survives);
//   "entries kept, data lost"  every entry change kept, every unflushed file data lost;
//   "all lost"        only what flushes covered;
//   "kept alone"      one unflushed entry change kept (with the earlier changes of its
//                     entries and the creation of its folders), every other change and all
//                     unflushed data lost; yielded once for each change and each set of
//                     flushed changes it meets;
//   "lost alone"      one unflushed entry change lost (with the later changes of its
//                     entries and those inside a folder it created), everything else
//                     kept; yielded for each change once, at the last call before a flush
//                     makes it durable (or at the end of the record), where the most
//                     other changes are kept beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs/fs.hpp"

namespace ravn::test {

// A file's content, shared between the states that hold it.
using Content = std::shared_ptr<const std::string>;

// A folder tree: relative '/'-separated path -> content; folders map to no content.
using DiskTree = std::map<std::string, Content>;

// One recorded call, with what it wrote.
struct RecordedCall {
  platform::FsEventKind kind = platform::FsEventKind::Failed;
  std::filesystem::path path;
  std::filesystem::path to;
  int fd = -1;
  platform::File::Mode mode = platform::File::Mode::Read;
  bool replace = false;
  std::string bytes;
  std::uint64_t size = 0;

  // "rename a -> b", "write 12 bytes to a", ... (paths relative to the area).
  std::string describe(const std::filesystem::path& area) const;
};

class PowerLossRecorder : public platform::FsRecorder {
 public:
  // Takes the area's contents (it must exist; links inside it are not supported).
  explicit PowerLossRecorder(std::filesystem::path area);
  ~PowerLossRecorder() override;
  PowerLossRecorder(const PowerLossRecorder&) = delete;
  PowerLossRecorder& operator=(const PowerLossRecorder&) = delete;

  void start();
  void stop();

  const std::filesystem::path& area() const { return area_; }
  const DiskTree& initial() const { return initial_; }
  // The calls inside the area, in order (calls elsewhere are left out).
  const std::vector<RecordedCall>& calls() const { return calls_; }

  void record(const platform::FsEvent& event) override;

 private:
  std::filesystem::path area_;
  DiskTree initial_;
  std::vector<RecordedCall> calls_;
  std::unordered_map<int, bool> inside_fds_;  // descriptors of files opened inside the area
  bool started_ = false;
};

// One state a power loss may leave.
struct CrashState {
  std::size_t point = 0;  // calls done before the loss (0: before the first)
  std::string call;       // the last of them, described; "" for point 0
  std::string variant;    // "all kept", "lost alone: rename a -> b", ...
  DiskTree tree;
};

class CrashStates {
 public:
  // The record must not change while this is used. Throws std::runtime_error when the
  // record cannot be followed (a call on a path the area does not hold, a failed call of
  // unknown extent).
  explicit CrashStates(const PowerLossRecorder& recorder);

  // Calls `each` with every distinct state, in the order of the calls; returns how many.
  std::size_t for_each(const std::function<void(CrashState&&)>& each) const;
  // What the area holds after every call (the "all kept" state of the last call).
  DiskTree final_tree() const;

 private:
  const PowerLossRecorder& recorder_;
};

// Writes states into folders and reads folders back; safe to share between threads.
class StateWriter {
 public:
  // `pool`: a folder on the same file system as the folders written.
  explicit StateWriter(std::filesystem::path pool);

  // Replaces whatever is at `folder` with `tree` (every file a hard link into the pool:
  // never write through a path written here).
  void write(const DiskTree& tree, const std::filesystem::path& folder);
  // What `folder` holds (links are refused: std::runtime_error).
  DiskTree read(const std::filesystem::path& folder);
  // True when every pool file still holds what it was made with.
  bool pool_intact();

 private:
  std::filesystem::path pool_file(const Content& content);

  std::filesystem::path pool_;
  std::mutex mutex_;
  std::map<const std::string*, std::filesystem::path> by_content_;
  std::unordered_map<std::uint64_t, Content> by_inode_;
  std::vector<Content> kept_;  // keeps every pooled content's address unique
};

// True when both trees hold the same paths with the same contents.
bool same_tree(const DiskTree& a, const DiskTree& b);
// The first few paths where two trees differ, for messages.
std::string tree_differences(const DiskTree& got, const DiskTree& want);
// A tree's files below `prefix` ("" for all), with the prefix taken off; folders left out.
DiskTree files_below(const DiskTree& tree, std::string_view prefix);

}  // namespace ravn::test
