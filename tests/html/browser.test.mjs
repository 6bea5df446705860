// The HTML report in a real browser: Debian's Chromium, headless, driven by
// playwright-core, opening the report from disk (file://) with no server.
// QUARROW_HTML_OUT names the folder written by html_report_fixture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');

const out = process.env.QUARROW_HTML_OUT;
assert.ok(out, 'QUARROW_HTML_OUT must name the fixture folder');
const report = join(out, 'report');
const hostile = join(out, 'hostile');
const shots = join(out, 'screenshots');
mkdirSync(shots, { recursive: true });

const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run'];
const profiles = [];
const contexts = {};
let pageErrors = [];

async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'quarrow-chromium-'));
  profiles.push(profile);
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: FLAGS,
    viewport: { width: 1400, height: 900 },
    ...options,
  });
}

function url(dir, page, fragment = '') {
  return pathToFileURL(join(dir, page)).href + fragment;
}

async function open(context, target) {
  const page = await context.newPage();
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('dialog', (dialog) => { pageErrors.push(`dialog: ${dialog.message()}`); dialog.dismiss(); });
  await page.goto(target);
  return page;
}

async function ready(page) {
  await page.waitForSelector('html[data-report-ready="true"]', { timeout: 15000 });
}

async function currentRow(page, line) {
  const row = page.locator(`#report-app .code-line:has(a#L${line})`);
  await row.waitFor({ timeout: 15000 });
  await page.waitForFunction((n) => {
    const a = document.querySelector(`#report-app #L${n}`);
    return a && a.closest('.code-line').classList.contains('current') && a.getAttribute('aria-current') === 'location';
  }, line, { timeout: 15000 });
  return row;
}

async function inViewport(page, locator) {
  const box = await locator.boundingBox();
  const size = page.viewportSize();
  return box !== null && box.y >= 0 && box.y + box.height <= size.height;
}

before(async () => {
  contexts.main = await launch();
  contexts.noScript = await launch({ javaScriptEnabled: false });
});

after(async () => {
  for (const context of Object.values(contexts)) await context.close();
  for (const profile of profiles) rmSync(profile, { recursive: true, force: true });
});

