// Measurements through the run tools, driven by the official MCP SDK client
// against `quarrow mcp` under Wine. What the runs did is checked from the
// outside: the databases with sqlite3, the processes with the process list
// of this machine (Wine's processes carry their Windows command lines).
//   env: QUARROW_WINE, MCP_HOST, QUARROW_NODE_MODULES, QUARROW_SOURCE_DIR, QUARROW_FIXTURES
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { pathToFileURL } from 'node:url';

const nodeDir = process.env.QUARROW_NODE_MODULES;
const requireHere = createRequire(join(nodeDir, 'package.json'));
const importPackage = (name) => import(pathToFileURL(requireHere.resolve(name)).href);
const { Client } = await importPackage('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await importPackage('@modelcontextprotocol/sdk/client/stdio.js');

const fixtures = process.env.QUARROW_FIXTURES;
const sourceDir = process.env.QUARROW_SOURCE_DIR;
const TRACK_ALL = 'coverage:\n  default: {}\n';
const SUCCESS_TEXTS = ['Starting application', 'Running target application', 'Processing coverage data',
  'Coverage database saved', 'Completed'];
const LONG = { timeout: 180000 };

const winPath = (unixPath) => 'Z:' + unixPath.replaceAll('/', '\\');
// A path the server wrote, as this machine sees it (C: is the Wine prefix's drive_c).
const unixPath = (windowsPath) => {
  const path = windowsPath.replaceAll('\\', '/');
  if (/^[Zz]:/.test(path)) return path.slice(2);
  if (/^[Cc]:/.test(path)) return join(process.env.WINEPREFIX, 'drive_c', path.slice(2));
  return path;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const scratch = mkdtempSync(join(tmpdir(), 'quarrow-mcp-runs-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

// A folder with a copy of a fixture, its PDB and settings beside it.
function fixtureFolder(name, exe, settings = TRACK_ALL) {
  const folder = join(scratch, name);
  mkdirSync(folder, { recursive: true });
  copyFileSync(join(fixtures, exe), join(folder, exe));
  copyFileSync(join(fixtures, exe.replace(/\.exe$/, '.pdb')), join(folder, exe.replace(/\.exe$/, '.pdb')));
  if (settings !== null) writeFileSync(join(folder, '.quarrow.yaml'), settings);
  return { folder, target: winPath(join(folder, exe)) };
}

// Every live process whose command line holds the text (Wine's processes
// show their Windows command line).
function processesWith(text) {
  const listing = execFileSync('ps', ['-eo', 'pid=,args='], { encoding: 'utf8' });
  return listing.split('\n').filter((line) => line.includes(text) && !line.includes('ps -eo'));
}

// The measured targets among them, and the child quarrows (which name the
// target too, after their own options).
const targetsWith = (text) => processesWith(text).filter((line) => !line.includes('--status-pipe'));
const childrenWith = (text) => processesWith(text).filter((line) => line.includes('--status-pipe'));

async function eventually(condition, ms = 60000, what = 'condition', state = () => '') {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}: ${state()}`);
    await sleep(200);
  }
}

async function connect({ env = {}, host = process.env.MCP_HOST, cwd = scratch } = {}) {
  const transport = new StdioClientTransport({
    command: process.env.QUARROW_WINE,
    args: [host, 'mcp'],
    env: { ...process.env, ...env },
    cwd,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'quarrow-run-tests', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  const call = async (name, args) => {
    const result = await client.callTool({ name, arguments: args }, undefined, LONG);
    return { ...result, json: result.structuredContent, text: result.content[0].text };
  };
  return { client, transport, call, stderr: () => stderr };
}

// Waits (in calls of at most 30 s) until the run has finished.
async function waitFinished(call, sessionId) {
  for (let i = 0; i < 10; ++i) {
    const result = await call('wait_run', { session_id: sessionId, timeout_seconds: 30 });
    assert.equal(result.isError, false, result.text);
    if (result.json.finished) return result.json;
  }
  assert.fail(`run ${sessionId} did not finish`);
}

// Line -> expected hit, from the "// hit" and "// miss" marks of the source.
function markedLines(source) {
  const marks = new Map();
  readFileSync(source, 'utf8').split('\n').forEach((line, index) => {
    if (line.includes('// hit')) marks.set(index + 1, true);
    else if (line.includes('// miss')) marks.set(index + 1, false);
  });
  return marks;
}

function sqlite(database, sql) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', database, sql], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

test('a run of the marked program, read back against its marks', LONG, async () => {
  const { target } = fixtureFolder('marked', 'cli_marked-x64.exe');
  const { call, client, stderr } = await connect();
  try {
    const started = await call('run', { target });
    assert.equal(started.isError, false, started.text);
    const { sessionId, outputPath, configPath } = started.json;
    assert.match(sessionId, /^run-[0-9a-f]{8}$/);
    assert.equal(configPath, target.replace(/[^\\]+$/, '.quarrow.yaml'));
    assert.match(outputPath, /quarrow-mcp-runs\\\d+-\d+\.hitdb$/);

    const done = await waitFinished(call, sessionId);
    assert.equal(done.exitCode, 0, JSON.stringify(done));
    assert.equal(done.outcome, 'success');
    assert.ok(done.outputLines.includes('marked: done'), JSON.stringify(done.outputLines));
    assert.equal(done.statusConnected, true);
    assert.deepEqual(done.statusMessages, SUCCESS_TEXTS);
    assert.match(done.hitdbSessionId, /^hitdb-[0-9a-f]{8}$/);

    // The database, read by sqlite3, against the source's marks.
    const database = unixPath(outputPath);
    const rows = sqlite(database, "SELECT file_path, line_number, execution_count FROM line_coverage " +
      "WHERE is_executable = 1 AND lower(file_path) LIKE '%cli_marked.c'");
    const counts = new Map(rows.map((row) => [row.line_number, row.execution_count]));
    const marks = markedLines(join(sourceDir, 'tests', 'fixtures', 'cli_marked.c'));
    assert.ok(marks.size >= 8);
    for (const [line, hit] of marks) {
      assert.ok(counts.has(line), `line ${line} has no executable row`);
      if (hit) assert.ok(counts.get(line) > 0, `line ${line} should be hit`);
      else assert.equal(counts.get(line), 0, `line ${line} should be missed`);
    }
    // The banner's totals are the database's.
    const [totals] = sqlite(database, 'SELECT COUNT(*) AS total, SUM(execution_count > 0) AS covered ' +
      'FROM line_coverage WHERE is_executable = 1');
    assert.ok(done.coverageBanner.includes(`Session id: \`${done.hitdbSessionId}\``));
    assert.ok(done.coverageBanner.includes(`- Lines total: ${totals.total}\n`), done.coverageBanner);
    assert.ok(done.coverageBanner.includes(`- Lines covered: ${totals.covered}\n`), done.coverageBanner);

    // Waiting again hands out the same coverage session rather than another one.
    const again = await call('wait_run', { session_id: sessionId });
    assert.equal(again.json.hitdbSessionId, done.hitdbSessionId);

    // The database is open in a session now: a run may not write over it.
    const refused = await call('run', { target, output_path: outputPath });
    assert.equal(refused.isError, true);
    assert.match(refused.text, /is a coverage database this server currently has open as a session/);

    // cancel_run after the end keeps the exit code and the file.
    const cancelled = await call('cancel_run', { session_id: sessionId });
    assert.equal(cancelled.json.cancelled, true);
    assert.equal(cancelled.json.outputExists, true);
    assert.equal((await call('wait_run', { session_id: sessionId })).json.exitCode, 0);
    assert.equal(stderr(), '');
  } finally {
    await client.close();
  }
});

