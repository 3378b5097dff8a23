// End to end through the real agent CLIs: the built worker runs a two-node
// DAG with reviewers in a plain folder, each CLI pointed at the fake model
// API, once per back-end and once with the implementer and the reviewer
// from different vendors. Skips without the CLIs unless
// ZUV_REQUIRE_REAL_CLIS=1, as real-cli.test.mjs does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { startFakeApi } from './fake-api.mjs';
import { BIN, CLIS, CLIS_DIR, INSTALL_HINT, cleanEnv, cliPlace, required } from './real-clis.mjs';
import { RUNNER } from './helpers.mjs';

const repoRoot = fileURLToPath(new URL('../../', import.meta.url));
const workerBin = [process.env.ZUV_WORKER_BIN, path.join(repoRoot, 'build/src/cmd/worker')]
  .filter(Boolean)
  .find((p) => existsSync(p));

function skipUnless(...clis) {
  if (!workerBin) return 'no worker binary; build it or set ZUV_WORKER_BIN';
  const missing = clis.filter((c) => !existsSync(path.join(BIN, CLIS[c].bin)));
  if (missing.length === 0 || required) return false;
  return `${missing.join(', ')} CLI not installed in ${CLIS_DIR} — ${INSTALL_HINT}`;
}

function runWorker(args, env) {
  return new Promise((resolve) => {
    const child = spawn(workerBin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => resolve({ code, events: out.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)), stderr: err }));
  });
}

// Runs the DAG with `worker` implementing and `reviewer` reviewing; both
// nodes write the same file, so the second changes nothing.
async function runDag(t, worker, reviewer) {
  for (const cli of [worker, reviewer])
    assert.ok(existsSync(path.join(BIN, CLIS[cli].bin)), `${cli} CLI missing from ${BIN}; ${INSTALL_HINT}`);
  const { dir, home, env: placeEnv } = cliPlace(t, `worker-real-${worker}-${reviewer}-`);
  const folder = path.join(dir, 'work');
  mkdirSync(folder);
  const verdict = { pass: true, feedback: 'hello.txt is there' };
  const fake = await startFakeApi({ mode: 'write', file: path.join(folder, 'hello.txt'), answer: `Done.\n${JSON.stringify(verdict)}` });
  t.after(() => fake.close());
  const dag = {
    nodes: [
      { id: 'first', prompt: 'Write hello.txt.', verify: { reviewer: 'hello.txt exists' } },
      { id: 'second', prompt: 'Write hello.txt again.', dependsOn: ['first'], verify: { reviewer: 'hello.txt exists' } },
    ],
  };
  const env = {
    ...cleanEnv(),
    ...placeEnv,
    ...CLIS[worker].env(home, fake.url),
    ...CLIS[reviewer].env(home, fake.url),
    ZUV_NODE: process.execPath,
    ZUV_AGENT_RUNNER: RUNNER,
    MODEL_WORKER: `${worker}:`,
    MODEL_REVIEWER: `${reviewer}:`,
  };
  const dagFile = path.join(dir, 'dag.json');
  writeFileSync(dagFile, JSON.stringify(dag));
  // The CLIs must work inside the worker's sandbox, which CI requires.
  const sandbox = process.env.ZUV_REQUIRE_REAL_CLIS ? 'require' : 'auto';
  const r = await runWorker(['run', '--dag', dagFile, '--no-pr', '--repo', folder, '--turn-timeout', '2', '--sandbox', sandbox], env);
  assert.equal(r.code, 0, r.stderr.slice(-4000));
  assert.equal(readFileSync(path.join(folder, 'hello.txt'), 'utf8').trim(), 'written by the fake model');
  const results = Object.fromEntries(r.events.filter((e) => e.type === 'node-result').map((e) => [e.nodeId, e]));
  assert.equal(results.first?.status, 'done', r.stderr.slice(-4000));
  assert.ok(['done', 'empty'].includes(results.second?.status), r.stderr.slice(-4000));
  for (const id of ['first', 'second'])
    assert.ok(results[id].usage?.inputTokens > 0 && results[id].usage?.outputTokens > 0, JSON.stringify(results[id]));
  const finished = r.events.at(-1);
  assert.equal(finished.type, 'run-finished');
  assert.equal(finished.usage.inputTokens, results.first.usage.inputTokens + results.second.usage.inputTokens);
  return { r, fake };
}

