// An agent turn behaves as FAKE_MODES says for its node ("a=hang,b=rmcwd"),
// writing <label>.txt by default. With PID_DIR set it first records its pid
// there; JITTER_MS delays the default work.
import { readFileSync, writeFileSync, renameSync, rmSync } from 'node:fs';
const req = JSON.parse(readFileSync(0, 'utf8'));
if (req.cmd !== 'agent') process.exit(2);
const label = req.label;
const modes = Object.fromEntries((process.env.FAKE_MODES || '').split(',').map((p) => p.split('=')));
const mode = modes[label] || 'write';
const pidDir = process.env.PID_DIR;
if (pidDir) {
  const f = `${pidDir}/${label}-${process.pid}.pid`;
  writeFileSync(f + '.tmp', `${process.pid}`);
  renameSync(f + '.tmp', f);
}
const say = (m) => console.log(JSON.stringify(m));
function work() {
  writeFileSync(`${req.cwd}/${label}.txt`, `made by ${label}\n`);
  say({ type: 'agent-output', chunk: 'working' });
  say({ type: 'agent-result', text: 'finished', sessionId: 's1' });
}
if (mode === 'hang') {
  setTimeout(() => {}, 600000);
} else if (mode === 'rmcwd') {
  rmSync(req.cwd, { recursive: true, force: true });
  say({ type: 'agent-result', text: 'finished', sessionId: 's1' });
} else {
  setTimeout(work, Number(process.env.JITTER_MS || 0));
}