test('eight runs at once, each with its own database, and a ninth refused', LONG, async () => {
  const { folder, target } = fixtureFolder('eight', 'mcp_runner-x64.exe');
  const shared = join(folder, 'out', 'shared.hitdb');
  // One QUARROW_OUTPUT for the whole server: the runs still get files of their own.
  const { call, client } = await connect({ env: { QUARROW_OUTPUT: winPath(shared) } });
  try {
    const runs = [];
    for (let i = 0; i < 8; ++i) {
      const args = { target, target_arguments: ['40000'] };
      if (i === 0) args.output_path = ''; // empty counts as absent
      const started = await call('run', args);
      assert.equal(started.isError, false, started.text);
      runs.push(started.json);
    }
    const outputs = new Set(runs.map((run) => run.outputPath));
    assert.equal(outputs.size, 8, [...outputs].join(', '));
    for (const output of outputs) {
      assert.equal(dirname(unixPath(output)), dirname(shared));
      assert.match(basename(unixPath(output)), /^shared-\d+-\d+\.hitdb$/);
    }

    const targetText = join(folder, 'mcp_runner-x64.exe').replaceAll('/', '\\');
    await eventually(() => targetsWith(targetText).length === 8, 60000,
      'eight measured targets', () => processesWith(targetText).join('\n'));
    const ninth = await call('run', { target, target_arguments: ['6000'] });
    assert.equal(ninth.isError, true);
    assert.equal(ninth.text, 'This server already has 8 runs in flight, which is its limit. Call wait_run on one ' +
      'until it reports finished, or cancel_run on a run you no longer need.');
    // No ninth child quarrow was started: each child carries its run's output path.
    const children = childrenWith(dirname(shared).replaceAll('/', '\\'));
    assert.equal(children.length, 8, children.join('\n'));

    for (const run of runs) {
      const done = await waitFinished(call, run.sessionId);
      assert.equal(done.outcome, 'success', JSON.stringify(done));
      assert.ok(done.outputLines.includes('runner: done'));
      assert.ok(existsSync(unixPath(run.outputPath)), run.outputPath);
      const [row] = sqlite(unixPath(run.outputPath), "SELECT COUNT(*) AS n FROM line_coverage " +
        "WHERE lower(file_path) LIKE '%mcp_runner.c' AND execution_count > 0");
      assert.ok(row.n > 0, `no hit recorded in ${run.outputPath}`);
    }
    assert.ok(!existsSync(shared), 'no run wrote the shared path itself');
    const tenth = await call('run', { target, target_arguments: ['0'] });
    assert.equal(tenth.isError, false, 'finished runs leave room for new ones');
  } finally {
    await client.close();
  }
});

