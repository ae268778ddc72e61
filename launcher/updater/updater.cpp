#include "launcher/updater/updater.hpp"

#include <thread>
#include <utility>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

using runtime::LogLevel;

Version running_launcher_version() {
  auto v = Version::parse(kAppVersion);
  if (!v) fatal("the launcher's own version is a semantic version");
  return std::move(*v);
}

std::optional<double> download_progress(std::uint64_t received, std::optional<std::uint64_t> length) {
  if (!length) return std::nullopt;
  const double fraction =
      static_cast<double>(received) / static_cast<double>(std::max<std::uint64_t>(*length, 1));
  return std::min(fraction, 1.0);
}

LauncherUpdater::LauncherUpdater(UpdaterConfig config, std::shared_ptr<LauncherUpdateState> state,
                                 UpdateEmitter emit, std::shared_ptr<InstallerStarter> starter)
    : config_(std::move(config)),
      state_(std::move(state)),
      emit_(std::move(emit)),
      starter_(starter ? std::move(starter) : std::make_shared<UnsupportedInstallerStarter>()),
      manifest_(update_manifest_url(config_.origin)) {}

void LauncherUpdater::emit_status(const std::function<void(LauncherUpdate&)>& change) {
  std::optional<LauncherUpdate> copy;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) {
      change(*state_->status);
      copy = state_->status;
    }
  }
  if (emit_) emit_(copy);
}

// One GET of a path of the origin, read to its end. `cap` bounds the body; with `progress`
// the download's progress is published while it arrives. 204 gives none; any other status
// outside 2xx, a redirect among them, is a failure.
std::expected<std::optional<std::string>, std::string> LauncherUpdater::fetch(std::string_view path,
                                                                              std::string_view accept,
                                                                              std::uint64_t cap,
                                                                              bool progress) {
  ClientOptions options = config_.client_options;
  options.read_timeout = config_.request_timeout;
  options.follow_redirects = false;
  auto client = DistributionClient::create(config_.origin, config_.allow_insecure_localhost,
                                           config_.user_agent, std::move(options));
  if (!client) return std::unexpected("cannot build the update client: " + client.error().display());

  // The time-out bounds the whole request, its body included, not only each wait.
  const auto deadline = std::chrono::steady_clock::now() + config_.request_timeout;
  const StopCheck stop = [deadline] { return std::chrono::steady_clock::now() >= deadline; };
  auto describe = [](const EngineError& e) {
    return e.is<EngineError::Cancelled>() ? std::string("update request timed out") : e.display();
  };

  auto response = client->get(path, {{"Accept", std::string(accept)}}, stop);
  if (!response) return std::unexpected(describe(response.error()));
  const std::uint16_t status = response->status();
  if (status == 204) return std::optional<std::string>();
  if (status < 200 || status > 299)
    return std::unexpected("update server answered with status " + std::to_string(status));
  const std::optional<std::uint64_t> length = response->content_length();
  if (length && *length > cap) return std::unexpected(std::string("update response is larger than the cap"));

  std::string body;
  std::uint64_t received = 0;
  auto last_publication = config_.monotonic_now();
  while (true) {
    auto chunk = response->next_chunk(stop);
    if (!chunk) return std::unexpected(describe(chunk.error()));
    if (!*chunk) break;
    received += (*chunk)->size();
    if (received > cap) return std::unexpected(std::string("update response is larger than the cap"));
    if (progress) {
      const auto now = config_.monotonic_now();
      if (now - last_publication >= config_.progress_interval) {
        last_publication = now;
        const std::optional<double> fraction = download_progress(received, length);
        emit_status([&](LauncherUpdate& u) { u.progress = fraction; });
      }
    }
    body.append(**chunk);
  }
  return std::optional<std::string>(std::move(body));
}

