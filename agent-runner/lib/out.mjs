// Reply lines on standard output, and the way out of the process.
//
// Every reply is one compact JSON object on its own line. When the reader of
// standard output goes away (EPIPE) there is nobody left to answer: the
// handlers registered with onReaderGone run (they end the agent's process
// group) and the process leaves quietly with status 1.

const goneHandlers = [];
let readerGone = false;
let leaving = false;

// Watches the runner's own standard streams; called once by the program
// itself, not when a module is merely imported.
export function watchOutput() {
  process.stdout.on('error', (err) => {
    if (readerGone) return;
    readerGone = true;
    if (err && err.code !== 'EPIPE') {
      try {
        process.stderr.write(`agent-runner: standard output failed: ${err.message}\n`);
      } catch {
        // nothing left to tell
      }
    }
    Promise.allSettled(goneHandlers.map((fn) => fn())).then(() => process.exit(1));
  });
  // Log text that cannot be written is dropped.
  process.stderr.on('error', () => {});
}

export function onReaderGone(fn) {
  goneHandlers.push(fn);
}

export function send(obj) {
  if (readerGone) return;
  process.stdout.write(JSON.stringify(obj) + '\n');
}

export function log(message) {
  try {
    process.stderr.write(`agent-runner: ${message}\n`);
  } catch {
    // standard error gone as well: nothing to do
  }
}

// Ends the process with `code` once what was written has been flushed.
export function leave(code) {
  if (leaving) return;
  leaving = true;
  process.exitCode = code;
  if (readerGone) {
    process.exit(code);
    return;
  }
  process.stdout.write('', () => process.exit(code));
}
