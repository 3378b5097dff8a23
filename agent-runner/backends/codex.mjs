// Back-end for the Codex CLI.
//
// One turn is one `codex exec --json` process: the prompt goes to its
// standard input ("-"), and its standard output is JSON lines of thread,
// turn and item events. It streams no text deltas, so each finished agent
// message is handed on whole; the last one is the answer.
import { changeTally, jsonLine, howItEnded, startFailure, tail, usage, runCliTurn } from '../lib/cli.mjs';
import { AgentError } from '../lib/errors.mjs';
import { authPattern, errorText, failureReader, limitPattern } from '../lib/failures.mjs';
import { changeNote, shownCommand, oneLine } from '../lib/activity.mjs';

export const name = 'codex';

export function binary(env = process.env) {
  return env.ZUV_CODEX_BIN || 'codex';
}

const SANDBOX = { 'read-only': 'read-only', default: 'workspace-write' };

// The command-line arguments of one turn. Approvals are turned off through
// the configuration key: this version takes `-a` only before `exec` and then
// still asks for approvals inside exec, where nobody can answer them.
// A turn the worker already confines to its folder (`sandboxed`) runs
// without Codex's own sandbox, which cannot start inside another one (it
// needs to write outside the worktree) and would block every command.
export function buildArgs(turn) {
  const args = ['exec', '--json', '--skip-git-repo-check', '--color=never', '-C', turn.cwd, '-c', 'approval_policy="never"'];
  if (turn.access === 'trust' || turn.sandboxed) args.push('--dangerously-bypass-approvals-and-sandbox');
  else args.push('-s', SANDBOX[turn.access] ?? SANDBOX.default);
  if (turn.model) args.push('-m', turn.model);
  // Codex keeps MCP servers in its own config.toml; the run's .mcp.json is in
  // another format and is not handed on.
  if (turn.inheritMcp === false) args.push('-c', 'mcp_servers={}');
  if (turn.resume) args.push('resume', turn.resume);
  args.push('-');
  return args;
}

// The agent error for a failed turn's message.
export const failure = failureReader({
  cli: 'Codex',
  limits: 'rate limit, usage limit or overload',
  limit: limitPattern(String.raw`usage[ _]limit|too many requests|\b529\b`),
  auth: authPattern(String.raw`unauthori[sz]ed|invalid[ _]api[ _]key|incorrect api key|not logged in|no api key|login required|authentication`),
  loginHint: 'run `codex login`, or set OPENAI_API_KEY (CODEX_API_KEY for codex exec)',
});

// "codex: file change add /w/a.txt, update /w/b.txt: failed" for a
// file_change item that did not complete. The item says which files, not why; the CLI's standard error
// does.
export function changeFailure(item) {
  const changes = Array.isArray(item.changes) ? item.changes : [];
  const files = changes
    .filter((c) => typeof c?.path === 'string')
    .map((c) => (typeof c.kind === 'string' ? `${c.kind} ${c.path}` : c.path));
  const status = typeof item.status === 'string' && item.status ? item.status : 'failed';
  return `codex: file change ${files.length ? `${files.join(', ')}: ` : ''}${status}`;
}

// What the CLI says for a thread id it has no record of.
export const resumeRefused = /no rollout found for thread id|thread\/resume failed/i;

// The activity note of a command or file change item, once per item.
function itemNote(item, cwd) {
  if (item.type === 'command_execution' && item.command) return oneLine(`running ${shownCommand(item.command)}`);
  if (item.type === 'file_change') return changeNote(item.changes, cwd);
  return null;
}

export function streamReader(onText, onNote, turn = {}) {
  const changes = changeTally(onNote);
  const noted = new Set();
  const activity = (item) => {
    if (!turn.onActivity) return;
    const key = typeof item.id === 'string' && item.id ? item.id : null;
    if (key && noted.has(key)) return;
    const note = itemNote(item, turn.cwd);
    if (!note) return;
    if (key) noted.add(key);
    turn.onActivity(note);
  };
  let threadId = '';
  let answer = '';
  let usageSeen = null;
  let completed = false;
  let failed = null;
  let lastError = '';

  function feed(line) {
    const msg = jsonLine(line);
    if (!msg) return;
    switch (msg.type) {
      case 'thread.started':
        if (typeof msg.thread_id === 'string') threadId = msg.thread_id;
        return;
      case 'item.started':
        activity(msg.item ?? {});
        return;
      case 'item.completed': {
        const item = msg.item ?? {};
        activity(item);
        if (item.type === 'agent_message' && typeof item.text === 'string') {
          if (answer !== '' && item.text !== '') onText?.('\n\n');
          if (item.text !== '') onText?.(item.text);
          answer = item.text;
        } else if (item.type === 'file_change') {
          changes.tried();
          if (item.status !== 'completed') changes.failed(changeFailure(item));
        } else if (item.type === 'error' && typeof item.message === 'string') {
          onNote?.(`codex: ${item.message}`); // warnings and fallbacks, not fatal
        }
        return;
      }
      case 'error':
        // Reconnects and retries: shown, and kept in case the turn fails.
        lastError = errorText(msg) || errorText(msg.error);
        if (lastError) onNote?.(`codex: ${lastError}`);
        return;
      case 'turn.completed': {
        completed = true;
        const u = msg.usage ?? {};
        usageSeen = usage({ input: u.input_tokens, output: u.output_tokens, cached: u.cached_input_tokens });
        return;
      }
      case 'turn.failed':
        failed = errorText(msg.error) || lastError || 'the turn failed';
        return;
      default:
    }
  }

  function outcome(exit, bin) {
    if (exit.spawnError) throw startFailure(exit.spawnError, bin, { pkg: '@openai/codex', envVar: 'ZUV_CODEX_BIN' });
    if (failed !== null) throw failure(failed);
    const errTail = tail(exit.stderrTail);
    if (!completed) {
      const why = lastError || errTail;
      throw new AgentError(`codex ${howItEnded(exit)} before the turn completed${why ? `: ${why}` : ''}`);
    }
    if (exit.signal || exit.code !== 0) {
      throw new AgentError(`codex ${howItEnded(exit)} after the turn completed${errTail ? `: ${errTail}` : ''}`);
    }
    // The token counts are the thread's so far; a resumed turn's own are
    // the rise.
    return { text: answer, sessionId: threadId, usage: usageSeen, sessionUsage: usageSeen, changes: changes.summary() };
  }

  return { feed, outcome, session: () => threadId };
}

export function runTurn(turn) {
  return runCliTurn({ binary, buildArgs, streamReader, resumeRefused }, turn);
}
