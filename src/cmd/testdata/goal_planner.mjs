// A planner whose one node is named after the goal it was given.
import { readFileSync } from 'node:fs';
const req = JSON.parse(readFileSync(0, 'utf8'));
const node = { id: 'only', title: `${req.cmd}: ${req.message}`, prompt: 'p' };
console.log(JSON.stringify({ type: 'plan-result', dag: [node] }));
