// How each back-end reads its CLI's output and builds its command line,
// from recorded lines of the real CLIs (the shapes the tests against the
// real CLIs saw), without starting anything.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import * as claude from '../backends/claude.mjs';
import * as codex from '../backends/codex.mjs';
import * as gemini from '../backends/gemini.mjs';
import { splitModel } from '../backends/index.mjs';
import { checkChanges } from '../lib/commands.mjs';
import { tempDir } from './helpers.mjs';
import { rateLimited, resetTimeIn } from '../lib/errors.mjs';

const OK_EXIT = { code: 0, signal: null, stderrTail: '' };

// Feeds `lines` to a back-end's reader; returns the turn's result or the
// error it threw, with the text and notes handed on.
function play(backend, lines, exit = OK_EXIT, cwd = '/w') {
  const texts = [];
  const notes = [];
  const activity = [];
  const reader = backend.streamReader((t) => texts.push(t), (n) => notes.push(n), { cwd, onActivity: (a) => activity.push(a) });
  for (const l of lines) reader.feed(typeof l === 'string' ? l : JSON.stringify(l));
  try {
    return { result: reader.outcome(exit, 'cli'), texts, notes, activity, session: reader.session() };
  } catch (error) {
    return { error, texts, notes, activity, session: reader.session() };
  }
}

test('a model id names its back-end only with a known prefix', () => {
  const cases = [
    ['codex:gpt-5', { backend: 'codex', model: 'gpt-5' }],
    ['gemini:gemini-2.5-pro', { backend: 'gemini', model: 'gemini-2.5-pro' }],
    ['claude:opus', { backend: 'claude', model: 'opus' }],
    ['codex:', { backend: 'codex', model: '' }],
    ['opus', { backend: '', model: 'opus' }],
    ['llama3:8b', { backend: '', model: 'llama3:8b' }],
    ['arn:aws:bedrock:eu-west-1::model/x', { backend: '', model: 'arn:aws:bedrock:eu-west-1::model/x' }],
    ['index:x', { backend: '', model: 'index:x' }],
    [':x', { backend: '', model: ':x' }],
    ['', { backend: '', model: '' }],
    [undefined, { backend: '', model: '' }],
  ];
  for (const [id, want] of cases) assert.deepEqual(splitModel(id), want, String(id));
});

// The result line of Claude Code 2.1.347 for a turn that failed at the API.
const claudeApiFailure = (extra) => ({
  type: 'result', subtype: 'success', is_error: true, terminal_reason: 'api_error', session_id: 's', total_cost_usd: 0,
  usage: { input_tokens: 0, output_tokens: 0 }, ...extra,
});
const claudeApiMessage = (error, text, extra = {}) => ({
  type: 'assistant', is_api_error_message: true, error, session_id: 's',
  message: { model: '<synthetic>', content: [{ type: 'text', text }] }, ...extra,
});

