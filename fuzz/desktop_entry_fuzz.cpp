// Feeds arbitrary bytes to the desktop-entry reader, and writes and reads back entries
// made from them. Checks: the command of an entry the reader accepts, written again,
// reads back as the same words; so does the command of an entry built from the input,
// less the control characters the format cannot hold (all but tab, newline and return).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/shortcut/shortcut.hpp"

namespace {

using ravn::platform::DesktopEntry;

using ravn::fuzz::check;

std::string writable(std::string word) {
  std::erase_if(word, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F;
  });
  return word;
}

void round_trip(const std::vector<std::string>& words, DesktopEntry entry) {
  entry.program = words.front();
  entry.arguments.assign(words.begin() + 1, words.end());
  const auto text = ravn::platform::encode_desktop_entry(entry);
  if (!text) return;  // a program path the format cannot start
  const auto back = ravn::platform::parse_desktop_entry_command(*text);
  std::vector<std::string> expected;
  // A program whose path holds '%' is started through env.
  if (writable(words.front()).find('%') != std::string::npos) expected.push_back("env");
  for (const auto& w : words) expected.push_back(writable(w));
  check(back.has_value() && *back == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto words = ravn::platform::parse_desktop_entry_command(text)) {
    check(!words->empty());
    round_trip(*words, DesktopEntry{.name = "Sample Game"});
  }

  FuzzedDataProvider in(data, size);
  DesktopEntry entry;
  entry.name = in.ConsumeRandomLengthString(200);
  entry.working_dir = in.ConsumeRandomLengthString(200);
  if (in.ConsumeBool()) entry.icon = in.ConsumeRandomLengthString(200);
  std::vector<std::string> words;
  while (in.remaining_bytes() > 0 && words.size() < 8) words.push_back(in.ConsumeRandomLengthString(60));
  if (!words.empty()) round_trip(words, entry);
  return 0;
}
