// Agent turns against the fake CLI: streaming, results, errors, flags,
// standard input, and the reviewer's verdict file.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { readRecord, runRunner, tempDir } from './helpers.mjs';

function setup(t) {
  const dir = tempDir(t);
  const cwd = path.join(dir, 'work');
  mkdirSync(cwd);
  return { dir, cwd, record: path.join(dir, 'calls.ndjson') };
}

test('streams only the main agent text, answers with the result and reads the session id from the stream', async (t) => {
  const { cwd, record } = setup(t);
  const prompt = 'Add a README.\nSecond line with "quotes" and ünïcode.';
  const r = await runRunner({ cmd: 'agent', prompt, cwd, stream: 'chunk', resume: 'old-session' }, { scenario: 'text', record });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(r.lines, [
    { type: 'agent-output', chunk: 'Hel' },
    { type: 'agent-output', chunk: 'lo' },
    { type: 'agent-result', text: 'Hello', sessionId: 'sess-fake-1' },
  ]);
  const [call] = readRecord(record);
  assert.equal(call.stdin, prompt, 'the prompt arrives on standard input');
  assert.equal(call.stdinClosed, true, 'standard input is closed after the prompt');
  assert.ok(!call.argv.some((a) => a.includes('Add a README')), 'the prompt is never an argument');
  assert.equal(call.cwd, cwd);
});

test('without "stream" no output lines are written', async (t) => {
  const { cwd, record } = setup(t);
  const r = await runRunner({ cmd: 'agent', prompt: 'x', cwd }, { scenario: 'text', record });
  assert.equal(r.code, 0);
  assert.deepEqual(r.lines.map((l) => l.type), ['agent-result']);
});

