#include "ravn-core/paths/paths.hpp"

#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ravn-core/unicode/unicode.hpp"

namespace ravn {

namespace {

using unicode::Scalar;

std::unexpected<CoreError> unsafe(std::string_view path, std::string_view reason) {
  return std::unexpected(CoreError::unsafe_path(path, reason));
}

// Calls f(run) for each maximal run of valid UTF-8 and g(byte) for each byte outside one.
template <class Run, class Byte>
void split_valid_runs(std::string_view s, Run&& f, Byte&& g) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size()) {
      Scalar sc = unicode::decode(s, j);
      if (!sc.valid) break;
      j += sc.len;
    }
    if (j > i) {
      f(s.substr(i, j - i));
      i = j;
    } else {
      g(s[i]);
      ++i;
    }
  }
}

// NFC test of text that may hold invalid bytes: each valid run must be in NFC on its own
// (an invalid byte stands between characters and composes with nothing). The invalid
// bytes themselves are refused later as forbidden characters.
bool valid_runs_are_nfc(std::string_view s) {
  bool ok = true;
  split_valid_runs(
      s, [&](std::string_view run) { ok = ok && unicode::is_nfc(run); }, [](char) {});
  return ok;
}

bool is_forbidden(Scalar sc) {
  if (!sc.valid) return true;
  char32_t c = sc.cp;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 31> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5",     "com6",    "com7",
    "com8", "com9", "com¹", "com²", "com³", "lpt1", "lpt2", "lpt3", "lpt4",     "lpt5",    "lpt6",
    "lpt7", "lpt8", "lpt9", "lpt¹", "lpt²", "lpt³", "conin$", "conout$", "clock$"};

std::string full_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  unicode::for_each_scalar(s, [&](Scalar sc, std::size_t) { unicode::append_full_lower(out, sc.cp); });
  return out;
}

// The reason the component fails, or an empty view.
std::string_view check_component(std::string_view c) {
  if (c == "." || c == "..") return "relative component";
  if (c.empty()) return "empty component";
  bool forbidden = false;
  unicode::for_each_scalar(c, [&](Scalar sc, std::size_t) { forbidden = forbidden || is_forbidden(sc); });
  if (forbidden) return "forbidden character";
  if (c.back() == '.' || c.back() == ' ') return "trailing dot or space";
  if (c.front() == ' ') return "leading space";
  std::string lower = full_lower(c);
  std::string_view stem = std::string_view(lower).substr(0, lower.find('.'));
  for (std::string_view name : kDeviceNames) {
    if (stem == name) return "reserved device name";
  }
  if (lower == ".ravn") return "reserved launcher directory";
  return {};
}

}  // namespace

CoreResult<std::string_view> validate_relative_path(std::string_view path) {
  if (path.empty()) return unsafe(path, "empty");
  if (!valid_runs_are_nfc(path)) return unsafe(path, "not NFC-normalised");
  if (unicode::scalar_count(path) > MAX_PATH_CHARS) return unsafe(path, "too long");
  if (path.front() == '/') return unsafe(path, "absolute path");
  if (path.back() == '/') return unsafe(path, "trailing separator");
  std::size_t components = 1;
  for (char ch : path) components += ch == '/';
  if (components > MAX_PATH_COMPONENTS) return unsafe(path, "too many components");
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view component = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (std::string_view reason = check_component(component); !reason.empty()) return unsafe(path, reason);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

CoreResult<std::string_view> validate_executable(std::string_view path) {
  auto safe = validate_relative_path(path);
  if (!safe) return safe;
  constexpr std::string_view suffix = ".exe";
  bool ends = path.size() >= suffix.size();
  for (std::size_t i = 0; ends && i < suffix.size(); ++i) {
    char ch = path[path.size() - suffix.size() + i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    ends = ch == suffix[i];
  }
  if (!ends) return unsafe(path, "executable must be a .exe");
  return path;
}

std::string path_key(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  split_valid_runs(
      path,
      [&](std::string_view run) {
        std::string nfc = unicode::to_nfc(run);
        unicode::for_each_scalar(nfc, [&](Scalar sc, std::size_t) {
          unicode::append_full_lower(out, unicode::simple_upper(sc.cp));
        });
      },
      [&](char byte) { out.push_back(byte); });
  return out;
}

namespace detail {

struct FileListCheck::State {
  // Key -> path of the file holding it. Node-based, so the key strings stay put and the
  // directory set and the order list can refer to them.
  std::unordered_map<std::string, std::string_view> files;
  std::unordered_set<std::string_view> directories;
  // (key, path) in list order, so the file-and-directory conflict reported is always the
  // first one in the list.
  std::vector<std::pair<std::string_view, std::string_view>> order;
};

FileListCheck::FileListCheck(std::size_t expected_count) : state_(std::make_unique<State>()) {
  state_->files.reserve(expected_count);
  state_->directories.reserve(expected_count);
  state_->order.reserve(expected_count);
}

FileListCheck::~FileListCheck() = default;

CoreResult<void> FileListCheck::add(std::string_view path) {
  if (auto safe = validate_relative_path(path); !safe) return std::unexpected(std::move(safe.error()));
  auto [it, inserted] = state_->files.try_emplace(path_key(path), path);
  if (!inserted) {
    return std::unexpected(
        CoreError::unsafe_path(path, "collides with " + quoted(it->second) + " (case-insensitive)"));
  }
  std::string_view key = it->first;
  state_->order.emplace_back(key, path);
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    state_->directories.insert(key.substr(0, slash));
  }
  return {};
}

CoreResult<void> FileListCheck::finish() const {
  for (const auto& [key, path] : state_->order) {
    if (state_->directories.contains(key)) return unsafe(path, "path is both a file and a directory");
  }
  return {};
}

}  // namespace detail

}  // namespace ravn
