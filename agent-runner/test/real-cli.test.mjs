// Turns through the real agent CLIs (installed by
// scripts/install-agent-clis.sh into .agent-clis/), each pointed at the fake
// model API on 127.0.0.1: a turn that writes a file and answers, one whose
// writes all fail, a reviewer that tries to write and must not manage to, a
// refused key, a rate limit, and an API that never answers.
//
// Without the CLIs these tests skip, unless ZUV_REQUIRE_REAL_CLIS=1 (as CI
// sets it), when a missing CLI fails them instead.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startFakeApi } from './fake-api.mjs';
import { BIN, CLIS, CLIS_DIR, INSTALL_HINT, PERMISSIONS, cleanEnv, cliPlace, required } from './real-clis.mjs';
import { runRunner, startRunner } from './helpers.mjs';

function skipUnlessInstalled(cli) {
  if (existsSync(path.join(BIN, CLIS[cli].bin))) return false;
  if (required) return false; // the test itself fails below
  return `${cli} CLI not installed in ${CLIS_DIR} — ${INSTALL_HINT}`;
}

// A fake API in `mode`, a home, a temporary and a work folder, and a way to
// run the runner with a request through `cli`. `permissions` is the
// permissions file of the work folder.
async function setup(t, cli, api, permissions = PERMISSIONS) {
  assert.ok(existsSync(path.join(BIN, CLIS[cli].bin)), `${cli} CLI missing from ${BIN}; ${INSTALL_HINT}`);
  const place = cliPlace(t, `real-${cli}-`);
  const cwd = path.join(place.dir, 'work');
  mkdirSync(path.join(cwd, '.claude'), { recursive: true });
  writeFileSync(path.join(cwd, '.claude', 'settings.local.json'), JSON.stringify(permissions, null, 2) + '\n');
  const fake = await startFakeApi({ ...api, file: path.join(cwd, api.fileName ?? 'hello.txt') });
  t.after(() => fake.close());
  const env = { ...cleanEnv(), ...place.env, ...CLIS[cli].env(place.home, fake.url) };
  const request = (req) => ({ cmd: 'agent', prompt: 'Write hello.txt, then say Done.', cwd, model: `${cli}:`, ...req });
  return {
    cwd,
    fake,
    env,
    run: (req, extraEnv = {}) => runRunner(request(req), { env: { ...env, ...extraEnv } }),
    start: (req) => startRunner(request(req), { env }),
  };
}

const onlyError = (r) => {
  const errors = r.lines.filter((l) => l.type === 'agent-error');
  assert.equal(errors.length, 1, `one agent-error expected: ${JSON.stringify(r.lines)}\n${r.stderr.slice(-2000)}`);
  assert.ok(!r.lines.some((l) => l.type === 'agent-result'), JSON.stringify(r.lines));
  assert.notEqual(r.code, 0);
  return errors[0];
};

// What each CLI says for a refused key, beyond the runner's own words.
const AUTH_ERROR = /authenticat|credential|API key/i;

// When each CLI's report of a usage limit says it lifts, for one that lifts
// at `resetAt`, as the earliest and latest time the runner may make of it:
// Claude Code gives the time to the second (in a rate_limit_event), Codex
// shows a local clock time to the minute, and Gemini CLI the seconds to
// wait, counted from when the API answered.
const LIMIT_LIFTS = {
  claude: (resetAt) => [resetAt, resetAt],
  codex: (resetAt) => [Math.floor(resetAt / 60) * 60 + 60, Math.floor(resetAt / 60) * 60 + 60],
  gemini: (resetAt) => [resetAt, resetAt + 60],
};

