// Back-end for the Claude Code CLI.
//
// One turn is one `claude -p` process in stream-json mode: the prompt goes
// to its standard input, and its standard output is read line by line. Text
// deltas of the main agent are handed on as they come; the final "result"
// line gives the answer and the session id.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { changeTally, jsonLine, howItEnded, startFailure, tail, usage, runCliTurn } from '../lib/cli.mjs';
import { AgentError, rateLimited, resetTimeIn, spentOn } from '../lib/errors.mjs';
import { FILE_TOOLS, READ_TOOLS, WRITE_TOOLS } from '../lib/tools.mjs';
import { toolNote } from '../lib/activity.mjs';

export const name = 'claude';

export function binary(env = process.env) {
  return env.ZUV_CLAUDE_BIN || 'claude';
}

// The command-line arguments of one turn. `turn.access` is "default" (the
// permission rules of the local settings in cwd apply), "trust" (no
// permission checks) or "read-only" (read tools only, no local or project
// settings).
export function buildArgs(turn) {
  const args = ['-p', '--output-format=stream-json', '--verbose', '--include-partial-messages'];
  if (turn.model) args.push(`--model=${turn.model}`);
  if (turn.resume) args.push(`--resume=${turn.resume}`);
  switch (turn.access) {
    case 'read-only':
      args.push(
        '--permission-mode=default',
        '--setting-sources=user',
        `--allowedTools=${READ_TOOLS.join(',')}`,
        `--disallowedTools=${WRITE_TOOLS.join(',')}`,
      );
      break;
    case 'trust':
      args.push('--permission-mode=bypassPermissions');
      break;
    default:
      args.push('--permission-mode=default');
  }
  if (turn.inheritMcp === false) {
    // Only the servers of the run: the repository's own .mcp.json, if any.
    args.push('--strict-mcp-config');
    const runConfig = turn.mcpRoot ? path.join(turn.mcpRoot, '.mcp.json') : '';
    if (runConfig && existsSync(runConfig)) args.push(`--mcp-config=${runConfig}`);
  }
  // What is left of the worker's budget: the CLI stops the turn there.
  if (turn.maxBudgetUsd !== undefined) args.push(`--max-budget-usd=${turn.maxBudgetUsd}`);
  return args;
}

const LIMIT_WORDS = /rate[ _-]?limit|overloaded|usage limit|session limit|hit your limit|\b429\b|\b529\b/i;

