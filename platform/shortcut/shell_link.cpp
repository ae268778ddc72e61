// The shell-link file format: written from the published description of the format, with
// only the structures a shortcut to a local program needs.
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <tuple>
#include <utility>

#include "platform/shortcut/shortcut.hpp"
#include "platform/text/utf8.hpp"

namespace ravn::platform {
namespace {

// The header's flags: which optional structures follow it, and how its strings are stored.
enum HeaderFlag : std::uint32_t {
  kHasTargetIdList = 1u << 0,
  kHasLinkInfo = 1u << 1,
  kHasName = 1u << 2,
  kHasRelativePath = 1u << 3,
  kHasWorkingDir = 1u << 4,
  kHasArguments = 1u << 5,
  kHasIconLocation = 1u << 6,
  kIsUnicode = 1u << 7,
};

constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr std::array<unsigned char, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The "computer" folder that every local drive hangs from in the shell's namespace.
constexpr std::array<unsigned char, 16> kComputerClsid = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                                          0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
constexpr std::uint32_t kShowNormal = 1;
constexpr std::uint32_t kDriveFixed = 3;
constexpr std::uint32_t kLinkInfoHeaderWithUnicode = 0x24;
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x01;

// The fixed header, as the writer fills it in for a shortcut to a local program.
struct Header {
  std::uint32_t size = kHeaderSize;
  std::array<unsigned char, 16> clsid = kLinkClsid;
  std::uint32_t flags = 0;
  std::uint32_t attributes = 0;
  std::uint64_t creation_time = 0, access_time = 0, write_time = 0;
  std::uint32_t target_size = 0;
  std::uint32_t icon_index = 0;
  std::uint32_t show_command = kShowNormal;
  std::uint16_t hot_key = 0, reserved1 = 0;
  std::uint32_t reserved2 = 0, reserved3 = 0;

  // The fields in file order: the one statement of the layout, for the writer and the reader.
  template <class Self>  // Header or const Header
  static auto fields(Self& h) {
    return std::tie(h.size, h.clsid, h.flags, h.attributes, h.creation_time, h.access_time, h.write_time,
                    h.target_size, h.icon_index, h.show_command, h.hot_key, h.reserved1, h.reserved2,
                    h.reserved3);
  }
};

// The head of the link information: its size, the size of this head, and where inside the
// structure each part starts (0: absent).
struct LinkInfoHead {
  std::uint32_t size = 0;
  std::uint32_t head_size = kLinkInfoHeaderWithUnicode;
  std::uint32_t flags = kVolumeIdAndLocalBasePath;
  std::uint32_t volume_at = 0, base_at = 0, network_at = 0, suffix_at = 0;
  std::uint32_t base_unicode_at = 0, suffix_unicode_at = 0;

