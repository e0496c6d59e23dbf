// Entry point: builds the views and switches between them by the address's #fragment. The
// fragment also carries the open view's state (#trend?sn=…&x=…&window=day), so a reload, a
// bookmark or a link sent to a colleague opens the same thing.
import { loadAliases } from './aliases.js';
import { BatchesView } from './batches.js';
import { LiveView } from './live.js';
import { decodeState, encodeState } from './logic.js';
import { MaintenanceView } from './maintenance.js';
import { showError } from './notify.js';
import { StoredView } from './stored.js';
import { setUTC, timeOptions } from './timezone.js';
import { TrendView } from './trend.js';
import { WaterfallView } from './waterfall.js';

let current = null;
let restoring = false;

// The open view's state goes into the address as it changes, without a new history entry.
function stateChanged() {
  if (restoring || !current) return;
  const view = views[current];
  const hash = encodeState(current, view.state ? view.state() : {});
  if (hash !== location.hash) history.replaceState(null, '', hash);
}

function go(name, state) {
  location.hash = encodeState(name, state);
}

const trend = new TrendView({ onStateChanged: stateChanged });
const stored = new StoredView({
  onTrend: (sn, x) => { go('trend', { ...trend.state(), sn, x, zoom: null }); },
  onWaterfall: (batch, sn) => go('waterfall', { sn, batch }),
  onStateChanged: stateChanged,
});
const views = {
  live: new LiveView({ onStateChanged: stateChanged }),
  stored,
  trend,
  waterfall: new WaterfallView({ onOpenFrame: (key) => go('stored', { frames: [key] }), onStateChanged: stateChanged }),
  batches: new BatchesView({
    onWaterfall: (batch, sn) => go('waterfall', { sn, batch }),
    onExportBatch: (batch, sn, pc) => stored.exportBatch(batch, sn, pc),
  }),
  maintenance: new MaintenanceView(),
};

function route() {
  const { view, state } = decodeState(location.hash);
  const name = view in views ? view : 'live';
  current = name;
  for (const section of document.querySelectorAll('.view')) section.hidden = section.dataset.view !== name;
  for (const tab of document.querySelectorAll('.tabs a')) {
    if (tab.dataset.view === name) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  restoring = true;
  try {
    if (Object.keys(state).length) views[name].restore?.(state);
  } finally {
    restoring = false;
  }
  for (const [key, v] of Object.entries(views)) v.setActive(key === name && !document.hidden);
}

// Preferences of this browser: times in UTC or local time, light or dark colours.
function setupPrefs() {
  const time = document.getElementById('pref-time');
  time.value = timeOptions().utc ? 'utc' : 'local';
  time.addEventListener('change', () => setUTC(time.value === 'utc'));
  const theme = document.getElementById('pref-theme');
  const apply = () => {
    if (theme.value === 'auto') delete document.documentElement.dataset.theme;
    else document.documentElement.dataset.theme = theme.value;
  };
  theme.value = localStorage.getItem('varnodel.theme') ?? 'auto';
  apply();
  theme.addEventListener('change', () => { localStorage.setItem('varnodel.theme', theme.value); apply(); });
}

window.addEventListener('hashchange', route);
// After a clean-up or clearing, views read what is stored again when next shown.
window.addEventListener('varnodel:data-changed', () => { stored.loaded = false; views.batches.loaded = false; });
document.addEventListener('visibilitychange', () => views[current].setActive(!document.hidden));
window.addEventListener('unhandledrejection', (e) => showError(e.reason, 'Unexpected failure'));
window.addEventListener('error', (e) => showError(e.error ?? e.message, 'Unexpected failure'));

// The views, for the browser tests and for a look from the console.
window.varnodel = { views };

setupPrefs();
route();
loadAliases().catch((e) => showError(e, 'Aliases'));