// Whether a result text is the CLI's report of a rate limit or an overload
// rather than an answer. Only texts that read as an error report count, so
// an answer that merely talks about rate limits is not mistaken for one.
export function isLimitReport(text) {
  if (typeof text !== 'string') return false;
  const t = text.trim();
  if (/rate_limit_error|overloaded_error/.test(t)) return true;
  if (/^(API Error|Error)\b/i.test(t) && LIMIT_WORDS.test(t)) return true;
  if (/^Claude AI usage limit reached/i.test(t)) return true;
  if (/^You've hit your ([\w-]+ )?limit/i.test(t)) return true;
  return t.length <= 200 && /^(rate[ _-]?limit|overloaded|429|529)\b/i.test(t);
}

const SUBTYPES = {
  error_max_turns: 'the agent reached its turn limit',
  error_during_execution: 'the agent failed during execution',
  error_max_budget_usd: 'the agent reached its budget limit',
  error_max_structured_output_retries: 'the agent could not produce the requested output',
};

const LOGIN_HINT = 'log in once by running `claude` and following its login, or set ANTHROPIC_API_KEY';

function describeError(obj) {
  if (!obj || typeof obj !== 'object') return String(obj ?? '');
  const e = obj.error ?? obj;
  if (typeof e === 'string') return e;
  const msg = e.message ?? e.error?.message;
  const kind = e.type ?? e.error?.type;
  if (kind && msg) return `${kind}: ${msg}`;
  return msg ?? kind ?? JSON.stringify(obj);
}

function contentText(message) {
  const content = message?.content;
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((c) => (c?.type === 'text' && typeof c.text === 'string' ? c.text : '')).join('');
}

// Why the API was retried, in a few words.
function retryReason(status, error) {
  if (status === 529 || error === 'overloaded') return 'overloaded';
  if (status === 429 || error === 'rate_limit') return 'rate limited';
  if (status == null && (error == null || error === 'unknown')) return 'no answer from the API';
  const what = typeof error === 'string' && error !== 'unknown' ? error.replace(/_/g, ' ') : 'error';
  return status == null ? what : `${what} (HTTP ${status})`;
}

// "API retry 3/10 after 8 s: overloaded" for a system/api_retry line.
export function retryNote(msg) {
  const secs = Number.isFinite(msg.retry_delay_ms) ? Math.max(0, Math.round(msg.retry_delay_ms / 1000)) : null;
  const count = `${msg.attempt ?? '?'}/${msg.max_retries ?? '?'}`;
  return `API retry ${count}${secs === null ? '' : ` after ${secs} s`}: ${retryReason(msg.error_status, msg.error)}`;
}

// The usage figures of a result line. Input counts every input token: new,
// written to the cache and read from it; cachedTokens is the part read.
export function resultUsage(result) {
  const u = result.usage ?? {};
  const num = (v) => (Number.isFinite(v) ? v : 0);
  const hasTokens = ['input_tokens', 'output_tokens'].some((k) => Number.isFinite(u[k]));
  return usage({
    input: hasTokens ? num(u.input_tokens) + num(u.cache_creation_input_tokens) + num(u.cache_read_input_tokens) : undefined,
    output: hasTokens ? num(u.output_tokens) : undefined,
    cached: hasTokens ? num(u.cache_read_input_tokens) : undefined,
    cost: result.total_cost_usd,
  });
}

// When a refused usage limit lifts, in seconds since the epoch, from a
// rate_limit_event line or the error message's parameters (the CLI reads
// it from the API's headers when logged in with a subscription); undefined
// for any other limit information.
export function limitResetOf(info) {
  if (info?.status !== 'rejected') return undefined;
  const at = Number(info.resetsAt);
  return Number.isFinite(at) && at > 0 ? at : undefined;
}

// The agent error for a result that failed at the API: missing or refused
// credentials, a rate limit or an overload, or any other API error.
// `resetAt`: when a refused limit lifts, if the CLI said.
function apiFailure(result, apiMessage, resetAt) {
  const text = typeof result.result === 'string' ? result.result.trim() : '';
  const status = result.api_error_status ?? apiMessage?.api_error_status ?? null;
  const code = apiMessage?.error ?? '';
  const said = text || contentText(apiMessage?.message) || 'no details';
  if (result.api_error === 'no_credential' || apiMessage?.api_error === 'no_credential' || /^Not logged in/i.test(text)) {
    return new AgentError(`Claude Code is not logged in (${said}): ${LOGIN_HINT}`);
  }
  if (status === 401 || code === 'authentication_failed' || /invalid api key|authentication_error/i.test(text)) {
    return new AgentError(`the API refused the credentials (${status ?? code}: ${said}) — check ANTHROPIC_API_KEY, or ${LOGIN_HINT}`);
  }
  if (status === 429 || status === 529 || code === 'rate_limit' || code === 'overloaded' || isLimitReport(text)) {
    const what = status === 529 || code === 'overloaded' || /overloaded/i.test(text) ? 'the API is overloaded' : 'the agent hit a rate limit or usage limit';
    const message = `${what}${status ? ` (HTTP ${status})` : ''}: ${said}`;
    return rateLimited(message, resetAt ?? resetTimeIn(message));
  }
  return new AgentError(`the agent reported an API error${status ? ` (HTTP ${status})` : ''}: ${said}`);
}

// "claude: permission denied: Write /w/a.txt" for an entry of a result's
// permission_denials: a tool call that the permission rules refused.
export function denialNote(denial) {
  const tool = typeof denial?.tool_name === 'string' && denial.tool_name ? denial.tool_name : 'a tool';
  const input = denial?.tool_input ?? {};
  const target = [input.file_path, input.notebook_path, input.command, input.path].find((v) => typeof v === 'string' && v);
  const shown = target && target.length > 200 ? `${target.slice(0, 200)}…` : target;
  return `claude: permission denied: ${tool}${shown ? ` ${shown}` : ''}`;
}

// What the CLI says for a --resume id it has no conversation for.
export const resumeRefused = /No conversation found with session ID/i;

// The activity notes of the tool calls in an assistant message.
function toolNotes(message, cwd) {
  const content = Array.isArray(message?.content) ? message.content : [];
  return content.filter((c) => c?.type === 'tool_use').map((c) => toolNote(c.name, c.input, cwd)).filter(Boolean);
}

// The file tool calls in an assistant message, its sub-agents' included.
function fileToolCalls(message) {
  const content = Array.isArray(message?.content) ? message.content : [];
  return content.filter((c) => c?.type === 'tool_use' && FILE_TOOLS.includes(c.name)).length;
}

// Reads the stream-json lines of one turn. `feed` takes one line;
// `outcome(exit)` turns what was seen and the exit status into the turn's
// result, or throws an AgentError. `onNote` gets progress worth showing (API
// retries, refused tool calls); `turn.onActivity` a note per tool call.
export function streamReader(onText, onNote, turn = {}) {
  const changes = changeTally(onNote);
  let sessionId = '';
  let result = null;
  let streamError = null;
  let apiMessage = null;
  let resetAt;

  function feed(line) {
    const msg = jsonLine(line);
    if (!msg) return;
    if (typeof msg.session_id === 'string' && msg.session_id) sessionId = msg.session_id;
    switch (msg.type) {
      case 'stream_event': {
        const ev = msg.event;
        if (msg.parent_tool_use_id) return; // a sub-agent's text
        if (ev?.type === 'content_block_delta' && ev.delta?.type === 'text_delta') {
          if (typeof ev.delta.text === 'string' && ev.delta.text !== '') onText?.(ev.delta.text);
        } else if (ev?.type === 'error') {
          streamError = describeError(ev);
        }
        return;
      }
      case 'system':
        if (msg.subtype === 'api_retry') onNote?.(retryNote(msg));
        return;
      case 'error':
        streamError = describeError(msg);
        return;
      case 'rate_limit_event':
        resetAt = limitResetOf(msg.rate_limit_info) ?? resetAt;
        return;
      case 'assistant':
        changes.tried(fileToolCalls(msg.message));
        if (turn.onActivity) for (const note of toolNotes(msg.message, turn.cwd)) turn.onActivity(note);
        if (msg.parent_tool_use_id) return;
        if (msg.error || msg.is_api_error_message || msg.isApiErrorMessage || msg.message?.isApiErrorMessage) {
          apiMessage = msg;
          resetAt = limitResetOf(msg.api_error_params?.rate_limit_info) ?? resetAt;
          streamError = [typeof msg.error === 'string' ? msg.error : '', contentText(msg.message)]
            .filter(Boolean)
            .join(': ') || 'api error';
        } else {
          streamError = null; // a later answer means the agent got past it
          apiMessage = null;
        }
        return;
      case 'result':
        result = msg;
        for (const denial of Array.isArray(msg.permission_denials) ? msg.permission_denials : []) {
          if (FILE_TOOLS.includes(denial?.tool_name)) changes.failed(denialNote(denial));
          else onNote?.(denialNote(denial));
        }
        return;
      default:
    }
  }

  // A failed turn still spent what its result says: the error carries it.
  function outcome(exit, bin) {
    try {
      return judge(exit, bin);
    } catch (e) {
      if (result && e?.name === 'AgentError') spentOn(e, resultUsage(result), usage({ cost: result.total_cost_usd }));
      throw e;
    }
  }

  function judge(exit, bin) {
    const { spawnError, stderrTail } = exit;
    if (spawnError) throw startFailure(spawnError, bin, { pkg: '@anthropic-ai/claude-code', envVar: 'ZUV_CLAUDE_BIN' });
    const errTail = tail(stderrTail);
    if (!result) {
      if (/cannot be used with root\/sudo privileges/i.test(errTail)) {
        throw new AgentError(
          'Claude Code refuses to run a trusting turn (permission mode bypassPermissions) as root, because the agent could then change anything on the machine; ' +
            'run the worker as a normal user, or, when this machine really is a throw-away sandbox (a container or VM), set IS_SANDBOX=1 for the worker' +
            ` (the CLI said: ${errTail})`,
        );
      }
      throw new AgentError(`claude ${howItEnded(exit)} without a result${errTail ? `: ${errTail}` : ''}`);
    }
    const text = typeof result.result === 'string' ? result.result : '';
    const sid = typeof result.session_id === 'string' && result.session_id ? result.session_id : sessionId;
    const subtype = typeof result.subtype === 'string' ? result.subtype : '';
    if (subtype && subtype !== 'success') {
      const what = SUBTYPES[subtype] ?? `the agent stopped with ${subtype}`;
      const errors = Array.isArray(result.errors) ? result.errors.filter((e) => typeof e === 'string' && e) : [];
      const why = [text, ...errors].filter(Boolean).join('; ');
      throw new AgentError(`${what}${why ? `: ${why}` : ''}`);
    }
    if (result.terminal_reason === 'api_error' || result.api_error_status != null || result.api_error != null) {
      throw apiFailure(result, apiMessage, resetAt);
    }
    if (result.is_error === true) {
      if (apiMessage) throw apiFailure(result, apiMessage, resetAt);
      throw new AgentError(`the agent reported an error: ${text || errTail || 'no details'}`);
    }
    if (isLimitReport(text)) {
      throw rateLimited(`the agent hit a rate limit or overload: ${text.trim()}`);
    }
    if (streamError && LIMIT_WORDS.test(streamError)) {
      throw rateLimited(`the agent hit a rate limit or overload: ${streamError}`);
    }
    if (exit.signal || exit.code !== 0) {
      throw new AgentError(`claude ${howItEnded(exit)} after its result${errTail ? `: ${errTail}` : ''}`);
    }
    // The cost is the session's so far; a resumed turn's own is the rise.
    const sessionUsage = usage({ cost: result.total_cost_usd });
    return { text, sessionId: sid, usage: resultUsage(result), sessionUsage, changes: changes.summary() };
  }

  return { feed, outcome, session: () => (typeof result?.session_id === 'string' && result.session_id) || sessionId };
}

// Runs one turn. Resolves with { text, sessionId }; rejects with an
// AgentError saying what went wrong.
export function runTurn(turn) {
  return runCliTurn({ binary, buildArgs, streamReader, resumeRefused }, turn);
}
