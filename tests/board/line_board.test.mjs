// A shift on the line on the web board, in a real browser: two virtual handsets over Debian's adb
// client, a tile for each USB slot as it is plugged in, their questions answered on the page,
// PASS and FAIL with the wait for the unplug, and the slot free once its handset is unplugged.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { boardAddress, endAll, launchBrowser, tilesOf, until } from './browser.mjs';

const BIN = process.env.VIRELKAN_TEST_BIN;
const OUTPUT = process.env.VIRELKAN_TEST_OUTPUT || path.join(BIN || '.', 'test-output');
const SERIALS = ['VXB001', 'VXB002'];
const ANSWERS = [true, false];

// The agent answers, then the operator is asked whether the lamp is lit.
const PLAN = path.join(path.dirname(new URL(import.meta.url).pathname), '..', 'station', 'plans', 'lamp.toml');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

test('a shift on the board: a tile per slot, answers on the page, PASS/FAIL, the slot free again', async () => {
  assert.ok(BIN, 'VIRELKAN_TEST_BIN names the build tree');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'virelkan-lineboard-'));
  // An adb server of the test's own: its port, its HOME, no emulator probing.
  const env = { ...process.env, HOME: path.join(dir, 'home'), TMPDIR: dir, ADB_EMU: '0',
                ANDROID_ADB_SERVER_PORT: String(await freePort()) };
  fs.mkdirSync(env.HOME);
  fs.mkdirSync(OUTPUT, { recursive: true });
  const adb = args => execFileSync('adb', args, { env, encoding: 'utf8', timeout: 20000 });
  const started = [];
  let browser;
  let passed = false;
  const out = fs.openSync(path.join(dir, 'station.out'), 'w');
  try {
    adb(['start-server']);
    const station = spawn(path.join(BIN, 'virelkan-station'),
      ['--adb', 'any', 'line', PLAN, '--results', path.join(dir, 'res'), '--board', '127.0.0.1:0'],
      { env, stdio: ['ignore', out, out] });
    started.push(station);
    const stationDone = new Promise(r => station.on('exit', code => r(code)));
    const url = await boardAddress(path.join(dir, 'station.out'));
    browser = await launchBrowser(dir, env);
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 700 });
    await page.goto(url);
    await until('the page live', () => page.$eval('#link', e => e.textContent === 'live'));
    assert.deepEqual(await tilesOf(page), []);

    // The handsets, plugged in one after the other: each its root, adb daemon and agent.
    const roots = [];
    for (let i = 0; i < SERIALS.length; ++i) {
      const root = path.join(dir, 'h' + i);
      execFileSync(path.join(BIN, 'virelkan-station'), ['handset', 'new', root], { env });
      const props = fs.readFileSync(path.join(root, 'default.prop'), 'utf8').split('\n').filter(l => !l.startsWith('ro.serialno='));
      fs.writeFileSync(path.join(root, 'default.prop'), props.join('\n') + `\nro.serialno=${SERIALS[i]}\n`);
      const henv = { ...env, VIRELKAN_ROOT: root, VIRELKAN_SOCKET_SCOPE: `lineboard${process.pid}-${i}` };
      const adbd = spawn(path.join(BIN, 'virelkan-adbd'), [], { env: henv, stdio: ['ignore', 'pipe', 'ignore'] });
      started.push(adbd);
      const port = await new Promise((resolve, reject) => {
        let text = '';
        adbd.stdout.on('data', d => { text += d; const m = text.match(/listening on 127\.0\.0\.1:(\d+)/); if (m) resolve(m[1]); });
        adbd.on('exit', () => reject(new Error('virelkan-adbd ended: ' + text)));
      });
      started.push(spawn(path.join(BIN, 'virelkan'), [], { env: henv, stdio: 'ignore' }));
      assert.match(adb(['connect', `127.0.0.1:${port}`]), /connected to/);
      roots.push(root);
      await until(`the tile of slot ${i + 1}`, async () => (await tilesOf(page)).length === i + 1);
    }
    const asking = await until('a question on both tiles', async () => {
      const ts = await tilesOf(page);
      return ts.length === 2 && ts.every(t => t.question) && ts;
    });
    assert.deepEqual(asking.map(t => [t.slot, t.identity, t.question]),
                     [['slot 1', SERIALS[0], 'Is the lamp lit?'], ['slot 2', SERIALS[1], 'Is the lamp lit?']]);
    assert.match(asking[0].progress, /^step 2 of 2/);
    await page.screenshot({ path: path.join(OUTPUT, 'line-board-questions.png'), fullPage: true });

    for (let i = 0; i < SERIALS.length; ++i) {
      const selector = `.tile[data-slot="${i}"] .question button.${ANSWERS[i] ? 'yes' : 'no'}`;
      await page.$eval(selector, b => b.click());
    }
    const done = await until('both tiles done', async () => {
      const ts = await tilesOf(page);
      return ts.every(t => t.verdict && t.waiting) && ts;
    });
    assert.deepEqual(done.map(t => [t.verdict, t.waiting]),
                     [['PASS', 'unplug it for the next one'], ['FAIL', 'unplug it for the next one']]);
    assert.match(done[0].cls, /\bpass\b/);
    assert.match(done[1].cls, /\bfail\b/);
    const panel = await until('the yield panel', async () => {
      const t = await page.$eval('#yield', e => e.textContent);
      return t.includes('2 handsets') && t;
    });
    assert.match(panel, /first-pass yield: 50\.0 % \(1 of 2 handsets passed the first time\)/);
    await page.screenshot({ path: path.join(OUTPUT, 'line-board.png'), fullPage: true });

    // Slot 2's handset goes: its tile waits for the next one; slot 1 still waits for its unplug.
    fs.writeFileSync(path.join(roots[1], 'virtual', 'adb'), 'plugged no\n');
    const after = await until('slot 2 free', async () => {
      const ts = await tilesOf(page);
      return ts[1] && ts[1].cls.includes('free') && ts;
    });
    assert.deepEqual(after.map(t => [t.slot, t.identity]), [['slot 1', SERIALS[0]], ['slot 2', 'free']]);
    assert.equal(after[0].verdict, 'PASS');

    process.kill(station.pid, 'SIGINT');
    assert.equal(await stationDone, 0, fs.readFileSync(path.join(dir, 'station.out'), 'utf8'));
    passed = true;
  } finally {
    if (browser) await browser.close();
    await endAll(started);
    try { adb(['kill-server']); } catch (e) { /* it was not running */ }
    fs.closeSync(out);
    if (passed) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    else console.error('kept ' + dir);
  }
});
