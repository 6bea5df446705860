// The MCP server's JSON-RPC transport over real pipes: the failure table,
// edge cases and hostile input, exact reply lines (members sorted by key),
// one reply line per request and nothing else on standard output.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Host, toWinePath } from './host.mjs';

const utf8 = new TextDecoder('utf-8', { fatal: true });

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// Every object lists its members sorted by key, at every depth.
function assertSortedKeys(value, where = '$') {
  if (Array.isArray(value)) {
    value.forEach((item, i) => assertSortedKeys(item, `${where}[${i}]`));
  } else if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value);
    const sorted = [...keys].sort(byteOrder);
    assert.deepEqual(keys, sorted, `members of ${where} are not sorted`);
    for (const key of keys) assertSortedKeys(value[key], `${where}.${key}`);
  }
}

// A reply line: valid UTF-8, one JSON-RPC 2.0 reply, sorted members.
function parseReply(buffer) {
  const text = utf8.decode(buffer);
  const reply = JSON.parse(text);
  assert.equal(reply.jsonrpc, '2.0');
  assert.ok(('result' in reply) !== ('error' in reply), `reply has neither or both of result/error: ${text}`);
  assertSortedKeys(reply);
  return { text, reply };
}

const ping = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping' });
const pong = (id) => `{"id":${JSON.stringify(id)},"jsonrpc":"2.0","result":{}}`;
const error = (id, code, message) =>
  `{"error":{"code":${code},"message":${JSON.stringify(message)}},"id":${JSON.stringify(id)},"jsonrpc":"2.0"}`;
const call = (id, params) => JSON.stringify({ jsonrpc: '2.0', id, method: 'tools/call', params });

const TOOL_NAMES = ['guide', 'discover', 'open_coverage', 'files', 'code', 'query', 'close', 'merge', 'run',
  'wait_run', 'cancel_run'];

