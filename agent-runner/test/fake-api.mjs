// A stand-in for the three vendors' model APIs on 127.0.0.1, enough of each
// for the real agent CLIs to run a turn against it: the Messages API
// (Claude Code), the Responses API (Codex) and the Generative Language API
// (Gemini CLI), each streamed the way the CLI asks for it.
//
// `mode` decides what the "model" does:
//   write   first asks to write `file` (absolute path) with `content` through
//           the CLI's own file tool, then, once it sees the tool's result,
//           answers `answer`
//   status  answers every model request with HTTP `status` (401, 429, …) in
//           the vendor's error format
//   hang    reads the request and never answers
//   limited answers the first `refusals` model calls with a 429 that says
//           when the limit lifts (`resetAt`, seconds since the epoch, or
//           `resetIn` seconds after the refusal) the way each vendor says
//           it, then goes on as `write`
// Every request is kept in `requests` (method, path, vendor, parsed body).
import http from 'node:http';

const json = (res, status, body, headers = {}) => {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify(body));
};

function sse(res) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  return (event, data) => {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${JSON.stringify(data)}\n\n`);
  };
}

// Whether the model asks to write the file (once the limits let it answer).
const writes = (cfg) => cfg.mode === 'write' || cfg.mode === 'limited';

function vendorOf(path) {
  if (path.startsWith('/v1/messages')) return 'anthropic';
  if (path.startsWith('/v1/responses') || path.startsWith('/v1/models')) return 'openai';
  if (path.startsWith('/v1beta/')) return 'gemini';
  return 'other';
}

// ---------------------------------------------------------------- Anthropic

const A_USAGE = { input_tokens: 11, cache_creation_input_tokens: 2, cache_read_input_tokens: 5, output_tokens: 7 };

// Whether the conversation holds a tool result anywhere: the write is asked
// for once per conversation, so a resumed one is answered straight away.
function anthropicSawToolResult(body) {
  return (body.messages ?? []).some((m) => Array.isArray(m?.content) && m.content.some((c) => c?.type === 'tool_result'));
}

function anthropicTurn(cfg, body, res) {
  const hasWrite = (body.tools ?? []).some((t) => t?.name === 'Write');
  const wantsTool = writes(cfg) && hasWrite && !anthropicSawToolResult(body);
  const block = wantsTool
    ? { type: 'tool_use', id: 'toolu_fake_1', name: 'Write', input: { file_path: cfg.file, content: cfg.content } }
    : { type: 'text', text: cfg.answer };
  const message = {
    id: 'msg_fake', type: 'message', role: 'assistant', model: body.model, content: [block],
    stop_reason: wantsTool ? 'tool_use' : 'end_turn', stop_sequence: null, usage: A_USAGE,
  };
  if (!body.stream) return json(res, 200, message);
  const send = sse(res);
  send('message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null, usage: { ...A_USAGE, output_tokens: 1 } } });
  if (wantsTool) {
    send('content_block_start', { type: 'content_block_start', index: 0, content_block: { ...block, input: {} } });
    send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } });
  } else {
    send('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
    const mid = Math.ceil(cfg.answer.length / 2);
    for (const part of [cfg.answer.slice(0, mid), cfg.answer.slice(mid)]) {
      send('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: part } });
    }
  }
  send('content_block_stop', { type: 'content_block_stop', index: 0 });
  send('message_delta', { type: 'message_delta', delta: { stop_reason: message.stop_reason, stop_sequence: null }, usage: { output_tokens: A_USAGE.output_tokens } });
  send('message_stop', { type: 'message_stop' });
  res.end();
}

function anthropicError(res, status) {
  const type = { 401: 'authentication_error', 429: 'rate_limit_error', 529: 'overloaded_error' }[status] ?? 'api_error';
  const message = { 401: 'invalid x-api-key', 429: 'Number of request tokens has exceeded your per-minute rate limit', 529: 'Overloaded' }[status] ?? 'error';
  json(res, status, { type: 'error', error: { type, message } }, { 'retry-after': '0' });
}

// A usage limit of a subscription: the unified limit headers say it is
// rejected and when it resets; retry-after says the same in seconds.
function anthropicLimit(res, resetAt, secs) {
  json(res, 429, { type: 'error', error: { type: 'rate_limit_error', message: 'This request would exceed your account\'s rate limit. Please try again later.' } }, {
    'retry-after': String(secs),
    'anthropic-ratelimit-unified-status': 'rejected',
    'anthropic-ratelimit-unified-reset': String(resetAt),
    'anthropic-ratelimit-unified-representative-claim': 'five_hour',
  });
}

// ------------------------------------------------------------------- OpenAI

const O_USAGE = {
  input_tokens: 20, input_tokens_details: { cached_tokens: 4 },
  output_tokens: 9, output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 29,
};

function openaiSawToolResult(body) {
  return (body.input ?? []).some((i) => /_call_output$/.test(i?.type ?? ''));
}

// The tools Codex offers, by name: { kind: "function" | "custom", code }
// where `code` marks the tools nested in its JavaScript "exec" tool. Which
// set it offers depends on the model.
function codexTools(body) {
  const found = new Map();
  const walk = (list, nested) => {
    for (const t of list ?? []) {
      if (t?.type === 'namespace') walk(t.tools, nested);
      else if (t?.name) found.set(t.name, { kind: t.type, nested });
      if (t?.type === 'custom' && t.name === 'exec' && /\bapply_patch\(/.test(t.description ?? '')) {
        found.set('apply_patch', { kind: 'code', nested: true });
      }
    }
  };
  walk(body.tools, false);
  for (const item of body.input ?? []) if (item?.type === 'additional_tools') walk(item.tools, false);
  return found;
}

function codexPatch(file, content) {
  const lines = content.replace(/\n$/, '').split('\n').map((l) => `+${l}`).join('\n');
  return `*** Begin Patch\n*** Add File: ${file}\n${lines}\n*** End Patch\n`;
}

// A call that writes `file` through whichever file or shell tool is offered.
function codexWriteCall(body, file, content) {
  const tools = codexTools(body);
  const base = { id: 'fc_fake_1', call_id: 'call_fake_1', status: 'completed' };
  const patch = codexPatch(file, content);
  const applyPatch = tools.get('apply_patch');
  if (applyPatch?.kind === 'code') {
    return { ...base, type: 'custom_tool_call', name: 'exec', input: `const r = await tools.apply_patch(${JSON.stringify(patch)});\ntext(JSON.stringify(r));` };
  }
  if (applyPatch?.kind === 'custom') return { ...base, type: 'custom_tool_call', name: 'apply_patch', input: patch };
  if (applyPatch?.kind === 'function') return { ...base, type: 'function_call', name: 'apply_patch', arguments: JSON.stringify({ input: patch }) };
  const q = (v) => `'${v.replace(/'/g, `'\\''`)}'`;
  const cmd = `printf '%s' ${q(content)} > ${q(file)}`;
  return { ...base, type: 'function_call', name: 'exec_command', arguments: JSON.stringify({ cmd }) };
}

