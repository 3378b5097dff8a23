// A fake agent-runner for the node tests: it follows directives in the
// prompts it is sent (see fake_runner_test_util.h for the list).
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';

let input = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', d => { input += d; });
process.stdin.on('end', () => { main().catch(e => { console.error(e); process.exitCode = 9; }); });

const send = obj => process.stdout.write(JSON.stringify(obj) + '\n');
const sleep = ms => new Promise(r => setTimeout(r, ms));

function turnNumber(label) {
  const file = path.join(process.env.FAKE_STATE, 'turns-' + label.replace(/[^a-z0-9-]/gi, '_'));
  let n = 1;
  try { n = parseInt(fs.readFileSync(file, 'utf8'), 10) + 1; } catch {}
  fs.writeFileSync(file, String(n));
  return n;
}

function directives(prompt, turn) {
  const out = [];
  for (const line of prompt.split('\n')) {
    const m = /^(?:@(\d+) )?([A-Z]+)(?: (.*))?$/.exec(line);
    if (!m || (m[1] && Number(m[1]) !== turn)) continue;
    out.push({ verb: m[2], arg: m[3] ?? '' });
  }
  return out;
}

// A session keeps the prompts it was sent, as an agent keeps its
// conversation: a resumed turn follows the directives of them all.
function sessionFile(id) {
  return path.join(process.env.FAKE_STATE, 'session-' + id.replace(/[^a-z0-9-]/gi, '_'));
}

async function main() {
  const req = JSON.parse(input);
  fs.appendFileSync(process.env.FAKE_LOG, JSON.stringify(req) + '\n');
  // Written whole or not at all: a test that sees the file reads a pid.
  // Parallel turns share the file, so each writes its own temp file.
  const tmp = `${process.env.FAKE_PID_FILE}.${process.pid}`;
  fs.writeFileSync(tmp, String(process.pid));
  fs.renameSync(tmp, process.env.FAKE_PID_FILE);
  const turn = turnNumber(req.label ?? '');
  // The account's usage limit, shared by every label: while it stands, any
  // turn is refused with its reset time.
  const limitFile = path.join(process.env.FAKE_STATE, 'limit');
  const limitedUntil = fs.existsSync(limitFile) ? Number(fs.readFileSync(limitFile, 'utf8')) : 0;
  const refuse = (resetAt, usage) => {
    send({ type: 'agent-error', message: 'usage limit reached', kind: 'rate-limit', ...(resetAt && { resetAt }), ...(usage && { usage }) });
    process.exitCode = 1;
  };
  if (Date.now() < limitedUntil * 1000) return refuse(limitedUntil);
  let usage;
  let sessionUsage;
  let sessionId = 's-' + (req.label ?? '') + '-' + turn;
  let prompt = req.prompt;
  if (req.resume) {
    let before;
    try { before = fs.readFileSync(sessionFile(req.resume), 'utf8'); } catch {}
    if (before === undefined) {
      send({ type: 'agent-error', message: `no session ${req.resume}`, kind: 'resume-refused' });
      process.exitCode = 1;
      return;
    }
    sessionId = req.resume;
    prompt = before + '\n' + req.prompt;
  }
  const forget = directives(prompt, turn).some((d) => d.verb === 'FORGET');
  if (forget) fs.rmSync(sessionFile(sessionId), { force: true });
  else fs.writeFileSync(sessionFile(sessionId), prompt);
  for (const { verb, arg } of directives(prompt, turn)) {
    if (verb === 'SLEEP') { await sleep(Number(arg)); continue; }
    if (verb === 'USAGE') { usage = JSON.parse(arg); continue; }
    if (verb === 'SESSIONUSAGE') { sessionUsage = JSON.parse(arg); continue; }
    if (verb === 'ACT') { send({ type: 'agent-output', chunk: `\n[${arg}]\n`, activity: arg }); continue; }
    if (verb === (req.readOnly ? 'REVIEWSH' : 'SH')) {
      const r = spawnSync('sh', ['-c', arg], { cwd: req.cwd, encoding: 'utf8' });
      if (r.status !== 0) {
        send({ type: 'agent-error', message: `sh: ${arg}: ${r.status} ${r.stderr.trim()}` });
        process.exitCode = 1;
        return;
      }
      continue;
    }
    if (verb === 'LIMIT') {
      const resetAt = Math.ceil(Date.now() / 1000 + Number(arg));
      fs.writeFileSync(limitFile, String(resetAt));
      return refuse(resetAt, usage);
    }
    if (verb === 'FAIL') {
      send({ type: 'agent-error', message: arg, sessionId, ...(usage && { usage }) });
      process.exitCode = 1;
      return;
    }
    if (req.readOnly) {
      if (verb === 'VERDICT') {
        const target = /Then write (.+) with EXACTLY:/.exec(req.prompt)[1];
        fs.writeFileSync(target, arg);
      }
      continue;
    }
    const sp = arg.indexOf(' ');
    const rel = sp < 0 ? arg : arg.slice(0, sp);
    const file = path.join(req.cwd, rel);
    if (verb === 'FORGET') continue;
    if (verb === 'WRITE') {
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, arg.slice(sp + 1) + '\n');
    } else if (verb === 'DELETE') {
      fs.rmSync(file);
    } else if (verb === 'SAY') {
      send({ type: 'agent-output', chunk: arg });
    }
  }
  send({ type: 'agent-result', text: 'ok', sessionId, ...(usage && { usage }), ...(sessionUsage && { sessionUsage }) });
}
