#include "ravn-engine/folders/install_root_rules.hpp"

#include <fmt/format.h>

#include <climits>
#include <cstdlib>
#include <limits>

#include "ravn-core/ulid/ulid.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemVariables[] = {"WINDIR", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432",
                                            "ProgramData"};
constexpr const char* kUserVariables[] = {"USERPROFILE", "APPDATA", "LOCALAPPDATA", "PUBLIC"};
constexpr const char* kLinuxSystemFolders[] = {"/usr",  "/etc", "/bin",  "/sbin", "/lib",
                                               "/boot", "/dev", "/proc", "/sys",  "/var"};
constexpr const char* kSharedFolders[] = {"/tmp", "/run/user"};

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read, never set
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> env_path(const char* name) {
  auto value = process_env(name);
  if (!value) return std::nullopt;
  return fs::path(*value);
}

bool is_bare_root(const fs::path& p) { return p.has_root_path() && p.relative_path().empty(); }

// What the system cannot take: a name longer than it allows, or a folder too long for the
// engine's own folders inside it. Refused here, where the refusal is final, rather than as
// a failure of the install that a retry could never mend.
std::optional<std::string> too_long(const fs::path& folder, const std::string& shown) {
  for (const auto& component : folder.relative_path()) {
    if (component.native().size() > NAME_MAX) {
      return fmt::format("{} has a name longer than {} bytes", shown, NAME_MAX);
    }
  }
  // The longest name the engine gives a folder of its own in the state folder, whatever the
  // release: a transaction's recovered displaced files. A release's own names come on top;
  // one that does not fit fails its install for good.
  const std::string id(kUlidLength, '0');
  const fs::path longest = InstallLayout(folder).state_dir() /
                           internal_paths::displaced_recovered(id, "", std::numeric_limits<unsigned>::max());
  if (longest.native().size() >= PATH_MAX) return fmt::format("{} is longer than the system allows", shown);
  return std::nullopt;
}

std::unexpected<EngineError> refuse(std::string text) {
  return std::unexpected(EngineError::unsafe_location(std::move(text)));
}

}  // namespace

std::optional<fs::path> user_base_folder(UserBase base, const EnvLookup& env) {
  struct Place {
    const char* variable;
    const char* below_home;
  };
  static constexpr Place kPlaces[] = {{"XDG_CONFIG_HOME", ".config"},
                                      {"XDG_DATA_HOME", ".local/share"},
                                      {"XDG_CACHE_HOME", ".cache"},
                                      {"XDG_STATE_HOME", ".local/state"}};
  const Place& place = kPlaces[static_cast<std::size_t>(base)];
  const auto absolute = [&](const char* name) -> std::optional<fs::path> {
    auto value = env(name);
    if (!value) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
  };
  if (auto p = absolute(place.variable)) return p;
  if (auto home = absolute("HOME")) return *home / place.below_home;
  return std::nullopt;
}

fs::path resolve_install_path(const fs::path& path) {
  auto resolved = fsx::canonicalize_lenient(path);
  return resolved ? *resolved : path;
}

InstallRootRules InstallRootRules::from_env(std::vector<fs::path> launcher_folders,
                                            std::optional<fs::path> library_folder,
                                            std::vector<fs::path> other_roots) {
  InstallRootRules rules;
  for (const char* name : kSystemVariables) {
    // A system location of "/" would refuse every folder: the root is refused on its own.
    if (auto p = env_path(name); p && !is_bare_root(*p)) rules.system_locations.push_back(*p);
  }
  for (const char* folder : kLinuxSystemFolders) rules.system_locations.emplace_back(folder);
  for (const char* name : kUserVariables) {
    if (auto p = env_path(name)) rules.user_folders.push_back(*p);
  }
  if (auto home = env_path("HOME")) rules.user_folders.push_back(*home);
  for (UserBase base : {UserBase::Config, UserBase::Data, UserBase::Cache, UserBase::State}) {
    if (auto folder = user_base_folder(base, process_env)) rules.user_folders.push_back(*folder);
  }
  // The run-time folder (which holds the launcher's instance folder) and the shared
  // temporary folders: a sub-folder may hold an install, the folder itself may not.
  if (auto runtime = env_path("XDG_RUNTIME_DIR"); runtime && runtime->is_absolute()) {
    rules.user_folders.push_back(*runtime);
  }
  for (const char* folder : kSharedFolders) rules.user_folders.emplace_back(folder);
  rules.launcher_folders = std::move(launcher_folders);
  rules.library_folder = std::move(library_folder);
  rules.other_roots = std::move(other_roots);
  return rules;
}

EngineResult<fs::path> InstallRootRules::check(const fs::path& candidate) const {
  const std::string passed = candidate.string();
  if (!candidate.is_absolute()) return refuse(fmt::format("{} is not an absolute path", passed));
  for (const auto& component : candidate) {
    if (component == "..") return refuse(fmt::format("{} contains relative components", passed));
  }
  if (auto r = fsx::check_existing_ancestors(candidate); !r) return std::unexpected(r.error());

  auto normalised = fsx::canonicalize_lenient(candidate);
  if (!normalised) return std::unexpected(normalised.error());
  const fs::path folder = *normalised;
  const std::string shown = folder.string();
  if (auto refusal = too_long(folder, shown)) return refuse(std::move(*refusal));

  if (!folder.has_relative_path() || folder.parent_path() == folder) {
    return refuse("a drive root cannot be an install folder");
  }
  if (auto r = fsx::check_existing_ancestors(folder); !r) return std::unexpected(r.error());

  for (const auto& location : system_locations) {
    const fs::path resolved = resolve_install_path(location);
    if (fsx::path_within(resolved, folder) || fsx::path_within(folder, resolved)) {
      return refuse(fmt::format("{} is a system location", shown));
    }
  }
  for (const auto& user : user_folders) {
    const fs::path resolved = resolve_install_path(user);
    if (fsx::path_within(resolved, folder) && fsx::path_within(folder, resolved)) {
      return refuse(fmt::format("{} cannot be used directly; choose a sub-folder", shown));
    }
  }
  const std::optional<fs::path> library =
      library_folder ? std::optional<fs::path>(resolve_install_path(*library_folder)) : std::nullopt;
  for (const auto& launcher : launcher_folders) {
    const fs::path resolved = resolve_install_path(launcher);
    const bool contains_launcher = fsx::path_within(folder, resolved);
    const bool inside_launcher = fsx::path_within(resolved, folder);
    if (contains_launcher || (inside_launcher && !(library && fsx::path_strictly_inside(*library, folder)))) {
      return refuse(fmt::format("{} overlaps the launcher's own folders", shown));
    }
  }
  for (const auto& other : other_roots) {
    const fs::path resolved = resolve_install_path(other);
    if (fsx::path_within(resolved, folder) || fsx::path_within(folder, resolved)) {
      return refuse(fmt::format("{} overlaps another game's install folder {}", shown, resolved.string()));
    }
  }
  return folder;
}

}  // namespace ravn
