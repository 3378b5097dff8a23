// Back-end for the Gemini CLI.
//
// One turn is one headless `gemini -p` process in stream-json mode: the
// prompt goes to its standard input (the empty -p prompt is appended to it),
// and its standard output is JSON lines: init, message deltas, tool use and
// results, errors and a final result with token counts. Its exit codes are
// not a reliable account of what happened, so the turn is judged by the
// result line and standard error.
import { jsonLine, howItEnded, startFailure, tail, usage, runCliTurn } from '../lib/cli.mjs';
import { AgentError } from '../lib/errors.mjs';
import { authPattern, errorText, failureReader, limitPattern } from '../lib/failures.mjs';
import { geminiTools, workerTools } from '../lib/tools.mjs';
import { toolNote } from '../lib/activity.mjs';

export const name = 'gemini';

export function binary(env = process.env) {
  return env.ZUV_GEMINI_BIN || 'gemini';
}

// The Gemini tools that the worker's permissions file in `cwd` allows; []
// when there is no such file or it cannot be read.
export function allowedTools(cwd) {
  return geminiTools(workerTools(cwd));
}

export const NO_MCP_SERVER = 'zuv-no-mcp-server';

// The command-line arguments of one turn. Read-only turns run in plan mode,
// which refuses writes outside the CLI's own plans folder whatever the
// user's settings allow; implementing turns run in the default mode with the
// permissions file's tools allowed (the others, needing a confirmation that
// nobody can give, are not offered); trusting turns in yolo mode.
export function buildArgs(turn) {
  const args = ['-p', '', '--output-format', 'stream-json', '--skip-trust'];
  if (turn.access === 'read-only') args.push('--approval-mode', 'plan');
  else if (turn.access === 'trust') args.push('--approval-mode', 'yolo');
  else {
    args.push('--approval-mode', 'default');
    const tools = allowedTools(turn.cwd);
    if (tools.length) args.push('--allowed-tools', tools.join(','));
  }
  if (turn.model) args.push('--model', turn.model);
  if (turn.resume) args.push('--resume', turn.resume);
  // Only a server of a name nobody uses is allowed, so none of the user's
  // servers starts (the CLI refuses an empty name).
  if (turn.inheritMcp === false) args.push('--allowed-mcp-server-names', NO_MCP_SERVER);
  return args;
}

const LIMIT = limitPattern('RESOURCE_EXHAUSTED|UNAVAILABLE');
const AUTH = authPattern(String.raw`\b403\b|UNAUTHENTICATED|PERMISSION_DENIED|API key not valid|auth method|GEMINI_API_KEY|authenticat`);

// The agent error for a failed turn's message.
export const failure = failureReader({
  cli: 'Gemini',
  limits: 'rate limit, quota or overload',
  limit: LIMIT,
  auth: AUTH,
  loginHint: 'log in once by running `gemini`, or set GEMINI_API_KEY',
});

// What the CLI says for a --resume id it has no session for in this folder
// and home.
export const resumeRefused = /Error resuming session/i;

export function streamReader(onText, onNote, turn = {}) {
  let sessionId = '';
  let answer = '';
  let result = null;
  let lastError = '';

  function feed(line) {
    const msg = jsonLine(line);
    if (!msg) return;
    if (typeof msg.session_id === 'string' && msg.session_id) sessionId = msg.session_id;
    switch (msg.type) {
      case 'message':
        if (msg.role !== 'assistant' || typeof msg.content !== 'string') return;
        if (msg.delta === true) answer += msg.content;
        else answer = msg.content;
        if (msg.content !== '') onText?.(msg.content);
        return;
      case 'error': {
        const text = errorText(msg) || errorText(msg.error);
        if (!text) return;
        if (msg.severity !== 'warning') lastError = text;
        onNote?.(`gemini: ${text}`);
        return;
      }
      case 'tool_use': {
        const note = turn.onActivity ? toolNote(msg.tool_name, msg.parameters, turn.cwd) : null;
        if (note) turn.onActivity(note);
        return;
      }
      case 'result':
        result = msg;
        return;
      default:
    }
  }

  function outcome(exit, bin) {
    if (exit.spawnError) throw startFailure(exit.spawnError, bin, { pkg: '@google/gemini-cli', envVar: 'ZUV_GEMINI_BIN' });
    const errTail = tail(exit.stderrTail);
    if (!result) {
      // Failures before the turn starts (no login, a bad flag) come on
      // standard error only.
      const why = lastError || errTail;
      if (why && (AUTH.test(why) || LIMIT.test(why))) throw failure(why);
      throw new AgentError(`gemini ${howItEnded(exit)} without a result${why ? `: ${why}` : ''}`);
    }
    if (result.status !== 'success') {
      throw failure(errorText(result.error) || lastError || errTail || `status ${result.status}`);
    }
    if (exit.signal) throw new AgentError(`gemini ${howItEnded(exit)} after its result`);
    const s = result.stats ?? {};
    return {
      text: answer,
      sessionId,
      usage: usage({ input: s.input_tokens, output: s.output_tokens, cached: s.cached }),
    };
  }

  return { feed, outcome, session: () => sessionId };
}

export function runTurn(turn) {
  return runCliTurn({ binary, buildArgs, streamReader, resumeRefused }, turn);
}
