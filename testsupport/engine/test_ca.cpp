#include "testsupport/engine/test_ca.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace ravn::test {

TestCa make_test_ca(const std::filesystem::path& dir, std::string_view names) {
  std::filesystem::create_directories(dir);
  auto q = [](const std::filesystem::path& p) {
    std::string quoted(1, '\'');
    quoted.append(p.string()).push_back('\'');
    return quoted;
  };
  auto ca_key = dir / "ca.key", ca = dir / "ca.pem", key = dir / "server.key", csr = dir / "server.csr",
       cert = dir / "server.pem", ext = dir / "server.ext";
  {
    std::ofstream out(ext);
    out << "subjectAltName=" << names
        << "\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string commands[] = {
      "openssl req -x509" + ec + " -keyout " + q(ca_key) + " -out " + q(ca) +
          " -days 2 -subj '/CN=Ravn Test CA' -addext 'basicConstraints=critical,CA:TRUE'"
          " -addext 'keyUsage=critical,keyCertSign,cRLSign'",
      "openssl req" + ec + " -keyout " + q(key) + " -out " + q(csr) + " -subj '/CN=Ravn Test Server'",
      "openssl x509 -req -in " + q(csr) + " -CA " + q(ca) + " -CAkey " + q(ca_key) +
          " -CAcreateserial -out " + q(cert) + " -days 2 -extfile " + q(ext),
  };
  for (const auto& c : commands) {
    int rc = std::system((c + " >/dev/null 2>&1").c_str());
    if (rc != 0) {
      ADD_FAILURE() << "openssl failed: " << c;
      return {};
    }
  }
  return TestCa{ca, TlsFiles{cert, key}};
}

}  // namespace ravn::test
