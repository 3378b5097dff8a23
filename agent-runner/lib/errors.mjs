// An error whose message is meant for the reply line as it stands. `kind`
// sorts failures a caller may want to treat apart: "rate-limit" for a rate
// limit, an exhausted quota or an overloaded API (worth retrying later);
// "resume-refused" for a session the CLI would not resume. `resetAt`, on a
// limit only: when the CLI said the limit lifts, in seconds since the epoch.
export class AgentError extends Error {
  constructor(message, { kind = '', resetAt } = {}) {
    super(message);
    this.name = 'AgentError';
    this.kind = kind;
    if (Number.isFinite(resetAt)) this.resetAt = resetAt;
  }
}

// What a failed turn used, when its CLI said and it used anything: `usage`
// and, for figures the CLI sums over the session, `sessionUsage`, as on a
// result.
export function spentOn(error, usage, sessionUsage) {
  if (!usage || !Object.values(usage).some((v) => v > 0)) return error;
  error.usage = usage;
  if (sessionUsage) error.sessionUsage = sessionUsage;
  return error;
}

export const RATE_LIMIT = 'rate-limit';
// The CLI does not know the session the turn was to resume (removed, or
// kept under another home or folder): the turn may be started afresh.
export const RESUME_REFUSED = 'resume-refused';

const UNIT_SECONDS = { s: 1, m: 60, h: 3600 };

// When the limit a CLI reported lifts, as far as its words say: an epoch
// after a bar ("usage limit reached|1767225600"), a wait ("try again in 5
// minutes", "retry after 30s", "reset in 2h"), or a time stamp after
// "reset" ("resets at 2026-12-18T03:00:00Z"), or a local clock time after
// "try again at" ("5:31 AM", "Dec 19th, 2026 5:31 AM"), which is cut down to
// the minute and so is taken as that minute's end. Seconds since the epoch;
// undefined when the words give no time.
export function resetTimeIn(text, nowMs = Date.now()) {
  if (typeof text !== 'string') return undefined;
  const bar = /\|\s*(\d{10})(?:\d{3})?\b/.exec(text);
  if (bar) return Number(bar[1]);
  const wait = /\b(?:try again|retry|resets?)\s+(?:in|after)\s+(\d+(?:\.\d+)?)\s*(s|secs?|seconds?|m|mins?|minutes?|h|hrs?|hours?)\b/i.exec(text);
  if (wait) {
    const secs = Number(wait[1]) * UNIT_SECONDS[wait[2][0].toLowerCase()];
    return Math.ceil(nowMs / 1000 + secs);
  }
  const stamp = /\bresets?\s+(?:at\s+)?(\d{4}-\d\d-\d\dT\d\d:\d\d(?::\d\d(?:\.\d+)?)?(?:Z|[+-]\d\d:?\d\d))/i.exec(text);
  if (stamp) {
    const ms = Date.parse(stamp[1]);
    if (Number.isFinite(ms)) return Math.ceil(ms / 1000);
  }
  return clockTimeIn(text, nowMs);
}

const MONTHS = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

function clockTimeIn(text, nowMs) {
  const m = /\btry again at (?:([a-z]{3})\w* (\d{1,2})(?:st|nd|rd|th)?,? (\d{4}),? )?(\d{1,2}):(\d\d)\s*([ap])\.?m\b/i.exec(text);
  if (!m) return undefined;
  const [, mon, day, year, hour, minute, half] = m;
  const now = new Date(nowMs);
  const month = mon ? MONTHS.indexOf(mon.toLowerCase()) : now.getMonth();
  if (month < 0 || Number(hour) < 1 || Number(hour) > 12) return undefined;
  const h = (Number(hour) % 12) + (half.toLowerCase() === 'p' ? 12 : 0);
  const at = year
    ? new Date(Number(year), month, Number(day), h, Number(minute))
    : new Date(now.getFullYear(), now.getMonth(), now.getDate(), h, Number(minute));
  return Math.floor(at.getTime() / 1000) + 60;
}

// A limit error; the reset time is read from the message unless given.
export function rateLimited(message, resetAt = resetTimeIn(message)) {
  return new AgentError(message, { kind: RATE_LIMIT, resetAt });
}