test('failures become exactly one agent-error line and a non-zero exit', async (t) => {
  const cases = [
    { scenario: 'error-result', message: /reported an error: API Error: 500 internal server error/ },
    { scenario: 'max-turns', message: /turn limit/ },
    { scenario: 'rate-limit', message: /rate limit or overload: API Error: 429/, kind: 'rate-limit' },
    { scenario: 'overloaded', message: /rate limit or overload: overloaded_error: Overloaded/, kind: 'rate-limit' },
    { scenario: 'usage-limit', message: /rate limit or overload: Claude AI usage limit reached/, kind: 'rate-limit', resetAt: 1767225600 },
    { scenario: 'plan-limit', message: /^the agent hit a rate limit or usage limit \(HTTP 429\): You've hit your 5-hour limit · resets 3am \(UTC\)$/, kind: 'rate-limit', resetAt: 1767225600 },
    { scenario: 'crash', message: /exited with status 3 without a result: Error: unknown option --bogus/ },
    { scenario: 'killed', message: /ended by SIGKILL without a result/ },
  ];
  for (const c of cases) {
    await t.test(c.scenario, async (t) => {
      const { cwd, record } = setup(t);
      const r = await runRunner({ cmd: 'agent', prompt: 'x', cwd, stream: 'chunk' }, { scenario: c.scenario, record });
      assert.notEqual(r.code, 0);
      const errors = r.lines.filter((l) => l.type === 'agent-error');
      assert.equal(errors.length, 1, JSON.stringify(r.lines));
      assert.match(errors[0].message, c.message);
      assert.equal(errors[0].kind, c.kind, 'only limits and overloads carry a kind');
      assert.equal(errors[0].resetAt, c.resetAt, 'only a limit whose end was said carries a reset time');
      assert.ok(!r.lines.some((l) => l.type === 'agent-result'));
    });
  }
});

test('a turn stopped at its spending ceiling reports what it used, only its own part of a resumed session', async (t) => {
  const { cwd, record } = setup(t);
  const turn = { cmd: 'agent', prompt: 'x', cwd, maxBudgetUsd: 0.2 };
  let r = await runRunner(turn, { scenario: 'over-budget', record });
  assert.equal(r.code, 1);
  assert.deepEqual(r.lines, [{
    type: 'agent-error',
    message: 'the agent reached its budget limit: Reached maximum budget ($0.2)',
    sessionId: 'sess-fake-1',
    usage: { inputTokens: 140, outputTokens: 20, cachedTokens: 40, costUsd: 0.25 },
  }]);
  r = await runRunner({ ...turn, resume: 'sess-fake-1', resumeUsage: { costUsd: 0.1 } }, { scenario: 'over-budget', record });
  assert.equal(r.lines[0].usage.costUsd, 0.15);
  assert.equal(r.lines[0].usage.inputTokens, 140);
});

test('a missing cwd or CLI is reported without running anything', async (t) => {
  const { dir, cwd, record } = setup(t);
  const gone = path.join(dir, 'nope');
  let r = await runRunner({ cmd: 'agent', prompt: 'x', cwd: gone }, { scenario: 'text', record });
  assert.equal(r.code, 1);
  assert.deepEqual(r.lines, [{ type: 'agent-error', message: `cwd ${JSON.stringify(gone)} is not an existing folder` }]);
  assert.deepEqual(readRecord(record), []);

  r = await runRunner({ cmd: 'agent', prompt: 'x', cwd }, { env: { ZUV_CLAUDE_BIN: gone } });
  assert.equal(r.code, 1);
  assert.match(r.lines[0].message, /could not start .*nope.*ENOENT.*npm install -g @anthropic-ai\/claude-code/);
});

test('flags follow the kind of turn', async (t) => {
  const always = ['-p', '--output-format=stream-json', '--verbose', '--include-partial-messages'];
  const readOnly = [
    '--permission-mode=default',
    '--setting-sources=user',
    '--allowedTools=Read,Grep,Glob',
    '--disallowedTools=Edit,Write,MultiEdit,NotebookEdit,Bash',
  ];
  const cases = [
    { name: 'implementing', req: { inheritMcp: true }, want: ['--permission-mode=default'] },
    { name: 'trust', req: { trust: true }, want: ['--permission-mode=bypassPermissions'] },
    { name: 'readOnly wins over trust', req: { readOnly: true, trust: true }, want: readOnly },
    { name: 'inheritMcp false', req: { inheritMcp: false }, want: ['--permission-mode=default', '--strict-mcp-config'] },
    {
      name: 'inheritMcp false with the run\'s .mcp.json',
      req: { inheritMcp: false, mcpRoot: '@root' },
      want: ['--permission-mode=default', '--strict-mcp-config', '--mcp-config=@root/.mcp.json'],
    },
    {
      name: 'model and resume',
      req: { model: 'claude-test-1', resume: 'sess-9' },
      want: ['--model=claude-test-1', '--resume=sess-9', '--permission-mode=default'],
    },
    { name: 'a spending ceiling', req: { maxBudgetUsd: 1.25 }, want: ['--permission-mode=default', '--max-budget-usd=1.25'] },
    { name: 'no ceiling that is no positive number', req: { maxBudgetUsd: -1 }, want: ['--permission-mode=default'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const { dir, cwd, record } = setup(t);
      writeFileSync(path.join(dir, '.mcp.json'), '{"mcpServers":{}}\n');
      const fill = (v) => (typeof v === 'string' ? v.replace('@root', dir) : v);
      const req = Object.fromEntries(Object.entries(c.req).map(([k, v]) => [k, fill(v)]));
      const r = await runRunner({ cmd: 'agent', prompt: 'x', cwd, ...req }, { scenario: 'text', record });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(readRecord(record)[0].argv, [...always, ...c.want.map(fill)]);
    });
  }
});

test('reviewer turns: the runner records the verdict from the answer, and keeps one that is already valid', async (t) => {
  const answer = 'All good.\n```json\n{"pass": false, "feedback": "the test for empty input is missing"}\n```';
  await t.test('written from the answer', async (t) => {
    const { cwd, record } = setup(t);
    const prompt = `Review it. Then write ${path.join(cwd, '.zuv', 'verdict.json')} with EXACTLY:\n{...}`;
    const r = await runRunner({ cmd: 'agent', prompt, cwd, readOnly: true, label: 'a:review' }, { scenario: 'answer', answer, record });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.lines.at(-1).type, 'agent-result');
    const verdict = JSON.parse(readFileSync(path.join(cwd, '.zuv', 'verdict.json'), 'utf8'));
    assert.deepEqual(verdict, { pass: false, feedback: 'the test for empty input is missing' });
    const sent = readRecord(record)[0].stdin;
    assert.ok(sent.startsWith(prompt));
    assert.match(sent, /read-only[\s\S]*end your reply with the verdict as one JSON object/);
  });
  await t.test('a valid verdict already there stays', async (t) => {
    const { cwd, record } = setup(t);
    mkdirSync(path.join(cwd, '.zuv'));
    writeFileSync(path.join(cwd, '.zuv', 'verdict.json'), '{"Pass": true, "Feedback": "fine"}');
    const r = await runRunner({ cmd: 'agent', prompt: 'x', cwd, readOnly: true }, { scenario: 'answer', answer, record });
    assert.equal(r.code, 0);
    assert.equal(readFileSync(path.join(cwd, '.zuv', 'verdict.json'), 'utf8'), '{"Pass": true, "Feedback": "fine"}');
  });
  await t.test('no verdict in the answer: no file, the gate decides', async (t) => {
    const { cwd, record } = setup(t);
    const r = await runRunner(
      { cmd: 'agent', prompt: 'x', cwd, readOnly: true },
      { scenario: 'answer', answer: 'I think it passes: {"pass": "yes"}', record },
    );
    assert.equal(r.code, 0);
    assert.equal(existsSync(path.join(cwd, '.zuv', 'verdict.json')), false);
  });
});

