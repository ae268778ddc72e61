// Safe relative paths: the rules that decide whether a path named by a release manifest
// (or any other outside source) may be joined onto an install folder, and the key under
// which two paths name the same file on a case-insensitive file system.
//
// Everything here is a pure function of the text: no state, no file system access. Any
// byte string is accepted as input, including invalid UTF-8 (file names read from disk);
// such text is judged and keyed without ever being read past its end.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "ravn-core/error/core_error.hpp"

namespace ravn {

// Longest accepted path, in Unicode scalar values.
inline constexpr std::size_t MAX_PATH_CHARS = 240;
// Most components in one path.
inline constexpr std::size_t MAX_PATH_COMPONENTS = 32;

// Judges one relative path with "/" separators. On success returns the argument itself;
// otherwise an UnsafePath holding the whole path and the first rule it breaks. The rules
// run in a fixed order: empty, NFC, length, absolute, trailing separator, component count,
// then each component in turn (relative, empty, forbidden character, trailing dot or
// space, leading space, reserved device name, reserved launcher directory). A byte that is
// not valid UTF-8 is a forbidden character.
CoreResult<std::string_view> validate_relative_path(std::string_view path);

// A safe relative path whose ASCII-lowercased form ends in ".exe".
CoreResult<std::string_view> validate_executable(std::string_view path);

// The comparison key of a path: two paths get the same key whenever a Windows file system
// treats them as one name. The text is brought to NFC, then each character is replaced by
// the full lowercase mapping of its simple uppercase mapping, without context. Going
// through the uppercase form folds the characters whose lowercase forms differ while the
// file system sees one name (final and medial sigma, long s, dotless i, micro sign, the
// Greek symbol variants, ...). Bytes that are not valid UTF-8 are copied unchanged, so
// distinct invalid names keep distinct keys. Never fails.
std::string path_key(std::string_view path);

namespace detail {

// Incremental form of validate_file_list; each added path must stay alive until finish().
class FileListCheck {
 public:
  explicit FileListCheck(std::size_t expected_count);
  ~FileListCheck();
  FileListCheck(const FileListCheck&) = delete;
  FileListCheck& operator=(const FileListCheck&) = delete;

  CoreResult<void> add(std::string_view path);
  CoreResult<void> finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail

// Judges a manifest's whole file list, reading only each entry's `path`, in list order:
// every path safe (the first unsafe one is reported), no two paths with the same key (the
// later one is reported), and, once every entry has passed, no file whose key is also a
// directory of another file (the first such file in list order is reported). An empty list
// passes.
template <class Range>
requires requires(const Range& r) { std::string_view(std::begin(r)->path); }
CoreResult<void> validate_file_list(const Range& files) {
  std::size_t n = 0;
  if constexpr (requires { std::size(files); }) n = std::size(files);
  detail::FileListCheck check(n);
  for (const auto& entry : files) {
    if (auto r = check.add(entry.path); !r) return r;
  }
  return check.finish();
}

}  // namespace ravn
