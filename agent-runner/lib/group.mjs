// Starting an agent program in a process group of its own, and ending it.
//
// The program and everything it starts share one process group. Whatever
// way the runner leaves, the group goes with it:
//   - the program exits: what it left behind in the group is ended;
//   - the runner is told to stop: stopAll ends every group (SIGTERM, a grace
//     period, SIGKILL);
//   - the runner itself is killed outright (SIGKILL cannot be caught): a small
//     watchdog process, started beside the group, notices that its pipe from
//     the runner closed and ends the group.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

export const GRACE_MS = 2000;
const STDERR_TAIL = 4000;

const active = new Set();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Sends `sig` to the group; false when the group no longer exists.
function signalGroup(pgid, sig) {
  try {
    process.kill(-pgid, sig);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// SIGTERM to the group, then SIGKILL when it is still there after `grace` ms.
export async function endGroup(pgid, grace = GRACE_MS) {
  if (!signalGroup(pgid, 'SIGTERM')) return;
  const deadline = Date.now() + grace;
  while (Date.now() < deadline) {
    await sleep(50);
    if (!signalGroup(pgid, 0)) return;
  }
  signalGroup(pgid, 'SIGKILL');
  // SIGKILL cannot be refused, but it takes a moment to land.
  for (let i = 0; i < 20 && signalGroup(pgid, 0); i++) await sleep(50);
}

// Ends every group started by this process.
export async function stopAll(grace = GRACE_MS) {
  await Promise.allSettled([...active].map((pgid) => endGroup(pgid, grace)));
}

const WATCHDOG = fileURLToPath(new URL('./watchdog.mjs', import.meta.url));

function startWatchdog(pgid) {
  try {
    const dog = spawn(process.execPath, [WATCHDOG, String(pgid), String(GRACE_MS)], {
      detached: true,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    dog.on('error', () => {});
    dog.stdin.on('error', () => {});
    dog.unref();
    dog.stdin.unref?.();
    return dog;
  } catch {
    return null;
  }
}

// Starts `bin` with `args` in `cwd`, writes `input` to its standard input and
// closes it. `onLine` gets every line of its standard output (without the line
// feed); its standard error is passed on to ours and its tail kept.
// Resolves with { code, signal, spawnError, stderrTail } once the program has
// exited and its output has been read.
export function runInGroup(bin, args, { cwd, input, env, onLine }) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn(bin, args, { cwd, env, detached: true, stdio: ['pipe', 'pipe', 'pipe'] });
    } catch (e) {
      resolve({ code: null, signal: null, spawnError: e, stderrTail: '' });
      return;
    }
    let stderrTail = '';
    let pending = '';
    let exit = null;
    let closed = false;
    let settled = false;
    let dog = null;

    const finish = (extra = {}) => {
      if (settled) return;
      settled = true;
      if (child.pid) active.delete(child.pid);
      if (pending !== '') {
        const last = pending;
        pending = '';
        onLine(last);
      }
      dog?.stdin.end();
      resolve({ ...exit, stderrTail, ...extra });
    };

    child.on('error', (err) => {
      if (!child.pid) {
        exit = { code: null, signal: null };
        finish({ spawnError: err });
      }
    });
    if (!child.pid) return;

    active.add(child.pid);
    dog = startWatchdog(child.pid);

    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (data) => {
      pending += data;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        onLine(line);
      }
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (data) => {
      try {
        process.stderr.write(data);
      } catch {
        // our standard error is gone; the tail is still kept
      }
      stderrTail = (stderrTail + data).slice(-STDERR_TAIL);
    });
    child.stdin.on('error', () => {}); // the program may exit without reading
    child.stdin.end(input);

    let groupEnded = false;
    child.on('close', () => {
      closed = true;
      if (groupEnded) finish();
    });
    child.on('exit', async (code, signal) => {
      exit = { code, signal };
      // Leftovers of the program (background jobs holding our pipes open)
      // are ended; then the remaining output is read to its end.
      await endGroup(child.pid);
      groupEnded = true;
      if (closed) finish();
      else setTimeout(finish, 1000);
    });
  });
}