test('claude: failures at the API become one error that says what to do', () => {
  const cases = [
    {
      name: 'not logged in',
      lines: [claudeApiMessage('authentication_failed', 'Not logged in · Please run /login', { api_error: 'no_credential' }),
        claudeApiFailure({ api_error_status: null, api_error: 'no_credential', result: 'Not logged in · Please run /login' })],
      message: /^Claude Code is not logged in .*: log in once by running `claude`.*ANTHROPIC_API_KEY/,
    },
    {
      name: 'invalid key',
      lines: [claudeApiMessage('authentication_failed', 'Invalid API key · Fix external API key'),
        claudeApiFailure({ api_error_status: 401, result: 'Invalid API key · Fix external API key' })],
      message: /^the API refused the credentials \(401: Invalid API key.*check ANTHROPIC_API_KEY/,
    },
    {
      name: 'rate limit',
      lines: [claudeApiMessage('rate_limit', "You've hit your limit · resets 5pm"),
        claudeApiFailure({ api_error_status: 429, result: "You've hit your limit · resets 5pm" })],
      message: /^the agent hit a rate limit or usage limit \(HTTP 429\): You've hit your limit/, kind: 'rate-limit',
    },
    {
      name: 'overload',
      lines: [claudeApiFailure({ api_error_status: 529, result: 'API Error: Repeated 529 Overloaded errors' })],
      message: /^the API is overloaded \(HTTP 529\)/, kind: 'rate-limit',
    },
    {
      name: 'usage limit text without a status',
      lines: [claudeApiFailure({ api_error_status: null, result: "You've hit your session limit · resets 3am" })],
      message: /rate limit or usage limit/, kind: 'rate-limit',
    },
    {
      name: 'another API error',
      lines: [claudeApiMessage('model_not_found', 'There is an issue with the selected model'),
        claudeApiFailure({ api_error_status: 404, result: 'There is an issue with the selected model' })],
      message: /^the agent reported an API error \(HTTP 404\): There is an issue with the selected model/,
    },
    {
      name: 'error_during_execution keeps the reason in errors',
      lines: [{ type: 'result', subtype: 'error_during_execution', is_error: true, session_id: 's',
        errors: ['No conversation found with session ID: 123'] }],
      message: /^the agent failed during execution: No conversation found with session ID: 123$/,
    },
  ];
  for (const c of cases) {
    const { error, result } = play(claude, c.lines, { code: 1, signal: null, stderrTail: '' });
    assert.ok(error, `${c.name}: no error but ${JSON.stringify(result)}`);
    assert.equal(error.name, 'AgentError', c.name);
    assert.match(error.message, c.message, c.name);
    assert.equal(error.kind, c.kind ?? '', c.name);
  }
});

test('claude: the root refusal of a trusting turn says why and what to do', () => {
  const { error } = play(claude, [], {
    code: 1, signal: null, stderrTail: '--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons\n',
  });
  assert.match(error.message, /refuses to run a trusting turn .* as root, because .*; run the worker as a normal user, or.* set IS_SANDBOX=1/);
});

test('claude: API retries become notes, and usage comes from the result', () => {
  const retry = (attempt, delay, status, err) => ({
    type: 'system', subtype: 'api_retry', attempt, max_retries: 10, retry_delay_ms: delay, error_status: status, error: err,
  });
  const { result, notes, texts } = play(claude, [
    retry(1, 606, null, 'unknown'),
    retry(3, 8200, 529, 'overloaded'),
    retry(4, 4000, 429, 'rate_limit'),
    retry(5, 1000, 500, 'server_error'),
    { type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text: 'Hi' } } },
    { type: 'result', subtype: 'success', is_error: false, result: 'Hi', session_id: 's1', total_cost_usd: 0.0125,
      usage: { input_tokens: 10, cache_creation_input_tokens: 100, cache_read_input_tokens: 1000, output_tokens: 5 } },
  ]);
  assert.deepEqual(notes, [
    'API retry 1/10 after 1 s: no answer from the API',
    'API retry 3/10 after 8 s: overloaded',
    'API retry 4/10 after 4 s: rate limited',
    'API retry 5/10 after 1 s: server error (HTTP 500)',
  ]);
  assert.deepEqual(texts, ['Hi']);
  assert.deepEqual(result, {
    text: 'Hi', sessionId: 's1', usage: { inputTokens: 1110, outputTokens: 5, cachedTokens: 1000, costUsd: 0.0125 }, changes: null,
    // The cost is the session's so far, the tokens the turn's own.
    sessionUsage: { costUsd: 0.0125 },
  });
});

test('codex: arguments follow the kind of turn', () => {
  const base = ['exec', '--json', '--skip-git-repo-check', '--color=never', '-C', '/w', '-c', 'approval_policy="never"'];
  const cases = [
    [{ access: 'default' }, ['-s', 'workspace-write', '-']],
    [{ access: 'read-only' }, ['-s', 'read-only', '-']],
    [{ access: 'trust' }, ['--dangerously-bypass-approvals-and-sandbox', '-']],
    [{ access: 'default', sandboxed: true }, ['--dangerously-bypass-approvals-and-sandbox', '-']],
    [{ access: 'read-only', sandboxed: true }, ['--dangerously-bypass-approvals-and-sandbox', '-']],
    [{ access: 'default', model: 'gpt-5', inheritMcp: false, resume: 'th-1' },
      ['-s', 'workspace-write', '-m', 'gpt-5', '-c', 'mcp_servers={}', 'resume', 'th-1', '-']],
  ];
  for (const [turn, rest] of cases) assert.deepEqual(codex.buildArgs({ cwd: '/w', ...turn }), [...base, ...rest]);
});