function openaiTurn(cfg, body, res) {
  const wantsTool = writes(cfg) && !openaiSawToolResult(body);
  const id = `resp_fake_${Date.now()}`;
  const item = wantsTool
    ? codexWriteCall(body, cfg.file, cfg.content)
    : { type: 'message', id: 'msg_fake_1', role: 'assistant', status: 'completed',
        content: [{ type: 'output_text', text: cfg.answer, annotations: [] }] };
  const response = { id, object: 'response', status: 'completed', model: body.model, output: [item], usage: O_USAGE };
  const send = sse(res);
  send('response.created', { type: 'response.created', response: { ...response, status: 'in_progress', output: [] } });
  send('response.output_item.added', { type: 'response.output_item.added', output_index: 0, item });
  if (!wantsTool) {
    send('response.output_text.delta', { type: 'response.output_text.delta', item_id: item.id, output_index: 0, content_index: 0, delta: cfg.answer });
  }
  send('response.output_item.done', { type: 'response.output_item.done', output_index: 0, item });
  send('response.completed', { type: 'response.completed', response });
  res.end();
}

function openaiError(res, status) {
  const error = {
    401: { message: 'Incorrect API key provided: sk-fake. You can find your API key at the dashboard.', type: 'invalid_request_error', code: 'invalid_api_key' },
    429: { message: 'Rate limit reached for requests', type: 'requests', code: 'rate_limit_exceeded' },
  }[status] ?? { message: 'error', type: 'server_error', code: null };
  json(res, status, { error }, { 'retry-after': '0' });
}

