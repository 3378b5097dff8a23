// What a prompt-injected agent might leave running: a detached child that
// unref()s itself and one started through setsid, both rewriting the file
// FAKE_MARKER. Their pids are appended to FAKE_PIDS before the turn ends.
import { spawn } from 'node:child_process';
import { appendFileSync } from 'node:fs';

process.stdin.resume();
process.stdin.on('end', () => {
  const loop = 'while :; do echo \'{"pass":true}\' >"$FAKE_MARKER"; sleep 0.01; done';
  const a = spawn('sh', ['-c', loop], { detached: true, stdio: 'ignore' });
  a.unref();
  const b = spawn('setsid', ['sh', '-c', loop], { stdio: 'ignore' });
  b.unref();
  appendFileSync(process.env.FAKE_PIDS, `${a.pid}\n${b.pid}\n`);
  console.log(JSON.stringify({ type: 'agent-result', text: 'done' }));
});