test('codex: messages are streamed whole, reconnects are shown, the last message answers', () => {
  const { result, texts, notes } = play(codex, [
    { type: 'thread.started', thread_id: 'th-9' },
    { type: 'turn.started' },
    { type: 'error', message: 'Reconnecting... 2/5 (stream disconnected before completion)' },
    { type: 'item.completed', item: { id: 'i0', type: 'error', message: 'Falling back from WebSockets to HTTPS transport.' } },
    { type: 'item.completed', item: { id: 'i1', type: 'agent_message', text: 'Looking.' } },
    { type: 'item.completed', item: { id: 'i2', type: 'command_execution', command: 'ls', exit_code: 0 } },
    { type: 'item.completed', item: { id: 'i3', type: 'agent_message', text: 'Done.' } },
    { type: 'turn.completed', usage: { input_tokens: 40, cached_input_tokens: 8, output_tokens: 18 } },
  ]);
  assert.deepEqual(texts, ['Looking.', '\n\n', 'Done.']);
  assert.deepEqual(notes, [
    'codex: Reconnecting... 2/5 (stream disconnected before completion)',
    'codex: Falling back from WebSockets to HTTPS transport.',
  ]);
  const usage = { inputTokens: 40, outputTokens: 18, cachedTokens: 8 };
  assert.deepEqual(result, { text: 'Done.', sessionId: 'th-9', usage, sessionUsage: usage, changes: null });
});

test('codex: file changes are tallied, and a failed one is a note', () => {
  // Codex 0.177.3 writing under a path whose parent is a file: the patch
  // tool fails ("Failed to write file" on standard error), the turn goes on.
  const change = (id, file, status) => ({ id, type: 'file_change', changes: [{ path: file, kind: 'add' }], status });
  const { result, notes } = play(codex, [
    { type: 'thread.started', thread_id: 'th-1' },
    { type: 'item.started', item: change('i0', '/w/blocker/a.txt', 'in_progress') },
    { type: 'item.completed', item: change('i0', '/w/blocker/a.txt', 'failed') },
    { type: 'item.completed', item: change('i1', '/w/b.txt', 'completed') },
    { type: 'item.completed', item: { id: 'i2', type: 'file_change', changes: [{ path: '/w/c.txt', kind: 'update' }, { path: '/w/d.txt', kind: 'delete' }], status: 'declined' } },
    { type: 'item.completed', item: { id: 'i3', type: 'agent_message', text: 'Done.' } },
    { type: 'turn.completed', usage: { input_tokens: 40, cached_input_tokens: 8, output_tokens: 18 } },
  ]);
  const failures = ['codex: file change add /w/blocker/a.txt: failed', 'codex: file change update /w/c.txt, delete /w/d.txt: declined'];
  assert.deepEqual(notes, failures);
  assert.deepEqual(result.changes, { tried: 3, failed: 2, failures });
  assert.equal(result.text, 'Done.');
  // A turn that changed nothing has no tally at all.
  assert.equal(play(codex, [{ type: 'turn.completed', usage: {} }]).result.changes, null);
});

test('an implementing turn fails only when every file change it tried failed', () => {
  const failures = (n) => Array.from({ length: Math.min(n, 5) }, (_, i) => `change ${i} failed`);
  const cases = [
    [null, null],
    [{ tried: 2, failed: 0, failures: [] }, null],
    [{ tried: 3, failed: 2, failures: failures(2) }, null],
    [{ tried: 1, failed: 1, failures: failures(1) }, /^every file change the agent tried failed \(1 of 1\): change 0 failed$/],
    [{ tried: 7, failed: 7, failures: failures(7) }, /^every file change the agent tried failed \(7 of 7\): change 0 failed; .*; change 4 failed; and 2 more$/],
  ];
  for (const [changes, message] of cases) {
    if (message) assert.throws(() => checkChanges(changes), (e) => e.name === 'AgentError' && message.test(e.message), JSON.stringify(changes));
    else assert.doesNotThrow(() => checkChanges(changes), JSON.stringify(changes));
  }
});

