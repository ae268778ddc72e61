// The shared controls every view is built from, on the accessible primitives.
import { forwardRef, type ComponentPropsWithoutRef, type ReactNode } from "react";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import * as MenuPrimitive from "@radix-ui/react-dropdown-menu";
import * as ProgressPrimitive from "@radix-ui/react-progress";
import * as SelectPrimitive from "@radix-ui/react-select";
import * as SwitchPrimitive from "@radix-ui/react-switch";
import * as TabsPrimitive from "@radix-ui/react-tabs";
import * as TooltipPrimitive from "@radix-ui/react-tooltip";
import { Check, ChevronDown, X } from "lucide-react";

export const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(" ");

export type ButtonVariant = "primary" | "secondary" | "ghost" | "outline" | "danger";
export type ButtonSize = "sm" | "md" | "lg" | "icon" | "icon-sm";

const VARIANTS: Record<ButtonVariant, string> = {
  primary:
    "bg-accent text-accent-fg hover:bg-accent-hover shadow-[0_0_24px_-6px_rgba(46,230,214,0.55)] font-semibold",
  secondary: "bg-surface-3 text-fg border border-line hover:border-line-strong hover:bg-[#20262c]",
  ghost: "text-fg-muted hover:bg-surface-3 hover:text-fg",
  outline: "border border-line-strong text-fg hover:bg-surface-3",
  danger: "bg-danger/12 text-danger border border-danger/30 hover:bg-danger/20",
};

const SIZES: Record<ButtonSize, string> = {
  sm: "h-8 px-3 text-[13px] rounded-md gap-1.5",
  md: "h-9 px-4 text-[14px] rounded-md gap-2",
  lg: "h-12 px-6 text-[15px] tracking-wide rounded-lg gap-2.5",
  icon: "size-9 rounded-md",
  "icon-sm": "size-8 rounded-md",
};

export interface ButtonProps extends ComponentPropsWithoutRef<"button"> {
  variant?: ButtonVariant;
  size?: ButtonSize;
}

// Forwards its ref: the primitives position popups against, and focus, the button they wrap.
export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "secondary", size = "md", className, type = "button", ...props },
  ref,
) {
  return (
    <button
      ref={ref}
      type={type}
      className={cx(
        "no-drag inline-flex shrink-0 items-center justify-center whitespace-nowrap font-medium transition-colors select-none",
        "active:translate-y-px disabled:pointer-events-none disabled:opacity-45 [&_svg]:size-4 [&_svg]:shrink-0",
        VARIANTS[variant],
        SIZES[size],
        className,
      )}
      {...props}
    />
  );
});

export function TooltipProvider({ children }: { children: ReactNode }) {
  return <TooltipPrimitive.Provider delayDuration={350}>{children}</TooltipPrimitive.Provider>;
}

export function Tooltip({ content, children }: { content: ReactNode; children: ReactNode }) {
  return (
    <TooltipPrimitive.Root>
      <TooltipPrimitive.Trigger asChild>{children}</TooltipPrimitive.Trigger>
      <TooltipPrimitive.Portal>
        <TooltipPrimitive.Content
          side="bottom"
          sideOffset={6}
          className="z-50 rounded-md border border-line bg-surface-3 px-2 py-1 text-[12px] text-fg shadow-lg animate-fade-in"
        >
          {content}
        </TooltipPrimitive.Content>
      </TooltipPrimitive.Portal>
    </TooltipPrimitive.Root>
  );
}

/** An icon-only button: its label names it for assistive technology and shows as its tooltip. */
export function IconButton({
  label,
  tooltip,
  children,
  size = "icon-sm",
  variant = "ghost",
  ...props
}: ButtonProps & { label: string; tooltip?: string }) {
  const button = (
    <Button aria-label={label} size={size} variant={variant} {...props}>
      {children}
    </Button>
  );
  // A disabled button takes no pointer events, so its tooltip hangs on a wrapper.
  return (
    <Tooltip content={tooltip ?? label}>
      {props.disabled ? <span className="inline-flex">{button}</span> : button}
    </Tooltip>
  );
}

