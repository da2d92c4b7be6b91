// Copying an address for the user, with the toast that says how it went.
import { useCallback } from "react";

import { useCopied } from "../components/inspector";
import { useToast } from "../components/Toast";
import { errorText } from "../lib/errors";

/**
 * `copyUrl(url, key)` puts `url` on the clipboard and shows "URL copied to clipboard", or
 * "Failed to copy URL: " and the reason; an empty or absent URL does nothing. `copied` is the
 * key of the last copy for the next 2000 ms.
 */
export function useCopyUrl<K = true>() {
  const { copied, copy } = useCopied<K>();
  const { showToast } = useToast();
  const copyUrl = useCallback(
    async (url: string | null | undefined, key: K) => {
      if (!url) return;
      try {
        await copy(url, key);
        showToast("success", "URL copied to clipboard");
      } catch (e) {
        showToast("error", `Failed to copy URL: ${errorText(e)}`);
      }
    },
    [copy, showToast],
  );
  return { copied, copyUrl };
}
