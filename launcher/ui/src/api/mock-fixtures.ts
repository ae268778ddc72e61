// The mock backend's library: six titles chosen so that every state of the views occurs.
import type { ChannelView, GameView } from "./types";

const HOUR = 3600_000;
const DAY = 24 * HOUR;

function svgUrl(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

export function iconArt(name: string, hue: number): string {
  const initial = name.trim().charAt(0).toUpperCase() || "?";
  return svgUrl(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">` +
      `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
      `<stop offset="0" stop-color="hsl(${hue} 70% 42%)"/><stop offset="1" stop-color="hsl(${(hue + 40) % 360} 65% 22%)"/>` +
      `</linearGradient></defs><rect width="64" height="64" rx="14" fill="url(#g)"/>` +
      `<text x="32" y="43" text-anchor="middle" font-family="Inter Variable, sans-serif" font-size="30" font-weight="700" fill="#f3f6f8">${initial}</text></svg>`,
  );
}

export function sceneArt(hue: number, wide: boolean): string {
  const w = wide ? 1920 : 1600;
  const h = wide ? 1080 : 600;
  let streaks = "";
  for (let i = -6; i < 14; i++) {
    const x = i * 150;
    streaks += `<path d="M${x} ${h} L${x + h * 0.8} 0" stroke="hsl(${hue} 80% 70% / 0.05)" stroke-width="${18 + (i % 3) * 10}"/>`;
  }
  return svgUrl(
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${w} ${h}" preserveAspectRatio="xMidYMid slice">` +
      `<defs><radialGradient id="r" cx="0.68" cy="0.38" r="0.8">` +
      `<stop offset="0" stop-color="hsl(${hue} 65% 38%)"/><stop offset="0.45" stop-color="hsl(${(hue + 25) % 360} 55% 16%)"/>` +
      `<stop offset="1" stop-color="#090b0d"/></radialGradient></defs>` +
      `<rect width="${w}" height="${h}" fill="url(#r)"/>${streaks}` +
      `<circle cx="${w * 0.7}" cy="${h * 0.4}" r="${h * 0.28}" fill="none" stroke="hsl(${hue} 90% 75% / 0.22)" stroke-width="3"/>` +
      `<circle cx="${w * 0.7}" cy="${h * 0.4}" r="${h * 0.34}" fill="none" stroke="hsl(${hue} 90% 75% / 0.08)" stroke-width="14"/></svg>`,
  );
}

function channel(
  id: string,
  displayName: string,
  description: string,
  version: string | null,
  publishedAt: string | null,
  sizeBytes: number | null,
): ChannelView {
  return { id, displayName, description, version, buildId: version ? `01J${id.toUpperCase().padEnd(23, "0").slice(0, 23)}` : null, publishedAt, sizeBytes };
}

function art(name: string, hue: number) {
  return { icon: iconArt(name, hue), banner: sceneArt(hue, false), background: sceneArt(hue, true) };
}

export const LIBRARY_DIR = "C:\\Users\\you\\AppData\\Local\\RavnLauncher\\Library";

export function fixtureGames(created: number): GameView[] {
  const at = (ago: number) => new Date(created - ago).toISOString();
  const base = {
    links: [],
    announcements: [],
    availability: "available" as const,
    install: null,
    progress: null,
    error: null,
    conflicts: null,
  };
  return [
    {
      ...base,
      id: "ember-reach",
      category: "game",
      name: "Ember Reach",
      tagline: "Hold the last lighthouse against the long night.",
      description:
        "A co-operative survival game for one to four players. Scavenge the drowned coast by day, keep the beacon burning by night, and chart a way off the island before the tide takes it.",
      developer: "Northlight Forge",
      artwork: art("Ember Reach", 18),
      links: [
        { label: "Official website", url: "https://example.com/ember-reach" },
        { label: "Community forum", url: "https://example.com/ember-reach/forum" },
      ],
      announcements: [
        {
          id: "season-2",
          title: "Season 2: Brinefall is live",
          body: "New **storm events**, two biomes and a reworked crafting bench. Read the [full notes](https://example.com/ember-reach) on the website.",
          publishedAt: at(3 * HOUR),
        },
      ],
      channels: [
        channel("live", "Live", "The stable release everyone plays.", "1.4.2", at(2 * DAY), 18_400_000_000),
        channel("ptb", "Public test", "Early builds of the next update. Expect rough edges.", "1.5.0-beta.2", at(5 * HOUR), 18_950_000_000),
      ],
      install: {
        root: `${LIBRARY_DIR}\\Ember Reach`,
        channel: "live",
        version: "1.3.8",
        buildId: "01JLIVE00000000000000OLD",
        sizeBytes: 17_900_000_000,
        autoUpdate: null,
        updatesBlocked: false,
      },
      status: "update_available",
    },
    {
      ...base,
      id: "hollow-tide",
      category: "game",
      name: "Hollow Tide",
      tagline: "A hand-drawn descent beneath a flooded city.",
      description: "Explore a sunken metropolis, trade with the lamplit markets below and learn why the water rose.",
      developer: "Paper Harbor",
      artwork: art("Hollow Tide", 200),
      channels: [channel("stable", "Stable", "", "2.0.1", at(9 * DAY), 6_300_000_000)],
      status: "not_installed",
    },
    {
      ...base,
      id: "starfall-tactics",
      category: "game",
      name: "Starfall Tactics",
      tagline: "Turn-based fleet command. Coming soon.",
      description: "Command a salvage fleet through a collapsing star system in a tactics game about hard choices.",
      developer: "Ninefold",
      artwork: art("Starfall Tactics", 265),
      channels: [channel("stable", "Stable", "", null, null, null)],
      status: "not_installed",
    },
    {
      ...base,
      id: "iron-meridian",
      category: "game",
      name: "Iron Meridian",
      tagline: "The classic rail-building strategy game.",
      description: "Lay track across a continent and keep your company solvent through boom and bust.",
      developer: "Old Signal",
      artwork: art("Iron Meridian", 35),
      availability: "archived",
      channels: [],
      install: {
        root: `${LIBRARY_DIR}\\Iron Meridian`,
        channel: "stable",
        version: "3.2.0",
        buildId: "01JIRON000000000000000000",
        sizeBytes: 2_150_000_000,
        autoUpdate: null,
        updatesBlocked: false,
      },
      status: "installed",
    },
    {
      ...base,
      id: "pixel-forge",
      category: "software",
      name: "Pixel Forge",
      tagline: "Sprite and tile editor for small studios.",
      description: "Layered sprite editing, tile maps with auto-tiling, palettes and animation timelines, with export to every common engine format.",
      developer: "Quiet Lantern",
      artwork: art("Pixel Forge", 160),
      links: [{ label: "Documentation", url: "https://example.com/pixel-forge/docs" }],
      channels: [channel("stable", "Stable", "", "4.1.0", at(14 * DAY), 412_000_000)],
      install: {
        root: `${LIBRARY_DIR}\\Pixel Forge`,
        channel: "stable",
        version: "4.1.0",
        buildId: "01JSTABLE00000000000000000",
        sizeBytes: 412_000_000,
        autoUpdate: true,
        updatesBlocked: false,
      },
      status: "installed",
    },
    {
      ...base,
      id: "sound-atlas",
      category: "software",
      name: "Sound Atlas",
      tagline: "Browse, tag and audition your sample library.",
      description: "A fast sample browser with waveform previews, tags and smart collections.",
      developer: "Quiet Lantern",
      artwork: art("Sound Atlas", 300),
      channels: [channel("stable", "Stable", "", "1.2.3", at(30 * DAY), 98_000_000)],
      status: "not_installed",
    },
  ];
}

export const RELEASE_NOTES_MARKDOWN = `## What's new

### Features
- Storm events roll in from the west and change how you plan a night.
- **Crafting bench rework**: recipes are grouped by station and can be pinned.
- Two new biomes: the Salt Flats and the Kelp Cathedral.

### Fixes
- Fixed the beacon sometimes going dark after reconnecting.
- Fixed a crash when a controller was unplugged in the map screen.
- Lowered memory use on long sessions.
`;