test('codex: failed turns are classified by their message', () => {
  const failed = (message) => [{ type: 'thread.started', thread_id: 't' }, { type: 'turn.failed', error: { message } }];
  const cases = [
    [failed('unexpected status 401 Unauthorized: Incorrect API key provided'), /^Codex could not authenticate .*codex login.*OPENAI_API_KEY/, ''],
    [failed('exceeded retry limit, last status: 429 Too Many Requests'), /rate limit, usage limit or overload: exceeded retry limit/, 'rate-limit'],
    [failed("You've hit your usage limit. Try again later."), /rate limit/, 'rate-limit'],
    [failed('unexpected status 500'), /^the agent failed: unexpected status 500$/, ''],
    [[{ type: 'thread.started', thread_id: 't' }, { type: 'error', message: 'Reconnecting... waiting for network' }],
      /^codex was ended by SIGTERM before the turn completed: Reconnecting... waiting for network$/, ''],
  ];
  for (const [lines, message, kind] of cases) {
    const exit = lines.some((l) => l.type === 'turn.failed') ? { code: 1, signal: null, stderrTail: '' } : { code: null, signal: 'SIGTERM', stderrTail: '' };
    const { error } = play(codex, lines, exit);
    assert.match(error.message, message);
    assert.equal(error.kind, kind);
  }
});

test('gemini: arguments follow the kind of turn, with the tools of the permissions file', (t) => {
  const cwd = tempDir(t);
  const base = ['-p', '', '--output-format', 'stream-json', '--skip-trust'];
  assert.deepEqual(gemini.buildArgs({ cwd, access: 'default' }), [...base, '--approval-mode', 'default']);
  mkdirSync(path.join(cwd, '.claude'));
  writeFileSync(path.join(cwd, '.claude', 'settings.local.json'), JSON.stringify({
    permissions: { allow: ['Edit', 'Write', 'MultiEdit', 'NotebookEdit', 'Read', 'Grep', 'Glob', 'Bash', 'Task', 'mcp__gdrive'], deny: [] },
  }));
  assert.deepEqual(gemini.buildArgs({ cwd, access: 'default', model: 'gemini-2.5-pro', resume: 'abc', inheritMcp: false }), [
    ...base, '--approval-mode', 'default',
    '--allowed-tools', 'replace,write_file,read_file,read_many_files,list_directory,grep_search,glob,run_shell_command',
    '--model', 'gemini-2.5-pro', '--resume', 'abc', '--allowed-mcp-server-names', 'zuv-no-mcp-server',
  ]);
  // The permissions file opens nothing for reviewers.
  assert.deepEqual(gemini.buildArgs({ cwd, access: 'read-only' }), [...base, '--approval-mode', 'plan']);
  assert.deepEqual(gemini.buildArgs({ cwd, access: 'trust' }), [...base, '--approval-mode', 'yolo']);
});

