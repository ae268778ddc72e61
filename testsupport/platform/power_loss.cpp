#include "testsupport/platform/power_loss.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace ravn::test {

namespace fs = std::filesystem;
using platform::FsEventKind;

namespace {

// The path relative to the area ('/'-separated), or none when it lies outside.
std::optional<std::string> relative_to(const fs::path& area, const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(area);
  if (rel.empty()) return std::nullopt;
  if (rel == ".") return std::string();
  if (*rel.begin() == "..") return std::nullopt;
  return rel.generic_string();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every entry below `folder` (relative paths; folders without content), read from disk.
void read_folder(const fs::path& folder, const std::string& prefix, DiskTree& out,
                 const std::function<Content(const fs::path&, const struct stat&)>& content_of) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + folder.string());
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const fs::path path = folder / name;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    if (S_ISDIR(st.st_mode)) {
      out.emplace(rel, nullptr);
      read_folder(path, rel, out, content_of);
    } else if (S_ISREG(st.st_mode)) {
      out.emplace(rel, content_of(path, st));
    } else {
      throw std::runtime_error("not a file or folder: " + path.string());
    }
  }
}

// ---------------------------------------------------------------------------------------
// The model replayed from the record

using Ino = std::uint32_t;
constexpr Ino kRootIno = 0;

struct Inode {
  bool dir = false;
  Content data;     // what the page cache holds
  Content durable;  // what the last flush wrote
};

using EntryKey = std::pair<Ino, std::string>;
using Entries = std::map<EntryKey, Ino>;

struct Change {
  EntryKey entry;
  std::optional<Ino> value;  // none: the name removed
};

// One unflushed change of entries (one call, or one entry of a tree removal).
struct PendingChange {
  std::size_t id = 0;
  std::vector<Change> changes;
  std::optional<Ino> creates_dir;  // a folder this change created
  std::set<Ino> unflushed;         // the folders it changed that were not flushed since
  std::string what;
};

void apply_change(Entries& entries, const PendingChange& change) {
  for (const Change& c : change.changes) {
    if (c.value) {
      entries[c.entry] = *c.value;
    } else {
      entries.erase(c.entry);
    }
  }
}

class Model {
 public:
  Model(const fs::path& area, const DiskTree& initial) : area_(area) {
    inodes_.push_back(Inode{true, nullptr, nullptr});
    for (const auto& [rel, content] : initial) {
      auto [dir, name] = resolve_rel(rel);
      const Ino ino = new_inode(content == nullptr);
      if (content) inodes_[ino].data = inodes_[ino].durable = content;
      volatile_[{dir, name}] = ino;
    }
    durable_ = volatile_;
  }