test('wait_run stops at 30 seconds and cancel_run ends the whole tree', LONG, async () => {
  const { folder, target } = fixtureFolder('cancel', 'mcp_runner-x64.exe');
  const targetText = join(folder, 'mcp_runner-x64.exe').replaceAll('/', '\\');
  const { call, client } = await connect();
  try {
    const started = await call('run', { target });
    assert.equal(started.isError, false, started.text);
    const { sessionId, outputPath } = started.json;
    await eventually(() => targetsWith(targetText).length === 1, 60000, 'the measured target');
    assert.equal(childrenWith(outputPath).length, 1, 'the child quarrow is seen from outside');

    const begun = Date.now();
    const waited = await call('wait_run', { session_id: sessionId, timeout_seconds: 100 });
    const seconds = (Date.now() - begun) / 1000;
    assert.ok(seconds >= 29 && seconds < 45, `waited ${seconds} s`);
    assert.equal(waited.json.finished, false);
    assert.equal(waited.json.stillRunning, true);
    assert.equal(waited.json.waitedSeconds, 30);
    assert.match(waited.json.nextStep, /^The run is still going\. This server waits at most 30 seconds per call/);
    assert.ok(waited.json.outputLines.includes('runner: started'));
    assert.deepEqual(waited.json.statusMessages, SUCCESS_TEXTS.slice(0, 2));

    // The output of a run in flight is taken.
    const clash = await call('run', { target, output_path: outputPath });
    assert.equal(clash.isError, true);
    assert.match(clash.text, /is the output of run 'run-[0-9a-f]{8}', which is still in flight/);

    const cancelled = await call('cancel_run', { session_id: sessionId });
    assert.equal(cancelled.json.cancelled, true);
    assert.equal(cancelled.json.outputExists, false);
    // Checked from outside: neither the target nor the child quarrow is left.
    assert.deepEqual(processesWith(targetText), []);
    assert.deepEqual(processesWith(outputPath), []);
    const after = await call('wait_run', { session_id: sessionId });
    assert.equal(after.json.finished, true);
    assert.equal(after.json.exitCode, 1);
    assert.equal(after.json.outcome, 'error');
  } finally {
    await client.close();
  }
});

