// A modal question with a cancel and a confirm button.
import { AlertCircle, Loader2, Skull, Trash2, type LucideIcon } from "lucide-react";
import { motion } from "motion/react";
import { useId, type ReactNode } from "react";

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
    <div
      className="fixed inset-0 z-50 flex items-center justify-center bg-black/50 p-4 backdrop-blur-sm"
      onClick={() => {
        if (!isLoading) onClose();
      }}
      data-testid="confirm-backdrop"
    >
      <motion.div
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        initial={{ opacity: 0, scale: 0.95, y: 10 }}
        animate={{ opacity: 1, scale: 1, y: 0 }}
        transition={{ type: "spring", stiffness: 500, damping: 35 }}
        className="w-full max-w-md rounded-2xl border border-border-light bg-surface-0 p-6 shadow-xl"
        onClick={(e) => e.stopPropagation()}
      >
        <div className="flex items-start gap-4">
          <div
            data-testid="confirm-icon-tile"
            className={`flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ${
              destructive ? "bg-error-bg text-error" : "bg-surface-2 text-text-secondary"
            }`}
          >
            <TileIcon size={20} aria-hidden="true" />
          </div>
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="text-[15px] font-semibold text-text-primary">
              {title}
            </h2>
            {subtitle && <p className="mt-0.5 text-[13px] text-text-tertiary">{subtitle}</p>}
            <div className="mt-3 text-[13px] leading-relaxed text-text-secondary">{description}</div>
          </div>
        </div>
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
                <Loader2 size={14} className="animate-spin" aria-hidden="true" />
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
      </motion.div>
    </div>
  );
}
