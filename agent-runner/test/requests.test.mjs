// Planning, chat, title and malformed requests.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { cleanTitle } from '../lib/commands.mjs';
import { findVerdict } from '../lib/extract.mjs';
import { readPlan } from '../lib/plan.mjs';
import { readRecord, runRunner, tempDir } from './helpers.mjs';

const DAG = [
  { id: 'api', title: 'API', prompt: 'Build the API.', dependsOn: [], verify: { command: 'npm test', timeoutMs: 60000 } },
  { id: 'ui-2', title: 'UI', prompt: 'Build the UI.', dependsOn: ['api'], verify: { reviewer: 'UI works' } },
];

test('planner answers: the node array is found and checked', async (t) => {
  const json = JSON.stringify(DAG, null, 2);
  const ok = [
    ['fenced', `Here is the plan.\n\n\`\`\`json\n${json}\n\`\`\`\nGood luck.`],
    ['bare, after prose with brackets', `I read [the docs] and src/. Plan: ${JSON.stringify(DAG)} — done.`],
    ['wrapped in {"nodes": …}', `\`\`\`\n${JSON.stringify({ nodes: DAG })}\n\`\`\``],
    ['last of two fenced blocks', `\`\`\`json\n[{"id":"draft","prompt":"x"}]\n\`\`\`\nBetter:\n\`\`\`json\n${json}\n\`\`\``],
  ];
  for (const [name, answer] of ok) {
    await t.test(name, () => assert.deepEqual(readPlan(answer), { dag: DAG }));
  }
  const bad = [
    ['no JSON at all', 'I could not plan this.', /without a JSON array of nodes/],
    ['array of strings', '```json\n["a", "b"]\n```', /without a JSON array of nodes/],
    ['bad id', '[{"id": "Build_API", "prompt": "x"}]', /planned node 1 has the id "Build_API" — ids must match \^\[a-z0-9\]\[a-z0-9-\]\*\$/],
    ['duplicate id', '[{"id": "a", "prompt": "x"}, {"id": "a", "prompt": "y"}]', /"a" appears twice/],
    ['unknown dependency', '[{"id": "a", "prompt": "x", "dependsOn": ["b"]}]', /"a" depends on "b", which is not in the plan/],
    ['dependsOn not an array', '[{"id": "a", "prompt": "x", "dependsOn": "b"}]', /dependsOn that is not an array/],
    ['no prompt', '[{"id": "a", "title": "A"}]', /"a" has no prompt/],
    ['cycle', '[{"id":"a","prompt":"x","dependsOn":["b"]},{"id":"b","prompt":"y","dependsOn":["a"]}]', /cycle: a -> b -> a/],
    ['bad timeout', '[{"id":"a","prompt":"x","verify":{"command":"true","timeoutMs":-5}}]', /timeoutMs that is not a positive/],
  ];
  for (const [name, answer, message] of bad) {
    await t.test(name, () => assert.match(readPlan(answer).error ?? '', message));
  }
});

test('verdicts are found in fenced or bare answers, the last one winning', () => {
  const cases = [
    ['fenced', 'ok\n```json\n{"pass": true, "feedback": "fine"}\n```', { pass: true, feedback: 'fine' }],
    ['bare, nested braces in feedback', 'Verdict: {"pass": false, "feedback": "use {x} not [y]"}', { pass: false, feedback: 'use {x} not [y]' }],
    ['last wins', '{"pass": true} then on reflection {"pass": false, "feedback": "no"}', { pass: false, feedback: 'no' }],
    ['keys in other case', '{"Pass": true}', { pass: true, feedback: '' }],
    ['pass as a string', '{"pass": "true"}', null],
    ['none', 'no verdict here', null],
  ];
  for (const [name, answer, want] of cases) assert.deepEqual(findVerdict(answer), want, name);
});

test('plan runs read-only in the repository and replies plan-result', async (t) => {
  const dir = tempDir(t);
  const record = path.join(dir, 'calls.ndjson');
  const answer = `\`\`\`json\n${JSON.stringify(DAG)}\n\`\`\``;
  const r = await runRunner(
    { cmd: 'plan', message: 'Add dark mode', opts: { repo: dir, base: 'origin/main', inheritMcp: false } },
    { scenario: 'answer', answer, record },
  );
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(r.lines, [{ type: 'plan-result', dag: DAG }]);
  const [call] = readRecord(record);
  assert.equal(call.cwd, dir);
  assert.ok(call.argv.includes('--disallowedTools=Edit,Write,MultiEdit,NotebookEdit,Bash'));
  assert.ok(call.argv.includes('--strict-mcp-config'));
  assert.match(call.stdin, /GOAL:\nAdd dark mode\n/);
});

