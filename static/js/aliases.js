// Display names of instrument PCs and devices. A PC is stored as ("pcmac", pc_mac) and a
// device as ("sn", serial number): keyed by the device's own name, so an alias follows the
// device to whichever PC or port it is plugged into.
import { api } from './api.js';

export const PC = 'pcmac';
export const DEVICE = 'sn';

const names = new Map();
const listeners = new Set();

const keyOf = (type, id) => `${type}\u0000${id}`;

function changed() {
  for (const fn of listeners) fn();
}

export function onAliasesChanged(fn) {
  listeners.add(fn);
}

export async function loadAliases() {
  const items = await api.aliases(); // null when no alias is stored
  names.clear();
  for (const it of items ?? []) names.set(keyOf(it.device_type, it.device_id), it.alias);
  changed();
}

// The alias, or '' when none (an empty alias counts as none).
export function aliasOf(type, id) {
  return names.get(keyOf(type, id)) ?? '';
}

export function displayName(type, id) {
  return aliasOf(type, id) || id;
}

export async function saveAlias(type, id, alias) {
  await api.updateAlias(type, id, alias);
  names.set(keyOf(type, id), alias);
  changed();
}
