// Whether times are shown in local time or UTC: one choice for the whole page, kept in the
// browser between visits.
const KEY = 'varnodel.utc';
const listeners = new Set();
let utc = localStorage.getItem(KEY) === '1';

export function timeOptions() {
  return { utc };
}

export function setUTC(on) {
  utc = !!on;
  localStorage.setItem(KEY, utc ? '1' : '0');
  for (const fn of listeners) fn();
}

export function onTimeZoneChanged(fn) {
  listeners.add(fn);
}
