import { defineConfig } from 'vitest/config';

// Unit tests of the page's logic and screens in a simulated DOM.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
