// The agent tools the runner grants. The worker alone decides which tools an
// implementing turn may use: it writes that list into the permissions file
// of the work folder, and the runner reads it from there rather than keeping
// a copy. What the runner owns are the tools of a read-only turn and how the
// worker's tool names (Claude Code's) map onto other CLIs.
import { readFileSync } from 'node:fs';
import path from 'node:path';

// The permissions file the worker writes, relative to the work folder.
export const PERMISSIONS_FILE = path.join('.claude', 'settings.local.json');

// Tools a read-only turn may use, and those it must never get, whatever the
// user's own settings allow.
export const READ_TOOLS = ['Read', 'Grep', 'Glob'];
export const WRITE_TOOLS = ['Edit', 'Write', 'MultiEdit', 'NotebookEdit', 'Bash'];
// The write tools that change files and nothing else; what a shell command
// did cannot be told from its call.
export const FILE_TOOLS = WRITE_TOOLS.filter((t) => t !== 'Bash');

// The worker's tool list for work in `cwd`; [] when there is no permissions
// file or it cannot be read.
export function workerTools(cwd) {
  let allow;
  try {
    allow = JSON.parse(readFileSync(path.join(cwd, PERMISSIONS_FILE), 'utf8'))?.permissions?.allow;
  } catch {
    return [];
  }
  return Array.isArray(allow) ? allow : [];
}

// The Gemini CLI tools that do what the worker's tools do. Tools without a
// counterpart are left out.
const GEMINI_TOOLS = {
  Read: ['read_file', 'read_many_files', 'list_directory'],
  Grep: ['grep_search'],
  Glob: ['glob'],
  Edit: ['replace'],
  MultiEdit: ['replace'],
  Write: ['write_file'],
  Bash: ['run_shell_command'],
};

export function geminiTools(tools) {
  const out = new Set();
  for (const tool of tools) for (const g of GEMINI_TOOLS[tool] ?? []) out.add(g);
  return [...out];
}