test('API retries show in the stream, and the result carries usage figures', async (t) => {
  const { cwd, record } = setup(t);
  const r = await runRunner({ cmd: 'agent', prompt: 'x', cwd, stream: 'chunk' }, { scenario: 'retry', record });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(r.lines, [
    { type: 'agent-output', chunk: '\n[API retry 1/10 after 1 s: overloaded]\n' },
    { type: 'agent-output', chunk: 'Hi' },
    { type: 'agent-result', text: 'Hi', sessionId: 'sess-fake-1', usage: { inputTokens: 7, outputTokens: 2, cachedTokens: 4, costUsd: 0.5 }, sessionUsage: { costUsd: 0.5 } },
  ]);
  assert.match(r.stderr, /agent-runner: API retry 1\/10 after 1 s: overloaded/);
});

test('a model id with a back-end prefix picks that back-end and loses the prefix', async (t) => {
  const { dir, cwd, record } = setup(t);
  let r = await runRunner({ cmd: 'agent', prompt: 'x', cwd, model: 'claude:claude-test-2' }, { scenario: 'text', record });
  assert.equal(r.code, 0, r.stderr);
  assert.ok(readRecord(record)[0].argv.includes('--model=claude-test-2'));

  // Whatever ZUV_AGENT_BACKEND says, the prefix decides.
  const gone = path.join(dir, 'no-codex');
  r = await runRunner({ cmd: 'agent', prompt: 'x', cwd, model: 'codex:gpt-test' }, { env: { ZUV_CODEX_BIN: gone, ZUV_AGENT_BACKEND: 'claude' } });
  assert.equal(r.code, 1);
  assert.match(r.lines[0].message, /could not start .*no-codex.*npm install -g @openai\/codex or set ZUV_CODEX_BIN/);
  r = await runRunner({ cmd: 'title', message: 'hi', model: 'gemini:' }, { env: { ZUV_GEMINI_BIN: gone } });
  assert.equal(r.lines[0].type, 'title-error');
  assert.match(r.lines[0].message, /@google\/gemini-cli or set ZUV_GEMINI_BIN/);
});

