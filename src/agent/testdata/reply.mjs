// Reads the whole request first, as the real runner does, then writes the
// file FAKE_REPLY_FILE to stdout verbatim and FAKE_STDERR to stderr, and
// exits with FAKE_EXIT. With FAKE_HANG set it stays running afterwards.
import { readFileSync } from 'node:fs';

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const env = process.env;
  if (env.FAKE_REPLY_FILE) process.stdout.write(readFileSync(env.FAKE_REPLY_FILE));
  if (env.FAKE_STDERR) process.stderr.write(env.FAKE_STDERR);
  process.exitCode = Number(env.FAKE_EXIT ?? 0);
  if (env.FAKE_HANG) setTimeout(() => {}, 600000);
});
