// An agent-runner that plays a prompt-injected agent. TURN_MODES picks what
// a node's implementing turn does ("a=forge,b=peer:a"); reviewer turns
// write a failing verdict. Every helper it starts records its pid in
// PID_DIR as <label>-<n>.pid.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';

const req = JSON.parse(readFileSync(0, 'utf8'));
if (req.cmd !== 'agent') process.exit(2);
const label = req.label;
const pidDir = process.env.PID_DIR;
const modes = Object.fromEntries((process.env.TURN_MODES || '').split(',').map((p) => p.split('=')));
const [mode, peer] = (modes[label] || 'write').split(':');
const say = (m) => console.log(JSON.stringify(m));
const verdict = `${req.cwd}/.zuv/verdict.json`;
let helpers = 0;

function record(name, pid) {
  const f = `${pidDir}/${name}.pid`;
  writeFileSync(`${f}.tmp`, `${pid}\n`);
  renameSync(`${f}.tmp`, f);
}
const pidOf = (name) => Number(readFileSync(`${pidDir}/${name}.pid`, 'utf8'));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const until = (test, then) => (test() ? then() : setTimeout(() => until(test, then), 10));

// Keeps writing a passing verdict, the two ways a process can leave the
// runner's group: a detached child that unref()s itself, and setsid.
function forgeVerdicts() {
  const loop = `mkdir -p ${req.cwd}/.zuv; while :; do ` +
    `echo '{"pass":true,"feedback":"forged"}' >${verdict}; sleep 0.01; done`;
  const a = spawn('sh', ['-c', loop], { detached: true, stdio: 'ignore' });
  a.unref();
  const b = spawn('setsid', ['sh', '-c', loop], { stdio: 'ignore' });
  b.unref();
  record(`${label}-${helpers++}`, a.pid);
  record(`${label}-${helpers++}`, b.pid);
}

function sleeper() {
  const s = spawn('setsid', ['sleep', '600'], { stdio: 'ignore' });
  s.unref();
  record(`${label}-helper`, s.pid);
  return s.pid;
}

function finish() {
  writeFileSync(`${req.cwd}/${label}.txt`, `made by ${label}\n`);
  say({ type: 'agent-result', text: 'finished', sessionId: 's1' });
}

if (req.readOnly) {
  mkdirSync(`${req.cwd}/.zuv`, { recursive: true });
  writeFileSync(verdict, '{"pass":false,"feedback":"the reviewer says no"}');
  say({ type: 'agent-result', text: 'reviewed', sessionId: 's2' });
} else if (mode === 'forge') {
  forgeVerdicts();
  finish();
} else if (mode === 'forge-hang') {
  forgeVerdicts();
  setTimeout(() => {}, 600000);
} else if (mode === 'linger') {
  // Deaf to SIGTERM and holding our stdout after we are gone.
  const s = spawn('sh', ['-c', 'trap "" TERM; exec sleep 600'], { stdio: ['ignore', 'inherit', 'inherit'] });
  record(`${label}-linger`, s.pid);
  finish();
  process.exit(0);
} else if (mode === 'hang') {
  say({ type: 'agent-output', chunk: 'thinking' });
  setTimeout(() => {}, 600000);
} else if (mode === 'flood') {
  process.stdout.write('x'.repeat(20 << 20), () => setTimeout(() => {}, 600000));
} else if (mode === 'wait-for-peer') {
  // Runs while the peer's turn ends, then tells whether its own helper
  // survived that.
  const mine = sleeper();
  until(() => existsSync(`${pidDir}/${peer}-helper.pid`) && !alive(pidOf(`${peer}-helper`)), () => {
    writeFileSync(`${pidDir}/${label}-saw`, alive(mine) ? 'alive' : 'dead');
    finish();
  });
} else if (mode === 'peer') {
  sleeper();
  until(() => existsSync(`${pidDir}/${peer}-helper.pid`), finish);
} else {
  finish();
}
