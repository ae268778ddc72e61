import { describe, expect, it } from "vitest";
import { CommandRejected, createBridgeApi, pressStartsDrag, type BridgeObject } from "../../src/api/api-bridge";

function wire() {
  const posted: Record<string, unknown>[] = [];
  const bridge: BridgeObject = { postMessage: (text) => void posted.push(JSON.parse(text)) };
  const api = createBridgeApi(bridge);
  const deliver = (m: unknown) => bridge.onmessage!(m);
  return { api, posted, deliver };
}

describe("command bridge", () => {
  it("sends each command by name with its arguments, null kept as null", () => {
    const { api, posted } = wire();
    void api.planInstall("ember", "stable", null);
    void api.setGameAutoUpdate("ember", null);
    void api.updateSettings({ bandwidthLimitKbps: 2560 });
    expect(posted).toEqual([
      { type: "invoke", id: 1, cmd: "plan_install", args: { gameId: "ember", channel: "stable", root: null } },
      { type: "invoke", id: 2, cmd: "set_game_auto_update", args: { gameId: "ember", value: null } },
      { type: "invoke", id: 3, cmd: "update_settings", args: { patch: { bandwidthLimitKbps: 2560 } } },
    ]);
  });

  it.each([
    ["a JSON text", (v: object) => JSON.stringify(v)],
    ["an already parsed value", (v: object) => v],
  ])("settles replies handed over as %s", async (_, form) => {
    const { api, deliver } = wire();
    const ok = api.cacheInfo();
    const refused = api.launch("x");
    const plain = api.snapshot();
    deliver(form({ type: "reply", id: 2, ok: false, error: { code: "busy", message: "Wait for the current operation to finish." } }));
    deliver(form({ type: "reply", id: 1, ok: true, value: { bytes: 5, path: "C:\\c" } }));
    deliver(form({ type: "reply", id: 3, ok: false, error: "invalid args `gameId` for command `snapshot`" }));
    await expect(ok).resolves.toEqual({ bytes: 5, path: "C:\\c" });
    await expect(refused).rejects.toThrow(CommandRejected);
    await expect(refused).rejects.toMatchObject({ code: "busy", message: "Wait for the current operation to finish." });
    await expect(plain).rejects.toThrow("invalid args `gameId` for command `snapshot`");
  });

  it("resolves a command that only acts with null", async () => {
    const { api, deliver } = wire();
    const p = api.clearCache();
    deliver('{"type":"reply","id":1,"ok":true,"value":null}');
    await expect(p).resolves.toBeNull();
  });

  it("ignores malformed messages, unknown ids, unknown events and a second reply", async () => {
    const { api, deliver } = wire();
    const games: unknown[] = [];
    api.onGame((g) => games.push(g));
    const p = api.cacheInfo();
    for (const m of ["not json", "null", "42", '{"type":"reply","id":99,"ok":true}', '{"type":"event","event":"ravn://other","payload":1}', undefined]) {
      deliver(m);
    }
    deliver('{"type":"reply","id":1,"ok":true,"value":1}');
    deliver('{"type":"reply","id":1,"ok":true,"value":2}');
    await expect(p).resolves.toBe(1);
    expect(games).toEqual([]);
  });

  it("delivers events to current subscribers only, with the payload as data", () => {
    const { api, deliver } = wire();
    const seen: unknown[] = [];
    const stop = api.onGame((g) => seen.push(g));
    api.onLauncherUpdate((u) => seen.push(["update", u]));
    const name = 'a "quote" \\ \u2028 </script>';
    deliver(JSON.stringify({ type: "event", event: "ravn://game", payload: { id: "x", name } }));
    deliver({ type: "event", event: "ravn://launcher-update", payload: null });
    stop();
    deliver(JSON.stringify({ type: "event", event: "ravn://game", payload: { id: "y" } }));
    expect(seen).toEqual([{ id: "x", name }, ["update", null]]);
  });
});

describe("window drag areas", () => {
  // Just enough of an element for the walk up the tree.
  function el(tag: string, attrs: Record<string, string> = {}, parent: Element | null = null): Element {
    return { tagName: tag, parentElement: parent, getAttribute: (n: string) => attrs[n] ?? null } as unknown as Element;
  }
  const header = el("HEADER", { "data-ravn-drag-region": "" });
  const logo = el("SPAN", { "data-ravn-drag-region": "deep" }, header);
  const glyph = el("PATH", {}, logo);
  const button = el("BUTTON", {}, header);
  const icon = el("SVG", {}, button);
  const plain = el("DIV", {}, header);
  const outside = el("DIV");

  it.each([
    ["a press on the area itself", header, true],
    ["a press inside an area marked deep", glyph, true],
    ["a press on a button inside the area", button, false],
    ["a press on a button's icon", icon, false],
    ["a press on an unmarked child of a bare area", plain, false],
    ["a press outside any area", outside, false],
    ["no target", null, false],
  ])("%s", (_, target, drags) => expect(pressStartsDrag(target)).toBe(drags));
});
