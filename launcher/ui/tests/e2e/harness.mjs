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

/** One browser and server for a test file; each test gets a fresh page at 1280 x 780. */
export async function setup() {
  const server = await startServer();
  const browser = await launchBrowser();
  await mkdir(SHOTS, { recursive: true });
  const open = async (query = "", init) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 780 }, locale: "en-US", timezoneId: "UTC" });
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e));
    if (init) await page.addInitScript(init.script, init.arg);
    await page.goto(`${server.url}/${query}`);
    return { page, context, errors };
  };
  return {
    server,
    browser,
    open,
    shot: (page, name) => page.screenshot({ path: join(SHOTS, `${name}.png`) }),
    async teardown() {
      await browser.close();
      await server.close();
    },
  };
}
