import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { createRequire } from "node:module";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

const require = createRequire(import.meta.url);
const pdfjsRoot = dirname(require.resolve("pdfjs-dist/package.json"));

// The PDF.js worker, character maps and standard fonts travel with the build so the
// program can serve them; the page itself never loads them.
function copyPdfjsAssets(): Plugin {
  return {
    name: "velmora-copy-pdfjs",
    apply: "build",
    generateBundle() {
      const emit = (from: string, to: string) =>
        this.emitFile({ type: "asset", fileName: to, source: readFileSync(from) });
      emit(join(pdfjsRoot, "build", "pdf.worker.min.mjs"), "pdfjs/pdf.worker.min.mjs");
      for (const folder of ["cmaps", "standard_fonts"]) {
        for (const name of readdirSync(join(pdfjsRoot, folder)).sort()) {
          emit(join(pdfjsRoot, folder, name), `pdfjs/${folder}/${name}`);
        }
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), copyPdfjsAssets()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: false,
    sourcemap: false,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/setupTests.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    // The flows wait on real timers (run polls); a loaded machine must not fail them.
    testTimeout: 20000,
  },
});
