/*
 * Takes a downloaded launcher update package apart and prepares its installer to be started.
 * package_kind tells the kind by the first bytes. For a ZIP archive, extract_installer finds the
 * end record and walks the central directory to the single member named like an installer. It then
 * inflates that member under a size cap with inflate_raw and checks its size and CRC-32.
 * write_installer writes the result under a fixed name into a fresh mkdtemp folder, which its
 * WrittenInstaller removes on destruction unless keep was called. installer_command then builds
 * the absolute command that runs it.
 */
#include "launcher/updater/package.hpp"

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fs/fs.hpp"
#include "ravn-core/unicode/unicode.hpp"

namespace ravn::launcher {
namespace {

constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kExeMagic = "MZ";
constexpr std::string_view kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

constexpr std::uint32_t kEndOfCentralDirectory = 0x06054b50;
constexpr std::uint32_t kCentralEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;

// Reads `bytes` bytes at `at` as a little-endian number; for example 0x34 then 0x12 with bytes 2
// gives 0x1234. There is no bounds check, so every caller first makes sure at + bytes fits in s.
std::uint32_t le(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// The case-insensitive ending of the name decides the kind; "setup.exe.txt" matches neither ending
// and gives nullopt.
std::optional<InstallerKind> installer_kind_of_name(std::string_view name) {
  if (unicode::ends_with_ascii_ci(name, ".exe")) return InstallerKind::Executable;
  if (unicode::ends_with_ascii_ci(name, ".msi")) return InstallerKind::WindowsInstaller;
  return std::nullopt;
}

// Prefixes every structural failure of the archive with one common text.
std::unexpected<std::string> damaged(std::string_view what) {
  return std::unexpected("update archive is damaged: " + std::string(what));
}

// Fields of the installer's central directory entry; method, checksum and sizes are taken from
// there, not from the local header.
struct Member {
  InstallerKind kind;
  std::uint16_t flags;
  std::uint16_t method;
  std::uint32_t crc;
  std::uint32_t compressed;
  std::uint32_t size;
  std::uint32_t local_offset;
};

}  // namespace

std::expected<std::string, std::string> inflate_raw(std::string_view data, std::uint64_t cap) {
  // The -MAX_WBITS window makes zlib read a raw DEFLATE stream with no zlib or gzip wrapper, the
  // form ZIP members use.
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
    return std::unexpected(std::string("deflate stream is damaged: ") + (z.msg ? z.msg : "no inflater"));
  // Calls inflateEnd on every return after a successful init, so zlib's state is freed whichever
  // way the loop ends.
  struct Ender {
    z_stream* z;
    ~Ender() { inflateEnd(z); }
  } ender{&z};

  std::string out;
  // Up to 64 KiB of output per inflate call, appended to `out` afterwards.
  char chunk[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  std::size_t left = data.size();
  for (;;) {
    // zlib counts input in 32-bit units: a longer input is handed over in pieces.
    if (z.avail_in == 0 && left > 0) {
      // For example, a 3 GiB input goes in as three 1 GiB pieces, each handed over once zlib has
      // used up the one before.
      z.avail_in = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
      left -= z.avail_in;
    }
    // Room for one byte past the cap at most, so a stream over the cap is never inflated
    // further than that byte (the output so far is within the cap).
    const std::uint64_t room = cap - out.size();
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    // With a cap of 100,000, once out holds 100,000 bytes, room is 0 and zlib gets one byte of
    // space. A stream that ends there returns Z_STREAM_END with nothing produced. Any further byte
    // makes the total exceed the cap.
    z.avail_out = room >= sizeof chunk ? static_cast<uInt>(sizeof chunk) : static_cast<uInt>(room + 1);
    const uInt offered = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    // The bytes written by this call, found from how much of the offered space zlib used.
    const std::size_t produced = offered - z.avail_out;
    if (out.size() + produced > cap) return std::unexpected(std::string("deflate output exceeds the cap"));
    out.append(chunk, produced);
    // Input past the end of the final block is left unread.
    if (rc == Z_STREAM_END) return out;
    if (rc == Z_OK) continue;
    // Output room is never zero, so a buffer error with all input consumed means the stream
    // stopped before its final block.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && left == 0)
      return std::unexpected(std::string("deflate stream is damaged: it ends early"));
    if (rc == Z_MEM_ERROR) return std::unexpected(std::string("deflate stream is damaged: out of memory"));
    return std::unexpected(std::string("deflate stream is damaged: ") + (z.msg ? z.msg : "unknown error"));
  }
}

std::expected<PackageKind, std::string> package_kind(std::string_view bytes) {
  // None of the three prefixes is a prefix of another, so the order of the tests does not matter;
  // input shorter than a prefix, empty input included, cannot match it.
  if (bytes.starts_with(kZipMagic)) return PackageKind::Zip;
  if (bytes.starts_with(kExeMagic)) return PackageKind::Executable;
  if (bytes.starts_with(kMsiMagic)) return PackageKind::WindowsInstaller;
  return std::unexpected(
      std::string("update package is not an archive, a setup program or an installer package"));
}

std::expected<ArchivedInstaller, std::string> extract_installer(std::string_view zip, std::uint64_t cap) {
  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
  if (zip.size() < 22) return damaged("no end record");
  std::size_t end = std::string_view::npos;
  // The record cannot start more than 22 + 65,535 bytes before the end, so the scan stops there.
  const std::size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  // Scans backwards from the last place a 22-byte record fits, so the signature nearest the end
  // wins; the post-decrement still checks `lowest` itself before the loop stops.
  for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (le(zip, at, 4) == kEndOfCentralDirectory) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return damaged("no end record");
  // The total entry count, the central directory's size and its offset, read from their fixed
  // places in the end record.
  const std::uint32_t entries = le(zip, end + 10, 2);
  const std::uint32_t directory_size = le(zip, end + 12, 4);
  const std::uint32_t directory_offset = le(zip, end + 16, 4);
  // Summed in 64 bits so offset plus size cannot wrap; the directory must lie wholly before the
  // end record.
  if (static_cast<std::uint64_t>(directory_offset) + directory_size > end)
    return damaged("central directory out of range");

  std::optional<Member> found;
  std::size_t at = directory_offset;
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Each entry has a 46-byte fixed part, which must end before the end record before any of its
    // fields is read.
    if (at + 46 > end || le(zip, at, 4) != kCentralEntry) return damaged("bad central directory entry");
    const std::uint32_t name_len = le(zip, at + 28, 2);
    const std::uint32_t extra_len = le(zip, at + 30, 2);
    const std::uint32_t comment_len = le(zip, at + 32, 2);
    // The next entry follows the name, extra field and comment, and it too must start no later
    // than the end record.
    const std::size_t next = at + 46 + name_len + extra_len + comment_len;
    if (next > end) return damaged("bad central directory entry");
    const std::string_view name = zip.substr(at + 46, name_len);
    if (auto kind = installer_kind_of_name(name)) {
      // A second installer-like name fails the whole archive, wherever it comes; members with
      // other names are skipped.
      if (found) return std::unexpected(std::string("update archive holds more than one installer"));
      found = Member{.kind = *kind,
                     .flags = static_cast<std::uint16_t>(le(zip, at + 8, 2)),
                     .method = static_cast<std::uint16_t>(le(zip, at + 10, 2)),
                     .crc = le(zip, at + 16, 4),
                     .compressed = le(zip, at + 20, 4),
                     .size = le(zip, at + 24, 4),
                     .local_offset = le(zip, at + 42, 4)};
    }
    at = next;
  }
  if (!found) return std::unexpected(std::string("update archive holds no installer"));
  // Bit 0 of the general-purpose flags marks an encrypted member.
  if (found->flags & 1u) return std::unexpected(std::string("update archive member is encrypted"));
  // Refused by its declared size before any data is read or inflated.
  if (found->size > cap) return std::unexpected(std::string("update archive member is larger than the cap"));

  const std::size_t local = found->local_offset;
  if (local + 30 > zip.size() || le(zip, local, 4) != kLocalHeader) return damaged("bad member header");
  // Data starts after the 30-byte local header plus the local header's own name and extra lengths,
  // which may differ from the central entry's.
  const std::size_t data_at = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
  // Written as a subtraction so a huge compressed size cannot wrap the sum past zip.size().
  if (data_at > zip.size() || found->compressed > zip.size() - data_at)
    return damaged("member data out of range");
  const std::string_view data = zip.substr(data_at, found->compressed);

  ArchivedInstaller out{.kind = found->kind, .bytes = {}};
  // Method 0 is stored and 8 is deflated; no other method is read.
  if (found->method == 0) {
    out.bytes.assign(data);
  } else if (found->method == 8) {
    // Capped at the declared size, so a stream that would give more stops one byte past it.
    auto inflated = inflate_raw(data, found->size);
    if (!inflated) return damaged(inflated.error());
    out.bytes = std::move(*inflated);
  } else {
    return std::unexpected("update archive member uses an unsupported compression method " +
                           std::to_string(found->method));
  }
  // Stored data can still differ from the declared size, and a deflated stream can end short of
  // it.
  if (out.bytes.size() != found->size) return damaged("member size does not match");
  // CRC-32 over the whole output, starting from 0 as zlib's crc32_z expects.
  if (crc32_z(0, reinterpret_cast<const Bytef*>(out.bytes.data()), out.bytes.size()) != found->crc)
    return damaged("member checksum does not match");
  return out;
}

WrittenInstaller::WrittenInstaller(WrittenInstaller&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::move(other.file_)), kind_(other.kind_) {}

WrittenInstaller::~WrittenInstaller() {
  // The folder is empty after keep or a move; a failure to remove it is ignored.
  if (!folder_.empty()) (void)platform::remove_tree(folder_);
}

std::expected<WrittenInstaller, std::string> write_installer(std::string_view package,
                                                             const std::filesystem::path& temp_root) {
  auto kind = package_kind(package);
  if (!kind) return std::unexpected(kind.error());
  std::optional<ArchivedInstaller> archived;
  // The default kind, used for a bare setup program.
  InstallerKind installer_kind = InstallerKind::Executable;
  // Points at the package itself unless an archive member replaces it; `archived` keeps that
  // member's bytes alive until they are written.
  std::string_view bytes = package;
  if (*kind == PackageKind::Zip) {
    auto member = extract_installer(package);
    if (!member) return std::unexpected(member.error());
    archived = std::move(*member);
    installer_kind = archived->kind;
    bytes = archived->bytes;
  } else if (*kind == PackageKind::WindowsInstaller) {
    installer_kind = InstallerKind::WindowsInstaller;
  }

  std::error_code ec;
  // The system temporary folder is asked for only when no root was given, and only that call can
  // set ec.
  std::filesystem::path root = temp_root.empty() ? std::filesystem::temp_directory_path(ec) : temp_root;
  if (ec) return std::unexpected("cannot make a temporary folder: " + ec.message());
  // mkdtemp makes a new folder with a name nobody could have chosen in advance, readable
  // only by this user, so the installer cannot be swapped before it is started.
  std::string templ = (root / "ravn-launcher-update-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so templ afterwards names the folder it
  // created.
  if (::mkdtemp(templ.data()) == nullptr)
    return std::unexpected("cannot make a temporary folder: " + std::string(std::strerror(errno)));
  std::filesystem::path folder(templ);
  // Built before the file is written, so any failure below returns and the destructor removes the
  // folder with whatever was written into it.
  WrittenInstaller written(
      folder, folder / (installer_kind == InstallerKind::Executable ? "installer.exe" : "installer.msi"),
      installer_kind);
  auto file = platform::File::open(written.file(), platform::File::Mode::WriteTruncate);
  if (!file) return std::unexpected("cannot write the installer: " + file.error().message);
  if (auto w = file->write_all(bytes); !w)
    return std::unexpected("cannot write the installer: " + w.error().message);
  if (auto c = file->close(); !c) return std::unexpected("cannot write the installer: " + c.error().message);
  return written;
}

std::expected<InstallerCommand, std::string> installer_command(
    InstallerKind kind, const std::filesystem::path& installer,
    const std::optional<std::filesystem::path>& system_folder) {
  if (!installer.is_absolute()) return std::unexpected(std::string("installer path is not absolute"));
  // A setup program is run as itself, so the system folder is not needed here.
  if (kind == InstallerKind::Executable) return InstallerCommand{installer, {"/P", "/UPDATE"}};
  // A relative system folder is refused as well, so msiexec.exe is never found through a search
  // path.
  if (!system_folder || !system_folder->is_absolute())
    return std::unexpected(
        std::string("system folder is unknown, so msiexec.exe cannot be started by its full path"));
  return InstallerCommand{*system_folder / "msiexec.exe",
                          {"/i", installer.string(), "/passive", "/promptrestart"}};
}

std::expected<void, std::string> UnsupportedInstallerStarter::start(const InstallerCommand&) {
  return std::unexpected(
      std::string("launcher updates are Windows installers, which cannot run on this system; the downloaded "
                  "package is kept"));
}

}  // namespace ravn::launcher
