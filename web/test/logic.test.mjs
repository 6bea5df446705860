// Tests of the viewer's pure logic: tree, routes, cache, loader, previous/next, sidebar width,
// tables and formatting.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { buildTree, directoriesAbove, filterTree, pathToNode } from '../src/logic/tree.js';
import {
  dataScriptFor, directoryFragment, inDirectory, isSourceHref, navigationTarget, overviewFileFragment,
  parseFileModeLine, parseFragment, parseLineParam,
} from '../src/logic/routes.js';
import { SourceCache, estimateDocumentSize, CACHE_MAX_BYTES } from '../src/logic/cache.js';
import { SourceLoader, LOAD_MESSAGES } from '../src/logic/loader.js';
import { nextUncovered, previousUncovered } from '../src/logic/uncovered.js';
import { clampSidebarWidth, initialSidebarWidth, sidebarUpperBound } from '../src/logic/sidebar.js';
import { arrangeRows, countValue, pageCount, pageOf } from '../src/logic/table.js';
import { formatPercent, percentValue } from '../src/logic/format.js';

const entry = (name, href, lines = 10, hitLines = 5) =>
  ({ name, href, directory: name.includes('/') ? name.slice(0, name.lastIndexOf('/')) : '.', summary: { lines, hitLines, functions: 0, hitFunctions: 0 } });

function shape(nodes) {
  return nodes.map((n) => (n.kind === 'file' ? n.label : { [n.label]: shape(n.children) }));
}

test('tree: one top directory becomes "Source files", directories before files, chains merged', () => {
  const { nodes, expanded } = buildTree([
    entry('src/main.c', 'files/file-3.html'),
    entry('src/lib/b.c', 'files/file-2.html'),
    entry('src/lib/a.c', 'files/file-1.html'),
  ], '');
  assert.deepEqual(shape(nodes), [{ 'Source files': [{ lib: ['a.c', 'b.c'] }, 'main.c'] }]);
  assert.equal(nodes[0].id, 'directory:src');
  assert.ok(expanded.has('directory:src'));
  assert.ok(!expanded.has('directory:src/lib'), 'lib starts collapsed on the overview');

  const two = buildTree([entry('lib/x/y.c', 'files/file-1.html'), entry('main.c', 'files/file-2.html')], '');
  assert.deepEqual(shape(two.nodes), [{ 'lib/x': ['y.c'] }, 'main.c']);
  assert.equal(two.nodes[0].id, 'directory:lib/x');
  assert.equal(two.nodes[0].path, 'lib/x');
  assert.equal(two.nodes[1].note, '50.0%');
});

test('tree: the current file opens its directories; empty name parts are dropped', () => {
  const { nodes, expanded } = buildTree([
    entry('a/b/c/d.c', 'files/file-1.html'),
    entry('a/b/e/f.c', 'files/file-2.html'),
    entry('//z.c', 'files/file-3.html'),
  ], 'files/file-2.html');
  assert.deepEqual(shape(nodes), [{ 'a/b': [{ c: ['d.c'] }, { e: ['f.c'] }] }, 'z.c']);
  assert.ok(expanded.has('directory:a/b/e'));
  assert.ok(!expanded.has('directory:a/b/c'));
  assert.deepEqual(pathToNode(nodes, 'files/file-1.html'), ['directory:a/b', 'directory:a/b/c']);
  assert.deepEqual(directoriesAbove(nodes, 'a/b/c'), ['directory:a/b', 'directory:a/b/c']);
  assert.deepEqual(directoriesAbove(nodes, 'a'), ['directory:a/b'], 'a merged node covers its whole chain');
  assert.deepEqual(directoriesAbove(nodes, ''), []);
});

