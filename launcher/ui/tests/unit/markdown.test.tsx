import { describe, expect, it } from "vitest";
import { renderToStaticMarkup } from "react-dom/server";
import { parseMarkdown, parseInline, type Block } from "../../src/markdown";
import { Markdown } from "../../src/components/Markdown";

const text = (t: string) => ({ kind: "text", text: t });
const para = (...spans: object[]) => ({ kind: "paragraph", spans });

describe("blocks", () => {
  it.each<[string, string, Block[]]>([
    ["blank lines separate paragraphs", "a\nb\n\n  \nc", [para(text("a b")), para(text("c"))] as Block[]],
    ["CR LF and lone CR are line ends", "a\r\n\r\nb\rc", [para(text("a")), para(text("b c"))] as Block[]],
    [
      "headings of one to four #",
      "# One\n## Two\n### Three\n#### Four",
      [1, 2, 3, 4].map((level, i) => ({ kind: "heading", level, spans: [text(["One", "Two", "Three", "Four"][i])] })) as Block[],
    ],
    ["five # is a paragraph", "##### Five", [para(text("##### Five"))] as Block[]],
    ["#text without a blank is a paragraph", "#tag", [para(text("#tag"))] as Block[]],
    ["rules of - and *", "---\n*****  ", [{ kind: "rule" }, { kind: "rule" }]],
    ["a rule line inside a paragraph stays text", "one\n---\ntwo", [para(text("one --- two"))] as Block[]],
    [
      "a code fence keeps its lines and ignores what follows the backticks",
      "```ts\n  let a = 1;\n\n**b**\n```\nafter",
      [{ kind: "code", text: "  let a = 1;\n\n**b**" }, para(text("after"))] as Block[],
    ],
    ["an unclosed fence takes the rest", "```\nx\ny", [{ kind: "code", text: "x\ny" }]],
    [
      "bulleted items with any marker form one list",
      "- a\n* b\n  + c",
      [{ kind: "list", ordered: false, items: [[text("a")], [text("b")], [text("c")]] }] as Block[],
    ],
    [
      "a list ends at another kind of line",
      "1. a\n7) b\n- c\n\n2. d",
      [
        { kind: "list", ordered: true, items: [[text("a")], [text("b")]] },
        { kind: "list", ordered: false, items: [[text("c")]] },
        { kind: "list", ordered: true, items: [[text("d")]] },
      ] as Block[],
    ],
    [
      "a paragraph stops before a heading, fence or list item",
      "p\n# h\nq\n- i",
      [para(text("p")), { kind: "heading", level: 1, spans: [text("h")] }, para(text("q")), { kind: "list", ordered: false, items: [[text("i")]] }] as Block[],
    ],
  ])("%s", (_, source, blocks) => expect(parseMarkdown(source)).toEqual(blocks));
});

describe("spans", () => {
  it.each([
    ["`a*b*`", [{ kind: "code", text: "a*b*" }]],
    ["**a_b_c**", [{ kind: "bold", text: "a_b_c" }]],
    ["*it* and _it_", [{ kind: "italic", text: "it" }, text(" and "), { kind: "italic", text: "it" }]],
    ["[site](https://x.test/a)", [{ kind: "link", label: "site", target: "https://x.test/a" }]],
    ["[a] (b)", [text("[a] (b)")]],
    ["[a](has space)", [text("[a](has space)")]],
    ["**open", [text("**open")]],
    ["``", [text("``")]],
    ["a * b", [text("a * b")]],
    ["**[x](https://y)**", [{ kind: "bold", text: "[x](https://y)" }]],
  ])("%s", (source, spans) => expect(parseInline(source)).toEqual(spans));

  it("reads a long line of unclosed marks", () => {
    const line = "[x](".repeat(30_000) + "[".repeat(30_000) + "`" + "**" + "_";
    expect(parseInline(line)).toEqual([text(line)]);
  });
});

describe("rendering", () => {
  const allowed = ["https://example.com/ok", "HTTPS://example.com/up"];
  const render = (md: string, withHandler = true) =>
    renderToStaticMarkup(<Markdown text={md} allowedLinks={allowed} onLink={withHandler ? () => {} : undefined} />);

  it("shows HTML-like text as text", () => {
    const html = render('<script>alert(1)</script> <img src=x onerror="y"> </script>\u2028"\\');
    expect(html).not.toContain("<script>");
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;script&gt;alert(1)&lt;/script&gt;");
  });

  it.each([
    ["one of the title's https links is a control", "[ok](https://example.com/ok)", true],
    ["the same target in other letter case is not the title's link", "[ok](https://example.com/OK)", false],
    ["an https link the title does not list is plain text", "[no](https://evil.test/)", false],
    ["another scheme is plain text", "[js](javascript:alert(1))", false],
    ["an http link is plain text", "[ok](http://example.com/ok)", false],
    ["a listed link with its scheme in capitals is refused by the launcher, so plain text", "[up](HTTPS://example.com/up)", false],
  ])("%s", (_, md, clickable) => {
    const html = render(md);
    expect(html.includes("<button")).toBe(clickable);
    expect(html).not.toContain("href");
  });

  it("offers no link without a handler", () => expect(render("[ok](https://example.com/ok)", false)).not.toContain("<button"));

  it("announces headings one level deeper", () => {
    const html = render("# a\n#### d");
    expect(html).toContain("<h2");
    expect(html).toContain("<h5");
  });
});
