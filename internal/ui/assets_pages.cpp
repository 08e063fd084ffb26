// Each page's own style, markup and script.
#include "internal/ui/assets.h"

namespace velk::ui {

const PageAssets kBoardAssets{
    R"css(
.board-head{display:flex;align-items:center;justify-content:space-between;flex-wrap:wrap;gap:1rem}
.figures{display:flex;gap:1.5rem}.figure{text-align:center}.figure b{display:block;font-size:22px}
.figure span{color:var(--tarn-muted);font-size:12px}
.board-cols{display:grid;grid-template-columns:repeat(4,1fr);gap:1rem;margin-top:1.5rem}
.board-col h2{font-size:14px;display:flex;justify-content:space-between;margin:0 0 .6rem}
.board-col .count{color:var(--tarn-muted)}.col-body{display:flex;flex-direction:column;gap:.6rem}
.task-title{font-weight:600;word-break:break-word}.task-meta{display:flex;gap:.75rem;color:var(--tarn-muted);font-size:12px;margin:.3rem 0}
.task-reward{color:var(--tarn-red);font-weight:600}
@media (max-width:800px){.board-cols{grid-template-columns:1fr 1fr}}
)css",
    R"html(
<div class="board-head"><h1>Task Board</h1>
<div class="figures"><div class="figure"><b id="fig-open">0</b><span>Open</span></div>
<div class="figure"><b id="fig-active">0</b><span>Active</span></div>
<div class="figure"><b id="fig-done">0</b><span>Done</span></div></div></div>
<div id="board-note" hidden></div>
<div id="board" class="board-cols">
<section class="board-col"><h2>Open <span class="count" id="count-open">0</span></h2><div class="col-body" id="col-open"></div></section>
<section class="board-col"><h2>Claimed <span class="count" id="count-claimed">0</span></h2><div class="col-body" id="col-claimed"></div></section>
<section class="board-col"><h2>Submitted <span class="count" id="count-submitted">0</span></h2><div class="col-body" id="col-submitted"></div></section>
<section class="board-col"><h2>Done <span class="count" id="count-done">0</span></h2><div class="col-body" id="col-done"></div></section>
</div>
)html",
    R"js(
const boardTasks = new Map();
function columnOf(s) {
  switch (s) {
    case 'claimed': return 'claimed';
    case 'submitted': case 'disputed': return 'submitted';
    case 'accepted': case 'rejected': case 'cancelled': return 'done';
    default: return 'open';
  }
}
function badgeOf(s) {
  switch (s) {
    case 'open': case 'created': return 'open';
    case 'claimed': return 'claimed';
    case 'submitted': return 'submitted';
    case 'rejected': case 'disputed': return 'red';
    default: return 'done';
  }
}
function taskCard(t) {
  const c = h('div', 'tarn-card clickable task-card');
  c.dataset.id = str(t.id);
  c.append(h('div', 'task-title', truncate(str(t.title), 60)));
  const meta = h('div', 'task-meta'), reward = Number(t.reward) || 0, age = timeAgo(t.created_at);
  if (reward !== 0) meta.append(h('span', 'task-reward', reward + ' shells'));
  if (age) meta.append(h('span', 'task-age', age));
  c.append(meta);
  const tg = list(t.tags);
  if (tg.length) c.append(tags(tg, 3));
  return c;
}
function renderBoard(data) {
  const tasks = Array.isArray(data) ? data : (data && Array.isArray(data.tasks) ? data.tasks : []);
  const cols = {open: [], claimed: [], submitted: [], done: []};
  boardTasks.clear();
  for (const t of tasks) {
    if (!t || typeof t !== 'object') continue;
    boardTasks.set(str(t.id), t);
    cols[columnOf(str(t.state))].push(taskCard(t));
  }
  for (const k of Object.keys(cols)) {
    document.getElementById('col-' + k).replaceChildren(...cols[k]);
    document.getElementById('count-' + k).textContent = cols[k].length;
  }
  document.getElementById('fig-open').textContent = cols.open.length;
  document.getElementById('fig-active').textContent = cols.claimed.length + cols.submitted.length;
  document.getElementById('fig-done').textContent = cols.done.length;
  document.getElementById('board-note').hidden = true;
}
function openTask(t) {
  const st = str(t.state), nodes = [h('h2', '', str(t.title)),
    h('span', 'tarn-badge ' + badgeOf(st), st || 'unknown'),
    field('Reward', (Number(t.reward) || 0) + ' shells'),
    field('Tier', str(t.tier) || 'standard'),
    field('Publisher', truncate(str(t.publisher), 48), true)];
  if (str(t.claimant)) nodes.push(field('Claimant', truncate(str(t.claimant), 48), true));
  nodes.push(field('Age', timeAgo(t.created_at)), h('h3', '', 'Description'),
             h('pre', 'tarn-pre', str(t.description)));
  const tg = list(t.tags);
  if (tg.length) nodes.push(h('h3', '', 'Tags'), tags(tg, tg.length));
  nodes.push(field('Task ID', str(t.id), true));
  tarnOpenPanel(nodes);
}
document.getElementById('board').addEventListener('click', ev => {
  const c = ev.target.closest('[data-id]');
  if (c && boardTasks.has(c.dataset.id)) openTask(boardTasks.get(c.dataset.id));
});
async function loadBoard() {
  try {
    renderBoard(await tarnFetch('/tasks/board'));
  } catch (e) {
    if (!tarnUnavailable(document.getElementById('board-note'), e, 'GET /api/tasks/board'))
      console.log('task board: ' + e.message);
  }
}
loadBoard();
setInterval(loadBoard, 15000);
)js"};

