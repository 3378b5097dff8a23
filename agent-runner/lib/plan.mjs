// The planner: the prompt that asks the agent for a task graph, and the
// checks its answer must pass before it is handed to the worker.
import { findNodeArray } from './extract.mjs';

export const ID_PATTERN = /^[a-z0-9][a-z0-9-]*$/;

export function planPrompt(goal, { repo, base } = {}) {
  const where = repo ? `\nREPOSITORY: ${repo}${base ? ` (work branches from ${base})` : ''}\n` : '';
  return `You are planning a software job for a team of coding agents. Break the goal below into a small graph of tasks. Each task is done by one agent working alone in its own git worktree, on a branch that starts from the branches of the tasks it depends on; afterwards the task is checked.

GOAL:
${goal}
${where}
Read the repository as much as you need to ground the plan, but change nothing.

Answer with ONLY a JSON array of task objects, in a \`\`\`json fenced block. Each task object has:
  "id": short and unique, lower-case letters, digits and hyphens, starting with a letter or digit (pattern ^[a-z0-9][a-z0-9-]*$)
  "title": a short human-readable name
  "prompt": complete, self-contained instructions for the agent doing this task
  "dependsOn": ids of the tasks whose changes this one builds on ([] when none)
  "verify" (optional): {"command": a shell command run in the repository that must succeed, "reviewer": what "pass" means to a reviewer who reads the change, "timeoutMs": time limit of the command in milliseconds}

Prefer few tasks that can run side by side; add a dependency only when a task needs another task's changes. No cycles.`;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Checks the shape of a planned node list; returns an error text, or '' when
// the list is usable.
export function checkPlan(nodes) {
  if (!Array.isArray(nodes) || nodes.length === 0) return 'the plan has no nodes';
  const ids = new Set();
  for (const [i, node] of nodes.entries()) {
    if (!isObject(node)) return `planned node ${i + 1} is not an object`;
    if (typeof node.id !== 'string' || !ID_PATTERN.test(node.id)) {
      return `planned node ${i + 1} has the id ${JSON.stringify(node.id ?? null)} — ids must match ${ID_PATTERN.source}`;
    }
    if (ids.has(node.id)) return `planned node id ${JSON.stringify(node.id)} appears twice`;
    ids.add(node.id);
  }
  for (const node of nodes) {
    const q = JSON.stringify(node.id);
    if (node.title != null && typeof node.title !== 'string') return `planned node ${q} has a title that is not a string`;
    if (typeof node.prompt !== 'string' || node.prompt.trim() === '') return `planned node ${q} has no prompt`;
    const deps = node.dependsOn ?? [];
    if (!Array.isArray(deps) || !deps.every((d) => typeof d === 'string')) {
      return `planned node ${q} has a dependsOn that is not an array of node ids`;
    }
    for (const d of deps) {
      if (d === node.id) return `planned node ${q} depends on itself`;
      if (!ids.has(d)) return `planned node ${q} depends on ${JSON.stringify(d)}, which is not in the plan`;
    }
    if (node.verify != null) {
      const v = node.verify;
      if (!isObject(v)) return `planned node ${q} has a verify that is not an object`;
      for (const k of ['command', 'reviewer']) {
        if (v[k] != null && typeof v[k] !== 'string') return `planned node ${q} has a verify ${k} that is not a string`;
      }
      if (v.timeoutMs != null && !(Number.isInteger(v.timeoutMs) && v.timeoutMs > 0)) {
        return `planned node ${q} has a verify timeoutMs that is not a positive whole number`;
      }
    }
  }
  const cycle = findCycle(nodes);
  if (cycle) return `the plan has a cycle: ${cycle.join(' -> ')}`;
  return '';
}

function findCycle(nodes) {
  const deps = new Map(nodes.map((n) => [n.id, n.dependsOn ?? []]));
  const colour = new Map();
  for (const root of deps.keys()) {
    if (colour.has(root)) continue;
    const path = [];
    const stack = [[root, 0]];
    colour.set(root, 'grey');
    path.push(root);
    while (stack.length) {
      const top = stack[stack.length - 1];
      const list = deps.get(top[0]);
      if (top[1] >= list.length) {
        colour.set(top[0], 'black');
        stack.pop();
        path.pop();
        continue;
      }
      const next = list[top[1]++];
      if (colour.get(next) === 'grey') return [...path.slice(path.indexOf(next)), next];
      if (!colour.has(next)) {
        colour.set(next, 'grey');
        path.push(next);
        stack.push([next, 0]);
      }
    }
  }
  return null;
}

// The planned DAG from an agent's answer: { dag } or { error }.
export function readPlan(answer) {
  const nodes = findNodeArray(answer ?? '');
  if (!nodes) return { error: 'the planner answered without a JSON array of nodes' };
  const problem = checkPlan(nodes);
  return problem ? { error: problem } : { dag: nodes };
}
