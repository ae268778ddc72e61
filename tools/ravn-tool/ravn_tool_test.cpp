// Runs the real ravn-tool program on files made by the signing fixtures (the manifest
// builder starts with one file of its own, so two added files make three).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/base/temp_dir.hpp"
#include "testsupport/core/signing.hpp"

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

  ToolRun ok = run("verify-manifest " + (dir / "env.json").string() + " " + game + " --trust " +
                   (dir / "trust.json").string());
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_NE(ok.out.find("3 files"), std::string::npos) << ok.out;

  auto env = manifest.envelope();
  env.sig = manifest.sign(ravn::test::untrusted_key());
  ravn::test::write_file(dir / "bad.json", env.serialize().dump(2));
  ToolRun bad = run("verify-manifest " + (dir / "bad.json").string() + " " + game + " --trust " +
                    (dir / "trust.json").string());
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("untrusted_key"), std::string::npos) << bad.out;

  ToolRun wrong_game = run("verify-manifest " + (dir / "env.json").string() + " other-game --trust " +
                           (dir / "trust.json").string());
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

// Files the tool cannot read (a folder, a missing file, one past the document limit) give
// "cannot read X: reason" and status 1, never a crash.
TEST(RavnTool, UnreadableFilesAreReportedWithTheirReason) {
  ravn::test::TempDir dir;
  const std::string folder = (dir / "folder").string();
  std::filesystem::create_directories(folder);
  ravn::test::write_file(dir / "trust.json", ravn::test::trust_file_text());
  const std::string trust = (dir / "trust.json").string();
  // A sparse file one byte past the document limit costs no disk space.
  const std::string huge = (dir / "huge.json").string();
  { std::ofstream(huge) << ""; }
  std::filesystem::resize_file(huge, 67'108'864 + 1);

  const struct {
    std::string args;
    std::string want;
  } cases[] = {
      {"trust " + folder, "cannot read " + folder + ": Is a directory"},
      {"trust " + (dir / "missing").string(), "cannot read " + (dir / "missing").string() + ": No such file"},
      {"trust " + huge, "cannot read " + huge + ": larger than 67108864 bytes"},
      {"verify-manifest " + folder + " demo --trust " + trust, "cannot read " + folder + ": Is a directory"},
      {"verify-manifest " + trust + " demo --trust " + folder, "cannot read " + folder + ": Is a directory"},
      {"sha256 " + folder, "cannot read " + folder + ": Is a directory"},
      {"sha256 " + (dir / "missing").string(),
       "cannot read " + (dir / "missing").string() + ": No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("ravn-tool: " + c.want), std::string::npos) << r.out;
  }
}

// A command line that is not understood names the word, says what is missing, and exits 2.
TEST(RavnTool, ArgumentErrorsNameTheWord) {
  const struct {
    std::string args;
    std::string want;
  } cases[] = {
      {"no-such-command", "unknown command `no-such-command`"},
      {"trust a b", "unexpected argument `b`: trust takes at most one TRUST_FILE"},
      {"trust --keys", "unknown option `--keys`"},
      {"verify-manifest env.json", "verify-manifest needs ENVELOPE and GAME_ID"},
      {"verify-manifest env.json demo extra",
       "unexpected argument `extra`: verify-manifest takes ENVELOPE and GAME_ID"},
      {"verify-manifest env.json demo --trust", "option `--trust` needs a value"},
      {"verify-manifest env.json demo --trusted t.json", "unknown option `--trusted`"},
      {"sha256", "sha256 needs at least one FILE"},
      {"sha256 -x", "unknown option `-x`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ToolRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("ravn-tool: " + c.want + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("usage: ravn-tool"), std::string::npos) << r.out;
  }
  EXPECT_EQ(run("--help").status, 0);
}

}  // namespace
