// GLib's log records as records of the launcher's log. GTK, GDK, GIO, the web view's side in
// this process, libnotify and the tray all log through GLib's structured writer; this module
// installs its own writer in front of GLib's default one, once per process.
//
//   (void)init_logging(folder);   // the launcher's sink
//   route_glib_log();             // before gtk_init, so GTK's start-up records go the same way
//   g_log("Gtk", G_LOG_LEVEL_WARNING, "Theme parsing error");
//   // -> {"timestamp":...,"level":"WARN","fields":{"message":"Theme parsing error"},"target":"Gtk"}
//
// Rules:
// - Target: the record's log domain ("Gtk", "Gdk", "GLib-GIO"); a record without a domain
//   gets `kGLibNoDomainTarget`. RAVN_LOG directives choose them like any other target
//   ("GLib=debug" covers "GLib" and "GLib-GIO"; matching is case-sensitive).
// - Level: error and critical are ERROR, warning WARN, message and info INFO, debug and the
//   levels a library defines itself DEBUG. Message: the record's message text.
// - Each record then goes on to GLib's default writer, so the terminal shows what it showed
//   before (G_MESSAGES_DEBUG still chooses the debug and info records there). A fatal record
//   (an error, or a critical under G_DEBUG=fatal-criticals) is in the log before GLib ends
//   the process.
// - Any thread may log; the launcher's sink takes the records of several threads. The path
//   from the writer to the log file never calls into GLib: GLib treats a record made through
//   its older g_log interface while the same thread is inside the writer as a recursion and
//   ends the process.
// - Not covered: the web view's own processes (page and network) log from their own
//   processes to the standard output and error they inherit; none of that passes through
//   this writer.
#pragma once

#include <string_view>

namespace ravn::launcher::shell {

// The target of GLib records that name no log domain.
inline constexpr std::string_view kGLibNoDomainTarget = "glib";

// Installs the writer; later calls do nothing.
void route_glib_log();

}  // namespace ravn::launcher::shell
