// The launcher update package: telling its kind, taking the installer out of it, writing
// the installer where only this user can reach it, and the command that starts it.
//
//   auto kind = package_kind(bytes);                          // Zip, Executable, WindowsInstaller
//   auto installer = write_installer(bytes);                  // fresh owner-only folder
//   auto command = installer_command(*installer, system_folder);
//   starter.start(*command);                                  // the platform's installer start
//
// Kinds, by the first bytes: "PK\x03\x04" a ZIP archive holding the installer as its one
// member whose name ends in ".exe" or ".msi" (any case); "MZ" a Windows executable (a setup
// program); D0 CF 11 E0 A1 B1 1A E1 a Windows Installer package. Archive members are stored
// or deflated; a member's path is never used as a file name.
//
// Commands: a setup program is started as itself with "/P" (passive) and "/UPDATE"; a
// Windows Installer package through msiexec.exe in the system folder, by its full path,
// with "/i", the package, "/passive" and "/promptrestart". A program is never looked up on
// the search path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravn::launcher {

// The largest package (and the largest installer taken out of an archive) accepted.
inline constexpr std::uint64_t kUpdatePackageCap = 512ull * 1024 * 1024;

enum class PackageKind : std::uint8_t { Zip, Executable, WindowsInstaller };
enum class InstallerKind : std::uint8_t { Executable, WindowsInstaller };

// Failure: "update package is not an archive, a setup program or an installer package".
std::expected<PackageKind, std::string> package_kind(std::string_view bytes);

// The installer member of a ZIP archive: its kind by the member name's ending and its
// uncompressed bytes (checked against the member's CRC-32 and size, at most `cap`).
// Failures: "update archive is damaged: {what}", "update archive holds no installer",
// "update archive holds more than one installer", "update archive member is encrypted",
// "update archive member uses an unsupported compression method {n}", "update archive
// member is larger than the cap".
struct ArchivedInstaller {
  InstallerKind kind = InstallerKind::Executable;
  std::string bytes;
};
std::expected<ArchivedInstaller, std::string> extract_installer(std::string_view zip,
                                                                std::uint64_t cap = kUpdatePackageCap);

// The raw DEFLATE stream `data` decompressed (by zlib). The output is checked against `cap`
// as it is produced: a stream that would give more is refused once it passes the cap,
// without being inflated further. Bytes after the final block are ignored.
// Failures: "deflate stream is damaged: {zlib's message}" (e.g. "invalid distances set"),
// "deflate stream is damaged: it ends early", "deflate output exceeds the cap".
std::expected<std::string, std::string> inflate_raw(std::string_view data, std::uint64_t cap);

// An installer written to disk. The folder is removed with everything in it when the
// object is destroyed, unless `keep` was called (the started installer still needs it).
class WrittenInstaller {
 public:
  WrittenInstaller(std::filesystem::path folder, std::filesystem::path file, InstallerKind kind)
      : folder_(std::move(folder)), file_(std::move(file)), kind_(kind) {}
  WrittenInstaller(WrittenInstaller&& other) noexcept;
  WrittenInstaller& operator=(WrittenInstaller&&) = delete;
  WrittenInstaller(const WrittenInstaller&) = delete;
  ~WrittenInstaller();

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& file() const { return file_; }
  InstallerKind kind() const { return kind_; }
  void keep() { folder_.clear(); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  InstallerKind kind_;
};

// Writes the installer of `package` ("installer.exe" or "installer.msi", names of our own)
// into a new folder that only this user can open, made under `temp_root` (the system's
// temporary folder when empty). Failures: those of package_kind and extract_installer,
// "cannot make a temporary folder: {system message}", "cannot write the installer:
// {message}".
std::expected<WrittenInstaller, std::string> write_installer(std::string_view package,
                                                             const std::filesystem::path& temp_root = {});

struct InstallerCommand {
  std::filesystem::path program;  // always absolute
  std::vector<std::string> arguments;

  friend bool operator==(const InstallerCommand&, const InstallerCommand&) = default;
};

// The command for an installer written at the absolute path `installer`. `system_folder`
// is the folder of the system's programs (System32); a Windows Installer package needs it.
// Failures: "installer path is not absolute", "system folder is unknown, so msiexec.exe
// cannot be started by its full path".
std::expected<InstallerCommand, std::string> installer_command(
    InstallerKind kind, const std::filesystem::path& installer,
    const std::optional<std::filesystem::path>& system_folder);

// Starts an installer (the platform's part of installing). On success the caller ends the
// process; a failure text goes to the log.
class InstallerStarter {
 public:
  virtual ~InstallerStarter() = default;
  virtual std::expected<void, std::string> start(const InstallerCommand& command) = 0;
};

// This system cannot run the Windows installers the launcher is published as: every start
// fails with "launcher updates are Windows installers, which cannot run on this system; the
// downloaded package is kept".
class UnsupportedInstallerStarter final : public InstallerStarter {
 public:
  std::expected<void, std::string> start(const InstallerCommand& command) override;
};

}  // namespace ravn::launcher
