// Tests of the viewer build: the bundle is one classic script, the licence notices list exactly
// the bundled packages, the C++ text pieces reproduce the bytes, and no source writes markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { cppLiteral, renderCppAssets, splitPieces, PIECE_SIZE } from '../tools/pieces.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');

function sourceFiles(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? sourceFiles(path) : [path];
  });
}

// Reads a C string literal made by cppLiteral back into bytes.
function decodeLiteral(lines) {
  const bytes = [];
  for (const line of lines) {
    const body = line.slice(1, -1);
    for (let i = 0; i < body.length; i += 1) {
      if (body[i] === '\\') {
        bytes.push(parseInt(body.slice(i + 1, i + 4), 8));
        i += 3;
      } else {
        bytes.push(body.charCodeAt(i));
      }
    }
  }
  return Buffer.from(bytes);
}

test('viewer sources never build markup from text', () => {
  const forbidden = /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write|createContextualFragment|eval\s*\(|new Function)\b/;
  for (const file of sourceFiles(join(web, 'src')).filter((f) => f.endsWith('.js'))) {
    const text = readFileSync(file, 'utf8');
    assert.ok(!forbidden.test(text), `${file} uses ${text.match(forbidden)?.[0]}`);
  }
});

test('build: classic script, style sheet, licence notices and C++ pieces', () => {
  const out = mkdtempSync(join(tmpdir(), 'quarrow-viewer-'));
  try {
    const cpp = join(out, 'assets.cpp');
    execFileSync(process.execPath, [join(web, 'build.mjs'), '--out', out, '--cpp', cpp], { stdio: 'pipe' });
    const js = readFileSync(join(out, 'coverage.js'));
    const css = readFileSync(join(out, 'coverage.css'));
    const licences = readFileSync(join(out, 'licenses.txt'), 'utf8');
    const text = js.toString('utf8');
    assert.match(text, /^\(\(\)=>\{/, 'an immediately invoked function, no module syntax');
    assert.ok(!/\bimport\s*[({*"']|\bexport\s*(\{|\*|default\b|const\b|function\b|class\b|let\b)/.test(text),
      'no import or export left');
    assert.ok(!/\bfetch\(/.test(text), 'no fetch: pages are opened from file://');
    assert.ok([...js].every((b) => b < 0x80), 'ASCII only, whatever charset the page gives the script');
    assert.ok(css.includes('#report-fallback .toolbar{display:none}'), 'the fallback toolbars are hidden');

    // Exactly the bundled packages (the viewer bundles none today) appear in the notices.
    const meta = JSON.parse(execFileSync(process.execPath, ['-e', `
      import('esbuild').then(async ({ build }) => {
        const r = await build({ entryPoints: ['src/main.js'], bundle: true, write: false, metafile: true, format: 'iife' });
        console.log(JSON.stringify(Object.keys(r.metafile.inputs)));
      });`], { cwd: web }).toString());
    const packages = new Set(meta.filter((p) => p.includes('node_modules/'))
      .map((p) => p.split('node_modules/').pop().split('/').slice(0, 1)[0]));
    if (packages.size === 0) assert.match(licences, /Bundled third-party components: none\./);
    for (const name of packages) assert.ok(licences.includes(name), `licence of ${name}`);

    const generated = readFileSync(cpp, 'utf8');
    for (const name of ['CoverageCss', 'CoverageJs', 'Licenses']) {
      assert.ok(generated.includes(`std::span<const std::string_view> ${name}()`), name);
    }
    assert.ok(!generated.includes('??'), 'no trigraph-like sequences');
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
});

test('pieces: at most 8000 bytes each, every byte reproduced', () => {
  const bytes = Buffer.alloc(PIECE_SIZE * 2 + 17);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 37) % 256;
  const pieces = splitPieces(bytes);
  assert.deepEqual(pieces.map((p) => p.length), [8000, 8000, 17]);
  const rebuilt = Buffer.concat(pieces.map((p) => decodeLiteral(cppLiteral(p))));
  assert.ok(rebuilt.equals(bytes));
  assert.deepEqual(splitPieces(Buffer.alloc(0)), []);
  const source = renderCppAssets([{ name: 'X', bytes: Buffer.from('a"b\\c?\n\u00e9') }]);
  assert.ok(source.includes('"a\\042b\\134c\\077\\012\\303\\251"'), source);
});
