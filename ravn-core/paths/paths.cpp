#include "ravn-core/paths/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

constexpr bool is_forbidden(Scalar sc) {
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

// The ASCII bytes that is_forbidden refuses.
constexpr std::array<bool, 128> kForbiddenAscii = [] {
  std::array<bool, 128> t{};
  for (char32_t c = 0; c < 128; ++c) t[c] = is_forbidden(Scalar{c, 1, true});
  return t;
}();

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (char ch : s) any |= static_cast<unsigned char>(ch);
  return any < 0x80;
}

constexpr std::array<std::string_view, 31> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3",   "com4",    "com5",  "com6", "com7",
    "com8", "com9", "com¹", "com²", "com³", "lpt1", "lpt2",   "lpt3",    "lpt4",  "lpt5", "lpt6",
    "lpt7", "lpt8", "lpt9", "lpt¹", "lpt²", "lpt³", "conin$", "conout$", "clock$"};

std::string full_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  unicode::for_each_scalar(s, [&](Scalar sc, std::size_t) { unicode::append_full_lower(out, sc.cp); });
  return out;
}

// Whether a lowercased component stem is a reserved device name. Every device name is 3
// to 7 bytes long and starts with one of the letters tested first.
bool is_device_name(std::string_view stem) {
  if (stem.size() < 3 || stem.size() > 7) return false;
  const char first = unicode::ascii_lower(stem.front());
  if (first != 'c' && first != 'p' && first != 'a' && first != 'n' && first != 'l') return false;
  for (std::string_view name : kDeviceNames) {
    if (unicode::equals_ascii_ci(stem, name)) return true;
  }
  return false;
}

// The reason the component fails, or an empty view. The rules run in one order for every
// component; `ascii` (the component holds ASCII bytes only) lets the character walk and
// the lowercase mapping work on bytes, since the full lowercase mapping of ASCII is ASCII
// lowercasing.
std::string_view check_component(std::string_view c, bool ascii) {
  if (c == "." || c == "..") return "relative component";
  if (c.empty()) return "empty component";
  bool forbidden = false;
  if (ascii) {
    for (char ch : c) forbidden |= kForbiddenAscii[static_cast<unsigned char>(ch)];
  } else {
    unicode::for_each_scalar(c, [&](Scalar sc, std::size_t) { forbidden = forbidden || is_forbidden(sc); });
  }
  if (forbidden) return "forbidden character";
  if (c.back() == '.' || c.back() == ' ') return "trailing dot or space";
  if (c.front() == ' ') return "leading space";
  // An ASCII component is compared case-insensitively as it is; any other is lowered first.
  std::string lowered;
  if (!ascii) lowered = full_lower(c);
  const std::string_view lower = ascii ? c : std::string_view(lowered);
  if (is_device_name(lower.substr(0, lower.find('.')))) return "reserved device name";
  if (unicode::equals_ascii_ci(lower, ".ravn")) return "reserved launcher directory";
  return {};
}

// The key of each character of `text`, which is already in NFC.
void append_nfc_key(std::string& out, std::string_view text) {
  unicode::for_each_scalar(
      text, [&](Scalar sc, std::size_t) { unicode::append_full_lower(out, unicode::simple_upper(sc.cp)); });
}

// path_key appended to `out`. ASCII text is already in NFC and its key is its ASCII
// lowercase form. `is_safe` tells that `path` passed validate_relative_path: then it is
// valid UTF-8 in NFC and needs no normalising.
void append_path_key(std::string& out, std::string_view path, bool is_safe = false) {
  if (is_ascii(path)) {
    const std::size_t at = out.size();
    out.append(path);
    for (std::size_t i = at; i < out.size(); ++i) out[i] = unicode::ascii_lower(out[i]);
    return;
  }
  if (is_safe) {
    append_nfc_key(out, path);
    return;
  }
  split_valid_runs(
      path, [&](std::string_view run) { append_nfc_key(out, unicode::to_nfc(run)); },
      [&](char byte) { out.push_back(byte); });
}

}  // namespace