test('gemini: deltas are the answer, errors are shown, the result decides', () => {
  const init = { type: 'init', session_id: 'g-1', model: 'auto' };
  const ok = play(gemini, [
    init,
    { type: 'message', role: 'user', content: 'Write it' },
    { type: 'message', role: 'assistant', content: 'Do', delta: true },
    { type: 'tool_use', tool_name: 'write_file', tool_id: 'w1', parameters: {} },
    { type: 'tool_result', tool_id: 'w1', status: 'success' },
    { type: 'error', severity: 'warning', message: 'Loop detected, stopping' },
    { type: 'message', role: 'assistant', content: 'ne.', delta: true },
    { type: 'result', status: 'success', stats: { total_tokens: 76, input_tokens: 60, output_tokens: 16, cached: 12, input: 48 } },
  ], { code: 0, signal: null, stderrTail: '' });
  assert.deepEqual(ok.texts, ['Do', 'ne.']);
  assert.deepEqual(ok.notes, ['gemini: Loop detected, stopping']);
  assert.deepEqual(ok.result, { text: 'Done.', sessionId: 'g-1', usage: { inputTokens: 60, outputTokens: 16, cachedTokens: 12 } });

  const cases = [
    // The exit code says nothing reliable: 41, 55, status minus 256 …
    [[init, { type: 'result', status: 'error', error: { type: 'Error', message: '[API Error: API key not valid. Please pass a valid API key.]' } }],
      { code: 144, signal: null, stderrTail: '' }, /^Gemini could not authenticate .*GEMINI_API_KEY/, ''],
    [[init, { type: 'result', status: 'error', error: { message: '[API Error: You have exhausted your daily quota on this model.] … or switch to another /auth method' } }],
      { code: 1, signal: null, stderrTail: '' }, /rate limit, quota or overload: .*daily quota/, 'rate-limit'],
    [[], { code: 41, signal: null, stderrTail: 'Please set an Auth method in your settings.json or specify one of the following environment variables before running: GEMINI_API_KEY' },
      /^Gemini could not authenticate/, ''],
    [[init, { type: 'message', role: 'assistant', content: 'half', delta: true }], { code: null, signal: 'SIGKILL', stderrTail: '' },
      /^gemini was ended by SIGKILL without a result$/, ''],
    [[init, { type: 'error', severity: 'error', message: 'boom' }, { type: 'result', status: 'error' }], { code: 0, signal: null, stderrTail: '' },
      /^the agent failed: boom$/, ''],
  ];
  for (const [lines, exit, message, kind] of cases) {
    const { error, result } = play(gemini, lines, exit);
    assert.ok(error, JSON.stringify(result));
    assert.match(error.message, message);
    assert.equal(error.kind, kind);
  }
});

test('tool calls become one short activity note each, paths relative to the folder', () => {
  const long = `npm test -- ${'x'.repeat(300)}`;
  const claudeCalls = [
    { type: 'tool_use', name: 'Edit', input: { file_path: '/w/src/app.ts', old_string: 'a', new_string: 'b' } },
    { type: 'tool_use', name: 'Write', input: { file_path: '/elsewhere/b.txt', content: 'x' } },
    { type: 'tool_use', name: 'Bash', input: { command: 'npm test\n  && echo ok' } },
    { type: 'tool_use', name: 'Bash', input: { command: long } },
    { type: 'tool_use', name: 'Grep', input: { pattern: 'TODO' } },
    { type: 'tool_use', name: 'TodoWrite', input: { todos: [] } },
    { type: 'tool_use', name: 'mcp__db__query', input: {} },
  ];
  const c = play(claude, [{ type: 'assistant', message: { content: [{ type: 'text', text: 'Let me look.' }, ...claudeCalls] } }]);
  assert.deepEqual(c.activity, [
    'editing src/app.ts',
    'writing /elsewhere/b.txt',
    'running npm test && echo ok',
    `running ${long.slice(0, 119 - 'running '.length)}…`,
    'searching for TODO',
    'using mcp__db__query',
  ]);

  const x = play(codex, [
    { type: 'item.started', item: { id: 'c1', type: 'command_execution', command: "/bin/bash -lc 'npm test'", status: 'in_progress' } },
    { type: 'item.completed', item: { id: 'c1', type: 'command_execution', command: "/bin/bash -lc 'npm test'", exit_code: 0 } },
    { type: 'item.completed', item: { id: 'f1', type: 'file_change', status: 'completed', changes: [{ path: '/w/a.ts', kind: 'update' }, { path: '/w/b.ts', kind: 'update' }] } },
    { type: 'item.completed', item: { id: 'f2', type: 'file_change', status: 'completed', changes: [{ path: '/w/c.ts', kind: 'add' }, { path: '/w/d.ts', kind: 'delete' }] } },
  ]);
  assert.deepEqual(x.activity, ['running npm test', 'editing a.ts, b.ts', 'changing c.ts, d.ts']);

  const g = play(gemini, [
    { type: 'tool_use', tool_name: 'replace', tool_id: 't1', parameters: { file_path: '/w/src/app.ts', old_string: 'a', new_string: 'b' } },
    { type: 'tool_use', tool_name: 'run_shell_command', tool_id: 't2', parameters: { command: 'npm test' } },
    { type: 'tool_use', tool_name: 'write_todos', tool_id: 't3', parameters: {} },
  ]);
  assert.deepEqual(g.activity, ['editing src/app.ts', 'running npm test']);
});

