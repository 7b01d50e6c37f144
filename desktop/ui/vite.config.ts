import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

const fontDirs = {
  '@geist': fileURLToPath(new URL('./node_modules/@fontsource-variable/geist/files', import.meta.url)),
  '@geist-mono': fileURLToPath(new URL('./node_modules/@fontsource-variable/geist-mono/files', import.meta.url)),
};

// The eleven upright variable-font files that the style sheet inlines. The
// same files also ship under /fonts/ so that they exist as plain assets.
const fontFiles = [
  ...['cyrillic-ext', 'cyrillic', 'vietnamese', 'latin-ext', 'latin'].map(
    (s) => `${fontDirs['@geist']}/geist-${s}-wght-normal.woff2`,
  ),
  ...['cyrillic-ext', 'cyrillic', 'symbols2', 'vietnamese', 'latin-ext', 'latin'].map(
    (s) => `${fontDirs['@geist-mono']}/geist-mono-${s}-wght-normal.woff2`,
  ),
];

// A name-based UUID (version 5 layout) from the file's bytes: the same font
// keeps the same name from build to build.
function contentUuid(bytes: Buffer): string {
  const h = createHash('sha1').update(bytes).digest();
  h[6] = (h[6] & 0x0f) | 0x50;
  h[8] = (h[8] & 0x3f) | 0x80;
  const x = h.subarray(0, 16).toString('hex');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

function fontCopies(): Plugin {
  return {
    name: 'kavri-font-copies',
    apply: 'build',
    generateBundle() {
      for (const file of fontFiles) {
        const source = readFileSync(file);
        this.emitFile({ type: 'asset', fileName: `fonts/${contentUuid(source)}.woff2`, source });
      }
    },
  };
}

export default defineConfig({
  base: '/',
  publicDir: false,
  resolve: { alias: fontDirs },
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  plugins: [fontCopies()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Fonts go into the style sheet as data URIs; nothing else is small
    // enough to matter, so everything else stays a file.
    assetsInlineLimit: (file) => (file.endsWith('.woff2') ? true : undefined),
    chunkSizeWarningLimit: 4096,
  },
});
