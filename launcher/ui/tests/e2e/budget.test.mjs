// What the page costs: the size of the built scripts and styles, a library at the title cap,
// and a burst of title events on a large library. Their timings are measured by
// bench/page_library_bench.sh and bench/page_events_bench.sh, not here.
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

it("takes a burst of 20,000 title events on a library of 20,000 and answers a keystroke typed during it", async () => {
  const size = 20_000;
  const config = bridgeWith(snapshotOf([]), {}, { watchRows: size, library: { count: size, template: gameView("t") } });
  const { page, errors } = await h.open("", config);
  await page.waitForFunction(() => window.__shownAt !== undefined, null, { timeout: 120_000 });
  const field = page.getByPlaceholder("Search library");
  await field.click();

  // Every title gains an icon and a logo, one event per task as the window shell delivers
  // them. The events keep coming until the keystroke below shows in the field, so it is
  // answered during the burst; the shown title (the first) gets its event last.
  await page.evaluate(() => {
    const games = window.__replies.snapshot.value.games;
    const gained = (g) => ({ ...g, artwork: { icon: `ravn-asset://icon/${g.id}`, logo: `ravn-asset://logo/${g.id}` } });
    const input = document.querySelector('input[type="search"]');
    const burst = (window.__burst = { sent: 0, echoedDuring: false, done: false });
    const next = new MessageChannel();
    let i = 1;
    next.port1.onmessage = () => {
      if (burst.sent >= games.length - 1 && burst.echoedDuring) {
        window.__emit("ravn://game", gained(games[0]));
        burst.done = true;
        return;
      }
      window.__emit("ravn://game", gained(games[i]));
      i = (i % (games.length - 1)) + 1;
      burst.sent++;
      next.port2.postMessage(null);
    };
    next.port2.postMessage(null);
    const watch = () => {
      if (input.value === "7") burst.echoedDuring = true;
      else requestAnimationFrame(watch);
    };
    requestAnimationFrame(watch);
  });
  await page.keyboard.press("7");
  // Generous for a loaded machine: the burst takes about a second here, where applying each
  // event to the whole library took minutes.
  await page.waitForFunction(() => window.__burst.done, null, { timeout: 120_000, polling: 100 });
  await page.getByTestId("game-page").locator('img[src="ravn-asset://logo/title-0"]').waitFor({ timeout: 120_000 });

  // The list holds exactly the matches of the keystroke, and its rows show their new icons.
  const expected = await page.evaluate(() => window.__replies.snapshot.value.games.filter((g) => g.name.includes("7")).length);
  await page.waitForFunction((n) => document.querySelector("nav [data-count]")?.getAttribute("data-count") === String(n), expected);
  const rows = await page.evaluate(() =>
    [...document.querySelectorAll('nav[aria-label="Library"] button')].map((b) => [b.querySelector("bdi").textContent, b.querySelector("img")?.getAttribute("src") ?? null]),
  );
  assert.ok(rows.length > 5, `${rows.length} rows`);
  for (const [name, src] of rows) {
    assert.ok(name.includes("7"), name);
    assert.equal(src, `ravn-asset://icon/title-${Number(name.split(" ")[1])}`, name);
  }
  assert.deepEqual(errors, []);
});