  // Applies one call; returns the pending changes a flush made durable by it (before it
  // was applied they were still pending), so the caller can yield states before it.
  std::vector<std::size_t> flush_set(const RecordedCall& call) const {
    std::vector<std::size_t> out;
    if (call.kind == FsEventKind::SyncFs) {
      for (const auto& p : pending_) out.push_back(p.id);
    } else if (call.kind == FsEventKind::FlushDir) {
      const Ino dir = resolve_dir(call.path);
      std::vector<bool> chosen(pending_.size(), false);
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        const std::set<Ino>& folders = pending_[i].unflushed;
        chosen[i] = folders.contains(dir) && folders.size() == 1;
      }
      close(chosen, Direction::Earlier, true);
      for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (chosen[i]) out.push_back(pending_[i].id);
      }
    }
    return out;
  }

  void apply_call(const RecordedCall& call) {
    switch (call.kind) {
      case FsEventKind::Open: {
        auto [dir, name] = resolve(call.path);
        auto it = volatile_.find({dir, name});
        Ino ino = 0;
        if (it == volatile_.end()) {
          if (call.mode == platform::File::Mode::Read) throw std::runtime_error("opened a missing file");
          ino = new_inode(false);
          inodes_[ino].data = inodes_[ino].durable = empty();
          add_pending({{{dir, name}, ino}}, std::nullopt, "create " + rel_text(call.path));
        } else {
          ino = it->second;
          if (call.mode == platform::File::Mode::WriteTruncate) set_data(ino, empty());
        }
        const bool append =
            call.mode == platform::File::Mode::Append || call.mode == platform::File::Mode::ReadAppend;
        fds_[call.fd] = OpenFile{ino, append, 0};
        break;
      }
      case FsEventKind::Write: {
        OpenFile& f = open_file(call.fd);
        std::string data = *inodes_[f.ino].data;
        const std::uint64_t at = f.append ? data.size() : f.offset;
        if (data.size() < at + call.bytes.size()) data.resize(at + call.bytes.size());
        data.replace(at, call.bytes.size(), call.bytes);
        f.offset = at + call.bytes.size();
        set_data(f.ino, std::make_shared<const std::string>(std::move(data)));
        break;
      }
      case FsEventKind::Truncate: {
        OpenFile& f = open_file(call.fd);
        std::string data = *inodes_[f.ino].data;
        data.resize(call.size);
        set_data(f.ino, std::make_shared<const std::string>(std::move(data)));
        break;
      }
      case FsEventKind::FlushFile: {
        const Ino ino = open_file(call.fd).ino;
        if (inodes_[ino].durable != inodes_[ino].data) {
          inodes_[ino].durable = inodes_[ino].data;
          dirty_data_.erase(ino);
          ++epoch_;
        }
        break;
      }
      case FsEventKind::Rename: {
        auto from = resolve(call.path);
        auto to = resolve(call.to);
        if (from == to) break;
        auto it = volatile_.find(from);
        if (it == volatile_.end()) throw std::runtime_error("renamed a missing entry");
        add_pending({{from, std::nullopt}, {to, it->second}}, std::nullopt,
                    "rename " + rel_text(call.path) + " -> " + rel_text(call.to));
        break;
      }
      case FsEventKind::Unlink:
      case FsEventKind::RemoveDir: {
        auto entry = resolve(call.path);
        if (!volatile_.contains(entry)) throw std::runtime_error("removed a missing entry");
        add_pending({{entry, std::nullopt}}, std::nullopt, "remove " + rel_text(call.path));
        break;
      }
      case FsEventKind::RemoveTree: {
        auto entry = resolve(call.path);
        auto it = volatile_.find(entry);
        if (it == volatile_.end()) throw std::runtime_error("removed a missing tree");
        remove_tree(entry, rel_text(call.path));
        break;
      }
      case FsEventKind::CreateDir: {
        auto entry = resolve(call.path);
        const Ino ino = new_inode(true);
        add_pending({{entry, ino}}, ino, "create folder " + rel_text(call.path));
        break;
      }
      case FsEventKind::FlushDir:
      case FsEventKind::SyncFs: {
        const std::vector<std::size_t> ids = flush_set(call);
        if (call.kind == FsEventKind::FlushDir) {
          const Ino dir = resolve_dir(call.path);
          for (auto& p : pending_) p.unflushed.erase(dir);
        }
        if (call.kind == FsEventKind::SyncFs) {
          for (Ino ino : dirty_data_) inodes_[ino].durable = inodes_[ino].data;
          if (!dirty_data_.empty()) ++epoch_;
          dirty_data_.clear();
        }
        if (ids.empty()) break;
        const std::set<std::size_t> chosen(ids.begin(), ids.end());
        std::vector<PendingChange> rest;
        for (auto& p : pending_) {
          if (chosen.contains(p.id)) {
            apply_change(durable_, p);
          } else {
            rest.push_back(std::move(p));
          }
        }
        pending_ = std::move(rest);
        ++epoch_;
        break;
      }
      case FsEventKind::Failed:
        throw std::runtime_error("a call failed part way at " + call.path.string());
    }
  }

  const std::vector<PendingChange>& pending() const { return pending_; }
  std::size_t epoch() const { return epoch_; }
  std::size_t version() const { return version_; }
  std::size_t entry_version() const { return entry_version_; }
  bool has_dirty_data() const { return !dirty_data_.empty(); }

  // The tree of the durable entries plus the chosen pending changes (in order), with each
  // file's kept or flushed data.
  DiskTree tree(const std::vector<bool>& keep, bool data_kept) const {
    Entries entries = durable_;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (keep[i]) apply_change(entries, pending_[i]);
    }
    DiskTree out;
    walk(entries, kRootIno, "", data_kept, out);
    return out;
  }

  std::vector<bool> all(bool value) const { return std::vector<bool>(pending_.size(), value); }

  // Change i with every earlier change of the same entries (and theirs), and the creation
  // of the folders that hold them.
  std::vector<bool> keep_alone(std::size_t i) const {
    std::vector<bool> chosen(pending_.size(), false);
    chosen[i] = true;
    close(chosen, Direction::Earlier, true);
    return chosen;
  }

  // Every change but i and the later changes of the same entries (and theirs).
  std::vector<bool> lose_alone(std::size_t i) const {
    std::vector<bool> lost(pending_.size(), false);
    lost[i] = true;
    close(lost, Direction::Later, true);
    for (std::size_t j = 0; j < lost.size(); ++j) lost[j] = !lost[j];
    return lost;
  }

  std::size_t index_of(std::size_t id) const {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (pending_[i].id == id) return i;
    }
    throw std::logic_error("no such pending change");
  }

 private:
  struct OpenFile {
    Ino ino = 0;
    bool append = false;
    std::uint64_t offset = 0;
  };

  static Content empty() {
    static const Content e = std::make_shared<const std::string>();
    return e;
  }

  Ino new_inode(bool dir) {
    inodes_.push_back(Inode{dir, nullptr, nullptr});
    return static_cast<Ino>(inodes_.size() - 1);
  }

  void set_data(Ino ino, Content data) {
    inodes_[ino].data = std::move(data);
    if (inodes_[ino].data != inodes_[ino].durable) dirty_data_.insert(ino);
    ++version_;
  }

  OpenFile& open_file(int fd) {
    auto it = fds_.find(fd);
    if (it == fds_.end()) throw std::runtime_error("a call on a file not seen opened");
    return it->second;
  }

  void add_pending(std::vector<Change> changes, std::optional<Ino> creates_dir, std::string what) {
    PendingChange p{next_id_++, std::move(changes), creates_dir, {}, std::move(what)};
    for (const Change& c : p.changes) p.unflushed.insert(c.entry.first);
    apply_change(volatile_, p);
    pending_.push_back(std::move(p));
    ++version_;
    ++entry_version_;
  }

  void remove_tree(const EntryKey& entry, const std::string& rel) {
    const Ino ino = volatile_.at(entry);
    if (inodes_[ino].dir) {
      std::vector<std::string> names;
      for (auto it = volatile_.lower_bound({ino, ""}); it != volatile_.end() && it->first.first == ino; ++it)
        names.push_back(it->first.second);
      for (const std::string& name : names) remove_tree({ino, name}, rel + "/" + name);
    }
    add_pending({{entry, std::nullopt}}, std::nullopt, "remove " + rel);
  }

  enum class Direction : std::uint8_t { Earlier, Later };

  // Adds to `chosen` every earlier (later) change of an entry that a chosen change touches,
  // and with `folders` the pending creation of each folder a chosen change is in (every
  // later change inside a folder a chosen change created), until nothing more is added.
  void close(std::vector<bool>& chosen, Direction direction, bool folders) const {
    refresh_index();
    std::vector<std::size_t> work;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      if (chosen[i]) work.push_back(i);
    }
    auto add = [&](std::size_t m) {
      if (!chosen[m]) {
        chosen[m] = true;
        work.push_back(m);
      }
    };
    while (!work.empty()) {
      const std::size_t j = work.back();
      work.pop_back();
      for (const Change& c : pending_[j].changes) {
        for (std::size_t m : index_.at(c.entry)) {
          if (direction == Direction::Earlier ? m < j : m > j) add(m);
        }
        if (folders && direction == Direction::Earlier) {
          auto creator = creators_.find(c.entry.first);
          if (creator != creators_.end() && creator->second < j) add(creator->second);
        }
      }
      if (folders && direction == Direction::Later && pending_[j].creates_dir) {
        auto inside = by_folder_.find(*pending_[j].creates_dir);
        if (inside != by_folder_.end()) {
          for (std::size_t m : inside->second) {
            if (m > j) add(m);
          }
        }
      }
    }
  }

  // Which pending changes touch each entry, and which created each folder.
  void refresh_index() const {
    if (index_stamp_ == std::make_pair(next_id_, epoch_)) return;
    index_stamp_ = {next_id_, epoch_};
    index_.clear();
    creators_.clear();
    by_folder_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      for (const Change& c : pending_[i].changes) {
        index_[c.entry].push_back(i);
        by_folder_[c.entry.first].push_back(i);
      }
      if (pending_[i].creates_dir) creators_[*pending_[i].creates_dir] = i;
    }
  }

  std::string rel_text(const fs::path& path) const {
    auto rel = relative_to(area_, path);
    return rel ? *rel : path.string();
  }

  std::pair<Ino, std::string> resolve_rel(const std::string& rel) const {
    Ino dir = kRootIno;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = rel.find('/', start);
      const std::string name =
          rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (slash == std::string::npos) return {dir, name};
      auto it = volatile_.find({dir, name});
      if (it == volatile_.end() || !inodes_[it->second].dir)
        throw std::runtime_error("no folder " + rel.substr(0, slash) + " in the area");
      dir = it->second;
      start = slash + 1;
    }
  }

  std::pair<Ino, std::string> resolve(const fs::path& path) const {
    auto rel = relative_to(area_, path);
    if (!rel || rel->empty()) throw std::runtime_error("not an entry of the area: " + path.string());
    return resolve_rel(*rel);
  }

  Ino resolve_dir(const fs::path& path) const {
    auto rel = relative_to(area_, path);
    if (!rel) throw std::runtime_error("not in the area: " + path.string());
    if (rel->empty()) return kRootIno;
    auto entry = resolve_rel(*rel);
    auto it = volatile_.find(entry);
    if (it == volatile_.end()) throw std::runtime_error("no folder " + *rel);
    return it->second;
  }

  void walk(const Entries& entries, Ino dir, const std::string& prefix, bool data_kept, DiskTree& out) const {
    for (auto it = entries.lower_bound({dir, ""}); it != entries.end() && it->first.first == dir; ++it) {
      const std::string rel = prefix.empty() ? it->first.second : prefix + "/" + it->first.second;
      const Inode& node = inodes_[it->second];
      if (node.dir) {
        out.emplace(rel, nullptr);
        walk(entries, it->second, rel, data_kept, out);
      } else {
        out.emplace(rel, data_kept ? node.data : node.durable);
      }
    }
  }

  fs::path area_;
  std::vector<Inode> inodes_;
  Entries volatile_;
  Entries durable_;
  std::vector<PendingChange> pending_;
  std::set<Ino> dirty_data_;
  std::unordered_map<int, OpenFile> fds_;
  std::size_t next_id_ = 0;
  std::size_t epoch_ = 0;
  std::size_t version_ = 0;
  std::size_t entry_version_ = 0;
  mutable std::pair<std::size_t, std::size_t> index_stamp_{SIZE_MAX, SIZE_MAX};
  mutable std::map<EntryKey, std::vector<std::size_t>> index_;
  mutable std::unordered_map<Ino, std::size_t> creators_;
  mutable std::unordered_map<Ino, std::vector<std::size_t>> by_folder_;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Recording