export function Switch({
  checked,
  onCheckedChange,
  label,
  disabled,
}: {
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <SwitchPrimitive.Root
      checked={checked}
      onCheckedChange={onCheckedChange}
      disabled={disabled}
      aria-label={label}
      className={cx(
        "no-drag relative inline-flex h-5 w-9 shrink-0 items-center rounded-full border transition-colors",
        "border-line-strong bg-surface-3 data-[state=checked]:border-accent-dim data-[state=checked]:bg-accent/80",
        "disabled:opacity-40",
      )}
    >
      <SwitchPrimitive.Thumb className="block size-3.5 translate-x-0.5 rounded-full bg-fg shadow transition-transform data-[state=checked]:translate-x-[18px] data-[state=checked]:bg-accent-fg" />
    </SwitchPrimitive.Root>
  );
}

export interface SelectOption {
  value: string;
  label: ReactNode;
  hint?: ReactNode;
}

export function Select({
  value,
  options,
  onValueChange,
  label,
  disabled,
  className,
}: {
  value: string;
  options: SelectOption[];
  onValueChange: (value: string) => void;
  label: string;
  disabled?: boolean;
  className?: string;
}) {
  const known = options.some((o) => o.value === value);
  const chosen = options.find((o) => o.value === value);
  return (
    <SelectPrimitive.Root value={known ? value : ""} onValueChange={onValueChange} disabled={disabled}>
      <SelectPrimitive.Trigger
        aria-label={label}
        className={cx(
          "no-drag inline-flex h-9 min-w-[140px] items-center justify-between gap-2 rounded-md border border-line bg-surface-2 px-3 text-[13px] text-fg",
          "hover:border-line-strong data-[disabled]:opacity-45",
          className,
        )}
      >
        <span className="truncate">{chosen?.label ?? ""}</span>
        <SelectPrimitive.Icon>
          <ChevronDown className="size-4 text-fg-subtle" />
        </SelectPrimitive.Icon>
      </SelectPrimitive.Trigger>
      <SelectPrimitive.Portal>
        <SelectPrimitive.Content
          position="popper"
          sideOffset={4}
          className="z-50 max-h-[320px] min-w-[var(--radix-select-trigger-width)] overflow-hidden rounded-md border border-line bg-surface-2 p-1 shadow-xl animate-fade-in"
        >
          <SelectPrimitive.Viewport>
            {options.map((o) => (
              <SelectPrimitive.Item
                key={o.value}
                value={o.value}
                className="relative flex cursor-pointer flex-col rounded-sm py-1.5 pl-7 pr-3 text-[13px] text-fg outline-none data-[highlighted]:bg-surface-3"
              >
                <SelectPrimitive.ItemIndicator className="absolute left-2 top-2">
                  <Check className="size-3.5 text-accent" />
                </SelectPrimitive.ItemIndicator>
                <SelectPrimitive.ItemText>{o.label}</SelectPrimitive.ItemText>
                {o.hint && <span className="text-[12px] text-fg-subtle">{o.hint}</span>}
              </SelectPrimitive.Item>
            ))}
          </SelectPrimitive.Viewport>
        </SelectPrimitive.Content>
      </SelectPrimitive.Portal>
    </SelectPrimitive.Root>
  );
}

export interface MenuEntry {
  label: string;
  icon: ReactNode;
  onSelect?: () => void;
  disabled?: boolean;
  danger?: boolean;
  separatorBefore?: boolean;
}

export function Menu({ trigger, items }: { trigger: ReactNode; items: MenuEntry[] }) {
  return (
    <MenuPrimitive.Root>
      <MenuPrimitive.Trigger asChild>{trigger}</MenuPrimitive.Trigger>
      <MenuPrimitive.Portal>
        <MenuPrimitive.Content
          align="end"
          sideOffset={6}
          className="z-50 min-w-[208px] rounded-md border border-line bg-surface-2 p-1 shadow-xl animate-fade-in"
        >
          {items.map((item) => [
            item.separatorBefore && <MenuPrimitive.Separator key={`${item.label}-sep`} className="my-1 h-px bg-line" />,
            <MenuPrimitive.Item
              key={item.label}
              disabled={item.disabled}
              onSelect={item.onSelect}
              className={cx(
                "flex cursor-pointer items-center gap-2.5 rounded-sm px-2.5 py-2 text-[13px] outline-none data-[highlighted]:bg-surface-3",
                "data-[disabled]:pointer-events-none data-[disabled]:opacity-40 [&_svg]:size-4",
                item.danger ? "text-danger" : "text-fg",
              )}
            >
              {item.icon}
              {item.label}
            </MenuPrimitive.Item>,
          ])}
        </MenuPrimitive.Content>
      </MenuPrimitive.Portal>
    </MenuPrimitive.Root>
  );
}

