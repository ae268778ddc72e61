// Texts that depend on the time, on a page whose clock the test moves.
import { after, before, it } from "node:test";
import { bridgeWith, gameView, setup, snapshotOf } from "./harness.mjs";

const START = Date.parse("2026-03-01T12:00:00Z");
let h;
before(async () => {
  h = await setup({ clock: START });
});
after(async () => {
  await h.teardown();
});

it("ages relative times while they are shown", async () => {
  const refreshedAt = new Date(START - 10_000).toISOString();
  const { page } = await h.open("", bridgeWith(snapshotOf([gameView("a")], { online: false, catalogRefreshedAt: refreshedAt })));
  const banner = (when) => page.getByText(`You're offline. Everything installed still works. Library last updated ${when}.`);
  await banner("just now").waitFor();
  await page.getByRole("button", { name: "Refresh library" }).hover();
  await page.getByRole("tooltip").getByText("Library refreshed just now").waitFor();

  await page.clock.runFor(5 * 60_000);
  await banner("5 min ago").waitFor();
  await page.getByRole("tooltip").getByText("Library refreshed 5 min ago").waitFor();
});
