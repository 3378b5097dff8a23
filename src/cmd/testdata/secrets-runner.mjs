// An agent-runner that spills the secrets of its environment everywhere it
// can: its output lines, its standard error (a key split over two writes),
// and, for agent turns, a file in the node's folder. PROMPT_LOG receives each
// prompt it is given, as the worker sent it.
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';

const req = JSON.parse(readFileSync(0, 'utf8'));
const key = process.env.ANTHROPIC_API_KEY;
const half = key.length >> 1;

function line(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

process.stderr.write(`runner: key ${key.slice(0, half)}`);
await new Promise((resolve) => setTimeout(resolve, 50));
process.stderr.write(`${key.slice(half)} token ${process.env.GH_TOKEN}\n`);

if (req.cmd === 'agent') {
  if (process.env.PROMPT_LOG) appendFileSync(process.env.PROMPT_LOG, req.prompt + '\n');
  if (!req.readOnly) writeFileSync(`${req.cwd}/${req.label}.txt`, `made by ${req.label}\n`);
  line({ type: 'agent-output', chunk: `I see ${key} & ${process.env.GH_TOKEN}` });
  // STRADDLE: a chunk that the worker cuts at 64 KiB right through the key.
  if (process.env.STRADDLE) {
    line({ type: 'agent-output', chunk: 'a'.repeat(65536 - half) + key + 'b'.repeat(100) });
  }
  line({ type: 'agent-result', text: 'finished', sessionId: 's1' });
} else {
  line({ type: `${req.cmd}-reply`, text: `key=${key}` });
  process.stdout.write(`plain words with ${process.env.GH_TOKEN}\n`);
  process.exit(3);
}
