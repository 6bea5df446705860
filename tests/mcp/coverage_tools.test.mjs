// The coverage tools through the official SDK client: open_coverage,
// files, code, query, merge, close and discover on databases and sources
// that mcp_coverage_fixtures wrote. Expected values come from the fixtures'
// own description (the markers of the marked source, the generating rules of
// the ranked files), never from the server.
import test from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { connect, makeFixtures, toWinePath } from './coverage_client.mjs';

const work = makeFixtures('fixtures');
const win = (...parts) => toWinePath(join(work, ...parts));
const NEEDS_SESSION = 'This tool needs a "session_id" argument: the id open_coverage returned for the coverage ' +
  'database to read.';

const round2 = (x) => Math.round(x * 100) / 100;
const pct = (covered, total) => (total < 1 ? 0 : round2((covered / total) * 100));

// The files of many.hitdb as the fixture maker records them.
function manyFiles() {
  const files = [];
  for (let i = 0; i < 30; i++) {
    files.push({ path: win('src', 'many', `file${String(i).padStart(2, '0')}.cpp`), total: 40, covered: 40 - (i + 1) });
  }
  files.push({ path: win('src', 'runs.cpp'), total: 90, covered: 60 });
  files.push({ path: win('src', 'wide.cpp'), total: 60, covered: 40 });
  files.push({ path: win('src', 'a', 'util.cpp'), total: 2, covered: 1 });
  files.push({ path: win('src', 'b', 'util.cpp'), total: 2, covered: 0 });
  for (const f of files) { f.uncovered = f.total - f.covered; f.percent = pct(f.covered, f.total); }
  return files;
}
function ranked(files) {
  const lower = (s) => s.replace(/[A-Z]/g, (c) => c.toLowerCase());
  return files.filter((f) => f.uncovered > 0).sort((a, b) => b.uncovered - a.uncovered || a.percent - b.percent ||
    (lower(a.path) < lower(b.path) ? -1 : lower(a.path) > lower(b.path) ? 1 : 0));
}

