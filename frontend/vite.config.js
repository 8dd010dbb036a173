import { defineConfig } from 'vite';

// The sign-in address the page sends; the native core's default backend address is the same
// build setting.
const backendUrl = process.env.PELORIN_BACKEND_URL || 'https://api.pelorin.example';

// The native shell embeds the build under fixed names, so the script and the style sheet carry
// no content hash of their own.
export default defineConfig({
  define: {
    __PELORIN_BACKEND_URL__: JSON.stringify(backendUrl),
  },
  esbuild: {
    jsx: 'automatic',
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-wefnDetD.js',
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css'))
            ? 'assets/index-IvRRKHiL.css'
            : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    setupFiles: ['./src/test/setup.js'],
    // Not UTC, so a time shown in UTC instead of local time is caught.
    env: { TZ: 'America/New_York' },
    // A ceiling for a fault only: a busy machine must not turn a slow test into a failure.
    testTimeout: 30000,
  },
});
