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

it("measures the first render of a 500-title library and a search keystroke", async () => {
  const statuses = ["installed", "not_installed", "update_available", "installing", "paused", "error", "running"];
  const games = Array.from({ length: 500 }, (_, i) =>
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
  // The first frame in which every row exists, against the moment the snapshot reply arrived.
  const config = bridgeWith(snapshotOf(games), { snapshot: { value: snapshotOf(games), delay: 300 } }, { watchRows: 500 });
  const { page } = await h.open("", config);
  await page.waitForFunction(() => window.__shownAt !== undefined);
  const firstRender = await page.evaluate(() => window.__shownAt - window.__repliedAt.snapshot);

  // Each keystroke: the first frame after it (the field's echo), and the first frame in which
  // the list holds exactly the matching titles.
  const keystrokes = [];
  for (const text of ["E", "Em", "Emb", "", "Title 4", ""]) {
    const expected = games.filter((g) => g.name.toLowerCase().includes(text.trim().toLowerCase())).length;
    keystrokes.push(
      await page.evaluate(
        async ([value, count]) => {
          const input = document.querySelector('input[type="search"]');
          const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
          const listed = () => document.querySelector('nav[aria-label="Library"] [data-count]')?.getAttribute("data-count");
          const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
          const t0 = performance.now();
          setter.call(input, value);
          input.dispatchEvent(new Event("input", { bubbles: true }));
          await frame();
          const echo = performance.now() - t0;
          while (listed() !== String(count)) await frame();
          return { echo: Math.round(echo), list: Math.round(performance.now() - t0) };
        },
        [text, expected],
      ),
    );
  }
  assert.equal(await page.locator('nav[aria-label="Library"] [data-count]').getAttribute("data-count"), "500");
  const rendered = await page.locator('nav[aria-label="Library"] button').count();
  assert.ok(rendered > 10 && rendered < 60, `${rendered} rows rendered for a window of about 15`);
  await h.shot(page, "library-500");
  const record = { firstRenderMs: Math.round(firstRender), keystrokes };
  console.log(`500 titles: ${JSON.stringify(record)}`);
  await writeFile(join(SHOTS, "budget.json"), JSON.stringify(record, null, 2));
});
