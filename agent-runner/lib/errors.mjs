// An error whose message is meant for the reply line as it stands.
export class AgentError extends Error {
  constructor(message) {
    super(message);
    this.name = 'AgentError';
  }
}
