// Feeds arbitrary bytes to the single-instance message reader. Checks: an accepted message
// is within the caps and is exactly what the writer makes of its argument list (one wire
// form per list), and a list built from the input within the caps reads back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/single_instance/single_instance.hpp"

using ravn::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ravn::platform;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto args = decode_instance_args(bytes)) {
    check(args->size() <= kMaxArgs && bytes.size() <= kMaxMessageBytes);
    check(encode_instance_args(*args) == bytes);
  }

  FuzzedDataProvider in(data, size);
  std::vector<std::string> args;
  while (in.remaining_bytes() > 0 && args.size() < kMaxArgs) args.push_back(in.ConsumeRandomLengthString(64));
  const std::string message = encode_instance_args(args);
  const auto back = decode_instance_args(message);
  check(back.has_value() == (message.size() <= kMaxMessageBytes));
  if (back) check(*back == args);
  return 0;
}
