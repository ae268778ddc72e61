// The rules for an acceptable install folder (or library folder): not a system folder, not
// a bare user folder, clear of the launcher's own folders and of other titles' install
// folders, with no link or file on the way, and not the file-system root. Every refusal is
// UnsafeLocation with the reason; the accepted folder comes back normalised (the existing
// part canonical, the missing tail as given), and that form is what the caller stores.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ravn-engine/error/engine_error.hpp"

namespace ravn {

struct InstallRootRules {
  // Values of WINDIR, ProgramFiles, ProgramFiles(x86), ProgramW6432 and ProgramData (each
  // when set and not empty), then the Linux system folders (/usr, /etc, /bin, /sbin, /lib,
  // /boot, /dev, /proc, /sys, /var). The bare root "/" is never one of them.
  std::vector<std::filesystem::path> system_locations;
  // Values of USERPROFILE, APPDATA, LOCALAPPDATA and PUBLIC (each when set and not empty),
  // then HOME, then the folders that stand in for the application-data folders here (the
  // user base folders: config, data, cache, state), then XDG_RUNTIME_DIR (when absolute),
  // /tmp and /run/user: folders that may hold an install folder but not be one.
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
  // rule that refuses it. Reads the file system; writes nothing. In order: "{} is not an
  // absolute path", "{} contains relative components", a link or file on the way, "{} has
  // no existing ancestor"; then, for the normalised folder: "{} has a name longer than 255
  // bytes", "{} is longer than the system allows" (the engine's own folders in its state
  // folder would pass the system's path limit), the root, system locations, bare user folders, the launcher's
  // folders and other titles' folders.
  EngineResult<std::filesystem::path> check(const std::filesystem::path& candidate) const;
};

// The per-user base folders of the XDG base-directory rules, which stand in for the
// application-data folders: $XDG_CONFIG_HOME (else ~/.config), $XDG_DATA_HOME (else
// ~/.local/share), $XDG_CACHE_HOME (else ~/.cache), $XDG_STATE_HOME (else ~/.local/state).
enum class UserBase { Config, Data, Cache, State };
// Looks up an environment variable; none when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The variable's value when it is an absolute path (a relative one is ignored, as the XDG
// rules ask), else its default below HOME when HOME is absolute, else none.
std::optional<std::filesystem::path> user_base_folder(UserBase base, const EnvLookup& env);

// The normalised form of a path (fsx::canonicalize_lenient), or the path unchanged when it
// has no existing ancestor. Every listed location is resolved this way before comparing.
std::filesystem::path resolve_install_path(const std::filesystem::path& path);

}  // namespace ravn
