// Opens an HTML report's index from disk in headless Chromium and checks that
// the viewer became ready without page errors and lists the named source.
//   node html_index_check.mjs INDEX_HTML SOURCE_NAME
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const [index, source] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');
const { chromium } = createRequire(join(web, 'package.json'))('playwright-core');

const profile = mkdtempSync(join(tmpdir(), 'quarrow-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});
const errors = [];
let failed = false;
try {
  const page = await context.newPage();
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(pathToFileURL(index).href);
  await page.waitForSelector('html[data-report-ready="true"]', { timeout: 20000 });
  const text = await page.locator('body').innerText();
  if (!text.includes(source)) {
    console.error(`FAIL: the index does not list ${source}`);
    failed = true;
  }
  if (errors.length) {
    console.error('FAIL: page errors:', errors);
    failed = true;
  }
  console.log(`chromium: index ready, ${source} listed: ${text.includes(source)}`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
