// The launcher update feed and the rule a package address must satisfy.
//
// The feed is `/launcher/latest.json` under the distribution origin: a JSON object with
// "version" (required; leading "v" characters ignored), "notes", "pub_date", and either
// "platforms" (entries keyed by platform key, each with "url" and "signature") or, when that
// member is absent, top-level "url" and "signature". The entry is the first present of the
// keys "windows-x86_64-nsis" and "windows-x86_64". Unknown members are skipped.
//
//   auto offer = read_update_feed(body, running);   // none: no newer launcher
//   if (offer && *offer) { if (auto r = check_update_url((*offer)->url, manifest); !r) ... }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/errors/errors.hpp"
#include "launcher/updater/update_state.hpp"
#include "ravn-core/semver/semver.hpp"
#include "ravn-engine/http/distribution_client.hpp"

namespace ravn::launcher {

// The feed body is read into memory up to this many bytes.
inline constexpr std::uint64_t kUpdateFeedBodyCap = 1024 * 1024;

// The platform keys tried, in this order.
inline constexpr std::string_view kPlatformKeys[] = {"windows-x86_64-nsis", "windows-x86_64"};

// "{origin}/launcher/latest.json" parsed. The origin is built in and always parses; should
// it not, the program stops ("distribution origin is a valid URL").
http::Url update_manifest_url(std::string_view origin);

// An offered update when the feed's version is greater than `running` (semantic-version
// order, pre-release labels included), none when it is equal or smaller. Failures (texts
// for the log): "update feed is not valid: {reader message}", "update feed version is not
// a semantic version: {reason}", "update feed has no entry for this platform", "update
// feed has no package address" (no "platforms" and no top-level "url"/"signature").
std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view body,
                                                                        const Version& running);

// Accepts a package address that has the manifest's scheme, host and port (an explicit
// default port equals none), a path that begins with "/launcher/releases/" and holds no
// ".." and no "%" (an encoded dot or slash would pass the text checks), no query and no
// user name; a fragment is not looked at. Otherwise CommandError "update_rejected".
std::expected<void, CommandError> check_update_url(std::string_view package_url, const http::Url& manifest);

}  // namespace ravn::launcher