CoreResult<std::string_view> validate_relative_path(std::string_view path) {
  if (path.empty()) return unsafe(path, "empty");
  const bool ascii = is_ascii(path);
  if (!ascii && !valid_runs_are_nfc(path)) return unsafe(path, "not NFC-normalised");
  if ((ascii ? path.size() : unicode::scalar_count(path)) > MAX_PATH_CHARS) return unsafe(path, "too long");
  if (path.front() == '/') return unsafe(path, "absolute path");
  if (path.back() == '/') return unsafe(path, "trailing separator");
  std::size_t components = 1;
  for (char ch : path) components += ch == '/';
  if (components > MAX_PATH_COMPONENTS) return unsafe(path, "too many components");
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view component = path.substr(start, end == std::string_view::npos ? end : end - start);
    std::string_view reason = check_component(component, ascii || is_ascii(component));
    if (!reason.empty()) return unsafe(path, reason);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

CoreResult<std::string_view> validate_executable(std::string_view path) {
  auto safe = validate_relative_path(path);
  if (!safe) return safe;
  const bool ends = unicode::ends_with_ascii_ci(path, ".exe");
  if (!ends) return unsafe(path, "executable must be a .exe");
  return path;
}

std::string path_key(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  append_path_key(out, path);
  return out;
}

namespace detail {

namespace {

// A fast 64-bit hash of a key's bytes, eight at a time.
std::uint64_t hash_key(std::string_view s) {
  constexpr std::uint64_t kMul = 0xbf58476d1ce4e5b9ULL;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 31;
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * kMul;
    h ^= h >> 31;
  }
  h ^= h >> 32;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 29;
  return h;
}

}  // namespace

// Every path's key is computed once. A pure-ASCII path (the usual case) stores no key at
// all: its key is its ASCII lowercase form, compared on the fly. Other keys go into one
// arena. Both tables are open-addressed arrays of entry numbers.
struct FileListCheck::State {
  static constexpr std::uint64_t kAsciiKey = ~std::uint64_t{0};

  struct Entry {
    const char* path;
    std::uint64_t key_at;  // offset in `arena`, or kAsciiKey
    std::uint32_t path_len;
    std::uint32_t key_len;
    std::uint32_t hash;
  };
  // A directory: the first `len` bytes of an entry's key.
  struct Dir {
    std::uint32_t entry;
    std::uint32_t len;
    std::uint32_t hash;
  };

  std::vector<Entry> entries;  // in list order
  std::string arena;
  std::vector<std::uint32_t> file_slots;  // entry number + 1; 0 is free
  std::vector<Dir> dirs;
  std::vector<std::uint32_t> dir_slots;  // dir number + 1; 0 is free
  std::string key;                       // the key being added
  std::string last_dir;                  // the folder part of the previous key

  std::string_view path_of(const Entry& e) const { return {e.path, e.path_len}; }

  // Whether the first `len` bytes of e's key are `text`.
  bool key_prefix_is(const Entry& e, std::size_t len, std::string_view text) const {
    if (len != text.size()) return false;
    if (e.key_at == kAsciiKey) return unicode::equals_ascii_ci(std::string_view(e.path, len), text);
    return std::memcmp(arena.data() + e.key_at, text.data(), len) == 0;
  }

  void key_prefix(const Entry& e, std::size_t len, std::string& out) const {
    out.clear();
    if (e.key_at == kAsciiKey) {
      for (std::size_t i = 0; i < len; ++i) out.push_back(unicode::ascii_lower(e.path[i]));
    } else {
      out.append(arena, e.key_at, len);
    }
  }

  static std::size_t capacity_for(std::size_t n) {
    std::size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    return cap;
  }

  // Rebuilds `slots` with room for `n` items, placing each by hash_of(item).
  template <class HashOf>
  static void rehash(std::vector<std::uint32_t>& slots, std::size_t count, std::size_t n, HashOf hash_of) {
    slots.assign(capacity_for(n), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t at = hash_of(i) & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = static_cast<std::uint32_t>(i + 1);
    }
  }

  // The entry whose key is `text`, or null.
  const Entry* find_file(std::string_view text, std::uint32_t hash) const {
    const std::size_t mask = file_slots.size() - 1;
    for (std::size_t at = hash & mask; file_slots[at] != 0; at = (at + 1) & mask) {
      const Entry& e = entries[file_slots[at] - 1];
      if (e.hash == hash && key_prefix_is(e, e.key_len, text)) return &e;
    }
    return nullptr;
  }

  void add_dir(std::string_view prefix, std::uint32_t entry) {
    const auto hash = static_cast<std::uint32_t>(hash_key(prefix));
    std::size_t mask = dir_slots.size() - 1;
    std::size_t at = hash & mask;
    for (; dir_slots[at] != 0; at = (at + 1) & mask) {
      const Dir& d = dirs[dir_slots[at] - 1];
      if (d.hash == hash && key_prefix_is(entries[d.entry], d.len, prefix)) return;
    }
    dirs.push_back({entry, static_cast<std::uint32_t>(prefix.size()), hash});
    if (2 * dirs.size() > dir_slots.size()) {
      rehash(dir_slots, dirs.size(), dirs.size(), [&](std::size_t i) { return dirs[i].hash; });
    } else {
      dir_slots[at] = static_cast<std::uint32_t>(dirs.size());
    }
  }
};

FileListCheck::FileListCheck(std::size_t expected_count) : state_(std::make_unique<State>()) {
  // The expected count is a hint: a list with more entries grows the tables as it goes.
  constexpr std::size_t kMostReserved = std::size_t{1} << 24;
  expected_count = std::min(expected_count, kMostReserved);
  state_->entries.reserve(expected_count);
  state_->file_slots.assign(State::capacity_for(expected_count), 0);
  state_->dir_slots.assign(State::capacity_for(16), 0);
}

FileListCheck::~FileListCheck() = default;

CoreResult<void> FileListCheck::add(std::string_view path) {
  if (auto safe = validate_relative_path(path); !safe) return std::unexpected(std::move(safe.error()));
  State& s = *state_;
  s.key.clear();
  append_path_key(s.key, path, /*is_safe=*/true);
  const std::string_view key = s.key;
  const auto hash = static_cast<std::uint32_t>(hash_key(key));
  if (const State::Entry* earlier = s.find_file(key, hash)) {
    return std::unexpected(CoreError::unsafe_path(
        path, "collides with " + quote_untrusted(s.path_of(*earlier)) + " (case-insensitive)"));
  }

  // A safe path is at most MAX_PATH_CHARS characters, so its lengths fit easily.
  State::Entry e{path.data(), State::kAsciiKey, static_cast<std::uint32_t>(path.size()),
                 static_cast<std::uint32_t>(key.size()), hash};
  if (!is_ascii(path)) {
    e.key_at = s.arena.size();
    s.arena.append(key);
  }
  s.entries.push_back(e);
  const auto number = static_cast<std::uint32_t>(s.entries.size() - 1);
  if (2 * s.entries.size() > s.file_slots.size()) {
    State::rehash(s.file_slots, s.entries.size(), s.entries.size(),
                  [&](std::size_t i) { return s.entries[i].hash; });
  } else {
    std::size_t mask = s.file_slots.size() - 1;
    std::size_t at = hash & mask;
    while (s.file_slots[at] != 0) at = (at + 1) & mask;
    s.file_slots[at] = number + 1;
  }

  // Files of one folder usually follow each other: once a folder's key has been seen just
  // before, all of its parents are known already.
  const std::size_t last_slash = key.rfind('/');
  if (last_slash == std::string_view::npos) return {};
  const std::string_view folder = key.substr(0, last_slash);
  if (folder == s.last_dir) return {};
  s.last_dir.assign(folder);
  for (std::size_t slash = key.find('/'); slash != std::string_view::npos; slash = key.find('/', slash + 1)) {
    s.add_dir(key.substr(0, slash), number);
  }
  return {};
}

CoreResult<void> FileListCheck::finish() const {
  // The files that are also a directory of another file; the first in list order counts.
  const State& s = *state_;
  const State::Entry* first = nullptr;
  std::string text;
  for (const State::Dir& d : s.dirs) {
    s.key_prefix(s.entries[d.entry], d.len, text);
    const State::Entry* file = s.find_file(text, d.hash);
    if (file != nullptr && (first == nullptr || file < first)) first = file;
  }
  if (first != nullptr) return unsafe(s.path_of(*first), "path is both a file and a directory");
  return {};
}

}  // namespace detail

}  // namespace ravn
