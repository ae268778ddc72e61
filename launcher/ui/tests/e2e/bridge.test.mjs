// The built page set inside a stand-in for the launcher's window: a bridge object that answers
// commands like the launcher and pushes events, as the desktop shell does.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { bridgeWith, gameView, setup, snapshotOf } from "./harness.mjs";

let h;
before(async () => {
  h = await setup();
});
after(async () => {
  await h.teardown();
});

async function inWindow(snapshot, replies, { wait = true } = {}) {
  const opened = await h.open("", bridgeWith(snapshot, replies));
  if (wait) await opened.page.getByRole("navigation", { name: "Library" }).waitFor();
  return opened;
}

const sent = (page) => page.evaluate(() => window.__sent);
const invokes = async (page, cmd) => (await sent(page)).filter((m) => m.type === "invoke" && m.cmd === cmd);

const installed = { root: "C:\\Games\\A", channel: "stable", version: "1.0.0", buildId: "b1", sizeBytes: 1000, autoUpdate: null, updatesBlocked: false };

describe("inside the launcher's window", () => {
  it("shows the loading layout until the snapshot arrives", async () => {
    const { page, server } = { ...(await inWindow(snapshotOf([]), { snapshot: { hang: true } }, { wait: false })), server: h.server };
    await page.getByTestId("loading").waitFor();
    await h.shot(page, "state-loading");
    assert.ok(!server.requested.some((p) => p.includes("api-mock")), "the window never loads the mock");
    assert.ok(server.requested.some((p) => p.includes("api-bridge")));
  });

  it("shows the start failure with the launcher's message", async () => {
    const { page } = await inWindow(snapshotOf([]), { snapshot: { error: { code: "io", message: "Couldn't read the library." } } }, { wait: false });
    await page.getByRole("heading", { name: "RavnLauncher couldn't start" }).waitFor();
    await page.getByText("Couldn't read the library.").waitFor();
    await page.getByRole("button", { name: "Try again" }).waitFor();
    await h.shot(page, "state-failed");
  });

  it("opens the empty library page, then the first title of a later snapshot", async () => {
    const { page } = await inWindow(snapshotOf([]));
    await page.getByRole("heading", { name: "Your library is empty" }).waitFor();
    await page.getByText("Nothing here yet.").waitFor();
    await h.shot(page, "empty-library");
    await page.evaluate((s) => window.__emit("ravn://snapshot", s), snapshotOf([gameView("b-game", { name: "B" }), gameView("a-game", { name: "A" })], { online: false }));
    await page.getByRole("heading", { name: "B", level: 1 }).waitFor();
    await page.getByText("You're offline. Everything installed still works. Library last updated never.").waitFor();
  });

  it("shows hostile titles and texts as text", async () => {
    const hostile = `Quote " back \\ sep \u2028 end </script><script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">`;
    const game = gameView("hostile", {
      name: hostile,
      tagline: hostile,
      description: hostile,
      error: { code: "io", message: hostile, retryable: true },
      status: "error",
    });
    const { page } = await inWindow(snapshotOf([game]));
    await page.getByRole("heading", { name: hostile, level: 1 }).waitFor();
    assert.equal(await page.getByRole("heading", { level: 1 }).innerText(), hostile);
    await page.getByRole("alert").getByText(hostile).waitFor();
    await page.evaluate((g) => window.__emit("ravn://game", g), { ...game, name: `${hostile} 2` });
    await page.getByRole("heading", { name: `${hostile} 2`, level: 1 }).waitFor();
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(await page.locator("img[src=x]").count(), 0);
  });

  it("sends each command by name with its argument object", async () => {
    const game = gameView("ember", { name: "Ember", install: installed, status: "update_available",
      channels: [{ id: "stable", displayName: "Stable", description: "", version: "1.1.0", buildId: "b2", publishedAt: null, sizeBytes: 5 }] });
    const { page } = await inWindow(snapshotOf([game]));
    await page.getByRole("button", { name: "Update", exact: true }).click();
    await page.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Add to Start menu" }).click();
    await page.getByTestId("toast").getByText("Added to the Start menu").waitFor();
    assert.deepEqual((await invokes(page, "update_game")).map((m) => m.args), [{ gameId: "ember" }]);
    assert.deepEqual((await invokes(page, "create_shortcut")).map((m) => m.args), [{ gameId: "ember", location: "start_menu" }]);
    assert.deepEqual((await invokes(page, "release_notes")).map((m) => m.args), [{ gameId: "ember", channel: "stable" }]);
  });

  it("turns a refusal into an error toast with the launcher's message", async () => {
    const game = gameView("ember", { name: "Ember", install: installed, status: "installed" });
    const { page } = await inWindow(snapshotOf([game]), {
      launch_game: { error: { code: "busy", message: "Wait for the current operation to finish." } },
    });
    await page.getByRole("button", { name: "Play", exact: true }).click();
    const toast = page.getByTestId("toast");
    await toast.getByText("Couldn't launch Ember").waitFor();
    assert.equal(await toast.locator(".selectable").innerText(), "Wait for the current operation to finish.");
    assert.equal(await toast.getAttribute("data-tone"), "error");
    await h.shot(page, "toast-error");
  });

  it("after Move aside, an Escape sends no cancel and both buttons stay disabled", async () => {
    const game = gameView("ember", { name: "Ember", status: "error", conflicts: { paths: ["game.exe", "data\\a.pak"] } });
    const { page } = await inWindow(snapshotOf([game]), { resolve_conflicts: { delay: 1500 } }, { wait: false });
    const dialog = page.getByRole("dialog", { name: "Existing files found" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Move aside & continue" }).click();
    await page.keyboard.press("Escape");
    await dialog.getByRole("button", { name: "Close" }).click({ force: true });
    assert.equal(await dialog.getByRole("button", { name: "Cancel install" }).isDisabled(), true);
    assert.equal(await dialog.getByRole("button", { name: "Move aside & continue" }).isDisabled(), true);
    await page.waitForFunction(() => window.__repliedAt.resolve_conflicts !== undefined);
    assert.deepEqual((await invokes(page, "resolve_conflicts")).map((m) => m.args.action), ["move_aside"]);
    await page.evaluate((g) => window.__emit("ravn://game", g), { ...game, status: "queued", conflicts: null });
    await dialog.waitFor({ state: "detached" });
  });

  it("shows each operation state on the game page as the launcher reports it", async () => {
    const progress = (done, over = {}) => ({ phase: "downloading", bytesDone: done, bytesTotal: 10_000, filesDone: 3, filesTotal: 1234, speedBps: 5_000_000, etaSecs: 65, ...over });
    const stable = (version) => ({ id: "stable", displayName: "Stable", description: "", version, buildId: "b", publishedAt: null, sizeBytes: 10 });
    const games = [
      gameView("a-verifying", { name: "A verifying", install: installed, status: "verifying", progress: progress(500, { phase: "verifying" }) }),
      gameView("b-repairing", { name: "B repairing", install: installed, status: "repairing", progress: progress(500) }),
      gameView("c-blocked", { name: "C blocked", install: { ...installed, updatesBlocked: true }, status: "update_available", channels: [stable("2.0.0")] }),
      gameView("d-paused", { name: "D paused", status: "paused", progress: progress(500, { speedBps: 0, etaSecs: null }) }),
      gameView("e-downloading", { name: "E downloading", status: "installing", progress: progress(4237) }),
      gameView("f-failed", { name: "F failed", install: installed, status: "error", error: { code: "io", message: "A file couldn't be read or written. Make sure the install folder is accessible.", retryable: true } }),
      gameView("g-switch", { name: "G switch", install: { ...installed, version: "1.10.0" }, status: "installed",
        channels: [stable("1.10.0"), { ...stable("1.9.0"), id: "beta", displayName: "Beta" }] }),
    ];
    const { page } = await inWindow(snapshotOf(games));
    const hero = page.getByTestId("game-page");
    const show = async (name) => {
      await page.getByRole("navigation", { name: "Library" }).getByRole("button", { name: new RegExp(`^${name}`) }).click();
      await hero.getByRole("heading", { name, level: 1 }).waitFor();
    };
    const button = (name) => hero.getByRole("button", { name, exact: true });

    await show("A verifying");
    assert.equal(await button("Pause").isDisabled(), true);
    assert.equal(await button("Cancel download").count(), 0);

    await show("B repairing");
    assert.equal(await button("Pause").isDisabled(), true);
    assert.equal(await button("Cancel download").count(), 1);

    await show("C blocked");
    assert.equal(await button("Update").isDisabled(), true);
    assert.match(await page.getByTestId("status-line").innerText(), /Updates unavailable/);
    await button("More options").click();
    assert.equal(await page.getByRole("menuitem", { name: "Verify & repair files" }).getAttribute("aria-disabled"), "true");
    await page.keyboard.press("Escape");

    await show("D paused");
    const panel = page.getByTestId("progress-panel");
    assert.match(await panel.innerText(), /^Paused 5\.0%/);
    assert.match(await panel.innerText(), /Speed —/);
    assert.match(await panel.innerText(), /Time left —/);
    assert.match(await panel.locator('[role="progressbar"] > div').getAttribute("class"), /bg-warning/);
    assert.equal(await button("Resume").isEnabled(), true);

    await show("E downloading");
    assert.match(await page.getByTestId("progress-panel").innerText(), /^Downloading 42%[\s\S]*3 \/ 1,234 files[\s\S]*Speed 4\.8 MB\/s[\s\S]*Time left 1m 05s/);

    await show("F failed");
    await page.getByRole("alert").getByText("Error code: io. Your existing installation has not been changed.").waitFor();
    assert.equal(await button("Repair").isEnabled(), true);

    await show("G switch");
    await hero.getByRole("tab", { name: "Game settings" }).click();
    await hero.getByRole("combobox", { name: "Release channel" }).click();
    await page.getByRole("option", { name: /^Beta/ }).click();
    const dialog = page.getByRole("dialog", { name: "Switch to Beta?" });
    await dialog.getByText("This installs version 1.9.0, which is older than your current version 1.10.0. Saves from newer versions may not be compatible.").waitFor();
    await dialog.getByRole("button", { name: "Switch channel" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "set_game_channel"));
    assert.deepEqual((await invokes(page, "set_game_channel")).map((m) => m.args), [{ gameId: "g-switch", channel: "beta" }]);
  });

  it("follows the title's channels while its page is open: the first release, then a newer one", async () => {
    const unreleased = { id: "stable", displayName: "Stable", description: "", version: null, buildId: null, publishedAt: null, sizeBytes: null };
    const release = (version) => ({ ...unreleased, version, buildId: `b-${version}`, publishedAt: "2026-01-02T00:00:00Z", sizeBytes: 10 });
    const notes = (version) => ({ value: { version, publishedAt: "2026-01-02T00:00:00Z", markdown: `Notes for ${version}` } });
    const game = gameView("ember", { name: "Ember", channels: [unreleased] });
    const { page } = await inWindow(snapshotOf([game]), {
      release_notes: notes("1.0.0"),
      plan_install: { value: { root: "/home/u/Library/ember", requiredBytes: 10, availableBytes: 100, existingInstall: false } },
    });
    const hero = page.getByTestId("game-page");
    await hero.getByText("Nothing has been released yet. Patch notes will appear here with the first build.").waitFor();
    const emit = (g) => page.evaluate((g) => window.__emit("ravn://game", g), g);

    await emit({ ...game, channels: [release("1.0.0")] });
    await hero.getByText("Notes for 1.0.0").waitFor();
    await hero.getByRole("button", { name: "Install", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Install Ember" });
    await dialog.getByText("/home/u/Library/ember").waitFor();
    assert.equal(await dialog.getByRole("button", { name: "Install", exact: true }).isEnabled(), true);
    assert.deepEqual((await invokes(page, "plan_install")).map((m) => m.args), [{ gameId: "ember", channel: "stable", root: null }]);
    await page.keyboard.press("Escape");

    // Installed at 1.0.0, then a refresh brings 1.1.0 and the title updates.
    await page.evaluate((n) => (window.__replies.release_notes = n), notes("1.1.0"));
    await emit({ ...game, channels: [release("1.1.0")], install: installed, status: "update_available" });
    await hero.getByText("Notes for 1.1.0").waitFor();
    await emit({ ...game, channels: [release("1.1.0")], install: { ...installed, version: "1.1.0" }, status: "installed" });
    assert.deepEqual((await invokes(page, "release_notes")).map((m) => m.args.channel), ["stable", "stable"]);
  });

  it("installs only into a folder whose plan succeeded: a refused folder disables Install (worded for Linux)", async () => {
    const game = gameView("ember", { name: "Ember" });
    const plan = (root) => ({ value: { root, requiredBytes: 10, availableBytes: 100, existingInstall: false } });
    const { page } = await h.open("", bridgeWith(snapshotOf([game]), { plan_install: plan("/home/u/Library/ember"), choose_folder: { value: "/" } }, { platform: "linux" }));
    await page.getByTestId("game-page").getByRole("button", { name: "Install", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Install Ember" });
    const install = dialog.getByRole("button", { name: "Install", exact: true });
    await dialog.getByText("/home/u/Library/ember").waitFor();
    assert.equal(await install.isEnabled(), true);

    const refusal = "unsafe install location: a drive root cannot be an install folder";
    await page.evaluate((message) => (window.__replies.plan_install = { error: { code: "unsafe_location", message } }), refusal);
    await dialog.getByRole("button", { name: "Browse" }).click();
    await page.getByTestId("toast").getByText("Couldn't prepare the installation").waitFor();
    assert.equal(await page.getByTestId("toast").locator(".selectable").innerText(), "unsafe install location: the root folder cannot be an install folder");
    assert.equal(await dialog.getByText("/home/u/Library/ember").count(), 0, "the refused folder's dialog shows the default folder");
    assert.equal(await install.isDisabled(), true);

    // A folder that the launcher accepts makes Install available again, for that folder.
    await page.evaluate((p) => {
      window.__replies.plan_install = p;
      window.__replies.choose_folder = { value: "/srv/games" };
    }, plan("/srv/games/ember"));
    await dialog.getByRole("button", { name: "Browse" }).click();
    await dialog.getByText("/srv/games/ember").waitFor();
    await install.click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual((await invokes(page, "install_game")).map((m) => m.args.root), ["/srv/games/ember"]);
  });

  it("installs only from the latest plan for the shown choice: a refusal on reopening or a plan still on its way disables Install", async () => {
    const game = gameView("ember", { name: "Ember" });
    const plan = (root) => ({ value: { root, requiredBytes: 10, availableBytes: 100, existingInstall: false } });
    const { page } = await inWindow(snapshotOf([game]), { plan_install: plan("/home/u/Library/ember") });
    const hero = page.getByTestId("game-page");
    const dialog = page.getByRole("dialog", { name: "Install Ember" });
    const install = dialog.getByRole("button", { name: "Install", exact: true });
    const location = dialog.getByText("/home/u/Library/ember");
    await hero.getByRole("button", { name: "Install", exact: true }).click();
    await location.waitFor();
    assert.equal(await install.isEnabled(), true);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });

    // The same choice planned again on reopening, now refused: the earlier plan no longer counts.
    await page.evaluate(() => (window.__replies.plan_install = { error: { code: "io", message: "the library folder is gone" } }));
    await hero.getByRole("button", { name: "Install", exact: true }).click();
    await page.getByTestId("toast").getByText("Couldn't prepare the installation").waitFor();
    assert.equal(await install.isDisabled(), true);
    assert.equal(await location.count(), 0);

    // Accepted again; then a folder whose plan has not come yet: the previous plan stays on
    // screen, but Install waits for the one for the new folder.
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    await page.evaluate((p) => (window.__replies.plan_install = p), plan("/home/u/Library/ember"));
    await hero.getByRole("button", { name: "Install", exact: true }).click();
    await location.waitFor();
    assert.equal(await install.isEnabled(), true);
    await page.evaluate(() => {
      window.__replies.plan_install = { hang: true };
      window.__replies.choose_folder = { value: "/srv/games" };
    });
    await dialog.getByRole("button", { name: "Browse" }).click();
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "plan_install" && m.args.root === "/srv/games"));
    assert.equal(await location.count(), 1);
    assert.equal(await install.isDisabled(), true);
    assert.deepEqual(await invokes(page, "install_game"), []);
  });

  it("ignores a plan that arrives after a later choice's plan: the dialog shows the later one and installs it", async () => {
    const channel = (id, displayName) => ({ id, displayName, description: "", version: "1.0.0", buildId: `b-${id}`, publishedAt: "2026-01-01T00:00:00Z", sizeBytes: 10 });
    const game = gameView("ember", { name: "Ember", channels: [channel("stable", "Stable"), channel("beta", "Beta")] });
    const plan = (root, requiredBytes) => ({ value: { root, requiredBytes, availableBytes: 100, existingInstall: false } });
    // The first choice's plan waits in the bridge until the second choice's has been shown.
    const { page } = await inWindow(snapshotOf([game]), { plan_install: { ...plan("/home/u/Library/ember-stable", 10), hold: true } });
    await page.getByTestId("game-page").getByRole("button", { name: "Install", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Install Ember" });
    const install = dialog.getByRole("button", { name: "Install", exact: true });
    await page.waitForFunction(() => window.__held.length === 1);

    await page.evaluate((p) => (window.__replies.plan_install = p), plan("/home/u/Library/ember-beta", 20));
    await dialog.getByRole("combobox", { name: "Release channel" }).click();
    await page.getByRole("option", { name: /^Beta/ }).click();
    await dialog.getByText("/home/u/Library/ember-beta").waitFor();
    assert.equal(await install.isEnabled(), true);

    // The first plan arrives now; once the page has had it and drawn twice, nothing changed.
    const delivered = await page.evaluate(() => window.__delivered);
    await page.evaluate(() => window.__held.shift()());
    await page.waitForFunction((n) => window.__delivered > n, delivered);
    await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    assert.equal(await dialog.getByText("/home/u/Library/ember-stable").count(), 0);
    await dialog.getByText("/home/u/Library/ember-beta").waitFor();
    assert.equal(await install.isEnabled(), true);
    await install.click();
    await dialog.waitFor({ state: "detached" });
    assert.deepEqual(
      (await invokes(page, "plan_install")).map((m) => m.args.channel),
      ["stable", "beta"],
    );
    assert.deepEqual(
      (await invokes(page, "install_game")).map((m) => [m.args.channel, m.args.root]),
      [["beta", "/home/u/Library/ember-beta"]],
    );
  });

  it("defaults a game to a desktop shortcut and a program to the Start menu, and sends what the switches show", async () => {
    const plan = { value: { root: "/home/u/Library/t", requiredBytes: 10, availableBytes: 100, existingInstall: false } };
    const rows = [
      { category: "game", desktop: "true", startMenu: "false", shortcuts: ["desktop"] },
      { category: "software", desktop: "false", startMenu: "true", shortcuts: ["start_menu"] },
    ];
    for (const row of rows) {
      const { page } = await inWindow(snapshotOf([gameView("t", { name: "T", category: row.category })]), { plan_install: plan });
      await page.getByTestId("game-page").getByRole("button", { name: "Install", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Install T" });
      await dialog.getByText("/home/u/Library/t").waitFor();
      assert.equal(await dialog.getByRole("switch", { name: "Create desktop shortcut" }).getAttribute("aria-checked"), row.desktop, row.category);
      assert.equal(await dialog.getByRole("switch", { name: "Add to Start menu" }).getAttribute("aria-checked"), row.startMenu, row.category);
      await dialog.getByRole("button", { name: "Install", exact: true }).click();
      await dialog.waitFor({ state: "detached" });
      assert.deepEqual((await invokes(page, "install_game")).map((m) => m.args.shortcuts), [row.shortcuts], row.category);
    }
  });

  it("isolates every catalog text for bidirectional display, also inside sentences", async () => {
    // Each catalog text ends in a right-to-left override: without isolation it would turn
    // the text after it around ("Uninstall … ?" shown with the question mark inside).
    const rlo = (text) => `${text} \u202Egnp.exe`;
    const channel = (id, version) => ({ id, displayName: rlo(id), description: rlo(`${id} notes`), version, buildId: "b", publishedAt: "2026-01-01T00:00:00Z", sizeBytes: 10 });
    const ember = gameView("ember", {
      name: rlo("Ember"), tagline: rlo("tagline"), description: rlo("about"), developer: rlo("dev"),
      channels: [channel("stable", rlo("1.1.0")), channel("beta", rlo("1.2.0"))],
      install: { ...installed, root: rlo("/games/ember"), version: rlo("1.0.0") }, status: "update_available",
      links: [{ label: rlo("Site"), url: "https://example.com/" }],
      announcements: [{ id: "a1", title: rlo("news"), body: "Body", publishedAt: null }],
    });
    const pixel = gameView("pixel", { name: rlo("Pixel"), channels: [channel("stable", "1.0.0"), channel("beta", "1.1.0")] });
    const queued = gameView("queued", { name: rlo("Queued"), status: "queued" });
    const hollow = gameView("hollow", { name: rlo("Hollow"), status: "error", conflicts: { paths: [rlo("game.exe")] } });
    const snapshot = snapshotOf([ember, pixel, queued, hollow], { queue: ["queued"] });
    snapshot.settings.libraryDir = rlo("/home/u/Library");
    const catalog = [
      ...[ember, pixel, queued, hollow].flatMap((g) => [g.name, g.tagline, g.description, g.developer, ...g.channels.flatMap((c) => [c.displayName, c.description, c.version])]),
      ember.install.root, ember.install.version, ember.links[0].label, ember.announcements[0].title, hollow.conflicts.paths[0],
      snapshot.settings.libraryDir, "notes \u202E1.1.0",
    ];
    const { page } = await inWindow(snapshot, {
      release_notes: { value: { version: "notes \u202E1.1.0", publishedAt: null, markdown: "Notes" } },
      launch_game: { error: { code: "busy", message: "Wait." } },
    });
    const hero = page.getByTestId("game-page");
    const check = async (where) => {
      const { seen, bad } = await page.evaluate((catalog) => {
        const known = new Set(catalog);
        const out = { seen: 0, bad: [] };
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let t = walker.nextNode(); t; t = walker.nextNode()) {
          if (!t.data.includes("\u202E")) continue;
          out.seen++;
          let el = t.parentElement;
          while (el && !["isolate", "isolate-override", "plaintext"].includes(getComputedStyle(el).unicodeBidi)) el = el.parentElement;
          if (!el || !known.has(el.textContent)) out.bad.push((el ?? t.parentElement).outerHTML.slice(0, 160));
        }
        return out;
      }, catalog);
      assert.ok(seen > 0, `${where}: no catalog text found`);
      assert.deepEqual(bad, [], where);
      return seen;
    };

    await hero.getByText("Notes", { exact: true }).waitFor();
    await check("game page");
    await hero.getByRole("tab", { name: "Versions" }).click();
    await check("versions");
    await hero.getByRole("tab", { name: "Game settings" }).click();
    await check("game settings");
    await hero.getByRole("button", { name: /^Play/ }).click();
    await page.getByTestId("toast").waitFor();
    await check("toast");
    await hero.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    await page.getByRole("dialog").waitFor();
    await check("uninstall dialog");
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("navigation", { name: "Library" }).getByRole("button", { name: /^Pixel/ }).click();
    await hero.getByRole("button", { name: "Install", exact: true }).click();
    await page.getByRole("dialog").getByRole("combobox", { name: "Release channel" }).click();
    await page.getByRole("option").first().waitFor();
    await check("install dialog");
    await page.getByRole("option").first().click();
    await page.getByRole("dialog").getByRole("button", { name: "Cancel" }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("button", { name: /^Downloads/ }).click();
    await page.getByRole("heading", { name: "Updates available" }).waitFor();
    await check("downloads");
    await page.getByRole("button", { name: /^Settings/ }).click();
    await page.getByRole("heading", { name: "Settings", level: 1 }).waitFor();
    await check("settings");
    await page.getByRole("navigation", { name: "Library" }).getByRole("button", { name: /^Hollow/ }).click();
    await page.getByRole("dialog", { name: /Existing files found/ }).waitFor();
    await check("conflicts");
  });

  it("follows launcher update events: an unknown download share, an error, then no update", async () => {
    const { page } = await inWindow(snapshotOf([gameView("a")]));
    await page.getByRole("button", { name: /^Settings/ }).click();
    const offer = { version: "0.2.0", notes: "", stage: "downloading", progress: null, error: null };
    await page.evaluate((u) => window.__emit("ravn://launcher-update", u), offer);
    const card = page.getByRole("status").filter({ hasText: "RavnLauncher 0.2.0" });
    assert.equal(await card.getByRole("button", { name: "Downloading…" }).isDisabled(), true);
    assert.equal(await card.getByRole("progressbar").getAttribute("data-state"), "indeterminate");
    await page.getByText("Version 0.2.0 is downloading.").waitFor();
    await page.evaluate((u) => window.__emit("ravn://launcher-update", u), { ...offer, stage: "available", error: "Couldn't check for or download the launcher update. Try again later." });
    await card.getByText("Couldn't check for or download the launcher update. Try again later.").waitFor();
    assert.equal(await card.getByRole("button", { name: "Update and restart" }).isEnabled(), true);
    await page.evaluate(() => window.__emit("ravn://launcher-update", null));
    await card.waitFor({ state: "detached" });
    await page.getByText("You have version 0.1.5.").waitFor();
  });

  it("springs a refused setting back and shows the launcher's message", async () => {
    const { page } = await inWindow(snapshotOf([gameView("a")]));
    await page.getByRole("button", { name: /^Settings/ }).click();
    const select = page.getByRole("combobox", { name: "Parallel file downloads" });
    await select.click();
    await page.getByRole("option", { name: "16" }).click();
    const toast = page.getByTestId("toast");
    await toast.getByText("Couldn't save settings").waitFor();
    await toast.getByText("Parallel downloads must be between 1 and 8.").waitFor();
    assert.equal(await select.innerText(), "4");
    await page.getByRole("combobox", { name: "Bandwidth limit" }).click();
    await page.getByRole("option", { name: "2.5 MB/s" }).click();
    await page.waitForFunction(() => window.__sent.some((m) => m.cmd === "update_settings" && m.args.patch.bandwidthLimitKbps === 2560));
    assert.deepEqual((await invokes(page, "update_settings")).map((m) => m.args.patch), [{ downloadConcurrency: 16 }, { bandwidthLimitKbps: 2560 }]);
  });

  it("offers a link only when the launcher opens it: https:// exactly as written", async () => {
    const game = gameView("ember", { name: "Ember",
      links: [{ label: "Upper", url: "HTTPS://example.com/up" }, { label: "Lower", url: "https://example.com/low" }],
      announcements: [{ id: "a", title: "News", body: "[Upper](HTTPS://example.com/up) and [Lower](https://example.com/low)", publishedAt: null }] });
    const { page } = await inWindow(snapshotOf([game]));
    const hero = page.getByTestId("game-page");
    await hero.getByText("News").waitFor();
    assert.equal(await hero.getByRole("button", { name: "Lower" }).count(), 2);
    assert.equal(await hero.getByRole("button", { name: "Upper" }).count(), 0);
    assert.equal(await hero.getByText("Upper").count(), 2, "the refused links stay as their labels");
  });

  it("words the platform as the shell names it, and shows the parallel downloads the launcher uses", async () => {
    const conflicted = gameView("ember", { name: "Ember", status: "error", conflicts: { paths: ["game.exe"] } });
    for (const [platform, concurrency, login, displaced, shown] of [
      ["linux", 0, "Start at login", ".ravn/displaced/", "1"],
      [undefined, 40, "Start with Windows", ".ravn\\displaced\\", "16"],
    ]) {
      const snapshot = snapshotOf([conflicted]);
      snapshot.settings.downloadConcurrency = concurrency;
      const { page } = await h.open("", bridgeWith(snapshot, {}, { platform }));
      const dialog = page.getByRole("dialog", { name: "Existing files found" });
      assert.match(await dialog.innerText(), new RegExp(`They will be moved to ${displaced.replace(/[\\/.]/g, "\\$&")} — never deleted\\.`));
      await dialog.getByRole("button", { name: "Cancel install" }).click();
      await page.evaluate((g) => window.__emit("ravn://game", g), { ...conflicted, conflicts: null });
      await dialog.waitFor({ state: "detached" });
      await page.getByRole("button", { name: /^Settings/ }).click();
      await page.getByRole("switch", { name: login }).waitFor();
      assert.equal(await page.getByText(/Start with Windows|Start at login/).count(), 1, platform);
      assert.equal(await page.getByRole("combobox", { name: "Parallel file downloads" }).innerText(), shown);
    }
  });

  it("names every button and keeps focus inside a dialog until Escape closes it", async () => {
    const game = gameView("ember", { name: "Ember", install: installed, status: "installed",
      links: [{ label: "Site", url: "https://example.com/" }] });
    const { page } = await inWindow(snapshotOf([game, gameView("tool", { name: "Tool", category: "software" })]), {
      cache_info: { value: { bytes: 10, path: "C:\\cache" } },
    });
    const unnamed = async () =>
      (await page.locator("body").ariaSnapshot()).split("\n").filter((l) => /^\s*- button(\s*\[[^\]]*\])*:?\s*$/.test(l));
    assert.deepEqual(await unnamed(), []);
    await page.getByPlaceholder("Search library").focus();
    await page.keyboard.press("Tab");
    await page.waitForTimeout(300); // past the colour transition
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.outlineOffset];
    });
    assert.deepEqual(ring, ["solid", "2px", "rgb(46, 230, 214)", "2px"], "keyboard focus shows the accent ring");
    for (const nav of ["Downloads", "Settings"]) {
      await page.getByRole("button", { name: new RegExp(`^${nav}`) }).click();
      await page.getByRole("heading", { name: nav, level: 1 }).waitFor();
      assert.deepEqual(await unnamed(), [], nav);
    }
    await page.getByRole("button", { name: /^Ember/ }).click();
    await page.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    const dialog = page.getByRole("dialog", { name: "Uninstall Ember?" });
    await dialog.waitFor();
    assert.deepEqual(await unnamed(), []);
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      await page.keyboard.press("Tab");
      assert.ok(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]")), `focus left the dialog at step ${i}`);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await invokes(page, "uninstall_game").then((l) => l.length), 0);
  });
});
