// End to end: the worker runs a two-node DAG through this runner and the
// fake CLI, in a real git repository with a local bare origin.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { FAKE, RUNNER, readRecord, tempDir } from './helpers.mjs';

const repoRoot = fileURLToPath(new URL('../../', import.meta.url));
const candidates = [
  process.env.ZUV_WORKER_BIN,
  path.join(repoRoot, 'build/src/cmd/worker'),
  path.join(repoRoot, 'build-h7/src/cmd/worker'),
].filter(Boolean);
const workerBin = candidates.find((p) => existsSync(p));

// In CI (or when asked) the build under test must be named and must exist:
// a missing binary there is a fault of the set-up, not a reason to skip.
const ciValue = process.env.CI ?? '';
const required = (ciValue !== '' && ciValue !== '0' && ciValue !== 'false') || process.env.ZUV_REQUIRE_WORKER === '1';
const named = process.env.ZUV_WORKER_BIN;
const missing = !workerBin || (required && !(named && existsSync(named)))
  ? `no worker binary (looked at ${candidates.join(', ')}); build it or set ZUV_WORKER_BIN`
  : '';

// A test that needs the worker: skipped without one, failed when one is required.
function workerTest(name, options, fn) {
  if (!required) return test(name, { ...options, skip: missing || false }, fn);
  return test(name, options, async (t) => {
    assert.equal(missing, '', 'the worker binary is required here');
    await fn(t);
  });
}

const gitEnv = {
  GIT_AUTHOR_NAME: 'Test',
  GIT_AUTHOR_EMAIL: 'test@example.invalid',
  GIT_COMMITTER_NAME: 'Test',
  GIT_COMMITTER_EMAIL: 'test@example.invalid',
  GIT_CONFIG_NOSYSTEM: '1',
};
const git = (cwd, ...args) =>
  execFileSync('git', args, { cwd, env: { ...process.env, ...gitEnv }, encoding: 'utf8' }).trim();

function runWorker(args, env) {
  return new Promise((resolve) => {
    const child = spawn(workerBin, args, { env: { ...process.env, ...gitEnv, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => resolve({ code, events: out.trim().split('\n').map((l) => JSON.parse(l)), stderr: err }));
  });
}

workerTest('the worker runs a two-node DAG with a verify command and a reviewer through the runner', {
  timeout: 120000,
}, async (t) => {
  const dir = tempDir(t, 'agent-runner-e2e-');
  const origin = path.join(dir, 'origin.git');
  const repo = path.join(dir, 'shop');
  mkdirSync(repo);
  git(dir, 'init', '-q', '--bare', origin);
  git(repo, 'init', '-q', '-b', 'main');
  writeFileSync(path.join(repo, 'README.md'), '# shop\n');
  git(repo, 'add', '.');
  git(repo, 'commit', '-q', '-m', 'initial');
  git(repo, 'remote', 'add', 'origin', origin);
  git(repo, 'push', '-q', '-u', 'origin', 'main');

  const dag = {
    nodes: [
      { id: 'first', title: 'First', prompt: 'CREATE first.txt',
        verify: { command: 'test -f first.txt', reviewer: 'first.txt exists' } },
      { id: 'second', title: 'Second', prompt: 'CREATE second.txt', dependsOn: ['first'],
        verify: { command: 'test -f first.txt && test -f second.txt' } },
    ],
  };
  const dagFile = path.join(dir, 'dag.json');
  writeFileSync(dagFile, JSON.stringify(dag));
  const record = path.join(dir, 'calls.ndjson');

  const r = await runWorker(['run', '--dag', dagFile, '--no-pr', '--repo', repo], {
    ZUV_NODE: process.execPath,
    ZUV_AGENT_RUNNER: RUNNER,
    ZUV_CLAUDE_BIN: FAKE,
    FAKE_CLAUDE_SCENARIO: 'auto',
    FAKE_CLAUDE_RECORD: record,
    // The fake CLI records its calls outside the worktree it is confined to.
    ZUV_SANDBOX_ALLOW: dir,
  });
  assert.equal(r.code, 0, r.stderr);

  const results = Object.fromEntries(r.events.filter((e) => e.type === 'node-result').map((e) => [e.nodeId, e.status]));
  assert.deepEqual(results, { first: 'done', second: 'done' }, r.stderr);

  // Every chunk of the main agent, in order, and nothing of the sub-agent.
  for (const id of ['first', 'second']) {
    const chunks = r.events.filter((e) => e.type === 'node-output' && e.nodeId === id).map((e) => e.chunk);
    assert.deepEqual(chunks, ['Creating ', `${id}.txt.`]);
  }

  const calls = readRecord(record);
  const reviews = calls.filter((c) => c.argv.some((a) => a.startsWith('--disallowedTools=')));
  assert.equal(reviews.length, 1, 'one reviewer turn, for the node with a reviewer');
  const review = reviews[0].argv;
  assert.ok(review.includes('--disallowedTools=Edit,Write,MultiEdit,NotebookEdit,Bash'));
  assert.ok(review.includes('--allowedTools=Read,Grep,Glob'));
  assert.ok(review.includes('--setting-sources=user'));
  assert.ok(!review.some((a) => a.includes('bypassPermissions')));
  assert.match(reviews[0].stdin, /first\.txt exists/);
  assert.equal(calls.length, 3, 'two implementing turns and one review');

  // The work reached the origin: the second branch carries both files.
  const files = git(origin, 'ls-tree', '--name-only', 'brelvin/second').split('\n');
  assert.ok(files.includes('first.txt') && files.includes('second.txt'), files.join(' '));
});

workerTest('bridge mode passes chat and plan requests to the runner and its replies back', {
  timeout: 60000,
}, async (t) => {
  const dir = tempDir(t, 'agent-runner-bridge-');
  const bridge = (request, env) =>
    new Promise((resolve) => {
      const child = spawn(workerBin, [], {
        cwd: dir,
        env: { ...process.env, ZUV_NODE: process.execPath, ZUV_AGENT_RUNNER: RUNNER, ZUV_CLAUDE_BIN: FAKE, ...env },
        stdio: ['pipe', 'pipe', 'ignore'],
      });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      child.stdin.end(JSON.stringify(request) + '\n');
      child.on('close', (code) => resolve({ code, lines: out.trim().split('\n').map((l) => JSON.parse(l)) }));
    });

  let r = await bridge({ cmd: 'chat', message: 'hi' }, { FAKE_CLAUDE_SCENARIO: 'text' });
  assert.equal(r.code, 0);
  assert.deepEqual(r.lines, [
    { type: 'chat-output', chunk: 'Hel' },
    { type: 'chat-output', chunk: 'lo' },
    { type: 'chat-result', text: 'Hello', sessionId: 'sess-fake-1' },
  ]);

  const dag = [{ id: 'only', title: 'Only', prompt: 'Do it.', dependsOn: [] }];
  r = await bridge(
    { cmd: 'plan', message: 'Do it', opts: { repo: dir } },
    { FAKE_CLAUDE_SCENARIO: 'answer', FAKE_CLAUDE_ANSWER: `\`\`\`json\n${JSON.stringify(dag)}\n\`\`\`` },
  );
  assert.equal(r.code, 0);
  assert.deepEqual(r.lines, [{ type: 'plan-result', dag }]);
});
