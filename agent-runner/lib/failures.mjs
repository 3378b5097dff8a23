// How the CLI back-ends that report a failed turn in words (Codex, Gemini)
// turn those words into an agent error: a limit (worth waiting for), a
// failed login (with what to do about it) or any other failure. Each
// back-end names its own words for the first two and its login hint.
import { AgentError, rateLimited } from './errors.mjs';

// The text of an error value as the CLIs write it: a string or an object
// with a message; '' for anything else.
export const errorText = (e) => (typeof e === 'string' ? e : typeof e?.message === 'string' ? e.message : '');

// What every API says for a rate limit, an exhausted quota or an overload,
// and for credentials it refused; a back-end's pattern adds its own words.
const LIMIT_WORDS = String.raw`\b429\b|rate[ _-]?limit|quota|overloaded|\b503\b|capacity`;
const AUTH_WORDS = String.raw`\b401\b`;

export const limitPattern = (own) => new RegExp(`${LIMIT_WORDS}|${own}`, 'i');
export const authPattern = (own) => new RegExp(`${AUTH_WORDS}|${own}`, 'i');

// The failure reader of a back-end: `cli` is its name in messages,
// `limits` what its limit message calls limits ("rate limit, quota or
// overload"), `limit` and `auth` its patterns, `loginHint` what to do about a
// failed login. A limit is looked for first: limit messages may mention
// logins ("switch to another /auth method").
export function failureReader({ cli, limits, limit, auth, loginHint }) {
  return (message) => {
    const said = message || 'no details';
    if (limit.test(said)) return rateLimited(`the agent hit a ${limits}: ${said}`);
    if (auth.test(said)) return new AgentError(`${cli} could not authenticate (${said}): ${loginHint}`);
    return new AgentError(`the agent failed: ${said}`);
  };
}