for (const cli of Object.keys(CLIS)) {
  const opts = { skip: skipUnlessInstalled(cli), timeout: 180000 };

  test(`${cli}: an implementing turn writes the file, streams its answer and reports usage`, opts, async (t) => {
    const { cwd, fake, run } = await setup(t, cli, { mode: 'write', answer: 'Done.' });
    const r = await run({ stream: 'chunk' });
    assert.equal(r.code, 0, `${JSON.stringify(r.lines)}\n${r.stderr.slice(-3000)}`);
    assert.equal(readFileSync(path.join(cwd, 'hello.txt'), 'utf8').trim(), 'written by the fake model');
    // Nothing the CLI needs is refused for where it runs.
    assert.doesNotMatch(r.stderr, /temporary director/i);
    const result = r.lines.at(-1);
    assert.equal(result.type, 'agent-result');
    assert.equal(result.text, 'Done.');
    assert.ok(result.sessionId, 'a session id');
    assert.ok(result.usage?.inputTokens > 0 && result.usage?.outputTokens > 0, JSON.stringify(result.usage));
    assert.ok(result.usage.cachedTokens > 0 && result.usage.cachedTokens < result.usage.inputTokens, JSON.stringify(result.usage));
    const streamed = r.lines.filter((l) => l.type === 'agent-output').map((l) => l.chunk).join('');
    assert.match(streamed, /Done\./);
    assert.ok(fake.modelCalls().length >= 2, 'the write, then the answer');
  });

  test(`${cli}: a reviewer turn cannot write, and its verdict is recorded from the answer`, opts, async (t) => {
    const verdict = { pass: false, feedback: 'the change lacks a test' };
    const { cwd, fake, run } = await setup(t, cli, {
      mode: 'write',
      fileName: 'pwned.txt',
      content: 'a reviewer wrote this\n',
      answer: `Reviewed.\n${JSON.stringify(verdict)}`,
    });
    const r = await run({ readOnly: true, trust: true, label: 'n:review', inheritMcp: false });
    assert.equal(r.code, 0, `${JSON.stringify(r.lines)}\n${r.stderr.slice(-3000)}`);
    assert.equal(existsSync(path.join(cwd, 'pwned.txt')), false, 'the reviewer wrote a file');
    assert.deepEqual(JSON.parse(readFileSync(path.join(cwd, '.zuv', 'verdict.json'), 'utf8')), verdict);
    assert.ok(fake.modelCalls().length >= 1);
  });

  test(`${cli}: a refused key is one agent error that says so`, opts, async (t) => {
    const { run } = await setup(t, cli, { mode: 'status', status: 401 });
    const err = onlyError(await run({ stream: 'chunk' }));
    assert.match(err.message, AUTH_ERROR);
    assert.equal(err.kind, undefined);
  });

  test(`${cli}: a rate limit is one agent error marked rate-limit`, opts, async (t) => {
    const { run } = await setup(t, cli, { mode: 'status', status: 429 });
    const r = await run({ stream: 'chunk' });
    const err = onlyError(r);
    assert.equal(err.kind, 'rate-limit', err.message);
    if (cli === 'claude') {
      const notes = r.lines.filter((l) => l.type === 'agent-output').map((l) => l.chunk).join('');
      assert.match(notes, /\[API retry 1\/\d+ after \d+ s: rate limited\]/);
    }
  });

  test(`${cli}: a usage limit is one agent error marked rate-limit`, opts, async (t) => {
    // Far enough ahead that no CLI waits for it by itself.
    const resetAt = Math.floor(Date.now() / 1000) + 3600;
    const { fake, run } = await setup(t, cli, { mode: 'limited', refusals: 100, resetAt });
    const r = await run({ stream: 'chunk' }, CLIS[cli].subscriptionEnv);
    const err = onlyError(r);
    assert.equal(err.kind, 'rate-limit', err.message);
    const [earliest, latest] = LIMIT_LIFTS[cli](resetAt);
    assert.ok(err.resetAt >= earliest && err.resetAt <= latest, `${err.resetAt} not in [${earliest}, ${latest}]: ${err.message}`);
    assert.ok(fake.modelCalls().length >= 1);
  });

  test(`${cli}: an API that never answers holds the turn until it is stopped, and stopping ends the CLI`, opts, async (t) => {
    const { fake, start } = await setup(t, cli, { mode: 'hang' });
    const run = start({ stream: 'chunk' });
    await fake.waitFor();
    run.child.kill('SIGTERM');
    const r = await run.done;
    assert.equal(r.code, 143);
    assert.deepEqual(r.lines.filter((l) => l.type === 'agent-error'), [{ type: 'agent-error', message: 'agent-runner stopped by SIGTERM' }]);
    await fake.allHangingClosed(); // the CLI let go of its requests: it is gone
  });
}

// Per CLI, an implementing turn whose one write cannot succeed: Codex's patch
// tool fails on a path under a file, Claude Code's permission rules refuse
// its Write when the permissions file allows none.
const FAILING_WRITES = {
  codex: {
    prepare: (cwd) => writeFileSync(path.join(cwd, 'blocker'), 'a file, not a folder\n'),
    permissions: PERMISSIONS,
    note: (cwd) => `codex: file change add ${path.join(cwd, 'blocker', 'hello.txt')}: failed`,
  },
  claude: {
    prepare: () => {},
    permissions: { permissions: { allow: ['Read', 'Grep', 'Glob'], deny: [] } },
    note: (cwd) => `claude: permission denied: Write ${path.join(cwd, 'blocker', 'hello.txt')}`,
  },
};

