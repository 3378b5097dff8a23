// Writes <label>.txt, or with FAKE_MODES "<label>=hang" never ends. Every
// turn first records its pid as <PID_DIR>/<label>-<pid>.pid.
import { readFileSync, writeFileSync, renameSync } from 'node:fs';
const req = JSON.parse(readFileSync(0, 'utf8'));
const modes = Object.fromEntries((process.env.FAKE_MODES || '').split(',').map((p) => p.split('=')));
const f = `${process.env.PID_DIR}/${req.label}-${process.pid}.pid`;
writeFileSync(f + '.tmp', `${process.pid}`);
renameSync(f + '.tmp', f);
if (modes[req.label] === 'hang') {
  setTimeout(() => {}, 600000);
} else {
  writeFileSync(`${req.cwd}/${req.label}.txt`, `made by ${req.label}\n`);
  console.log(JSON.stringify({ type: 'agent-result', text: 'finished', sessionId: 's1' }));
}