test('runs that fail report their exit code, output and status texts', LONG, async () => {
  const marked = fixtureFolder('failing', 'cli_marked-x64.exe');
  writeFileSync(join(marked.folder, 'broken.yaml'), 'coverage:\n  default: {files: [\n');
  writeFileSync(join(marked.folder, 'not-a-program.exe'), 'this is text, not a program\n');
  const { call, client } = await connect();
  try {
    const missing = await call('run', { target: winPath(join(marked.folder, 'gone.exe')) });
    assert.equal(missing.isError, true);
    assert.match(missing.text, /^The target executable '.*gone\.exe' does not exist\./);

    const cases = [
      { name: 'a target that cannot be started', args: { target: winPath(join(marked.folder, 'not-a-program.exe')) },
        texts: ['Starting application', 'Failed to create process'] },
      { name: 'an invalid settings file',
        args: { target: marked.target, config_path: winPath(join(marked.folder, 'broken.yaml')) }, texts: [],
        output: /Failed to load configuration file/ },
    ];
    for (const c of cases) {
      const started = await call('run', c.args);
      assert.equal(started.isError, false, `${c.name}: ${started.text}`);
      const done = await waitFinished(call, started.json.sessionId);
      assert.equal(done.exitCode, 1, `${c.name}: ${JSON.stringify(done)}`);
      assert.equal(done.outcome, 'error', c.name);
      assert.deepEqual(done.statusMessages, c.texts, c.name);
      assert.equal(done.statusConnected, c.texts.length > 0, c.name);
      if (c.texts.length === 0) assert.match(done.statusNote, /^No status messages were collected for this run\./);
      if (c.output) assert.ok(done.outputLines.some((line) => c.output.test(line)), JSON.stringify(done.outputLines));
      assert.equal(done.hitdbSessionId, undefined, c.name);
    }
  } finally {
    await client.close();
  }

  // A quarrow without its agent beside it.
  const bare = join(scratch, 'bare-quarrow');
  mkdirSync(bare, { recursive: true });
  copyFileSync(process.env.MCP_HOST, join(bare, 'quarrow.exe'));
  const server = await connect({ host: join(bare, 'quarrow.exe') });
  try {
    const started = await server.call('run', { target: marked.target });
    assert.equal(started.isError, false, started.text);
    const done = await waitFinished(server.call, started.json.sessionId);
    assert.equal(done.exitCode, 1, JSON.stringify(done));
    assert.deepEqual(done.statusMessages, ['Starting application', 'Running target application', 'Agent DLL not found']);
    assert.ok(done.outputLines.includes('quarrow: the target was not run and no coverage database was written'),
      JSON.stringify(done.outputLines));
  } finally {
    await server.client.close();
  }
});

test('closing the server\'s input while runs are in flight leaves no process behind', LONG, async () => {
  const { folder, target } = fixtureFolder('abandon', 'mcp_runner-x64.exe');
  const targetText = join(folder, 'mcp_runner-x64.exe').replaceAll('/', '\\');
  const outputs = join(folder, 'out').replaceAll('/', '\\');
  const { call, transport } = await connect();
  for (let i = 0; i < 2; ++i) {
    const started = await call('run', { target, output_path: winPath(join(folder, 'out', `r${i}.hitdb`)) });
    assert.equal(started.isError, false, started.text);
  }
  await eventually(() => targetsWith(targetText).length === 2, 60000, 'two measured targets');
  assert.equal(childrenWith(outputs).length, 2);

  const serverProcess = transport._process;
  const exited = new Promise((resolve) => serverProcess.once('exit', resolve));
  serverProcess.stdin.end();
  await Promise.race([exited, sleep(60000)]);
  assert.notEqual(serverProcess.exitCode, null, 'the server ended at the end of its input');
  await eventually(() => processesWith(targetText).length === 0 && processesWith(outputs).length === 0, 10000,
    'no run process left');
  await transport.close();
});
