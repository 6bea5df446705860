// The official MCP TypeScript SDK client drives the server through its stdio
// transport: initialize, ping, list the tools, call the guide on every topic
// and every other tool once. Any SDK warning, protocol or schema complaint
// fails the test. Every tool schema is also compiled as JSON Schema by ajv.
//   env: QUARROW_WINE, MCP_HOST, QUARROW_NODE_MODULES (folder holding package.json)
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const nodeDir = process.env.QUARROW_NODE_MODULES;
const requireHere = createRequire(join(nodeDir, 'package.json'));
const importPackage = (name) => import(pathToFileURL(requireHere.resolve(name)).href);
const { Client } = await importPackage('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await importPackage('@modelcontextprotocol/sdk/client/stdio.js');
const Ajv = requireHere('ajv');

const TOOL_NAMES = ['guide', 'discover', 'open_coverage', 'files', 'code', 'query', 'close', 'merge', 'run',
  'wait_run', 'cancel_run'];
const TOPICS = ['workflow', 'config', 'excludes', 'baseline', 'merging', 'uncovered', 'children', 'libraries'];

// Everything the SDK or Node says on the console or as a process warning.
const complaints = [];
for (const level of ['warn', 'error']) {
  const original = console[level];
  console[level] = (...args) => { complaints.push(`console.${level}: ${args.join(' ')}`); original(...args); };
}
process.on('warning', (warning) => complaints.push(`process warning: ${warning.message}`));

// Starts the host under Wine through the SDK's transport and records every
// message the server sends. rewriteVersion replaces the protocol version the
// client asks for in its initialize request.
async function connect(rewriteVersion) {
  const transport = new StdioClientTransport({
    command: process.env.QUARROW_WINE,
    args: [process.env.MCP_HOST, 'mcp'],
    env: { ...process.env },
    stderr: 'pipe',
  });
  let serverStderr = '';
  transport.stderr.on('data', (chunk) => { serverStderr += chunk; });
  const received = [];
  let handler;
  Object.defineProperty(transport, 'onmessage', {
    configurable: true,
    get: () => handler,
    set: (fn) => { handler = fn && ((message, extra) => { received.push(message); fn(message, extra); }); },
  });
  if (rewriteVersion) {
    const send = transport.send.bind(transport);
    transport.send = (message, options) => {
      if (message.method === 'initialize') message.params.protocolVersion = rewriteVersion;
      return send(message, options);
    };
  }
  const client = new Client({ name: 'quarrow-tests', version: '1.0.0' }, { capabilities: {} });
  client.onerror = (err) => complaints.push(`client error: ${err.message}`);
  await client.connect(transport);
  return { client, received, stderr: () => serverStderr };
}

function negotiatedVersion(received) {
  const reply = received.find((message) => message.result && 'protocolVersion' in message.result);
  assert.ok(reply, 'no initialize reply seen');
  return reply.result.protocolVersion;
}

test('the MCP TypeScript SDK client', { timeout: 300000 }, async (t) => {
  const { client, received, stderr } = await connect('2025-06-18');
  try {
    await t.test('initialize', () => {
      assert.equal(negotiatedVersion(received), '2025-06-18');
      assert.deepEqual(client.getServerVersion(), { name: 'quarrow', version: '1.5.0' });
      assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    });

    await t.test('ping', async () => {
      assert.deepEqual(await client.ping(), {});
    });

    let tools;
    await t.test('tools/list', async () => {
      ({ tools } = await client.listTools());
      assert.deepEqual(tools.map((tool) => tool.name), TOOL_NAMES);
    });

    await t.test('every schema is valid JSON Schema', () => {
      const ajv = new Ajv({ strict: true, allowUnionTypes: true, allErrors: true });
      for (const tool of tools) {
        for (const kind of ['inputSchema', 'outputSchema']) {
          const schema = tool[kind];
          if (schema === undefined) continue;
          assert.ok(ajv.validateSchema(schema), `${tool.name} ${kind}: ${ajv.errorsText(ajv.errors)}`);
          assert.doesNotThrow(() => ajv.compile(schema), `${tool.name} ${kind} does not compile`);
          assert.equal(schema.type, 'object');
        }
      }
    });

    await t.test('guide on every topic', async () => {
      const index = await client.callTool({ name: 'guide', arguments: {} });
      assert.equal(index.isError, false);
      for (const topic of TOPICS) assert.ok(index.content[0].text.includes(`- **\`${topic}\`** - `), topic);
      for (const topic of TOPICS) {
        const result = await client.callTool({ name: 'guide', arguments: { topic } });
        assert.equal(result.isError, false, topic);
        assert.equal(result.content.length, 1);
        const body = result.content[0].text;
        assert.ok(body.startsWith('# '), `${topic} has no title`);
        const bytes = Buffer.byteLength(body);
        assert.ok(bytes >= 1400 && bytes <= 3500, `${topic} body is ${bytes} bytes`);
      }
      const unknown = await client.callTool({ name: 'guide', arguments: { topic: 'Workflow' } });
      assert.equal(unknown.isError, true);
      assert.equal(unknown.content[0].text, "There is no guide topic 'Workflow'. The topics are: " +
        TOPICS.map((topic) => `'${topic}'`).join(', ') + '. Call guide with no topic for a summary of each.');
    });

    await t.test('every other tool without its arguments answers as a tool error, which the SDK accepts', async () => {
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
      for (const name of TOOL_NAMES.slice(1)) {
        const [args, expected] = BUILT[name] ?? [{}, /not available in this build/];
        const result = await client.callTool({ name, arguments: args });
        assert.equal(result.isError, true, name);
        assert.match(result.content[0].text, expected, name);
      }
    });

    await t.test('no SDK complaint and nothing logged as an error', () => {
      assert.deepEqual(complaints, []);
      assert.equal(stderr(), '');
    });
  } finally {
    await client.close();
  }
});

test('a client asking for a newer protocol version gets 2025-06-18', { timeout: 120000 }, async () => {
  const { client, received } = await connect(null);
  try {
    assert.equal(negotiatedVersion(received), '2025-06-18');
    assert.deepEqual(await client.ping(), {});
    assert.deepEqual(complaints, []);
  } finally {
    await client.close();
  }
});
