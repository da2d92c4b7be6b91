// Short messages at the bottom-right corner; each one closes itself after four seconds.
import { AlertCircle, CheckCircle2, X } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type RefObject,
} from "react";

export type ToastType = "success" | "error";

export interface Toast {
  id: number;
  type: ToastType;
  message: string;
}

interface ToastContextValue {
  showToast: (type: ToastType, message: string) => void;
  dismissToast: (id: number) => void;
}

export const TOAST_DURATION_MS = 4_000;

const ToastContext = createContext<ToastContextValue | null>(null);

/** Where the shown toasts stand in the window, or null while there is none. */
export interface ToastArea {
  left: number;
  right: number;
  top: number;
}

const ToastAreaContext = createContext<ToastArea | null>(null);

/** The toasts' place, for a dialog that keeps its buttons clear of them. */
export const useToastArea = () => useContext(ToastAreaContext);

const sameArea = (a: ToastArea | null, b: ToastArea | null) =>
  a === b || (!!a && !!b && a.left === b.left && a.right === b.right && a.top === b.top);

/** The box of `stack` while it holds a toast, following its size and the window's. */
function useArea(stack: RefObject<HTMLDivElement | null>) {
  const [area, setArea] = useState<ToastArea | null>(null);
  useLayoutEffect(() => {
    const el = stack.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const update = () => {
      const r = el.getBoundingClientRect();
      const next = r.height > 0 ? { left: r.left, right: r.right, top: r.top } : null;
      setArea((old) => (sameArea(old, next) ? old : next));
    };
    const observer = new ResizeObserver(update);
    observer.observe(el);
    window.addEventListener("resize", update);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", update);
    };
  }, [stack]);
  return area;
}

export function useToast(): ToastContextValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error("useToast must be used within a ToastProvider");
  return value;
}

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  // Ids come from a counter: two toasts made in the same millisecond stay apart.
  const nextId = useRef(1);
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());

  const dismissToast = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer !== undefined) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const showToast = useCallback(
    (type: ToastType, message: string) => {
      const id = nextId.current++;
      setToasts((list) => [...list, { id, type, message }]);
      timers.current.set(
        id,
        setTimeout(() => dismissToast(id), TOAST_DURATION_MS),
      );
    },
    [dismissToast],
  );

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending.values()) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  const value = useMemo(() => ({ showToast, dismissToast }), [showToast, dismissToast]);
  const stack = useRef<HTMLDivElement>(null);
  const area = useArea(stack);

  return (
    <ToastContext.Provider value={value}>
      <ToastAreaContext.Provider value={area}>{children}</ToastAreaContext.Provider>
      <div
        ref={stack}
        className="pointer-events-none fixed right-4 bottom-4 z-[200] flex max-w-[24rem] flex-col gap-2"
        aria-live="polite"
      >
        <AnimatePresence initial={false}>
          {toasts.map((toast) => (
            <ToastItem key={toast.id} toast={toast} onClose={() => dismissToast(toast.id)} />
          ))}
        </AnimatePresence>
      </div>
    </ToastContext.Provider>
  );
}

function ToastItem({ toast, onClose }: { toast: Toast; onClose: () => void }) {
  const success = toast.type === "success";
  return (
    <motion.div
      layout
      role={success ? "status" : "alert"}
      initial={{ opacity: 0, y: 20, scale: 0.95 }}
      animate={{ opacity: 1, y: 0, scale: 1 }}
      exit={{ opacity: 0, y: -10, scale: 0.95 }}
      transition={{ duration: 0.2, ease: [0.16, 1, 0.3, 1] }}
      className={`pointer-events-auto flex items-start gap-3 rounded-xl border bg-surface-0 py-3 pr-3 pl-4 shadow-lg ${
        success ? "border-success/30" : "border-error/30"
      }`}
    >
      {success ? (
        <CheckCircle2 size={18} className="mt-px shrink-0 text-success" aria-hidden="true" />
      ) : (
        <AlertCircle size={18} className="mt-px shrink-0 text-error" aria-hidden="true" />
      )}
      <p className={`min-w-0 flex-1 text-[13px] leading-5 break-words ${success ? "text-text-primary" : "text-error"}`}>
        {toast.message}
      </p>
      <button
        type="button"
        onClick={onClose}
        aria-label="Close notification"
        className="shrink-0 rounded-md p-0.5 text-text-tertiary transition-colors hover:bg-surface-2 hover:text-text-secondary"
      >
        <X size={14} aria-hidden="true" />
      </button>
    </motion.div>
  );
}
