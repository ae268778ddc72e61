// Shortcut files that start a title through the launcher: the binary shell-link file (.lnk)
// of the desktop platform, the freedesktop desktop entry (.desktop) that a Linux desktop
// uses in its place, placing either in a folder without overwriting anything that is not
// ours, and removing them again only when they still are ours.
//
//   ShortcutContent content{"sample", "Sample Game", "/opt/ravn/ravn-launcher", icon};
//   auto path = place_shortcut(desktop_folder, {"Sample Game", "sample"}, content,
//                              native_shortcut_format());      // .../Sample Game.desktop
//   auto outcomes = remove_launch_shortcuts(folders, "sample", recorded_paths);
//
// What "ours" means. A shortcut belongs to a title when it is a plain file (not a folder,
// not a link) whose command, once parsed by its format's own rules, passes exactly the two
// arguments "--launch" and the game id to its program. Containing those words is not
// enough: "--launch alpha" sits inside "--launch alpha-beta", and a file that runs anything
// more (an extra argument, a field code of the desktop entry) is somebody else's.
//   - shell link: the command-line arguments field, split by the platform's command-line
//     rules (blanks separate; double quotes group; backslashes escape only before a quote);
//   - desktop entry: the Exec key of the [Desktop Entry] group, unescaped and split by the
//     desktop-entry quoting rules; the first word is the program, any program (so the
//     shortcuts of a launcher that has since moved are still found), or "env" and an
//     absolute path (the form for a program path holding '%').
//
// Placing (`place_shortcut`). The file is named "<stem><extension>"; when that name is
// taken by anything that is not this title's shortcut (a foreign file, a folder, a link,
// an unreadable file), "<stem> (2)", "<stem> (3)" ... up to "<stem> (99)" are tried in turn.
// This title's own shortcut is replaced atomically (a temporary file beside it, renamed
// over it); a free name is taken only if it is still free at the rename, so a file that
// appears meanwhile is never overwritten. A stem whose names would exceed the system's
// file-name limit (255 bytes) gives way to the fallback stem.
//
// Removing (`remove_launch_shortcuts`). A recorded path is removed only when its parent is
// one of the configured folders (compared component by component), its extension is
// ".lnk" or ".desktop" in any letter case, and the file there is this title's shortcut (as
// above). Everything is resolved from a descriptor of the parent folder and the last
// component is never followed. Afterwards the Start-menu folder is removed when it is the
// launcher's own and empty.
//
// Failures (error texts):
//   encode_shell_link     "shell link field too long: {field}" (a text beyond 65535 UTF-16
//                         units), "invalid UTF-8 in {field}", "not an absolute path: {path}"
//   decode_shell_link     "not a shell link: {reason}" for a file of another kind, a
//                         truncated or inconsistent structure or one beyond its bounds
//   parse_desktop_entry_command
//                         "not a desktop entry: {reason}" (no [Desktop Entry] group, no or
//                         two Exec keys, a bad escape, bad quoting, a field code)
//   desktop_entry_exec    "the program's path cannot be written into an entry" (a control
//                         character, not UTF-8); the '%' and '=' text below
//   place_shortcut        the system's text of a failed folder open, stat, write or rename
//                         (as IoError::message); "no free shortcut name for {stem}" after
//                         (99); the encoders' texts; for shell links also the target's stat
//                         failure
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravn::platform {

// ---------------------------------------------------------------------------------------
// The shell-link file (.lnk)

// The fields a shell link carries that the launcher sets or reads. Paths are in the
// desktop platform's form ("Z:\opt\ravn\ravn-launcher"; see `windows_path_text`).
struct ShellLink {
  std::string target;  // absolute path of the link target
  bool target_is_folder = false;
  std::uint64_t target_size = 0;
  // The target's times, in 100-nanosecond steps since 1601-01-01 UTC (0: unknown).
  std::uint64_t creation_time = 0;
  std::uint64_t access_time = 0;
  std::uint64_t write_time = 0;
  std::string name;           // the description shown as the shortcut's comment
  std::string relative_path;  // the target relative to the link's folder
  std::string working_dir;
  std::string arguments;  // the command-line arguments, one text
  std::optional<std::string> icon_location;

  friend bool operator==(const ShellLink&, const ShellLink&) = default;
};

// The file's bytes: header, the target's identifier list (computer, drive, one item per
// path component), link information with the local path (in ANSI, '?' for what it cannot
// hold, and in UTF-16), the strings in UTF-16 and the terminal block. `target` must be an
// absolute path with a drive ("X:\...").
std::expected<std::string, std::string> encode_shell_link(const ShellLink& link);
// Reads a shell link back: the header's target attributes, the local path of the link
// information (the UTF-16 form when present) and the string fields. The identifier list
// and any extra data are passed over. Every offset and count is checked against the
// file's size; the file is at most `kMaxShortcutBytes`.
std::expected<ShellLink, std::string> decode_shell_link(std::string_view bytes);

// The platform form of a path on this system: the root of the Unix tree is drive Z:, each
// '/' becomes '\' ("/opt/ravn" -> "Z:\opt\ravn"). A relative path keeps no drive.
std::string windows_path_text(const std::filesystem::path& path);
// One command-line text from arguments, each quoted only when it needs to be (a blank, a
// tab, a double quote, or empty), so that `split_windows_arguments` gives them back.
std::string join_windows_arguments(const std::vector<std::string>& arguments);
// Splits a command-line arguments text (no program name in front) by the platform's rules.
std::vector<std::string> split_windows_arguments(std::string_view text);

// ---------------------------------------------------------------------------------------
// The desktop entry (.desktop)

struct DesktopEntry {
  std::string name;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_dir;
  std::optional<std::filesystem::path> icon;
};

// The entry's text:
//   [Desktop Entry]
//   Type=Application
//   Version=1.5
//   Name=<name>
//   Comment=<name>
//   Exec=<desktop_entry_exec of program and arguments>
//   Path=<working folder>
//   Icon=<icon>                        (only with an icon)
//   Terminal=false
// Values are escaped as desktop-entry strings (\\, \n, \t, \r, a leading \s; other control
// characters are dropped from the name). An icon path holding a control character or not in
// UTF-8 is left out. Failure: desktop_entry_exec's.
std::expected<std::string, std::string> encode_desktop_entry(const DesktopEntry& entry);
// The value of an Exec key (escaped as a desktop-entry string) that starts `program` with
// `arguments`: every word quoted whole, with ", `, $ and \ escaped by a backslash and %
// written %%, so no name or path can add a word, a field code or a line. The desktop looks
// for the program of the first word before it turns "%%" back into "%", so a program whose
// path holds '%' is started through "env" ("env" "<program>" "<argument>"...); env would
// read a word holding '=' as a variable, so a path holding both fails with
// "the program's path holds both '%' and '=': a desktop entry cannot start it". A program
// path holding a control character (U+0000-U+001F, U+007F) or not in UTF-8 cannot be written
// as it is: kUnwritableProgramPath.
inline constexpr std::string_view kUnwritableProgramPath =
    "the program's path cannot be written into an entry";
std::expected<std::string, std::string> desktop_entry_exec(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments);
// The words of the Exec key of the [Desktop Entry] group, program first.
std::expected<std::vector<std::string>, std::string> parse_desktop_entry_command(std::string_view text);

// ---------------------------------------------------------------------------------------
// Placing and removing

enum class ShortcutFormat : std::uint8_t { ShellLink, DesktopEntry };
// The format a desktop of this system uses: the desktop entry.
ShortcutFormat native_shortcut_format();
// ".lnk" or ".desktop".
std::string_view shortcut_extension(ShortcutFormat format);

// Shortcut files larger than this are not read (and so never ours).
inline constexpr std::size_t kMaxShortcutBytes = 1 << 20;

// The two launch arguments a title's shortcut passes: "--launch" and the game id.
std::vector<std::string> launch_arguments(std::string_view game_id);

// What a title's shortcut says.
struct ShortcutContent {
  std::string game_id;
  std::string name;                           // display name and comment
  std::filesystem::path program;              // the launcher's program file (absolute)
  std::optional<std::filesystem::path> icon;  // set only when the caller found the file
};

struct ShortcutName {
  std::string stem;      // the file name without extension
  std::string fallback;  // used when the stem's names are too long for the system
};

// Places the title's shortcut in `folder` (which must exist) under the naming rules above;
// the full path of the written file. Failures: the texts listed at the top.
std::expected<std::filesystem::path, std::string> place_shortcut(const std::filesystem::path& folder,
                                                                 const ShortcutName& name,
                                                                 const ShortcutContent& content,
                                                                 ShortcutFormat format);

// True when the file at `path` is the title's shortcut (as above); any failure to read or
// parse it is false. The last component is never followed.
bool is_launch_shortcut(const std::filesystem::path& path, std::string_view game_id);

struct ShortcutFolders {
  std::optional<std::filesystem::path> desktop;
  std::optional<std::filesystem::path> start_menu;
  // The Start-menu folder is the launcher's own, to be removed once empty. Off where it is
  // a folder shared with other programs.
  bool start_menu_is_own = true;
};

struct ShortcutRemoval {
  enum class Outcome : std::uint8_t {
    Removed,
    LeftAlone,     // outside the folders, another extension, not a plain file, gone,
                   // unreadable, or not this title's shortcut
    RemoveFailed,  // this title's shortcut, but the deletion failed (`error`)
  };
  std::filesystem::path path;
  Outcome outcome = Outcome::LeftAlone;
  std::string error;

  friend bool operator==(const ShortcutRemoval&, const ShortcutRemoval&) = default;
};

// Decides and acts on each recorded path in order; one outcome per path. Never fails.
std::vector<ShortcutRemoval> remove_launch_shortcuts(const ShortcutFolders& folders, std::string_view game_id,
                                                     const std::vector<std::filesystem::path>& paths);

}  // namespace ravn::platform
