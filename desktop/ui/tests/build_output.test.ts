// The page build's output: the fifteen files the desktop program embeds, the
// fonts inlined into the style sheet and the same fonts under /fonts/.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { expect, it } from 'vitest';
import { required } from './chromium/support';

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)],
  );
}

const dist = required('KAVRI_PAGE_DIST');
const paths = files(dist)
  .map((f) => '/' + relative(dist, f))
  .sort();
const sha = (bytes: Buffer) => createHash('sha256').update(bytes).digest('hex');

it('holds the shell, the script, the style sheet, the bridge chunk and eleven fonts', () => {
  expect(paths.length).toBe(15);
  expect(paths.filter((p) => p === '/index.html').length).toBe(1);
  expect(paths.filter((p) => /^\/assets\/index-[\w-]+\.js$/.test(p)).length).toBe(1);
  expect(paths.filter((p) => /^\/assets\/index-[\w-]+\.css$/.test(p)).length).toBe(1);
  expect(paths.filter((p) => /^\/assets\/core-[\w-]+\.js$/.test(p)).length).toBe(1);
  expect(
    paths.filter((p) => /^\/fonts\/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.woff2$/.test(p))
      .length,
  ).toBe(11);
});

it('the shell loads the script as a module and the style sheet; the script loads the bridge chunk on demand', () => {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const script = paths.find((p) => p.startsWith('/assets/index-') && p.endsWith('.js'))!;
  const sheet = paths.find((p) => p.endsWith('.css'))!;
  const core = paths.find((p) => p.startsWith('/assets/core-'))!;
  expect(html).toContain(`<script type="module" crossorigin src="${script}"></script>`);
  expect(html).toContain(`href="${sheet}"`);
  expect(html).toContain('<div id="root"></div>');
  expect(html).toContain('<title>Kavri</title>');
  expect(readFileSync(join(dist, script), 'utf8')).toContain(core.slice('/assets/'.length));
});

it('inlines the eleven font files into the style sheet, the same bytes as under /fonts/', () => {
  const css = readFileSync(
    join(
      dist,
      paths.find((p) => p.endsWith('.css'))!,
    ),
    'utf8',
  );
  const inlined = [...css.matchAll(/url\("?data:font\/woff2;base64,([A-Za-z0-9+/=]+)"?\)/g)].map((m) =>
    sha(Buffer.from(m[1], 'base64')),
  );
  expect(inlined.length).toBe(27);
  expect(css).not.toMatch(/url\("?(?!data:)/);
  const shipped = paths.filter((p) => p.startsWith('/fonts/')).map((p) => sha(readFileSync(join(dist, p))));
  expect(new Set(inlined)).toEqual(new Set(shipped));
  expect(css.match(/font-display:\s*swap/g)?.length).toBe(27);
});
