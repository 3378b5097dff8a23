// The watchdog of a process group: started beside the group with a pipe
// from the runner as its standard input, it waits for that pipe to close
// (the runner left, perhaps killed outright) and then ends the group the
// way endGroup does: SIGTERM, a grace period, SIGKILL.
//
//   node watchdog.mjs <pgid> <grace ms>
import { isMain } from './main.mjs';

export function watch(pgid, graceMs) {
  const pg = -pgid;
  const alive = () => {
    try {
      process.kill(pg, 0);
      return true;
    } catch (e) {
      return e.code === 'EPERM';
    }
  };
  let done = false;
  function reap() {
    if (done) return;
    done = true;
    try {
      process.kill(pg, 'SIGTERM');
    } catch {
      process.exit(0);
    }
    const until = Date.now() + graceMs;
    setInterval(() => {
      if (!alive()) process.exit(0);
      if (Date.now() > until) {
        try {
          process.kill(pg, 'SIGKILL');
        } catch {
          // already gone
        }
        process.exit(0);
      }
    }, 50);
  }
  process.stdin.on('end', reap);
  process.stdin.on('error', reap);
  process.stdin.on('close', reap);
  process.stdin.resume();
}

if (isMain(import.meta.url)) watch(Number(process.argv[2]), Number(process.argv[3]));
