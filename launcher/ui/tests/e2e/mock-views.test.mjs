// The built page set against its mock backend, as a developer opens it in a browser.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { setup } from "./harness.mjs";

let h;
before(async () => {
  h = await setup();
});
after(async () => {
  await h.teardown();
});

async function ready(query = "") {
  const opened = await h.open(query);
  await opened.page.getByRole("navigation", { name: "Library" }).waitFor();
  return opened;
}

const sidebar = (page) => page.getByRole("navigation", { name: "Library" });
const openTitle = (page, name) => sidebar(page).getByRole("button", { name: new RegExp(`^${name}`) }).click();

describe("with the mock backend", () => {
  it("groups the library by category, installed first, and filters it by search", async () => {
    const { page, errors } = await ready();
    const text = await sidebar(page).innerText();
    const order = ["Games", "INSTALLED", "Ember Reach", "Iron Meridian", "AVAILABLE", "Hollow Tide", "Starfall Tactics",
      "Software", "INSTALLED", "Pixel Forge", "AVAILABLE", "Sound Atlas"];
    let at = -1;
    for (const word of order) {
      const next = text.indexOf(word, at + 1);
      assert.ok(next > at, `${word} after position ${at} in ${JSON.stringify(text)}`);
      at = next;
    }
    // The list follows the field at a lower priority: wait for it to settle before reading it.
    const listed = (n) => page.waitForFunction((count) => document.querySelector('nav [data-count]')?.getAttribute("data-count") === String(count), n);
    await page.getByPlaceholder("Search library").fill("  TIDE ");
    await listed(1);
    assert.deepEqual(await sidebar(page).getByRole("button").allInnerTexts(), ["Hollow Tide"]);
    assert.equal(await sidebar(page).getByText("Software").count(), 0);
    await page.getByPlaceholder("Search library").fill("zzz");
    await sidebar(page).getByText("Nothing matches your search.").waitFor();
    await page.getByPlaceholder("Search library").fill("");
    await listed(6);
    assert.equal(await sidebar(page).getByRole("button").count(), 6);
    await h.shot(page, "game-update-available");
    assert.deepEqual(errors, []);
  });

  it("shows each fixture title in its own state", async () => {
    const { page } = await ready();
    const hero = page.getByTestId("game-page");
    const cases = [
      ["Ember Reach", "UPDATE AVAILABLE", ["Update", "Play 1.3.8", "More options"]],
      ["Hollow Tide", "NOT INSTALLED", ["Install"]],
      ["Iron Meridian", "ARCHIVED", ["Play", "More options"]],
      ["Pixel Forge", "READY TO LAUNCH", ["Launch", "More options"]],
      ["Sound Atlas", "NOT INSTALLED", ["Install"]],
    ];
    for (const [name, status, buttons] of cases) {
      await openTitle(page, name);
      await hero.getByRole("heading", { name, level: 1 }).waitFor();
      assert.equal((await page.getByTestId("status-line").innerText()).split("\n")[0].trim(), status, name);
      for (const b of buttons) assert.ok(await hero.getByRole("button", { name: b, exact: true }).isEnabled(), `${name}: ${b}`);
    }

    await openTitle(page, "Hollow Tide");
    await hero.getByText("5.9 GB download").waitFor();

    await openTitle(page, "Iron Meridian");
    await hero.getByText("This game has been archived by its developer. Your installed copy stays playable, but it won't receive updates.").waitFor();
    await hero.getByText("Patch notes aren't available for this game right now.").waitFor();
    await hero.getByRole("tab", { name: "Versions" }).click();
    await hero.getByText("No longer offered").waitFor();
    await h.shot(page, "game-archived");

    await openTitle(page, "Pixel Forge");
    await hero.getByRole("tab", { name: "App settings" }).click();
    await hero.getByText("Size on disk").waitFor();

    await openTitle(page, "Starfall Tactics");
    const soon = hero.getByRole("button", { name: "Coming soon" });
    assert.equal(await soon.isDisabled(), true);
    await hero.getByText("Nothing has been released yet. Patch notes will appear here with the first build.").waitFor();
    await soon.locator("..").hover();
    await page.getByRole("tooltip").getByText("No build has been published for this game yet.").waitFor();
    assert.equal(await hero.getByText(/ download$/).count(), 0);
    await h.shot(page, "game-coming-soon");
  });

  it("installs into a folder with foreign files: Escape cancels, moving them aside installs", async () => {
    const { page } = await ready();
    await page.evaluate(() => {
      window.__RAVN_MOCK__.chooseFolder = async () => "D:\\Games\\Conflict Test";
    });
    await openTitle(page, "Hollow Tide");
    const hero = page.getByTestId("game-page");

    const installInto = async () => {
      await hero.getByRole("button", { name: "Install", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: "Install Hollow Tide" });
      await dialog.getByRole("button", { name: "Browse" }).click();
      await dialog.getByText("D:\\Games\\Conflict Test").waitFor();
      assert.equal(await dialog.getByRole("switch", { name: "Create desktop shortcut" }).getAttribute("aria-checked"), "true");
      assert.equal(await dialog.getByRole("switch", { name: "Add to Start menu" }).getAttribute("aria-checked"), "false");
      await h.shot(page, "dialog-install");
      await dialog.getByRole("button", { name: "Install", exact: true }).click();
      const conflicts = page.getByRole("dialog", { name: "Existing files found" });
      await conflicts.getByText("Data\\settings.ini").waitFor();
      return conflicts;
    };

    let conflicts = await installInto();
    await h.shot(page, "dialog-conflicts");
    await page.keyboard.press("Escape");
    await conflicts.waitFor({ state: "detached" });
    assert.equal((await page.getByTestId("status-line").innerText()).split("\n")[0].trim(), "NOT INSTALLED");

    conflicts = await installInto();
    await conflicts.getByRole("button", { name: "Move aside & continue" }).click();
    await conflicts.waitFor({ state: "detached" });
    await page.getByTestId("progress-panel").waitFor();
    assert.equal((await page.getByTestId("status-line").innerText()).split("\n")[0].trim(), "INSTALLING");
    await hero.getByRole("button", { name: "Pause" }).waitFor();
    await h.shot(page, "game-installing");
  });

  it("pauses and resumes an install from the same bytes, and lists the queue on the Downloads page", async () => {
    const { page } = await ready();
    // A long install first; then an update that is paused at once, so it waits behind it.
    await openTitle(page, "Hollow Tide");
    await page.getByRole("button", { name: "Install", exact: true }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Install", exact: true }).click();
    await page.getByTestId("progress-panel").waitFor();
    await openTitle(page, "Ember Reach");
    await page.getByRole("button", { name: "Update", exact: true }).click();
    await page.getByRole("button", { name: "Pause" }).click();
    await page.getByRole("button", { name: "Resume" }).waitFor();

    const nav = page.getByRole("button", { name: /^Downloads/ });
    await nav.getByText("2").waitFor();
    await nav.click();
    const cards = page.getByTestId("queue-card");
    await cards.nth(1).waitFor();
    assert.equal(await cards.count(), 2);
    // The paused update comes first in library order; the install working behind it waits.
    assert.match(await cards.nth(0).innerText(), /Ember Reach\s+Paused/);
    assert.match(await cards.nth(1).innerText(), /Hollow Tide\s+Queued/);
    assert.equal(await cards.nth(1).getByRole("button", { name: "Move to top" }).isDisabled(), true);
    assert.equal(await cards.nth(1).getByTestId("progress-panel").count(), 0);
    await h.shot(page, "downloads");

    const units = { B: 1, KB: 2 ** 10, MB: 2 ** 20, GB: 2 ** 30, TB: 2 ** 40 };
    const remaining = async () => {
      const [, n, unit] = (await cards.nth(0).getByTestId("progress-panel").innerText()).match(/Remaining\s+([\d.]+) (\w+)/);
      return Number(n) * units[unit];
    };
    const movesBelow = async (limit) => {
      for (let i = 0; i < 100 && (await remaining()) >= limit; i++) await page.waitForTimeout(100);
      assert.ok((await remaining()) < limit, "the download moves on");
    };
    const start = await remaining();
    await cards.nth(0).getByRole("button", { name: "Resume" }).click();
    await movesBelow(start);
    await cards.nth(0).getByRole("button", { name: "Pause" }).click();
    await cards.nth(0).getByRole("button", { name: "Resume" }).waitFor();
    const held = await remaining();
    await page.waitForTimeout(600);
    assert.equal(await remaining(), held, "a paused download does not move");
    await cards.nth(0).getByRole("button", { name: "Resume" }).click();
    await movesBelow(held);

    for (const name of ["Ember Reach", "Hollow Tide"]) {
      const card = cards.filter({ hasText: name });
      await card.getByRole("button", { name: "Cancel" }).click();
      await card.waitFor({ state: "detached" });
    }
    await page.getByRole("heading", { name: "Updates available" }).waitFor();
    assert.equal(await page.getByText("Nothing downloading").count(), 0);
    assert.equal(await nav.innerText(), "Downloads");
  });

  it("uninstalls with a toast that counts the kept items", async () => {
    const { page } = await ready();
    await openTitle(page, "Pixel Forge");
    await page.getByRole("button", { name: "More options" }).click();
    await page.getByRole("menuitem", { name: "Uninstall" }).click();
    const dialog = page.getByRole("dialog", { name: "Uninstall Pixel Forge?" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Uninstall" }).click();
    const toast = page.getByTestId("toast");
    await toast.getByText("Pixel Forge uninstalled").waitFor();
    await toast.getByText("Kept 2 item(s) that weren't installed by RavnLauncher (saves, settings, mods).").waitFor();
    await dialog.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Install", exact: true }).waitFor();
  });

  it("offers the launcher update and runs it through six download steps", async () => {
    const { page } = await ready("?update");
    const card = page.getByRole("status").filter({ hasText: "RavnLauncher 0.2.0" });
    await card.waitFor();
    await h.shot(page, "launcher-update-card");
    // The download passes in a second and a half; the page notes every state of the card as
    // it is drawn, so a slow test driver cannot miss one.
    await page.evaluate(() => {
      const seen = (window.__cardStates = []);
      const note = () => {
        const card = [...document.querySelectorAll('[role="status"]')].find((e) => e.textContent.includes("RavnLauncher 0.2.0"));
        const button = card?.querySelector("button");
        const bar = card?.querySelector('[role="progressbar"]');
        const state = button && `${button.textContent}|${button.disabled}|${bar?.getAttribute("aria-valuenow") ?? ""}`;
        if (state && seen.at(-1) !== state) seen.push(state);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    await card.getByRole("button", { name: "Update and restart" }).click();
    await card.getByRole("button", { name: "Restart to update" }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.__cardStates), [
      "Downloading…|true|0",
      "Downloading…|true|20",
      "Downloading…|true|40",
      "Downloading…|true|60",
      "Downloading…|true|80",
      "Downloading…|true|100",
      "Restart to update|false|",
    ]);
    await page.getByRole("button", { name: /^Settings/ }).click();
    await page.getByText("Version 0.2.0 is ready to install.").waitFor();
  });

  it("labels bandwidth limits, clears the cache and checks for updates on the Settings page", async () => {
    const { page } = await ready();
    await page.getByRole("button", { name: /^Settings/ }).click();
    await page.getByText("45.8 MB · %APPDATA%\\RavnLauncher\\cache").waitFor();
    await page.getByRole("combobox", { name: "Bandwidth limit" }).click();
    assert.deepEqual(await page.getByRole("option").allInnerTexts(), [
      "Unlimited", "1 MB/s", "2.5 MB/s", "5 MB/s", "10 MB/s", "25 MB/s", "50 MB/s",
    ]);
    await page.getByRole("option", { name: "2.5 MB/s" }).click();
    assert.equal(await page.getByRole("combobox", { name: "Bandwidth limit" }).innerText(), "2.5 MB/s");
    await page.getByRole("button", { name: "Clear cache" }).click();
    await page.getByTestId("toast").getByText("Cache cleared").waitFor();
    await page.getByRole("button", { name: "Check now" }).click();
    await page.getByTestId("toast").getByText("RavnLauncher is up to date").waitFor();
    await page.getByText("You have version 0.1.0-dev.").waitFor();
    await h.shot(page, "settings");
  });
});
