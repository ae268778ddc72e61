/*
 * Tests the update package code: kind detection by first bytes, taking the installer out of stored
 * and deflated ZIP archives, writing it to a fresh owner-only folder, and building the installer
 * commands. Archives come from test helpers. DEFLATE streams with broken Huffman code sets are
 * built bit by bit with Bits and dynamic_block_for_a. This lets the tests check that zlib's
 * refusals reach the caller under the archive and deflate prefixes.
 */
#include "launcher/updater/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/update_fixture.hpp"

namespace ravn::launcher {
namespace {

using test::TempDir;

// Starts with "MZ", so package_kind takes it for a setup program.
const std::string kExe = "MZ\x90\x00 a setup program";
// Starts with the eight bytes package_kind takes for a Windows Installer package.
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + " an installer package";

TEST(UpdatePackage, KindByFirstBytes) {
  EXPECT_EQ(package_kind(kExe), PackageKind::Executable);
  EXPECT_EQ(package_kind(kMsi), PackageKind::WindowsInstaller);
  EXPECT_EQ(package_kind(test::make_stored_zip({{"a.exe", kExe}})), PackageKind::Zip);
  // Empty input and "M" are shorter than any magic, and a script's first bytes match none.
  for (std::string_view other :
       {std::string_view(""), std::string_view("M"), std::string_view("#!/bin/sh")}) {
    auto r = package_kind(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update package is not an archive, a setup program or an installer package");
  }
}

TEST(UpdatePackage, ArchiveMembers) {
  TempDir dir;
  // 300,000 bytes of a varied pattern, enough that inflate_raw fills its 64 KiB output chunk
  // several times.
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  std::string damaged = test::make_stored_zip({{"setup.exe", kExe}});
  // The 30-byte local header and the 9 characters of "setup.exe" come first, so offset 39 is the
  // first data byte. Flipping its low bit leaves the sizes intact, so only the CRC-32 can catch
  // it.
  damaged[30 + 9] ^= 0x01;  // a byte of the member's data

  struct Case {
    std::string name;
    std::string zip;
    std::string error;  // empty: extracted
    InstallerKind kind = InstallerKind::Executable;
    std::string bytes;
  };
  // Names match by their ending in any case, and folder parts in them do not matter.
  // "setup.exe.txt" is not an installer, and "../../evil.exe" is only read. Kind and bytes are
  // checked only where the error is empty.
  const Case cases[] = {
      {"stored exe among other files", test::make_stored_zip({{"readme.txt", "hi"}, {"dir/Setup.EXE", kExe}}),
       "", InstallerKind::Executable, kExe},
      {"stored msi", test::make_stored_zip({{"RavnLauncher.msi", kMsi}}), "", InstallerKind::WindowsInstaller,
       kMsi},
      {"deflated", test::make_deflated_zip(dir.path(), {{"setup.exe", big}, {"notes.txt", "n"}}), "",
       InstallerKind::Executable, big},
      {"deflated, repetitive",
       test::make_deflated_zip(dir.path(), {{"setup.msi", std::string(100'000, 'a')}}), "",
       InstallerKind::WindowsInstaller, std::string(100'000, 'a')},
      {"member path leaving the folder", test::make_stored_zip({{"../../evil.exe", kExe}}), "",
       InstallerKind::Executable, kExe},
      {"no installer", test::make_stored_zip({{"readme.txt", "hi"}, {"setup.exe.txt", "x"}}),
       "update archive holds no installer"},
      {"two installers", test::make_stored_zip({{"a.exe", kExe}, {"b.msi", kMsi}}),
       "update archive holds more than one installer"},
      {"damaged data", damaged, "update archive is damaged: member checksum does not match"},
      {"cut short", test::make_stored_zip({{"a.exe", kExe}}).substr(0, 40), "update archive is damaged: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the default cap, kUpdatePackageCap.
    auto r = extract_installer(c.zip);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->bytes, c.bytes);
  }
}

TEST(UpdatePackage, MemberOverTheCapIsRefused) {
  TempDir dir;
  const std::string zip = test::make_deflated_zip(dir.path(), {{"setup.exe", std::string(10'000, 'z')}});
  // The member declares 10,000 bytes, one over the 9,999 cap, so it is refused before inflating.
  auto r = extract_installer(zip, 9'999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update archive member is larger than the cap");
}

// The bits of a DEFLATE stream, least significant first; a Huffman code goes in from its
// first (most significant) bit.
class Bits {
 public:
  // Writes `count` bits of `value`, lowest first, the way DEFLATE packs header fields and extra
  // bits.
  Bits& put(std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i) push((value >> i) & 1u);
    return *this;
  }
  // Writes a Huffman code from its highest bit, the way DEFLATE reads codes; for example, code(2,
  // 2) pushes 1 and then 0.
  Bits& code(std::uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) push((value >> i) & 1u);
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  // Starts a new zero byte every eighth bit and sets the bit at the current position in it, so the
  // first bit lands in bit 0 of byte 0.
  void push(std::uint32_t bit) {
    if (count_ % 8 == 0) out_.push_back('\0');
    out_.back() = static_cast<char>(out_.back() | (bit << (count_ % 8)));
    ++count_;
  }
  std::string out_;
  int count_ = 0;
};

// One final dynamic block that codes "a". The code-length code gives length 2 to the symbols
// 1, 2, 17 and 18 (without 2 when `complete_code_lengths` is false: an incomplete set);
// 'a' and end-of-block both get `literal_bits` (2 leaves the set incomplete); the distance
// code gets `distance_lengths`. Every code set used has codes of one length, so the codes
// are 0, 1, 2... in symbol order.
std::string dynamic_block_for_a(bool complete_code_lengths, int literal_bits,
                                const std::vector<int>& distance_lengths) {
  // Code-length symbols are sent with length 2; four such codes fill the two-bit space, while
  // three leave it incomplete.
  const std::vector<int> present =
      complete_code_lengths ? std::vector<int>{1, 2, 17, 18} : std::vector<int>{1, 17, 18};
  // Since every code has length 2, the code of symbol s is its index in `present`; an absent
  // symbol gets present.size().
  auto symbol = [&](int s) {
    return static_cast<std::uint32_t>(std::find(present.begin(), present.end(), s) - present.begin());
  };
  Bits b;
  b.put(1, 1).put(2, 2);                                                                   // final, dynamic
  // HLIT 0 means 257 literal/length codes, HDIST is one less than the number of distance codes,
  // and HCLEN 14 means 18 code-length lengths follow.
  b.put(0, 5).put(static_cast<std::uint32_t>(distance_lengths.size() - 1), 5).put(14, 4);  // 257, n, 18
  // DEFLATE's order for the code-length code's lengths, minus its 19th entry, 15, which HCLEN 14
  // leaves unsent.
  constexpr int kOrder[18] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
  // Each length takes 3 bits: 2 for a present symbol, 0 for any other.
  for (int s : kOrder) b.put(std::find(present.begin(), present.end(), s) != present.end() ? 2 : 0, 3);
  // Symbol 18 repeats a zero length 11 to 138 times, with n - 11 in 7 extra bits.
  auto zeros = [&](std::uint32_t n) { b.code(symbol(18), 2).put(n - 11, 7); };
  // zeros(97) covers literals 0 to 96, so the next length is the one for 97, 'a'; 138 + 20 then
  // cover 98 to 255.
  zeros(97);                        // 0..96
  b.code(symbol(literal_bits), 2);  // 'a'
  zeros(138), zeros(20);            // 98..255
  // Uses the code-length symbol equal to literal_bits. With 1, 'a' and end-of-block are two
  // one-bit codes that fill the space; with 2, half the space stays unused.
  b.code(symbol(literal_bits), 2);  // end-of-block
  // Distance lengths follow the literal lengths in the same sequence; {1} is a single one-bit
  // distance code, which the complete case shows is accepted, while {2, 2} leaves half the space
  // unused.
  for (int d : distance_lengths) b.code(symbol(d), 2);
  // With both literal codes of one length, 'a' is code 0 and end-of-block is code 1.
  b.code(0, literal_bits).code(1, literal_bits);  // "a", end
  return b.bytes();
}

TEST(UpdatePackage, DeflatedMembers) {
  constexpr std::uint32_t kCap = 100'000;
  // A pattern that compresses poorly, exactly kCap bytes long.
  std::string varied(kCap, '\0');
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>((i * i + i / 7) % 253);
  // Exactly the cap and one byte over it, to exercise the single byte of room inflate_raw leaves
  // at the cap.
  const std::string at_cap(kCap, 'z');
  const std::string over_cap(kCap + 1, 'z');
  // A final block of the reserved type 3: read only by an inflater that goes on past the cap.
  const std::string bad_block = "\x07";

  struct Case {
    std::string name;
    std::string zip;
    std::string error;  // empty: extracted as `content`
    std::string content;
  };
  // In the last two cases the bad block follows the compressed text. At exactly the cap,
  // inflate_raw still offers one byte of room, so zlib reads on and reports the block type. One
  // byte over, the extra byte trips the cap before the bad block is reached.
  const Case cases[] = {
      {"valid member", test::make_deflate_member_zip("setup.exe", test::raw_deflate(varied), varied, kCap),
       "", varied},
      {"hand-made block, complete codes",
       test::make_deflate_member_zip("setup.exe", dynamic_block_for_a(true, 1, {1}), "a", 1), "", "a"},
      {"incomplete code-length code",
       test::make_deflate_member_zip("setup.exe", dynamic_block_for_a(false, 1, {1}), "a", 1),
       "update archive is damaged: deflate stream is damaged: invalid code lengths set"},
      {"incomplete literal/length code",
       test::make_deflate_member_zip("setup.exe", dynamic_block_for_a(true, 2, {1}), "a", 1),
       "update archive is damaged: deflate stream is damaged: invalid literal/lengths set"},
      {"incomplete distance code",
       test::make_deflate_member_zip("setup.exe", dynamic_block_for_a(true, 1, {2, 2}), "a", 1),
       "update archive is damaged: deflate stream is damaged: invalid distances set"},
      {"truncated stream",
       test::make_deflate_member_zip("setup.exe", test::raw_deflate(varied).substr(0, 2'000), varied, kCap),
       "update archive is damaged: deflate stream is damaged: it ends early"},
      {"at the cap, the stream is read on",
       test::make_deflate_member_zip("setup.exe", test::raw_deflate(at_cap, false) + bad_block, at_cap, kCap),
       "update archive is damaged: deflate stream is damaged: invalid block type"},
      {"one byte over the cap, refused before the rest is read",
       test::make_deflate_member_zip("setup.exe", test::raw_deflate(over_cap, false) + bad_block, over_cap,
                                     kCap),
       "update archive is damaged: deflate output exceeds the cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap here is kCap, not the package cap.
    auto r = extract_installer(c.zip, kCap);
    if (!c.error.empty()) {
      // Compared exactly, and a success shows as "extracted", so a stream accepted by mistake
      // fails with a readable difference.
      EXPECT_EQ(r ? std::string("extracted") : r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, c.content);
  }
}

TEST(UpdatePackage, InstallerIsWrittenUnderOurNameInAFreshOwnerOnlyFolder) {
  TempDir dir;
  struct Case {
    std::string package;
    std::string file;
    std::string bytes;
  };
  // The third case shows that an archive member's path is never used: its installer still goes to
  // installer.msi in the new folder.
  const Case cases[] = {
      {kExe, "installer.exe", kExe},
      {kMsi, "installer.msi", kMsi},
      {test::make_stored_zip({{"../../evil.msi", kMsi}}), "installer.msi", kMsi},
  };
  std::vector<std::filesystem::path> folders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto written = write_installer(c.package, dir.path());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->folder().parent_path(), dir.path());
    EXPECT_EQ(written->file(), written->folder() / c.file);
    EXPECT_EQ(test::read_file(written->file()), c.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(written->folder().c_str(), &st), 0);
    // The folder's permission bits must be owner read, write and search only, as mkdtemp creates
    // it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Every call must make a new folder and never reuse an earlier one.
    EXPECT_THAT(folders, ::testing::Not(::testing::Contains(written->folder())));
    folders.push_back(written->folder());
  }
  // Each folder went with its installer; nothing was written next to them.
  for (const auto& f : folders) EXPECT_FALSE(std::filesystem::exists(f));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(UpdatePackage, KeptInstallerStays) {
  TempDir dir;
  std::filesystem::path file;
  {
    auto written = write_installer(kExe, dir.path());
    ASSERT_TRUE(written);
    // keep empties the folder path, so the destructor at the end of the block removes nothing.
    written->keep();
    file = written->file();
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(UpdatePackage, InstallerCommands) {
  // These paths are only put into the command, never opened, so they need not exist.
  const std::filesystem::path exe = "/tmp/ravn-launcher-update-abc/installer.exe";
  const std::filesystem::path msi = "/tmp/ravn-launcher-update-abc/installer.msi";
  const std::filesystem::path system = "/windows/system32";

  EXPECT_EQ(installer_command(InstallerKind::Executable, exe, std::nullopt),
            (InstallerCommand{exe, {"/P", "/UPDATE"}}));
  EXPECT_EQ(installer_command(InstallerKind::WindowsInstaller, msi, system),
            (InstallerCommand{system / "msiexec.exe", {"/i", msi.string(), "/passive", "/promptrestart"}}));

  auto no_system = installer_command(InstallerKind::WindowsInstaller, msi, std::nullopt);
  ASSERT_FALSE(no_system);
  EXPECT_EQ(no_system.error(), "system folder is unknown, so msiexec.exe cannot be started by its full path");
  // A relative system folder is refused just like a missing one.
  EXPECT_FALSE(installer_command(InstallerKind::WindowsInstaller, msi, std::filesystem::path("system32")));
  // A relative installer path is refused even when the system folder is known.
  EXPECT_FALSE(installer_command(InstallerKind::Executable, "installer.exe", system));
}

}  // namespace
}  // namespace ravn::launcher
