// Runs the real ravn-tool program on files made by the signing fixtures (the manifest
// builder starts with one file of its own, so two added files make three).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "testsupport/core/signing.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace {

struct ToolRun {
  int status;
  std::string out;
};

ToolRun run(const std::string& args) {
  std::string cmd = std::string(RAVN_TOOL_PATH) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(RavnTool, VerifiesASignedManifestAndRefusesATamperedOne) {
  ravn::test::TempDir dir;
  auto manifest = ravn::test::manifest_doc().file("bin/game.exe", "game").file("data/a.pak", "level");
  ravn::test::write_file(dir / "trust.json", ravn::test::trust_file_text());
  ravn::test::write_file(dir / "env.json", manifest.envelope().serialize().dump(2));
  auto game = manifest.doc()["game_id"].get<std::string>();

  ToolRun ok = run("verify-manifest " + (dir / "env.json").string() + " " + game + " --trust " + (dir / "trust.json").string());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("3 files"), std::string::npos) << ok.out;

  auto env = manifest.envelope();
  env.sig = manifest.sign(ravn::test::untrusted_key());
  ravn::test::write_file(dir / "bad.json", env.serialize().dump(2));
  ToolRun bad = run("verify-manifest " + (dir / "bad.json").string() + " " + game + " --trust " + (dir / "trust.json").string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("untrusted_key"), std::string::npos) << bad.out;

  ToolRun wrong_game =
      run("verify-manifest " + (dir / "env.json").string() + " other-game --trust " + (dir / "trust.json").string());
  EXPECT_EQ(wrong_game.status, 1);
  EXPECT_NE(wrong_game.out.find("document_mismatch"), std::string::npos) << wrong_game.out;
}

TEST(RavnTool, BuiltInTrustHasNoKeysAndHashesMatchTheCore) {
  ToolRun trust = run("trust");
  EXPECT_EQ(trust.status, 0);
  EXPECT_NE(trust.out.find("no trusted publisher keys"), std::string::npos) << trust.out;

  ravn::test::TempDir dir;
  ravn::test::write_file(dir / "abc", "abc");
  ToolRun h = run("sha256 " + (dir / "abc").string());
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.substr(0, 64), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(run("sha256 " + (dir / "missing").string()).status, 1);
  EXPECT_EQ(run("no-such-command").status, 2);
}

}  // namespace
