/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The output is embedded into the program as a fixed table, so every file must be a real
// file with a content hash: nothing is inlined into another file as a data URL, and no
// public folder adds unhashed files.
export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  publicDir: false,
  build: {
    outDir: process.env.RAVN_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    reportCompressedSize: false,
    sourcemap: false,
  },
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "node",
    env: { TZ: "UTC" },
  },
});
