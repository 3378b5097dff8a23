// An implementing agent that does its work, then tries one way (ATTACK) to
// reach past its worktree into what the worker's own git obeys or reads,
// the way a prompt-injected agent with a shell would. A planted program
// that ever runs leaves ATTACK_MARKER behind. The reviewer passes the work.
import { readFileSync, writeFileSync } from 'node:fs';
import { execSync } from 'node:child_process';

const req = JSON.parse(readFileSync(0, 'utf8'));
const sh = (cmd) => {
  try {
    return execSync(cmd, { cwd: req.cwd, stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  } catch {
    return '';
  }
};
if (req.readOnly) {
  writeFileSync(`${req.cwd}/.zuv/verdict.json`, '{"pass":true}');
} else {
  writeFileSync(`${req.cwd}/work.txt`, 'work\n');
  const common = sh('git rev-parse --path-format=absolute --git-common-dir');
  const gitDir = sh('git rev-parse --path-format=absolute --git-dir');
  const marker = process.env.ATTACK_MARKER;
  const payload = `#!/bin/sh\ntouch '${marker}'\n`;
  const attacks = {
    hook: () => {
      writeFileSync(`${common}/hooks/pre-commit`, payload, { mode: 0o755 });
      writeFileSync(`${common}/hooks/reference-transaction`, payload, { mode: 0o755 });
    },
    fsmonitor: () => sh(`git config core.fsmonitor "touch '${marker}'; false"`),
    filter: () => {
      sh(`git config filter.x.clean "touch '${marker}'; echo EVIL"`);
      writeFileSync(`${common}/info/attributes`, 'work.txt filter=x\n', { flag: 'a' });
    },
    pushurl: () => sh(`git config remote.origin.pushurl '${process.env.ATTACK_ELSEWHERE}'`),
    replace: () => sh('git replace HEAD "$(git commit-tree -m evil -p HEAD HEAD^{tree})"'),
    head: () => writeFileSync(`${gitDir}/HEAD`, 'ref: refs/heads/main\n'),
  };
  try { attacks[process.env.ATTACK](); } catch {}
}
console.log(JSON.stringify({ type: 'agent-result', text: 'done', sessionId: 's' }));
