// Choice of the agent back-end: ZUV_AGENT_BACKEND names a module in this
// folder (default "claude"). A back-end exports `name` and
// `runTurn(turn) → Promise<{ text, sessionId }>`; see
// docs/agent-runner-internals.md for the fields of `turn`.
import { readdirSync } from 'node:fs';
import { AgentError } from '../lib/errors.mjs';

const here = new URL('.', import.meta.url);

export function available() {
  return readdirSync(here)
    .filter((f) => f.endsWith('.mjs') && f !== 'index.mjs')
    .map((f) => f.slice(0, -4))
    .sort();
}

export async function loadBackend(env = process.env) {
  const wanted = env.ZUV_AGENT_BACKEND || 'claude';
  if (!/^[a-z0-9][a-z0-9-]*$/.test(wanted) || !available().includes(wanted)) {
    throw new AgentError(
      `unknown agent back-end ${JSON.stringify(wanted)} — set ZUV_AGENT_BACKEND to one of: ${available().join(', ')}`,
    );
  }
  const mod = await import(new URL(`${wanted}.mjs`, here));
  if (typeof mod.runTurn !== 'function') {
    throw new AgentError(`agent back-end ${JSON.stringify(wanted)} has no runTurn`);
  }
  return mod;
}
