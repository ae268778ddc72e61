#include "ravn-core/installed_check/installed_check.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ravn {
namespace {

Version v(std::string_view text) {
  auto parsed = Version::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Version{});
}

PointerDoc pointer(std::string channel, std::uint64_t generation, std::string_view version, bool rollback) {
  PointerDoc p;
  p.game_id = "alpha";
  p.channel = std::move(channel);
  p.generation = generation;
  p.version = v(version);
  p.rollback = rollback;
  return p;
}

struct Case {
  std::string name;
  std::string installed_channel;
  std::uint64_t installed_generation;
  std::string installed_version;
  std::string pointer_channel;
  std::uint64_t pointer_generation;
  std::string pointer_version;
  bool rollback;
  std::string want;  // "ok", or the refusal's display text
};

TEST(CheckAgainstInstalled, Table) {
  const std::string gen_3_2 = "game alpha generation rollback: got 2, already accepted 3";
  auto downgrade = [](std::string got, std::string installed) {
    return CoreError(CoreError::UnauthorizedDowngrade{std::move(got), std::move(installed)}).display();
  };
  const Case cases[] = {
      {"lower generation", "stable", 3, "1.0.0", "stable", 2, "9.0.0", false, gen_3_2},
      {"lower generation, other channel", "stable", 3, "1.0.0", "beta", 2, "9.0.0", false, gen_3_2},
      {"lower generation, approved rollback", "stable", 3, "1.0.0", "stable", 2, "1.0.0", true, gen_3_2},
      {"higher generation, lower version", "stable", 1, "5.0.0", "stable", 2, "1.0.0", false, "ok"},
      {"other channel, lower version", "beta", 0, "2.0.0", "stable", 0, "1.0.0", false, "ok"},
      {"numeric comparison", "stable", 0, "1.10.0", "stable", 0, "1.2.0", false,
       downgrade("1.2.0", "1.10.0")},
      {"approved rollback", "stable", 0, "1.10.0", "stable", 0, "1.2.0", true, "ok"},
      {"channel case counts", "Stable", 0, "2.0.0", "stable", 0, "1.0.0", false, "ok"},
      {"pre-release below release", "stable", 0, "1.0.0", "stable", 0, "1.0.0-rc.1", false,
       downgrade("1.0.0-rc.1", "1.0.0")},
      {"release above pre-release", "stable", 0, "1.0.0-rc.1", "stable", 0, "1.0.0", false, "ok"},
      {"numeric pre-release", "stable", 0, "1.0.0-alpha.9", "stable", 0, "1.0.0-alpha.10", false, "ok"},
      {"shorter pre-release list", "stable", 0, "1.0.0-alpha.1", "stable", 0, "1.0.0-alpha", false,
       downgrade("1.0.0-alpha", "1.0.0-alpha.1")},
      {"no build metadata is lowest", "stable", 0, "1.0.0+5", "stable", 0, "1.0.0", false,
       downgrade("1.0.0", "1.0.0+5")},
      {"numeric build metadata", "stable", 0, "1.0.0+9", "stable", 0, "1.0.0+10", false, "ok"},
      {"build metadata in byte order", "stable", 0, "1.0.0+b9", "stable", 0, "1.0.0+b10", false,
       downgrade("1.0.0+b10", "1.0.0+b9")},
      {"leading zeros rank higher", "stable", 0, "1.0.0+7", "stable", 0, "1.0.0+07", false, "ok"},
      {"equal version", "stable", 4, "1.0.0+x.1", "stable", 4, "1.0.0+x.1", false, "ok"},
      {"equal version with rollback", "stable", 4, "1.0.0", "stable", 4, "1.0.0", true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Version installed_version = v(c.installed_version);
    const InstalledView installed{c.installed_channel, installed_version, c.installed_generation};
    auto result = check_against_installed(
        installed, pointer(c.pointer_channel, c.pointer_generation, c.pointer_version, c.rollback));
    EXPECT_EQ(result ? std::string("ok") : result.error().display(), c.want);
  }
}

TEST(CheckAgainstInstalled, NothingInstalledAcceptsAnything) {
  EXPECT_TRUE(check_against_installed(std::nullopt, pointer("any", 0, "0.0.1-a", false)));
}

TEST(CheckAgainstInstalled, RefusalsHaveTheirFieldsAndCodes) {
  const Version installed_version = v("1.10.0");
  auto gen = check_against_installed(InstalledView{"stable", installed_version, 3},
                                     pointer("stable", 2, "1.0.0", true));
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error(), CoreError(CoreError::GenerationRollback{"alpha", 2, 3}));
  EXPECT_EQ(gen.error().code(), "generation_rollback");
  auto down = check_against_installed(InstalledView{"stable", installed_version, 3},
                                      pointer("stable", 3, "1.2.0", false));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), CoreError(CoreError::UnauthorizedDowngrade{"1.2.0", "1.10.0"}));
  EXPECT_EQ(down.error().code(), "unauthorized_downgrade");
  EXPECT_EQ(down.error().display(),
            "release 1.2.0 is older than installed 1.10.0 and is not an authorized rollback");
}

}  // namespace
}  // namespace ravn