std::string RecordedCall::describe(const fs::path& area) const {
  auto rel = [&](const fs::path& p) {
    auto r = relative_to(area, p);
    return r ? (r->empty() ? std::string(".") : *r) : p.string();
  };
  switch (kind) {
    case FsEventKind::Open:
      return "open " + rel(path);
    case FsEventKind::Write:
      return fmt::format("write {} bytes to {}", bytes.size(), rel(path));
    case FsEventKind::Truncate:
      return fmt::format("truncate {} to {}", rel(path), size);
    case FsEventKind::FlushFile:
      return "flush file " + rel(path);
    case FsEventKind::Rename:
      return "rename " + rel(path) + " -> " + rel(to);
    case FsEventKind::Unlink:
      return "remove file " + rel(path);
    case FsEventKind::RemoveDir:
      return "remove folder " + rel(path);
    case FsEventKind::RemoveTree:
      return "remove tree " + rel(path);
    case FsEventKind::CreateDir:
      return "create folder " + rel(path);
    case FsEventKind::FlushDir:
      return "flush folder " + rel(path);
    case FsEventKind::SyncFs:
      return "syncfs";
    case FsEventKind::Failed:
      return "failed at " + rel(path);
  }
  return "?";
}

PowerLossRecorder::PowerLossRecorder(fs::path area) : area_(std::move(area).lexically_normal()) {
  if (!area_.has_filename()) area_ = area_.parent_path();
  read_folder(area_, "", initial_, [](const fs::path& p, const struct stat&) {
    return std::make_shared<const std::string>(read_all(p));
  });
}

