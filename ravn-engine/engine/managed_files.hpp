// Internal to the engine module: what verify, launch and uninstall share. They work on an
// installed title under its lock and look at each managed file the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/fs.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "ravn-engine/lock/install_lock.hpp"

namespace ravn::engine_detail {

// An install folder under its lock, held open, with its installed state.
struct LockedInstall {
  InstallLock lock;
  fsx::RootDir root;
  InstalledState state;
};

// Opens an installed title for a one-step operation: opens the root (UnsafeLocation when
// it is a link), NotInstalled at once, creating nothing, when the root or its state folder
// (looked at through the root's descriptor) does not exist; takes the lock (Busy), settles
// an interrupted transaction, reads
// installed.json (Io; none: NotInstalled) and refuses another title (WrongGame with the id
// found). The lock is released on every failure.
EngineResult<LockedInstall> lock_installed(const std::filesystem::path& root, std::string_view game_id);

// A managed file's place in the folder and what stands there.
struct ManagedPlace {
  std::filesystem::path path;
  std::optional<fsx::Entry> entry;         // none when its folder does not exist
  std::optional<platform::FileInfo> info;  // none: nothing there; a link is reported as a link
};

// Joins the record's relative path onto the root (Core when the path rules refuse it),
// resolves its folder from the root with no link on the way (UnsafeLocation naming the
// link), and reads the entry itself without following it (Io). A link standing at the
// file's own place is therefore seen, neither followed nor refused; a missing folder, or a
// file where a folder should be, means the file is missing.
EngineResult<ManagedPlace> look_at_managed_file(const fsx::RootDir& root, std::string_view rel);

// A name read from disk as report text: valid UTF-8 unchanged, each invalid byte as U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace ravn::engine_detail
