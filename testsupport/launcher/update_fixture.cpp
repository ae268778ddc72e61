#include "testsupport/launcher/update_fixture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ravn-core/sign/sign.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::test {
namespace {

std::string quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

bool run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    ADD_FAILURE() << "command failed: " << command;
    return false;
  }
  return true;
}

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// The lines of a minisign file, to edit one of them.
std::vector<std::string> lines_of(std::string_view file) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : file) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// The lines of the decoded signature file.
std::vector<std::string> signature_lines(std::string_view signature_text) {
  auto file = base64_decode(signature_text);
  EXPECT_TRUE(file.has_value());
  return lines_of(file ? text_of(*file) : std::string());
}

std::string join_signature(const std::vector<std::string>& lines) {
  std::string file;
  for (const auto& l : lines) file += l + "\n";
  return base64_encode(file);
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

MinisignKeyPair make_minisign_key(const std::filesystem::path& dir, std::string_view name) {
  std::filesystem::create_directories(dir);
  MinisignKeyPair key{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key"), {}};
  if (!run("minisign -G -W -f -p " + quote(key.public_file.string()) + " -s " +
           quote(key.secret_file.string())))
    return key;
  key.public_key_text = base64_encode(read_file(key.public_file));
  return key;
}

MinisignKeyPair with_minisign_key_id(const MinisignKeyPair& key, const std::filesystem::path& dir,
                                     std::string_view name, const std::array<std::uint8_t, 8>& key_id) {
  MinisignKeyPair copy{dir / (std::string(name) + ".pub"), dir / (std::string(name) + ".key"), {}};
  // Both files: a comment line, then the base64 of the record; the id follows the 2-byte
  // algorithm in the public key, and the algorithm, KDF, checksum algorithm, KDF salt and
  // limits (2 + 2 + 2 + 32 + 8 + 8 bytes) in the secret key.
  const auto rewrite = [&](const std::filesystem::path& from, std::size_t size, std::size_t at,
                           const std::string& comment) -> std::string {
    auto lines = lines_of(read_file(from));
    EXPECT_EQ(lines.size(), 2u) << from;
    if (lines.size() != 2) return {};
    auto raw = base64_decode(lines[1]);
    EXPECT_TRUE(raw && raw->size() == size) << from;
    if (!raw || raw->size() != size) return {};
    std::copy(key_id.begin(), key_id.end(), raw->begin() + static_cast<std::ptrdiff_t>(at));
    return (comment.empty() ? lines[0] : comment) + "\n" + base64_encode(*raw) + "\n";
  };
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < key_id.size(); ++i) number |= std::uint64_t{key_id[i]} << (8 * i);
  const std::string file =
      rewrite(key.public_file, 42, 2, fmt::format("untrusted comment: minisign public key {:X}", number));
  write_file(copy.public_file, file);
  write_file(copy.secret_file, rewrite(key.secret_file, 158, 54, {}));
  copy.public_key_text = base64_encode(file);
  return copy;
}

std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& dir,
                          std::string_view package, std::string_view trusted_comment, bool legacy) {
  static int counter = 0;
  const std::filesystem::path file = dir / ("package-" + std::to_string(++counter) + ".bin");
  const std::filesystem::path sig = dir / ("package-" + std::to_string(counter) + ".minisig");
  write_file(file, package);
  if (!run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + quote(key.secret_file.string()) +
           " -m " + quote(file.string()) + " -x " + quote(sig.string()) + " -t " + quote(trusted_comment)))
    return {};
  return base64_encode(read_file(sig));
}

std::string replace_trusted_comment(std::string_view signature_text, std::string_view comment) {
  auto lines = signature_lines(signature_text);
  EXPECT_GE(lines.size(), 4u);
  if (lines.size() >= 3) lines[2] = "trusted comment: " + std::string(comment);
  return join_signature(lines);
}

std::string patch_signature_line(std::string_view signature_text, std::size_t at, unsigned char value) {
  auto lines = signature_lines(signature_text);
  EXPECT_GE(lines.size(), 2u);
  if (lines.size() < 2) return {};
  auto raw = base64_decode(lines[1]);
  EXPECT_TRUE(raw && raw->size() == 74);
  if (!raw || at >= raw->size()) return {};
  (*raw)[at] = value;
  lines[1] = base64_encode(*raw);
  return join_signature(lines);
}

namespace {

struct ZipEntry {
  std::string_view name;
  std::string_view data;  // as stored in the archive
  std::uint32_t method;
  std::uint32_t crc;
  std::uint32_t size;
};

std::uint32_t crc_of(std::string_view data) {
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string zip_of(const std::vector<ZipEntry>& members) {
  std::string out, directory;
  for (const auto& m : members) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto stored = static_cast<std::uint32_t>(m.data.size());
    const auto name_size = static_cast<std::uint32_t>(m.name.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, m.method), put16(out, 0), put16(out, 0);
    put32(out, m.crc), put32(out, stored), put32(out, m.size);
    put16(out, name_size), put16(out, 0);
    out += m.name;
    out += m.data;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, m.method);
    put16(directory, 0), put16(directory, 0);
    put32(directory, m.crc), put32(directory, stored), put32(directory, m.size);
    put16(directory, name_size), put16(directory, 0), put16(directory, 0);
    put16(directory, 0), put16(directory, 0), put32(directory, 0), put32(directory, offset);
    directory += m.name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0);
  put16(out, static_cast<std::uint32_t>(members.size())),
      put16(out, static_cast<std::uint32_t>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_offset);
  put16(out, 0);
  return out;
}

}  // namespace

std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<ZipEntry> entries;
  for (const auto& [name, data] : members)
    entries.push_back({name, data, 0, crc_of(data), static_cast<std::uint32_t>(data.size())});
  return zip_of(entries);
}

std::string make_deflate_member_zip(std::string_view name, std::string_view stream, std::string_view content,
                                    std::uint32_t size) {
  return zip_of({{name, stream, 8, crc_of(content), size}});
}

std::string raw_deflate(std::string_view content, bool final) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, content.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, final ? Z_FINISH : Z_SYNC_FLUSH), final ? Z_STREAM_END : Z_OK);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string make_deflated_zip(const std::filesystem::path& dir,
                              const std::vector<std::pair<std::string, std::string>>& members) {
  static int counter = 0;
  const std::filesystem::path root = dir / ("zip-" + std::to_string(++counter));
  std::string names;
  for (const auto& [name, data] : members) {
    write_file(root / name, data);
    names += " " + quote(name);
  }
  const std::filesystem::path archive = dir / ("archive-" + std::to_string(counter) + ".zip");
  if (!run("cd " + quote(root.string()) + " && zip -9 -X -q " + quote(archive.string()) + names)) return {};
  return read_file(archive);
}

}  // namespace ravn::test
