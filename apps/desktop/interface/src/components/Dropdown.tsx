// A menu under its button, drawn over everything (a dialog's scroll area included).
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";

const GAP = 4;
const MARGIN = 8;

interface Place {
  left: number;
  width: number;
  top?: number;
  bottom?: number;
  maxHeight: number;
}

/** Under the anchor, at most `maxHeight` high; above it when the room below is short and above is larger. */
function place(anchor: DOMRect, maxHeight: number): Place {
  const below = window.innerHeight - anchor.bottom - GAP - MARGIN;
  const above = anchor.top - GAP - MARGIN;
  const base = { left: anchor.left, width: anchor.width };
  if (below >= Math.min(maxHeight, 120) || below >= above) {
    return { ...base, top: anchor.bottom + GAP, maxHeight: Math.max(0, Math.min(maxHeight, below)) };
  }
  return { ...base, bottom: window.innerHeight - anchor.top + GAP, maxHeight: Math.min(maxHeight, above) };
}

/**
 * The open menu of the button `anchor` (which, with everything inside `inside`, does not count
 * as outside). A press outside both calls `onDismiss`. It follows the button when a scroll area
 * or the window moves it.
 */
export function DropdownList({
  anchor,
  inside,
  onDismiss,
  maxHeight = 240,
  role = "listbox",
  className = "",
  children,
}: {
  anchor: RefObject<HTMLElement | null>;
  inside?: RefObject<HTMLElement | null>;
  onDismiss: () => void;
  maxHeight?: number;
  role?: string;
  className?: string;
  children: ReactNode;
}) {
  const list = useRef<HTMLUListElement>(null);
  const [where, setWhere] = useState<Place | null>(null);
  const dismiss = useRef(onDismiss);
  useLayoutEffect(() => {
    dismiss.current = onDismiss;
  });

  useLayoutEffect(() => {
    const update = () => {
      const a = anchor.current;
      if (a) setWhere(place(a.getBoundingClientRect(), maxHeight));
    };
    update();
    window.addEventListener("resize", update);
    window.addEventListener("scroll", update, true);
    return () => {
      window.removeEventListener("resize", update);
      window.removeEventListener("scroll", update, true);
    };
  }, [anchor, maxHeight]);

  useEffect(() => {
    const close = (e: MouseEvent) => {
      const t = e.target as Node;
      if (list.current?.contains(t) || (inside ?? anchor).current?.contains(t)) return;
      dismiss.current();
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [anchor, inside]);

  if (!where) return null;
  return createPortal(
    <ul
      ref={list}
      role={role}
      style={where}
      className={`fixed z-[60] overflow-y-auto rounded-lg border border-border-light bg-surface-0 py-1 shadow-lg ${className}`}
    >
      {children}
    </ul>,
    document.body,
  );
}