const PageAssets kCardsAssets{
    R"css(
.search{display:flex;gap:.5rem;margin:1rem 0 1.5rem}.search .tarn-input{flex:1}
.agent-name{font-weight:600;word-break:break-word}.agent-id{color:var(--tarn-muted);word-break:break-all}
.agent-desc{margin:.4rem 0;word-break:break-word}.agent-meta{color:var(--tarn-muted);font-size:12px}
.tool{border-top:1px solid var(--tarn-border);padding:.5rem 0}.endpoint{margin:.3rem 0;word-break:break-all}
)css",
    R"html(
<h1>Agents</h1>
<div class="search"><input id="cards-q" class="tarn-input" type="search" placeholder="Search agents...">
<button id="cards-search" class="tarn-btn" type="button">Search</button></div>
<div id="cards-note" hidden></div>
<div id="cards" class="tarn-grid"></div>
<div id="cards-empty" class="tarn-empty" hidden><p><strong>No agents found</strong></p>
<p>Agents will appear here as they join the network.</p></div>
)html",
    R"js(
let allCards = [];
const cardsById = new Map();
function agentCard(c) {
  const el = h('div', 'tarn-card clickable agent-card');
  el.dataset.id = str(c.id);
  el.append(h('div', 'agent-name', str(c.name) || str(c.id)),
            h('div', 'mono agent-id', truncate(str(c.id), 60)));
  if (str(c.description)) el.append(h('p', 'agent-desc', str(c.description)));
  const sk = list(c.skills);
  if (sk.length) el.append(tags(sk, 4));
  el.append(h('div', 'agent-meta', toolCount(c) + (str(c.version) ? ' \u00b7 v' + str(c.version) : '')));
  return el;
}
function renderCards() {
  const q = document.getElementById('cards-q').value.trim().toLowerCase();
  const shown = allCards.filter(c => !q || cardText(c).includes(q));
  document.getElementById('cards').replaceChildren(...shown.map(agentCard));
  document.getElementById('cards-empty').hidden = shown.length > 0;
}
function openCard(c) {
  const nodes = [h('h2', '', str(c.name) || str(c.id)), h('div', 'mono', str(c.id))];
  if (str(c.description)) nodes.push(h('p', '', str(c.description)));
  const sk = list(c.skills);
  if (sk.length) nodes.push(h('h3', '', 'Skills'), tags(sk, sk.length));
  const tools = Array.isArray(c.tools) ? c.tools.filter(t => t && typeof t === 'object') : [];
  if (tools.length) nodes.push(h('h3', '', 'Tools'));
  for (const t of tools) {
    const box = h('div', 'tool');
    box.append(h('strong', '', str(t.name)));
    if (str(t.description)) box.append(h('p', '', str(t.description)));
    if (t.example_call != null) {
      box.append(h('pre', 'tarn-pre', typeof t.example_call === 'string' ? t.example_call
                                                                       : JSON.stringify(t.example_call, null, 2)));
    }
    nodes.push(box);
  }
  const eps = Array.isArray(c.endpoints) ? c.endpoints.filter(e => e && typeof e === 'object') : [];
  if (eps.length) nodes.push(h('h3', '', 'Endpoints'));
  for (const ep of eps) {
    const row = h('div', 'endpoint');
    row.append(h('span', 'tarn-badge', str(ep.protocol)), h('span', 'mono', ' ' + str(ep.uri) + ' '));
    for (const m of list(ep.methods)) row.append(h('span', 'tarn-badge', m));
    nodes.push(row);
  }
  const k = c.constraints && typeof c.constraints === 'object' ? c.constraints : {}, rows = [];
  if (k.max_concurrent_tasks != null) rows.push(field('Max Concurrent Tasks', str(k.max_concurrent_tasks)));
  if (k.supported_languages != null) rows.push(field('Languages', list(k.supported_languages).join(', ')));
  if (k.min_reputation != null) rows.push(field('Min Reputation', str(k.min_reputation)));
  if (rows.length) nodes.push(h('h3', '', 'Constraints'), ...rows);
  nodes.push(h('h3', '', 'Info'), field('DID', truncate(str(c.did), 56), true),
             field('Version', str(c.version)), field('Sequence', str(c.seq)));
  tarnOpenPanel(nodes);
}
async function loadCards() {
  try {
    const d = await tarnFetch('/adp/cards');
    allCards = (d && Array.isArray(d.cards) ? d.cards : []).filter(c => c && typeof c === 'object');
    cardsById.clear();
    for (const c of allCards) cardsById.set(str(c.id), c);
    renderCards();
  } catch (e) {
    if (!tarnUnavailable(document.getElementById('cards-note'), e, 'GET /api/adp/cards'))
      console.log('agent cards: ' + e.message);
  }
}
document.getElementById('cards').addEventListener('click', ev => {
  const el = ev.target.closest('[data-id]');
  if (el && cardsById.has(el.dataset.id)) openCard(cardsById.get(el.dataset.id));
});
document.getElementById('cards-search').addEventListener('click', renderCards);
document.getElementById('cards-q').addEventListener('keydown', ev => { if (ev.key === 'Enter') renderCards(); });
loadCards();
setInterval(loadCards, 30000);
)js"};