test('overview: the viewer starts from disk and replaces the fallback', async () => {
  pageErrors = [];
  const page = await open(contexts.main, url(report, 'index.html'));
  await ready(page);
  assert.equal(await page.isVisible('#report-app'), true);
  assert.equal(await page.isHidden('#report-fallback'), true);
  assert.equal(await page.locator('#report-fallback #fallback-files').count(), 1, 'fallback ids are prefixed');
  assert.equal((await page.textContent('#report-app h1')).trim(), 'Fixture coverage report');
  assert.equal(await page.locator('#report-app table#files tbody tr').count(), 6);
  // Sorted by uncovered lines, most first: engine.c leads.
  assert.match(await page.textContent('#report-app table#files tbody tr:first-child'), /src\/core\/engine\.c/);
  const cards = await page.locator('#report-app .summary-card').allTextContents();
  assert.equal(cards.length, 4);
  assert.match(cards[3], /Files\s*6/);
  await page.screenshot({ path: join(shots, 'overview.png'), fullPage: false });

  // Only uncovered files hides the fully covered ones.
  await page.click('#only-uncovered');
  const names = await page.locator('#report-app table#files tbody tr td:first-child').allTextContents();
  assert.ok(!names.includes('src/util/strings.c') && !names.includes('include/api.h'), names.join());
  assert.equal((await page.textContent('#only-uncovered')).trim(), 'Show all files');

  // A directory chosen in the tree narrows the overview.
  await page.click('#report-app .tree a.tree-link:has-text("src")');
  await page.waitForFunction(() => location.hash === '#directory=src');
  await page.click('#only-uncovered');
  const inSrc = await page.locator('#report-app table#files tbody tr td:first-child').allTextContents();
  assert.deepEqual(inSrc.sort(), ['src/core/engine.c', 'src/core/parser.c', 'src/util/strings.c']);
  assert.equal((await page.textContent('#files-heading')).trim(), 'src');
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('#file=file-2&line=40 loads the data script, shows and highlights line 40; previous/next uncovered', async () => {
  pageErrors = [];
  const page = await open(contexts.main, url(report, 'index.html', '#file=file-2&line=40'));
  await ready(page);
  const row = await currentRow(page, 40);
  assert.equal((await page.textContent('#report-app h1')).trim(), 'src/core/engine.c');
  assert.ok(await inViewport(page, row), 'line 40 is scrolled into view');
  assert.match(await row.getAttribute('class'), /\bmiss\b/);
  assert.equal(await page.locator('head script[src^="data/"]').count(), 0, 'the data script is removed once loaded');
  assert.equal(await page.locator('#report-app .tree-item.selected .tree-label').textContent(), 'engine.c');
  await page.screenshot({ path: join(shots, 'source.png'), fullPage: false });
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: join(shots, 'source-top.png'), fullPage: false });
  await page.selectOption('#report-app .theme-select', 'dark');
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  await page.evaluate(() => window.scrollTo(0, 700));
  await page.screenshot({ path: join(shots, 'source-dark.png'), fullPage: false });
  await page.selectOption('#report-app .theme-select', 'auto');
  assert.equal(await page.getAttribute('html', 'data-theme'), null);

  await page.click('#next-uncovered');
  await currentRow(page, 41);
  assert.equal(await page.evaluate(() => location.hash), '#file=file-2&line=41');
  await page.click('#next-uncovered');
  await currentRow(page, 48);
  await page.click('#previous-uncovered');
  await currentRow(page, 41);
  await page.click('#previous-uncovered');
  await currentRow(page, 40);
  await page.click('#previous-uncovered');
  await currentRow(page, 38);
  assert.equal(await page.locator('#report-app .code-line.current').count(), 1, 'one highlighted line at a time');
  await page.keyboard.press('n');
  await currentRow(page, 40);
  await page.keyboard.press('p');
  await currentRow(page, 38);

  // Another file, then back: the cached document comes back without a new script.
  await page.evaluate(() => { location.hash = '#file=file-3'; });
  await page.waitForFunction(() => document.querySelector('#report-app h1').textContent === 'src/core/parser.c');
  await page.evaluate(() => { location.hash = '#file=file-2&line=12'; });
  await page.waitForFunction(() => document.querySelector('#report-app h1').textContent === 'src/core/engine.c');

  // The data folder moved away: the failure shows with Retry, which works once it is back.
  renameSync(join(report, 'data'), join(report, 'data-away'));
  try {
    await page.evaluate(() => { location.hash = '#file=file-4'; });
    await page.waitForSelector('#report-app [role=alert]');
    assert.match(await page.textContent('#report-app [role=alert]'),
      /Source data could not be loaded\. Keep the entire report directory together\./);
  } finally {
    renameSync(join(report, 'data-away'), join(report, 'data'));
  }
  await page.click('#report-app [role=alert] button:has-text("Retry")');
  await page.waitForFunction(() => document.querySelector('#report-app h1').textContent === 'src/util/strings.c');
  assert.equal(await page.locator('#report-app [role=alert]').count(), 0);

  // A page that is not in the report.
  await page.evaluate(() => { location.hash = '#file=file-999'; });
  await page.waitForSelector('#report-app [role=alert]');
  assert.match(await page.textContent('#report-app [role=alert]'), /This source file is not part of the report\./);
  assert.equal(await page.locator('#report-app [role=alert] button:has-text("Retry")').count(), 1);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('file page: #L40, previous/next uncovered and links back to the index', async () => {
  pageErrors = [];
  const page = await open(contexts.main, url(report, 'files/file-2.html', '#L40'));
  await ready(page);
  await currentRow(page, 40);
  await page.click('#next-uncovered');
  await currentRow(page, 41);
  assert.equal(await page.evaluate(() => location.hash), '#L41');
  assert.equal(await page.getAttribute('#report-app .back-link', 'href'), '../index.html');
  const treeHref = await page.getAttribute('#report-app .tree a.tree-link:has-text("parser.c")', 'href');
  assert.equal(treeHref, '../index.html#file=file-3');

  // Fully covered file: both actions are disabled.
  await page.goto(url(report, 'files/file-4.html'));
  await ready(page);
  assert.equal(await page.isDisabled('#next-uncovered'), true);
  assert.equal(await page.isDisabled('#previous-uncovered'), true);

  // A file without its source says so and still lists the recorded lines.
  await page.goto(url(report, 'files/file-5.html'));
  await ready(page);
  assert.match(await page.textContent('#report-app .alert.warning'), /Source unavailable/);
  assert.equal(await page.locator('#report-app .code .code-line').count(), 3);
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test('the tree filter narrows the tree', async () => {
  const page = await open(contexts.main, url(report, 'index.html'));
  await ready(page);
  const files = page.locator('#report-app .tree .tree-item.is-file');
  const before = await files.count();
  await page.fill('#tree-filter', 'PARSER');
  await page.waitForFunction(() => document.querySelectorAll('#report-app .tree .tree-item.is-file').length === 1);
  assert.equal(await files.first().locator('.tree-label').textContent(), 'parser.c');
  const dirs = await page.locator('#report-app .tree .tree-item.is-directory > .tree-row .tree-label').allTextContents();
  assert.ok(dirs.includes('core'), dirs.join());
  await page.fill('#tree-filter', 'no-such-file');
  await page.waitForSelector('#report-app .tree-empty');
  await page.fill('#tree-filter', '');
  await page.waitForFunction((n) => document.querySelectorAll('#report-app .tree .tree-item.is-file').length === n, before);

  // Keyboard: Right opens a directory, Down moves to the next entry, Left closes it again.
  const src = page.locator('#report-app .tree > .tree-item.is-directory:has(> .tree-row .tree-label:text-is("src"))');
  assert.equal(await src.getAttribute('aria-expanded'), 'false');
  await src.locator('> .tree-row .tree-link').focus();
  await page.keyboard.press('ArrowRight');
  await page.waitForFunction(() => document.activeElement.textContent === 'src' &&
    document.activeElement.closest('.tree-item').getAttribute('aria-expanded') === 'true');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'core');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowLeft');
  await page.waitForFunction(() => document.activeElement.closest('.tree-item').getAttribute('aria-expanded') === 'false');

  await page.close();
});

test('without JavaScript the static fallback shows the whole report', async () => {
  const page = await open(contexts.noScript, url(report, 'index.html'));
  assert.equal(await page.isVisible('#report-fallback'), true);
  assert.equal(await page.isHidden('#report-app'), true);
  assert.equal(await page.getAttribute('html', 'data-report-ready'), null);
  assert.equal(await page.locator('#report-fallback table#files tbody tr').count(), 6);
  assert.equal(await page.isHidden('#report-fallback .toolbar'), true, 'fallback toolbars are hidden');
  await page.screenshot({ path: join(shots, 'fallback-overview.png') });
  await page.goto(url(report, 'files/file-2.html', '#L40'));
  assert.equal(await page.isVisible('#report-fallback table.source'), true);
  assert.equal(await page.locator('#report-fallback table.source tbody tr').count(), 143);
  assert.match(await page.textContent('#report-fallback tr#L40'), /state->total \+= value \* 4;/);
  await page.close();
});

test('the sidebar width stays within its bounds', async () => {
  const page = await open(contexts.main, url(report, 'index.html'));
  await page.setViewportSize({ width: 900, height: 800 });
  await ready(page);
  await page.evaluate(() => localStorage.setItem('quarrow-sidebar-width', '100'));
  await page.reload();
  await ready(page);
  const width = () => page.evaluate(() => Math.round(document.querySelector('#report-app .sidebar').getBoundingClientRect().width));
  assert.equal(await width(), 336, 'a stored width below 220 is ignored');

  const divider = page.locator('#coverage-divider');
  const drag = async (toX) => {
    const box = await divider.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(toX, box.y + 220, { steps: 5 });
    await page.mouse.up();
  };
  await drag(2000);
  assert.equal(await width(), 580, 'at most the window width minus 320');
  assert.equal(await divider.getAttribute('aria-valuenow'), '580');
  assert.equal(await divider.getAttribute('aria-valuemax'), '580');
  assert.equal(await page.evaluate(() => localStorage.getItem('quarrow-sidebar-width')), '580');
  await divider.focus();
  await page.keyboard.press('ArrowLeft');
  assert.equal(await width(), 560);
  await drag(0);
  assert.equal(await width(), 220, 'at least 220');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await width(), 220);
  await divider.dblclick();
  assert.equal(await width(), 336, 'double-click resets');
  await page.setViewportSize({ width: 600, height: 800 });
  assert.equal(await divider.isHidden(), true, 'narrow windows show no divider');
  await page.evaluate(() => localStorage.removeItem('quarrow-sidebar-width'));
  await page.close();
});

test('markup from the database and the URL fragment never runs', async () => {
  pageErrors = [];
  const attack = encodeURIComponent('<img src=x onerror=window.__xss=8>');
  const targets = [
    url(hostile, 'index.html'),
    url(hostile, 'index.html', '#file=file-1'),
    url(hostile, 'index.html', '#file=file-2'),
    url(hostile, 'index.html', '#file=file-3&line=3'),
    url(hostile, 'index.html', `#directory=${attack}`),
    url(hostile, 'index.html', `#file=${attack}`),
    url(hostile, 'files/file-1.html'),
    url(hostile, 'files/file-2.html'),
    url(hostile, 'files/file-3.html', '#L3'),
  ];
  const page = await open(contexts.main, targets[0]);
  for (const target of targets) {
    await page.goto('about:blank');
    await page.goto(target);
    await ready(page);
    await page.waitForFunction(() => !document.querySelector('#report-app [role=status] .spinner'));
    await page.waitForTimeout(150);
    const state = await page.evaluate(() => ({
      xss: window.__xss,
      injected: document.querySelectorAll('#report-app img, #report-app script, #report-app svg:not(.icon), #report-app b').length,
      handlers: document.querySelectorAll('[onerror], [onload], [onmouseover]').length,
      text: document.querySelector('#report-app').textContent,
    }));
    assert.equal(state.xss, undefined, target);
    assert.equal(state.injected, 0, target);
    assert.equal(state.handlers, 0, target);
    if (target.endsWith('#file=file-3&line=3') || target.endsWith('file-3.html#L3')) {
      assert.ok(state.text.includes('</script><img src=x onerror=window.__xss=4>'), 'source text shown as text');
      assert.ok(state.text.includes('<script>window.__xss=6</script>'), 'function name shown as text');
    }
    if (target.includes('#file=file-1') || target.endsWith('files/file-1.html')) {
      assert.ok(state.text.includes('evil/<img src=x onerror=window.__xss=1>.c'), 'path shown as text');
    }
  }
  assert.deepEqual(pageErrors, []);
  await page.close();
});
