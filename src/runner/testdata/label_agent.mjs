// An agent-runner that writes <label>.txt in its cwd on every implementing
// turn, or fails every turn when FAIL_ALL is set.
import fs from 'node:fs';
const req = JSON.parse(fs.readFileSync(0, 'utf8'));
if (process.env.FAIL_ALL) {
  console.log(JSON.stringify({ type: 'agent-error', message: 'nope' }));
  process.exit(1);
}
fs.writeFileSync(req.cwd + '/' + req.label + '.txt', 'x\n');
console.log(JSON.stringify({ type: 'agent-result', text: 'ok', sessionId: 's' }));