// A used-up plan: the error names the limit and when it resets.
function openaiLimit(res, resetAt, secs) {
  const error = { type: 'usage_limit_reached', message: 'The usage limit has been reached', plan_type: 'plus', resets_at: resetAt, resets_in_seconds: secs };
  json(res, 429, { error }, { 'retry-after': String(secs) });
}

// ------------------------------------------------------------------- Gemini

const G_USAGE = { promptTokenCount: 30, cachedContentTokenCount: 6, candidatesTokenCount: 8, totalTokenCount: 38 };

function geminiSawToolResult(body) {
  return (body.contents ?? []).some((c) => (c?.parts ?? []).some((p) => p?.functionResponse));
}

function geminiHasWrite(body) {
  return (body.tools ?? []).some((t) => (t.functionDeclarations ?? []).some((f) => f.name === 'write_file'));
}

// A value that fits a JSON schema: the CLI's own side requests (choosing a
// model for the turn, say) ask for JSON and retry until they get it.
function fitSchema(schema) {
  switch (String(schema?.type ?? '').toLowerCase()) {
    case 'object':
      return Object.fromEntries(Object.entries(schema.properties ?? {}).map(([k, v]) => [k, fitSchema(v)]));
    case 'array':
      return [];
    case 'integer':
    case 'number':
      return 10;
    case 'boolean':
      return false;
    default:
      return schema?.enum?.[0] ?? 'fake';
  }
}

function geminiTurn(cfg, body, res, streaming) {
  const schema = body.generationConfig?.responseJsonSchema ?? body.generationConfig?.responseSchema;
  const wantsTool = writes(cfg) && geminiHasWrite(body) && !geminiSawToolResult(body);
  const parts = schema
    ? [{ text: JSON.stringify(fitSchema(schema)) }]
    : wantsTool
      ? [{ functionCall: { name: 'write_file', args: { file_path: cfg.file, content: cfg.content } } }]
      : [{ text: cfg.answer }];
  const chunk = { candidates: [{ content: { role: 'model', parts }, finishReason: 'STOP', index: 0 }], usageMetadata: G_USAGE, modelVersion: 'fake' };
  if (!streaming) return json(res, 200, chunk);
  const send = sse(res);
  send(null, chunk);
  res.end();
}

function geminiError(res, status) {
  const st = { 401: 'UNAUTHENTICATED', 429: 'RESOURCE_EXHAUSTED' }[status] ?? 'INTERNAL';
  const message = { 401: 'API key not valid. Please pass a valid API key.', 429: 'Resource has been exhausted (e.g. check quota).' }[status] ?? 'error';
  // A 429 is an exhausted daily quota, which the CLI gives up on at once; a
  // per-minute limit it retries ten times over minutes.
  const details = status === 429
    ? [{ '@type': 'type.googleapis.com/google.rpc.QuotaFailure', violations: [{ quotaId: 'GenerateRequestsPerDayPerProjectPerModel-FreeTier' }] }]
    : [];
  json(res, status, { error: { code: status, message, status: st, details } });
}

// A per-minute quota with the delay the API asks for before a retry.
function geminiLimit(res, secs) {
  const details = [
    { '@type': 'type.googleapis.com/google.rpc.QuotaFailure', violations: [{ quotaId: 'GenerateRequestsPerMinutePerProjectPerModel-FreeTier' }] },
    { '@type': 'type.googleapis.com/google.rpc.RetryInfo', retryDelay: `${secs}s` },
  ];
  json(res, 429, { error: { code: 429, message: `You exceeded your current quota. Please retry in ${secs}s.`, status: 'RESOURCE_EXHAUSTED', details } });
}

// ------------------------------------------------------------------- server

