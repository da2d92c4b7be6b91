// One domain: its names, its state, and what can be done with it.
import { CheckCircle2, Copy, ExternalLink, Globe, Lock, MoreHorizontal, Pencil, Trash2, XCircle } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";

import { buttonClass, listCardClass, Spinner, Switch } from "../ui";
import { domainAddress, fullName } from "../../lib/domains";
import type { Domain, DomainStatus } from "../../lib/types";

const STATUS_PILL: Record<DomainStatus, { className: string; icon: ReactNode; text: string }> = {
  active: { className: "bg-success-bg text-success", icon: <CheckCircle2 size={12} />, text: "Active" },
  inactive: { className: "bg-surface-2 text-text-tertiary", icon: <XCircle size={12} />, text: "Inactive" },
  error: { className: "bg-error-bg text-error", icon: <XCircle size={12} />, text: "Error" },
  starting: { className: "bg-warning-bg text-warning", icon: <Spinner size={12} />, text: "Starting" },
};

export interface DomainCardProps {
  domain: Domain;
  onToggle: () => void;
  onCopy: () => void;
  onOpen: () => void;
  onEdit: () => void;
  onDelete: () => void;
  isDeleting?: boolean;
  isToggling?: boolean;
}

export function DomainCard({ domain, onToggle, onCopy, onOpen, onEdit, onDelete, isDeleting, isToggling }: DomainCardProps) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const pill = STATUS_PILL[domain.status] ?? STATUS_PILL.inactive;

  useEffect(() => {
    if (!menuOpen) return;
    const close = (e: MouseEvent) => {
      if (!menuRef.current?.contains(e.target as Node)) setMenuOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [menuOpen]);

  return (
    <div
      className={`group flex items-center gap-4 ${listCardClass} ${menuOpen ? "relative z-10" : ""}`}
      data-testid="domain-card"
    >
      <div
        className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${
          domain.enabled ? "bg-stripe-50 text-stripe" : "bg-surface-2 text-text-tertiary"
        }`}
      >
        <Globe size={19} aria-hidden="true" />
      </div>

      <div className="min-w-0 flex-1">
        <div className="flex min-w-0 items-center gap-2">
          {domain.targetHttps && <Lock size={13} className="shrink-0 text-success" aria-label="HTTPS" />}
          <span className="truncate text-[14px] font-semibold text-text-primary">{fullName(domain.name)}</span>
          <span
            className={`inline-flex shrink-0 items-center gap-1 rounded-full px-2 py-0.5 text-[11px] font-medium ${pill.className}`}
          >
            {pill.icon}
            {pill.text}
          </span>
        </div>
        <p className="mt-0.5 truncate font-mono text-[12px] text-text-secondary">
          {domainAddress(domain)} → {domain.targetHost}:{domain.targetPort}
        </p>
        {domain.status === "error" && domain.error && (
          <p className="mt-1 text-[12px] break-words text-error" data-testid="domain-error">
            {domain.error}
          </p>
        )}
      </div>

      {/* Out of the layout until the pointer or the focus is on the card, so the address keeps the room. */}
      <div className="sr-only flex shrink-0 items-center gap-1 group-focus-within:not-sr-only group-focus-within:flex group-hover:not-sr-only group-hover:flex">
        <button type="button" onClick={onCopy} className={`${buttonClass.icon} w-auto gap-1.5 px-2 text-[12px]`}>
          <Copy size={14} aria-hidden="true" />
          Copy URL
        </button>
        <button type="button" onClick={onOpen} className={buttonClass.icon} aria-label="Open in browser" title="Open in browser">
          <ExternalLink size={14} aria-hidden="true" />
        </button>
      </div>

      <Switch
        checked={domain.enabled}
        onChange={onToggle}
        busy={isToggling}
        label={`${domain.enabled ? "Disable" : "Enable"} ${fullName(domain.name)}`}
      />

      <div className="relative" ref={menuRef}>
        <button
          type="button"
          onClick={() => setMenuOpen((v) => !v)}
          className={buttonClass.icon}
          aria-label="Domain actions"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
        >
          <MoreHorizontal size={16} aria-hidden="true" />
        </button>
        {menuOpen && (
          <div
            role="menu"
            className="animate-fade-in absolute top-9 right-0 z-20 w-36 overflow-hidden rounded-lg border border-border-light bg-surface-0 py-1 shadow-lg"
          >
            <button
              type="button"
              role="menuitem"
              onClick={() => {
                setMenuOpen(false);
                onEdit();
              }}
              className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-[13px] text-text-primary hover:bg-surface-2"
            >
              <Pencil size={13} aria-hidden="true" />
              Edit
            </button>
            <button
              type="button"
              role="menuitem"
              disabled={isDeleting}
              onClick={() => {
                setMenuOpen(false);
                onDelete();
              }}
              className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-[13px] text-error hover:bg-error-bg disabled:opacity-60"
            >
              {isDeleting ? <Spinner size={13} /> : <Trash2 size={13} aria-hidden="true" />}
              {isDeleting ? "Deleting..." : "Delete"}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