PowerLossRecorder::~PowerLossRecorder() { stop(); }

void PowerLossRecorder::start() {
  started_ = true;
  platform::FaultInjection::record_to(this);
}

void PowerLossRecorder::stop() {
  if (!started_) return;
  started_ = false;
  platform::FaultInjection::record_to(nullptr);
}

void PowerLossRecorder::record(const platform::FsEvent& event) {
  const bool inside = relative_to(area_, event.path).has_value();
  const bool to_inside = event.kind == FsEventKind::Rename && relative_to(area_, event.to).has_value();
  if (event.kind == FsEventKind::Open) inside_fds_[event.fd] = inside;
  if (!inside && !to_inside) return;
  RecordedCall call{
      event.kind, event.path, event.to, event.fd, event.mode, event.replace, std::string(event.bytes),
      event.size};
  if (inside != to_inside && event.kind == FsEventKind::Rename) call.kind = FsEventKind::Failed;
  calls_.push_back(std::move(call));
}

// ---------------------------------------------------------------------------------------
// Crash states

CrashStates::CrashStates(const PowerLossRecorder& recorder) : recorder_(recorder) {}

DiskTree CrashStates::final_tree() const {
  Model model(recorder_.area(), recorder_.initial());
  for (const auto& call : recorder_.calls()) model.apply_call(call);
  return model.tree(model.all(true), true);
}

