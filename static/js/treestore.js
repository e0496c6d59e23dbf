// The device tree of /api/tree, fetched once and shared by the views that need it.
import { api } from './api.js';

let roots = null;
let pending = null;
const listeners = new Set();

export function onTreeChanged(fn) {
  listeners.add(fn);
}

export function currentTree() {
  return roots;
}

// Concurrent callers share one request.
export function loadTree() {
  pending ??= api.tree()
    .then((answer) => {
      roots = answer ?? [];
      for (const fn of listeners) fn(roots);
      return roots;
    })
    .finally(() => { pending = null; });
  return pending;
}

// Serial numbers of every device in the tree, without repeats, in text order.
export function deviceSNs() {
  const sns = new Set();
  for (const pc of roots ?? []) for (const dev of pc.children ?? []) sns.add(dev.name);
  return [...sns].sort((a, b) => a.localeCompare(b, undefined, { numeric: true }));
}

// A frame leaf's composite key "batch_counter|sn|idx|unixtime", split into its parts. The
// numbers stay text: they may exceed what a JavaScript number holds exactly.
export function parseKey(batchId) {
  const [batch, sn, idx, unixtime] = batchId.split('|');
  return { batchId, batch, sn, idx, unixtime };
}
