// The script tells the test who its parent, the worker, is.
import { writeFileSync } from 'node:fs';
writeFileSync(process.env.PID_FILE, `${process.ppid}`);
console.log('ok');
