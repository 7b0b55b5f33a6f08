// The web board in a real browser: Debian's chromium, headless, driven by puppeteer-core. Four
// virtual handsets run a plan with a confirmation; the page shows their tiles moving, takes the
// answers, shows PASS/FAIL, shows a serial that is markup as text, and refuses answers without
// the board's token. The screenshot stays with the test output.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { boardAddress, endAll, launchBrowser, tilesOf, until } from './browser.mjs';

const BIN = process.env.VIRELKAN_TEST_BIN;
const OUTPUT = process.env.VIRELKAN_TEST_OUTPUT || path.join(BIN || '.', 'test-output');
const HANDSETS = 4;
const EVIL = '<img src=x onerror=window.__xss=1>';
const SERIALS = ['A1', 'B2', 'C3', EVIL];
const ANSWERS = [true, true, false, true];   // on the page, slot by slot

const PLAN = `name = "board check"
[[group]]
name = "core"
on_failure = "continue"
  [[group.step]]
  name = "agent version"
  command = "version"
  [[group.step]]
  name = "slow poll"
  command = "version"
  required = false
  poll_ms = 200
  timeout_ms = 1500
  [group.step.limits]
  text = { contains = "never in the version" }
  [[group.step]]
  name = "lamp"
  command = "trace"
  args = ["on"]
  expect_result = 0
  confirm = "Is the lamp lit?"
  [[group.step]]
  name = "after the lamp"
  command = "trace"
  args = ["off"]
  expect_result = 0
`;

