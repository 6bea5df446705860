// Starts the MCP test host under Wine with its standard streams on pipes and
// reads its standard output line by line.
//   env: QUARROW_WINE (the Wine runner), MCP_HOST (the host program)
import { spawn } from 'node:child_process';

export function toWinePath(unixPath) {
  return 'Z:' + unixPath.replaceAll('/', '\\');
}

export class Host {
  constructor(args = ['mcp'], env = {}) {
    const wine = process.env.QUARROW_WINE;
    const host = process.env.MCP_HOST;
    if (!wine || !host) throw new Error('QUARROW_WINE and MCP_HOST must be set');
    this.child = spawn(wine, [host, ...args], {
      env: { ...process.env, ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.stdout = Buffer.alloc(0);
    this.lines = [];       // complete lines not yet taken, as Buffers
    this.allLines = [];    // every complete line, as Buffers
    this.waiters = [];
    this.stderr = '';
    this.child.stdout.on('data', (chunk) => {
      this.stdout = Buffer.concat([this.stdout, chunk]);
      let at;
      while ((at = this.stdout.indexOf(0x0a)) >= 0) {
        const line = this.stdout.subarray(0, at);
        this.stdout = this.stdout.subarray(at + 1);
        this.lines.push(line);
        this.allLines.push(line);
      }
      this.wake();
    });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk.toString(); });
    this.exited = new Promise((resolve) => {
      this.child.on('close', (code) => { this.exitCode = code; this.wake(); resolve(code); });
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // Writes raw bytes (a string is sent as UTF-8) and waits until they are taken.
  write(data) {
    return new Promise((resolve, reject) => {
      this.child.stdin.write(data, (err) => (err ? reject(err) : resolve()));
    });
  }

  // The next reply line as a Buffer; fails after timeoutMs.
  async nextLine(timeoutMs = 120000) {
    const deadline = Date.now() + timeoutMs;
    while (this.lines.length === 0) {
      if (this.exitCode !== undefined) throw new Error(`host exited (${this.exitCode}) without a reply; stderr: ${this.stderr}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no reply within ${timeoutMs} ms; stderr: ${this.stderr}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
    return this.lines.shift();
  }

  // Sends one line and returns its reply line as text.
  async request(line, timeoutMs) {
    await this.write(typeof line === 'string' ? line + '\n' : Buffer.concat([line, Buffer.from('\n')]));
    return (await this.nextLine(timeoutMs)).toString('utf8');
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}
