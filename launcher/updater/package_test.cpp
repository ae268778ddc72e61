#include "launcher/updater/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/update_fixture.hpp"

namespace ravn::launcher {
namespace {

using test::TempDir;

const std::string kExe = "MZ\x90\x00 a setup program";
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + " an installer package";

TEST(UpdatePackage, KindByFirstBytes) {
  EXPECT_EQ(package_kind(kExe), PackageKind::Executable);
  EXPECT_EQ(package_kind(kMsi), PackageKind::WindowsInstaller);
  EXPECT_EQ(package_kind(test::make_stored_zip({{"a.exe", kExe}})), PackageKind::Zip);
  for (std::string_view other :
       {std::string_view(""), std::string_view("M"), std::string_view("#!/bin/sh")}) {
    auto r = package_kind(other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "update package is not an archive, a setup program or an installer package");
  }
}

TEST(UpdatePackage, ArchiveMembers) {
  TempDir dir;
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  std::string damaged = test::make_stored_zip({{"setup.exe", kExe}});
  damaged[30 + 9] ^= 0x01;  // a byte of the member's data

  struct Case {
    std::string name;
    std::string zip;
    std::string error;  // empty: extracted
    InstallerKind kind = InstallerKind::Executable;
    std::string bytes;
  };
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
  auto r = extract_installer(zip, 9'999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "update archive member is larger than the cap");
  EXPECT_FALSE(inflate_raw(std::string("\x4b\x4c\x04\x00", 4), 0));  // "a" needs one byte
}

TEST(UpdatePackage, InstallerIsWrittenUnderOurNameInAFreshOwnerOnlyFolder) {
  TempDir dir;
  struct Case {
    std::string package;
    std::string file;
    std::string bytes;
  };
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
    EXPECT_EQ(st.st_mode & 0777, 0700u);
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
    written->keep();
    file = written->file();
  }
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(UpdatePackage, InstallerCommands) {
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
  EXPECT_FALSE(installer_command(InstallerKind::WindowsInstaller, msi, std::filesystem::path("system32")));
  EXPECT_FALSE(installer_command(InstallerKind::Executable, "installer.exe", system));
}

}  // namespace
}  // namespace ravn::launcher
