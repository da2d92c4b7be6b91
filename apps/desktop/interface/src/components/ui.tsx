// Small pieces the screens share: spinner, switch, modal frame, empty view, section title.
import { Loader2, type LucideIcon } from "lucide-react";
import { motion } from "motion/react";
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";

import { useToastArea } from "./Toast";

export function Spinner({ size = 16, className = "" }: { size?: number; className?: string }) {
  return <Loader2 size={size} className={`animate-spin ${className}`} aria-hidden="true" />;
}

/** The first load of a screen: a spinner in the accent colour, centred. */
export function ScreenLoader({ label = "Loading" }: { label?: string }) {
  return (
    <div className="flex h-64 items-center justify-center" role="status" aria-label={label}>
      <Spinner size={24} className="text-stripe" />
    </div>
  );
}

/** An on/off switch that shows `checked` until its owner changes it. */
export function Switch({
  checked,
  onChange,
  disabled = false,
  busy = false,
  label,
}: {
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  busy?: boolean;
  label: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      disabled={disabled || busy}
      onClick={() => onChange(!checked)}
      className={`relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors duration-200 disabled:cursor-not-allowed ${
        checked ? "bg-stripe" : "bg-surface-3"
      } ${busy ? "opacity-50" : ""}`}
    >
      {busy ? (
        <span className="flex w-full items-center justify-center">
          <Spinner size={12} className="text-white" />
        </span>
      ) : (
        <motion.span
          className="absolute top-1 left-1 h-4 w-4 rounded-full bg-white shadow-sm"
          animate={{ x: checked ? 20 : 0 }}
          transition={{ type: "spring", stiffness: 500, damping: 30 }}
        />
      )}
    </button>
  );
}

/**
 * A dialog over a dimmed, blurred backdrop; a click outside closes it unless `locked`. It
 * scrolls when the window is short, and keeps clear of the toasts where they would cover it.
 * With `split` the children are a ModalBody, which scrolls, and a ModalFooter, which stays in view.
 */
