// A burst of title events on a large library: N `ravn://game` events, each replacing one
// title's record with one that gained images and each delivered in a task of its own as the
// window shell delivers them, on a library of N titles, against the snapshot load of the same
// library, alternately and in rotating order in one run, in Debian's chromium driving the
// built page set through the stand-in bridge of its browser tests.
//
// Contender: from the moment the burst is handed to the page until the frame that shows the
// last event's record (the shown title, whose event comes last), and, for search keystrokes
// typed while the burst is being delivered, the time and the frames from the key press to the
// frame that echoes it in the field and to the frame whose list holds exactly the matches.
// Also the longest time between two frames during the burst. Anchor: from the snapshot reply
// to the first frame that shows rows. A burst still running after the bound
// (RAVN_BENCH_BOUND_S, default 180) is given up and reported as "> bound", with how many
// events the page had taken by then.
//
// Run by page_events_bench.sh, which names the built page set (RAVN_UI_STAGE).
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";

const stage = process.env.RAVN_UI_STAGE;
if (!stage) {
  console.error("RAVN_UI_STAGE is not set: run bench/page_events_bench.sh");
  process.exit(2);
}
const { setup, bridgeWith, gameView, snapshotOf, installFromFragment } = await import(
  pathToFileURL(join(stage, "tests/e2e/harness.mjs")).href
);
const ROUNDS = Number(process.env.RAVN_BENCH_ROUNDS ?? 3);
const SIZES = (process.env.RAVN_BENCH_SIZES ?? "20000,100000").split(",").map(Number);
const BOUND_MS = Number(process.env.RAVN_BENCH_BOUND_S ?? 180) * 1000;
// Typed in turn during the burst: the field's text grows to "Ember" and shrinks again.
const KEYS = ["E", "m", "b", "e", "r", "Backspace", "Backspace", "Backspace", "Backspace", "Backspace"];

const h = await setup();

// A page of its own for each run: a page still busy with a burst past the bound is closed
// with its context, which a navigation in the same tab would wait for.
async function openLibrary(size) {
  const context = await h.browser.newContext({ viewport: { width: 1280, height: 780 }, locale: "en-US", timezoneId: "UTC" });
  const page = await context.newPage();
  page.setDefaultTimeout(BOUND_MS);
  await page.addInitScript(installFromFragment);
  const config = bridgeWith(snapshotOf([]), { snapshot: { value: snapshotOf([]), delay: 300 } }, {
    watchRows: size,
    library: { count: size, template: gameView("t") },
  });
  await page.goto(`${h.server.url}/#bridge=${encodeURIComponent(JSON.stringify(config))}`, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: BOUND_MS, polling: 50 });
  const load = await page.evaluate(() => window.__shownAt - window.__repliedAt.snapshot);
  return { context, page, load };
}

async function anchor(size) {
  const { context, load } = await openLibrary(size);
  await context.close();
  return { load };
}

