// An error whose message is meant for the reply line as it stands. `kind`
// sorts failures a caller may want to treat apart: "rate-limit" for a rate
// limit, an exhausted quota or an overloaded API (worth retrying later).
export class AgentError extends Error {
  constructor(message, { kind = '' } = {}) {
    super(message);
    this.name = 'AgentError';
    this.kind = kind;
  }
}

export const RATE_LIMIT = 'rate-limit';

export function rateLimited(message) {
  return new AgentError(message, { kind: RATE_LIMIT });
}