test('four handsets on the board: live tiles, answers on the page, PASS/FAIL, text stays text', async () => {
  assert.ok(BIN, 'VIRELKAN_TEST_BIN names the build tree');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'virelkan-board-'));
  const env = { ...process.env, HOME: path.join(dir, 'home'), TMPDIR: dir };
  fs.mkdirSync(env.HOME);
  fs.mkdirSync(OUTPUT, { recursive: true });
  fs.writeFileSync(path.join(dir, 'plan.toml'), PLAN);
  const scopes = SERIALS.map((_, i) => `board${process.pid}-${i}`);
  const started = [];
  let browser;
  let passed = false;
  const out = fs.openSync(path.join(dir, 'station.out'), 'w');
  const station = spawn(path.join(BIN, 'virelkan-station'),
    ['run', path.join(dir, 'plan.toml'), '--scopes', scopes.join(','), '--serials', SERIALS.join(','),
     '--board', '127.0.0.1:0', '--board-stay', '120', '--results', path.join(dir, 'res')],
    { env, stdio: ['ignore', out, out] });
  started.push(station);
  const stationDone = new Promise(r => station.on('exit', code => r(code)));
  try {
    const url = await boardAddress(path.join(dir, 'station.out'));
    const base = url.slice(0, url.indexOf('/?'));
    browser = await launchBrowser(dir, env);
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    const xssDialogs = [];
    page.on('dialog', d => { xssDialogs.push(d.message()); d.dismiss(); });
    await page.goto(url);
    await until('four tiles', async () => (await tilesOf(page)).length === HANDSETS);

    // The agents start after the page is up, so that it sees every tile move.
    for (const scope of scopes)
      started.push(spawn(path.join(BIN, 'virelkan'), [], { env: { ...env, VIRELKAN_SOCKET_SCOPE: scope }, stdio: 'ignore' }));
    const seen = SERIALS.map(() => new Set());
    const questions = await until('a question on every tile', async () => {
      const ts = await tilesOf(page);
      ts.forEach((t, i) => seen[i].add(t.progress));
      return ts.every(t => t.question) && ts;
    });
    for (let i = 0; i < HANDSETS; ++i) {
      assert.equal(questions[i].question, 'Is the lamp lit?');
      assert.ok(seen[i].size >= 2, `tile ${i} moved: ${[...seen[i]].join(' | ')}`);
    }

    await page.screenshot({ path: path.join(OUTPUT, 'board-questions.png'), fullPage: true });

    // The serial that is markup is shown as its text, and nothing of it runs.
    assert.equal(questions[3].identity, EVIL);
    assert.equal(await page.$$eval('#tiles img', imgs => imgs.length), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Without the token an answer is refused, and the question stays open.
    const state = await (await fetch(base + '/api/state')).json();
    const q0 = state.slots[0].question.id;
    for (const headers of [{}, { 'X-Board-Token': '0'.repeat(32) }]) {
      const r = await fetch(base + '/api/answer', { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers },
        body: JSON.stringify({ slot: 0, question: q0, answer: 'yes' }) });
      assert.equal(r.status, 403);
    }
    const noToken = await browser.newPage();
    await noToken.goto(base + '/');
    await until('the tiles without a token', async () => (await tilesOf(noToken)).length === HANDSETS);
    assert.equal(await noToken.$eval('#notoken', e => e.hidden), false);
    assert.ok(await noToken.$$eval('.question button', bs => bs.length > 0 && bs.every(b => b.disabled)));
    await noToken.close();
    assert.ok((await tilesOf(page)).every(t => t.question), 'no question was answered without the token');

    // Answered on the page, tile by tile.
    // A click event on the button itself: the other tiles move on meanwhile, and a click by
    // coordinates could land where a tile was a moment ago.
    for (let i = 0; i < HANDSETS; ++i) {
      const selector = `.tile[data-slot="${i}"] .question button.${ANSWERS[i] ? 'yes' : 'no'}`;
      await until(`the buttons of tile ${i}`, () => page.$(selector));
      await page.$eval(selector, b => b.click());
      await until(`the answer of tile ${i} taken`, async () => !(await tilesOf(page))[i].question);
    }
    const finished = await until('every tile finished', async () => {
      const ts = await tilesOf(page);
      return ts.every(t => t.verdict) && ts;
    });
    assert.deepEqual(finished.map(t => t.verdict), ANSWERS.map(a => (a ? 'PASS' : 'FAIL')));
    finished.forEach((t, i) => assert.match(t.cls, ANSWERS[i] ? /\bpass\b/ : /\bfail\b/));

    // A finished run's details: its steps, verdicts and the failure's reason.
    await page.click('.tile[data-slot="2"]');
    await until('the run details', () => page.$eval('#detail', d => !d.hidden));
    const detail = await page.$eval('#detail-body', d => d.textContent);
    assert.match(detail, /core \/ lamp/);
    assert.match(detail, /the operator on the board/);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(xssDialogs, []);
    await page.screenshot({ path: path.join(OUTPUT, 'board.png'), fullPage: true });

    // Once the run is in the history, the yield panel counts it: today's first pass of the plan.
    const panel = await until('the yield panel', async () => {
      const t = await page.$eval('#yield', e => e.textContent);
      return t.includes('first-pass yield') && t;
    });
    assert.match(panel, /Yield: plan board check, today/);
    assert.match(panel, /first-pass yield: 75\.0 % \(3 of 4 handsets passed the first time\)/);
    assert.match(panel, /core \/ lamp/);

    // The record says who answered, and where.
    process.kill(station.pid, 'SIGINT');
    const code = await stationDone;
    assert.equal(code, 1, 'one handset failed');
    const res = path.join(dir, 'res');
    const json = JSON.parse(fs.readFileSync(path.join(res, 'C3', 'results.json'), 'utf8'));
    const lamp = json.groups[0].steps.find(s => s.name === 'lamp');
    assert.deepEqual(lamp.confirm, { question: 'Is the lamp lit?', answer: 'no', answered_by: 'the operator on the board' });
    assert.equal(lamp.verdict, 'failed');
    passed = true;
  } finally {
    if (browser) await browser.close();
    await endAll(started);
    fs.closeSync(out);
    if (passed) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    else console.error('kept ' + dir);
  }
});
