// Launcher update fixtures made at test time: minisign keys and signatures made with the
// `minisign` command, and ZIP archives (stored ones built here, deflated ones made with
// the `zip` command). A failing command is a test failure.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravn::test {

struct MinisignKeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string public_key_text;  // base64 of the public-key file: what the launcher builds in
};

// A new key pair without a password, in `dir` under `name`.pub and `name`.key.
MinisignKeyPair make_minisign_key(const std::filesystem::path& dir, std::string_view name);

// A copy of `key` in `dir` under `name`.pub and `name`.key whose key id is `key_id` (the 8
// bytes in the order the files hold them, the first the least significant), the public
// file's comment written as minisign writes it: the id as a hexadecimal number without
// leading zeros. minisign signs with the copy as with the key itself: a key file without a
// password carries no checksum over its id.
MinisignKeyPair with_minisign_key_id(const MinisignKeyPair& key, const std::filesystem::path& dir,
                                     std::string_view name, const std::array<std::uint8_t, 8>& key_id);

// Signs `package` with `minisign -S` (with `legacy`, the "Ed" form over the bytes; else the
// "ED" form over their digest) and the given trusted comment; returns the base64 of the
// signature file, as a feed carries it.
std::string minisign_sign(const MinisignKeyPair& key, const std::filesystem::path& dir,
                          std::string_view package, std::string_view trusted_comment, bool legacy = false);

// The signature text with its trusted comment line replaced (the global signature left as
// it was): an edit made after signing.
std::string replace_trusted_comment(std::string_view signature_text, std::string_view comment);

// The signature text with the bytes of its signature line changed: `at` (0..73) set to
// `value`.
std::string patch_signature_line(std::string_view signature_text, std::size_t at, unsigned char value);

// A ZIP archive of stored members, in order.
std::string make_stored_zip(const std::vector<std::pair<std::string, std::string>>& members);

// A ZIP archive of one deflated member whose data is the raw DEFLATE `stream` as given,
// filed with the CRC-32 of `content` and the size `size`.
std::string make_deflate_member_zip(std::string_view name, std::string_view stream, std::string_view content,
                                    std::uint32_t size);

// `content` as a raw DEFLATE stream (zlib's compressor); with `final` false the stream ends
// on a byte boundary without a final block, so a test can append blocks of its own.
std::string raw_deflate(std::string_view content, bool final = true);

// A ZIP archive of deflated members made with the `zip` command in `dir`.
std::string make_deflated_zip(const std::filesystem::path& dir,
                              const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace ravn::test