test('tree: filter keeps matches with the directories above them, all expanded', () => {
  const { nodes } = buildTree([
    entry('src/lib/alpha.c', 'files/file-1.html'),
    entry('src/lib/beta.c', 'files/file-2.html'),
    entry('src/util/Alphabet.h', 'files/file-3.html'),
    entry('tools/gen.c', 'files/file-4.html'),
  ], '');
  const filtered = filterTree(nodes, 'ALPHA');
  assert.deepEqual(shape(filtered.nodes), [{ src: [{ lib: ['alpha.c'] }, { util: ['Alphabet.h'] }] }]);
  for (const id of ['directory:src/lib', 'directory:src/util']) assert.ok(filtered.expanded.has(id));
  assert.equal(filterTree(nodes, '   '), null, 'blank text keeps the whole tree');
  assert.deepEqual(filterTree(nodes, 'nothing-matches').nodes, []);
  const dirMatch = filterTree(nodes, 'tools');
  assert.deepEqual(shape(dirMatch.nodes), [{ tools: ['gen.c'] }]);
});

test('routes: fragments, references and links', () => {
  const p = parseFragment('#file=file-2&line=40');
  assert.equal(p.get('file'), 'file-2');
  assert.equal(parseLineParam(p.get('line')), 40);
  for (const bad of [null, '', '0', '-3', '4.5', '1e3', 'x', '99999999999999999999']) assert.equal(parseLineParam(bad), 0, bad);
  assert.equal(parseFileModeLine('#L12'), 12);
  for (const bad of ['#L012', '#L0', '#L', '#l12', '#L12x', '']) assert.equal(parseFileModeLine(bad), 0, bad);
  assert.ok(isSourceHref('files/file-10.html'));
  for (const bad of ['files/file-0.html', 'files/file-01.html', '../files/file-1.html', 'files/file-1.html?x', 'javascript:alert(1)', 'files/file-1.htm']) {
    assert.ok(!isSourceHref(bad), bad);
  }
  assert.equal(dataScriptFor('files/file-7.html'), 'data/file-7.js');
  assert.equal(overviewFileFragment('files/file-7.html', 0), '#file=file-7');
  assert.equal(overviewFileFragment('files/file-7.html', 9), '#file=file-7&line=9');
  const dir = 'src/a b&c=<d>#';
  assert.equal(directoryFragment(dir), '#directory=src%2Fa%20b%26c%3D%3Cd%3E%23');
  assert.equal(parseFragment(directoryFragment(dir)).get('directory'), dir, 'directory text survives the round trip');
  assert.equal(navigationTarget('file', '#file=file-1'), '../index.html#file=file-1');
  assert.equal(navigationTarget('overview', '#file=file-1'), '#file=file-1');
  assert.ok(inDirectory('src/lib', 'src') && inDirectory('src', 'src') && !inDirectory('srclib', 'src'));
  assert.ok(inDirectory('.', '') && !inDirectory('.', 'src'));
});

test('cache: least recently used documents leave first, within 3 documents and 8 MiB', () => {
  const doc = (href, n = 1) => ({ kind: 'source', href, lines: Array.from({ length: n }, (_, i) => ({ number: i + 1, text: '', hits: null })) });
  const cache = new SourceCache();
  for (const r of ['A', 'B', 'C', 'D']) cache.put(r, doc(r));
  assert.deepEqual(cache.keys(), ['B', 'C', 'D'], 'A was evicted');
  assert.ok(cache.get('C'));
  cache.put('E', doc('E'));
  assert.deepEqual(cache.keys(), ['D', 'C', 'E'], 'C was used recently, B leaves');

  const d = doc('x', 3);
  assert.equal(estimateDocumentSize(d), 2 * JSON.stringify(d).length + 3 * 128);

  const bySize = new SourceCache(3, 1000);
  bySize.put('a', {}, 400);
  bySize.put('b', {}, 400);
  bySize.put('c', {}, 400);
  assert.deepEqual(bySize.keys(), ['b', 'c']);
  assert.equal(bySize.totalBytes, 800);
  assert.equal(bySize.put('huge', {}, 1001), false, 'larger than the budget: delivered, not cached');
  assert.deepEqual(bySize.keys(), ['b', 'c']);
  assert.equal(CACHE_MAX_BYTES, 8 * 1024 * 1024);
});