export function ModalFrame({
  onClose,
  locked = false,
  labelledBy,
  width = "max-w-md",
  backdrop = "bg-black/50",
  testId = "modal-backdrop",
  split = false,
  children,
}: {
  onClose: () => void;
  locked?: boolean;
  labelledBy?: string;
  width?: string;
  backdrop?: string;
  testId?: string;
  split?: boolean;
  children: ReactNode;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  const toasts = useToastArea();
  const [reserve, setReserve] = useState(0);
  useLayoutEffect(() => {
    const box = dialog.current?.getBoundingClientRect();
    const covers = !!toasts && !!box && toasts.left < box.right && toasts.right > box.left;
    setReserve(covers ? Math.max(0, window.innerHeight - toasts.top) + 8 : 0);
  }, [toasts]);

  return (
    <div
      className={`fixed inset-0 z-50 flex items-center justify-center p-4 backdrop-blur-sm ${backdrop}`}
      style={reserve > 16 ? { paddingBottom: reserve } : undefined}
      onClick={() => {
        if (!locked) onClose();
      }}
      data-testid={testId}
    >
      <motion.div
        ref={dialog}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        initial={{ opacity: 0, scale: 0.95, y: 10 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        transition={{ type: "spring", stiffness: 500, damping: 35 }}
        className={`flex max-h-full w-full flex-col overflow-hidden rounded-2xl border border-border-light bg-surface-0 shadow-xl ${width}`}
        onClick={(e) => e.stopPropagation()}
      >
        {split ? children : <div className="min-h-0 overflow-y-auto p-6">{children}</div>}
      </motion.div>
    </div>
  );
}

/** The part of a split ModalFrame that scrolls. */
export function ModalBody({ children }: { children: ReactNode }) {
  return <div className="min-h-0 overflow-y-auto px-6 pt-6 pb-1">{children}</div>;
}

/** The buttons of a split ModalFrame, in view below its body. */
export function ModalFooter({ children }: { children: ReactNode }) {
  return <div className="flex shrink-0 justify-end gap-2 px-6 pt-5 pb-6">{children}</div>;
}

/** The icon tile, title and subtitle a dialog opens with; `children` go below the subtitle. */
export function DialogHeader({
  icon: Icon,
  tile = "bg-stripe-50 text-stripe",
  title,
  subtitle,
  titleId,
  tileTestId,
  children,
}: {
  icon: LucideIcon;
  tile?: string;
  title: string;
  subtitle?: string;
  titleId?: string;
  tileTestId?: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex items-start gap-4">
      <div className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${tile}`} data-testid={tileTestId}>
        <Icon size={20} aria-hidden="true" />
      </div>
      <div className="min-w-0 flex-1">
        <h2 id={titleId} className="text-[15px] font-semibold text-text-primary">
          {title}
        </h2>
        {subtitle && <p className="mt-0.5 text-[13px] text-text-tertiary">{subtitle}</p>}
        {children}
      </div>
    </div>
  );
}

export interface MessageProps {
  icon: LucideIcon;
  title: string;
  text: ReactNode;
  /** The tile in the accent colours (default) or in grey. */
  accent?: boolean;
  children?: ReactNode;
}

/** An icon tile, a title, a line and an optional action, centred in a box of `className`. */
export function MessageView({
  icon: Icon,
  title,
  text,
  accent = true,
  className,
  textClassName,
  children,
}: MessageProps & { className: string; textClassName: string }) {
  return (
    <div className={`flex flex-col items-center text-center ${className}`}>
      <div
        className={`mb-4 flex h-12 w-12 items-center justify-center rounded-2xl ${
          accent ? "bg-stripe-50 text-stripe" : "bg-surface-2 text-text-tertiary"
        }`}
      >
        <Icon size={22} aria-hidden="true" />
      </div>
      <h3 className="text-[15px] font-semibold text-text-primary">{title}</h3>
      <p className={`mt-1 text-[13px] text-text-secondary ${textClassName}`}>{text}</p>
      {children}
    </div>
  );
}

/** The view of an empty list, in a dashed card. */
export function EmptyView(props: MessageProps & { text: string }) {
  return (
    <MessageView
      {...props}
      className="rounded-2xl border border-dashed border-border-medium bg-surface-0 px-6 py-14"
      textClassName="max-w-sm"
    />
  );
}

export function SectionTitle({ icon: Icon, title, children }: { icon: LucideIcon; title: string; children?: ReactNode }) {
  return (
    <div className="mb-3 flex items-center gap-2">
      <Icon size={15} className="text-text-tertiary" aria-hidden="true" />
      <h3 className="text-[13px] font-semibold tracking-tight text-text-primary">{title}</h3>
      {children}
    </div>
  );
}

/** A screen's first row: a count line at the left, `children` (its main button) at the right. */
export function CountHeader({ count, testId, children }: { count: ReactNode; testId: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <p className="text-[13px] font-medium text-text-secondary" data-testid={testId}>
        {count}
      </p>
      {children}
    </div>
  );
}

/** The frame of one card in a screen's list. */
export const listCardClass =
  "rounded-xl border border-border-light bg-surface-0 px-4 py-3.5 transition-all hover:border-border-medium hover:shadow-md";

export const buttonClass = {
  primary:
    "gradient-stripe inline-flex items-center justify-center gap-2 rounded-lg px-3.5 py-2 text-[13px] font-medium text-white shadow-sm transition-opacity hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-60",
  secondary:
    "inline-flex items-center justify-center gap-2 rounded-lg bg-surface-2 px-3.5 py-2 text-[13px] font-medium text-text-primary transition-colors hover:bg-surface-3 disabled:cursor-not-allowed disabled:opacity-50",
  outline:
    "inline-flex items-center justify-center gap-2 rounded-lg border border-border-medium bg-surface-0 px-3.5 py-2 text-[13px] font-medium text-text-primary transition-colors hover:bg-surface-2 disabled:cursor-not-allowed disabled:opacity-50",
  danger:
    "inline-flex items-center justify-center gap-2 rounded-lg bg-error-bg px-3.5 py-2 text-[13px] font-medium text-error transition-colors hover:bg-error/20 disabled:cursor-not-allowed disabled:opacity-50",
  link: "inline-flex items-center gap-1.5 text-[13px] font-medium text-stripe transition-colors hover:text-stripe-dark",
  icon: "inline-flex h-8 w-8 items-center justify-center rounded-lg text-text-tertiary transition-colors hover:bg-surface-2 hover:text-text-secondary disabled:cursor-not-allowed disabled:opacity-50",
} as const;

export const inputClass =
  "w-full rounded-lg border border-border-medium bg-surface-1 px-3 py-2 text-[13px] text-text-primary outline-none transition-shadow placeholder:text-text-quaternary focus:border-stripe";
