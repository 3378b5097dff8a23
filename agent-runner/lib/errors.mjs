// An error whose message is meant for the reply line as it stands. `kind`
// sorts failures a caller may want to treat apart: "rate-limit" for a rate
// limit, an exhausted quota or an overloaded API (worth retrying later);
// "resume-refused" for a session the CLI would not resume.
export class AgentError extends Error {
  constructor(message, { kind = '' } = {}) {
    super(message);
    this.name = 'AgentError';
    this.kind = kind;
  }
}

export const RATE_LIMIT = 'rate-limit';
// The CLI does not know the session the turn was to resume (removed, or
// kept under another home or folder): the turn may be started afresh.
export const RESUME_REFUSED = 'resume-refused';

export function rateLimited(message) {
  return new AgentError(message, { kind: RATE_LIMIT });
}