// A fake page for the loader: script elements, a head, and a timer queue.
function fakePage() {
  const page = { appended: [], timers: new Map(), nextTimer: 1 };
  page.document = {
    createElement: (tag) => {
      const el = { tag, src: '', onload: null, onerror: null, removed: false, remove() { this.removed = true; } };
      return el;
    },
    head: { appendChild: (el) => page.appended.push(el) },
  };
  page.setTimeout = (fn) => { const id = page.nextTimer++; page.timers.set(id, fn); return id; };
  page.clearTimeout = (id) => page.timers.delete(id);
  page.fireTimers = () => { for (const [id, fn] of [...page.timers]) { page.timers.delete(id); fn(); } };
  return page;
}

const sourceDoc = (href) => ({ kind: 'source', href, lines: [{ number: 1, text: 'x', hits: '1' }] });

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error.message;
  }
  return 'resolved';
}

test('loader: inserts the data script, accepts only the pending script, caches the result', async () => {
  const page = fakePage();
  const loader = new SourceLoader(page);
  const loading = loader.load('files/file-7.html');
  const script = page.appended[0];
  assert.equal(script.src, 'data/file-7.js');
  loader.receive('files/file-7.html', sourceDoc('files/file-7.html'), { other: true }); // not the pending script
  loader.receive('files/file-8.html', sourceDoc('files/file-8.html'), script); // not the pending reference
  assert.ok(loader.pending, 'still pending');
  loader.receive('files/file-7.html', sourceDoc('files/file-7.html'), script);
  const doc = await loading;
  assert.equal(doc.href, 'files/file-7.html');
  assert.ok(script.removed);
  assert.equal(page.timers.size, 0, 'timer cleared');
  script.onload && script.onload();
  const again = await loader.load('files/file-7.html');
  assert.equal(again, doc);
  assert.equal(page.appended.length, 1, 'served from the cache without a script');
});

test('loader: failures give their messages and always clean up', async () => {
  const cases = [
    ['script error', (page, s) => s.onerror(), LOAD_MESSAGES.failed],
    ['no valid call', (page, s) => s.onload(), LOAD_MESSAGES.incomplete],
    ['timeout', (page) => page.fireTimers(), LOAD_MESSAGES.timeout],
    ['wrong kind', (page, s, l) => l.receive('files/file-1.html', { ...sourceDoc('files/file-1.html'), kind: 'overview' }, s), LOAD_MESSAGES.invalid],
    ['wrong href', (page, s, l) => l.receive('files/file-1.html', sourceDoc('files/file-2.html'), s), LOAD_MESSAGES.invalid],
    ['lines not an array', (page, s, l) => l.receive('files/file-1.html', { ...sourceDoc('files/file-1.html'), lines: '<img>' }, s), LOAD_MESSAGES.invalid],
    ['missing document', (page, s, l) => l.receive('files/file-1.html', undefined, s), LOAD_MESSAGES.invalid],
  ];
  for (const [name, act, message] of cases) {
    const page = fakePage();
    const loader = new SourceLoader(page);
    const loading = loader.load('files/file-1.html');
    act(page, page.appended[0], loader);
    assert.equal(await rejection(loading), message, name);
    assert.ok(page.appended[0].removed, name);
    assert.equal(page.timers.size, 0, name);
    assert.equal(loader.pending, null, name);
  }
  const page = fakePage();
  const loader = new SourceLoader(page);
  assert.equal(await rejection(loader.load('files/file-01.html')), LOAD_MESSAGES.unknown);
  assert.equal(await rejection(loader.load('../secret.js')), LOAD_MESSAGES.unknown);
  assert.equal(page.appended.length, 0);
  const first = loader.load('files/file-1.html');
  const second = loader.load('files/file-2.html');
  assert.equal(await rejection(first), LOAD_MESSAGES.cancelled);
  assert.ok(page.appended[0].removed);
  loader.receive('files/file-2.html', sourceDoc('files/file-2.html'), page.appended[1]);
  assert.equal((await second).href, 'files/file-2.html');
});