for (const cli of Object.keys(CLIS)) {
  test(`the worker runs a two-node DAG with reviewers through ${cli}`, { skip: skipUnless(cli), timeout: 300000 }, async (t) => {
    await runDag(t, cli, cli);
  });
}

test('the implementer from one vendor and the reviewer from another', { skip: skipUnless('codex', 'claude'), timeout: 300000 }, async (t) => {
  const { fake } = await runDag(t, 'codex', 'claude');
  const vendors = new Set(fake.modelCalls().map((c) => c.vendor));
  assert.deepEqual([...vendors].sort(), ['anthropic', 'openai']);
});

// The input tokens the fake API reports for one model call, per vendor.
const CALL_INPUT = { anthropic: 18, openai: 20, gemini: 30 };

for (const cli of Object.keys(CLIS)) {
  test(`a retry through ${cli} resumes the agent's session with the gate's feedback`, { skip: skipUnless(cli), timeout: 300000 }, async (t) => {
    const { dir, home, env: placeEnv } = cliPlace(t, `worker-resume-${cli}-`);
    const folder = path.join(dir, 'work');
    mkdirSync(folder);
    const fake = await startFakeApi({ mode: 'write', file: path.join(folder, 'hello.txt'), answer: 'Done.' });
    t.after(() => fake.close());
    // The gate fails once, then passes.
    const gate = 'if [ -f .gate-ran ]; then exit 0; fi; touch .gate-ran; echo "hello.txt lacks a greeting" >&2; exit 1';
    const dag = { nodes: [{ id: 'greet', prompt: 'Write hello.txt.', retries: 1, verify: { command: gate } }] };
    const dagFile = path.join(dir, 'dag.json');
    writeFileSync(dagFile, JSON.stringify(dag));
    const env = { ...cleanEnv(), ...placeEnv, ...CLIS[cli].env(home, fake.url), ZUV_NODE: process.execPath, ZUV_AGENT_RUNNER: RUNNER, MODEL_WORKER: `${cli}:` };
    const sandbox = process.env.ZUV_REQUIRE_REAL_CLIS ? 'require' : 'auto';
    const r = await runWorker(['run', '--dag', dagFile, '--no-pr', '--repo', folder, '--turn-timeout', '2', '--sandbox', sandbox], env);
    assert.equal(r.code, 0, r.stderr.slice(-4000));
    const result = r.events.find((e) => e.type === 'node-result');
    assert.equal(result?.status, 'done', r.stderr.slice(-4000));
    assert.doesNotMatch(r.stderr, /starting the agent afresh/);
    // The second attempt's request holds the first one's conversation: the
    // task it was given is only there.
    const bodies = fake.modelCalls().map((c) => JSON.stringify(c.body));
    const retried = bodies.filter((b) => b.includes('Your last attempt FAILED verification'));
    assert.ok(retried.length > 0, 'the feedback reached the model');
    assert.ok(retried.every((b) => b.includes('Write hello.txt.') && b.includes('hello.txt lacks a greeting')), retried[0]?.slice(0, 2000));
    // What the CLI sums over a session is counted once.
    const calls = fake.modelCalls();
    assert.equal(result.usage.inputTokens, calls.reduce((n, c) => n + CALL_INPUT[c.vendor], 0), JSON.stringify(result.usage));
    // Tool calls were shown as they happened.
    assert.ok(r.events.some((e) => e.type === 'node-output' && /^(writing|adding) (.*\/)?hello\.txt$/.test(e.activity ?? '')), JSON.stringify(r.events.filter((e) => e.type === 'node-output')));
    assert.match(r.stderr, /\[greet\] (writing|adding) /);
  });
}

