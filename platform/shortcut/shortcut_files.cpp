// Placing a title's shortcut in a folder and removing it again.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "platform/fs/fs.hpp"
#include "platform/shortcut/shortcut.hpp"

namespace ravn::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxNameNumber = 99;
constexpr std::size_t kMaxFileNameBytes = 255;

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  name = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != suffix[i]) return false;
  }
  return true;
}

std::optional<ShortcutFormat> format_of_name(std::string_view name) {
  if (ends_with_ignoring_case(name, ".lnk")) return ShortcutFormat::ShellLink;
  if (ends_with_ignoring_case(name, ".desktop")) return ShortcutFormat::DesktopEntry;
  return std::nullopt;
}

// The command's words after the program for a desktop entry, all of them for a shell link.
std::optional<std::vector<std::string>> launch_words(std::string_view bytes, ShortcutFormat format) {
  if (format == ShortcutFormat::ShellLink) {
    auto link = decode_shell_link(bytes);
    if (!link) return std::nullopt;
    return split_windows_arguments(link->arguments);
  }
  auto words = parse_desktop_entry_command(bytes);
  if (!words) return std::nullopt;
  // A program path holding '%' is started through env.
  const bool through_env = words->size() > 1 && (*words)[0] == "env" && (*words)[1].starts_with('/');
  words->erase(words->begin(), words->begin() + (through_env ? 2 : 1));
  return std::move(*words);
}

// Whether the entry `name` of the folder is the title's shortcut. Never follows a link.
bool is_ours_at(const Dir& folder, std::string_view name, std::string_view game_id) {
  auto format = format_of_name(name);
  if (!format) return false;
  auto file = folder.open_file_at(name, File::Mode::Read);
  if (!file) return false;
  auto bytes = read_capped(*file, kMaxShortcutBytes);
  if (!bytes) return false;
  auto words = launch_words(*bytes, *format);
  return words && *words == launch_arguments(game_id);
}

// A folder named by the configuration, in the form recorded paths' parents take.
fs::path folder_key(fs::path folder) {
  folder = folder.lexically_normal();
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();
  return folder;
}

std::string temporary_name() {
  static std::atomic<std::uint64_t> counter{0};
  return ".ravn-shortcut-" + std::to_string(current_process_id()) + "-" + std::to_string(++counter) + ".tmp";
}

// Writes `bytes` beside the target and renames it into place: over the title's own
// shortcut, or only into a name that is still free.
IoResult<void> write_into(const Dir& folder, std::string_view name, std::string_view bytes, mode_t mode,
                          bool replace) {
  const std::string temp = temporary_name();
  auto file = folder.create_file_at(temp);
  if (!file) return std::unexpected(file.error());
  auto written = [&]() -> IoResult<void> {
    if (auto w = file->write_all(bytes); !w) return w;
    // A desktop entry on the desktop is started only when it is executable.
    if (::fchmod(file->native_handle(), mode) != 0) return std::unexpected(IoError::from_errno(errno));
    if (auto f = file->flush(); !f) return f;
    if (auto c = file->close(); !c) return c;
    return folder.rename_at(temp, folder, name, replace);
  }();
  if (!written) (void)folder.remove_file_at(temp);
  return written;
}

struct Encoded {
  std::string bytes;
  mode_t mode = 0644;
};

std::expected<Encoded, std::string> encode(const fs::path& folder, const ShortcutContent& content,
                                           ShortcutFormat format) {
  if (format == ShortcutFormat::DesktopEntry) {
    DesktopEntry entry{content.name, content.program, launch_arguments(content.game_id),
                       content.program.parent_path(), content.icon};
    auto text = encode_desktop_entry(entry);
    if (!text) return std::unexpected(text.error());
    return Encoded{std::move(*text), 0755};
  }
  // The writer resolves the target and reads its attributes, as a shell link records them.
  auto resolved = platform::canonical(content.program);
  if (!resolved) return std::unexpected(resolved.error().message);
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno).message);
  constexpr std::uint64_t kUnixEpochIn1601Ticks = 116444736000000000ULL;
  auto filetime = [&](const timespec& t) -> std::uint64_t {
    if (t.tv_sec < 0) return 0;
    return kUnixEpochIn1601Ticks + static_cast<std::uint64_t>(t.tv_sec) * 10000000ULL +
           static_cast<std::uint64_t>(t.tv_nsec) / 100;
  };
  ShellLink link;
  link.target = windows_path_text(*resolved);
  link.target_is_folder = S_ISDIR(st.st_mode);
  link.target_size = static_cast<std::uint64_t>(st.st_size);
  link.creation_time = filetime(st.st_mtim);
  link.access_time = filetime(st.st_atim);
  link.write_time = filetime(st.st_mtim);
  link.name = content.name;
  auto base = platform::canonical(folder);
  const fs::path relative = resolved->lexically_relative(base ? *base : folder);
  link.relative_path = windows_path_text(relative);
  if (!link.relative_path.starts_with("..")) link.relative_path = ".\\" + link.relative_path;
  link.working_dir = windows_path_text(resolved->parent_path());
  link.arguments = join_windows_arguments(launch_arguments(content.game_id));
  if (content.icon) link.icon_location = windows_path_text(*content.icon);
  auto bytes = encode_shell_link(link);
  if (!bytes) return std::unexpected(bytes.error());
  return Encoded{std::move(*bytes), 0644};
}

}  // namespace

