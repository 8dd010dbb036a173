import { defineConfig } from 'vitest/config';

const here = (path) => new URL(path, import.meta.url).pathname;

// The page as built, in a real browser: no jsdom, one browser test file at a time.
export default defineConfig({
  cacheDir: here('../node_modules/.vite-browser-tests'),
  test: {
    root: here('.'),
    include: ['*.test.js'],
    environment: 'node',
    globalSetup: ['./global-setup.js'],
    fileParallelism: false,
    testTimeout: 60000,
    hookTimeout: 120000,
  },
});