std::expected<std::optional<LauncherUpdate>, CommandError> LauncherUpdater::check_for_update() {
  if (auto current = state_->current(); current && current->stage != LauncherUpdateStage::Available) {
    return current;
  }

  // The key is part of the self-updater's set-up: without a usable one no offer could ever
  // be installed, so the check fails before asking the server.
  if (auto key = decode_update_public_key(config_.public_key); !key) {
    auto failed = update_error(key.error());
    // Trying again later cannot help a build without a key: the user is told so.
    if (config_.public_key.empty()) return std::unexpected(CommandError::of(Refusal::NoUpdateKey));
    return std::unexpected(std::move(failed));
  }
  auto body = fetch(manifest_.path, "application/json", kUpdateFeedBodyCap, false);
  if (!body) return std::unexpected(update_error(body.error()));
  std::optional<UpdateOffer> offer;
  if (*body) {
    auto read = read_update_feed(**body, config_.running);
    if (!read) return std::unexpected(update_error(read.error()));
    offer = std::move(*read);
  }

  if (!offer) {
    {
      std::lock_guard lock(state_->mutex);
      state_->status.reset();
    }
    if (emit_) emit_(std::nullopt);
    return std::optional<LauncherUpdate>();
  }

  if (auto accepted = check_update_url(offer->url, manifest_); !accepted)
    return std::unexpected(accepted.error());

  LauncherUpdate record{.version = offer->version,
                        .notes = offer->notes.value_or(""),
                        .stage = LauncherUpdateStage::Available,
                        .progress = std::nullopt,
                        .error = std::nullopt};
  runtime::log(LogLevel::Info, kUpdaterTarget, "launcher update available", {{"version", offer->version}});
  {
    std::lock_guard lock(state_->mutex);
    state_->pending = std::move(*offer);
    state_->package.reset();
  }
  std::optional<LauncherUpdate> copy;
  {
    std::lock_guard lock(state_->mutex);
    state_->status = record;
    copy = state_->status;
  }
  if (emit_) emit_(copy);
  return copy;
}

std::expected<void, CommandError> LauncherUpdater::download_update() {
  UpdateOffer offer;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->package) return {};
    if (!state_->pending) return std::unexpected(CommandError::of(Refusal::NoLauncherUpdate));
    if (!state_->status || state_->status->stage != LauncherUpdateStage::Available) return {};
    offer = *state_->pending;
  }
  emit_status([](LauncherUpdate& u) {
    u.stage = LauncherUpdateStage::Downloading;
    u.progress = 0.0;
    u.error.reset();
  });

  auto downloaded = [&]() -> std::expected<std::string, std::string> {
    auto url = http::parse_url(offer.url);
    if (!url) return std::unexpected("update package address does not parse: " + url.error());
    auto body = fetch(url->path, "application/octet-stream", config_.package_cap, true);
    if (!body) return std::unexpected(body.error());
    if (!*body) return std::unexpected(std::string("update server answered with status 204"));
    auto key = decode_update_public_key(config_.public_key);
    if (!key) return std::unexpected(key.error());
    if (auto ok = verify_update_package(*key, offer.signature, **body, offer.version); !ok)
      return std::unexpected(ok.error());
    return std::move(**body);
  }();

  if (!downloaded) {
    CommandError error = update_error(downloaded.error());
    emit_status([&](LauncherUpdate& u) {
      u.stage = LauncherUpdateStage::Available;
      u.progress.reset();
      u.error = error.message;
    });
    return std::unexpected(std::move(error));
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->package = std::make_shared<const std::string>(std::move(*downloaded));
  }
  emit_status([](LauncherUpdate& u) {
    u.stage = LauncherUpdateStage::Ready;
    u.progress = 1.0;
  });
  return {};
}