export function Dialog({
  open,
  onOpenChange,
  title,
  description,
  children,
  footer,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
}) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-black/60 backdrop-blur-[2px] animate-fade-in" />
        <DialogPrimitive.Content
          className="fixed left-1/2 top-1/2 z-50 w-[min(520px,calc(100vw-48px))] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-line bg-surface p-6 shadow-2xl outline-none animate-rise-in"
          {...(description ? {} : { "aria-describedby": undefined })}
        >
          <DialogPrimitive.Title className="pr-8 text-[17px] font-semibold text-fg">{title}</DialogPrimitive.Title>
          {description && (
            <DialogPrimitive.Description className="mt-1.5 text-[13px] leading-relaxed text-fg-muted">
              {description}
            </DialogPrimitive.Description>
          )}
          <DialogPrimitive.Close asChild>
            <Button aria-label="Close" variant="ghost" size="icon-sm" className="absolute right-3 top-3">
              <X />
            </Button>
          </DialogPrimitive.Close>
          {children && <div className="mt-5">{children}</div>}
          {footer && <div className="mt-6 flex justify-end gap-2">{footer}</div>}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

export interface TabEntry {
  value: string;
  label: string;
  content: ReactNode;
}

export function Tabs({ value, onValueChange, tabs }: { value: string; onValueChange: (v: string) => void; tabs: TabEntry[] }) {
  return (
    <TabsPrimitive.Root value={value} onValueChange={onValueChange}>
      <TabsPrimitive.List className="flex gap-6 border-b border-line">
        {tabs.map((t) => (
          <TabsPrimitive.Trigger
            key={t.value}
            value={t.value}
            className="-mb-px border-b-2 border-transparent pb-3 text-[13px] font-medium uppercase tracking-wider text-fg-subtle hover:text-fg-muted data-[state=active]:border-accent data-[state=active]:text-fg"
          >
            {t.label}
          </TabsPrimitive.Trigger>
        ))}
      </TabsPrimitive.List>
      {tabs.map((t) => (
        <TabsPrimitive.Content key={t.value} value={t.value} className="pt-6 outline-none animate-fade-in">
          {t.content}
        </TabsPrimitive.Content>
      ))}
    </TabsPrimitive.Root>
  );
}

/** A 0-100 bar; null draws the indeterminate shimmer. */
export function ProgressBar({ value, tone = "accent", label }: { value: number | null; tone?: "accent" | "warning"; label: string }) {
  return (
    <ProgressPrimitive.Root
      aria-label={label}
      value={value}
      className="relative h-1.5 w-full overflow-hidden rounded-full bg-surface-3"
    >
      {value === null ? (
        <div className="skeleton h-full w-full rounded-full opacity-60" />
      ) : (
        <ProgressPrimitive.Indicator
          className={cx("h-full rounded-full transition-[width] duration-300 ease-out", tone === "warning" ? "bg-warning" : "bg-accent")}
          style={{ width: `${value}%` }}
        />
      )}
    </ProgressPrimitive.Root>
  );
}

export function PageHeader({ title, description, actions }: { title: string; description?: string; actions?: ReactNode }) {
  return (
    <div className="mb-8 flex items-end justify-between gap-6">
      <div>
        <h1 className="text-[24px] font-semibold tracking-tight text-fg">{title}</h1>
        {description && <p className="mt-1 max-w-[560px] text-[13px] text-fg-muted">{description}</p>}
      </div>
      {actions}
    </div>
  );
}

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mb-8">
      <h2 className="mb-2.5 text-[11px] font-semibold uppercase tracking-[0.12em] text-fg-subtle">{title}</h2>
      <div className="divide-y divide-line rounded-lg border border-line bg-surface">{children}</div>
    </section>
  );
}

/** `hintText` is the hint's full text on hover, for a hint that is not plain text. */
export function SettingsRow({
  label,
  hint,
  hintText,
  children,
}: {
  label: string;
  hint?: ReactNode;
  hintText?: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex min-h-[60px] items-center justify-between gap-6 px-4 py-3">
      <div className="min-w-0">
        <div className="text-[13px] font-medium text-fg">{label}</div>
        {hint !== undefined && hint !== "" && (
          <div className="mt-0.5 truncate text-[12px] text-fg-subtle" title={typeof hint === "string" ? hint : hintText}>
            {hint}
          </div>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}
