import { explainServerText } from './logic.js';

// Message strip under the header. Errors stay until dismissed; a message equal to the newest
// one bumps its counter instead of stacking, so a failing poll cannot flood the page.

const INFO_MS = 5000;
let strip = null;

function container() {
  strip ??= document.getElementById('messages');
  return strip;
}

function post(kind, text) {
  const box = container();
  const last = box.firstElementChild;
  if (last && last.dataset.kind === kind && last.dataset.text === text) {
    const n = Number(last.dataset.count) + 1;
    last.dataset.count = String(n);
    last.querySelector('.count').textContent = `×${n}`;
    return last;
  }
  const item = document.createElement('div');
  item.className = `message ${kind}`;
  item.dataset.kind = kind;
  item.dataset.text = text;
  item.dataset.count = '1';
  const body = document.createElement('span');
  body.className = 'text';
  body.textContent = text;
  const count = document.createElement('span');
  count.className = 'count';
  const close = document.createElement('button');
  close.type = 'button';
  close.className = 'close';
  close.setAttribute('aria-label', 'Dismiss');
  close.textContent = '×';
  close.addEventListener('click', () => item.remove());
  item.append(body, count, close);
  box.prepend(item);
  if (kind === 'info') setTimeout(() => item.remove(), INFO_MS);
  return item;
}

export function showError(err, context) {
  let text = err instanceof Error ? err.message : String(err);
  // A text of the server's own comes with a plain sentence saying what it means.
  const plain = explainServerText(err?.status === 0 ? 'network error' : err?.body ?? '');
  if (plain) text = `${plain} (${text})`;
  console.error(context ?? '', err);
  return post('error', context ? `${context}: ${text}` : text);
}

export function showInfo(text) {
  return post('info', text);
}
