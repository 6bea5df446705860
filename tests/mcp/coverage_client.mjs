// What the coverage tool tests share: the fixtures written by
// mcp_coverage_fixtures under Wine, and an SDK client connected to
// `quarrow mcp` whose every structured result is also checked against the
// tool's output schema with ajv.
//   env: QUARROW_WINE, MCP_HOST, QUARROW_NODE_MODULES, MCP_FIXTURES_MAKER, MCP_WORK
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { toWinePath } from './host.mjs';

const nodeDir = process.env.QUARROW_NODE_MODULES;
const requireHere = createRequire(join(nodeDir, 'package.json'));
const importPackage = (name) => import(pathToFileURL(requireHere.resolve(name)).href);
const { Client } = await importPackage('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = await importPackage('@modelcontextprotocol/sdk/client/stdio.js');
const Ajv = requireHere('ajv');

export { toWinePath };

// A fresh work folder holding the fixtures; returns its Unix path.
export function makeFixtures(subfolder) {
  const work = join(process.env.MCP_WORK, subfolder);
  rmSync(work, { recursive: true, force: true });
  mkdirSync(work, { recursive: true });
  const out = execFileSync(process.env.QUARROW_WINE, [process.env.MCP_FIXTURES_MAKER, toWinePath(work)],
    { env: process.env, encoding: 'utf8', maxBuffer: 1 << 24 });
  assert.match(out, /ok/);
  return work;
}

// Connects the SDK client to `quarrow mcp` with extra arguments.
export async function connect(extraArgs = []) {
  const transport = new StdioClientTransport({
    command: process.env.QUARROW_WINE,
    args: [process.env.MCP_HOST, 'mcp', ...extraArgs],
    env: { ...process.env },
    stderr: 'pipe',
  });
  let serverStderr = '';
  transport.stderr.on('data', (chunk) => { serverStderr += chunk; });
  const client = new Client({ name: 'quarrow-tests', version: '1.0.0' }, { capabilities: {} });
  const errors = [];
  client.onerror = (err) => errors.push(err.message);
  await client.connect(transport);
  // Listing the tools makes the SDK validate every structured result against
  // its output schema; ajv checks it once more here.
  const { tools } = await client.listTools();
  const ajv = new Ajv({ strict: false, allowUnionTypes: true, allErrors: true });
  const validators = new Map();
  for (const tool of tools) if (tool.outputSchema) validators.set(tool.name, ajv.compile(tool.outputSchema));

  async function call(name, args, options = {}) {
    const started = Date.now();
    const result = await client.callTool({ name, arguments: args }, undefined, { timeout: options.timeout ?? 120000 });
    result.elapsedMs = Date.now() - started;
    assert.equal(result.content.length, 1, `${name}: one content item`);
    assert.equal(result.content[0].type, 'text');
    const validate = validators.get(name);
    if (validate && !result.isError) {
      assert.ok(result.structuredContent, `${name} answered without structured content`);
      assert.ok(validate(result.structuredContent), `${name}: ${ajv.errorsText(validate.errors)}`);
      assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent,
        `${name}: the text is the structured content printed`);
    }
    return result;
  }
  // A tool error with exactly this text (or matching this pattern).
  async function expectError(name, args, expected) {
    const result = await call(name, args);
    assert.equal(result.isError, true, `${name} should fail: ${result.content[0].text}`);
    assert.ok(!result.structuredContent);
    if (expected instanceof RegExp) assert.match(result.content[0].text, expected);
    else assert.equal(result.content[0].text, expected);
    return result.content[0].text;
  }
  async function open(path) {
    const result = await call('open_coverage', { path });
    assert.equal(result.isError, false, result.content[0].text);
    const id = /Session id: `(hitdb-[0-9a-f]{8})`/.exec(result.content[0].text)?.[1];
    assert.ok(id, 'no session id in the summary');
    return { id, text: result.content[0].text };
  }
  return { client, tools, call, expectError, open, errors, stderr: () => serverStderr, close: () => client.close() };
}
