// A certificate authority made at test time, and a server certificate it signed for
// 127.0.0.1 and localhost, for tests that run the distribution server over HTTPS.
#pragma once

#include <filesystem>

#include "testsupport/engine/dist_server.hpp"

namespace ravn::test {

struct TestCa {
  std::filesystem::path ca_file;  // PEM of the authority: what the client trusts
  TlsFiles server;                // the server's certificate and key
};

// Creates the files in `dir` with the openssl command; a failure is a test failure
// (the returned paths are then empty).
TestCa make_test_ca(const std::filesystem::path& dir);

}  // namespace ravn::test
