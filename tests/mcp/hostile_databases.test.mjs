// Hostile databases and sources through the official SDK client: each is
// answered with a tool error or a correct result within the time limit, and
// the server still answers ping afterwards.
import test from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { connect, makeFixtures, toWinePath } from './coverage_client.mjs';

const work = makeFixtures('fixtures');
const win = (...parts) => toWinePath(join(work, ...parts));
const TIME_LIMIT_MS = 1000;
// Wine start-up of a call is not part of the limit; a call that hung would
// take far longer than this.
const ANSWER_WITHIN_MS = 15000;

test('hostile databases and sources', { timeout: 540000 }, async (t) => {
  const server = await connect(['--query-timeout', String(TIME_LIMIT_MS)]);
  const answered = async (name, args) => {
    const result = await server.call(name, args, { timeout: 60000 });
    assert.ok(result.elapsedMs < ANSWER_WITHIN_MS, `${name} took ${result.elapsedMs} ms`);
    assert.deepEqual(await server.client.ping(), {});
    return result;
  };
  try {
    await t.test('databases the guarded reader refuses', async () => {
      const cases = [
        ['view.hitdb', /: Not a coverage database: it holds a view named 'line_coverage'$/],
        ['trigger.hitdb', /: Not a coverage database: it holds a trigger named 'evil'$/],
        ['v7.hitdb', /: Database schema version 7 is older than this build supports \(8\)/],
        ['v9.hitdb', /: Database schema version 9 is newer than this build supports \(8\)$/],
        ['truncated.hitdb', /^Could not open '.*truncated\.hitdb' as a coverage database: ./],
      ];
      for (const [file, pattern] of cases) {
        const result = await answered('open_coverage', { path: win(file) });
        assert.equal(result.isError, true, `${file}: ${result.content[0].text}`);
        assert.match(result.content[0].text, pattern);
      }
      // The merge checks its inputs with the same reader.
      const merge = await answered('merge', { input_paths: [win('a.hitdb'), win('view.hitdb')], output_path: win('m.hitdb') });
      assert.equal(merge.isError, true);
      assert.match(merge.content[0].text, /view\.hitdb' in input_paths could not be opened as a coverage database: Not a coverage database/);
    });

    await t.test('a recursive view beside our tables stops at the time limit', async () => {
      const opened = await answered('open_coverage', { path: win('endless.hitdb') });
      assert.equal(opened.isError, false, opened.content[0].text);
      assert.doesNotMatch(opened.content[0].text, /WARNING/);
      const id = /Session id: `(hitdb-[0-9a-f]{8})`/.exec(opened.content[0].text)[1];
      for (const sql of ['SELECT COUNT(*) FROM endless', 'SELECT * FROM endless ORDER BY x DESC']) {
        const result = await answered('query', { session_id: id, sql });
        assert.equal(result.isError, true);
        assert.match(result.content[0].text, new RegExp(`^the query was stopped after running longer than its time limit of ${TIME_LIMIT_MS} ms`));
      }
      const files = await answered('files', { session_id: id });
      assert.equal(files.isError, false, files.content[0].text);
      await answered('close', { session_id: id });
    });

    await t.test('sources that are not UTF-8 or hold a megabyte of blanks', async () => {
      const opened = await answered('open_coverage', { path: win('sources.hitdb') });
      const id = /Session id: `(hitdb-[0-9a-f]{8})`/.exec(opened.content[0].text)[1];

      const latin1 = (await answered('code', { session_id: id, file_path: win('src', 'latin1.cpp') })).structuredContent;
      assert.deepEqual(latin1.segments.map((g) => [g.startLine, g.endLine, g.code]),
        [[3, 3, '    return 1; // \uFFFD l\'\uFFFDt\uFFFD']]);
      assert.equal(latin1.segments[0].contextBefore, '// R\uFFFDsum\uFFFD des donn\uFFFDes\nint caf\uFFFD() {');

      const blank = (await answered('code', { session_id: id, file_path: win('src', 'blank.cpp') })).structuredContent;
      assert.equal(blank.segments.length, 1);
      const [g] = blank.segments;
      assert.deepEqual([g.startLine, g.endLine, g.reason, g.truncated], [2, 4, 'branch_not_taken', true]);
      assert.ok(g.code.startsWith('    if (x) { y(); } else\n'));
      assert.ok(g.code.endsWith('\n... [truncated]') && Buffer.byteLength(g.code) <= 1200);

      const lines = (await answered('code', { session_id: id, file_path: win('src', 'blanklines.cpp') })).structuredContent;
      assert.deepEqual(lines.segments.map((s) => [s.startLine, s.endLine, s.code]),
        [[2, 21, ''], [22, 30, ''], [1048578, 1048578, '    h();']]);
      assert.equal(lines.segments[2].contextAfter, '}');
      assert.equal(lines.segments[2].contextBefore, null);
      assert.ok(!('sourceWarning' in lines));

      const cut = (await answered('code', { session_id: id, file_path: win('src', 'utf8cut.cpp') })).structuredContent;
      const code = cut.segments[0].code;
      assert.ok(code.endsWith('\n... [truncated]') && Buffer.byteLength(code) <= 1200);
      assert.ok(!code.includes('\uFFFD'), 'the cut falls between characters');
      assert.ok(code.includes('x\u00e9'));
      await answered('close', { session_id: id });
    });

    await t.test('no SDK complaint', () => assert.deepEqual(server.errors, []));
  } finally {
    await server.close();
  }
});