test('refused tool calls show in the stream, and an implementing turn whose every file change was refused fails', async (t) => {
  const run = async (t, req, deny) => {
    const { cwd, record } = setup(t);
    const r = await runRunner({ cmd: 'agent', prompt: 'x', cwd, stream: 'chunk', ...req }, { scenario: 'denied', record, env: { FAKE_CLAUDE_DENY: deny } });
    const notes = r.lines.filter((l) => l.type === 'agent-output' && !l.activity).map((l) => l.chunk).join('');
    const activity = r.lines.filter((l) => l.activity).map((l) => [l.activity, l.chunk]);
    return { r, cwd, notes, activity };
  };
  await t.test('one of two refused: a note, and the turn stands', async (t) => {
    const { r, cwd, notes, activity } = await run(t, {}, 'a.txt');
    assert.equal(r.code, 0, r.stderr);
    // Every call is shown as it is made, refused or not.
    assert.deepEqual(activity, [
      ['writing a.txt', '\n[writing a.txt]\n'],
      ['editing b.txt', '\n[editing b.txt]\n'],
      ['running make test', '\n[running make test]\n'],
    ]);
    assert.equal(r.lines.at(-1).type, 'agent-result');
    assert.ok(notes.includes(`[claude: permission denied: Write ${path.join(cwd, 'a.txt')}]`), notes);
    assert.ok(notes.includes('[claude: permission denied: Bash make test]'), notes);
    assert.ok(!notes.includes('b.txt'), notes);
  });
  await t.test('all refused: one agent error that names them', async (t) => {
    const { r, cwd, notes } = await run(t, {}, 'a.txt,b.txt');
    assert.equal(r.code, 1);
    const errors = r.lines.filter((l) => l.type === 'agent-error');
    assert.deepEqual(errors.map((e) => e.message), [
      `every file change the agent tried failed (2 of 2): claude: permission denied: Write ${path.join(cwd, 'a.txt')}; ` +
        `claude: permission denied: Edit ${path.join(cwd, 'b.txt')}`,
    ]);
    assert.ok(!r.lines.some((l) => l.type === 'agent-result'));
    assert.equal(errors[0].sessionId, 'sess-fake-1', 'the agent can be told to try again in its session');
    assert.ok(notes.includes('b.txt'), 'the notes come before the error');
  });
  await t.test('a reviewer is expected to be refused: logged, not an error', async (t) => {
    const { r } = await run(t, { readOnly: true, stream: undefined }, 'a.txt,b.txt');
    assert.equal(r.code, 0, r.stderr);
    assert.deepEqual(r.lines.map((l) => l.type), ['agent-result'], 'no activity from a turn that is not streamed');
    assert.match(r.stderr, /agent-runner: claude: permission denied: Edit /);
  });
});

test('a resumed turn counts only what it added to the session figures the CLI sums up', async (t) => {
  const { cwd, record } = setup(t);
  const req = { cmd: 'agent', prompt: 'the check failed', cwd, resume: 'sess-fake-1', resumeUsage: { costUsd: 0.125 } };
  const r = await runRunner(req, { scenario: 'retry', record });
  assert.equal(r.code, 0, r.stderr);
  assert.ok(readRecord(record)[0].argv.includes('--resume=sess-fake-1'));
  assert.deepEqual(r.lines.at(-1), {
    type: 'agent-result', text: 'Hi', sessionId: 'sess-fake-1',
    usage: { inputTokens: 7, outputTokens: 2, cachedTokens: 4, costUsd: 0.375 },
    sessionUsage: { costUsd: 0.5 },
  });
  // Without a resumed session the figures before it mean nothing.
  const cold = await runRunner({ ...req, resume: undefined }, { scenario: 'retry', record });
  assert.equal(cold.lines.at(-1).usage.costUsd, 0.5);
});
