import { useMemo, type ReactNode } from "react";
import { linkIsOpenable, parseMarkdown, type Span } from "../markdown";

export interface MarkdownProps {
  text: string;
  /** Called with the target of a clicked link; without it every link is plain text. */
  onLink?: (target: string) => void;
  /** The title's own link targets: only these are offered as links, as the launcher opens no other. */
  allowedLinks?: readonly string[];
  className?: string;
}

function renderSpans(
  spans: Span[],
  onLink: ((target: string) => void) | undefined,
  allowed: ReadonlySet<string>,
): ReactNode[] {
  return spans.map((s, i) => {
    switch (s.kind) {
      case "text":
        return s.text;
      case "code":
        return (
          <code key={i} className="rounded-sm bg-surface-3 px-1 py-px font-mono text-[0.88em] text-fg">
            {s.text}
          </code>
        );
      case "bold":
        return (
          <strong key={i} className="font-semibold text-fg">
            {s.text}
          </strong>
        );
      case "italic":
        return <em key={i}>{s.text}</em>;
      case "link":
        if (onLink && linkIsOpenable(s.target, allowed)) {
          return (
            <button
              key={i}
              type="button"
              className="inline cursor-pointer p-0 text-accent underline-offset-2 hover:underline"
              onClick={() => onLink(s.target)}
            >
              {s.label}
            </button>
          );
        }
        return s.label;
    }
  });
}

const BLOCK_GAP = "[&>*+*]:mt-3";

export function Markdown({ text, onLink, allowedLinks, className }: MarkdownProps) {
  const blocks = useMemo(() => parseMarkdown(text), [text]);
  const allowed = useMemo(() => new Set(allowedLinks ?? []), [allowedLinks]);
  return (
    <div className={`selectable text-[14px] leading-relaxed text-fg-muted ${BLOCK_GAP} ${className ?? ""}`}>
      {blocks.map((b, i) => {
        switch (b.kind) {
          case "heading": {
            const content = renderSpans(b.spans, onLink, allowed);
            const big = "text-[16px] font-semibold text-fg";
            const small = "text-[13px] font-semibold uppercase tracking-wider text-fg";
            if (b.level === 1) return <h2 key={i} className={big}>{content}</h2>;
            if (b.level === 2) return <h3 key={i} className={big}>{content}</h3>;
            if (b.level === 3) return <h4 key={i} className={small}>{content}</h4>;
            return <h5 key={i} className={small}>{content}</h5>;
          }
          case "paragraph":
            return <p key={i}>{renderSpans(b.spans, onLink, allowed)}</p>;
          case "list":
            if (b.ordered) {
              return (
                <ol key={i} className="list-decimal space-y-1 pl-5 marker:text-fg-subtle">
                  {b.items.map((item, j) => (
                    <li key={j}>{renderSpans(item, onLink, allowed)}</li>
                  ))}
                </ol>
              );
            }
            return (
              <ul key={i} className="space-y-1">
                {b.items.map((item, j) => (
                  <li key={j} className="relative pl-4">
                    <span aria-hidden className="absolute left-0.5 top-[0.6em] size-1.5 rounded-full bg-accent" />
                    {renderSpans(item, onLink, allowed)}
                  </li>
                ))}
              </ul>
            );
          case "code":
            return (
              <pre
                key={i}
                className="overflow-x-auto rounded-md border border-line bg-surface p-3 font-mono text-[12.5px] leading-snug text-fg"
              >
                {b.text}
              </pre>
            );
          case "rule":
            return <hr key={i} className="border-line" />;
        }
      })}
    </div>
  );
}