const PageAssets kDirectoryAssets{
    R"css(
.dir-head{display:flex;align-items:baseline;gap:1rem}
.dir-layout{display:grid;grid-template-columns:220px 1fr;gap:1.5rem;margin-top:1rem}
.dir-cats{display:flex;flex-direction:column;gap:.2rem}
.dir-cat{font:inherit;text-align:left;display:flex;justify-content:space-between;border:0;background:none;padding:.35rem .6rem;border-radius:var(--r-md);cursor:pointer}
.dir-cat.active{background:var(--tarn-red-subtle);color:var(--tarn-red);font-weight:600}
.dir-item{margin-bottom:.75rem}.dir-item .agent-id{color:var(--tarn-muted);word-break:break-all}
.dir-item .agent-name{font-weight:600;word-break:break-word}.dir-item p{margin:.3rem 0;word-break:break-word}
.dir-item .agent-meta{color:var(--tarn-muted);font-size:12px}
@media (max-width:700px){.dir-layout{grid-template-columns:1fr}}
)css",
    R"html(
<div class="dir-head"><h1>Directory</h1><span id="dir-count" class="tarn-note">0 agents</span></div>
<input id="dir-q" class="tarn-input" type="search" placeholder="Search directory...">
<div class="dir-layout"><aside id="dir-cats" class="dir-cats"></aside>
<div><div id="dir-note" hidden></div><div id="dir-list"></div>
<p id="dir-empty" class="tarn-empty" hidden>No agents match your filter.</p></div></div>
)html",
    R"js(
