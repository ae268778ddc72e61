// The library as the sidebar lists it: every title in the user's locale order of names, sorted
// out by category and by whether it is installed. Made once per change of what it is sorted
// by, not per keystroke and not per title event: a search only filters its lists, and an event
// that changes a title's status or images leaves it as it is (the rows read their records by
// id from the store).
import type { GameView } from "./api/types";

export interface LibraryEntry {
  id: string;
  /** The lower-cased name, made once per library rather than once per keystroke. */
  key: string;
}

/**
 * Four lists (games installed, games available, programs installed, programs available),
 * each in name order.
 */
export interface Library {
  buckets: LibraryEntry[][];
  /** Whether the whole library holds more than one category, so the list is grouped. */
  split: boolean;
}

export interface LibraryGroup {
  heading: string | null;
  installed: LibraryEntry[];
  available: LibraryEntry[];
}

export interface Matches {
  query: string;
  buckets: LibraryEntry[][];
  count: number;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export function indexLibrary(games: readonly GameView[]): Library {
  const sorted = [...games].sort((a, b) => collator.compare(a.name, b.name));
  const split = new Set(games.map((g) => g.category ?? "game")).size >= 2;
  const buckets: LibraryEntry[][] = [[], [], [], []];
  for (const game of sorted) {
    const software = split && game.category === "software";
    buckets[(software ? 2 : 0) + (game.install ? 0 : 1)].push({ id: game.id, key: game.name.toLowerCase() });
  }
  return { buckets, split };
}

/** Whether a title keeps its place in the library: the same name, category and install state. */
export function sameListing(a: GameView, b: GameView): boolean {
  return a.name === b.name && (a.category ?? "game") === (b.category ?? "game") && !a.install === !b.install;
}

/**
 * The titles whose name holds the typed text, in the library's lists. A query that holds
 * the previous one searches only the previous matches, so typing on narrows a short list.
 */
export function matchLibrary(library: Library, typed: string, previous: Matches | null): Matches {
  const query = typed.trim().toLowerCase();
  const from = !query
    ? library.buckets
    : previous && previous.query && query.includes(previous.query)
      ? previous.buckets
      : library.buckets;
  const buckets = query ? from.map((b) => b.filter((e) => e.key.includes(query))) : from;
  return { query, buckets, count: buckets.reduce((n, b) => n + b.length, 0) };
}

/** The sidebar's groups: by category only when the whole library holds both, installed first. */
export function groupLibrary(library: Library, matches: Matches): LibraryGroup[] {
  const [gi, ga, si, sa] = matches.buckets;
  const groups: LibraryGroup[] = [
    { heading: library.split ? "Games" : null, installed: gi, available: ga },
    { heading: "Software", installed: si, available: sa },
  ];
  return groups.filter((g) => g.installed.length + g.available.length > 0);
}
