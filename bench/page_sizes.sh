#!/usr/bin/env bash
# Sizes of the desktop page's built files, raw and brotli-compressed at the
# quality the embedded table uses (11): the script, the style sheet (fonts
# inlined), the bridge chunk, the shell, the eleven fonts, and the total.
# Usage: bench/page_sizes.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
dist=${1:-build}/desktop/ui-dist
[ -f "$dist/index.html" ] || { echo "missing $dist/index.html (build first)" >&2; exit 1; }
node --input-type=module - "$dist" <<'JS'
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = process.argv[2];
const walk = (d) => readdirSync(d).flatMap((n) => (statSync(join(d, n)).isDirectory() ? walk(join(d, n)) : [join(d, n)]));
const size = (file) => {
  const raw = readFileSync(file);
  const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: raw.length } });
  return { raw: raw.length, br: br.length };
};
const files = walk(dist).map((f) => ({ path: '/' + relative(dist, f), ...size(f) }));
const kind = (p) =>
  p === '/index.html' ? 'shell' : p.endsWith('.css') ? 'style sheet' : p.startsWith('/assets/core-') ? 'bridge chunk' : p.endsWith('.js') ? 'script' : 'font';
const groups = new Map();
for (const f of files) {
  const g = groups.get(kind(f.path)) ?? { n: 0, raw: 0, br: 0 };
  g.n++; g.raw += f.raw; g.br += f.br;
  groups.set(kind(f.path), g);
}
const row = (name, n, raw, br) =>
  console.log(`${name.padEnd(14)} ${String(n).padStart(3)}  ${String(raw).padStart(9)} B  ${String(br).padStart(9)} B  ${(100 * br / raw).toFixed(1).padStart(5)} %`);
console.log(`${'file'.padEnd(14)} ${'n'.padStart(3)}  ${'raw'.padStart(11)}  ${'brotli'.padStart(11)}  ratio`);
for (const name of ['script', 'style sheet', 'bridge chunk', 'shell', 'font']) {
  const g = groups.get(name);
  if (g) row(name, g.n, g.raw, g.br);
}
const total = files.reduce((t, f) => ({ raw: t.raw + f.raw, br: t.br + f.br }), { raw: 0, br: 0 });
row('total', files.length, total.raw, total.br);
JS
