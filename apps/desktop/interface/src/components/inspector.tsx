// Pieces the tunnel and webhook inspectors share. Every value shown here came from the
// internet: it is rendered as text, and a URL becomes a link only when it is http(s).
import { Check, ChevronLeft, Copy, ExternalLink, Eye, Filter, Power, PowerOff, Trash2, X, type LucideIcon } from "lucide-react";
import { motion } from "motion/react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

import { isWebUrl, methodBadgeClass, plural } from "../lib/format";
import { buttonClass, MessageView, Spinner, type MessageProps } from "./ui";

export const COPIED_MS = 2_000;

/**
 * A card or header in three columns: a lead (icon or Back), a title line with the lines below
 * it, and buttons. In a container narrower than 56rem the buttons move up beside the title and
 * the lines below take the whole width, so a public URL keeps its room.
 */
export const splitRow = {
  grid: "grid grid-cols-[auto_minmax(0,1fr)_auto] items-center",
  lead: "row-[1/3]",
  title: "col-[2] row-[1] min-w-0",
  below: "col-[2] row-[2] min-w-0 @max-4xl:col-[2/4]",
  buttons: "col-[3] row-[1] @4xl:row-[1/3]",
} as const;

/** Copies text to the clipboard; `copied` names what was copied for the next 2000 ms. */
export function useCopied<K = true>() {
  const [copied, setCopied] = useState<K | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = useCallback(async (text: string, key: K) => {
    await navigator.clipboard.writeText(text);
    clearTimeout(timer.current);
    setCopied(() => key);
    timer.current = setTimeout(() => setCopied(null), COPIED_MS);
  }, []);
  return { copied, copy };
}

export function CopyIcon({ done, size = 14 }: { done: boolean; size?: number }) {
  return done ? <Check size={size} className="text-success" aria-hidden="true" /> : <Copy size={size} aria-hidden="true" />;
}

/** An HTTP method in its badge colours, 4rem wide. */
export function MethodBadge({ method }: { method: string }) {
  return (
    <span
      className={`inline-flex w-[4rem] shrink-0 justify-center truncate rounded-md py-0.5 font-mono text-[11px] font-bold uppercase ${methodBadgeClass(method)}`}
    >
      {method}
    </span>
  );
}

/** A public URL with copy and open; `onCopy` does the copying. */
export function PublicUrl({
  url,
  copied,
  onCopy,
  className = "",
}: {
  url: string;
  copied: boolean;
  onCopy: () => void;
  className?: string;
}) {
  return (
    <span className={`flex min-w-0 items-center gap-1 ${className}`}>
      <span className="truncate font-mono text-[12.5px] text-stripe" data-testid="public-url">
        {url}
      </span>
      <button type="button" onClick={onCopy} title="Copy URL" aria-label="Copy URL" className={`${buttonClass.icon} h-7 w-7`}>
        <CopyIcon done={copied} size={13} />
      </button>
      {isWebUrl(url) && (
        <a
          href={url}
          target="_blank"
          rel="noopener noreferrer"
          title="Open in browser"
          aria-label="Open in browser"
          className={`${buttonClass.icon} h-7 w-7`}
        >
          <ExternalLink size={13} aria-hidden="true" />
        </a>
      )}
    </span>
  );
}

/** "Connected" or "Disconnected" beside an inspector's title, with the icon given. */
export function ConnectionPill({ connected, icon }: { connected: boolean; icon: ReactNode }) {
  return (
    <span
      className={`inline-flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium ${
        connected ? "bg-success-bg text-success" : "bg-surface-2 text-text-tertiary"
      }`}
    >
      {icon}
      {connected ? "Connected" : "Disconnected"}
    </span>
  );
}

export function BackButton({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" onClick={onClick} aria-label="Back" className={buttonClass.icon}>
      <ChevronLeft size={18} aria-hidden="true" />
    </button>
  );
}

/** Recording or Paused; disabled (and faint) while there is nothing to record. */
export function RecordingSwitch({
  recording,
  enabled,
  onChange,
}: {
  recording: boolean;
  enabled: boolean;
  onChange: (next: boolean) => void;
}) {
  const live = recording && enabled;
  return (
    <button
      type="button"
      role="switch"
      aria-checked={recording}
      disabled={!enabled}
      onClick={() => onChange(!recording)}
      className={`inline-flex items-center gap-2 rounded-lg px-3 py-1.5 text-[12.5px] font-medium transition-colors disabled:cursor-not-allowed ${
        !enabled
          ? "bg-surface-2 text-text-quaternary opacity-60"
          : live
            ? "bg-success-bg text-success"
            : "bg-surface-2 text-text-secondary hover:bg-surface-3"
      }`}
    >
      <span className="relative flex h-2 w-2">
        {live && <span className="absolute inline-flex h-full w-full animate-ping rounded-full bg-success opacity-75" />}
        <span className={`relative inline-flex h-2 w-2 rounded-full ${live ? "bg-success" : "bg-text-tertiary"}`} />
      </span>
      {recording ? "Recording" : "Paused"}
    </button>
  );
}

