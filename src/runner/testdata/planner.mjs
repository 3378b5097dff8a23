// A planner that records its request in PLANNER_REQUEST_LOG, prints
// PLANNER_REPLY verbatim and exits with PLANNER_EXIT.
import fs from 'node:fs';
const req = fs.readFileSync(0, 'utf8');
fs.writeFileSync(process.env.PLANNER_REQUEST_LOG, req);
process.stdout.write(process.env.PLANNER_REPLY ?? '');
process.exit(Number(process.env.PLANNER_EXIT ?? 0));
