// The rules for an acceptable install folder (or library folder): not a system folder, not
// a bare user folder, clear of the launcher's own folders and of other titles' install
// folders, with no link or file on the way, and not the file-system root. Every refusal is
// UnsafeLocation with the reason; the accepted folder comes back normalised (the existing
// part canonical, the missing tail as given), and that form is what the caller stores.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "ravn-engine/error/engine_error.hpp"

namespace ravn {

struct InstallRootRules {
  // Values of WINDIR, ProgramFiles, ProgramFiles(x86), ProgramW6432 and ProgramData (each
  // when set and not empty), then the Linux system folders (/usr, /etc, /bin, /sbin, /lib,
  // /boot, /dev, /proc, /sys, /var). The bare root "/" is never one of them.
  std::vector<std::filesystem::path> system_locations;
  // Values of USERPROFILE, APPDATA, LOCALAPPDATA and PUBLIC (each when set and not empty),
  // then HOME: folders that may hold an install folder but not be one.
  std::vector<std::filesystem::path> user_folders;
  // The launcher's own folders.
  std::vector<std::filesystem::path> launcher_folders;
  // A folder inside the launcher's folders below which install folders are allowed.
  std::optional<std::filesystem::path> library_folder;
  // Install folders of other titles; a candidate must not overlap them.
  std::vector<std::filesystem::path> other_roots;

  // Reads the environment; cannot fail.
  static InstallRootRules from_env(std::vector<std::filesystem::path> launcher_folders,
                                   std::optional<std::filesystem::path> library_folder,
                                   std::vector<std::filesystem::path> other_roots);

  // Tests one candidate and returns its normalised form, or UnsafeLocation with the first
  // rule that refuses it. Reads the file system; writes nothing.
  EngineResult<std::filesystem::path> check(const std::filesystem::path& candidate) const;
};

// The normalised form of a path (fsx::canonicalize_lenient), or the path unchanged when it
// has no existing ancestor. Every listed location is resolved this way before comparing.
std::filesystem::path resolve_install_path(const std::filesystem::path& path);

}  // namespace ravn
