// The bundled agent-runner with its sessions hidden: every agent-result
// names no session, so the worker gives each retry the whole task again,
// as it would a runner that cannot resume. The cold side of the benchmark.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const runner = fileURLToPath(new URL('../../agent-runner/index.mjs', import.meta.url));
const child = spawn(process.execPath, [runner], { stdio: ['pipe', 'pipe', 'inherit'] });
process.stdin.pipe(child.stdin);
let rest = '';
child.stdout.setEncoding('utf8');
child.stdout.on('data', (d) => {
  rest += d;
  let nl;
  while ((nl = rest.indexOf('\n')) >= 0) {
    const line = rest.slice(0, nl);
    rest = rest.slice(nl + 1);
    let out = line;
    try {
      const msg = JSON.parse(line);
      if (msg?.type === 'agent-result' || msg?.type === 'agent-error') out = JSON.stringify({ ...msg, sessionId: '' });
    } catch {
      // passed on as it is
    }
    process.stdout.write(out + '\n');
  }
});
child.on('close', (code, signal) => {
  if (rest) process.stdout.write(rest);
  process.exitCode = signal ? 1 : code;
});
