// What the page costs: the size of the built scripts and styles, and how long a library of
// 500 titles takes to show and to filter. The times are printed and written beside the
// screenshots for the record; they are measurements, not pass marks.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { DIST, SHOTS, bridgeWith, gameView, setup, snapshotOf } from "./harness.mjs";

let h;
before(async () => {
  h = await setup();
});
after(async () => {
  await h.teardown();
});

it("keeps scripts and styles under 400 KB, with the mock in a chunk of its own", async () => {
  const files = (await readdir(join(DIST, "assets"))).filter((f) => /\.(js|css)$/.test(f));
  let total = 0;
  for (const f of files) total += (await stat(join(DIST, "assets", f))).size;
  console.log(`page set scripts and styles: ${total} bytes in ${files.length} files`);
  assert.ok(total < 400_000, `${total} bytes`);
  const mock = files.filter((f) => f.startsWith("api-mock-"));
  assert.equal(mock.length, 1);
  for (const f of files.filter((f) => !f.startsWith("api-mock-"))) {
    const text = await readFile(join(DIST, "assets", f), "utf8");
    assert.ok(!text.includes("Kelp Cathedral"), `${f} carries the mock's fixture`);
  }
});

function library(size) {
  const statuses = ["installed", "not_installed", "update_available", "installing", "paused", "error", "running"];
  return Array.from({ length: size }, (_, i) =>
    gameView(`title-${i}`, {
      name: `Title ${String(i).padStart(3, "0")} ${["Ember", "Hollow", "Iron", "Pixel", "Sound"][i % 5]}`,
      category: i % 4 === 0 ? "software" : "game",
      status: statuses[i % statuses.length],
      install: i % 2 ? { root: `C:\\G\\${i}`, channel: "stable", version: "1.0.0", buildId: "b", sizeBytes: 1, autoUpdate: null, updatesBlocked: false } : null,
      progress: statuses[i % statuses.length] === "installing"
        ? { phase: "downloading", bytesDone: i, bytesTotal: 1000, filesDone: 1, filesTotal: 9, speedBps: 1e6, etaSecs: 9 }
        : null,
    }),
  );
}

/**
 * Loads the page with a library of `size` titles and measures, in wall time: from the snapshot
 * reply to the first frame that shows rows, and for each keystroke the first frame after it
 * (the field's echo) and the first frame in which the list holds exactly the matching titles.
 */
async function measure(size, texts) {
  const games = library(size);
  const config = bridgeWith(snapshotOf(games), { snapshot: { value: snapshotOf(games), delay: 300 } }, { watchRows: size });
  const { page } = await h.open("", config);
  await page.waitForFunction(() => window.__shownAt !== undefined);
  const firstRender = await page.evaluate(() => window.__shownAt - window.__repliedAt.snapshot);
  const keystrokes = [];
  for (const text of texts) {
    const expected = games.filter((g) => g.name.toLowerCase().includes(text.trim().toLowerCase())).length;
    keystrokes.push(
      await page.evaluate(
        async ([value, count]) => {
          const input = document.querySelector('input[type="search"]');
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
          const listed = () => document.querySelector('nav[aria-label="Library"] [data-count]')?.getAttribute("data-count") ?? "0";
          const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
          const t0 = performance.now();
          setter.call(input, value);
          input.dispatchEvent(new Event("input", { bubbles: true }));
          await frame();
          const echo = performance.now() - t0;
          while (listed() !== String(count)) await frame();
          return { echo, list: performance.now() - t0 };
        },
        [text, expected],
      ),
    );
  }
  return { page, firstRender, keystrokes };
}

const median = (values) => {
  const v = [...values].sort((a, b) => a - b);
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};

it("measures a 500-title library against a 6-title one: first render and search keystrokes", async () => {
  // The contender (500 titles) and its anchor (6) run alternately, in rotating order, so a
  // machine that is busy with other work slows both alike; the ratio is the figure to read.
  const texts = ["E", "Em", "Emb", "", "Title 4", ""];
  const runs = { 6: [], 500: [] };
  for (let round = 0; round < 4; round++) {
    for (const size of round % 2 ? [6, 500] : [500, 6]) runs[size].push(await measure(size, texts));
  }
  const summary = {};
  for (const size of [6, 500]) {
    summary[size] = {
      firstRenderMs: Math.round(median(runs[size].map((r) => r.firstRender))),
      echoMs: Math.round(median(runs[size].flatMap((r) => r.keystrokes.map((k) => k.echo)))),
      listMs: Math.round(median(runs[size].flatMap((r) => r.keystrokes.map((k) => k.list)))),
    };
  }
  const ratio = (key) => Number((summary[500][key] / Math.max(1, summary[6][key])).toFixed(2));
  const record = { medians: summary, ratio500to6: { firstRender: ratio("firstRenderMs"), echo: ratio("echoMs"), list: ratio("listMs") } };

  const { page } = runs[500].at(-1);
  assert.equal(await page.locator('nav[aria-label="Library"] [data-count]').getAttribute("data-count"), "500");
  const rendered = await page.locator('nav[aria-label="Library"] button').count();
  assert.ok(rendered > 10 && rendered < 60, `${rendered} rows rendered for a window of about 15`);
  await h.shot(page, "library-500");
  console.log(`library of 500 against 6: ${JSON.stringify(record)}`);
  await writeFile(join(SHOTS, "budget.json"), JSON.stringify(record, null, 2));
});
