import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const RUNNER = fileURLToPath(new URL('../index.mjs', import.meta.url));
export const FAKE = fileURLToPath(new URL('./fixtures/fake-claude.mjs', import.meta.url));

// A fresh folder, removed when the test `t` ends.
export function tempDir(t, prefix = 'agent-runner-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts the runner with `request` against the fake CLI. `record` is the
// file the fake appends its calls to.
export function startRunner(request, { scenario, answer, record, env = {}, cwd } = {}) {
  const child = spawn(process.execPath, [RUNNER], {
    cwd,
    stdio: ['pipe', 'pipe', 'pipe'],
    env: {
      ...process.env,
      ZUV_CLAUDE_BIN: FAKE,
      FAKE_CLAUDE_SCENARIO: scenario ?? '',
      FAKE_CLAUDE_ANSWER: answer ?? '',
      FAKE_CLAUDE_RECORD: record ?? '',
      ...env,
    },
  });
  const lines = [];
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    stdout += d;
    let nl;
    while ((nl = stdout.indexOf('\n')) >= 0) {
      lines.push(JSON.parse(stdout.slice(0, nl)));
      stdout = stdout.slice(nl + 1);
    }
  });
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => (stderr += d));
  child.stdin.end(typeof request === 'string' ? request : JSON.stringify(request) + '\n');
  const done = new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ code, signal, lines, stderr, rest: stdout }));
  });
  return { child, lines, done };
}

export function runRunner(request, opts) {
  return startRunner(request, opts).done;
}

export function readRecord(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Waits until `check()` is truthy, polling; throws after `ms`.
export async function until(check, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Whether a process is still running (a zombie waiting to be reaped counts
// as gone).
export function isRunning(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return true;
  }
}
