// The freedesktop desktop entry of a title's shortcut, and the reader of its Exec key.
#include "platform/shortcut/shortcut.hpp"
#include "platform/text/utf8.hpp"

namespace ravn::platform {
namespace {

// A value of type string: the escapes the format knows; other control characters cannot
// be written at all and are dropped. A leading blank would be trimmed by readers.
std::string escape_value(std::string_view text) {
  // Works one byte at a time, so the bytes of multi-byte UTF-8 sequences pass through unchanged
  // and only ASCII control characters and the backslash are rewritten.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a blank at the start is written as \s: " Evil" becomes "\sEvil", while later blanks
        // stay as they are.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        // The unsigned cast makes bytes from 0x80 up compare as large values, so they are kept.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) break;
        out.push_back(c);
    }
  }
  return out;
}

// One Exec word, quoted whole: inside double quotes only ", `, $ and \ need a backslash;
// '%' starts a field code anywhere, so a literal one is doubled.
std::string quote_word(std::string_view word) {
  std::string out = "\"";
  for (char c : word) {
    // For example the word 100%"x is written as "100%%\"x".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Whether a path can be written into an entry as it is: a reader refuses an entry that is
// not UTF-8, and most control characters cannot be written at all (dropping them would name
// another file).
bool writable_path(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  // Control bytes are checked first; the UTF-16 conversion then fails on any invalid UTF-8
  // sequence.
  return utf16_of(path).has_value();
}

std::string not_an_entry(std::string_view why) { return "not a desktop entry: " + std::string(why); }

// Reverses the five escapes that escape_value writes; any other escape, or a backslash at the end
// of the value, is refused.
std::expected<std::string, std::string> unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    // The increment steps past the backslash to the escaped letter; a value ending in a backslash
    // has no such letter.
    if (++i == value.size()) return std::unexpected(not_an_entry("escape at the end of a value"));
    switch (value[i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        return std::unexpected(not_an_entry("unknown escape"));
    }
  }
  return out;
}

bool is_reserved(char c) {
  // Characters that may appear only inside a quoted Exec word; finding one unquoted refuses the
  // entry.
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> split_exec(std::string_view exec) {
  std::vector<std::string> words;
  std::size_t i = 0;
  // A '%' is a field code unless doubled; a shortcut of ours never has one.
  auto percent = [&](std::string& word) -> bool {
    // Only "%%" is accepted, as one literal '%' that advances past both characters; any other '%'
    // returns false and the caller refuses the entry.
    if (i + 1 < exec.size() && exec[i + 1] == '%') {
      word.push_back('%');
      i += 2;
      return true;
    }
    return false;
  };
  while (true) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i == exec.size()) break;
    std::string word;
    if (exec[i] == '"') {
      ++i;
      bool closed = false;
      while (i < exec.size()) {
        const char c = exec[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '%') {
          if (!percent(word)) return std::unexpected(not_an_entry("field code in Exec"));
          continue;
        }
        if (c == '\\') {
          // A backslash as the last character leaves closed false, which is reported as an
          // unterminated quote.
          if (i + 1 == exec.size()) break;
          const char next = exec[i + 1];
          if (next != '"' && next != '`' && next != '$' && next != '\\')
            return std::unexpected(not_an_entry("bad escape in a quoted Exec word"));
          // Only the four characters that quote_word escapes may follow the backslash; the
          // backslash is dropped and the character is kept.
          word.push_back(next);
          i += 2;
          continue;
        }
        word.push_back(c);
        ++i;
      }
      if (!closed) return std::unexpected(not_an_entry("unterminated quote in Exec"));
      // A closing quote must end the word, so "/p"x is refused rather than joined into one word.
      if (i < exec.size() && exec[i] != ' ' && exec[i] != '\t')
        return std::unexpected(not_an_entry("Exec word only partly quoted"));
    } else {
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') {
        const char c = exec[i];
        if (c == '%') {
          if (!percent(word)) return std::unexpected(not_an_entry("field code in Exec"));
          continue;
        }
        if (is_reserved(c)) return std::unexpected(not_an_entry("unquoted reserved character in Exec"));
        word.push_back(c);
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  // An Exec value of only blanks yields no words and is refused.
  if (words.empty()) return std::unexpected(not_an_entry("empty Exec"));
  return words;
}

}  // namespace

std::expected<std::string, std::string> desktop_entry_exec(const std::filesystem::path& program,
                                                           const std::vector<std::string>& arguments) {
  const std::string& path = program.native();
  if (!writable_path(path)) return std::unexpected(std::string(kUnwritableProgramPath));
  std::string exec;
  // A path holding '%' is started through env, which runs the first word that is not a NAME=value
  // assignment; a path that also holds '=' would be taken by env as an assignment, so it is
  // refused.
  if (path.find('%') != std::string::npos) {
    if (path.find('=') != std::string::npos)
      return std::unexpected(
          std::string("the program's path holds both '%' and '=': a desktop entry cannot start it"));
    exec = quote_word("env") + " ";
  }
  // Every word is quoted, even one with no special character, so a blank or a shell character in a
  // path stays inside its word.
  exec += quote_word(path);
  for (const auto& arg : arguments) exec += " " + quote_word(arg);
  // Quoting comes first and value escaping second, so a backslash in the path is doubled twice:
  // /a\b is written as "/a\\\\b".
  return escape_value(exec);
}

std::expected<std::string, std::string> encode_desktop_entry(const DesktopEntry& entry) {
  auto exec = desktop_entry_exec(entry.program, entry.arguments);
  if (!exec) return exec;
  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.5\n";
  out += "Name=" + escape_value(entry.name) + "\n";
  out += "Comment=" + escape_value(entry.name) + "\n";
  out += "Exec=" + *exec + "\n";
  // The Path line is written only when a working folder is given.
  if (!entry.working_dir.empty()) out += "Path=" + escape_value(entry.working_dir.string()) + "\n";
  // An icon path that cannot be written is left out instead of failing the entry, unlike the
  // program path.
  if (entry.icon && writable_path(entry.icon->native()))
    out += "Icon=" + escape_value(entry.icon->string()) + "\n";
  out += "Terminal=false\n";
  return out;
}

std::expected<std::vector<std::string>, std::string> parse_desktop_entry_command(std::string_view text) {
  if (text.size() > kMaxShortcutBytes) return std::unexpected(not_an_entry("too large"));
  bool seen_group = false;
  bool in_group = false;
  std::optional<std::string> exec;
  std::size_t at = 0;
  // Letting at reach text.size() reads a last line that has no newline; after a final newline that
  // line is empty and skipped, and at then passes the end.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only an exact header line counts; any other group, such as [Desktop Action x], ends the
      // entry group, so its keys are ignored.
      const bool is_entry = line == "[Desktop Entry]";
      if (is_entry && seen_group) return std::unexpected(not_an_entry("[Desktop Entry] twice"));
      seen_group = seen_group || is_entry;
      in_group = is_entry;
      continue;
    }
    if (!in_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    if (key != "Exec") continue;
    if (exec) return std::unexpected(not_an_entry("Exec twice"));
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    auto unescaped = unescape_value(value);
    if (!unescaped) return std::unexpected(unescaped.error());
    exec = std::move(*unescaped);
  }
  if (!seen_group) return std::unexpected(not_an_entry("no [Desktop Entry] group"));
  if (!exec) return std::unexpected(not_an_entry("no Exec key"));
  return split_exec(*exec);
}

}  // namespace ravn::platform