// A plain folder, the fake API in `api` for it and `dag` in a file; `run`
// runs the worker on them through `cli` with `args` added.
async function dagRun(t, cli, api, dag, extraEnv = {}) {
  assert.ok(existsSync(path.join(BIN, CLIS[cli].bin)), `${cli} CLI missing from ${BIN}; ${INSTALL_HINT}`);
  const { dir, home, env: placeEnv } = cliPlace(t, `worker-${cli}-`);
  const folder = path.join(dir, 'work');
  mkdirSync(folder);
  const fake = await startFakeApi({ file: path.join(folder, 'hello.txt'), answer: 'Done.', ...api });
  t.after(() => fake.close());
  const dagFile = path.join(dir, 'dag.json');
  writeFileSync(dagFile, JSON.stringify(dag));
  const env = { ...cleanEnv(), ...placeEnv, ...CLIS[cli].env(home, fake.url), ...extraEnv, ZUV_NODE: process.execPath, ZUV_AGENT_RUNNER: RUNNER, MODEL_WORKER: `${cli}:` };
  const sandbox = process.env.ZUV_REQUIRE_REAL_CLIS ? 'require' : 'auto';
  const run = (...args) => runWorker(['run', '--dag', dagFile, '--no-pr', '--repo', folder, '--turn-timeout', '2', '--sandbox', sandbox, ...args], env);
  return { fake, folder, run };
}

const byType = (r, type) => r.events.filter((e) => e.type === type);

// Claude Code (logged in with a subscription) and Codex give up on a usage
// limit at once and say when it lifts; Gemini CLI waits out a short one
// itself, and gives up only on one too long to wait for in a test.
for (const cli of ['claude', 'codex']) {
  test(`a usage limit through ${cli} makes the node wait for it, then the same attempt goes on`, { skip: skipUnless(cli), timeout: 300000 }, async (t) => {
    const dag = { nodes: [{ id: 'greet', prompt: 'Write hello.txt.', verify: { command: 'test -f hello.txt' } }] };
    const { fake, folder, run } = await dagRun(t, cli, { mode: 'limited', refusals: 1, resetIn: 2 }, dag, CLIS[cli].subscriptionEnv);
    const r = await run();
    assert.equal(r.code, 0, r.stderr.slice(-4000));
    assert.equal(readFileSync(path.join(folder, 'hello.txt'), 'utf8').trim(), 'written by the fake model');
    const states = byType(r, 'node-state').map((e) => e.state);
    assert.deepEqual(states, ['running', 'implementing', 'waiting', 'implementing', 'verifying', 'done'], r.stderr.slice(-4000));
    const waiting = byType(r, 'node-state').find((e) => e.state === 'waiting');
    assert.equal(waiting.backend, cli);
    // Until the time the CLI said, not a blind back-off (30 s at first).
    const [resetAt] = fake.limitResets;
    assert.ok(Date.parse(waiting.until) >= resetAt * 1000, `${waiting.until} is before the limit lifts`);
    assert.ok(Date.parse(waiting.until) <= (resetAt + 60) * 1000, `${waiting.until} is not when the limit lifts`);
    // The refusal cost no attempt: one implementing attempt, one gate.
    assert.ok(byType(r, 'node-state').filter((e) => e.state === 'implementing').every((e) => e.attempt === 0));
    assert.deepEqual(byType(r, 'attempt-result').map((e) => [e.attempt, e.passed]), [[0, true]]);
    assert.match(r.stderr, new RegExp(`\\[greet\\] waiting for the usage limit of the ${cli} back-end until \\d\\d:\\d\\d(:\\d\\d)? UTC`));
    assert.equal(fake.limitResets.length, 1);
  });
}