export function FilterBox({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  return (
    <div className="relative w-[240px] min-w-[7rem] shrink">
      <Filter size={13} className="absolute top-1/2 left-2.5 -translate-y-1/2 text-text-tertiary" aria-hidden="true" />
      <input
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder="Filter requests..."
        aria-label="Filter requests"
        className="w-full rounded-lg border border-border-medium bg-surface-0 py-1.5 pr-3 pl-8 text-[12.5px] outline-none placeholder:text-text-quaternary focus:border-stripe"
      />
    </div>
  );
}

/** The view of a list with nothing to show, or of an id that names nothing. */
export function CenteredMessage(props: MessageProps) {
  return (
    <MessageView
      {...props}
      className="h-full min-h-[18rem] justify-center px-6 py-12"
      textClassName="max-w-md break-words"
    />
  );
}

/** An inspector whose id names nothing: the message and the way back to its list. */
export function NotFoundView({
  icon,
  title,
  text,
  backLabel,
  onBack,
}: {
  icon: LucideIcon;
  title: string;
  text: string;
  backLabel: string;
  onBack: () => void;
}) {
  return (
    <CenteredMessage icon={icon} accent={false} title={title} text={text}>
      <button type="button" onClick={onBack} className={`${buttonClass.link} mt-4`}>
        <ChevronLeft size={14} aria-hidden="true" />
        {backLabel}
      </button>
    </CenteredMessage>
  );
}

/** Connect, or Disconnect while connected; each reads "...ing..." and is disabled while busy. */
export function ConnectButton({
  connected,
  onConnect,
  onDisconnect,
  connecting = false,
  disconnecting = false,
}: {
  connected: boolean;
  onConnect: () => void;
  onDisconnect: () => void;
  connecting?: boolean;
  disconnecting?: boolean;
}) {
  const base = "inline-flex items-center gap-1.5 rounded-lg px-3 py-1.5 text-[13px] font-medium transition-opacity hover:opacity-80 disabled:opacity-60";
  return connected ? (
    <button type="button" disabled={disconnecting} onClick={onDisconnect} className={`${base} bg-warning-bg text-warning`}>
      <PowerOff size={14} aria-hidden="true" />
      {disconnecting ? "Disconnecting..." : "Disconnect"}
    </button>
  ) : (
    <button type="button" disabled={connecting} onClick={onConnect} className={`${base} bg-success-bg text-success`}>
      <Power size={14} aria-hidden="true" />
      {connecting ? "Connecting..." : "Connect"}
    </button>
  );
}

/**
 * An inspector's header: Back, the title with its connection pill, the public URL (or the
 * `placeholder` line while there is none), and `children` as buttons before the recording switch.
 */
export function InspectorHeader({
  onBack,
  title,
  connected,
  pillIcon,
  url,
  copied,
  onCopy,
  placeholder,
  placeholderClassName,
  recording,
  onRecordingChange,
  children,
}: {
  onBack: () => void;
  title: string;
  connected: boolean;
  pillIcon: ReactNode;
  url: string | null;
  copied: boolean;
  onCopy: () => void;
  placeholder: string;
  placeholderClassName: string;
  recording: boolean;
  onRecordingChange: (next: boolean) => void;
  children: ReactNode;
}) {
  return (
    <div className={`${splitRow.grid} shrink-0 gap-x-3 border-b border-border-light bg-surface-0 px-5 py-3`}>
      <div className={splitRow.lead}>
        <BackButton onClick={onBack} />
      </div>
      <div className={`${splitRow.title} flex items-center gap-2`}>
        <h2 className="truncate text-[15px] font-semibold text-text-primary">{title}</h2>
        <ConnectionPill connected={connected} icon={pillIcon} />
      </div>
      {url ? (
        <PublicUrl url={url} copied={copied} onCopy={onCopy} className={splitRow.below} />
      ) : (
        <p className={`${splitRow.below} ${placeholderClassName}`}>{placeholder}</p>
      )}
      <div className={`${splitRow.buttons} flex shrink-0 items-center gap-2`}>
        {children}
        <RecordingSwitch recording={recording} enabled={connected} onChange={onRecordingChange} />
      </div>
    </div>
  );
}

/** The row above an inspector's list: the filter, the count of requests shown, and `children` at the right. */
export function InspectorToolbar({
  filter,
  onFilter,
  count,
  children,
}: {
  filter: string;
  onFilter: (v: string) => void;
  count: number;
  children: ReactNode;
}) {
  return (
    <div className="flex shrink-0 items-center gap-3 border-b border-border-light px-5 py-2.5">
      <FilterBox value={filter} onChange={onFilter} />
      <span className="text-[12.5px] whitespace-nowrap text-text-tertiary" data-testid="request-count">
        {plural(count, "request")}
      </span>
      <div className="ml-auto flex items-center gap-1">{children}</div>
    </div>
  );
}

/** The trash button that empties an inspector's list. */
export function ClearButton({ label, onClick }: { label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      onClick={onClick}
      className={`${buttonClass.icon} hover:bg-error-bg hover:text-error`}
    >
      <Trash2 size={15} aria-hidden="true" />
    </button>
  );
}

/** A list card's buttons for a connection: Inspect and Disconnect while connected, else Connect. */
export function CardConnectionButtons({
  connected,
  connecting,
  onInspect,
  onConnect,
  onDisconnect,
}: {
  connected: boolean;
  connecting: boolean;
  onInspect: () => void;
  onConnect: () => void;
  onDisconnect: () => void;
}) {
  return connected ? (
    <>
      <button
        type="button"
        onClick={onInspect}
        className="inline-flex items-center gap-1.5 rounded-lg bg-stripe-50 px-3 py-1.5 text-[13px] font-medium text-stripe transition-colors hover:bg-stripe-100"
      >
        <Eye size={14} aria-hidden="true" />
        Inspect
      </button>
      <button
        type="button"
        title="Disconnect"
        onClick={onDisconnect}
        className="inline-flex items-center gap-1.5 rounded-lg bg-warning-bg px-3 py-1.5 text-[13px] font-medium text-warning transition-opacity hover:opacity-80"
      >
        <PowerOff size={14} aria-hidden="true" />
        Disconnect
      </button>
    </>
  ) : (
    <button type="button" disabled={connecting} onClick={onConnect} className={`${buttonClass.primary} py-1.5`}>
      {connecting ? <Spinner size={14} /> : <Power size={14} aria-hidden="true" />}
      {connecting ? "Connecting..." : "Connect"}
    </button>
  );
}

/** The round trash button at the end of a list card. */
export function CardDeleteButton({ label, title, onClick }: { label: string; title?: string; onClick: () => void }) {
  return (
    <button
      type="button"
      title={title}
      aria-label={label}
      onClick={onClick}
      className="inline-flex h-8 w-8 items-center justify-center rounded-full text-text-tertiary transition-colors hover:bg-error-bg hover:text-error"
    >
      <Trash2 size={15} aria-hidden="true" />
    </button>
  );
}

/** The panel at the right of an inspector: 400 px, or 45% of an inspector narrower than that allows. */
export function DetailPanel({ onClose, children }: { onClose: () => void; children: ReactNode }) {
  return (
    <motion.aside
      initial={{ width: 0, opacity: 0 }}
      animate={{ width: 400, opacity: 1 }}
      exit={{ width: 0, opacity: 0 }}
      transition={{ duration: 0.2 }}
      className="h-full max-w-[45cqw] shrink-0 overflow-hidden border-l border-border-light bg-surface-0"
      aria-label="Request Details"
    >
      <div className="flex h-full w-[min(400px,45cqw)] flex-col">
        <div className="flex h-12 shrink-0 items-center justify-between border-b border-border-light px-4">
          <h3 className="text-[13px] font-semibold text-text-primary">Request Details</h3>
          <button type="button" onClick={onClose} aria-label="Close details" className={`${buttonClass.icon} h-7 w-7`}>
            <X size={15} aria-hidden="true" />
          </button>
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto p-4">{children}</div>
      </div>
    </motion.aside>
  );
}

/**
 * A list row's figures at its right end (size, duration, time): in a line where the list has
 * the room, else stacked, so none is dropped beside an open panel.
 */
export function RowMeta({ children }: { children: ReactNode }) {
  return (
    <span className="flex shrink-0 flex-col items-end text-right text-[12px] leading-4 whitespace-nowrap text-text-tertiary @lg:flex-row @lg:items-center @lg:gap-3">
      {children}
    </span>
  );
}

export function SectionLabel({ children }: { children: ReactNode }) {
  return <h4 className="mb-2 text-[11px] font-semibold tracking-wide text-text-tertiary uppercase">{children}</h4>;
}

/** Name and value rows in the order given; "No headers" when there are none. */
export function KeyValueTable({ rows, empty }: { rows: readonly [string, string][]; empty: string }) {
  return (
    <table className="w-full table-fixed border-collapse overflow-hidden rounded-lg text-[12px]">
      <tbody>
        {rows.length === 0 ? (
          <tr>
            <td colSpan={2} className="rounded-lg bg-surface-1 px-3 py-2 text-text-tertiary">
              {empty}
            </td>
          </tr>
        ) : (
          rows.map(([name, value], i) => (
            <tr key={i} className="border-b border-border-light last:border-0">
              <td className="w-[38%] py-1.5 pr-3 align-top font-medium break-words text-text-secondary">{name}</td>
              <td className="py-1.5 align-top font-mono break-all text-text-primary">{value}</td>
            </tr>
          ))
        )}
      </tbody>
    </table>
  );
}

export function BodyBlock({ text }: { text: string }) {
  return (
    <pre className="max-h-[300px] overflow-auto rounded-lg bg-surface-1 p-3 font-mono text-[12px] leading-relaxed break-all whitespace-pre-wrap text-text-primary">
      {text === "" ? "(empty)" : text}
    </pre>
  );
}

