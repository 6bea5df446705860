// Builds the report viewer: bundles src/ into one classic script (coverage.js) and one style
// sheet (coverage.css), writes the licence notices of the bundled components (licenses.txt)
// and, with --cpp, the C++ source that carries the three assets as constant text pieces.
//
//   node build.mjs [--out DIR] [--cpp FILE]
//
// DIR defaults to web/dist.

import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { dirname, join, resolve, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { renderCppAssets, PIECE_SIZE } from './tools/pieces.mjs';

const here = dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { out: join(here, 'dist'), cpp: null };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--out') args.out = resolve(argv[++i]);
    else if (argv[i] === '--cpp') args.cpp = resolve(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

function writeOutput(path, content) {
  const bytes = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, bytes);
}

// Package folders (inside node_modules) of every bundled input.
function bundledPackages(metafile) {
  const roots = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const parts = input.split(/[\\/]/);
    const at = parts.lastIndexOf('node_modules');
    if (at < 0) continue;
    const name = parts[at + 1].startsWith('@') ? parts.slice(at + 1, at + 3) : parts.slice(at + 1, at + 2);
    roots.add(join(here, ...parts.slice(0, at + 1), ...name));
  }
  return [...roots].sort();
}

function licenceText(packageRoots) {
  const lines = [
    'Third-party components of this coverage report',
    '==============================================',
    '',
    'The report viewer (coverage.js) and its style sheet (coverage.css) are built from',
    "quarrow's own viewer sources. The components bundled into them are listed below with",
    'their licence notices.',
    '',
  ];
  if (packageRoots.length === 0) {
    lines.push('Bundled third-party components: none.', '');
    return lines.join('\n');
  }
  for (const root of packageRoots) {
    const pkg = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));
    lines.push('-'.repeat(72), `${pkg.name} ${pkg.version}`, `License: ${pkg.license || 'see below'}`, '');
    const file = ['LICENSE', 'LICENSE.md', 'LICENSE.txt', 'license', 'LICENCE']
      .map((n) => join(root, n)).find((p) => existsSync(p));
    if (!file) throw new Error(`no licence file in ${relative(here, root)}`);
    lines.push(readFileSync(file, 'utf8').trim(), '');
  }
  return lines.join('\n');
}

let esbuild = null;
async function loadEsbuild() {
  try {
    esbuild = await import('esbuild');
  } catch (error) {
    throw new Error(`esbuild is not installed (${error.code || error.message}). ` +
      'Install the Node packages of web/ first: scripts/setup.sh runs npm ci there.');
  }
}

async function bundle(entry, loaderOptions = {}) {
  const result = await esbuild.build({
    entryPoints: [join(here, entry)],
    bundle: true,
    write: false,
    minify: true,
    metafile: true,
    legalComments: 'none',
    target: ['es2020', 'chrome90', 'firefox90', 'safari15'],
    logLevel: 'warning',
    absWorkingDir: here,
    ...loaderOptions,
  });
  if (result.outputFiles.length !== 1) throw new Error(`unexpected outputs for ${entry}`);
  return { bytes: Buffer.from(result.outputFiles[0].contents), metafile: result.metafile };
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  await loadEsbuild();
  const script = await bundle('src/main.js', { format: 'iife', platform: 'browser' });
  const style = await bundle('src/styles/coverage.css', { loader: { '.css': 'css' } });
  const packages = [...new Set([...bundledPackages(script.metafile), ...bundledPackages(style.metafile)])];
  const licences = Buffer.from(licenceText(packages), 'utf8');

  writeOutput(join(args.out, 'coverage.js'), script.bytes);
  writeOutput(join(args.out, 'coverage.css'), style.bytes);
  writeOutput(join(args.out, 'licenses.txt'), licences);
  if (args.cpp) {
    writeOutput(args.cpp, renderCppAssets([
      { name: 'CoverageCss', bytes: style.bytes },
      { name: 'CoverageJs', bytes: script.bytes },
      { name: 'Licenses', bytes: licences },
    ]));
  }
  const sizes = [['coverage.css', style.bytes], ['coverage.js', script.bytes], ['licenses.txt', licences]]
    .map(([n, b]) => `${n} ${b.length} bytes in ${Math.ceil(b.length / PIECE_SIZE) || 1} pieces`);
  console.log(`viewer: ${sizes.join(', ')}`);
}

main().catch((error) => {
  console.error(`viewer build failed: ${error.message}`);
  process.exit(1);
});