ShortcutFormat native_shortcut_format() { return ShortcutFormat::DesktopEntry; }

std::string_view shortcut_extension(ShortcutFormat format) {
  return format == ShortcutFormat::ShellLink ? ".lnk" : ".desktop";
}

std::vector<std::string> launch_arguments(std::string_view game_id) {
  return {"--launch", std::string(game_id)};
}

std::expected<fs::path, std::string> place_shortcut(const fs::path& folder, const ShortcutName& name,
                                                    const ShortcutContent& content, ShortcutFormat format) {
  auto dir = Dir::open_followed(folder);
  if (!dir) return std::unexpected(dir.error().message);
  auto encoded = encode(folder, content, format);
  if (!encoded) return std::unexpected(encoded.error());

  const std::string extension(shortcut_extension(format));
  const std::string_view widest_number = " (99)";
  const std::string& stem = name.stem.size() + widest_number.size() + extension.size() > kMaxFileNameBytes
                                ? name.fallback
                                : name.stem;
  bool retried = false;
  for (int n = 1; n <= kMaxNameNumber; ++n) {
    const std::string file = (n == 1 ? stem : stem + " (" + std::to_string(n) + ")") + extension;
    auto info = dir->stat_at(file);
    bool replace = false;
    if (info) {
      if (!is_ours_at(*dir, file, content.game_id)) continue;
      replace = true;
    } else if (info.error().kind != IoErrorKind::NotFound) {
      return std::unexpected(info.error().message);
    }
    auto written = write_into(*dir, file, encoded->bytes, encoded->mode, replace);
    if (written) return folder / file;
    // The name was taken between the look and the rename: look at it once more.
    if (written.error().kind == IoErrorKind::AlreadyExists && !replace && !retried) {
      retried = true;
      --n;
      continue;
    }
    return std::unexpected(written.error().message);
  }
  return std::unexpected("no free shortcut name for " + stem);
}

bool is_launch_shortcut(const fs::path& path, std::string_view game_id) {
  if (!path.has_filename() || !path.has_parent_path()) return false;
  auto dir = Dir::open_followed(path.parent_path());
  return dir && is_ours_at(*dir, path.filename().string(), game_id);
}

std::vector<ShortcutRemoval> remove_launch_shortcuts(const ShortcutFolders& folders, std::string_view game_id,
                                                     const std::vector<fs::path>& paths) {
  std::vector<fs::path> allowed;
  if (folders.desktop) allowed.push_back(folder_key(*folders.desktop));
  if (folders.start_menu) allowed.push_back(folder_key(*folders.start_menu));

  std::vector<ShortcutRemoval> out;
  for (const auto& path : paths) {
    ShortcutRemoval removal{path, ShortcutRemoval::Outcome::LeftAlone, {}};
    const std::string name = path.filename().string();
    const bool in_folder = path.has_parent_path() && name != "." && name != ".." && !name.empty() &&
                           std::find(allowed.begin(), allowed.end(), path.parent_path()) != allowed.end();
    if (in_folder) {
      auto dir = Dir::open_followed(path.parent_path());
      if (dir && is_ours_at(*dir, name, game_id)) {
        if (auto removed = dir->remove_file_at(name); removed) {
          removal.outcome = ShortcutRemoval::Outcome::Removed;
        } else {
          removal.outcome = ShortcutRemoval::Outcome::RemoveFailed;
          removal.error = removed.error().message;
        }
      }
    }
    out.push_back(std::move(removal));
  }
  if (folders.start_menu && folders.start_menu_is_own) (void)remove_dir(*folders.start_menu);
  return out;
}

}  // namespace ravn::platform
