// A certificate authority made at test time, and a server certificate it signed (for
// 127.0.0.1 and localhost unless told otherwise), for tests that run the distribution
// server over HTTPS.
#pragma once

#include <filesystem>
#include <string_view>

#include "testsupport/engine/dist_server.hpp"

namespace ravn::test {

struct TestCa {
  std::filesystem::path ca_file;  // PEM of the authority: what the client trusts
  TlsFiles server;                // the server's certificate and key
};

// Creates the files in `dir` with the openssl command; a failure is a test failure
// (the returned paths are then empty). `names` is the server certificate's subject
// alternative names in openssl's form; another name than the server's makes a certificate
// the client must refuse.
TestCa make_test_ca(const std::filesystem::path& dir, std::string_view names = "IP:127.0.0.1,DNS:localhost");

}  // namespace ravn::test
