#!/usr/bin/env node
// The agent-runner: answers one request of the worker (or of the desktop
// application through the worker's bridge mode) by driving an agent CLI.
//
// Standard input: one JSON request on one line, then end of input.
// Standard output: JSON reply lines ("agent-output", "agent-result",
// "agent-error", "plan-result", "plan-error", "chat-output", "chat-result",
// "chat-error", "title-result", "title-error"). Standard error: log text.
// Exit status 0 when the request succeeded.
//
// See docs/agent-runner.md for the protocol and
// docs/agent-runner-internals.md for how it is carried out.
import { readFileSync } from 'node:fs';
import { backendFor } from './backends/index.mjs';
import { handlers } from './lib/commands.mjs';
import { stopAll } from './lib/group.mjs';
import { isMain } from './lib/main.mjs';
import { leave, onReaderGone, send, watchOutput } from './lib/out.mjs';

let errorType = 'agent-error';
let replied = false;
let stopping = null;

function fail(message, code, kind = '', { resetAt, sessionId, usage } = {}) {
  if (!replied) {
    replied = true;
    const line = { type: errorType, message };
    if (kind) line.kind = kind;
    if (kind && Number.isFinite(resetAt)) line.resetAt = resetAt;
    if (sessionId) line.sessionId = sessionId;
    if (usage && typeof usage === 'object') line.usage = usage;
    send(line);
  }
  leave(code);
}

const EXIT_ON = { SIGINT: 130, SIGTERM: 143, SIGHUP: 129 };

// The signals and a vanished reader end the agent's process groups first.
function watchProcess() {
  watchOutput();
  for (const sig of Object.keys(EXIT_ON)) {
    process.on(sig, () => {
      if (stopping) return;
      stopping = sig;
      stopAll().then(() => fail(`agent-runner stopped by ${sig}`, EXIT_ON[sig]));
    });
  }
  onReaderGone(() => stopAll());
}

function readRequest() {
  let input;
  try {
    input = readFileSync(0, 'utf8');
  } catch (e) {
    return { error: `could not read the request: ${e.message}` };
  }
  const line = input.split('\n').find((l) => l.trim() !== '');
  if (line === undefined) return { error: 'no request on standard input' };
  let req;
  try {
    req = JSON.parse(line);
  } catch (e) {
    return { error: `the request is not valid JSON: ${e.message}` };
  }
  if (req === null || typeof req !== 'object' || Array.isArray(req)) {
    return { error: 'the request is not a JSON object' };
  }
  return { req };
}

export async function main() {
  watchProcess();
  const { req, error } = readRequest();
  if (error) return fail(error, 1);
  const cmd = req.cmd;
  if (typeof cmd !== 'string' || cmd === '') return fail('the request has no cmd', 1);
  errorType = `${cmd}-error`;
  const handler = Object.hasOwn(handlers, cmd) ? handlers[cmd] : null;
  if (!handler) return fail(`unknown cmd ${JSON.stringify(cmd)}`, 1);

  try {
    const { backend, model } = await backendFor(req.model);
    await handler(typeof req.model === 'string' ? { ...req, model } : req, backend, send);
  } catch (e) {
    if (stopping) return; // the signal handler replies once the agent is gone
    if (e?.name !== 'AgentError') console.error(e?.stack ?? e);
    return fail(e?.message || String(e), 1, e?.kind, {
      resetAt: e?.resetAt,
      sessionId: typeof e?.sessionId === 'string' ? e.sessionId : '',
      usage: e?.usage,
    });
  }
  if (!stopping) leave(0);
}

if (isMain(import.meta.url)) main();
