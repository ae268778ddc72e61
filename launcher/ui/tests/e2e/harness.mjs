// Serves the built page set on a loopback port the way the program does (a path not in the
// set is answered with index.html) and drives Debian's chromium through playwright-core.
import { createServer } from "node:http";
import { readFile, readdir, mkdir } from "node:fs/promises";
import { join, extname, resolve } from "node:path";
import { chromium } from "playwright-core";

export const DIST = resolve(process.env.RAVN_UI_DIST ?? new URL("../../dist", import.meta.url).pathname);
export const SHOTS = resolve(process.env.RAVN_UI_SCREENSHOTS ?? join(DIST, "..", "screenshots"));

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

async function listFiles(dir, prefix = "") {
  const out = new Map();
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) for (const [k, v] of await listFiles(join(dir, entry.name), rel)) out.set(k, v);
    else out.set(rel, join(dir, entry.name));
  }
  return out;
}

export async function startServer() {
  const files = await listFiles(DIST);
  const requested = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://localhost").pathname;
    requested.push(path);
    const file = files.get(path) ?? files.get("/index.html");
    const body = await readFile(file);
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, requested, close: () => new Promise((ok) => server.close(ok)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.RAVN_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

/**
 * One browser, page and server for a test file. Opening a new page costs seconds on a busy
 * machine, so each test loads the page set afresh in the same tab instead: everything the
 * page holds lives in that load. A stand-in bridge, when a test wants one, travels in the
 * address's fragment and is installed before any page script runs.
 */
export async function setup({ clock = null } = {}) {
  const server = await startServer();
  const browser = await launchBrowser();
  await mkdir(SHOTS, { recursive: true });
  const context = await browser.newContext({ viewport: { width: 1280, height: 780 }, locale: "en-US", timezoneId: "UTC" });
  const page = await context.newPage();
  // With `clock`, the page's time starts there and moves on only as the test moves it.
  if (clock !== null) await page.clock.install({ time: clock });
  // Generous: a small machine runs the C++ tests beside this one, and waits end as soon as they can.
  page.setDefaultTimeout(30_000);
  await page.addInitScript(installFromFragment);
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  const open = async (query = "", bridge = null) => {
    errors.length = 0;
    server.requested.length = 0;
    await page.goto("about:blank");
    const fragment = bridge ? `#bridge=${encodeURIComponent(JSON.stringify(bridge))}` : "";
    await page.goto(`${server.url}/${query}${fragment}`, { waitUntil: "domcontentloaded" });
    return { page, errors };
  };
  return {
    server,
    browser,
    open,
    shot: (p, name) => p.screenshot({ path: join(SHOTS, `${name}.png`) }),
    async teardown() {
      await browser.close();
      await server.close();
    },
  };
}

/** A title record as the launcher sends it, with overrides. */
export function gameView(id, over = {}) {
  return {
    id,
    category: "game",
    name: id,
    tagline: "",
    description: "",
    developer: "",
    artwork: {},
    links: [],
    announcements: [],
    availability: "available",
    channels: [{ id: "stable", displayName: "Stable", description: "", version: "1.0.0", buildId: "b1", publishedAt: "2026-01-01T00:00:00Z", sizeBytes: 1000 }],
    install: null,
    status: "not_installed",
    progress: null,
    error: null,
    conflicts: null,
    ...over,
  };
}

export function snapshotOf(games, over = {}) {
  return {
    appVersion: "0.1.5",
    online: true,
    catalogRefreshedAt: null,
    refreshing: false,
    games,
    settings: {
      libraryDir: "C:\\Library",
      autoUpdateGames: true,
      autoUpdateLauncher: true,
      downloadConcurrency: 4,
      bandwidthLimitKbps: 0,
      launchOnStartup: false,
      closeToTray: true,
      notifications: true,
    },
    queue: [],
    ...over,
  };
}

/**
 * Runs before the page's own scripts. With a "#bridge=" fragment it installs a stand-in for
 * the window shell's bridge object that answers like the launcher: `replies[cmd]` is
 * `{ value }` or `{ error }`, optionally with `delay` (ms), `hang`, or `hold` (the reply waits in
 * window.__held until the test calls it, `window.__held.shift()()`, and window.__delivered
 * counts the replies handed to the page); `platform` is the platform
 * word the shell tells the page. Every message the page
 * sends is kept in window.__sent, and window.__emit pushes an event. With `library`
 * ({count, template}) the snapshot's titles are made in the page from one title. The stand-in hands each
 * message over as a function argument, exactly as the real shell must. With `watchRows` it
 * also notes the first frame in which the library lists that many titles and shows rows.
 */
export function installFromFragment() {
  const match = /^#bridge=(.*)$/.exec(location.hash);
  if (!match) return;
  const config = JSON.parse(decodeURIComponent(match[1]));
  if (config.library) {
    // A large library is made here from one title, as an address cannot carry it: names in
    // five words, a quarter of them programs, every other one installed, statuses in turn.
    const { count, template } = config.library;
    const statuses = ["installed", "not_installed", "update_available", "installing", "paused", "error", "running"];
    const words = ["Ember", "Hollow", "Iron", "Pixel", "Sound"];
    const width = String(count - 1).length;
    const install = { root: "/games/t", channel: "stable", version: "1.0.0", buildId: "b", sizeBytes: 1, autoUpdate: null, updatesBlocked: false };
    const progress = { phase: "downloading", bytesDone: 500, bytesTotal: 1000, filesDone: 1, filesTotal: 9, speedBps: 1e6, etaSecs: 9 };
    config.replies.snapshot.value.games = Array.from({ length: count }, (_, i) => {
      const status = statuses[i % statuses.length];
      return {
        ...template,
        id: `title-${i}`,
        name: `Title ${String(i).padStart(width, "0")} ${words[i % words.length]}`,
        category: i % 4 === 0 ? "software" : "game",
        status,
        install: i % 2 ? install : null,
        progress: status === "installing" ? progress : null,
      };
    });
  }
  const sent = (window.__sent = []);
  window.__repliedAt = {};
  // A test may change an answer while the page runs: window.__replies[cmd] = rule.
  const replies = (window.__replies = config.replies);
  const held = (window.__held = []);
  window.__delivered = 0;
  const bridge = {
    ...(config.platform ? { platform: config.platform } : {}),
    postMessage(text) {
      const msg = JSON.parse(text);
      sent.push(msg);
      if (msg.type !== "invoke") return;
      let rule = replies[msg.cmd];
      if (msg.cmd === "update_settings") {
        const n = msg.args.patch.downloadConcurrency;
        rule =
          n !== undefined && (n < 1 || n > 8)
            ? { error: { code: "invalid", message: "Parallel downloads must be between 1 and 8." } }
            : { value: { ...config.replies.snapshot.value.settings, ...msg.args.patch } };
      }
      if (rule === undefined) rule = { value: null };
      if (rule.hang) return;
      const reply =
        rule.error !== undefined
          ? { type: "reply", id: msg.id, ok: false, error: rule.error }
          : { type: "reply", id: msg.id, ok: true, value: rule.value };
      const deliver = () =>
        setTimeout(() => {
          window.__repliedAt[msg.cmd] = performance.now();
          bridge.onmessage(JSON.stringify(reply));
          window.__delivered++;
        }, rule.delay ?? 0);
      if (rule.hold) held.push(deliver);
      else deliver();
    },
  };
  window.__RAVN_IPC__ = bridge;
  window.__emit = (event, payload) => bridge.onmessage(JSON.stringify({ type: "event", event, payload }));
  if (config.watchRows) {
    const poll = () => {
      if (document.querySelector(`nav[aria-label="Library"] [data-count="${config.watchRows}"] button`)) {
        window.__shownAt = performance.now();
      } else {
        requestAnimationFrame(poll);
      }
    };
    requestAnimationFrame(poll);
  }
}

export function bridgeWith(snapshot, replies = {}, extra = {}) {
  return { replies: { snapshot: { value: snapshot }, launcher_update: { value: null }, ...replies }, ...extra };
}
