// What the page costs: the size of the built scripts and styles, and a library at the title
// cap. Its timings are measured by bench/page_library_bench.sh, not here.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile, stat } from "node:fs/promises";
import { join } from "node:path";
import { DIST, bridgeWith, gameView, setup, snapshotOf } from "./harness.mjs";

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

it("shows, scrolls and filters a library at the cap of 100,000 titles, drawing only the visible rows", async () => {
  const size = 100_000;
  const config = bridgeWith(snapshotOf([]), {}, { watchRows: size, library: { count: size, template: gameView("t") } });
  const { page, errors } = await h.open("", config);
  await page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: 120_000 });
  const nav = page.getByRole("navigation", { name: "Library" });
  const rendered = () => nav.getByRole("button").count();
  assert.ok((await rendered()) > 10 && (await rendered()) < 60, `${await rendered()} rows rendered for a window of about 15`);
  await h.shot(page, "library-100000");

  // A quarter down, inside the 50,000 installed games (the odd numbers), the rows in view are
  // those around the 25,000th of them (Title 50001), in name order.
  await page.evaluate(() => {
    const el = document.querySelector('nav[aria-label="Library"]');
    el.scrollTop = (el.scrollHeight - el.clientHeight) / 4;
  });
  const inView = () =>
    page.evaluate(() => {
      const el = document.querySelector('nav[aria-label="Library"]');
      const view = el.getBoundingClientRect();
      return [...el.querySelectorAll("button")]
        .filter((b) => b.getBoundingClientRect().bottom > view.top && b.getBoundingClientRect().top < view.bottom)
        .map((b) => b.querySelector("bdi").textContent);
    });
  await page.waitForFunction(() => document.querySelector('nav[aria-label="Library"]').innerText.includes("Title 50"));
  const names = await inView();
  assert.ok(names.length > 5 && names.every((n) => /^Title (49|50)\d{3}/.test(n)), names.join(", "));
  assert.deepEqual(names, [...names].sort(), "rows in name order");

  // Each keystroke lists exactly the matches; a longer query narrows, a shorter one widens.
  const field = page.getByPlaceholder("Search library");
  const expected = (text) => page.evaluate((q) => window.__replies.snapshot.value.games.filter((g) => g.name.toLowerCase().includes(q)).length, text.trim().toLowerCase());
  for (const text of ["Title 04", "title 042", "Title 04", "Iron", "zzz", ""]) {
    await field.fill(text);
    const count = await expected(text);
    if (count === 0) {
      await nav.getByText("Nothing matches your search.").waitFor();
    } else {
      await page.waitForFunction((n) => document.querySelector('nav [data-count]')?.getAttribute("data-count") === String(n), count);
      assert.ok((await rendered()) <= 60, text);
    }
  }
  assert.deepEqual(errors, []);
});