test('previous / next uncovered wrap around', () => {
  const lines = [5, 10, 20, 30].map((number) => ({ number, text: '', hits: number === 20 ? '3' : number === 5 ? null : '0' }));
  assert.equal(nextUncovered(lines, 30), 10);
  assert.equal(nextUncovered(lines, 0), 10);
  assert.equal(nextUncovered(lines, 10), 30);
  assert.equal(previousUncovered(lines, 30), 10);
  assert.equal(previousUncovered(lines, 10), 30);
  assert.equal(previousUncovered(lines, 0), 30);
  const covered = [{ number: 1, text: '', hits: '1' }, { number: 2, text: '', hits: null }];
  assert.equal(nextUncovered(covered, 0), null);
  assert.equal(previousUncovered(covered, 0), null);
});

test('sidebar width: stored value, bounds and rounding', () => {
  assert.equal(initialSidebarWidth(null), 336);
  assert.equal(initialSidebarWidth('100'), 336);
  assert.equal(initialSidebarWidth('abc'), 336);
  assert.equal(initialSidebarWidth('220'), 220);
  assert.equal(initialSidebarWidth('450'), 450);
  assert.equal(sidebarUpperBound(900), 580);
  assert.equal(sidebarUpperBound(1600), 800);
  assert.equal(sidebarUpperBound(400), 220);
  assert.equal(clampSidebarWidth(2000, 900), 580);
  assert.equal(clampSidebarWidth(10, 900), 220);
  assert.equal(clampSidebarWidth(300.6, 1600), 301);
  assert.equal(clampSidebarWidth(500, 500), 220, 'a narrow window still leaves the minimum');
  assert.equal(clampSidebarWidth(NaN, 1600), 336);
});

test('tables: search, stable sort, paging and exact hit counts', () => {
  const rows = [
    { name: 'b.c', pct: percentValue(1, 2) }, { name: 'a.c', pct: percentValue(0, 0) },
    { name: 'c.c', pct: percentValue(1, 2) }, { name: 'A2.c', pct: percentValue(2, 2) },
  ];
  const byPct = arrangeRows(rows, { sortValue: (r) => r.pct, descending: false }).map((r) => r.name);
  assert.deepEqual(byPct, ['a.c', 'b.c', 'c.c', 'A2.c'], 'no total sorts below 0%, ties keep order');
  assert.deepEqual(arrangeRows(rows, { query: 'A', searchText: (r) => r.name }).map((r) => r.name), ['a.c', 'A2.c']);
  const many = Array.from({ length: 51 }, (_, i) => i);
  assert.equal(pageCount(51), 3);
  assert.equal(pageCount(0), 1);
  assert.deepEqual(pageOf(many, 2).rows, [50]);
  assert.equal(pageOf(many, 9).page, 2);
  const hits = ['18446744073709551615', '18446744073709551614', '9'].map((h) => ({ h }));
  assert.deepEqual(arrangeRows(hits, { sortValue: (r) => countValue(r.h), descending: true }).map((r) => r.h),
    ['18446744073709551615', '18446744073709551614', '9']);
});

test('percentages', () => {
  assert.equal(formatPercent(2, 3), '66.7%');
  assert.equal(formatPercent(1, 3), '33.3%');
  assert.equal(formatPercent(2, 2), '100.0%');
  assert.equal(formatPercent(0, 5), '0.0%');
  assert.equal(formatPercent(0, 0), 'N/A');
  assert.equal(percentValue(0, 0), -1);
});
