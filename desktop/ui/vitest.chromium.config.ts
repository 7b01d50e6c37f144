import { defineConfig } from 'vitest/config';

// The built page in Debian's Chromium. Paths come from the environment that
// CTest sets (see page_tests.cmake).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/chromium/**/*.test.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
