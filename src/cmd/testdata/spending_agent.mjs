// An agent-runner whose turns cost money: every turn appends its label to
// $CALLS_FILE; an implementing turn writes <label>.txt and reports
// 1000 input and 100 output tokens costing $COST_EACH (default 1). With
// $LIMIT_ONCE set, the first turn of the run finds the account's usage
// limit hit, lifting at the next whole second but one; turns before then are
// refused too. With $STOP_AT_CEILING set, a turn that would cost more than
// its "maxBudgetUsd" stops there, as a CLI given that ceiling does: an
// error that says it used 600 input and 60 output tokens costing $0.60.
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';

const req = JSON.parse(readFileSync(0, 'utf8'));
if (req.cmd !== 'agent') process.exit(2);
appendFileSync(process.env.CALLS_FILE, `${req.label}\n`);
const say = (m) => console.log(JSON.stringify(m));
const limit = process.env.LIMIT_ONCE;
if (limit) {
  if (!existsSync(limit)) writeFileSync(limit, String(Math.ceil(Date.now() / 1000) + 1));
  const resetAt = Number(readFileSync(limit, 'utf8'));
  if (Date.now() < resetAt * 1000) {
    say({ type: 'agent-error', message: "You've hit your usage limit", kind: 'rate-limit', resetAt });
    process.exit(1);
  }
}
const cost = Number(process.env.COST_EACH || '1');
if (process.env.STOP_AT_CEILING && req.maxBudgetUsd < cost) {
  say({ type: 'agent-error', message: `the agent reached its budget limit: Reached maximum budget ($${req.maxBudgetUsd})`,
        usage: { inputTokens: 600, outputTokens: 60, costUsd: 0.6 } });
  process.exit(1);
}
if (!req.readOnly) writeFileSync(`${req.cwd}/${req.label}.txt`, `${req.prompt.split('\n')[0]}\n`);
say({ type: 'agent-result', text: 'finished', sessionId: 's1',
      usage: { inputTokens: 1000, outputTokens: 100, costUsd: cost } });
