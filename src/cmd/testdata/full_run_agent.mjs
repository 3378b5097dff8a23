// An agent turn writes <label>.txt into its folder. With PID_FILE set it
// instead tells the test who its parent (the worker) is and sleeps.
import { readFileSync, writeFileSync, renameSync } from 'node:fs';
const req = JSON.parse(readFileSync(0, 'utf8'));
if (req.cmd !== 'agent') process.exit(2);
const pidFile = process.env.PID_FILE;
if (pidFile) {
  writeFileSync(pidFile + '.tmp', `${process.ppid}`);
  renameSync(pidFile + '.tmp', pidFile);
  setTimeout(() => {}, 600000);
} else {
  writeFileSync(`${req.cwd}/${req.label}.txt`, `made by ${req.label}\n`);
  console.log(JSON.stringify({ type: 'agent-output', chunk: 'working' }));
  console.log(JSON.stringify({ type: 'agent-result', text: 'finished', sessionId: 's1' }));
}
