/*
 * Checks that GLib's log records, once routed, land in the launcher's JSON file log with the
 * domain as target and the GLib level mapped, and that filter directives select records by domain.
 * GLibLogToFile sets up the file log in a temporary folder with a fixed clock, routes GLib into
 * it, and reads the file back line by line for comparison.
 */
#include "launcher/shell/glib_log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/logging/logging.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::launcher::shell {
namespace {

using test::TempDir;

// The launcher's file log with `filter` for one test, GLib's records routed into it; the
// process's sink before it comes back when the test ends.
class GLibLogToFile {
 public:
  explicit GLibLogToFile(std::string filter) {
    // set_log_sink returns the sink it replaces; that sink is kept for the destructor.
    saved_ = runtime::set_log_sink({});
    EXPECT_TRUE(
        init_logging(dir_.path(), {.filter_text = std::move(filter), .clock = [] { return today(); }}));
    // Routed after init_logging, so GLib's records reach the file set up just before.
    route_glib_log();
  }
  ~GLibLogToFile() { runtime::set_log_sink(std::move(saved_)); }

  // The log's lines as (level, target, message).
  std::vector<std::vector<std::string>> lines() const {
    std::vector<std::vector<std::string>> out;
    // The file name comes from the same fixed instant given to init_logging as its clock, so
    // reader and writer agree.
    const auto file = dir_ / log_file_name(today());
    // No record written yet means no file, which yields an empty list.
    if (!std::filesystem::exists(file)) return out;
    std::istringstream in(test::read_file(file));
    for (std::string line; std::getline(in, line);) {
      // Each line holds one JSON object; a line that is not JSON makes parse throw and fails the
      // test.
      auto j = nlohmann::json::parse(line);
      out.push_back({j["level"], j["target"], j["fields"]["message"]});
    }
    return out;
  }

 private:
  static UtcInstant today() { return DateTime::parse("2026-03-05T10:00:00Z").value().instant(); }
  TempDir dir_;
  runtime::LogSink saved_;
};

using Line = std::vector<std::string>;

TEST(GLibLog, RecordsBecomeLogLinesWithTheirDomainAsTargetAndTheirLevelMapped) {
  GLibLogToFile log("trace");
  // CRITICAL maps to ERROR and MESSAGE to INFO, as the expected lines show.
  g_log("Gdk", G_LOG_LEVEL_CRITICAL, "a critical record: %s", "formatted");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "Theme parsing error");
  g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "a message");
  g_log("libnotify", G_LOG_LEVEL_INFO, "an info");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "a debug record");
  // A record without a domain gets kGLibNoDomainTarget as its target.
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  g_log_structured("Gtk", G_LOG_LEVEL_DEBUG, "MESSAGE", "structured %d", 7);

  EXPECT_EQ(log.lines(), (std::vector<Line>{
                             {"ERROR", "Gdk", "a critical record: formatted"},
                             {"WARN", "Gtk", "Theme parsing error"},
                             {"INFO", "GLib-GIO", "a message"},
                             {"INFO", "libnotify", "an info"},
                             {"DEBUG", "WebKit", "a debug record"},
                             {"WARN", std::string(kGLibNoDomainTarget), "no domain"},
                             {"DEBUG", "Gtk", "structured 7"},
                         }));
}

TEST(GLibLog, RavnLogDirectivesChooseTheRecordsByDomain) {
  // "GLib" covers "GLib-GIO"; "Gtk" is held to errors; every other domain gets warn.
  GLibLogToFile log("warn,GLib=debug,Gtk=error");
  // Dropped here: the Gtk warning, which is below error, and the Gdk message, an INFO record below
  // warn.
  g_log("GLib-GIO", G_LOG_LEVEL_DEBUG, "gio debug");
  g_log("Gtk", G_LOG_LEVEL_WARNING, "gtk warning");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "gtk critical");
  g_log("Gdk", G_LOG_LEVEL_MESSAGE, "gdk message");
  g_log("Gdk", G_LOG_LEVEL_WARNING, "gdk warning");

  EXPECT_EQ(log.lines(), (std::vector<Line>{
                             {"DEBUG", "GLib-GIO", "gio debug"},
                             {"ERROR", "Gtk", "gtk critical"},
                             {"WARN", "Gdk", "gdk warning"},
                         }));
}

}  // namespace
}  // namespace ravn::launcher::shell
