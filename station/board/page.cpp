// The web board's page. Everything from the station (identities, plan texts, the agent's lines)
// goes into the page as text nodes, never as markup.
#include "station/board/page.h"

namespace station {

// Holds the three texts a browser needs for the board, each returned as a pointer to a string
// literal that lives as long as the program. The markup loads /board.css and /board.js; the script
// then opens /events, and each message brings the whole state, which render() turns into tiles and
// the yield panel. A click on a finished tile fetches /api/run/ with its slot and fills the detail
// section, and a Yes or No is posted to /api/answer with the token from the page's address. Ids
// and class names tie the three texts together, so a rename must be made in all of them.
const char* boardPageHtml() {
    // The script finds its places by id, so these ids are fixed names. It looks up detail-close
    // while it loads, before it opens /events: without that id the script would stop there and the
    // page would stay at "connecting…". The defer attribute lets the script run only once the
    // markup is parsed, which these lookups need. The sections marked hidden are shown by the
    // script: readonly and notoken by render(), detail by showRun(). Script and style come from
    // their own addresses because the policy sent with the page admits only 'self', which rules
    // out inline ones.
    return R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Virelkan station board</title>
<link rel="stylesheet" href="/board.css">
<script src="/board.js" defer></script>
</head>
<body>
<header><h1>Virelkan station board</h1><span id="plan"></span><span id="link">connecting…</span></header>
<p id="readonly" hidden>The line's results, read from the line database: this board shows them and answers no questions.</p>
<main>
<section id="tiles" aria-live="polite"></section>
<aside>
<section id="yield"><h2 id="yield-title">Yield</h2><div id="yield-body"></div></section>
<section id="detail" hidden><h2 id="detail-title"></h2><button id="detail-close" type="button">close</button><div id="detail-body"></div></section>
</aside>
</main>
<p id="notoken" hidden>This page has no token in its address: it shows the run but cannot answer questions. Open the address the station printed.</p>
</body>
</html>
)HTML";
}

