// Back-end for the Claude Code CLI.
//
// One turn is one `claude -p` process in stream-json mode: the prompt goes
// to its standard input, and its standard output is read line by line. Text
// deltas of the main agent are handed on as they come; the final "result"
// line gives the answer and the session id.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { runInGroup } from '../lib/group.mjs';
import { AgentError } from '../lib/errors.mjs';

export const name = 'claude';

// Tools a read-only turn may use, and those it must never get, whatever the
// user's own settings allow.
export const READ_TOOLS = ['Read', 'Grep', 'Glob'];
export const WRITE_TOOLS = ['Edit', 'Write', 'MultiEdit', 'NotebookEdit', 'Bash'];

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
  return args;
}

const LIMIT_WORDS = /rate[ _-]?limit|overloaded|usage limit|\b429\b|\b529\b/i;

// Whether a result text is the CLI's report of a rate limit or an overload
// rather than an answer. Only texts that read as an error report count, so
// an answer that merely talks about rate limits is not mistaken for one.
export function isLimitReport(text) {
  if (typeof text !== 'string') return false;
  const t = text.trim();
  if (/rate_limit_error|overloaded_error/.test(t)) return true;
  if (/^(API Error|Error)\b/i.test(t) && LIMIT_WORDS.test(t)) return true;
  if (/^Claude AI usage limit reached/i.test(t)) return true;
  return t.length <= 200 && /^(rate[ _-]?limit|overloaded|429|529)\b/i.test(t);
}

const SUBTYPES = {
  error_max_turns: 'the agent reached its turn limit',
  error_during_execution: 'the agent failed during execution',
  error_max_budget_usd: 'the agent reached its budget limit',
  error_max_structured_output_retries: 'the agent could not produce the requested output',
};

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

// Reads the stream-json lines of one turn. `feed` takes one line;
// `outcome(exit)` turns what was seen and the exit status into the turn's
// result, or throws an AgentError.
export function streamReader(onText) {
  let sessionId = '';
  let result = null;
  let streamError = null;

  function feed(line) {
    const trimmed = line.trim();
    if (!trimmed.startsWith('{')) return;
    let msg;
    try {
      msg = JSON.parse(trimmed);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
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
      case 'error':
        streamError = describeError(msg);
        return;
      case 'assistant':
        if (msg.parent_tool_use_id) return;
        if (msg.error || msg.isApiErrorMessage || msg.message?.isApiErrorMessage) {
          streamError = [typeof msg.error === 'string' ? msg.error : '', contentText(msg.message)]
            .filter(Boolean)
            .join(': ') || 'api error';
        } else {
          streamError = null; // a later answer means the agent got past it
        }
        return;
      case 'result':
        result = msg;
        return;
      default:
    }
  }

  function outcome({ code, signal, spawnError, stderrTail }, bin) {
    if (spawnError) {
      const hint = spawnError.code === 'ENOENT'
        ? ' — install it with npm install -g @anthropic-ai/claude-code or set ZUV_CLAUDE_BIN'
        : '';
      throw new AgentError(`could not start ${bin}: ${spawnError.message}${hint}`);
    }
    const tail = lastLines(stderrTail);
    if (!result) {
      const how = signal ? `was ended by ${signal}` : `exited with status ${code}`;
      throw new AgentError(`claude ${how} without a result${tail ? `: ${tail}` : ''}`);
    }
    const text = typeof result.result === 'string' ? result.result : '';
    const sid = typeof result.session_id === 'string' && result.session_id ? result.session_id : sessionId;
    const subtype = typeof result.subtype === 'string' ? result.subtype : '';
    if (subtype && subtype !== 'success') {
      const what = SUBTYPES[subtype] ?? `the agent stopped with ${subtype}`;
      throw new AgentError(`${what}${text ? `: ${text}` : ''}`);
    }
    if (result.is_error === true) {
      throw new AgentError(`the agent reported an error: ${text || tail || 'no details'}`);
    }
    if (isLimitReport(text)) {
      throw new AgentError(`the agent hit a rate limit or overload: ${text.trim()}`);
    }
    if (streamError && LIMIT_WORDS.test(streamError)) {
      throw new AgentError(`the agent hit a rate limit or overload: ${streamError}`);
    }
    if (signal || code !== 0) {
      const how = signal ? `was ended by ${signal}` : `exited with status ${code}`;
      throw new AgentError(`claude ${how} after its result${tail ? `: ${tail}` : ''}`);
    }
    return { text, sessionId: sid };
  }

  return { feed, outcome };
}

function lastLines(s, max = 1000) {
  const t = (s ?? '').trim();
  return t.length > max ? `…${t.slice(-max)}` : t;
}

// Runs one turn. Resolves with { text, sessionId }; rejects with an
// AgentError saying what went wrong.
export async function runTurn(turn) {
  const bin = binary();
  const reader = streamReader(turn.onText);
  const exit = await runInGroup(bin, buildArgs(turn), {
    cwd: turn.cwd,
    input: turn.prompt,
    env: process.env,
    onLine: reader.feed,
  });
  return reader.outcome(exit, bin);
}