std::size_t CrashStates::for_each(const std::function<void(CrashState&&)>& each) const {
  Model model(recorder_.area(), recorder_.initial());
  const auto& calls = recorder_.calls();
  std::size_t count = 0;
  std::string last_call;
  std::size_t point = 0;
  auto yield = [&](std::string variant, const std::vector<bool>& keep, bool data_kept) {
    ++count;
    each(CrashState{point, last_call, std::move(variant), model.tree(keep, data_kept)});
  };

  // What was yielded already, so that each distinct state is yielded once.
  std::size_t kept_version = SIZE_MAX;
  std::size_t entries_version = SIZE_MAX;
  std::size_t entries_epoch = SIZE_MAX;
  std::size_t lost_epoch = SIZE_MAX;
  std::set<std::pair<std::size_t, std::size_t>> kept_alone;  // (change id, epoch)

  auto yield_point = [&] {
    if (model.version() != kept_version) {
      kept_version = model.version();
      yield("all kept", model.all(true), true);
    }
    if (model.has_dirty_data() &&
        (model.entry_version() != entries_version || model.epoch() != entries_epoch)) {
      entries_version = model.entry_version();
      entries_epoch = model.epoch();
      yield("entries kept, data lost", model.all(true), false);
    }
    if (model.epoch() != lost_epoch && (model.has_dirty_data() || !model.pending().empty())) {
      lost_epoch = model.epoch();
      yield("all lost", model.all(false), false);
    }
    const auto& pending = model.pending();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (!kept_alone.insert({pending[i].id, model.epoch()}).second) continue;
      yield("kept alone: " + pending[i].what, model.keep_alone(i), false);
    }
  };
  auto yield_lost_alone = [&](const std::vector<std::size_t>& ids) {
    for (std::size_t id : ids) {
      const std::size_t i = model.index_of(id);
      yield("lost alone: " + model.pending()[i].what, model.lose_alone(i), true);
    }
  };

  yield_point();
  for (const auto& call : calls) {
    // The last state before a flush makes a change durable is where that change can be
    // lost with the most others kept.
    yield_lost_alone(model.flush_set(call));
    model.apply_call(call);
    ++point;
    last_call = call.describe(recorder_.area());
    yield_point();
  }
  std::vector<std::size_t> rest;
  for (const auto& p : model.pending()) rest.push_back(p.id);
  yield_lost_alone(rest);
  return count;
}