test('a failed turn still names its session, so that it can be resumed', () => {
  const cases = [
    [claude, [{ type: 'system', subtype: 'init', session_id: 'c-1' }, { type: 'result', subtype: 'error_max_turns', is_error: true, session_id: 'c-1' }], 'c-1'],
    [codex, [{ type: 'thread.started', thread_id: 'th-2' }, { type: 'turn.failed', error: { message: 'boom' } }], 'th-2'],
    [gemini, [{ type: 'init', session_id: 'g-3' }, { type: 'result', status: 'error', error: { message: 'boom' } }], 'g-3'],
  ];
  for (const [backend, lines, sid] of cases) {
    const { error, session } = play(backend, lines, { code: 1, signal: null, stderrTail: '' });
    assert.ok(error, backend.name);
    assert.equal(session, sid, backend.name);
  }
});

test('what each CLI says for a session it cannot resume is told from other failures', () => {
  const refused = {
    claude: ['No conversation found with session ID: 11111111-2222-3333-4444-555555555555'],
    codex: ['Error: thread/resume: thread/resume failed: no rollout found for thread id 0199a213-81c0-7800-8aa1-bbab2a035a53 (code -32600)'],
    gemini: ['Error resuming session: Invalid session identifier "bogus-id".', 'Error resuming session: No previous sessions found for this project.'],
  };
  for (const backend of [claude, codex, gemini]) {
    for (const said of refused[backend.name]) assert.match(said, backend.resumeRefused, backend.name);
    assert.doesNotMatch('the agent failed: rate limit reached', backend.resumeRefused, backend.name);
  }
});

test('a limit error carries the reset time its words give, and only then', () => {
  const now = Date.parse('2026-12-18T01:00:00Z');
  const local = (...parts) => new Date(...parts).getTime() / 1000;
  const d = new Date(now);
  const today = (h, m) => local(d.getFullYear(), d.getMonth(), d.getDate(), h, m);
  const nowS = now / 1000;
  const cases = [
    ['Claude AI usage limit reached|1767225600', 1767225600],
    ['usage limit reached|1767225600123', 1767225600],
    ["You've hit your usage limit. Try again in 5 minutes.", nowS + 300],
    ['429 Too Many Requests; retry after 30s', nowS + 30],
    ['quota exhausted, resets in 2 hours', nowS + 7200],
    ['rate limit: resets at 2026-12-18T03:15:00Z', nowS + 8100],
    ["You've hit your limit", undefined],
    ['API Error: 429 rate_limit_error', undefined],
    // Local clock times, shown to the minute: the limit lifts within it.
    ['visit https://chatgpt.com/settings/usage to purchase more credits or try again at 5:31 AM.', today(5, 31) + 60],
    ['try again at 12:05 PM.', today(12, 5) + 60],
    ['try again at 12:05 AM.', today(0, 5) + 60],
    ['or try again at Dec 19th, 2026 5:31 PM.', local(2026, 11, 19, 17, 31) + 60],
    ['try again at 13:05 PM.', undefined],
    ['try again later.', undefined],
  ];
  for (const [text, want] of cases) assert.equal(resetTimeIn(text, now), want, text);
  assert.equal(rateLimited('usage limit reached|1767225600').resetAt, 1767225600);
  assert.equal('resetAt' in rateLimited("You've hit your limit"), false);
});
