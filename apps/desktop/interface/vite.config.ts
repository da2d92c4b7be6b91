import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The desktop shell embeds dist/ and serves it under a policy that forbids inline script:
// one module script, one style sheet, assets as files.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
    // One script module: lazy chunks would only add files to the table.
    rolldownOptions: { output: { codeSplitting: false } },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    env: { TZ: "America/New_York" },
    // A loaded two-core machine needs more than the default 5 s for the first render of a file.
    testTimeout: 20_000,
  },
});
