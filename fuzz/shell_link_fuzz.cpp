// Feeds arbitrary bytes to the shell-link reader, and writes and reads back links made
// from them. Checks:
// - a link the reader accepts, written again, reads back the same;
// - a link built from the input's fields that the writer accepts reads back the same;
// - the command-line arguments the launcher joins split back into the same words.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/shortcut/shortcut.hpp"

namespace {

using ravn::platform::ShellLink;

using ravn::fuzz::check;

void round_trip(const ShellLink& link) {
  const auto bytes = ravn::platform::encode_shell_link(link);
  if (!bytes) return;
  const auto back = ravn::platform::decode_shell_link(*bytes);
  check(back.has_value() && *back == link);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto link = ravn::platform::decode_shell_link(bytes)) round_trip(*link);

  FuzzedDataProvider in(data, size);
  ShellLink link;
  // The target is a path of this system, which never holds a NUL (the file keeps it as a
  // NUL-terminated text).
  std::string target = in.ConsumeRandomLengthString(300);
  std::erase(target, '\0');
  link.target = "Z:\\" + target;
  link.target_is_folder = in.ConsumeBool();
  // The file's size field holds the low 32 bits of the target's size.
  link.target_size = in.ConsumeIntegral<std::uint32_t>();
  link.creation_time = in.ConsumeIntegral<std::uint64_t>();
  link.access_time = in.ConsumeIntegral<std::uint64_t>();
  link.write_time = in.ConsumeIntegral<std::uint64_t>();
  link.name = in.ConsumeRandomLengthString(300);
  link.relative_path = in.ConsumeRandomLengthString(300);
  link.working_dir = in.ConsumeRandomLengthString(300);
  std::vector<std::string> words;
  while (in.remaining_bytes() > 0 && words.size() < 8) words.push_back(in.ConsumeRandomLengthString(40));
  link.arguments = ravn::platform::join_windows_arguments(words);
  check(ravn::platform::split_windows_arguments(link.arguments) == words);
  if (in.ConsumeBool()) link.icon_location = in.ConsumeRemainingBytesAsString();
  round_trip(link);
  return 0;
}
