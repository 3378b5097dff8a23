// Small pieces every back-end uses to read its CLI.
import { AgentError, RESUME_REFUSED } from './errors.mjs';
import { runInGroup } from './group.mjs';

// The JSON object on one output line; null for anything else.
export function jsonLine(line) {
  const t = line.trim();
  if (!t.startsWith('{')) return null;
  try {
    const v = JSON.parse(t);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// The end of a text, at most `max` characters of it.
export function tail(s, max = 1000) {
  const t = (s ?? '').trim();
  return t.length > max ? `…${t.slice(-max)}` : t;
}

const count = (v) => (Number.isFinite(v) && v >= 0 ? v : undefined);

// The "usage" object of an agent-result: input tokens (cached ones
// included), output tokens, the cached part of the input, and the cost in
// US dollars. Keys whose figure the CLI did not give are left out; null when
// it gave none.
export function usage({ input, output, cached, cost }) {
  const u = {};
  if (count(input) !== undefined) u.inputTokens = input;
  if (count(output) !== undefined) u.outputTokens = output;
  if (count(cached) !== undefined) u.cachedTokens = cached;
  if (count(cost) !== undefined) u.costUsd = cost;
  return Object.keys(u).length ? u : null;
}

// The file changes of one turn as its CLI reports them. A change that failed
// is a note as soon as it is seen, so that a person watching the turn learns
// of it; the tally goes with the turn's result, for the caller to judge a
// turn in which nothing could be written. Only the first few failures are
// kept word for word.
const KEPT_FAILURES = 5;

export function changeTally(onNote) {
  let tried = 0;
  let failed = 0;
  const failures = [];
  return {
    // `n` changes the agent asked for, whatever came of them.
    tried(n = 1) {
      tried += n;
    },
    // `what` says which change failed and how: "add /w/a.txt: failed".
    failed(what) {
      failed++;
      if (failures.length < KEPT_FAILURES) failures.push(what);
      onNote?.(what);
    },
    // { tried, failed, failures } for the result; null when the turn tried
    // no change. A failure whose attempt the CLI did not show counts as one.
    summary() {
      if (tried === 0 && failed === 0) return null;
      return { tried: Math.max(tried, failed), failed, failures: [...failures] };
    },
  };
}

// The error for a CLI that could not be started.
export function startFailure(spawnError, bin, { pkg, envVar }) {
  const hint = spawnError.code === 'ENOENT' ? ` — install it with npm install -g ${pkg} or set ${envVar}` : '';
  return new AgentError(`could not start ${bin}: ${spawnError.message}${hint}`);
}

// "exited with status 3" or "was ended by SIGKILL".
export function howItEnded({ code, signal }) {
  return signal ? `was ended by ${signal}` : `exited with status ${code}`;
}

// The error for a session the CLI would not resume: its first line is
// enough, the rest is the CLI's stack.
export function refusedResume(id, message) {
  const said = String(message ?? '').split('\n')[0].trim();
  return new AgentError(`the CLI could not resume session ${id}: ${said}`, { kind: RESUME_REFUSED });
}

// One turn of a back-end's CLI: its program run in a process group of its
// own with the prompt on stdin, each output line fed to the back-end's
// reader, which then says how the turn ended. Resolves with { text,
// sessionId, usage, sessionUsage, changes }; rejects with an AgentError
// that carries the session id when the CLI gave one, so that a failed turn
// can be resumed. A back-end's `resumeRefused` pattern tells a session the
// CLI does not know from other failures.
export async function runCliTurn({ binary, buildArgs, streamReader, resumeRefused }, turn) {
  const bin = binary();
  const reader = streamReader(turn.onText, turn.onNote, turn);
  const exit = await runInGroup(bin, buildArgs(turn), {
    cwd: turn.cwd,
    input: turn.prompt,
    env: process.env,
    onLine: reader.feed,
  });
  try {
    return reader.outcome(exit, bin);
  } catch (e) {
    if (e?.name !== 'AgentError') throw e;
    if (turn.resume && resumeRefused?.test(e.message)) throw refusedResume(turn.resume, e.message);
    const sid = reader.session?.();
    if (sid) e.sessionId = sid;
    throw e;
  }
}
