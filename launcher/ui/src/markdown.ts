// The small Markdown grammar of patch notes and announcements, read into a tree of blocks and
// spans. Nothing here produces HTML: the renderer turns the tree into view elements, so any
// markup in the text stays literal text.

export type Span =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "bold"; text: string }
  | { kind: "italic"; text: string }
  | { kind: "link"; label: string; target: string };

export type Block =
  | { kind: "heading"; level: 1 | 2 | 3 | 4; spans: Span[] }
  | { kind: "paragraph"; spans: Span[] }
  | { kind: "list"; ordered: boolean; items: Span[][] }
  | { kind: "code"; text: string }
  | { kind: "rule" };

/** Longer texts are cut here: a release's notes are read from the server. */
export const MARKDOWN_MAX_CHARS = 1_000_000;

const BLANK = /^\s*$/;
const FENCE = /^```/;
const HEADING = /^(#{1,4})\s+(.*)$/;
const RULE = /^(?:-{3,}|\*{3,})\s*$/;
const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;

type LineKind = "blank" | "fence" | "heading" | "rule" | "bullet" | "numbered" | "text";

function kindOf(line: string): LineKind {
  if (BLANK.test(line)) return "blank";
  if (FENCE.test(line)) return "fence";
  if (HEADING.test(line)) return "heading";
  if (RULE.test(line)) return "rule";
  if (BULLET.test(line)) return "bullet";
  if (NUMBERED.test(line)) return "numbered";
  return "text";
}

export function parseMarkdown(source: string): Block[] {
  const text = source.length > MARKDOWN_MAX_CHARS ? source.slice(0, MARKDOWN_MAX_CHARS) : source;
  const lines = text.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const kind = kindOf(line);
    if (kind === "blank") {
      i++;
    } else if (kind === "fence") {
      const body: string[] = [];
      i++;
      while (i < lines.length && !FENCE.test(lines[i])) body.push(lines[i++]);
      i++; // the closing fence, or past the end
      blocks.push({ kind: "code", text: body.join("\n") });
    } else if (kind === "heading") {
      const m = HEADING.exec(line)!;
      blocks.push({
        kind: "heading",
        level: m[1].length as 1 | 2 | 3 | 4,
        spans: parseInline(m[2].trim()),
      });
      i++;
    } else if (kind === "rule") {
      blocks.push({ kind: "rule" });
      i++;
    } else if (kind === "bullet" || kind === "numbered") {
      const pattern = kind === "bullet" ? BULLET : NUMBERED;
      const items: Span[][] = [];
      while (i < lines.length && kindOf(lines[i]) === kind) {
        items.push(parseInline(pattern.exec(lines[i])![1].trim()));
        i++;
      }
      blocks.push({ kind: "list", ordered: kind === "numbered", items });
    } else {
      const parts: string[] = [line.trim()];
      i++;
      while (i < lines.length) {
        const k = kindOf(lines[i]);
        if (k === "blank" || k === "fence" || k === "heading" || k === "bullet" || k === "numbered") break;
        parts.push(lines[i].trim());
        i++;
      }
      blocks.push({ kind: "paragraph", spans: parseInline(parts.join(" ")) });
    }
  }
  return blocks;
}

/**
 * Reads spans left to right. Searches for a closing mark remember where the next one is (or
 * that there is none), so a line full of unclosed marks is read in linear time.
 */
export function parseInline(text: string): Span[] {
  const spans: Span[] = [];
  const found = new Map<string, number>();
  const next = (mark: string, from: number): number => {
    const known = found.get(mark);
    if (known !== undefined && (known === -1 || known >= from)) return known;
    const at = text.indexOf(mark, from);
    found.set(mark, at);
    return at;
  };
  let plain = "";
  const flush = () => {
    if (plain) spans.push({ kind: "text", text: plain });
    plain = "";
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (c === "`") {
      const end = next("`", i + 1);
      if (end > i + 1) {
        flush();
        spans.push({ kind: "code", text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    } else if (c === "*" && text[i + 1] === "*") {
      const end = next("**", i + 2);
      if (end > i + 2) {
        flush();
        spans.push({ kind: "bold", text: text.slice(i + 2, end) });
        i = end + 2;
        continue;
      }
    }
    if (c === "*" || c === "_") {
      const end = next(c, i + 1);
      if (end > i + 1) {
        flush();
        spans.push({ kind: "italic", text: text.slice(i + 1, end) });
        i = end + 1;
        continue;
      }
    } else if (c === "[") {
      const close = next("]", i + 1);
      if (close > i && text[close + 1] === "(") {
        const end = next(")", close + 2);
        const target = end > close + 2 ? text.slice(close + 2, end) : "";
        if (target && !/\s/.test(target)) {
          flush();
          spans.push({ kind: "link", label: text.slice(i + 1, close), target });
          i = end + 1;
          continue;
        }
      }
    }
    plain += c;
    i++;
  }
  flush();
  return spans;
}

/**
 * Whether a link target may be offered as a link: the launcher's own test, so nothing is
 * offered that it refuses. The target must be one of the title's own links byte for byte and
 * begin with "https://" exactly as written (the launcher compares case-sensitively).
 */
export function linkIsOpenable(target: string, allowed: ReadonlySet<string>): boolean {
  return target.startsWith("https://") && allowed.has(target);
}
