// The requests the runner answers. Each handler gets the request, the
// back-end and `send` (one reply line); it resolves when it has replied and
// throws an AgentError when the request failed. The caller turns a thrown
// error into the command's error line.
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { AgentError } from './errors.mjs';
import { asVerdict, findVerdict } from './extract.mjs';
import { log } from './out.mjs';
import { planPrompt, readPlan } from './plan.mjs';

const str = (v) => (typeof v === 'string' ? v : '');
const optBool = (v) => (typeof v === 'boolean' ? v : undefined);

function isDir(p) {
  try {
    return statSync(p).isDirectory();
  } catch {
    return false;
  }
}

function folder(p, what = 'cwd') {
  if (typeof p !== 'string' || p === '') throw new AgentError(`the request has no ${what}`);
  if (!isDir(p)) throw new AgentError(`${what} ${JSON.stringify(p)} is not an existing folder`);
  return p;
}

// Said to every read-only reviewer: it cannot write the verdict file itself,
// so its last message carries the verdict and the runner records it.
export const REVIEW_NOTE = `

NOTE: this session is read-only; you cannot create or change files. Do not try to write the verdict file. Instead, end your reply with the verdict as one JSON object, exactly {"pass": true|false, "feedback": "..."}; it will be written to the verdict file for you.`;

export const VERDICT_FILE = path.join('.zuv', 'verdict.json');

function readVerdictFile(file) {
  try {
    return asVerdict(JSON.parse(readFileSync(file, 'utf8')));
  } catch {
    return null;
  }
}

// Writes <cwd>/.zuv/verdict.json from the reviewer's answer, unless a valid
// verdict is already there. Returns whether a verdict file now exists.
export function recordVerdict(cwd, answer) {
  const file = path.join(cwd, VERDICT_FILE);
  if (readVerdictFile(file)) return true;
  const verdict = findVerdict(answer ?? '');
  if (!verdict) return false;
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify(verdict) + '\n');
  return true;
}

// What a turn reports about itself while it works (an API retry, a
// reconnect) goes to the log and, when the turn's text is streamed, into the
// stream as a line of its own, so that a person watching sees why nothing
// else happens.
function notes(streamChunk) {
  return (text) => {
    log(text);
    streamChunk?.(`\n[${text}]\n`);
  };
}

// An implementing turn that tried to change files and could change none did
// not do its work, whatever its answer says: the CLI may well end such a turn
// with "Done.".
export function checkChanges(changes) {
  if (!changes || changes.failed === 0 || changes.failed < changes.tried) return;
  const more = changes.failed > changes.failures.length ? `; and ${changes.failed - changes.failures.length} more` : '';
  throw new AgentError(`every file change the agent tried failed (${changes.failed} of ${changes.tried}): ${changes.failures.join('; ')}${more}`);
}

const FIGURES = ['inputTokens', 'outputTokens', 'cachedTokens', 'costUsd'];

// The usage of a turn itself. Figures the CLI gives for the whole session
// (`sessionUsage`) lose what the session had used before (`before`: the
// previous turn's sessionUsage, sent back with a resumed request).
export function turnUsage(usage, sessionUsage, before) {
  if (!usage || !sessionUsage || !before || typeof before !== 'object') return usage ?? null;
  const own = { ...usage };
  for (const k of FIGURES) {
    if (Number.isFinite(sessionUsage[k]) && Number.isFinite(own[k]) && Number.isFinite(before[k]) && before[k] >= 0) {
      own[k] = Math.max(0, own[k] - before[k]);
    }
  }
  return own;
}

// A short note on a tool call: streamed as a line of its own marked as
// activity, so that a caller that knows the mark can show it apart.
function activity(send) {
  return (note) => send({ type: 'agent-output', chunk: `\n[${note}]\n`, activity: note });
}

// The back-end's turn; a failure that used something reports only the
// turn's own part of it, as a result does.
async function runTurn(backend, ownUsage, turn) {
  try {
    return await backend.runTurn(turn);
  } catch (e) {
    if (e?.name === 'AgentError' && e.usage) e.usage = ownUsage(e.usage, e.sessionUsage);
    throw e;
  }
}

