// What the board's browser tests share: Debian's chromium through puppeteer-core, waits with a
// bound, the tiles as the page shows them, and the station's programs ended at the end.
import fs from 'node:fs';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const WAIT_MS = 60000;  // for anything a run does

// Chromium from the setting, else from PATH.
function findChromium() {
  if (process.env.VIRELKAN_CHROMIUM) return process.env.VIRELKAN_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH; install it with: apt-get install chromium (or set VIRELKAN_CHROMIUM)');
}

// Headless, with a profile in the test's own folder.
export function launchBrowser(dir, env) {
  const profile = path.join(dir, 'chromium-profile');
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
                '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({ executablePath: findChromium(), headless: true, pipe: true, args, userDataDir: profile, env });
}

export async function until(what, fn, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 100));
  }
}

// The board's address with its token, from what the station printed to file.
export function boardAddress(file) {
  return until('the board address', () => {
    const m = fs.readFileSync(file, 'utf8').match(/board: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})/);
    return m && m[1];
  });
}

export function tilesOf(page) {
  return page.$$eval('.tile', ts => ts.map(t => ({
    slot: t.querySelector('.slot')?.textContent || null,
    identity: t.querySelector('.identity')?.textContent,
    progress: t.querySelector('.progress')?.textContent,
    question: t.querySelector('.question .text')?.textContent || null,
    verdict: t.querySelector('.verdict')?.textContent || null,
    waiting: t.querySelector('.waiting')?.textContent || null,
    cls: t.className,
  })));
}

// Ends the programs that are still running, each with SIGTERM, and waits for them.
export function endAll(started) {
  return Promise.all(started.map(p => p.exitCode !== null || p.signalCode !== null ? null
    : new Promise(r => { p.on('exit', r); p.kill('SIGTERM'); })));
}
