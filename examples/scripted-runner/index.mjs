#!/usr/bin/env node
// A deterministic agent-runner for trying the worker without an agent
// account. It speaks the agent-runner protocol (one JSON request on stdin,
// JSON reply lines on stdout) and carries out edits that a node's prompt
// spells out in a small directive language:
//
//   @write <path>        the following lines, up to "@end", become the file
//   @append <path>       the following lines, up to "@end", are appended
//   @delete <path>       the file is removed
//   @say <text>          streamed back as the agent's text
//
// Paths are relative to the request's "cwd" and may not leave it. Reviewer
// turns ("readOnly") change nothing but the verdict file the prompt names:
// they pass unless the reviewer text contains "@reject <reason>", or an
// "@expect <path>" names a file that does not exist in "cwd".
// "plan" answers with a small DAG built from the goal; "chat" echoes the
// message; "title" answers with the first words of the message.
import fs from 'node:fs';
import path from 'node:path';

const send = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

function inside(cwd, rel) {
  const full = path.resolve(cwd, rel);
  const root = path.resolve(cwd);
  if (full !== root && !full.startsWith(root + path.sep)) {
    throw new Error(`path ${rel} leaves the working folder`);
  }
  return full;
}

function applyDirectives(cwd, prompt) {
  const lines = prompt.split('\n');
  const said = [];
  for (let i = 0; i < lines.length; i++) {
    const m = /^@(write|append|delete|say)\s+(.*)$/.exec(lines[i].trim());
    if (!m) continue;
    const [, verb, arg] = m;
    if (verb === 'say') {
      said.push(arg);
      continue;
    }
    const file = inside(cwd, arg.trim());
    if (verb === 'delete') {
      fs.rmSync(file, { force: true });
      continue;
    }
    const body = [];
    for (i++; i < lines.length && lines[i].trim() !== '@end'; i++) body.push(lines[i]);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const text = body.join('\n') + '\n';
    if (verb === 'write') fs.writeFileSync(file, text);
    else fs.appendFileSync(file, text);
  }
  return said;
}

function review(req) {
  const prompt = req.prompt || '';
  const target = /Then write (.+?) with EXACTLY:/.exec(prompt);
  if (!target) throw new Error('reviewer prompt names no verdict file');
  const means = /WHAT "PASS" MEANS:\n([\s\S]*?)\n\n/.exec(prompt)?.[1] ?? '';
  let pass = true;
  let feedback = 'looks right';
  const reject = /@reject\s+(.*)/.exec(means);
  if (reject) {
    pass = false;
    feedback = reject[1];
  }
  for (const m of means.matchAll(/@expect\s+(\S+)/g)) {
    if (!fs.existsSync(inside(req.cwd, m[1]))) {
      pass = false;
      feedback = `${m[1]} is missing`;
    }
  }
  fs.mkdirSync(path.dirname(target[1]), { recursive: true });
  fs.writeFileSync(target[1], JSON.stringify({ pass, feedback }) + '\n');
  return pass ? 'approved' : `rejected: ${feedback}`;
}

function agent(req) {
  if (!req.cwd || !fs.existsSync(req.cwd)) throw new Error(`cwd ${req.cwd} does not exist`);
  let text;
  if (req.readOnly) {
    text = review(req);
  } else {
    const said = applyDirectives(req.cwd, req.prompt || '');
    for (const s of said) if (req.stream === 'chunk') send({ type: 'agent-output', chunk: s + '\n' });
    text = said.join('\n') || 'done';
  }
  // It keeps no conversation, so there is no session to resume: a retry
  // gets the whole prompt again.
  send({ type: 'agent-result', text, sessionId: '' });
}

function plan(req) {
  const goal = String(req.message || '').trim();
  if (!goal) {
    send({ type: 'plan-error', message: 'the goal is empty' });
    return;
  }
  const slug = goal.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40) || 'goal';
  send({
    type: 'plan-result',
    dag: [
      { id: 'notes', title: 'Write down the goal',
        prompt: `@say noting the goal\n@write GOAL.md\n# ${goal}\n@end`,
        verify: { command: 'test -s GOAL.md' } },
      { id: `do-${slug}`.slice(0, 60), title: goal, dependsOn: ['notes'],
        prompt: `@say working on it\n@append GOAL.md\n- done: ${goal}\n@end`,
        verify: { command: 'grep -q done GOAL.md', reviewer: 'GOAL.md records the goal as done' } },
    ],
  });
}

function main() {
  const input = fs.readFileSync(0, 'utf8');
  const line = input.split('\n').find((l) => l.trim() !== '');
  const req = JSON.parse(line || '{}');
  switch (req.cmd) {
    case 'agent':
      try {
        agent(req);
      } catch (e) {
        send({ type: 'agent-error', message: e.message });
        process.exitCode = 1;
      }
      return;
    case 'plan':
      return plan(req);
    case 'chat':
      send({ type: 'chat-output', chunk: `You said: ${req.message ?? ''}` });
      send({ type: 'chat-result', text: `You said: ${req.message ?? ''}` });
      return;
    case 'title':
      send({ type: 'title-result', title: String(req.message ?? '').split(/\s+/).slice(0, 5).join(' ') });
      return;
    default:
      send({ type: `${req.cmd}-error`, message: `unknown cmd ${JSON.stringify(req.cmd)}` });
      process.exitCode = 1;
  }
}

main();
