// Choice of the agent back-end. A model id may name its back-end as a
// prefix, "codex:gpt-5" or "gemini:gemini-2.5-pro"; without one the back-end
// is the one ZUV_AGENT_BACKEND names (default "claude"). A back-end is a
// module in this folder exporting `name` and
// `runTurn(turn) → Promise<{ text, sessionId, usage? }>`; see
// docs/agent-runner-internals.md for the fields of `turn`.
import { readdirSync } from 'node:fs';
import { AgentError } from '../lib/errors.mjs';

const here = new URL('.', import.meta.url);
const NAME = /^[a-z0-9][a-z0-9-]*$/;

export function available() {
  return readdirSync(here)
    .filter((f) => f.endsWith('.mjs') && f !== 'index.mjs')
    .map((f) => f.slice(0, -4))
    .sort();
}

// Splits "codex:gpt-5" into the back-end and the model. Only the name of an
// existing back-end counts as a prefix, so model ids that hold colons of
// their own ("llama3:8b", ARNs) pass through whole.
export function splitModel(model) {
  const m = typeof model === 'string' ? model : '';
  const colon = m.indexOf(':');
  if (colon > 0) {
    const prefix = m.slice(0, colon);
    if (NAME.test(prefix) && available().includes(prefix)) return { backend: prefix, model: m.slice(colon + 1) };
  }
  return { backend: '', model: m };
}

export async function loadBackend(env = process.env, wanted = '') {
  const name = wanted || env.ZUV_AGENT_BACKEND || 'claude';
  if (!NAME.test(name) || !available().includes(name)) {
    throw new AgentError(
      `unknown agent back-end ${JSON.stringify(name)} — set ZUV_AGENT_BACKEND to one of: ${available().join(', ')}`,
    );
  }
  const mod = await import(new URL(`${name}.mjs`, here));
  if (typeof mod.runTurn !== 'function') {
    throw new AgentError(`agent back-end ${JSON.stringify(name)} has no runTurn`);
  }
  return mod;
}

// The back-end for a request's model id, and the model id without its
// prefix.
export async function backendFor(model, env = process.env) {
  const split = splitModel(model);
  return { backend: await loadBackend(env, split.backend), model: split.model };
}
