// An agent-runner for rerun tests: every turn appends its label to
// $CALLS_FILE; an implementing turn writes <label>.txt with the prompt in it
// (so an edited prompt changes the commit), unless its label is $HANG, in
// which case it records its pid in $PID_DIR and waits to be stopped.
import { appendFileSync, readFileSync, renameSync, writeFileSync } from 'node:fs';

const req = JSON.parse(readFileSync(0, 'utf8'));
if (req.cmd !== 'agent') process.exit(2);
appendFileSync(process.env.CALLS_FILE, `${req.label}\n`);
if (req.label === process.env.HANG) {
  const f = `${process.env.PID_DIR}/${req.label}-${process.pid}.pid`;
  writeFileSync(`${f}.tmp`, `${process.pid}`);
  renameSync(`${f}.tmp`, f);
  setInterval(() => {}, 1000);
} else {
  if (!req.readOnly) writeFileSync(`${req.cwd}/${req.label}.txt`, `${req.prompt.split('\n')[0]}\n`);
  console.log(JSON.stringify({ type: 'agent-result', text: 'finished', sessionId: 's1' }));
}