export async function agent(req, backend, send) {
  const prompt = str(req.prompt);
  if (prompt.trim() === '') throw new AgentError('the request has no prompt');
  const cwd = folder(req.cwd);
  const readOnly = req.readOnly === true;
  const streaming = req.stream === 'chunk';
  const chunk = streaming ? (c) => send({ type: 'agent-output', chunk: c }) : null;
  const resume = str(req.resume);
  const ownUsage = (u, session) => turnUsage(u, session, resume ? req.resumeUsage : null);
  const res = await runTurn(backend, ownUsage, {
    prompt: readOnly ? prompt + REVIEW_NOTE : prompt,
    cwd,
    model: str(req.model),
    resume,
    access: readOnly ? 'read-only' : req.trust === true ? 'trust' : 'default',
    sandboxed: req.sandboxed === true,
    inheritMcp: optBool(req.inheritMcp),
    mcpRoot: str(req.mcpRoot),
    maxBudgetUsd: Number.isFinite(req.maxBudgetUsd) && req.maxBudgetUsd > 0 ? req.maxBudgetUsd : undefined,
    onText: chunk,
    onNote: notes(chunk),
    onActivity: streaming ? activity(send) : null,
  });
  if (!readOnly) {
    try {
      checkChanges(res.changes);
    } catch (e) {
      if (res.sessionId) e.sessionId = res.sessionId; // the agent may be told to try again
      if (res.usage) e.usage = ownUsage(res.usage, res.sessionUsage);
      throw e;
    }
  }
  if (readOnly && !recordVerdict(cwd, res.text)) {
    console.error('agent-runner: the reviewer gave no verdict object; none was recorded');
  }
  const result = { type: 'agent-result', text: res.text, sessionId: res.sessionId };
  const usage = ownUsage(res.usage, res.sessionUsage);
  if (usage) result.usage = usage;
  if (res.sessionUsage) result.sessionUsage = res.sessionUsage;
  send(result);
}

export async function plan(req, backend, send) {
  const goal = str(req.message).trim();
  if (goal === '') {
    send({ type: 'plan-error', message: 'the goal is empty' });
    return;
  }
  const opts = req.opts !== null && typeof req.opts === 'object' ? req.opts : {};
  const repo = str(opts.repo);
  const res = await backend.runTurn({
    prompt: planPrompt(goal, { repo, base: str(opts.base) }),
    cwd: repo && isDir(repo) ? repo : process.cwd(),
    model: str(req.model),
    resume: '',
    access: 'read-only',
    sandboxed: req.sandboxed === true,
    inheritMcp: optBool(opts.inheritMcp),
    mcpRoot: repo,
    onText: null,
    onNote: notes(null),
  });
  const { dag, error } = readPlan(res.text);
  send(error ? { type: 'plan-error', message: error } : { type: 'plan-result', dag });
}

export async function chat(req, backend, send) {
  const message = str(req.message);
  if (message.trim() === '') throw new AgentError('the request has no message');
  const cwd = req.cwd === undefined || req.cwd === null || req.cwd === '' ? process.cwd() : folder(req.cwd);
  const res = await backend.runTurn({
    prompt: message,
    cwd,
    model: str(req.model),
    resume: str(req.resume),
    access: 'default',
    inheritMcp: undefined,
    mcpRoot: '',
    onText: (chunk) => send({ type: 'chat-output', chunk }),
    onNote: notes((chunk) => send({ type: 'chat-output', chunk })),
  });
  send({ type: 'chat-result', text: res.text, sessionId: res.sessionId });
}

export function titlePrompt(message) {
  return `Write a short title, at most six words, for a conversation that begins with the message below. Reply with the title alone: no quotes, no label, no final full stop.

MESSAGE:
${message}`;
}

// The title in an answer: its first non-empty line without decoration.
export function cleanTitle(answer) {
  const line = (answer ?? '').split('\n').map((l) => l.trim()).find((l) => l !== '') ?? '';
  let t = line
    .replace(/^#+\s*/, '')
    .replace(/^title\s*:\s*/i, '')
    .replace(/^[*_"'`“‘]+|[*_"'`”’]+$/g, '')
    .replace(/[.。]+$/, '')
    .replace(/\s+/g, ' ')
    .trim();
  if (t.length > 80) t = t.slice(0, 80).replace(/\s+\S*$/, '') + '…';
  return t;
}

export async function title(req, backend, send) {
  const message = str(req.message);
  if (message.trim() === '') throw new AgentError('the request has no message');
  const res = await backend.runTurn({
    prompt: titlePrompt(message.slice(0, 4000)),
    cwd: process.cwd(),
    model: str(req.model),
    resume: '',
    access: 'read-only',
    inheritMcp: false,
    mcpRoot: '',
    onText: null,
    onNote: notes(null),
  });
  const t = cleanTitle(res.text);
  if (t === '') throw new AgentError('the agent gave no title');
  send({ type: 'title-result', title: t });
}

export const handlers = { agent, plan, chat, title };