  template <class Self>
  static auto fields(Self& h) {
    return std::tie(h.size, h.head_size, h.flags, h.volume_at, h.base_at, h.network_at, h.suffix_at);
  }
  // These follow only in a head of kLinkInfoHeaderWithUnicode bytes or more.
  template <class Self>
  static auto unicode_fields(Self& h) {
    return std::tie(h.base_unicode_at, h.suffix_unicode_at);
  }
};

// Hands each field of `fields` (a tuple of references, in file order) to `io`: a Writer
// writes it, a Reader fills it in.
template <class Fields, class Io>
void transfer(Fields fields, Io& io) {
  std::apply([&](auto&... field) { (io(field), ...); }, fields);
}

template <class Head, class Io>  // Head: LinkInfoHead or const LinkInfoHead
void transfer_link_info_head(Head& head, Io& io) {
  transfer(LinkInfoHead::fields(head), io);
  // A reader has just read head_size: it decides what follows.
  if (head.head_size >= kLinkInfoHeaderWithUnicode) transfer(LinkInfoHead::unicode_fields(head), io);
}

// The strings after the link information, in file order, each present when its flag is set.
struct StringField {
  HeaderFlag flag;
  std::string_view name;  // for error texts
  std::string ShellLink::*member;
};
constexpr StringField kStringFields[] = {
    {kHasName, "name", &ShellLink::name},
    {kHasRelativePath, "relative path", &ShellLink::relative_path},
    {kHasWorkingDir, "working folder", &ShellLink::working_dir},
    {kHasArguments, "arguments", &ShellLink::arguments},
};
// The icon location follows them, under kHasIconLocation: an optional field of its own.

// ---- Text conversions (the format's strings are UTF-16LE; ours are UTF-8)

// A lone surrogate becomes U+FFFD: a read never fails on text it only compares.
std::string utf8_of(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

// The single-byte form of the link information: ASCII kept, anything else '?'.
std::string ansi_of(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// ---- Little-endian writer

struct Writer {
  std::string bytes;
  // `n` bytes of `v` at `at`, the lowest first.
  void put_le_at(std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  }
  void le(std::uint64_t v, std::size_t n) {
    bytes.resize(bytes.size() + n);
    put_le_at(bytes.size() - n, v, n);
  }
  void u8(std::uint8_t v) { le(v, 1); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void raw(std::string_view s) { bytes.append(s); }
  template <std::size_t N>
  void raw(const std::array<unsigned char, N>& a) {
    bytes.append(reinterpret_cast<const char*>(a.data()), N);
  }
  void utf16(const std::u16string& s) {
    for (char16_t c : s) u16(c);
  }
  // One field of a head, for `transfer`.
  void operator()(std::uint16_t v) { u16(v); }
  void operator()(std::uint32_t v) { u32(v); }
  void operator()(std::uint64_t v) { u64(v); }
  template <std::size_t N>
  void operator()(const std::array<unsigned char, N>& a) {
    raw(a);
  }
};

std::string too_long(std::string_view field) { return "shell link field too long: " + std::string(field); }

// The modification time of a shell item: a FAT date and time (2-second steps, 1980-2107).
std::uint32_t fat_date_time(std::uint64_t filetime) {
  constexpr std::uint64_t kUnixEpochIn1601Seconds = 11644473600ULL;
  const std::uint64_t seconds = filetime / 10000000ULL;
  if (filetime == 0 || seconds < kUnixEpochIn1601Seconds) return 0;
  const auto unix_time = static_cast<std::time_t>(seconds - kUnixEpochIn1601Seconds);
  std::tm tm{};
  if (gmtime_r(&unix_time, &tm) == nullptr) return 0;
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;
  const auto date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return static_cast<std::uint32_t>(date) | (static_cast<std::uint32_t>(time) << 16);
}

// One item of the identifier list for a folder or the final file. An ASCII name is stored
// in the single-byte form; any other name in UTF-16 with the item's Unicode bit set.
std::expected<std::string, std::string> file_item(std::string_view name, bool folder, std::uint32_t size,
                                                  std::uint32_t fat_time) {
  auto wide = utf16_of(name);
  if (!wide) return std::unexpected("invalid UTF-8 in target");
  const bool ascii = is_ascii(name);
  Writer w;
  w.u16(0);  // size, set below
  w.u8(static_cast<std::uint8_t>((folder ? 0x31 : 0x32) | (ascii ? 0 : 0x04)));
  w.u8(0);
  w.u32(size);
  w.u32(fat_time);
  w.u16(static_cast<std::uint16_t>(folder ? kAttributeDirectory : kAttributeArchive));
  if (ascii) {
    w.raw(name);
    w.u8(0);
    if (w.bytes.size() % 2 != 0) w.u8(0);
  } else {
    w.utf16(*wide);
    w.u16(0);
  }
  if (w.bytes.size() > 0xFFFF) return std::unexpected(too_long("target"));
  w.put_le_at(0, w.bytes.size(), 2);
  return std::move(w.bytes);
}

std::expected<std::string, std::string> id_list(const ShellLink& link, std::string_view drive,
                                                const std::vector<std::string_view>& components) {
  Writer items;
  items.u16(0x14);
  items.u8(0x1F);
  items.u8(0x50);
  items.raw(kComputerClsid);

  Writer volume;
  volume.u16(0x19);
  volume.u8(0x2F);
  volume.raw(drive);
  while (volume.bytes.size() < 0x19) volume.u8(0);
  items.raw(volume.bytes);

  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    const bool folder = !last || link.target_is_folder;
    auto item = file_item(components[i], folder, last ? static_cast<std::uint32_t>(link.target_size) : 0,
                          last ? fat_date_time(link.write_time) : 0);
    if (!item) return std::unexpected(item.error());
    items.raw(*item);
  }
  items.u16(0);  // terminal item
  if (items.bytes.size() > 0xFFFF) return std::unexpected(too_long("target"));
  Writer out;
  out.u16(static_cast<std::uint16_t>(items.bytes.size()));
  out.raw(items.bytes);
  return std::move(out.bytes);
}

std::expected<std::string, std::string> link_info(const std::u16string& path) {
  constexpr std::uint32_t kVolumeIdSize = 0x11;  // the fixed fields and an empty label
  const std::string ansi = ansi_of(path);
  LinkInfoHead head;  // no network link
  head.volume_at = head.head_size;
  head.base_at = head.volume_at + kVolumeIdSize;
  head.suffix_at = static_cast<std::uint32_t>(head.base_at + ansi.size() + 1);
  head.base_unicode_at = head.suffix_at + 1;
  head.suffix_unicode_at = static_cast<std::uint32_t>(head.base_unicode_at + 2 * (path.size() + 1));
  head.size = head.suffix_unicode_at + 2;

  Writer w;
  transfer_link_info_head(std::as_const(head), w);
  // The volume: a fixed drive, serial number unknown, an empty label right after it.
  w.u32(kVolumeIdSize);
  w.u32(kDriveFixed);
  w.u32(0);
  w.u32(0x10);
  w.u8(0);
  w.raw(ansi);
  w.u8(0);
  w.u8(0);  // empty common path suffix
  w.utf16(path);
  w.u16(0);
  w.u16(0);
  return std::move(w.bytes);
}

std::expected<void, std::string> string_data(Writer& w, std::string_view field, std::string_view text) {
  auto wide = utf16_of(text);
  if (!wide) return std::unexpected("invalid UTF-8 in " + std::string(field));
  if (wide->size() > 0xFFFF) return std::unexpected(too_long(field));
  w.u16(static_cast<std::uint16_t>(wide->size()));
  w.utf16(*wide);
  return {};
}

// ---- Reader

struct Reader {
  std::string_view bytes;
  std::size_t at = 0;
  bool ok = true;

  bool need(std::size_t n) {
    if (!ok || n > bytes.size() || at > bytes.size() - n) ok = false;
    return ok;
  }
  std::uint32_t le(std::size_t n) {
    if (!need(n)) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    at += n;
    return v;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(2)); }
  std::uint32_t u32() { return le(4); }
  std::uint64_t u64() {
    const std::uint64_t lo = u32();
    return lo | (static_cast<std::uint64_t>(u32()) << 32);
  }
  void skip(std::size_t n) {
    if (need(n)) at += n;
  }
  // One field of a head, for `transfer`; past the end it reads as zero and `ok` turns false.
  void operator()(std::uint16_t& v) { v = u16(); }
  void operator()(std::uint32_t& v) { v = u32(); }
  void operator()(std::uint64_t& v) { v = u64(); }
  template <std::size_t N>
  void operator()(std::array<unsigned char, N>& a) {
    a = {};
    if (!need(N)) return;
    std::memcpy(a.data(), bytes.data() + at, N);
    at += N;
  }
};

std::string not_a_link(std::string_view why) { return "not a shell link: " + std::string(why); }

// A NUL-terminated string inside [from, end) of `bytes`.
std::optional<std::string> ansi_at(std::string_view bytes, std::size_t from, std::size_t end) {
  if (from >= end) return std::nullopt;
  const std::size_t nul = bytes.substr(0, end).find('\0', from);
  if (nul == std::string_view::npos) return std::nullopt;
  std::string out;
  // The single-byte form is read as Latin-1: enough to compare ASCII paths.
  for (std::size_t i = from; i < nul; ++i) append_utf8(out, static_cast<unsigned char>(bytes[i]));
  return out;
}

// The UTF-16LE code unit at `i` (two bytes there are the caller's to check).
char16_t utf16_unit_at(std::string_view bytes, std::size_t i) {
  return static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                               (static_cast<unsigned char>(bytes[i + 1]) << 8));
}

std::optional<std::string> utf16_at(std::string_view bytes, std::size_t from, std::size_t end) {
  std::u16string wide;
  for (std::size_t i = from; i + 1 < end; i += 2) {
    const char16_t c = utf16_unit_at(bytes, i);
    if (c == 0) return utf8_of(wide);
    wide.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

std::string windows_path_text(const std::filesystem::path& path) {
  std::string text = path.generic_string();
  for (char& c : text)
    if (c == '/') c = '\\';
  if (path.is_absolute()) return "Z:" + text;
  return text;
}

std::string join_windows_arguments(const std::vector<std::string>& arguments) {
  std::string out;
  for (const auto& arg : arguments) {
    if (!out.empty()) out.push_back(' ');
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
      out += arg;
      continue;
    }
    out.push_back('"');
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes count only in front of a quote: there each one is doubled.
      out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
      out.push_back(c);
    }
    out.append(2 * backslashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::vector<std::string> split_windows_arguments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_word) out.push_back(std::move(current));
      current.clear();
      in_word = false;
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      std::size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1) {
          current.push_back('"');
          ++i;
        }
      } else {
        current.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (in_word) out.push_back(std::move(current));
  return out;
}

std::expected<std::string, std::string> encode_shell_link(const ShellLink& link) {
  const std::string& target = link.target;
  const bool has_drive = target.size() >= 3 && std::isalpha(static_cast<unsigned char>(target[0])) &&
                         target[1] == ':' && target[2] == '\\';
  if (!has_drive) return std::unexpected("not an absolute path: " + target);
  std::vector<std::string_view> components;
  std::string_view rest = std::string_view(target).substr(3);
  while (!rest.empty()) {
    const std::size_t sep = rest.find('\\');
    std::string_view part = rest.substr(0, sep);
    if (!part.empty()) components.push_back(part);
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  auto wide_target = utf16_of(target);
  if (!wide_target) return std::unexpected("invalid UTF-8 in target");

  // Every string is written, empty or not; the icon location only when there is one.
  Header header;
  header.flags = kHasTargetIdList | kHasLinkInfo | kIsUnicode;
  for (const auto& string : kStringFields) header.flags |= string.flag;
  if (link.icon_location) header.flags |= kHasIconLocation;
  header.attributes = link.target_is_folder ? kAttributeDirectory : kAttributeArchive;
  header.creation_time = link.creation_time;
  header.access_time = link.access_time;
  header.write_time = link.write_time;
  header.target_size = static_cast<std::uint32_t>(link.target_size);

  Writer w;
  transfer(Header::fields(std::as_const(header)), w);

  auto ids = id_list(link, std::string_view(target).substr(0, 3), components);
  if (!ids) return std::unexpected(ids.error());
  w.raw(*ids);
  auto info = link_info(*wide_target);
  if (!info) return std::unexpected(info.error());
  w.raw(*info);

  for (const auto& string : kStringFields) {
    if (auto s = string_data(w, string.name, link.*string.member); !s) return std::unexpected(s.error());
  }
  if (link.icon_location) {
    if (auto s = string_data(w, "icon location", *link.icon_location); !s) return std::unexpected(s.error());
  }
  w.u32(0);  // terminal block of the extra data
  return std::move(w.bytes);
}

std::expected<ShellLink, std::string> decode_shell_link(std::string_view bytes) {
  if (bytes.size() > kMaxShortcutBytes) return std::unexpected(not_a_link("too large"));
  Reader r{bytes};
  Header header;
  transfer(Header::fields(header), r);
  // A file cut before the size or the class reads them as zeros, so it is no link either.
  if (header.size != kHeaderSize || header.clsid != kLinkClsid) {
    return std::unexpected(not_a_link("no shell-link header"));
  }
  if (!r.ok) return std::unexpected(not_a_link("truncated header"));
  ShellLink link;
  const std::uint32_t flags = header.flags;
  link.target_is_folder = (header.attributes & kAttributeDirectory) != 0;
  link.creation_time = header.creation_time;
  link.access_time = header.access_time;
  link.write_time = header.write_time;
  link.target_size = header.target_size;

  if ((flags & kHasTargetIdList) != 0) {
    const std::uint16_t size = r.u16();
    r.skip(size);
    if (!r.ok) return std::unexpected(not_a_link("identifier list beyond the end"));
  }
  if ((flags & kHasLinkInfo) != 0) {
    const std::size_t start = r.at;
    LinkInfoHead head;
    transfer_link_info_head(head, r);
    if (!r.ok || head.size < 0x1C || head.head_size < 0x1C || head.head_size > head.size ||
        head.size > bytes.size() - start) {
      return std::unexpected(not_a_link("link information beyond its bounds"));
    }
    const std::string_view info = bytes.substr(start, head.size);
    if ((head.flags & kVolumeIdAndLocalBasePath) != 0) {
      std::optional<std::string> base;
      std::optional<std::string> suffix;
      if (head.base_unicode_at != 0) {
        base = utf16_at(info, head.base_unicode_at, info.size());
        suffix =
            head.suffix_unicode_at != 0 ? utf16_at(info, head.suffix_unicode_at, info.size()) : std::string();
      } else {
        base = ansi_at(info, head.base_at, info.size());
        suffix = head.suffix_at != 0 ? ansi_at(info, head.suffix_at, info.size()) : std::string();
      }
      if (!base || !suffix) return std::unexpected(not_a_link("local path beyond its bounds"));
      link.target = *base + *suffix;
    }
    r.at = start + head.size;
  }
  const bool unicode = (flags & kIsUnicode) != 0;
  auto read_string = [&](std::string& into) -> bool {
    const std::uint16_t count = r.u16();
    const std::size_t length = unicode ? 2 * static_cast<std::size_t>(count) : count;
    if (!r.need(length)) return false;
    const std::string_view raw = bytes.substr(r.at, length);
    r.at += length;
    if (unicode) {
      std::u16string wide;
      for (std::size_t i = 0; i < raw.size(); i += 2) wide.push_back(utf16_unit_at(raw, i));
      into = utf8_of(wide);
    } else {
      into.clear();
      for (char c : raw) append_utf8(into, static_cast<unsigned char>(c));
    }
    return true;
  };
  for (const auto& string : kStringFields) {
    if ((flags & string.flag) != 0 && !read_string(link.*string.member))
      return std::unexpected(not_a_link("string beyond the end"));
  }
  if ((flags & kHasIconLocation) != 0) {
    std::string icon;
    if (!read_string(icon)) return std::unexpected(not_a_link("string beyond the end"));
    link.icon_location = std::move(icon);
  }
  return link;
}

}  // namespace ravn::platform