async function contender(size) {
  const { context, page } = await openLibrary(size);
  // The page reports as it goes: a question to the page would wait behind the events already
  // queued, for hours at 100,000 events where each costs the whole library.
  const got = { keys: [], progress: null, done: null };
  let finish;
  const done = new Promise((ok) => (finish = ok));
  await page.exposeFunction("__benchReport", (kind, data) => {
    if (kind === "key") got.keys.push(data);
    else if (kind === "progress") got.progress = data;
    else if (kind === "done") {
      got.done = data;
      finish();
    }
  });
  const field = page.getByPlaceholder("Search library");
  await field.click();
  await page.evaluate(() => {
    const games = window.__replies.snapshot.value.games;
    const gif = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    // Every title gains an icon and a logo; the shown one (the first) last, so its page, which
    // shows the logo, shows the end.
    const order = [...games.slice(1), games[0]];
    const texts = order.map((g) =>
      JSON.stringify({ type: "event", event: "ravn://game", payload: { ...g, artwork: { ...g.artwork, icon: `${gif}#${g.id}`, logo: `${gif}#${g.id}` } } }),
    );
    const lastIcon = `img[src="${gif}#${games[0].id}"]`;
    const names = games.map((g) => g.name.toLowerCase());
    const matches = new Map();
    for (const text of ["", "e", "em", "emb", "embe", "ember"]) matches.set(text, String(names.filter((n) => n.includes(text)).length));
    const input = document.querySelector('input[type="search"]');
    const listed = () => document.querySelector('nav[aria-label="Library"] [data-count]')?.getAttribute("data-count") ?? "0";
    const b = { total: texts.length, delivered: 0, shownAt: null, frames: [], keys: [], reportedAt: 0, gap: 0 };
    const framesUntil = (from, to) => b.frames.filter((t) => t > from && t <= to).length;
    const report = (k) =>
      window.__benchReport("key", {
        during: b.shownAt === null || k.at < b.shownAt,
        echo: k.echo - k.at,
        echoFrames: framesUntil(k.at, k.echo),
        list: k.list - k.at,
        listFrames: framesUntil(k.at, k.list),
      });
    let typed = null;
    document.addEventListener("keydown", (e) => {
      typed = { at: e.timeStamp, value: null, echo: null, list: null };
      b.keys.push(typed);
    }, true);
    input.addEventListener("input", () => {
      if (typed) typed.value = input.value;
    });
    const tick = () => {
      const now = performance.now();
      if (b.frames.length) b.gap = Math.max(b.gap, now - b.frames[b.frames.length - 1]);
      b.frames.push(now);
      // Two keys between frames are echoed by the same frame; a list that answers a key
      // answers the keys before it too.
      const typedKeys = b.keys.filter((k) => k.value !== null);
      for (const k of typedKeys) if (k.echo === null) k.echo = now;
      const k = typedKeys[typedKeys.length - 1];
      if (k && k.list === null && listed() === matches.get(k.value.trim().toLowerCase())) {
        for (const earlier of typedKeys) {
          if (earlier.list === null) {
            earlier.list = now;
            report(earlier);
          }
        }
      }
      if (b.shownAt === null && document.querySelector(lastIcon)) {
        b.shownAt = now;
        window.__benchReport("done", { burst: now - b.t0, gap: b.gap });
      }
      if (now - b.reportedAt > 500) {
        b.reportedAt = now;
        window.__benchReport("progress", { delivered: b.delivered, at: now - b.t0, gap: b.gap });
      }
      requestAnimationFrame(tick);
    };
    b.t0 = performance.now();
    for (const text of texts) {
      setTimeout(() => {
        window.__RAVN_IPC__.onmessage(text);
        b.delivered++;
      }, 0);
    }
    requestAnimationFrame(tick);
  });

  // The keys are pressed blind, at a steady pace from the start of the burst; key presses go
  // before the queued events. A key counts as typed during the burst when it was pressed
  // before the last record was shown.
  const started = Date.now();
  const bound = new Promise((ok) => setTimeout(ok, BOUND_MS));
  await sleep(30);
  for (const key of KEYS) {
    if (got.done || Date.now() - started > BOUND_MS) break;
    await Promise.race([page.keyboard.press(key), bound]);
    await sleep(60);
  }
  await Promise.race([done, bound]);
  // Keys typed near the end are answered just after it.
  if (got.done) await sleep(1000);
  await context.close();
  const keys = got.keys.filter((k) => k.during);
  if (got.done) return { burst: got.done.burst, finished: true, gap: got.done.gap, keys };
  return { burst: BOUND_MS, finished: false, delivered: got.progress?.delivered ?? 0, total: size, gap: got.progress?.gap ?? NaN, keys };
}

const median = (values) => {
  if (!values.length) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const max = (values) => (values.length ? Math.max(...values) : NaN);

try {
  for (const size of SIZES) {
    const runs = { contender: [], anchor: [] };
    for (let round = 0; round < ROUNDS; round++) {
      for (const which of round % 2 ? ["anchor", "contender"] : ["contender", "anchor"]) {
        runs[which].push(which === "contender" ? await contender(size) : await anchor(size));
      }
    }
    const bursts = runs.contender;
    const keys = bursts.flatMap((r) => r.keys);
    const load = median(runs.anchor.map((r) => r.load));
    const unfinished = bursts.filter((r) => !r.finished);
    const burstText = unfinished.length
      ? `> ${Math.round(BOUND_MS / 1000)} s in ${unfinished.length} of ${bursts.length} (${unfinished.map((r) => `${r.delivered} of ${r.total} events taken by then`).join(", ")})`
      : `${Math.round(median(bursts.map((r) => r.burst)))} ms`;
    const summary = {
      burst: burstText,
      burstRuns: bursts.map((r) => Math.round(r.burst)),
      snapshotLoadMs: Math.round(load),
      ratio: unfinished.length ? `> ${(BOUND_MS / load).toFixed(1)}` : Number((median(bursts.map((r) => r.burst)) / load).toFixed(2)),
      keystrokesDuringBurst: keys.length,
      echoMs: { median: Math.round(median(keys.map((k) => k.echo))), max: Math.round(max(keys.map((k) => k.echo))) },
      echoFrames: { median: median(keys.map((k) => k.echoFrames)), max: max(keys.map((k) => k.echoFrames)) },
      listMs: { median: Math.round(median(keys.map((k) => k.list))), max: Math.round(max(keys.map((k) => k.list))) },
      listFrames: { median: median(keys.map((k) => k.listFrames)), max: max(keys.map((k) => k.listFrames)) },
      longestFrameGapMs: Math.round(max(bursts.map((r) => r.gap))),
    };
    console.log(`${size} title events on a library of ${size}, against its snapshot load, ${ROUNDS} rounds`);
    for (const [k, v] of Object.entries(summary)) console.log(`  ${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`);
  }
} finally {
  await h.teardown();
}
