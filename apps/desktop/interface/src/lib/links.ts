// Links meant for a new window open in the system's default program, not in the page.
import { openExternal } from "./services";

const EXTERNAL = /^(https?:\/\/|mailto:|tel:)/i;

export function installLinkHandler(doc: Document = document): () => void {
  const onClick = (event: MouseEvent) => {
    const target = event.target instanceof Element ? event.target.closest("a") : null;
    if (!target || target.target !== "_blank") return;
    const href = target.getAttribute("href") ?? "";
    if (!EXTERNAL.test(href)) return;
    event.preventDefault();
    openExternal(href).catch((e) => console.error("Failed to open link:", e));
  };
  doc.addEventListener("click", onClick);
  return () => doc.removeEventListener("click", onClick);
}
