// Echoes the request line it received, then does what the request asks.
import { readFileSync } from 'node:fs';
const raw = readFileSync(0, 'utf8');
const req = JSON.parse(raw);
process.stdout.write('  ' + JSON.stringify({ type: 'got', raw: raw.trim() }) + ' \t\r\n\n');
for (const line of req.say ?? []) process.stdout.write(line + '\n');
if (req.complain) process.stderr.write(req.complain + '\n');
process.exit(req.exit ?? 0);
