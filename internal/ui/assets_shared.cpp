// The theme, navigation and script helpers that every page shares.
#include "internal/ui/assets.h"

namespace velk::ui {

// System fonts only: a web-font service would tell a third party who opened the page.
const std::string_view kSharedStyle = R"css(
:root{--tarn-red:#EE342E;--tarn-dark:#8E0614;--tarn-black:#040302;--tarn-white:#FCFCFC;
--tarn-bg:#FBFBFA;--tarn-border:#E8E8E4;--tarn-muted:#9B9A97;--tarn-red-subtle:rgba(238,52,46,.06);
--tarn-red-dim:rgba(238,52,46,.15);
--font-body:Inter,system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;
--font-mono:"JetBrains Mono",ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;
--r-sm:4px;--r-md:8px;--r-lg:12px}
*{box-sizing:border-box}
body{margin:0;background:var(--tarn-bg);color:var(--tarn-black);font-family:var(--font-body);font-size:14px;line-height:1.5}
.tarn-nav{position:sticky;top:0;z-index:10;background:var(--tarn-black);color:var(--tarn-white)}
.tarn-nav-inner{max-width:1080px;height:56px;margin:0 auto;padding:0 2rem;display:flex;align-items:center;gap:1.5rem}
.tarn-brand{display:flex;align-items:center;gap:.5rem;color:var(--tarn-white);text-decoration:none;font-weight:700;margin-right:auto}
.tarn-nav a.tarn-link{color:var(--tarn-muted);text-decoration:none;font-weight:500}
.tarn-nav a.tarn-link.active,.tarn-nav a.tarn-link:hover{color:var(--tarn-white)}
.tarn-container{max-width:1080px;margin:0 auto;padding:2rem}
.tarn-card{background:#fff;border:1px solid var(--tarn-border);border-radius:var(--r-lg);padding:1rem}
.tarn-card.clickable{cursor:pointer}.tarn-card.clickable:hover{border-color:var(--tarn-red)}
.tarn-tag{display:inline-block;color:var(--tarn-red);background:var(--tarn-red-subtle);border-radius:var(--r-sm);padding:0 .4rem;margin:0 .25rem .25rem 0;font-size:12px}
.tarn-badge{display:inline-block;text-transform:uppercase;border-radius:999px;padding:.05rem .55rem;font-size:11px;font-weight:600;letter-spacing:.03em;background:#eee;color:#555}
.tarn-badge.open{background:#e5f6ea;color:#17803d}.tarn-badge.claimed{background:#e6effc;color:#1d5fc4}
.tarn-badge.submitted{background:#fdf3dc;color:#a86a00}.tarn-badge.done{background:#eeeeec;color:#6b6a67}
.tarn-badge.red{background:var(--tarn-red-dim);color:var(--tarn-dark)}
.tarn-btn{font:inherit;font-weight:600;border-radius:var(--r-md);padding:.5rem 1rem;cursor:pointer;border:1px solid var(--tarn-red);background:var(--tarn-red);color:#fff}
.tarn-btn.secondary{background:#fff;color:var(--tarn-black);border-color:var(--tarn-border)}
.tarn-input,.tarn-textarea{font:inherit;width:100%;padding:.5rem .7rem;border:1px solid var(--tarn-border);border-radius:var(--r-md);background:#fff}
.tarn-textarea{min-height:4rem;resize:vertical}
.tarn-field{margin:.4rem 0}.tarn-label{display:block;color:var(--tarn-muted);font-size:12px;font-weight:500}
.tarn-value{word-break:break-word}.tarn-value.mono,.mono{font-family:var(--font-mono);font-size:12px}
.tarn-form-group{margin-bottom:1rem}
.tarn-grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(280px,1fr));gap:1rem}
.tarn-empty{color:var(--tarn-muted);text-align:center;padding:2rem}
.tarn-icon{width:16px;height:16px;vertical-align:middle}
.tarn-note{color:var(--tarn-muted);margin:.5rem 0}
.tarn-auth{border:1px solid var(--tarn-red);background:var(--tarn-red-subtle);border-radius:var(--r-lg);padding:1rem;margin-bottom:1.5rem}
.tarn-auth form{display:flex;gap:.5rem;margin-top:.5rem}
.tarn-overlay{position:fixed;inset:0;background:rgba(4,3,2,.4);display:flex;justify-content:flex-end;z-index:20}
.tarn-panel{background:#fff;width:min(520px,100%);height:100%;overflow:auto;padding:1.5rem;position:relative}
.tarn-close{position:absolute;top:.75rem;right:1rem;border:0;background:none;font-size:22px;cursor:pointer;color:var(--tarn-muted)}
.tarn-panel h2{margin-top:0;padding-right:2rem;word-break:break-word}
.tarn-panel h3{font-size:13px;text-transform:uppercase;color:var(--tarn-muted);margin:1.2rem 0 .4rem}
pre.tarn-pre{white-space:pre-wrap;word-break:break-word;background:var(--tarn-bg);border:1px solid var(--tarn-border);border-radius:var(--r-md);padding:.6rem;font-family:var(--font-mono);font-size:12px}
[hidden]{display:none!important}
)css";

// Values from the API enter the page only through h() (textContent) and data-* attributes.
const std::string_view kSharedScript = R"js(
'use strict';
const TARN_TOKEN = 'velk.api_token';
(function takeToken() {
  const m = /(?:^#|&)token=([^&]+)/.exec(location.hash);
  if (!m) return;
  try { sessionStorage.setItem(TARN_TOKEN, decodeURIComponent(m[1])); } catch (e) {}
  history.replaceState(null, '', location.pathname + location.search);
})();
function tarnHeaders(extra) {
  const hd = Object.assign({}, extra || {});
  let t = null;
  try { t = sessionStorage.getItem(TARN_TOKEN); } catch (e) {}
  if (t) hd['Authorization'] = 'Bearer ' + t;
  return hd;
}
function tarnError(r) {
  const e = new Error(r.statusText || ('HTTP ' + r.status));
  e.status = r.status;
  return e;
}
async function tarnFetch(path) {
  const r = await fetch('/api' + path, {headers: tarnHeaders(), cache: 'no-store'});
  if (r.status === 401) tarnNeedToken();
  if (!r.ok) throw tarnError(r);
  return r.json();
}
async function tarnPost(path, body) {
  const r = await fetch('/api' + path, {method: 'POST',
    headers: tarnHeaders({'Content-Type': 'application/json'}), body: JSON.stringify(body)});
  if (r.status === 401) tarnNeedToken();
  return r.json();
}
function timeAgo(ts) {
  if (!ts) return '';
  const t = typeof ts === 'number' ? (ts > 1e12 ? ts : ts * 1000) : Date.parse(ts);
  if (isNaN(t)) return '';
  const s = Math.max(0, Math.floor((Date.now() - t) / 1000));
  if (s < 60) return s + 's ago';
  if (s < 3600) return Math.floor(s / 60) + 'm ago';
  if (s < 86400) return Math.floor(s / 3600) + 'h ago';
  return Math.floor(s / 86400) + 'd ago';
}
function esc(text) {
  return String(text == null ? '' : text).replace(/[&<>"']/g,
    c => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'})[c]);
}
function truncate(text, n) {
  const s = String(text == null ? '' : text), a = Array.from(s);
  return a.length <= n ? s : a.slice(0, n - 1).join('') + '\u2026';
}
function str(v) { return typeof v === 'string' ? v : (typeof v === 'number' ? String(v) : ''); }
function list(v) {
  if (Array.isArray(v)) return v.map(str).filter(Boolean);
  return str(v).split(',').map(x => x.trim()).filter(Boolean);
}
function h(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null && text !== '') e.textContent = String(text);
  return e;
}
function tags(names, max) {
  const row = h('div', 'tarn-tags');
  for (const n of names.slice(0, max)) row.append(h('span', 'tarn-tag', n));
  return row;
}
function field(label, value, mono) {
  const f = h('div', 'tarn-field');
  f.append(h('span', 'tarn-label', label), h('div', mono ? 'tarn-value mono' : 'tarn-value', value));
  return f;
}
// A plain line in place of a panel whose route this node does not serve (yet).
function tarnUnavailable(where, e, route) {
  if (!e || e.status !== 404) return false;
  where.hidden = false;
  where.replaceChildren(h('p', 'tarn-note', 'This node does not serve ' + route + ' yet.'));
  return true;
}
function tarnNeedToken() {
  const box = document.getElementById('tarn-auth');
  if (!box.hidden) return;
  box.hidden = false;
  document.getElementById('tarn-token').focus();
}
document.getElementById('tarn-auth-form').addEventListener('submit', ev => {
  ev.preventDefault();
  const t = document.getElementById('tarn-token').value.trim();
  if (!t) return;
  try { sessionStorage.setItem(TARN_TOKEN, t); } catch (e) {}
  location.reload();
});
// The detail panel: closes on its close mark, a click outside it and the Escape key.
function tarnOpenPanel(nodes) {
  tarnClosePanel();
  const ov = h('div', 'tarn-overlay'), panel = h('div', 'tarn-panel'), x = h('button', 'tarn-close', '\u00d7');
  ov.id = 'tarn-overlay';
  x.type = 'button';
  x.setAttribute('aria-label', 'Close');
  x.addEventListener('click', tarnClosePanel);
  ov.addEventListener('click', ev => { if (ev.target === ov) tarnClosePanel(); });
  panel.append(x, ...nodes);
  ov.append(panel);
  document.body.append(ov);
}
function tarnClosePanel() { const o = document.getElementById('tarn-overlay'); if (o) o.remove(); }
document.addEventListener('keydown', ev => { if (ev.key === 'Escape') tarnClosePanel(); });
function toolCount(c) {
  const n = Array.isArray(c.tools) ? c.tools.length : 0;
  return n + (n > 1 ? ' tools' : ' tool');
}
function cardText(c) {
  return [str(c.name), str(c.description), list(c.skills).join(' '), str(c.id)].join(' ').toLowerCase();
}
)js";

}  // namespace velk::ui
