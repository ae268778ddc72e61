// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string_view>

namespace ravn::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// Reads a whole file; an unreadable file is a test failure.
std::string read_file(const std::filesystem::path& p);
// Makes a FIFO, creating its parent folders; a failure is a test failure.
void make_fifo(const std::filesystem::path& p);
// Makes a socket file (bound, then closed: nothing listens), creating its parent folders;
// a failure is a test failure.
void make_socket(const std::filesystem::path& p);

}  // namespace ravn::test