std::expected<void, std::string> LauncherUpdater::verify_and_start(const UpdateOffer& offer,
                                                                   const std::string& package) {
  auto key = decode_update_public_key(config_.public_key);
  if (!key) return std::unexpected(key.error());
  if (auto ok = verify_update_package(*key, offer.signature, package, offer.version); !ok)
    return std::unexpected(ok.error());
  auto written = write_installer(package, config_.temp_root);
  if (!written) return std::unexpected(written.error());
  auto command = installer_command(written->kind(), written->file(), config_.system_folder);
  if (!command) return std::unexpected(command.error());
  // One installer only: the install command's start must keep the exit hook from starting
  // another while this process winds down.
  {
    std::lock_guard lock(state_->mutex);
    if (state_->installer_started)
      return std::unexpected(std::string("the installer has already been started"));
    state_->installer_started = true;
  }
  if (auto started = starter_->start(*command); !started) {
    std::lock_guard lock(state_->mutex);
    state_->installer_started = false;
    return std::unexpected(started.error());
  }
  // The running installer reads its own file; the folder is left for it.
  written->keep();
  return {};
}

std::expected<void, CommandError> LauncherUpdater::install_launcher_update(UpdateHost& host) {
  if (host.downloads_active()) return std::unexpected(CommandError::of(Refusal::DownloadsActive));
  if (auto downloaded = download_update(); !downloaded) return std::unexpected(downloaded.error());

  UpdateOffer offer;
  std::shared_ptr<const std::string> package;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->pending || !state_->package)
      return std::unexpected(CommandError::of(Refusal::NoLauncherUpdate));
    offer = *state_->pending;
    package = state_->package;
  }
  if (host.downloads_active()) return std::unexpected(CommandError::of(Refusal::DownloadsActive));

  emit_status([](LauncherUpdate& u) { u.stage = LauncherUpdateStage::Installing; });
  runtime::log(LogLevel::Info, kUpdaterTarget, "installing launcher update", {{"version", offer.version}});

  if (auto started = verify_and_start(offer, *package); !started) {
    CommandError error = update_error(started.error());
    emit_status([&](LauncherUpdate& u) {
      u.stage = LauncherUpdateStage::Ready;
      u.error = error.message;
    });
    return std::unexpected(std::move(error));
  }
  if (config_.exit_process) config_.exit_process();
  return {};
}

void LauncherUpdater::install_update_on_exit(UpdateHost& host) {
  if (!host.auto_update_launcher()) return;
  if (host.downloads_active()) return;
  UpdateOffer offer;
  std::shared_ptr<const std::string> package;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->pending || !state_->package || state_->installer_started) return;
    offer = *state_->pending;
    package = state_->package;
  }
  runtime::log(LogLevel::Info, kUpdaterTarget, "installing launcher update on exit",
               {{"version", offer.version}});
  if (auto started = verify_and_start(offer, *package); !started) {
    runtime::log(LogLevel::Warn, kUpdaterTarget, "launcher update on exit failed",
                 {{"error", started.error()}});
    return;
  }
  if (config_.exit_process) config_.exit_process();
}

void LauncherUpdater::update_round(UpdateHost& host) {
  auto checked = check_for_update();
  if (!checked || !*checked) return;
  const std::string version = (*checked)->version;
  bool is_new = false;
  {
    std::lock_guard lock(state_->mutex);
    is_new = !state_->last_notified || *state_->last_notified != version;
    state_->last_notified = version;
  }
  if (host.auto_update_launcher()) {
    (void)download_update();
  } else if (is_new) {
    host.notify("RavnLauncher update available",
                "Version " + version + " is ready to install from Settings.");
  }
}

void LauncherUpdater::update_loop(UpdateHost& host, const Sleep& sleep) {
  if (!sleep(std::chrono::seconds(20))) return;
  while (true) {
    update_round(host);
    if (!sleep(std::chrono::hours(6))) return;
  }
}

void spawn_update_loop(std::shared_ptr<LauncherUpdater> updater, std::shared_ptr<UpdateHost> host) {
  std::thread([updater = std::move(updater), host = std::move(host)] {
    updater->update_loop(*host, [](std::chrono::seconds d) {
      std::this_thread::sleep_for(d);
      return true;
    });
  }).detach();
}

}  // namespace ravn::launcher
