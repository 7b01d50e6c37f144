import { defineConfig } from 'vitest/config';

// Tests of the built page run from Node: its files, and the page in Debian's
// Chromium. Paths come from the environment that CTest sets (page_tests.cmake).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
