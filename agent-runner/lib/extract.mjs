// Finding JSON values in an agent's prose answer.

// The end (exclusive) of the bracketed value that starts at text[start],
// honouring JSON strings; -1 when it is never closed.
function closingIndex(text, start) {
  const stack = [];
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') i++;
      else if (c === '"') inString = false;
      continue;
    }
    if (c === '"') inString = true;
    else if (c === '[' || c === '{') stack.push(c === '[' ? ']' : '}');
    else if (c === ']' || c === '}') {
      if (stack.pop() !== c) return -1;
      if (stack.length === 0) return i + 1;
    }
  }
  return -1;
}

// Values that parse as JSON, starting at each `open` character of the text,
// outermost first; a value found is not searched again for inner values
// unless `accept` turns it down.
function bareValues(text, open, accept) {
  const found = [];
  for (let i = text.indexOf(open); i >= 0; i = text.indexOf(open, i + 1)) {
    const end = closingIndex(text, i);
    if (end < 0) continue;
    let value;
    try {
      value = JSON.parse(text.slice(i, end));
    } catch {
      continue;
    }
    if (accept(value)) {
      found.push(value);
      i = end - 1;
    }
  }
  return found;
}

function fencedBlocks(text) {
  return [...text.matchAll(/```[A-Za-z0-9_-]*[ \t]*\r?\n([\s\S]*?)```/g)].map((m) => m[1].trim());
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function nodeList(value) {
  if (Array.isArray(value) && value.length > 0 && value.every(isObject)) return value;
  if (isObject(value)) {
    const key = Object.keys(value).find((k) => /^(nodes|tasks)$/i.test(k));
    if (key && Array.isArray(value[key])) return nodeList(value[key]);
  }
  return null;
}

// The node array of a planner's answer: from the last fenced block that holds
// one, else the last bare array of objects in the text. null when none.
export function findNodeArray(text) {
  for (const block of fencedBlocks(text).reverse()) {
    try {
      const list = nodeList(JSON.parse(block));
      if (list) return list;
    } catch {
      // not JSON; maybe a bare array inside it below
    }
  }
  const bare = bareValues(text, '[', (v) => nodeList(v) !== null);
  return bare.length ? bare[bare.length - 1] : null;
}

// The key of `obj` named `name`, exactly or else in any letter case.
function keyOf(obj, name) {
  if (Object.hasOwn(obj, name)) return name;
  return Object.keys(obj).find((k) => k.toLowerCase() === name);
}

// A verdict object { pass: boolean, feedback: string } from a parsed value,
// or null when it is not one.
export function asVerdict(value) {
  if (!isObject(value)) return null;
  const pk = keyOf(value, 'pass');
  if (pk === undefined || typeof value[pk] !== 'boolean') return null;
  const fk = keyOf(value, 'feedback');
  const feedback = fk === undefined || value[fk] === null ? '' : value[fk];
  if (typeof feedback !== 'string') return null;
  return { pass: value[pk], feedback };
}

// The last verdict object in an answer, fenced or bare; null when none.
export function findVerdict(text) {
  for (const block of fencedBlocks(text).reverse()) {
    try {
      const v = asVerdict(JSON.parse(block));
      if (v) return v;
    } catch {
      // fall through to the bare search
    }
  }
  const bare = bareValues(text, '{', (v) => asVerdict(v) !== null);
  return bare.length ? asVerdict(bare[bare.length - 1]) : null;
}