test('plan-error: exit 0 for an unusable answer, non-zero when the agent failed', async (t) => {
  const dir = tempDir(t);
  let r = await runRunner({ cmd: 'plan', message: 'Add dark mode', opts: { repo: dir } }, { scenario: 'answer', answer: 'Sorry, no.' });
  assert.equal(r.code, 0);
  assert.deepEqual(r.lines, [{ type: 'plan-error', message: 'the planner answered without a JSON array of nodes' }]);
  r = await runRunner({ cmd: 'plan', message: 'Add dark mode', opts: { repo: dir } }, { scenario: 'crash' });
  assert.equal(r.code, 1);
  assert.equal(r.lines.length, 1);
  assert.equal(r.lines[0].type, 'plan-error');
  assert.match(r.lines[0].message, /exited with status 3/);
});

test('chat streams chat-output and ends with chat-result; title answers title-result', async (t) => {
  const dir = tempDir(t);
  const cwd = path.join(dir, 'w');
  mkdirSync(cwd);
  const record = path.join(dir, 'calls.ndjson');
  let r = await runRunner({ cmd: 'chat', message: 'hello there', cwd, model: 'm-2', resume: 's-1' }, { scenario: 'text', record });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(r.lines, [
    { type: 'chat-output', chunk: 'Hel' },
    { type: 'chat-output', chunk: 'lo' },
    { type: 'chat-result', text: 'Hello', sessionId: 'sess-fake-1' },
  ]);
  const [call] = readRecord(record);
  assert.equal(call.stdin, 'hello there');
  assert.ok(call.argv.includes('--model=m-2') && call.argv.includes('--resume=s-1'));

  r = await runRunner({ cmd: 'title', message: 'Please add a dark mode toggle to the settings page' }, {
    scenario: 'answer',
    answer: '"Dark mode toggle in settings."\n',
  });
  assert.equal(r.code, 0);
  assert.deepEqual(r.lines, [{ type: 'title-result', title: 'Dark mode toggle in settings' }]);

  r = await runRunner({ cmd: 'chat', message: 'hi' }, { scenario: 'rate-limit' });
  assert.equal(r.code, 1);
  assert.equal(r.lines.at(-1).type, 'chat-error');
  r = await runRunner({ cmd: 'title', message: 'hi' }, { scenario: 'max-turns' });
  assert.equal(r.code, 1);
  assert.deepEqual(r.lines.map((l) => l.type), ['title-error']);
});

test('title answers are cleaned to one short line', () => {
  const cases = [
    ['Title: **Fix the login bug**', 'Fix the login bug'],
    ['\n# Dark mode\n\nBecause…', 'Dark mode'],
    ['“Quoted title.”', 'Quoted title'],
    [`${'word '.repeat(30)}`, `${'word '.repeat(16).trim()}…`],
  ];
  for (const [answer, want] of cases) assert.equal(cleanTitle(answer), want);
});

test('requests the runner cannot serve', async () => {
  const cases = [
    ['{"cmd":"dance"}\n', 'dance-error', 'unknown cmd "dance"'],
    ['{"prompt":"x"}\n', 'agent-error', 'the request has no cmd'],
    ['not json\n', 'agent-error', /^the request is not valid JSON/],
    ['\n\n', 'agent-error', 'no request on standard input'],
    ['{"cmd":"agent","prompt":"x","cwd":"."}\n', 'agent-error', /unknown agent back-end "nope" — set ZUV_AGENT_BACKEND to one of: claude/],
  ];
  for (const [input, type, message] of cases) {
    const env = input.includes('"agent"') ? { ZUV_AGENT_BACKEND: 'nope' } : {};
    const r = await runRunner(input, { env });
    assert.equal(r.code, 1, input);
    assert.equal(r.lines.length, 1, input);
    assert.equal(r.lines[0].type, type, input);
    if (typeof message === 'string') assert.equal(r.lines[0].message, message);
    else assert.match(r.lines[0].message, message);
  }
});
