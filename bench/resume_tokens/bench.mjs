// Input tokens of a node that needs three attempts (its gate fails twice),
// through each real agent CLI against the fake model API: retries that
// resume the agent's session against retries that start cold. The fake API
// counts what it is sent (a token taken as 4 bytes of request body), so the
// figure does not depend on what the CLIs report.
//   node bench/resume_tokens/bench.mjs <worker binary>
// Prints one tab-separated row per CLI; a CLI not installed
// (scripts/install-agent-clis.sh) is left out.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeApi } from '../../agent-runner/test/fake-api.mjs';
import { BIN, CLIS, cleanEnv, cliPlace } from '../../agent-runner/test/real-clis.mjs';

const worker = path.resolve(process.argv[2] ?? 'build/src/cmd/worker');
const RUNNER = fileURLToPath(new URL('../../agent-runner/index.mjs', import.meta.url));
const COLD = fileURLToPath(new URL('./cold-runner.mjs', import.meta.url));
const GOAL = 0.5;

function run(args, env) {
  return new Promise((resolve) => {
    const child = spawn(worker, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (code) => resolve({ code, err }));
  });
}

// A stand-in for a test's `t`: folders go when the benchmark ends.
const cleanups = [];
const t = { after: (fn) => cleanups.push(fn) };

async function tokens(cli, runner) {
  const { dir, home, env: placeEnv } = cliPlace(t, `bench-resume-${cli}-`);
  const folder = path.join(dir, 'work');
  mkdirSync(folder);
  const fake = await startFakeApi({ mode: 'write', file: path.join(folder, 'hello.txt'), answer: 'Done.' });
  const gate = 'n=$(cat .gate 2>/dev/null || echo 0); echo $((n+1)) > .gate; [ "$n" -ge 2 ] || { echo "hello.txt lacks a greeting" >&2; exit 1; }';
  writeFileSync(path.join(dir, 'dag.json'), JSON.stringify({ nodes: [{ id: 'greet', prompt: 'Write hello.txt.', retries: 2, verify: { command: gate } }] }));
  const env = { ...cleanEnv(), ...placeEnv, ...CLIS[cli].env(home, fake.url), ZUV_NODE: process.execPath, ZUV_AGENT_RUNNER: runner, MODEL_WORKER: `${cli}:` };
  const r = await run(['run', '--dag', path.join(dir, 'dag.json'), '--no-pr', '--repo', folder, '--turn-timeout', '2'], env);
  const bytes = fake.modelCalls().reduce((n, c) => n + JSON.stringify(c.body ?? '').length, 0);
  await fake.close();
  if (r.code !== 0) throw new Error(`${cli}: the run failed:\n${r.err.slice(-2000)}`);
  return Math.round(bytes / 4);
}

try {
  for (const cli of Object.keys(CLIS)) {
    if (!existsSync(path.join(BIN, CLIS[cli].bin))) continue;
    const resumed = await tokens(cli, RUNNER);
    const cold = await tokens(cli, COLD);
    const ratio = resumed / cold;
    console.log(['13 retries', `input tokens of a 3-attempt node through ${cli}: resumed vs cold retries`, `${resumed}`, `${cold}`,
      `${ratio.toFixed(2)}x`, `≤ ${GOAL}x`, ratio <= GOAL ? 'met' : 'missed'].join('\t'));
  }
} finally {
  for (const fn of cleanups) fn();
}
