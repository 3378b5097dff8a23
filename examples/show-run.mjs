#!/usr/bin/env node
// Prints a run's outcome readably from its NDJSON events (argv[2]) and the
// repository it ran in (argv[3]): each node's status, branch and commits.
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';

const [, , eventsFile, repo] = process.argv;
const events = fs.readFileSync(eventsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
const started = events.find((e) => e.type === 'run-started');
const finished = events.find((e) => e.type === 'run-finished');
const failed = events.find((e) => e.type === 'run-error');
if (failed) {
  console.log(`run failed: ${failed.message}`);
  process.exit(1);
}
if (!started || !finished) {
  console.log('the run did not finish');
  process.exit(1);
}
const outputs = events.filter((e) => e.type === 'node-output').length;
console.log(`\nrun in ${started.opts.repo} (base ${started.opts.base}, ${started.dag.length} nodes, ${outputs} output chunks)\n`);
const git = (...args) => {
  try {
    return execFileSync('git', ['-C', repo, ...args], { encoding: 'utf8' }).trim();
  } catch {
    return '';
  }
};
for (const r of finished.results) {
  const deps = started.dag.find((n) => n.id === r.id)?.dependsOn ?? [];
  console.log(`  ${r.status === 'done' ? '✓' : '✗'} ${r.id.padEnd(10)} ${r.status.padEnd(14)} ${r.branch}` +
    (deps.length ? `  ← ${deps.join(', ')}` : ''));
  if (r.error) console.log(`      ${r.error.split('\n')[0]}`);
  if (r.branch && r.status === 'done') {
    // Only the node's own commits: not those of the base or of its parents.
    const parents = deps.map((d) => finished.results.find((x) => x.id === d)?.branch).filter(Boolean);
    const log = git('log', '--format=%h %s', r.branch, `^${started.opts.base}`, ...parents.map((b) => `^${b}`));
    for (const line of log.split('\n').filter(Boolean)) console.log(`      ${line}`);
    const upstream = git('rev-parse', '--abbrev-ref', `${r.branch}@{upstream}`);
    if (upstream) console.log(`      pushed, tracking ${upstream}`);
  }
}
const ok = finished.results.every((r) => r.status === 'done' || r.status === 'empty');
console.log(ok ? '\nevery node passed' : '\nsome nodes did not pass');
process.exit(ok ? 0 : 1);