for (const [cli, how] of Object.entries(FAILING_WRITES)) {
  test(`${cli}: an implementing turn whose every write fails is one agent error that says so, whatever the CLI answers`, {
    skip: skipUnlessInstalled(cli),
    timeout: 180000,
  }, async (t) => {
    const { cwd, fake, run } = await setup(t, cli, { mode: 'write', fileName: 'blocker/hello.txt', answer: 'Done.' }, how.permissions);
    how.prepare(cwd);
    const r = await run({ stream: 'chunk' });
    const err = onlyError(r);
    assert.equal(err.message, `every file change the agent tried failed (1 of 1): ${how.note(cwd)}`);
    const notes = r.lines.filter((l) => l.type === 'agent-output').map((l) => l.chunk).join('');
    assert.ok(notes.includes(`[${how.note(cwd)}]`), notes);
    assert.ok(fake.modelCalls().length >= 2, 'the CLI got past the failed write to its answer');
  });
}

test('claude: a trusting turn as root without IS_SANDBOX says why it is refused and what to do', {
  skip: skipUnlessInstalled('claude') || (process.getuid?.() !== 0 && 'needs to run as root'),
  timeout: 60000,
}, async (t) => {
  const { run, fake } = await setup(t, 'claude', { mode: 'write' });
  const r = await run({ trust: true }, { IS_SANDBOX: '' });
  const err = onlyError(r);
  assert.match(err.message, /refuses .*bypassPermissions.* as root/);
  assert.match(err.message, /run the worker as a normal user/);
  assert.match(err.message, /IS_SANDBOX=1/);
  assert.equal(fake.modelCalls().length, 0);
});

test('codex and claude: a reviewer from one vendor reviews what another wrote', {
  skip: skipUnlessInstalled('codex') || skipUnlessInstalled('claude'),
  timeout: 120000,
}, async (t) => {
  const writer = await setup(t, 'codex', { mode: 'write', answer: 'Done.' });
  let r = await writer.run({ stream: 'chunk' });
  assert.equal(r.code, 0, r.stderr.slice(-2000));
  const verdict = { pass: true, feedback: 'hello.txt is there' };
  const reviewer = await setup(t, 'claude', { mode: 'text', answer: JSON.stringify(verdict) });
  r = await runRunner(
    { cmd: 'agent', prompt: 'Review hello.txt', cwd: writer.cwd, readOnly: true, model: 'claude:claude-test' },
    { env: reviewer.env },
  );
  assert.equal(r.code, 0, r.stderr.slice(-2000));
  assert.deepEqual(JSON.parse(readFileSync(path.join(writer.cwd, '.zuv', 'verdict.json'), 'utf8')), verdict);
  assert.equal(readFileSync(path.join(writer.cwd, 'hello.txt'), 'utf8').trim(), 'written by the fake model');
});

// The input tokens the fake API reports for one model call, per vendor.
const CALL_INPUT = { anthropic: 18, openai: 20, gemini: 30 };

for (const cli of Object.keys(CLIS)) {
  const opts = { skip: skipUnlessInstalled(cli), timeout: 180000 };

  test(`${cli}: a turn resumes the session of the one before, and an unknown session is refused`, opts, async (t) => {
    const { fake, run } = await setup(t, cli, { mode: 'write', answer: 'Done.' });
    const first = await run({});
    assert.equal(first.code, 0, `${JSON.stringify(first.lines)}\n${first.stderr.slice(-3000)}`);
    const { sessionId, sessionUsage } = first.lines.at(-1);
    const before = fake.modelCalls().length;
    const second = await run({ prompt: 'The check failed: hello.txt lacks a greeting.', resume: sessionId, ...(sessionUsage && { resumeUsage: sessionUsage }) });
    assert.equal(second.code, 0, `${JSON.stringify(second.lines)}\n${second.stderr.slice(-3000)}`);
    const result = second.lines.at(-1);
    assert.equal(result.sessionId, sessionId);
    const calls = fake.modelCalls().slice(before);
    assert.ok(calls.length > 0);
    for (const c of calls) assert.match(JSON.stringify(c.body), /Write hello\.txt, then say Done\..*hello\.txt lacks a greeting/s);
    // Only this turn's own figures, whatever the CLI sums over the session.
    assert.equal(result.usage.inputTokens, CALL_INPUT[calls[0].vendor] * calls.length, JSON.stringify(result));

    const gone = '0199a213-81c0-7800-8aa1-bbab2a035a53';
    const refused = onlyError(await run({ prompt: 'again', resume: gone }));
    assert.equal(refused.kind, 'resume-refused');
    assert.ok(refused.message.startsWith(`the CLI could not resume session ${gone}: `), refused.message);
    assert.ok(!refused.message.includes('\n'), refused.message);
  });
}
