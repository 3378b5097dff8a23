// Plays an agent that can do whatever a shell can: runs the command in
// $SH_<label> (if any) in its folder, then writes <label>.txt there.
import { readFileSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
const req = JSON.parse(readFileSync(0, 'utf8'));
const command = process.env[`SH_${req.label}`];
if (command) execFileSync('sh', ['-c', command], { cwd: req.cwd, stdio: ['ignore', 'ignore', 'inherit'] });
writeFileSync(`${req.cwd}/${req.label}.txt`, `made by ${req.label}\n`);
console.log(JSON.stringify({ type: 'agent-result', text: 'finished', sessionId: 's1' }));