// ---------------------------------------------------------------------------------------
// Writing and reading states

StateWriter::StateWriter(fs::path pool) : pool_(std::move(pool)) { fs::create_directories(pool_); }

fs::path StateWriter::pool_file(const Content& content) {
  std::lock_guard lock(mutex_);
  auto it = by_content_.find(content.get());
  if (it != by_content_.end()) return it->second;
  const fs::path file = pool_ / std::to_string(by_content_.size());
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << *content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
  by_inode_[st.st_ino] = content;
  kept_.push_back(content);
  by_content_.emplace(content.get(), file);
  return file;
}

void StateWriter::write(const DiskTree& tree, const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) throw std::runtime_error("cannot clear " + folder.string());
  fs::create_directories(folder);
  for (const auto& [rel, content] : tree) {
    const fs::path path = folder / rel;
    if (content == nullptr) {
      if (::mkdir(path.c_str(), 0777) != 0) throw std::runtime_error("cannot create " + path.string());
    } else if (content->empty()) {
      // Made new: an empty file may be a lock file, and a lock on a shared inode would be
      // held against every other state.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) throw std::runtime_error("cannot create " + path.string());
      ::close(fd);
    } else if (::link(pool_file(content).c_str(), path.c_str()) != 0) {
      throw std::runtime_error("cannot link " + path.string());
    }
  }
}

DiskTree StateWriter::read(const fs::path& folder) {
  DiskTree out;
  read_folder(folder, "", out, [&](const fs::path& p, const struct stat& st) -> Content {
    {
      std::lock_guard lock(mutex_);
      auto it = by_inode_.find(st.st_ino);
      if (it != by_inode_.end() && static_cast<std::uint64_t>(st.st_size) == it->second->size())
        return it->second;
    }
    return std::make_shared<const std::string>(read_all(p));
  });
  return out;
}

bool StateWriter::pool_intact() {
  std::lock_guard lock(mutex_);
  for (const auto& [content, file] : by_content_) {
    if (read_all(file) != *content) return false;
  }
  return true;
}

bool same_tree(const DiskTree& a, const DiskTree& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (x->first != y->first || (x->second == nullptr) != (y->second == nullptr)) return false;
    if (x->second && x->second != y->second && *x->second != *y->second) return false;
  }
  return true;
}

std::string tree_differences(const DiskTree& got, const DiskTree& want) {
  std::string out;
  int shown = 0;
  int total = 0;
  auto note = [&](const std::string& path, const char* what) {
    ++total;
    if (shown++ < 6) out += fmt::format(" {} ({})", path, what);
  };
  for (const auto& [path, content] : got) {
    auto it = want.find(path);
    if (it == want.end()) {
      note(path, "extra");
    } else if ((content == nullptr) != (it->second == nullptr)) {
      note(path, "kind differs");
    } else if (content && content != it->second && *content != *it->second) {
      note(path, "differs");
    }
  }
  for (const auto& [path, content] : want) {
    if (!got.contains(path)) note(path, "missing");
  }
  if (total == 0) return "no differences";
  return fmt::format("{} differences:{}", total, out);
}

DiskTree files_below(const DiskTree& tree, std::string_view prefix) {
  DiskTree out;
  const std::string start = prefix.empty() ? std::string() : std::string(prefix) + "/";
  for (auto it = tree.lower_bound(start); it != tree.end() && it->first.starts_with(start); ++it) {
    if (it->second) out.emplace(it->first.substr(start.size()), it->second);
  }
  return out;
}

}  // namespace ravn::test
