// Process hygiene: stopping the runner ends the CLI's whole process group,
// and nothing the CLI started outlives the runner.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { isRunning, readRecord, startRunner, tempDir, until } from './helpers.mjs';

function setup(t) {
  const dir = tempDir(t);
  const cwd = path.join(dir, 'work');
  mkdirSync(cwd);
  return { cwd, record: path.join(dir, 'calls.ndjson') };
}

// Starts a turn of `scenario` and waits until the fake runs, its grandchild
// sleeper started and the first text arrived.
async function startHanging(t, scenario) {
  const { cwd, record } = setup(t);
  const run = startRunner({ cmd: 'agent', prompt: 'x', cwd, stream: 'chunk' }, { scenario, record });
  const call = await until(() => readRecord(record)[0], 10000, 'the fake CLI');
  await until(() => run.lines.length > 0, 10000, 'the first chunk');
  // The sleeper is a shell running sleep; both are in the fake's group.
  t.after(() => {
    for (const pid of [call.pid, call.grandchild]) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // already gone, as it should be
      }
    }
  });
  assert.ok(isRunning(call.pid) && isRunning(call.grandchild));
  return { run, call };
}

for (const [sig, code] of [['SIGTERM', 143], ['SIGINT', 130]]) {
  test(`${sig} ends the CLI's whole process group and the runner exits ${code}`, async (t) => {
    const { run, call } = await startHanging(t, 'hang');
    run.child.kill(sig);
    const r = await run.done;
    assert.equal(r.code, code);
    assert.deepEqual(r.lines.filter((l) => l.type === 'agent-error'), [
      { type: 'agent-error', message: `agent-runner stopped by ${sig}` },
    ]);
    assert.equal(isRunning(call.pid), false, 'the CLI is gone');
    await until(() => !isRunning(call.grandchild), 3000, 'the grandchild to be reaped');
  });
}

test('processes that ignore SIGTERM are killed after the grace period', async (t) => {
  const { run, call } = await startHanging(t, 'stubborn');
  const start = Date.now();
  run.child.kill('SIGTERM');
  const r = await run.done;
  assert.equal(r.code, 143);
  assert.ok(Date.now() - start >= 1500, 'the grace period was given');
  await until(() => !isRunning(call.pid) && !isRunning(call.grandchild), 3000, 'the group to be reaped');
});

test('a runner killed outright still takes the CLI group with it', async (t) => {
  const { run, call } = await startHanging(t, 'hang');
  run.child.kill('SIGKILL');
  await run.done;
  await until(() => !isRunning(call.pid) && !isRunning(call.grandchild), 5000, 'the group to end');
});

test('a reader that goes away ends the turn quietly', async (t) => {
  const { run, call } = await startHanging(t, 'hang');
  run.child.stdout.destroy();
  const r = await run.done;
  assert.notEqual(r.code, 0);
  assert.doesNotMatch(r.stderr, /Error: write EPIPE|Unhandled/);
  await until(() => !isRunning(call.pid) && !isRunning(call.grandchild), 5000, 'the group to end');
});
