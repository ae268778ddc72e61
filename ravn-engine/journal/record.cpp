// The file forms of the installed-state record, the stored manifest and the journal.
#include <fmt/format.h>

#include <tuple>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/ulid/ulid.hpp"
#include "ravn-engine/journal/internal.hpp"
#include "ravn-engine/journal/journal.hpp"

namespace ravn {

namespace fs = std::filesystem;
using platform::IoErrorKind;

namespace {

constexpr json::Variant<OpKind> kOpKinds[] = {
    {"displace", OpKind::Displace},
    {"remove", OpKind::Remove},
    {"replace", OpKind::Replace},
    {"add", OpKind::Add},
};

constexpr json::Variant<JournalPhase> kPhases[] = {
    {"prepared", JournalPhase::Prepared},
    {"applying", JournalPhase::Applying},
    {"applied", JournalPhase::Applied},
    {"committed", JournalPhase::Committed},
};

// A parse failure of a state file: Io at the file, kind invalid data, the reader's message.
EngineError invalid_data_at(const fs::path& path, const json::Error& error) {
  return EngineError::io(path, IoErrorKind::InvalidData, error.full());
}

// One file of the state folder: reached from the root's descriptor without links, opened
// only when it is a regular file (nothing waits on a FIFO) and refused unread above
// `max_bytes`. None when the file, the state folder or the root does not exist. Failures
// as RootDir::open, RootDir::entry and fsx::read_file give them.
EngineResult<std::optional<std::string>> read_state_file(const fs::path& root, const fs::path& path,
                                                         std::uint64_t max_bytes) {
  auto held = fsx::RootDir::open(root);
  if (!held) {
    if (fsx::is_not_found(held.error())) return std::optional<std::string>();
    return std::unexpected(held.error());
  }
  auto entry = held->entry(path);
  if (!entry) {
    if (fsx::is_not_found(entry.error())) return std::optional<std::string>();
    return std::unexpected(entry.error());
  }
  auto bytes = fsx::read_file(*entry, max_bytes);
  if (!bytes) {
    if (fsx::is_not_found(bytes.error())) return std::optional<std::string>();
    return std::unexpected(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

// A failure to read a record, as the record's own: Io at the file, with the I/O error of
// the failure when it has one (at the root, the state folder or the file), else its text
// (a link on the way).
EngineError unreadable_at(const fs::path& path, const EngineError& error) {
  if (const IoError* cause = error.cause()) return EngineError::io(path, *cause);
  if (const auto* unsafe = error.get<EngineError::UnsafeLocation>())
    return EngineError::io(path, IoErrorKind::Other, unsafe->text);
  return EngineError::io(path, IoErrorKind::Other, error.display());
}

}  // namespace
}  // namespace ravn

template <>
struct ravn::json::Value<ravn::OpKind> {
  static bool read(Reader& r, OpKind& out) { return read_enum(r, out, kOpKinds); }
};

template <>
struct ravn::json::Value<ravn::JournalPhase> {
  static bool read(Reader& r, JournalPhase& out) { return read_enum(r, out, kPhases); }
};

// Top level lenient (a newer launcher may add members); the file entries inside strict.
template <>
struct ravn::json::Record<ravn::InstalledState> : ravn::json::Lenient {
  static constexpr std::string_view name = "InstalledState";
  static constexpr auto fields = std::tuple{field("schema", &InstalledState::schema),
                                            field("game_id", &InstalledState::game_id),
                                            field("build_id", &InstalledState::build_id),
                                            field("version", &InstalledState::version),
                                            field("channel", &InstalledState::channel),
                                            optional_field("generation", &InstalledState::generation),
                                            field("manifest_sha256", &InstalledState::manifest_sha256),
                                            field("executable", &InstalledState::executable),
                                            field("launch_args", &InstalledState::launch_args),
                                            field("files", &InstalledState::files),
                                            field("installed_at", &InstalledState::installed_at)};
};

template <>
struct ravn::json::Record<ravn::Op> : ravn::json::Lenient {
  static constexpr std::string_view name = "Op";
  static constexpr auto fields = std::tuple{field("path", &Op::path),
                                            field("kind", &Op::kind),
                                            optional_field("staged", &Op::staged),
                                            optional_field("backup", &Op::backup),
                                            optional_field("new_sha256", &Op::new_sha256),
                                            optional_field("mkdirs", &Op::mkdirs)};
};

template <>
struct ravn::json::Record<ravn::Journal> : ravn::json::Lenient {
  static constexpr std::string_view name = "Journal";
  static constexpr auto fields = std::tuple{field("schema", &Journal::schema),
                                            field("txn", &Journal::txn),
                                            field("game_id", &Journal::game_id),
                                            field("phase", &Journal::phase),
                                            object_optional_field("from_build", &Journal::from_build),
                                            field("to_build", &Journal::to_build),
                                            field("staging", &Journal::staging),
                                            field("new_installed_sha256", &Journal::new_installed_sha256),
                                            field("ops", &Journal::ops)};
};

namespace ravn {

// ---------------------------------------------------------------------------------------
// Installed state

std::string installed_state_bytes(const InstalledState& state) {
  // Written in one pass: a tree of the value first costs several times the text for a
  // build of many files, and an update waits for it.
  std::string out;
  out.reserve(512 + state.files.size() * 140);
  json::PrettyWriter w(out);
  w.begin_object();
  w.key("schema");
  w.number(state.schema);
  w.key("game_id");
  w.string(state.game_id);
  w.key("build_id");
  w.string(state.build_id);
  w.key("version");
  w.string(state.version.str());
  w.key("channel");
  w.string(state.channel);
  w.key("generation");
  w.number(state.generation);
  w.key("manifest_sha256");
  w.string(state.manifest_sha256.view());
  w.key("executable");
  w.string(state.executable);
  w.key("launch_args");
  w.begin_array();
  for (const auto& arg : state.launch_args) w.string(arg);
  w.end_array();
  w.key("files");
  w.begin_array();
  for (const auto& entry : state.files) {
    w.begin_object();
    w.key("path");
    w.string(entry.path);
    w.key("size");
    w.number(entry.size);
    w.key("sha256");
    w.string(entry.sha256.view());
    w.end_object();
  }
  w.end_array();
  w.key("installed_at");
  w.string(state.installed_at.str());
  w.end_object();
  // The texts come from a verified manifest or a state file the strict reader accepted.
  if (!w.utf8_valid()) fatal("state serialises: invalid UTF-8 in the installed state");
  return out;
}

json::Result<InstalledState> parse_installed_state(std::string_view bytes) {
  return json::read_document<InstalledState>(bytes);
}

EngineResult<std::optional<InstalledState>> read_installed_state(const fs::path& root) {
  const fs::path path = InstallLayout(root).installed_path();
  auto bytes = read_state_file(root, path, kMaxStateFileBytes);
  if (!bytes) return std::unexpected(unreadable_at(path, bytes.error()));
  if (!*bytes) return std::optional<InstalledState>();
  auto state = parse_installed_state(**bytes);
  if (!state) return std::unexpected(invalid_data_at(path, state.error()));
  return std::optional<InstalledState>(std::move(*state));
}

EngineResult<std::optional<InstalledManifest>> read_installed_manifest(const fs::path& root) {
  const InstallLayout layout(root);
  auto bytes = read_state_file(root, layout.manifest_path(), kMaxStateFileBytes);
  if (!bytes || !*bytes) return std::optional<InstalledManifest>();
  auto sig_bytes = read_state_file(root, layout.manifest_sig_path(), kMaxStateFileBytes);
  if (!sig_bytes || !*sig_bytes) return std::optional<InstalledManifest>();
  auto signature = Signature::from_json(**sig_bytes);
  if (!signature) return std::unexpected(EngineError(std::move(signature.error())));
  return std::optional<InstalledManifest>(InstalledManifest{std::move(**bytes), std::move(*signature)});
}

// ---------------------------------------------------------------------------------------
// Journal record

std::string_view op_kind_name(OpKind kind) { return json::enum_name(kind, kOpKinds); }
std::string_view phase_name(JournalPhase phase) { return json::enum_name(phase, kPhases); }

std::string_view phase_debug_name(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::Prepared:
      return "Prepared";
    case JournalPhase::Applying:
      return "Applying";
    case JournalPhase::Applied:
      return "Applied";
    case JournalPhase::Committed:
      return "Committed";
  }
  return "Unknown";
}

std::string_view recovery_outcome_name(RecoveryOutcome outcome) {
  return outcome == RecoveryOutcome::RolledBack ? "RolledBack" : "RolledForward";
}

namespace journal {

nlohmann::ordered_json to_json(const Journal& journal) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["schema"] = journal.schema;
  j["txn"] = journal.txn;
  j["game_id"] = journal.game_id;
  j["phase"] = std::string(phase_name(journal.phase));
  j["from_build"] =
      journal.from_build ? nlohmann::ordered_json(*journal.from_build) : nlohmann::ordered_json();
  j["to_build"] = journal.to_build;
  j["staging"] = journal.staging;
  j["new_installed_sha256"] = journal.new_installed_sha256.str();
  nlohmann::ordered_json ops = nlohmann::ordered_json::array();
  for (const Op& op : journal.ops) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["path"] = op.path;
    o["kind"] = std::string(op_kind_name(op.kind));
    if (op.staged) o["staged"] = *op.staged;
    if (op.backup) o["backup"] = *op.backup;
    if (op.new_sha256) o["new_sha256"] = op.new_sha256->str();
    if (!op.mkdirs.empty()) o["mkdirs"] = op.mkdirs;
    ops.push_back(std::move(o));
  }
  j["ops"] = std::move(ops);
  return j;
}

std::string to_bytes(const Journal& journal) { return fsx::to_state_json(to_json(journal)); }

json::Result<Journal> parse(std::string_view bytes) { return json::read_document<Journal>(bytes); }

namespace {

// Writes one file of the state folder, which is reached from the root without links (the
// root and the state folder are created when missing).
EngineResult<void> write_state_file(const InstallLayout& layout, const fs::path& path,
                                    std::string_view bytes) {
  if (auto r = platform::create_dirs(layout.root()); !r)
    return std::unexpected(EngineError::io(layout.root(), r.error()));
  auto root = fsx::RootDir::open(layout.root());
  if (!root) return std::unexpected(root.error());
  auto entry = root->entry(path, true);
  if (!entry) return std::unexpected(entry.error());
  return fsx::write_atomic(*entry, bytes);
}

}  // namespace

EngineResult<void> write(const InstallLayout& layout, const Journal& journal) {
  return write_state_file(layout, layout.journal_path(), to_bytes(journal));
}

EngineResult<std::optional<Journal>> read(const InstallLayout& layout) {
  const fs::path path = layout.journal_path();
  // From the root down without links: a journal reached through one is no journal of this
  // install, and acting on it would undo or finish someone else's transaction.
  auto bytes = read_state_file(layout.root(), path, kMaxJournalBytes);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Journal>();
  auto journal = parse(**bytes);
  if (!journal) return std::unexpected(invalid_data_at(path, journal.error()));
  return std::optional<Journal>(std::move(*journal));
}

std::string new_txn_id() { return new_ulid(); }

EngineError detail::too_large_to_write(const fs::path& path, std::uint64_t size, std::uint64_t max_bytes) {
  return EngineError::io(path, IoErrorKind::InvalidData,
                         fmt::format("{} bytes, more than the {} bytes allowed", size, max_bytes));
}

EngineResult<Sha256Hex> write_next_state(const InstallLayout& layout, std::string_view manifest_bytes,
                                         const Signature& signature, const InstalledState& next) {
  const std::string bytes = installed_state_bytes(next);
  if (bytes.size() > kMaxStateFileBytes) {
    return std::unexpected(
        detail::too_large_to_write(layout.installed_next_path(), bytes.size(), kMaxStateFileBytes));
  }
  if (auto r = write_state_file(layout, layout.manifest_next_path(), manifest_bytes); !r)
    return std::unexpected(r.error());
  if (auto r = write_state_file(layout, layout.manifest_sig_next_path(), signature.to_json()); !r)
    return std::unexpected(r.error());
  if (auto r = write_state_file(layout, layout.installed_next_path(), bytes); !r)
    return std::unexpected(r.error());
  return sha256_of(bytes);
}

}  // namespace journal
}  // namespace ravn