// A token budget, which every CLI's reports can be held to (Codex and
// Gemini CLI report no cost): the first node spends it, the two below it
// are skipped for it, and --resume with a higher one runs just those two.
for (const cli of Object.keys(CLIS)) {
  test(`a budget stops a run through ${cli}, and --resume with a higher one finishes it`, { skip: skipUnless(cli), timeout: 300000 }, async (t) => {
    const dag = {
      nodes: [
        { id: 'a', prompt: 'Write hello.txt.' },
        { id: 'b', prompt: 'Write hello.txt again.', dependsOn: ['a'] },
        { id: 'c', prompt: 'Write hello.txt once more.', dependsOn: ['b'] },
      ],
    };
    const { fake, run } = await dagRun(t, cli, { mode: 'write' }, dag);
    const first = await run('--budget-tokens', '1');
    assert.equal(first.code, 0, first.stderr.slice(-4000));
    const spent = fake.modelCalls().length;
    const used = byType(first, 'node-result').find((e) => e.nodeId === 'a')?.usage;
    const tokens = used.inputTokens + used.outputTokens;
    const reason = `budget reached (${tokens} of 1 tokens)`;
    const results = (r) => byType(r, 'node-result').map((e) => [e.nodeId, e.status, e.error ?? '']);
    assert.deepEqual(results(first), [['a', 'done', ''], ['b', 'skipped', reason], ['c', 'skipped', reason]], first.stderr.slice(-4000));
    assert.deepEqual(first.events.at(-1).budget, { tokens: 1, spent: used, stoppedBy: reason });
    assert.match(first.stderr, new RegExp(`${reason.replace(/[()]/g, '\\$&')} — nothing more was started; raise the budget and run again with --resume to go on`));

    const second = await run('--resume', '--budget-tokens', '1000000');
    assert.equal(second.code, 0, second.stderr.slice(-4000));
    assert.deepEqual(results(second).map(([id, status]) => [id, status]), [['a', 'done'], ['b', 'done'], ['c', 'done']], second.stderr.slice(-4000));
    assert.equal(byType(second, 'node-result')[0].reused, true);
    // The reused node's turns were not run again, and still count.
    assert.ok(fake.modelCalls().length > spent);
    const budget = second.events.at(-1).budget;
    const all = byType(second, 'node-result').reduce((n, e) => n + e.usage.inputTokens + e.usage.outputTokens, 0);
    assert.equal(budget.spent.inputTokens + budget.spent.outputTokens, all, JSON.stringify(budget));
    assert.equal(budget.stoppedBy, undefined);
  });
}

// Claude Code is handed what is left of a dollar budget and stops the turn
// that reaches it: the node fails for the budget, what the turn cost still
// counts, and nothing below it starts.
test('a dollar budget through claude stops the turn that reaches it, and its cost counts', { skip: skipUnless('claude'), timeout: 300000 }, async (t) => {
  const dag = {
    nodes: [
      { id: 'a', prompt: 'Write hello.txt.' },
      { id: 'b', prompt: 'Write hello.txt again.', dependsOn: ['a'] },
    ],
  };
  const { run } = await dagRun(t, 'claude', { mode: 'write' }, dag);
  const r = await run('--budget-usd', '0.0001');
  const finished = r.events.at(-1);
  const { spent, stoppedBy } = finished.budget;
  assert.ok(spent.costUsd > 0.0001, JSON.stringify(finished));
  assert.equal(stoppedBy, 'budget reached ($0.00 of $0.00)');
  const results = byType(r, 'node-result').map((e) => [e.nodeId, e.status, e.error]);
  assert.deepEqual(results, [
    ['a', 'failed', `${stoppedBy}: the agent reached its budget limit: Reached maximum budget ($0.0001)`],
    ['b', 'skipped', 'upstream "a" failed'],
  ], r.stderr.slice(-4000));
});