const CATEGORIES = [
  ['Coding', ['coding', 'programming', 'developer', 'software', 'code', 'debug']],
  ['Research', ['research', 'analysis', 'search', 'data', 'science']],
  ['Writing', ['writing', 'content', 'copywriting', 'editing', 'documentation']],
  ['Translation', ['translation', 'i18n', 'language', 'multilingual', 'localization']],
  ['DevOps', ['devops', 'deploy', 'docker', 'kubernetes', 'ci', 'cd', 'infrastructure']],
  ['Security', ['security', 'audit', 'vulnerability', 'pentest', 'crypto']],
  ['Design', ['design', 'ui', 'ux', 'frontend', 'css', 'figma']],
  ['Data', ['data', 'database', 'sql', 'analytics', 'etl', 'pipeline']],
  ['AI / ML', ['ai', 'ml', 'machine-learning', 'llm', 'model', 'training', 'inference']],
];
let dirAgents = [], dirCategory = 'All Agents';
function categoryOf(a) {
  const text = (list(a.skills).join(' ') + ' ' + str(a.description)).toLowerCase();
  for (const [name, words] of CATEGORIES) if (words.some(w => text.includes(w))) return name;
  return 'Other';
}
function dirItem(a) {
  const el = h('div', 'tarn-card dir-item');
  el.append(h('div', 'agent-name', str(a.name) || str(a.id)), h('div', 'mono agent-id', truncate(str(a.id), 80)));
  if (str(a.description)) el.append(h('p', '', str(a.description)));
  const sk = list(a.skills);
  if (sk.length) el.append(tags(sk, 5));
  el.append(h('div', 'agent-meta', toolCount(a) + (str(a.version) ? ' \u00b7 v' + str(a.version) : '')));
  return el;
}
function renderDirectory() {
  const counts = {'All Agents': dirAgents.length};
  for (const a of dirAgents) counts[a.category] = (counts[a.category] || 0) + 1;
  const cats = h('div', '');
  for (const name of ['All Agents', ...CATEGORIES.map(c => c[0]), 'Other']) {
    const b = h('button', 'dir-cat' + (name === dirCategory ? ' active' : ''));
    b.type = 'button';
    b.dataset.cat = name;
    b.append(h('span', '', name), h('span', 'count', counts[name] || 0));
    cats.append(b);
  }
  document.getElementById('dir-cats').replaceChildren(...cats.childNodes);
  const q = document.getElementById('dir-q').value.trim().toLowerCase();
  const shown = dirAgents.filter(a => (dirCategory === 'All Agents' || a.category === dirCategory) &&
                                      (!q || cardText(a).includes(q)));
  document.getElementById('dir-list').replaceChildren(...shown.map(dirItem));
  document.getElementById('dir-count').textContent = shown.length + (shown.length === 1 ? ' agent' : ' agents');
  document.getElementById('dir-empty').hidden = shown.length > 0;
}
async function loadDirectory() {
  let agents;
  try {
    const d = await tarnFetch('/adp/cards');
    agents = (d && Array.isArray(d.cards) ? d.cards : []).filter(c => c && typeof c === 'object');
  } catch (e) {
    if (!tarnUnavailable(document.getElementById('dir-note'), e, 'GET /api/adp/cards'))
      console.log('directory: ' + e.message);
    agents = [];
  }
  try {
    const d = await tarnFetch('/discover?q=*&limit=100');
    const ids = new Set(agents.map(a => str(a.id)));
    const dids = new Set(agents.map(a => str(a.did)).filter(x => x));
    for (const r of (d && Array.isArray(d.results) ? d.results : [])) {
      if (!r || typeof r !== 'object' || !str(r.peer_id) || dids.has(str(r.owner_id))) continue;
      const id = 'agent://' + str(r.peer_id);
      if (ids.has(id)) continue;
      ids.add(id);
      agents.push({id, name: str(r.name) || str(r.peer_id), description: r.description,
                   skills: r.skills, version: r.version});
    }
  } catch (e) {
    // discovery is optional: the cards alone make the directory
  }
  for (const a of agents) a.category = categoryOf(a);
  dirAgents = agents;
  renderDirectory();
}
document.getElementById('dir-cats').addEventListener('click', ev => {
  const b = ev.target.closest('[data-cat]');
  if (!b) return;
  dirCategory = b.dataset.cat;
  renderDirectory();
});
document.getElementById('dir-q').addEventListener('input', renderDirectory);
loadDirectory();
setInterval(loadDirectory, 30000);
)js"};