// The state classes in this style are set by the script. A tile starts as "tile"; tile() adds
// "free", or "finished" with the class from verdictClass(), so a run cut short becomes "tile
// finished interrupted" and gets the orange border instead of the red one. The lost class on the
// link text comes from the stream's error handler, and read-only on the body from render(), which
// hides the tiles and leaves the whole width to the yield panel. A new verdict class needs a rule
// here as well as a case in the script.
const char* boardPageStyle() {
    // The tile grid fits as many columns of at least 17em as the width allows: in 60em, three take
    // 3 * 17 + 2 = 53em with their gaps, while four would need 71em, so three are drawn and
    // stretched. Identities and live lines may break anywhere, because a long serial without
    // spaces would otherwise push its tile wider. The rules for the parts that start out hidden
    // set no display property; one that did would override the hidden attribute and show them from
    // the start.
    return R"CSS(
body { font-family: sans-serif; margin: 0; background: #f3f3f3; color: #111; }
header { display: flex; gap: 1.5em; align-items: baseline; padding: .5em 1em; background: #223; color: #fff; }
header h1 { font-size: 1.2em; margin: 0; }
#link.lost { color: #fc6; }
main { display: flex; gap: 1em; padding: 1em; align-items: flex-start; }
#tiles { flex: 3; display: grid; grid-template-columns: repeat(auto-fill, minmax(17em, 1fr)); gap: 1em; }
aside { flex: 2; display: flex; flex-direction: column; gap: 1em; min-width: 18em; }
aside section { background: #fff; padding: .8em; border-radius: 6px; }
.tile { background: #fff; border: 3px solid #bbb; border-radius: 8px; padding: .8em; cursor: default; min-height: 10em; }
.tile.finished { cursor: pointer; }
.tile.pass { border-color: #1a7f37; background: #e6f4ea; }
.tile.fail { border-color: #c62828; background: #fdecea; }
.tile .identity { font-weight: bold; font-size: 1.1em; overflow-wrap: anywhere; }
.tile .progress, .tile .plan { color: #444; }
.tile .current, .tile .live { font-family: monospace; overflow-wrap: anywhere; }
.tile .prompt { font-weight: bold; background: #ffec99; padding: .2em; }
.tile .verdict { font-size: 2em; font-weight: bold; }
.tile .slot { color: #444; font-size: .9em; text-transform: uppercase; letter-spacing: .05em; }
.tile.free { border-style: dashed; background: #fafafa; color: #666; }
.tile .waiting { margin-top: .4em; font-weight: bold; }
.tile.interrupted { border-color: #b26a00; background: #fff4e0; }
.tile.interrupted .verdict { color: #b26a00; }
#yield h3 { font-size: 1em; margin: .8em 0 .3em; }
#readonly { margin: 1em 1em 0; }
body.read-only #tiles { display: none; }
body.read-only aside { flex: 1; }
.tile.pass .verdict { color: #1a7f37; }
.tile.fail .verdict { color: #c62828; }
.tile .question { margin-top: .5em; padding: .5em; background: #fff8d6; border: 2px dashed #c90; }
.tile .question button { font-size: 1.3em; min-width: 4em; margin: .3em .5em 0 0; }
table { border-collapse: collapse; width: 100%; font-size: .9em; }
td, th { border-bottom: 1px solid #ddd; padding: .2em .4em; text-align: left; vertical-align: top; }
td.bad { color: #c62828; font-weight: bold; }
img { max-width: 100%; border: 1px solid #ccc; margin: .3em 0; }
)CSS";
}

// An event carries the whole state, so a page that lost the stream needs no catching up:
// EventSource connects again by itself and the next message redraws what differs. render()
// compares the plan name plus each slot's JSON with the text its tile was drawn from, and replaces
// only tiles where the two differ. The list drawn and the tile elements must stay the same length
// and order, which is why both are shortened in the same step. lastState is set before showYield()
// runs, since that function reads read_only from it.
const char* boardPageScript() {
    // An empty verdict means the run still goes on. Progress names the step being worked on: 4
    // done of 12 shows "step 5 of 12", and the minimum keeps it at 12 of 12 between the last step
    // and the verdict. answer() disables both buttons before it posts, so a second click sends
    // nothing; a refusal is added below them, while an accepted answer takes the question out of
    // the next state and the tile is drawn without it. Yields arrive as fractions: percent(0.954)
    // gives "95.4 %".
    return R"JS('use strict';
// The station board: the state comes as JSON over Server-Sent Events; every text from the station
// is put in with textContent.
const token = new URLSearchParams(location.search).get('token') || '';
const tiles = document.getElementById('tiles');
let lastState = null;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function passed(v) { return v === 'passed'; }
// A run that Ctrl-C cut short is no failure of the handset.
function verdictWord(v) { return passed(v) ? 'PASS' : v === 'interrupted' ? 'INTERRUPTED' : 'FAIL'; }
function verdictClass(v) { return passed(v) ? 'pass' : v === 'interrupted' ? 'interrupted' : 'fail'; }

function answer(slot, question, yes, box) {
  for (const b of box.querySelectorAll('button')) b.disabled = true;
  fetch('/api/answer', {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Board-Token': token},
    body: JSON.stringify({slot: slot, question: question, answer: yes ? 'yes' : 'no'}),
  }).then(r => r.json().then(j => {
    if (!r.ok) box.appendChild(el('div', 'refused', 'not taken: ' + (j.error || r.status)));
  })).catch(e => box.appendChild(el('div', 'refused', 'not taken: ' + e)));
}

function tile(s, plan) {
  const t = el('div', 'tile');
  t.dataset.slot = s.slot;
  if (s.label) t.appendChild(el('div', 'slot', s.label));
  if (s.free) {
    t.classList.add('free');
    t.appendChild(el('div', 'identity', 'free'));
    t.appendChild(el('div', 'progress', 'plug the next handset in'));
    return t;
  }
  t.appendChild(el('div', 'identity', s.identity));
  if (s.handset && s.handset !== s.identity) t.appendChild(el('div', 'handset', s.handset));
  t.appendChild(el('div', 'plan', 'plan ' + plan));
  const finished = s.verdict !== '';
  if (finished) {
    t.classList.add('finished', verdictClass(s.verdict));
    t.appendChild(el('div', 'verdict', verdictWord(s.verdict)));
    t.appendChild(el('div', 'progress', s.verdict + ', ' + s.done + ' of ' + s.steps + ' steps' +
                     (s.failed ? ', ' + s.failed + ' failed' : '') + ' (click for the details)'));
    if (s.waiting) t.appendChild(el('div', 'waiting', s.waiting));
    t.addEventListener('click', () => showRun(s.slot, s.identity));
    return t;
  }
  t.appendChild(el('div', 'progress', 'step ' + Math.min(s.done + 1, s.steps) + ' of ' + s.steps +
                   (s.failed ? ' - ' + s.failed + ' failed so far' : ' - no failure so far')));
  t.classList.toggle('fail', false);
  if (s.current) t.appendChild(el('div', 'current', s.current));
  if (s.prompt) t.appendChild(el('div', 'prompt', s.prompt));
  if (s.live) t.appendChild(el('div', 'live', s.live));
  if (s.question) {
    const q = el('div', 'question');
    q.appendChild(el('div', 'text', s.question.text));
    const yes = el('button', 'yes', 'Yes'), no = el('button', 'no', 'No');
    yes.type = no.type = 'button';
    if (!token) yes.disabled = no.disabled = true;
    yes.addEventListener('click', () => answer(s.slot, s.question.id, true, q));
    no.addEventListener('click', () => answer(s.slot, s.question.id, false, q));
    q.append(yes, no);
    t.appendChild(q);
  }
  return t;
}

function table(head, rows) {
  const t = el('table');
  const h = el('tr');
  for (const c of head) h.appendChild(el('th', '', c));
  t.appendChild(h);
  for (const r of rows) {
    const tr = el('tr');
    for (const c of r) tr.appendChild(el('td', '', c));
    t.appendChild(tr);
  }
  return t;
}

function percent(v) { return (100 * v).toFixed(1) + ' %'; }

function showYield(y) {
  const body = document.getElementById('yield-body');
  body.replaceChildren();
  if (!y) return;
  document.getElementById('yield-title').textContent = 'Yield: ' + y.title;
  if (y.error) { body.appendChild(el('div', 'bad', y.error)); return; }
  const plans = y.plans || [];
  if (!plans.length) body.appendChild(el('div', '', 'no complete runs in the history yet'));
  for (const p of plans) {
    if (plans.length > 1 || lastState.read_only)
      body.appendChild(el('h3', '', 'plan ' + p.plan + ' (content ' + String(p.plan_hash).slice(0, 12) + ')'));
    body.appendChild(el('div', 'fpy', 'first-pass yield: ' + percent(p.first_pass_yield) + ' (' +
                        p.passed_first_time + ' of ' + p.handsets + ' handsets passed the first time)'));
    const days = p.by_station_day || [];
    if (days.length > 1 || lastState.read_only)
      body.appendChild(table(['station', 'day (UTC)', 'handsets', 'passed first time', 'yield'],
                             days.map(d => [d.station, d.day, d.handsets, d.passed_first_time, percent(d.first_pass_yield)])));
    if (p.failing_steps && p.failing_steps.length)
      body.appendChild(table(['step that fails most', 'failures', 'runs'],
                             p.failing_steps.map(f => [f.group + ' / ' + f.step, f.failures, f.runs])));
  }
  const last = y.last_runs || [];
  if (last.length) {
    body.appendChild(el('h3', '', 'last runs'));
    body.appendChild(table(['started', 'station', 'plan', 'identity', 'verdict'],
                           last.map(r => [r.started, r.station, r.plan, r.identity, r.verdict])));
  }
}

const drawn = [];  // per slot: the state its tile was drawn from
function render(state) {
  lastState = state;
  document.getElementById('plan').textContent = state.read_only ? 'every station of the line' : 'plan: ' + state.plan;
  document.getElementById('readonly').hidden = !state.read_only;
  document.getElementById('notoken').hidden = !!token || state.read_only;
  document.body.classList.toggle('read-only', state.read_only);
  // Only the tiles whose slot changed are drawn anew, so that a button under a finger stays put
  // while the other handsets move on.
  while (tiles.children.length > state.slots.length) { tiles.lastChild.remove(); drawn.pop(); }
  state.slots.forEach((s, i) => {
    const key = state.plan + JSON.stringify(s);
    if (drawn[i] === key) return;
    drawn[i] = key;
    const t = tile(s, state.plan);
    if (i < tiles.children.length) tiles.children[i].replaceWith(t); else tiles.appendChild(t);
  });
  showYield(state.yield);
}

function measurements(step) {
  const out = [];
  const v = step.value;
  if (v && typeof v === 'object') {
    for (const k of Object.keys(v)) {
      const unit = step.units && step.units[k] ? ' ' + step.units[k] : '';
      out.push(k + ' = ' + (typeof v[k] === 'object' ? JSON.stringify(v[k]) : v[k]) + unit);
    }
  }
  return out.join(', ');
}

function showRun(slot, identity) {
  fetch('/api/run/' + slot).then(r => r.json()).then(run => {
    const d = document.getElementById('detail');
    document.getElementById('detail-title').textContent = identity + ': ' + run.verdict;
    const body = document.getElementById('detail-body');
    body.replaceChildren();
    const t = el('table');
    const h = el('tr');
    for (const c of ['step', 'verdict', 'measured', 'limits', 'reason']) h.appendChild(el('th', '', c));
    t.appendChild(h);
    const steps = [];
    for (const g of run.groups || []) for (const s of g.steps || []) steps.push([g.name, s]);
    for (const s of run.teardown || []) steps.push(['teardown', s]);
    for (const [g, s] of steps) {
      const r = el('tr');
      const bad = s.verdict !== 'passed' && s.verdict !== 'skipped';
      r.append(el('td', '', g + ' / ' + s.name), el('td', bad ? 'bad' : '', s.verdict), el('td', '', measurements(s)),
               el('td', '', (s.limits || []).map(l => l.as_written).join('; ')),
               el('td', '', (s.reason || '') + (s.confirm ? ' [asked: ' + s.confirm.question + ' -> ' +
                 (s.confirm.answer || 'no answer') + (s.confirm.answered_by ? ', ' + s.confirm.answered_by : '') + ']' : '')));
      t.appendChild(r);
    }
    body.appendChild(t);
    for (const f of run.board_files || []) {
      body.appendChild(el('div', '', f.group + ' / ' + f.step + ': ' + f.name));
      if (f.picture) {
        const img = el('img');
        img.alt = f.name;
        img.src = f.url;
        body.appendChild(img);
      } else {
        const a = el('a', '', 'download ' + f.name);
        a.href = f.url;
        body.appendChild(a);
      }
    }
    d.hidden = false;
  });
}

document.getElementById('detail-close').addEventListener('click', () => { document.getElementById('detail').hidden = true; });

const link = document.getElementById('link');
const events = new EventSource('/events');
events.onmessage = e => { link.textContent = 'live'; link.className = ''; render(JSON.parse(e.data)); };
events.onerror = () => { link.textContent = 'no connection to the station (the run may be over)'; link.className = 'lost'; };
)JS";
}

}  // namespace station