// The segments the markers of a source imply.
function splitLines(text) {
  return text.split('\n').map((line, i, all) => (i < all.length - 1 && line.endsWith('\r') ? line.slice(0, -1) : line));
}
const isBlank = (line) => /^[ \t\n\v\f\r]*$/.test(line);
function join3(lines, a, b) {
  if (b < a || a <= 0 || b <= 0) return '';
  let part = lines.slice(Math.min(lines.length, a - 1), Math.min(lines.length, b));
  while (part.length && isBlank(part[0])) part.shift();
  while (part.length && isBlank(part[part.length - 1])) part.pop();
  return part.join('\n');
}
function expectedSegments(text) {
  const lines = splitLines(text);
  const missing = [];
  const rows = [];
  lines.forEach((line, i) => {
    if (line.includes('// miss')) { missing.push(i + 1); rows.push(i + 1); } else if (line.includes('// hit')) rows.push(i + 1);
  });
  const runs = [];
  for (const n of missing) {
    const last = runs[runs.length - 1];
    if (last && last.end === n - 1 && n - last.start < 20) last.end = n; else runs.push({ start: n, end: n });
  }
  return {
    total: rows.length,
    covered: rows.length - missing.length,
    segments: runs.map(({ start: s, end: e }) => {
      const window = join3(lines, Math.max(s - 3, 1), Math.min(e + 1, lines.length));
      const reason = /\bcatch\b/.test(window) ? 'exception_path'
        : /\belse\s+if\s*\(|\bif\s*\(|\bswitch\s*\(|\bcase\b/.test(window) ? 'branch_not_taken' : null;
      const before = join3(lines, Math.max(s - 3, 1), s - 1);
      const after = join3(lines, e + 1, Math.min(e + 3, lines.length));
      return { startLine: s, endLine: e, code: join3(lines, s, e), reason, contextBefore: before || null,
        contextAfter: after || null, truncated: false };
    }),
  };
}

test('the coverage tools', { timeout: 540000 }, async (t) => {
  const server = await connect(['--query-timeout', '700']);
  try {
    const many = manyFiles();

    await t.test('open_coverage: summary, refusals, two sessions of one file', async () => {
      const { id, text } = await server.open(win('many.hitdb'));
      const total = many.reduce((s, f) => s + f.total, 0);
      const covered = many.reduce((s, f) => s + f.covered, 0);
      assert.ok(text.startsWith(`# Coverage database: ${win('many.hitdb')}\n\nSession id: \`${id}\`\n\n## Summary\n\n`));
      assert.ok(text.includes(`- Files: ${many.length}\n- Lines total: ${total}\n- Lines covered: ${covered}\n` +
        `- Lines uncovered: ${total - covered}\n- Coverage: ${pct(covered, total).toFixed(2)}%\n\n`), text);
      const top = ranked(many).slice(0, 10);
      const table = '| File | Uncovered lines | Coverage |\n| --- | --- | --- |\n' +
        top.map((f) => `| \`${f.path}\` | ${f.uncovered} | ${f.percent.toFixed(2)}% |\n`).join('') + '\n';
      assert.ok(text.includes(`## Least-covered files\n\n${table}## Tables\n\n`), text);
      assert.match(text, /- `line_coverage`: file_path, line_number, execution_count, is_executable/);
      assert.doesNotMatch(text, /`sqlite_/);
      assert.ok(text.endsWith(`- \`close\` with session_id \`${id}\` when finished.\n\nEvery tool above takes ` +
        `session_id \`${id}\`.\n`));
      const again = await server.open(win('many.hitdb'));
      assert.notEqual(again.id, id);
      await server.call('close', { session_id: again.id });

      await server.expectError('open_coverage', {}, 'open_coverage needs a "path" argument: the absolute path to a ' +
        '.hitdb coverage database file.');
      await server.expectError('open_coverage', { path: '' }, /^open_coverage needs a "path" argument/);
      for (const path of [win('no-such.hitdb'), win('src')]) {
        await server.expectError('open_coverage', { path }, `No file at '${path}'. open_coverage takes the path of ` +
          'an existing .hitdb coverage database file.');
      }
      // A device name is never opened: reading the device could wait forever.
      for (const path of ['aux', win('CONIN$'), win('nul.hitdb')]) {
        await server.expectError('open_coverage', { path },
          /^path '.*' ends in a Windows device name \(.*CONIN\$ or CONOUT\$.*\), which cannot be used as a file: reading it/);
      }
      await server.expectError('open_coverage', { path: win('text.hitdb') },
        new RegExp(`^Could not open '${win('text.hitdb').replaceAll('\\', '\\\\')}' as a coverage database: .+`));
      await server.call('close', { session_id: id });
    });

    await t.test('files: ranking, limits, thresholds, function counts', async () => {
      const { id } = await server.open(win('many.hitdb'));
      const all = ranked(many);
      // threshold: the max_coverage_percent that left files out while the
      // limit did not (the reason then names it instead of the limit).
      const check = (result, expected, threshold) => {
        assert.equal(result.isError, false, result.content[0].text);
        const s = result.structuredContent;
        assert.deepEqual(s.files.map((f) => [f.filePath, f.linesUncovered, f.coveragePercent]),
          expected.map((f) => [f.path, f.uncovered, f.percent]));
        assert.equal(s.returnedFileCount, expected.length);
        assert.equal(s.totalIndexedFiles, many.length);
        assert.equal(s.filesWithUncoveredLines, all.length);
        for (const f of s.files) { assert.equal(f.totalFunctions, 1); assert.ok(f.fileName && !f.fileName.includes('\\')); }
        if (expected.length < all.length) {
          const reason = threshold === undefined
            ? `The limit of ${expected.length} files was reached. Raise it with the limit argument, up to 100, or ` +
              'narrow the list with max_coverage_percent.'
            : `Files covered above max_coverage_percent ${threshold} were left out. Raise it, up to 100, to list them.`;
          assert.deepEqual(s.truncation, { filesWithUncoveredLines: all.length, returnedFileCount: expected.length,
            omittedFileCount: all.length - expected.length, reason });
        } else assert.ok(!('truncation' in s));
        return s;
      };
      const s = check(await server.call('files', { session_id: id }), all.slice(0, 20));
      const total = many.reduce((a, f) => a + f.total, 0);
      const covered = many.reduce((a, f) => a + f.covered, 0);
      assert.deepEqual(s.coverageSummary, { linesTotal: total, linesCovered: covered, linesUncovered: total - covered,
        coveragePercent: pct(covered, total), fileCount: many.length });
      check(await server.call('files', { session_id: id, limit: null }), all.slice(0, 20));
      check(await server.call('files', { session_id: id, limit: 0 }), all.slice(0, 1));
      check(await server.call('files', { session_id: id, limit: -7 }), all.slice(0, 1));
      check(await server.call('files', { session_id: id, limit: 500 }), all);
      check(await server.call('files', { session_id: id, limit: 100, max_coverage_percent: 50 }),
        all.filter((f) => f.percent <= 50), 50);
      check(await server.call('files', { session_id: id, limit: 100, max_coverage_percent: -5 }),
        all.filter((f) => f.percent === 0), 0);
      // Both cut: the limit is what was reached.
      check(await server.call('files', { session_id: id, limit: 2, max_coverage_percent: 50 }),
        all.filter((f) => f.percent <= 50).slice(0, 2));
      // Numbers beyond 64 bits, which the client writes with an exponent or
      // in full, are clamped like any other.
      check(await server.call('files', { session_id: id, limit: 1e21 }), all);
      check(await server.call('files', { session_id: id, limit: 2 ** 64 }), all);
      check(await server.call('files', { session_id: id, limit: -1e21 }), all.slice(0, 1));
      check(await server.call('files', { session_id: id, limit: 100, max_coverage_percent: 1e300 }), all);
      check(await server.call('files', { session_id: id, limit: 100, max_coverage_percent: 150 }), all);
      await server.expectError('files', { session_id: id, limit: 2.5 },
        'The "limit" argument of files must be a whole number of files.');
      await server.expectError('files', { session_id: id, max_coverage_percent: '50' },
        'The "max_coverage_percent" argument of files must be a number between 0 and 100.');
      await server.expectError('files', {}, NEEDS_SESSION);
      await server.expectError('files', { session_id: 'hitdb-00000000' }, "Unknown session_id 'hitdb-00000000'. " +
        'Open a session first - open_coverage returns a session_id to use here.');
      await server.call('close', { session_id: id });
    });

    await t.test('code: segments of the marked source against its markers', async () => {
      const { id } = await server.open(win('marked.hitdb'));
      const source = readFileSync(join(work, 'src', 'marked.cpp'), 'utf8');
      const expected = expectedSegments(source);
      const reasons = new Set(expected.segments.map((s) => s.reason));
      assert.ok(reasons.has('exception_path') && reasons.has('branch_not_taken') && reasons.has(null));
      const path = win('src', 'marked.cpp');
      const result = await server.call('code', { session_id: id, file_path: path });
      assert.equal(result.isError, false, result.content[0].text);
      const s = result.structuredContent;
      assert.equal(s.requestedPath, path);
      assert.equal(s.matchedPath, path);
      assert.deepEqual(s.coverage, { linesTotal: expected.total, linesCovered: expected.covered,
        linesUncovered: expected.total - expected.covered, coveragePercent: pct(expected.covered, expected.total) });
      assert.deepEqual(s.segments, expected.segments);
      assert.ok(!('truncation' in s) && !('sourceWarning' in s));
      assert.equal(s.segments[0].contextBefore, null, 'a run at line 1 has no context before');
      assert.equal(s.segments.at(-1).contextAfter, null, 'a run at the last line has no context after');

      // Near misses resolve to the one recorded file.
      for (const request of [path.toUpperCase().replaceAll('\\', '/'), 'marked.cpp', 'SRC\\x\\..\\.\\Marked.CPP',
        'src/marked.cpp']) {
        const near = await server.call('code', { session_id: id, file_path: request });
        assert.equal(near.isError, false, `${request}: ${near.content[0].text}`);
        assert.equal(near.structuredContent.requestedPath, request);
        assert.equal(near.structuredContent.matchedPath, path);
        assert.deepEqual(near.structuredContent.segments, expected.segments);
      }
      await server.expectError('code', { session_id: id }, 'code needs a "file_path" argument: a source file path ' +
        'from this database, such as one the files tool returned.');
      await server.call('close', { session_id: id });

      const other = await server.open(win('many.hitdb'));
      const util = await server.expectError('code', { session_id: other.id, file_path: 'util.cpp' },
        /^'util\.cpp' does not identify exactly one file/);
      assert.ok(util.endsWith(`:\n  ${win('src', 'a', 'util.cpp')}\n  ${win('src', 'b', 'util.cpp')}`), util);
      const none = await server.expectError('code', { session_id: other.id, file_path: 'nothing.cpp' }, /:\n  /);
      assert.equal(none.split('\n  ').length - 1, 5, 'the first five recorded paths');

      const runs = (await server.call('code', { session_id: other.id, file_path: win('src', 'runs.cpp') })).structuredContent;
      assert.equal(runs.segments.length, 25);
      assert.deepEqual(runs.segments.map((g) => g.startLine), Array.from({ length: 25 }, (_, k) => 4 * k + 1));
      assert.deepEqual(runs.truncation, { totalSegmentCount: 30, returnedSegmentCount: 25, omittedSegmentCount: 5,
        reason: 'The per-file limit of 25 segments was reached.' });

      const wide = await server.call('code', { session_id: other.id, file_path: win('src', 'wide.cpp') });
      const w = wide.structuredContent;
      assert.ok(Buffer.byteLength(wide.content[0].text) <= 32768);
      assert.ok(w.segments.length >= 2 && w.segments.length < 20, `${w.segments.length} segments`);
      assert.deepEqual(w.truncation, { totalSegmentCount: 20, returnedSegmentCount: w.segments.length,
        omittedSegmentCount: 20 - w.segments.length,
        reason: "This server's 32768-character cap on the size of one response was reached." });
      for (const g of w.segments) {
        assert.equal(g.truncated, true);
        assert.ok(g.contextBefore === null || g.contextBefore.length <= 400);
        assert.ok(g.contextAfter.endsWith('\n... [truncated]') && g.contextAfter.length <= 400);
      }

      const gone = win('src', 'many', 'file03.cpp');
      const missing = (await server.call('code', { session_id: other.id, file_path: gone })).structuredContent;
      assert.deepEqual(missing.segments, []);
      assert.ok(!('truncation' in missing));
      assert.deepEqual(missing.coverage, { linesTotal: 40, linesCovered: 36, linesUncovered: 4, coveragePercent: 90 });
      assert.equal(missing.sourceWarning, 'The coverage figures for this file are complete, but its source could not ' +
        `be read from disk at '${gone}', so no uncovered code could be extracted. The empty segments list means ` +
        '"source unavailable", not "nothing uncovered".');
      await server.call('close', { session_id: other.id });
    });

    await t.test('query: hostile statements, time limit, row cap and size cap', async () => {
      const { id } = await server.open(win('many.hitdb'));
      const readOnly = 'only read-only SELECT statements are allowed; this statement was rejected';
      const single = 'only a single SQL statement is allowed';
      const hostile = [
        ['INSERT INTO metadata (key, value) VALUES (\'a\', \'b\')', readOnly],
        ['UPDATE basic_blocks SET hit_count = 99', readOnly],
        ['DELETE FROM basic_blocks', readOnly],
        ['CREATE TABLE evil (x)', readOnly],
        ['DROP TABLE basic_blocks', readOnly],
        ["ATTACH DATABASE 'C:\\evil.db' AS evil", readOnly],
        ['PRAGMA writable_schema = ON', readOnly],
        ["VACUUM INTO 'C:\\copy.db'", 'only read-only statements are allowed'],
        ['BEGIN', readOnly],
        ['WITH x AS (SELECT 1) DELETE FROM metadata', readOnly],
        ['SELECT 1; SELECT 2', single],
        ['SELECT 1; DELETE FROM basic_blocks', single],
        ["SELECT load_extension('C:\\evil.dll')", 'no such function: load_extension'],
        [`SELECT '${'x'.repeat(102400)}'`, 'the statement is 102409 bytes long, over the query limit of 102400 bytes'],
        ['   \n\t ', 'no SQL statement to execute'],
        ['SELEC 1', 'near "SELEC": syntax error'],
      ];
      for (const [sql, text] of hostile) await server.expectError('query', { session_id: id, sql }, text);
      await server.expectError('query', { session_id: id }, 'query needs a "sql" argument: one read-only SQL ' +
        'statement over the tables open_coverage listed for this session.');
      await server.expectError('query', { session_id: id, sql: 'SELECT 1', max_rows: 10.5 },
        'The "max_rows" argument of query must be a whole number of rows.');
      for (const maxRows of [1e21, 2 ** 64]) {
        const clamped = await server.call('query', { session_id: id, sql: 'SELECT 1 AS one', max_rows: maxRows });
        assert.equal(clamped.isError, false, clamped.content[0].text);
      }

      const endless = await server.call('query', { session_id: id,
        sql: 'WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT COUNT(*) FROM n' });
      assert.equal(endless.isError, true);
      assert.match(endless.content[0].text, /^the query was stopped after running longer than its time limit of 700 ms/);
      assert.ok(endless.elapsedMs < 10000, `${endless.elapsedMs} ms`);
      const after = await server.call('query', { session_id: id, sql: 'SELECT COUNT(*) AS n FROM line_coverage' });
      const lineRows = many.reduce((a, f) => a + f.total, 0);
      assert.deepEqual(after.structuredContent, { columns: ['n'], rows: [[lineRows]], rowCount: 1, truncated: false });

      const rowCap = 'The row cap of 200 rows was reached, so more rows match this statement than are shown. Raise ' +
        'max_rows up to 1000, or narrow the question with WHERE, LIMIT or an aggregate.';
      for (const max_rows of [undefined, null]) {
        const capped = (await server.call('query', { session_id: id, sql: 'SELECT line_number FROM line_coverage',
          max_rows })).structuredContent;
        assert.equal(capped.rowCount, 200);
        assert.deepEqual(capped.truncation, { rowCapReached: true, maxRows: 200, rowsRead: 200, returnedRowCount: 200,
          rowsDroppedForSize: 0, reason: rowCap });
      }
      const exact = (await server.call('query', { session_id: id,
        sql: 'SELECT line_number FROM line_coverage LIMIT 200' })).structuredContent;
      assert.equal(exact.rowCount, 200);
      assert.equal(exact.truncated, false);
      assert.ok(!('truncation' in exact));
      for (const [max_rows, used] of [[0, 1], [-3, 1], [5000, 1000]]) {
        const r = (await server.call('query', { session_id: id, sql: 'SELECT 1 FROM line_coverage', max_rows })).structuredContent;
        assert.equal(r.rowCount, used);
        assert.equal(r.truncation.maxRows, used);
      }
      const big = await server.call('query', { session_id: id,
        sql: "SELECT printf('%.*c', 2000, 'x') AS t FROM line_coverage LIMIT 100" });
      const b = big.structuredContent;
      assert.ok(Buffer.byteLength(big.content[0].text) <= 32768);
      assert.ok(b.rowCount > 0 && b.rowCount < 100);
      assert.deepEqual(b.truncation, { rowCapReached: false, maxRows: 200, rowsRead: 100, returnedRowCount: b.rowCount,
        rowsDroppedForSize: 100 - b.rowCount, reason: "Every matching row was read, but this server's 32768-character " +
        `cap on the size of one response dropped ${100 - b.rowCount} of them. Select fewer columns, or shorten long ` +
        'text values with substr(), to see the rest.' });
      const both = (await server.call('query', { session_id: id, sql: "SELECT printf('%.*c', 2000, 'x') FROM line_coverage",
        max_rows: 50 })).structuredContent;
      assert.match(both.truncation.reason, /^Both limits applied: the query stopped at the row cap of 50 rows/);
      const huge = (await server.call('query', { session_id: id, sql: "SELECT printf('%.*c', 40000, 'y')" })).structuredContent;
      assert.deepEqual(huge.rows, []);
      assert.equal(huge.truncation.returnedRowCount, 0);
      assert.ok(huge.truncation.reason.endsWith(' Not one row fitted: the first row alone is larger than the response cap.'));
      const kinds = (await server.call('query', { session_id: id,
        sql: 'SELECT NULL AS a, 42 AS b, 2.5 AS c, \'t\' AS d, zeroblob(10) AS e' })).structuredContent;
      assert.deepEqual(kinds, { columns: ['a', 'b', 'c', 'd', 'e'], rows: [[null, 42, 2.5, 't', { blob: 10 }]],
        rowCount: 1, truncated: false });
      await server.call('close', { session_id: id });
    });

    await t.test('merge: a merged database and every refusal', async () => {
      const out = win('merged.hitdb');
      const merged = await server.call('merge', { input_paths: [win('a.hitdb'), win('b.hitdb')], output_path: out });
      assert.equal(merged.isError, false, merged.content[0].text);
      assert.deepEqual(merged.structuredContent, { outputPath: out, inputDatabases: 2, totalModules: 1, totalFiles: 1,
        totalFunctions: 1, totalBasicBlocks: 3, mergedHitCounts: 3, remappedModules: 0, remappedFiles: 0,
        nextStep: `The merged database is written but not open. Call open_coverage with path '${out}' to get a ` +
        'session_id for it.' });
      const opened = await server.open(out);
      const lines = (await server.call('query', { session_id: opened.id,
        sql: 'SELECT line_number, execution_count FROM line_coverage ORDER BY line_number' })).structuredContent;
      assert.deepEqual(lines.rows, [[1, 1], [2, 1], [3, 0]]);
      // The same input twice passes every check.
      const twice = await server.call('merge', { input_paths: [win('a.hitdb'), win('a.hitdb')], output_path: win('twice.HitDB') });
      assert.equal(twice.isError, false, twice.content[0].text);

      const needInputs = 'merge needs an "input_paths" argument: an array of at least 2 paths to existing .hitdb ' +
        'coverage database files to combine.';
      for (const input_paths of [undefined, 'a.hitdb', [win('a.hitdb'), 5], [win('a.hitdb'), '']]) {
        await server.expectError('merge', { input_paths, output_path: out }, needInputs);
      }
      for (const [input_paths, n] of [[[win('a.hitdb')], 1], [[], 0]]) {
        await server.expectError('merge', { input_paths, output_path: out }, `merge needs at least 2 input_paths, and ${n} ` +
          'was given. Merging combines the coverage of several runs into one database; to read a single .hitdb, ' +
          'pass it to open_coverage instead.');
      }
      const inputs = [win('a.hitdb'), win('b.hitdb')];
      await server.expectError('merge', { input_paths: inputs }, 'merge needs an "output_path" argument: the path of ' +
        'the .hitdb file to write the merged coverage to.');
      await server.expectError('merge', { input_paths: [win('a.hitdb'), win('nope.hitdb')], output_path: win('x.hitdb') },
        `No file at '${win('nope.hitdb')}'. Every entry of input_paths must be the path of an existing .hitdb ` +
        'coverage database file.');
      for (const same of [win('B.HITDB'), win('src', '..', 'b.hitdb')]) {
        const text = await server.expectError('merge', { input_paths: inputs, output_path: same },
          new RegExp(`^output_path '.*' is also one of the input_paths\\.`));
        assert.doesNotMatch(text, /delet/i);
      }
      await server.expectError('merge', { input_paths: inputs, output_path: win('.', 'merged.hitdb') },
        /is a coverage database this server currently has open as a session\. .*Close that session first/);
      await server.expectError('merge', { input_paths: inputs, output_path: win('merged.db') },
        /^output_path '.*merged\.db' does not end in \.hitdb\./);
      await server.expectError('merge', { input_paths: inputs, output_path: win('COM1.hitdb') },
        /^output_path '.*COM1\.hitdb' ends in a Windows device name \(.*\), which cannot be used as a file/);
      await server.expectError('merge', { input_paths: inputs, output_path: win('conout$') },
        /^output_path '.*conout\$' ends in a Windows device name/);
      await server.expectError('merge', { input_paths: [win('a.hitdb'), win('Com2.hitdb')], output_path: win('z.hitdb') },
        /^input_paths entry '.*Com2\.hitdb' ends in a Windows device name \(.*\), which cannot be used as a file: reading/);
      await server.expectError('merge', { input_paths: inputs, output_path: win('text.hitdb') },
        /^output_path '.*text\.hitdb' already exists and is not a coverage database this build can open\./);
      await server.expectError('merge', { input_paths: [win('a.hitdb'), win('text.hitdb')], output_path: win('y.hitdb') },
        /^'.*text\.hitdb' in input_paths could not be opened as a coverage database: .+\. Nothing was merged or written\.$/);

      // A merge the merger itself refuses leaves the existing output as it was.
      const existing = join(work, 'existing.hitdb');
      const before = readFileSync(existing);
      const failed = await server.expectError('merge', { input_paths: [win('a.hitdb'), win('conflict.hitdb')],
        output_path: win('existing.hitdb') }, /^Merging into '.*existing\.hitdb' failed: Cannot merge /);
      assert.ok(failed.endsWith(`\n\nThe file already at '${win('existing.hitdb')}' was left as it was: the merge ` +
        'writes its output only after every input has been merged, so nothing of this attempt reached it.'), failed);
      assert.doesNotMatch(failed, /delete/i);
      assert.deepEqual(readFileSync(existing), before);
      const nowhere = await server.expectError('merge', { input_paths: inputs, output_path: win('no-folder', 'm.hitdb') },
        /^Merging into '.*m\.hitdb' failed: Failed to write the merged database/);
      assert.doesNotMatch(nowhere, /\n\n/);
      // An existing database at the output is replaced.
      const replaced = await server.call('merge', { input_paths: inputs, output_path: win('existing.hitdb') });
      assert.equal(replaced.isError, false, replaced.content[0].text);
      await server.call('close', { session_id: opened.id });
    });

    await t.test('close', async () => {
      const { id } = await server.open(win('a.hitdb'));
      const closed = await server.call('close', { session_id: id });
      assert.equal(closed.isError, false);
      assert.equal(closed.content[0].text, `Closed session '${id}'. Any coverage database it held is closed and the id ` +
        'names nothing now, so calls that pass it will fail; open_coverage returns a new session_id.');
      await server.expectError('close', { session_id: id }, `Unknown session_id '${id}': nothing was closed. No open ` +
        'session has that id - it may have been closed already, in which case there is nothing left to release. ' +
        'open_coverage returns a new session_id to work with.');
      await server.expectError('files', { session_id: id }, /^Unknown session_id/);
      await server.expectError('close', { session_id: '' }, 'close needs a "session_id" argument: the id of the ' +
        'session to release, of either kind.');
    });

    await t.test('discover over a prepared tree', async () => {
      const tree = join(work, 'tree');
      const touch = (...parts) => { mkdirSync(join(tree, ...parts.slice(0, -1)), { recursive: true });
        writeFileSync(join(tree, ...parts), 'x'); };
      writeFileSync(join(work, '.quarrow.yaml'), 'above the root\n');
      for (const name of ['zeta_test.exe', 'beta.exe', 'Alpha.exe', '.quarrow.yaml']) touch('build', name);
      touch('deep', '.quarrow.yaml');
      touch('deep', 'a', 'b', 'tool.exe');
      touch('other', 'none.exe');
      touch('Run.EXE');
      touch('old.HitDB');
      touch('app.exe.config');
      for (const skipped of ['node_modules', '.GIT', 'cmakefiles', 'CMakeFiles', '.vs']) touch(skipped, 'hidden.exe');
      touch('locked', 'inside.exe');
      chmodSync(join(tree, 'locked'), 0);
      symlinkSync(tree, join(tree, 'other', 'loop'));
      // A link inside the root to a folder outside it: the walk does not follow it.
      mkdirSync(join(work, 'outside'), { recursive: true });
      for (const name of ['far.exe', 'far.hitdb']) writeFileSync(join(work, 'outside', name), 'x');
      symlinkSync(join(work, 'outside'), join(tree, 'build', 'outlink'));
      try {
        for (const root of [win('tree'), win('tree') + '\\']) {
          const result = await server.call('discover', { root });
          assert.equal(result.isError, false, result.content[0].text);
          const s = result.structuredContent;
          const names = s.executables.map((e) => e.fileName);
          assert.equal(new Set(s.executables.map((e) => e.path.toLowerCase())).size, names.length, 'each executable once');
          assert.ok(!names.includes('hidden.exe'));
          const expected = ['zeta_test.exe', 'Alpha.exe', 'Run.EXE', 'beta.exe', 'none.exe', 'tool.exe'];
          assert.deepEqual(names.filter((n) => n !== 'inside.exe'), expected);
          const byName = Object.fromEntries(s.executables.map((e) => [e.fileName, e]));
          assert.equal(byName['beta.exe'].hasCoverageConfig, true);
          assert.equal(byName['beta.exe'].nearestConfigPath, win('tree', 'build', '.quarrow.yaml'));
          assert.equal(byName['tool.exe'].hasCoverageConfig, false);
          assert.equal(byName['tool.exe'].nearestConfigPath.toLowerCase(), win('tree', 'deep', '.quarrow.yaml').toLowerCase());
          assert.ok(!('nearestConfigPath' in byName['none.exe']), 'the settings file above the root is not found');
          assert.ok(!('nearestConfigPath' in byName['Run.EXE']));
          assert.equal(byName['zeta_test.exe'].looksLikeTest, true);
          assert.equal(byName['beta.exe'].looksLikeTest, false);
          assert.deepEqual(s.databases.map((d) => d.fileName), ['old.HitDB']);
          assert.equal(s.totalDatabases, 1);
          assert.equal(s.totalExecutables, names.length);
          for (const e of [...s.executables, ...s.databases]) assert.doesNotMatch(e.path, /outside|outlink|loop/i);
          assert.equal(s.root, root);
          assert.ok(!('truncation' in s));
          assert.match(s.nextStep, /^Pass an executable's path to run/);
        }
      } finally {
        chmodSync(join(tree, 'locked'), 0o755);
      }
      const crowd = join(work, 'crowd');
      mkdirSync(crowd);
      for (let i = 0; i < 45; i++) writeFileSync(join(crowd, `p${i}.exe`), '');
      const c = (await server.call('discover', { root: win('crowd') })).structuredContent;
      assert.equal(c.totalExecutables, 45);
      assert.equal(c.executables.length, 40);
      assert.equal(c.truncation, 'Found 45 executables and 0 coverage databases; the 40 most likely of each are ' +
        'listed. Pass a narrower root to see the rest.');
      const dbs = (await server.call('discover', { root: toWinePath(work) })).structuredContent;
      assert.ok(dbs.totalDatabases >= 10);
      await server.expectError('discover', { root: win('a.hitdb') },
        `'${win('a.hitdb')}' is not a directory that could be searched.`);
    });

    await t.test('no SDK complaint', () => {
      assert.deepEqual(server.errors, []);
    });
  } finally {
    await server.close();
  }
});