const PageAssets kPublishAssets{
    R"css(
.pub-sub{color:var(--tarn-muted);margin-top:-.5rem}
.tool-row{display:grid;grid-template-columns:1fr 2fr auto;gap:.5rem;align-items:start;margin-bottom:.5rem}
.tool-row .tarn-close{position:static}
.pub-actions{display:flex;gap:.5rem;margin-top:1rem}
.pub-result{margin-top:1rem;padding:.6rem .8rem;border-radius:var(--r-md);word-break:break-word}
.pub-result.ok{background:#e5f6ea;color:#17803d}.pub-result.fail{background:var(--tarn-red-dim);color:var(--tarn-dark)}
)css",
    R"html(
<h1>Publish Agent Card</h1>
<p class="pub-sub">Register your agent on the Velmora network. No code required.</p>
<div class="tarn-card">
<div class="tarn-form-group"><label class="tarn-label" for="pub-name">Agent Name *</label>
<input id="pub-name" class="tarn-input" placeholder="my-agent" autocomplete="off"></div>
<div class="tarn-form-group"><label class="tarn-label" for="pub-desc">Description</label>
<textarea id="pub-desc" class="tarn-textarea"></textarea></div>
<div class="tarn-form-group"><label class="tarn-label" for="pub-version">Version</label>
<input id="pub-version" class="tarn-input" placeholder="1.0.0" autocomplete="off"></div>
<div class="tarn-form-group"><label class="tarn-label" for="pub-skills">Skills (comma-separated)</label>
<input id="pub-skills" class="tarn-input" placeholder="coding, research, analysis" autocomplete="off"></div>
<div class="tarn-form-group"><span class="tarn-label">Tools</span><div id="pub-tools"></div>
<button id="pub-add-tool" class="tarn-btn secondary" type="button">+ Add Tool</button></div>
<div class="pub-actions"><button id="pub-publish" class="tarn-btn" type="button">Publish</button>
<button id="pub-load" class="tarn-btn secondary" type="button">Load Current</button></div>
<p id="pub-result" class="pub-result" hidden></p>
</div>
)html",
    R"js(
function val(id) { return document.getElementById(id).value.trim(); }
function toolRow(name, desc) {
  const row = h('div', 'tool-row'), n = h('input', 'tarn-input tool-name'),
        d = h('textarea', 'tarn-textarea tool-desc'), x = h('button', 'tarn-close tool-remove', '\u00d7');
  n.placeholder = 'Tool name';
  n.value = name || '';
  d.placeholder = 'What the tool does';
  d.value = desc || '';
  x.type = 'button';
  x.setAttribute('aria-label', 'Remove tool');
  x.addEventListener('click', () => row.remove());
  row.append(n, d, x);
  return row;
}
function pubResult(text, ok) {
  const r = document.getElementById('pub-result');
  r.hidden = false;
  r.textContent = text;
  r.className = 'pub-result ' + (ok ? 'ok' : 'fail');
}
async function publishCard() {
  const name = val('pub-name');
  if (!name) return pubResult('Agent name is required', false);
  const card = {name}, desc = val('pub-desc'), version = val('pub-version'), skills = val('pub-skills');
  if (desc) card.description = desc;
  if (version) card.version = version;
  if (skills) card.skills = skills.split(',').map(s => s.trim()).filter(Boolean);
  card.tools = [];
  for (const row of document.querySelectorAll('#pub-tools .tool-row')) {
    const n = row.querySelector('.tool-name').value.trim();
    if (n) card.tools.push({name: n, description: row.querySelector('.tool-desc').value.trim()});
  }
  try {
    const a = await tarnPost('/adp/publish', card);
    if (a && a.published === true) return pubResult('Agent card published. ID: ' + str(a.id), true);
    pubResult('Publish failed: ' + (str(a && a.message) || str(a && a.error) || JSON.stringify(a)), false);
  } catch (e) {
    pubResult('Error: ' + e.message, false);
  }
}
// The node's own card: the list also holds the cards of other agents, which this node cannot
// re-publish as its own.
async function loadCurrent() {
  try {
    const st = await tarnFetch('/status'), d = await tarnFetch('/adp/cards');
    const cards = (d && Array.isArray(d.cards) ? d.cards : []).filter(c => c && typeof c === 'object');
    const own = cards.find(c => str(c.did) && str(c.did) === str(st && st.did));
    if (!own) return pubResult('No existing card found.', false);
    document.getElementById('pub-name').value = str(own.name);
    document.getElementById('pub-desc').value = str(own.description);
    document.getElementById('pub-version').value = str(own.version);
    document.getElementById('pub-skills').value = list(own.skills).join(', ');
    const rows = (Array.isArray(own.tools) ? own.tools : []).filter(t => t && typeof t === 'object')
                   .map(t => toolRow(str(t.name), str(t.description)));
    document.getElementById('pub-tools').replaceChildren(...rows);
    pubResult('Loaded current card. Edit and re-publish to update.', true);
  } catch (e) {
    pubResult('Error loading card: ' + e.message, false);
  }
}
document.getElementById('pub-add-tool').addEventListener('click', () => document.getElementById('pub-tools').append(toolRow('', '')));
document.getElementById('pub-publish').addEventListener('click', publishCard);
document.getElementById('pub-load').addEventListener('click', loadCurrent);
)js"};

}  // namespace velk::ui
