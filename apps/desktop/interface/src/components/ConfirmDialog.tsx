// A modal question with a cancel and a confirm button.
import { AlertCircle, Skull, Trash2, type LucideIcon } from "lucide-react";
import { useId, type ReactNode } from "react";

import { DialogHeader, ModalFrame, Spinner } from "./ui";

export type ConfirmVariant = "default" | "danger" | "kill";

export interface ConfirmDialogProps {
  title: string;
  subtitle?: string;
  description: ReactNode;
  confirmLabel: string;
  variant?: ConfirmVariant;
  onClose: () => void;
  onConfirm: () => void;
  isLoading?: boolean;
  /** Replaces the variant's busy text ("Deleting..." where a screen deletes). */
  busyLabel?: string;
  /** Replaces the alert-circle icon of the tile. */
  icon?: LucideIcon;
}

const BUSY_LABEL: Record<ConfirmVariant, string> = {
  default: "Processing...",
  danger: "Removing...",
  kill: "Killing...",
};

export function ConfirmDialog({
  title,
  subtitle,
  description,
  confirmLabel,
  variant = "default",
  onClose,
  onConfirm,
  isLoading = false,
  busyLabel,
  icon: TileIcon = AlertCircle,
}: ConfirmDialogProps) {
  const titleId = useId();
  const destructive = variant !== "default";
  const ConfirmIcon = variant === "kill" ? Skull : variant === "danger" ? Trash2 : null;

  return (
    <ModalFrame onClose={onClose} locked={isLoading} labelledBy={titleId} testId="confirm-backdrop">
      <DialogHeader
        icon={TileIcon}
        tile={destructive ? "bg-error-bg text-error" : "bg-surface-2 text-text-secondary"}
        title={title}
        subtitle={subtitle}
        titleId={titleId}
        tileTestId="confirm-icon-tile"
      >
        <div className="mt-3 text-[13px] leading-relaxed text-text-secondary">{description}</div>
      </DialogHeader>
      <div className="mt-6 flex justify-end gap-2">
        <button
          type="button"
          onClick={onClose}
          disabled={isLoading}
          className="rounded-lg bg-surface-2 px-4 py-2 text-[13px] font-medium text-text-primary transition-colors hover:bg-surface-3 disabled:cursor-not-allowed disabled:opacity-50"
        >
          Cancel
        </button>
        <button
          type="button"
          onClick={onConfirm}
          disabled={isLoading}
          className={`flex items-center gap-2 rounded-lg px-4 py-2 text-[13px] font-medium text-white shadow-sm transition-opacity hover:opacity-90 disabled:cursor-not-allowed disabled:opacity-60 ${
            destructive ? "bg-error" : "gradient-stripe"
          }`}
        >
          {isLoading ? (
            <>
              <Spinner size={14} />
              {busyLabel ?? BUSY_LABEL[variant]}
            </>
          ) : (
            <>
              {ConfirmIcon && <ConfirmIcon size={14} aria-hidden="true" />}
              {confirmLabel}
            </>
          )}
        </button>
      </div>
    </ModalFrame>
  );
}