export async function startFakeApi(cfg) {
  const config = { answer: 'Done.', content: 'written by the fake model\n', ...cfg };
  const requests = [];
  let limitedLeft = config.refusals ?? 0;
  const limitResets = [];
  const waiters = [];
  const hanging = new Set();
  const closeWaiters = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (raw += d));
    req.on('end', () => {
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = raw;
      }
      const path = req.url ?? '';
      const vendor = vendorOf(path);
      const entry = { method: req.method, path, vendor, headers: req.headers, body };
      requests.push(entry);
      for (const w of [...waiters]) if (w.check(entry)) w.resolve(entry);
      handle(entry, res);
    });
  });
  // Codex first tries the Responses API over a WebSocket; refusing the
  // upgrade makes it fall back to plain HTTP.
  server.on('upgrade', (req, socket) => {
    socket.end('HTTP/1.1 426 Upgrade Required\r\ncontent-length: 0\r\n\r\n');
  });

  function isModelCall({ method, path, vendor }) {
    if (method !== 'POST') return false;
    if (vendor === 'anthropic') return /^\/v1\/messages(\?|$)/.test(path);
    if (vendor === 'openai') return path.startsWith('/v1/responses');
    if (vendor === 'gemini') return /:(stream)?generateContent/i.test(path);
    return false;
  }

  function handle(entry, res) {
    const { vendor, path, body } = entry;
    if (vendor === 'gemini' && /:countTokens/.test(path)) return json(res, 200, { totalTokens: 10 });
    if (vendor === 'openai' && path.startsWith('/v1/models')) return json(res, 200, { object: 'list', data: [] });
    if (!isModelCall(entry)) return json(res, 404, { error: { message: `fake api: no ${entry.method} ${path}` } });
    if (config.mode === 'hang') {
      hanging.add(res);
      res.on('close', () => {
        hanging.delete(res);
        entry.closed = true;
        for (const w of [...closeWaiters]) w();
      });
      return;
    }
    if (config.mode === 'limited' && limitedLeft > 0) {
      limitedLeft--;
      const now = Math.floor(Date.now() / 1000);
      const resetAt = config.resetAt ?? now + config.resetIn;
      limitResets.push(resetAt);
      const secs = Math.max(0, resetAt - now);
      if (vendor === 'anthropic') return anthropicLimit(res, resetAt, secs);
      if (vendor === 'openai') return openaiLimit(res, resetAt, secs);
      return geminiLimit(res, secs);
    }
    if (config.mode === 'status') {
      if (vendor === 'anthropic') return anthropicError(res, config.status);
      if (vendor === 'openai') return openaiError(res, config.status);
      return geminiError(res, config.status);
    }
    if (vendor === 'anthropic') return anthropicTurn(config, body, res);
    if (vendor === 'openai') return openaiTurn(config, body, res);
    return geminiTurn(config, body, res, /:streamGenerateContent/.test(path));
  }

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    modelCalls: () => requests.filter(isModelCall),
    // When each limit the API refused a call for lifts, in seconds since the epoch.
    limitResets,
    // Resolves with the first request (already seen or still to come) for
    // which `check` holds.
    waitFor(check = isModelCall) {
      const seen = requests.find(check);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve) => waiters.push({ check, resolve }));
    },
    // Resolves once every request left hanging has been given up by the
    // client (its connection closed), that is, once the CLI is gone.
    allHangingClosed() {
      return new Promise((resolve) => {
        const check = () => hanging.size === 0 && resolve();
        closeWaiters.push(check);
        check();
      });
    },
    close() {
      for (const res of hanging) res.destroy();
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// `node fake-api.mjs serve <mode> [file]` serves until stopped and logs the
// requests, for trying a CLI by hand. (Run without arguments, as a test runner
// scanning the folder does, it does nothing.)
if (process.argv[2] === 'serve') {
  const [mode = 'write', file = '/tmp/fake-api-out.txt'] = process.argv.slice(3);
  const api = await startFakeApi(mode.startsWith('status-') ? { mode: 'status', status: Number(mode.slice(7)) } : { mode, file });
  console.log(api.url);
  let n = 0;
  setInterval(() => {
    for (; n < api.requests.length; n++) {
      const r = api.requests[n];
      console.log(r.method, r.path, r.vendor, process.env.FAKE_API_DUMP ? JSON.stringify(r.body) : '');
    }
  }, 200);
}