test('JSON-RPC transport over a pipe', { timeout: 600000 }, async (t) => {
  const logDir = mkdtempSync(join(tmpdir(), 'quarrow-mcp-log-'));
  const logFile = join(logDir, 'mcp.log');
  const host = new Host(['mcp', '--workspace', 'C:\\work space'], { QUARROW_LOG_FILE: toWinePath(logFile) });
  let answered = 0; // requests that must get exactly one reply

  async function expectLine(line, expected) {
    const buffer = await host.request(line);
    answered++;
    const { text, reply } = parseReply(Buffer.from(buffer));
    if (expected instanceof RegExp) assert.match(text, expected);
    else if (typeof expected === 'function') expected(reply, text);
    else assert.equal(text, expected);
    return reply;
  }
  async function notify(line) {
    await host.write(line + '\n');
  }
  // A line that is not a usable request: -32700, with the id its start still
  // shows (null when it shows none).
  const parseError = (reply, id = null) => {
    assert.equal(reply.id, id);
    assert.equal(reply.error.code, -32700);
    assert.ok(reply.error.message.startsWith('failed to parse request: JSON parse error: '), reply.error.message);
  };

  try {
    await t.test('before initialize', async () => {
      await expectLine(ping(1), pong(1));
      await expectLine(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list' }),
        error(2, -32600, 'server not initialized'));
      await expectLine(call(3, { name: 'guide' }), error(3, -32600, 'server not initialized'));
      // Notifications (no id, or id null) are never answered, whatever the method.
      await notify(JSON.stringify({ jsonrpc: '2.0', method: 'tools/list' }));
      await notify(JSON.stringify({ jsonrpc: '2.0', id: null, method: 'initialize', params: {} }));
      await notify(JSON.stringify({ jsonrpc: '2.0', method: 'no/such/method' }));
      await notify('{"jsonrpc":"2.0","method":""}');
      await expectLine(ping(4), pong(4));
      await expectLine('', (reply) => parseError(reply));
      await expectLine('{"jsonrpc":"2.0","id":5,"method":42}', error(5, -32600, 'method field is required'));
      await expectLine('{"jsonrpc":"2.0","id":6}', error(6, -32600, 'method field is required'));
      await expectLine('{"jsonrpc":"2.0","id":7,"method":""}', error(7, -32600, 'method field is required'));
      await expectLine('{"jsonrpc":"2.0","id":8,"method":"initialize","params":[1]}', (reply) => {
        assert.equal(reply.error.code, -32603);
        assert.match(reply.error.message, /^initialize failed: \[json\.exception\./);
      });
      // A failed initialize leaves the server uninitialized.
      await expectLine(JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/list' }),
        error(9, -32600, 'server not initialized'));
    });

    await t.test('initialize', async () => {
      await expectLine(
        JSON.stringify({ jsonrpc: '2.0', id: 10, method: 'initialize',
          params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 't', version: '1' } } }),
        '{"id":10,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",' +
        '"serverInfo":{"name":"quarrow","version":"1.5.0"}}}');
      await expectLine(JSON.stringify({ jsonrpc: '2.0', id: 11, method: 'initialize', params: {} }),
        error(11, -32600, 'server already initialized'));
      await notify('{"jsonrpc":"2.0","method":"notifications/initialized"}');
    });

    await t.test('methods and ids', async () => {
      await expectLine(JSON.stringify({ jsonrpc: '2.0', id: 12, method: 'foo/bar' }),
        error(12, -32601, "method 'foo/bar' not found"));
      await expectLine(JSON.stringify({ jsonrpc: '2.0', id: 13, method: 'Ping' }),
        error(13, -32601, "method 'Ping' not found"));
      // Ids that are not null are answered and copied unchanged.
      for (const id of [0, false, '', 'abc', -1.5, { b: [1, { z: 1, a: 2 }] }, [3, 'x']]) {
        await expectLine(ping(id), (reply) => assert.deepEqual(reply.id, id));
      }
      await expectLine(pong('x').replace(',"jsonrpc":"2.0","result":{}}', ',"method":"ping"}'), pong('x'));
      // CR LF line end from the client.
      await expectLine(ping(14) + '\r', pong(14));
      // Whitespace around the value is fine.
      await expectLine('  ' + ping(15) + ' \t', pong(15));
    });

    await t.test('tools/call parameters', async () => {
      const needsName = (id) => error(id, -32602, "tools/call requires 'name' parameter");
      await expectLine(call(20, {}), needsName(20));
      await expectLine(call(21, { name: 5 }), needsName(21));
      await expectLine(call(22, { name: '' }), needsName(22));
      await expectLine(JSON.stringify({ jsonrpc: '2.0', id: 23, method: 'tools/call' }), needsName(23));
      for (const [id, params] of [[24, [1]], [25, 'guide']]) {
        await expectLine(call(id, params), (reply) => {
          assert.equal(reply.error.code, -32603);
          assert.match(reply.error.message, /^tools\/call failed: \[json\.exception\./);
        });
      }
      await expectLine(call(26, { name: 'Guide' }),
        '{"id":26,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool \'Guide\'. This server offers: ' +
        TOOL_NAMES.join(', ') + '.","type":"text"}],"isError":true}}');
      // Every tool without its arguments says what it needs.
      const BUILT = {
        discover: [{ root: 'Z:\\no\\such\\folder' }, /is not a directory that could be searched/],
        open_coverage: [{}, /^open_coverage needs a "path" argument/],
        files: [{}, /^This tool needs a "session_id" argument/],
        code: [{}, /^This tool needs a "session_id" argument/],
        query: [{}, /^This tool needs a "session_id" argument/],
        close: [{}, /^close needs a "session_id" argument/],
        merge: [{}, /^merge needs an "input_paths" argument/],
        run: [{}, /^run needs a "target" argument/],
        wait_run: [{}, /^This tool needs a "session_id" argument/],
        cancel_run: [{}, /^This tool needs a "session_id" argument/],
      };
      for (const [i, name] of TOOL_NAMES.slice(1).entries()) {
        const [args, expected] = BUILT[name] ?? [{}, new RegExp(`'${name}' tool is not available in this build`)];
        await expectLine(call(30 + i, { name, arguments: args }), (reply) => {
          assert.equal(reply.result.isError, true);
          assert.equal(reply.result.content.length, 1);
          assert.match(reply.result.content[0].text, expected);
          assert.ok(!('structuredContent' in reply.result));
        });
      }
      await expectLine(call(41, { name: 'guide', arguments: { topic: 'merging' } }), (reply, text) => {
        assert.match(text, /^\{"id":41,"jsonrpc":"2\.0","result":\{"content":\[\{"text":".*","type":"text"\}\],"isError":false\}\}$/);
        assert.ok(reply.result.content[0].text.startsWith('# Measuring a whole suite and merging the results\n'));
      });
      // Arguments that are no object, or a topic that is no string, give the index.
      for (const [id, args] of [[42, undefined], [43, 'merging'], [44, { topic: 7 }], [45, { topic: '' }]]) {
        const params = args === undefined ? { name: 'guide' } : { name: 'guide', arguments: args };
        await expectLine(call(id, params), (reply) => {
          assert.equal(reply.result.isError, false);
          const text = reply.result.content[0].text;
          assert.ok(text.startsWith('# quarrow guide\n'), text);
          assert.equal(text.split('\n').filter((l) => l.startsWith('- **`')).length, 8);
        });
      }
    });

    await t.test('tools/list', async () => {
      await expectLine(JSON.stringify({ jsonrpc: '2.0', id: 50, method: 'tools/list', params: { cursor: 'x' } }),
        (reply) => {
          assert.deepEqual(Object.keys(reply.result), ['tools']);
          assert.deepEqual(reply.result.tools.map((tool) => tool.name), TOOL_NAMES);
          assert.deepEqual(reply.result.tools.filter((tool) => 'outputSchema' in tool).map((tool) => tool.name),
            ['discover', 'files', 'code', 'query', 'merge']);
          const files = reply.result.tools.find((tool) => tool.name === 'files');
          assert.deepEqual(Object.keys(files.inputSchema.properties), ['limit', 'max_coverage_percent', 'session_id']);
          assert.match(reply.result.tools.find((tool) => tool.name === 'query').description, /after 5000 ms/);
        });
    });

    await t.test('hostile input is answered and the server goes on', async (st) => {
      const deep = (n) => '['.repeat(n) + ']'.repeat(n);
      const cases = [
        ['invalid UTF-8 inside a string', Buffer.from([...Buffer.from('{"jsonrpc":"2.0","id":60,"method":"ping","params":{"x":"'), 0xff, 0xfe, 0xc3, ...Buffer.from('"}}')]), 60],
        ['invalid UTF-8 outside strings', Buffer.from([0xc3, 0x28, 0xa0, 0xa1])],
        ['an overlong encoding in the method', Buffer.from([...Buffer.from('{"id":61,"method":"p'), 0xc0, 0xaf, ...Buffer.from('"}')]), 61],
        ['a NUL byte inside a string', Buffer.from('{"jsonrpc":"2.0","id":62,"method":"pi\u0000ng"}'), 62],
        ['a NUL byte between members', Buffer.from('{"jsonrpc":"2.0",\u0000"id":63,"method":"ping"}')],
        ['a JSON array (a batch)', Buffer.from(`[${ping(64)}]`)],
        ['a number', Buffer.from('42')],
        ['a string', Buffer.from('"ping"')],
        ['true', Buffer.from('true')],
        ['null', Buffer.from('null')],
        ['two values on one line', Buffer.from(ping(65) + ping(66)), 65],
        ['100,000 nested arrays', Buffer.from(deep(100000))],
        ['100,000 nested arrays in params', Buffer.from(`{"jsonrpc":"2.0","id":67,"method":"ping","params":${deep(100000)}}`), 67],
        ['100,000 nested objects in the id', Buffer.from(`{"jsonrpc":"2.0","method":"ping","id":${'{"a":'.repeat(100000)}1${'}'.repeat(100000)}}`)],
        ['100,000 unclosed brackets', Buffer.from('['.repeat(100000))],
        ['a truncated object', Buffer.from('{"jsonrpc":"2.0","id":68,"method":"pi'), 68],
        ['a string id in a truncated object', Buffer.from('{"jsonrpc":"2.0","id":"s-1","method":"tools/call","params":{"na'), 's-1'],
        ['a comment', Buffer.from(`/* c */ ${ping(69)}`)],
      ];
      let id = 100;
      for (const [label, bytes, lineId = null] of cases) {
        await st.test(label, async () => {
          await expectLine(bytes, (reply) => parseError(reply, lineId));
          await expectLine(ping(id), pong(id));
          id++;
        });
      }
      await st.test('numbers beyond the range of a double are read, not refused', async () => {
        await expectLine('{"jsonrpc":"2.0","id":74,"method":"ping","params":{"x":1e400,"y":[-1E+999]}}', pong(74));
        await expectLine('{"jsonrpc":"2.0","id":1e400,"method":"ping"}',
          '{"id":1.7976931348623157e+308,"jsonrpc":"2.0","result":{}}');
      });
      await st.test('moderate nesting is still accepted', async () => {
        await expectLine(`{"jsonrpc":"2.0","id":70,"method":"ping","params":{"x":${deep(200)}}}`, pong(70));
      });
      await st.test('a 64 MiB line', async () => {
        const big = 'a'.repeat(64 * 1024 * 1024);
        await expectLine(`{"jsonrpc":"2.0","id":71,"method":"ping","params":{"x":"${big}"}}`, pong(71));
        // An unterminated 64 MiB string: the reply quotes only the start of it.
        await expectLine(`{"jsonrpc":"2.0","id":72,"method":"ping","params":{"x":"${big}`, (reply, text) => {
          parseError(reply, 72);
          assert.ok(text.length < 4096, `reply of ${text.length} bytes`);
        });
        await expectLine(ping(73), pong(73));
      });
      await st.test('a long invalid line is cut between characters', async () => {
        // 3-byte characters after prefixes of three lengths: for one of them
        // a cut by byte count alone would split a character.
        for (const pad of ['', 'x', 'xx']) {
          await expectLine('{"x":"' + pad + '€'.repeat(4000), (reply) => {
            parseError(reply);
            assert.ok(!reply.error.message.includes('\ufffd'), 'a character was split');
            assert.ok(reply.error.message.includes('€€€'));
          });
        }
      });
    });

    await t.test('the last line without a line end, then the end of input', async () => {
      await host.write(ping(99));
      host.child.stdin.end();
      const buffer = await host.nextLine();
      answered++;
      assert.equal(parseReply(buffer).text, pong(99));
      assert.equal(await host.exited, 0);
    });

    await t.test('standard output holds one reply line per request and nothing else', async () => {
      assert.equal(host.stdout.length, 0, 'bytes after the last line end');
      assert.equal(host.lines.length, 0, 'unexpected extra reply lines');
      assert.equal(host.allLines.length, answered);
      for (const line of host.allLines) parseReply(line);
    });

    await t.test('the log file names the start, the workspace and the end', async () => {
      const log = readFileSync(logFile, 'utf8');
      assert.match(log, /RunMcpCommand,quarrow mcp v1\.5\.0 starting\r\n/);
      assert.match(log, /RunMcpCommand,workspace root: C:\\work space\r\n/);
      assert.match(log, /RunMcpCommand,quarrow mcp stopping\r\n/);
    });
  } finally {
    if (host.exitCode === undefined) host.child.kill();
    rmSync(logDir, { recursive: true, force: true });
  }
});
