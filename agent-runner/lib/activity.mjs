// Short notes on what an agent is doing, one per tool call: "editing
// src/app.ts", "running npm test". They let a person watching a long turn
// see it work. The tool's input comes from the agent, so every note is one
// line of bounded length.
import path from 'node:path';

const MAX = 120;

// `s` on one line, at most MAX characters.
export function oneLine(s) {
  const t = String(s ?? '').replace(/\s+/g, ' ').trim();
  return t.length > MAX ? `${t.slice(0, MAX - 1)}…` : t;
}

// A path as the note shows it: relative to `cwd` when it lies beneath it.
export function shownPath(p, cwd) {
  if (typeof p !== 'string' || p === '') return '';
  if (cwd && path.isAbsolute(p)) {
    const rel = path.relative(cwd, p);
    if (rel && !rel.startsWith('..') && !path.isAbsolute(rel)) return rel;
  }
  return p;
}

// The command inside a shell wrapper ("bash -lc 'npm test'" → "npm test").
export function shownCommand(cmd) {
  let c = Array.isArray(cmd) ? cmd.join(' ') : String(cmd ?? '');
  const m = /^(?:\/\S*\/)?(?:ba|z)?sh\s+-l?c\s+(['"])([\s\S]*)\1\s*$/.exec(c.trim());
  if (m) c = m[2];
  return c;
}

// Per tool name (Claude Code's and Gemini CLI's): the verb of its note and
// the input key that names what it works on.
const TOOLS = {
  Write: ['writing', 'file_path', 'path'],
  Edit: ['editing', 'file_path', 'path'],
  MultiEdit: ['editing', 'file_path', 'path'],
  NotebookEdit: ['editing', 'notebook_path', 'path'],
  Read: ['reading', 'file_path', 'path'],
  Bash: ['running', 'command'],
  Grep: ['searching for', 'pattern'],
  Glob: ['looking for', 'pattern'],
  WebFetch: ['fetching', 'url'],
  WebSearch: ['searching the web for', 'query'],
  Task: ['delegating', 'description'],
  Agent: ['delegating', 'description'],
  write_file: ['writing', 'file_path', 'path'],
  replace: ['editing', 'file_path', 'path'],
  edit: ['editing', 'file_path', 'path'],
  read_file: ['reading', 'file_path', 'path'],
  read_many_files: ['reading', 'paths'],
  run_shell_command: ['running', 'command'],
  search_file_content: ['searching for', 'pattern'],
  grep: ['searching for', 'pattern'],
  glob: ['looking for', 'pattern'],
  list_directory: ['listing', 'dir_path', 'path'],
  web_fetch: ['fetching', 'prompt'],
  google_web_search: ['searching the web for', 'query'],
};

const PATH_VERBS = new Set(['writing', 'editing', 'reading', 'listing']);

// The note for a call of tool `name` with `input`; null for a tool that
// changes nothing worth showing (a to-do list).
export function toolNote(name, input, cwd) {
  if (typeof name !== 'string' || name === '' || /^todo/i.test(name) || name === 'write_todos') return null;
  const spec = TOOLS[name];
  if (!spec) return oneLine(`using ${name}`);
  const [verb, ...keys] = spec;
  const args = input && typeof input === 'object' ? input : {};
  let target = keys.map((k) => args[k]).find((v) => (typeof v === 'string' && v) || Array.isArray(v));
  if (Array.isArray(target)) target = target.filter((v) => typeof v === 'string').map((v) => shownPath(v, cwd)).join(', ');
  else if (verb === 'running') target = shownCommand(target);
  else if (PATH_VERBS.has(verb)) target = shownPath(target, cwd);
  return oneLine(target ? `${verb} ${target}` : verb);
}

// The note for the files of a file change: "editing a.ts, b.ts", "adding
// c.ts", or "changing …" when the kinds differ.
export function changeNote(changes, cwd) {
  const list = (Array.isArray(changes) ? changes : []).filter((c) => typeof c?.path === 'string');
  if (list.length === 0) return null;
  const verbs = { add: 'adding', delete: 'deleting', update: 'editing' };
  const kinds = new Set(list.map((c) => c.kind));
  const verb = kinds.size === 1 ? verbs[[...kinds][0]] ?? 'changing' : 'changing';
  return oneLine(`${verb} ${list.map((c) => shownPath(c.path, cwd)).join(', ')}`);
}
