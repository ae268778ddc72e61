// The page's library at size: a library of N titles against one of 6, alternately and in
// rotating order in one run, in Debian's chromium driving the built page set through the
// stand-in bridge of its browser tests. Per size it reports the medians and the ratios
// N / 6 of: the first frame that shows rows after the snapshot reply; for each search
// keystroke the first frame after it (the field's echo) and the frame in which the list
// holds exactly the matches, in ms and in frames; and for a jump of the sidebar's scroll
// position, the frames until rows are drawn in the visible part.
//
// Run by page_library_bench.sh, which names the built page set (RAVN_UI_STAGE).
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const stage = process.env.RAVN_UI_STAGE;
if (!stage) {
  console.error("RAVN_UI_STAGE is not set: run bench/page_library_bench.sh");
  process.exit(2);
}
const { setup, bridgeWith, gameView, snapshotOf } = await import(pathToFileURL(join(stage, "tests/e2e/harness.mjs")).href);
const ROUNDS = Number(process.env.RAVN_BENCH_ROUNDS ?? 4);
const SIZES = (process.env.RAVN_BENCH_SIZES ?? "500,100000").split(",").map(Number);
const ANCHOR = 6;
const TEXTS = ["E", "Em", "Emb", "", "Title 4", ""];

const h = await setup();

async function measure(size) {
  const config = bridgeWith(snapshotOf([]), { snapshot: { value: snapshotOf([]), delay: 300 } }, {
    watchRows: size,
    library: { count: size, template: gameView("t") },
  });
  const { page } = await h.open("", config);
  await page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: 120_000 });
  const firstRender = await page.evaluate(() => window.__shownAt - window.__repliedAt.snapshot);
  const keystrokes = [];
  for (const text of TEXTS) {
    keystrokes.push(
      await page.evaluate(async (value) => {
        const query = value.trim().toLowerCase();
        const count = String(window.__replies.snapshot.value.games.filter((g) => g.name.toLowerCase().includes(query)).length);
        const input = document.querySelector('input[type="search"]');
        const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
        const listed = () => document.querySelector('nav[aria-label="Library"] [data-count]')?.getAttribute("data-count") ?? "0";
        const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
        const t0 = performance.now();
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
        await frame();
        const echo = performance.now() - t0;
        let frames = 1;
        while (listed() !== count && frames < 600) {
          await frame();
          frames++;
        }
        return { echo, list: performance.now() - t0, frames };
      }, text),
    );
  }
  const scrolls = await page.evaluate(async () => {
    const nav = document.querySelector('nav[aria-label="Library"]');
    const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
    const drawn = () => {
      const view = nav.getBoundingClientRect();
      return [...nav.querySelectorAll("button")].some((b) => {
        const r = b.getBoundingClientRect();
        return r.bottom > view.top && r.top < view.bottom;
      });
    };
    const out = [];
    for (const share of [0.5, 0.1, 0.9, 0.3, 1]) {
      const t0 = performance.now();
      nav.scrollTop = share * (nav.scrollHeight - nav.clientHeight);
      let frames = 0;
      do {
        await frame();
        frames++;
      } while (!drawn() && frames < 600);
      out.push({ ms: performance.now() - t0, frames });
    }
    return out;
  });
  return { firstRender, keystrokes, scrolls };
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

function summary(runs) {
  const keys = runs.flatMap((r) => r.keystrokes);
  const scrolls = runs.flatMap((r) => r.scrolls);
  return {
    firstRenderMs: Math.round(median(runs.map((r) => r.firstRender))),
    echoMs: Math.round(median(keys.map((k) => k.echo))),
    listMs: Math.round(median(keys.map((k) => k.list))),
    listFramesMedian: median(keys.map((k) => k.frames)),
    listFramesMax: Math.max(...keys.map((k) => k.frames)),
    scrollMs: Math.round(median(scrolls.map((s) => s.ms))),
    scrollFramesMax: Math.max(...scrolls.map((s) => s.frames)),
  };
}

try {
  for (const size of SIZES) {
    const runs = { [ANCHOR]: [], [size]: [] };
    for (let round = 0; round < ROUNDS; round++) {
      for (const n of round % 2 ? [ANCHOR, size] : [size, ANCHOR]) runs[n].push(await measure(n));
    }
    const contender = summary(runs[size]);
    const anchor = summary(runs[ANCHOR]);
    const ratio = {};
    for (const key of ["firstRenderMs", "echoMs", "listMs", "scrollMs"]) ratio[key] = Number((contender[key] / Math.max(1, anchor[key])).toFixed(2));
    console.log(`library of ${size} against ${ANCHOR} titles, ${ROUNDS} rounds`);
    console.log(`  ${size}: ${JSON.stringify(contender)}`);
    console.log(`  ${ANCHOR}: ${JSON.stringify(anchor)}`);
    console.log(`  ratio: ${JSON.stringify(ratio)}`);
  }
} finally {
  await h.teardown();
}
