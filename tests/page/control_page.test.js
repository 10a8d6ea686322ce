// Browser tests of the window's control page, run in headless Chromium with the
// three native bindings (selectFolder, startPackingGo, getStatus) replaced by stubs
// the tests drive. The page's timers run on a paused fake clock, so the 500 ms
// status poll only fires when a test advances time.
//
// Usage: CONTROL_PAGE=/path/to/control_page.html node --test control_page.test.js
// (tests/page/run.sh does this). Runs on Node.js 18 or later.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const PAGE_PATH = path.resolve(process.env.CONTROL_PAGE || path.join(here, '../../src/app/window/control_page.html'));
const PAGE_HTML = fs.readFileSync(PAGE_PATH);
const PAGE_URL = 'http://marlin.test/control.html';

const NBSP = '\u00a0';
const CLOSE_TEXT = 'Packing is still running. Close anyway?';
const ALERT_TEXT = 'Please select both source and destination folders.';

// The run state as the program sends it: every member, in its order.
const IDLE = {
  isRunning: false, filesScanned: 0, totalGroups: 0, validSongs: 0, currentPart: 0,
  currentSong: '', bytesProcessed: 0, progressPct: 0, statusMessage: '', subStatus: '',
  elapsedSec: 0, filesPerSec: 0, startedAt: 0, logs: [],
};
const SCANNING = {
  ...IDLE, isRunning: true, statusMessage: '📂 Scanning...', subStatus: 'Found 1,204 files',
  elapsedSec: 42, logs: ['[13:04:05] 📂 Scanning...'],
};
const PACKING = {
  ...IDLE, isRunning: true, progressPct: 73, statusMessage: '📦 Packing part 3',
  subStatus: 'Song 880 of 1204', filesPerSec: 1234, elapsedSec: 3725,
};
const FINISHED = {
  ...IDLE, progressPct: 100, statusMessage: '✅ Done: 4 parts', filesPerSec: 1234, elapsedSec: 3800,
};

// Runs in the page before its own script: records calls to the bindings and keeps
// their promises open until the test settles them (getStatus answers at once with
// __t.status unless __t.holdStatus is set).
function installStubs(idleJson) {
  const t = window.__t = {
    calls: { selectFolder: 0, startPackingGo: [], getStatus: 0 },
    status: idleJson,
    holdStatus: false,
    pending: {},
  };
  const hold = (name) => new Promise((resolve, reject) => { t.pending[name] = { resolve, reject }; });
  window.selectFolder = () => { t.calls.selectFolder++; return hold('selectFolder'); };
  window.startPackingGo = (...args) => { t.calls.startPackingGo.push(args); return hold('startPackingGo'); };
  window.getStatus = () => {
    t.calls.getStatus++;
    return t.holdStatus ? hold('getStatus') : Promise.resolve(t.status);
  };
}

// No test may hang the run: each test and hook has this limit (node:test's option, which every
// Node.js from 18 on knows, unlike the --test-timeout flag).
const TEST_TIMEOUT_MS = 120000;

let context;
let userDataDir;

before(async () => {
  userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'marlin-page-test-'));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 360, height: 420 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  await context.clock.install({ time: 0 });
  await context.clock.pauseAt(1000);
}, { timeout: TEST_TIMEOUT_MS });

after(async () => {
  await context?.close();
  if (userDataDir) fs.rmSync(userDataDir, { recursive: true, force: true });
}, { timeout: TEST_TIMEOUT_MS });

// A test on a freshly loaded page; on top of its own checks, it fails when the
// page threw or requested anything other than itself.
function pageTest(name, fn) {
  test(name, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    const opened = await openPage();
    try {
      await fn(opened, t);
    } finally {
      if (!opened.page.isClosed()) await opened.page.close();
    }
    assert.deepEqual(opened.errors, [], 'the page threw');
    assert.deepEqual(opened.outside, [], 'the page requested something other than itself');
  });
}

async function openPage() {
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  const opened = { page, errors: [], consoleLines: [], outside: [] };
  page.on('pageerror', (e) => opened.errors.push(String(e)));
  page.on('console', (m) => opened.consoleLines.push(m.text()));
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE_HTML });
    }
    opened.outside.push(url);
    return route.abort();
  });
  await page.addInitScript(installStubs, JSON.stringify(IDLE));
  await page.goto(PAGE_URL);
  return opened;
}

// ---- helpers ---------------------------------------------------------------

const calls = (page) => page.evaluate(() => window.__t.calls);

async function setStatus(page, st) {
  await page.evaluate((s) => { window.__t.status = s; }, typeof st === 'string' ? st : JSON.stringify(st));
}

// One poll with the given status reply, awaited to its end.
async function poll(page, st) {
  if (st !== undefined) await setStatus(page, st);
  await page.evaluate(() => pollStatus());
}

async function settle(page, name, { value, error, rejectWith } = {}) {
  await page.evaluate(([n, v, e, r]) => {
    const p = window.__t.pending[n];
    if (!p) throw new Error(`no pending ${n} call`);
    delete window.__t.pending[n];
    if (e !== undefined) p.reject(new Error(e));
    else if (r !== undefined) p.reject(r);
    else p.resolve(v);
  }, [name, value, error, rejectWith]);
}

// What a person sees, plus the two state variables.
function snapshot(page) {
  return page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const shown = (el) => getComputedStyle(el).display !== 'none';
    return {
      status: byId('statusTxt').textContent,
      sub: byId('subStatusTxt').textContent,
      pct: byId('pctTxt').textContent,
      fill: byId('progressFill').style.width,
      busy: shown(byId('progressIndeterminate')),
      speed: byId('speedTxt').textContent,
      start: byId('startBtn').textContent,
      startEnabled: !byId('startBtn').disabled,
      polling,
      lastIsRunning,
    };
  });
}

async function assertShows(page, expected, message) {
  const snap = await snapshot(page);
  const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, snap[k]]));
  assert.deepEqual(picked, expected, message);
}

async function fillPaths(page, input, output) {
  await page.fill('#inputDir', input);
  await page.fill('#outputDir', output);
}

const isShown = (page, sel) => page.locator(sel).isVisible();

// ---- tests -----------------------------------------------------------------

describe('page at load', () => {
  pageTest('document head, texts and defaults', async ({ page }) => {
    const head = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      charset: document.querySelector('meta[charset]')?.getAttribute('charset').toUpperCase(),
      viewport: document.querySelector('meta[name=viewport]')?.content,
    }));
    assert.deepEqual(head, {
      title: 'Marlin Bundler', lang: 'en', charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
    });

    for (const text of ['Marlin Bundler', 'Batch Archive Utility', '1', 'Source Folder', '2',
      'Destination Folder', 'MID', 'LYR', 'CUR', 'KAR', '→', 'ZIP']) {
      const shown = page.getByText(text, { exact: true }).filter({ visible: true });
      assert.equal(await shown.count(), 1, `"${text}" is shown once`);
    }
    const gear = page.getByTitle('Settings', { exact: true });
    assert.equal(await gear.textContent(), '⚙');

    const fields = await page.evaluate(() => ['inputDir', 'outputDir'].map((id) => {
      const el = document.getElementById(id);
      return [el.type, el.placeholder, el.value];
    }));
    assert.deepEqual(fields, [
      ['text', 'Select karaoke source directory', ''],
      ['text', 'Select output directory', ''],
    ]);
    assert.equal(await page.textContent('#btnInput'), '📁');
    assert.equal(await page.textContent('#btnOutput'), '📁');

    await assertShows(page, {
      status: 'Ready', sub: '', pct: '0%', fill: '0%', busy: false, speed: '',
      start: 'Start Packing', startEnabled: true, polling: true, lastIsRunning: false,
    });
    assert.equal(await page.textContent('#logToggle'), 'SHOW LOG ▾');
    assert.equal(await isShown(page, '#logBox'), false);
    assert.equal(await page.evaluate(() => document.getElementById('logBox').childNodes.length), 0);
    assert.equal(await isShown(page, '#overlay'), false);
  });

  pageTest('settings defaults', async ({ page }) => {
    const settings = await page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      const size = byId('chunkSizeMB');
      const level = byId('compressLevel');
      return {
        size: [size.type, size.value, size.min, size.max, byId('chunkValLabel').textContent],
        threads: [byId('threadsConfig').value,
          [...byId('threadsConfig').options].map((o) => `${o.value}=${o.textContent}`)],
        level: [level.type, level.value, level.min, level.max, level.step, byId('compressValLabel').textContent],
        note: [...document.querySelectorAll('#overlay *')]
          .find((e) => e.children.length === 0 && e.textContent.startsWith('0 = '))?.textContent,
      };
    });
    assert.deepEqual(settings, {
      size: ['number', '500', '50', '2000', '500 MB'],
      threads: ['0', ['0=Auto (Max)', '1=1', '2=2', '4=4', '8=8', '16=16', '32=32']],
      level: ['range', '1', '0', '22', '1', '1'],
      note: `0 = store only (fastest)${NBSP} · ${NBSP}1 = default${NBSP} · ${NBSP}22 = maximum (slowest)`,
    });
  });
});

describe('settings sheet', () => {
  pageTest('gear opens it, the backdrop does not close it, Done does; labels follow the controls', async ({ page }) => {
    await page.getByTitle('Settings', { exact: true }).click();
    assert.ok(await isShown(page, '#overlay'));
    for (const text of ['Settings', 'Max Part Size', 'Threads', 'Compression Level', 'Done']) {
      assert.ok(await page.getByText(text, { exact: true }).first().isVisible(), `"${text}" is shown`);
    }

    await page.mouse.click(4, 4); // on the dimmed backdrop, outside the sheet
    assert.ok(await isShown(page, '#overlay'), 'a backdrop click leaves the sheet open');

    for (const [typed, label] of [['1200', '1200 MB'], ['75', '75 MB'], ['5000', '5000 MB']]) {
      await page.fill('#chunkSizeMB', typed);
      assert.equal(await page.textContent('#chunkValLabel'), label);
    }
    await page.fill('#compressLevel', '22');
    assert.equal(await page.textContent('#compressValLabel'), '22');
    await page.focus('#compressLevel');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await page.textContent('#compressValLabel'), '21');
    await page.keyboard.press('Home');
    assert.equal(await page.textContent('#compressValLabel'), '0');

    await page.getByText('Done', { exact: true }).click();
    assert.equal(await isShown(page, '#overlay'), false);
  });
});

describe('starting a run', () => {
  pageTest('values handed to startPackingGo', async ({ page }, t) => {
    const defaults = { input: '/music/in', output: '/music/out', size: '500', threads: '0', level: '1' };
    const cases = [
      { name: 'defaults', set: {}, sent: ['/music/in', '/music/out', 500, 0, 1] },
      { name: 'part size emptied', set: { size: '' }, sent: ['/music/in', '/music/out', 500, 0, 1] },
      { name: 'part size 0', set: { size: '0' }, sent: ['/music/in', '/music/out', 500, 0, 1] },
      { name: 'part size below the control minimum', set: { size: '-5' }, sent: ['/music/in', '/music/out', -5, 0, 1] },
      { name: 'part size above the control maximum', set: { size: '5000' }, sent: ['/music/in', '/music/out', 5000, 0, 1] },
      { name: 'fractional part size', set: { size: '75.9' }, sent: ['/music/in', '/music/out', 75, 0, 1] },
      { name: '8 threads, level 0', set: { threads: '8', level: '0' }, sent: ['/music/in', '/music/out', 500, 8, 0] },
      { name: '32 threads, level 22', set: { threads: '32', level: '22' }, sent: ['/music/in', '/music/out', 500, 32, 22] },
      {
        name: 'paths with spaces are trimmed at the ends only',
        set: { input: '  /home/ann/My Songs  ', output: '\t/mnt/Part Files \t' },
        sent: ['/home/ann/My Songs', '/mnt/Part Files', 500, 0, 1],
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const v = { ...defaults, ...c.set };
        await fillPaths(page, v.input, v.output);
        await page.getByTitle('Settings', { exact: true }).click();
        await page.fill('#chunkSizeMB', v.size);
        await page.selectOption('#threadsConfig', v.threads);
        await page.fill('#compressLevel', v.level);
        await page.getByText('Done', { exact: true }).click();
        const before = (await calls(page)).startPackingGo.length;
        await page.click('#startBtn');
        const sent = (await calls(page)).startPackingGo;
        // Refuse, which hands the button back for the next case.
        await settle(page, 'startPackingGo', { value: '{"success": false, "message": "Already running"}' });
        assert.equal(sent.length, before + 1);
        assert.deepEqual(sent.at(-1), c.sent);
      });
    }
  });

  pageTest('a missing folder is reported and nothing is started', async ({ page }, t) => {
    for (const [input, output] of [['', ''], ['/in', ''], ['', '/out'], ['   ', '/out'], ['/in', ' \t ']]) {
      await t.test(`source ${JSON.stringify(input)}, destination ${JSON.stringify(output)}`, async () => {
        await fillPaths(page, input, output);
        const dialog = new Promise((resolve) => page.once('dialog', async (d) => {
          const seen = [d.type(), d.message()];
          await d.accept();
          resolve(seen);
        }));
        await page.click('#startBtn');
        assert.deepEqual(await dialog, ['alert', ALERT_TEXT]);
        assert.deepEqual((await calls(page)).startPackingGo, []);
        await assertShows(page, { status: 'Ready', start: 'Start Packing', startEnabled: true, polling: true });
      });
    }
  });

  // The page's own error text for a reply that is not JSON.
  const parseError = (page, text) => page.evaluate((s) => {
    try { JSON.parse(s); } catch (e) { return e.message; }
    return null;
  }, text);

  const outcomes = [
    {
      name: 'started',
      reply: { value: '{"success": true, "message": "Started"}' },
      shows: { status: 'Running...', startEnabled: false, lastIsRunning: true },
    },
    {
      name: 'refused: already running',
      reply: { value: '{"success": false, "message": "Already running"}' },
      shows: { status: '⚠ Already running', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
    },
    {
      name: 'refused: folders missing',
      reply: { value: '{"success": false, "message": "Input and Output directories are required"}' },
      shows: { status: '⚠ Input and Output directories are required', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
    },
    {
      name: 'rejected with an Error',
      reply: { error: 'bridge lost' },
      shows: { status: '⚠ Error: bridge lost', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
    },
    {
      name: 'rejected with a text',
      reply: { rejectWith: 'no reply from the packer' },
      shows: { status: '⚠ Error: no reply from the packer', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
    },
    {
      name: 'reply is not JSON',
      reply: { value: 'Started' },
      shows: async (page) => ({
        status: `⚠ Error: ${await parseError(page, 'Started')}`,
        start: 'Start Packing', startEnabled: true, lastIsRunning: false,
      }),
    },
  ];

  for (const o of outcomes) {
    pageTest(`start sequence, polling paused until the reply: ${o.name}`, async ({ page }) => {
      await fillPaths(page, '/music/in', '/music/out');
      // A poll that slipped through would replace "Starting..." with this.
      await setStatus(page, SCANNING);
      const polled = (await calls(page)).getStatus;

      await page.click('#startBtn');
      await assertShows(page, { status: 'Starting...', start: 'Starting...', startEnabled: false, polling: false });
      await page.clock.runFor(2000);
      assert.equal((await calls(page)).getStatus, polled, 'no poll while the start request is out');
      await assertShows(page, { status: 'Starting...', start: 'Starting...' });

      await settle(page, 'startPackingGo', o.reply);
      const shows = typeof o.shows === 'function' ? await o.shows(page) : o.shows;
      await assertShows(page, { ...shows, polling: true });

      await page.clock.runFor(500);
      assert.equal((await calls(page)).getStatus, polled + 1, 'polling resumes after the reply');
      await assertShows(page, { status: '📂 Scanning...', start: 'Processing...', startEnabled: false });
    });
  }
});

describe('status poll', () => {
  pageTest('runs every 500 ms from load, idles while paused, and a poll already out still lands', async ({ page }) => {
    const polled = async () => (await calls(page)).getStatus;
    assert.equal(await polled(), 0);
    await page.clock.runFor(499);
    assert.equal(await polled(), 0);
    await page.clock.runFor(1);
    assert.equal(await polled(), 1);
    await page.clock.runFor(1000);
    assert.equal(await polled(), 3);

    await page.evaluate(() => { polling = false; });
    await setStatus(page, PACKING);
    await page.clock.runFor(1500);
    assert.equal(await polled(), 3);
    await assertShows(page, { status: 'Ready' });
    await page.evaluate(() => { polling = true; });
    await page.clock.runFor(500);
    assert.equal(await polled(), 4);
    await assertShows(page, { status: '📦 Packing part 3' });

    // A poll waiting for its reply when a start pauses polling still renders it.
    await page.evaluate(() => { window.__t.holdStatus = true; });
    await page.clock.runFor(500);
    await fillPaths(page, '/in', '/out');
    await page.evaluate(() => { startPacking(); });
    await assertShows(page, { status: 'Starting...', polling: false });
    await settle(page, 'getStatus', { value: JSON.stringify(FINISHED) });
    await assertShows(page, { status: '✅ Done: 4 parts', pct: '100%', polling: false });
  });

  pageTest('renders each phase of a run', async ({ page }, t) => {
    const grouped = await page.evaluate(() => (1234).toLocaleString());
    const phases = [
      {
        name: 'idle', status: IDLE,
        shows: { status: 'Ready', sub: '', pct: '0%', fill: '0%', busy: false, speed: '', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
      },
      {
        name: 'scanning: busy stripe at 0 %', status: SCANNING,
        shows: { status: '📂 Scanning...', sub: 'Found 1,204 files', pct: '0%', fill: '0%', busy: true, speed: '42s', start: 'Processing...', startEnabled: false, lastIsRunning: true },
      },
      {
        name: 'packing at 73 %', status: PACKING,
        shows: { status: '📦 Packing part 3', sub: 'Song 880 of 1204', pct: '73%', fill: '73%', busy: false, speed: `${grouped}/s · 1h 2m`, start: 'Processing...', startEnabled: false, lastIsRunning: true },
      },
      {
        name: 'finished: button back, status kept', status: FINISHED,
        shows: { status: '✅ Done: 4 parts', sub: '', pct: '100%', fill: '100%', busy: false, speed: '', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
      },
      {
        name: 'running with every optional member missing', status: { isRunning: true },
        shows: { status: 'Ready', sub: '', pct: '0%', fill: '0%', busy: true, speed: '0s', start: 'Processing...', startEnabled: false, lastIsRunning: true },
      },
      {
        name: 'empty object', status: {},
        shows: { status: 'Ready', sub: '', pct: '0%', fill: '0%', busy: false, speed: '', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
      },
    ];
    for (const phase of phases) {
      await t.test(phase.name, async () => {
        await poll(page, phase.status);
        await assertShows(page, phase.shows);
      });
    }

    await t.test('the busy stripe moves', async () => {
      await poll(page, SCANNING);
      const stripe = page.locator('#progressIndeterminate');
      const xs = [];
      for (let i = 0; i < 3; i++) {
        xs.push((await stripe.boundingBox()).x);
        await new Promise((r) => setTimeout(r, 250));
      }
      assert.ok(new Set(xs).size > 1, `stripe positions ${xs}`);
    });
  });

  pageTest('a failed or garbled reply changes nothing and the next poll recovers', async ({ page }, t) => {
    await poll(page, PACKING);
    const before = await snapshot(page);
    for (const name of ['rejected', 'throws at once', 'not JSON', 'JSON null']) {
      await t.test(name, async () => {
        await page.evaluate((n) => {
          const bad = {
            'rejected': () => Promise.reject(new Error('gone')),
            'throws at once': () => { throw new Error('gone'); },
            'not JSON': () => Promise.resolve('<html>oops'),
            'JSON null': () => Promise.resolve('null'),
          };
          window.getStatus = bad[n];
        }, name);
        await page.clock.runFor(500);
        assert.deepEqual(await snapshot(page), before);
      });
    }
    await page.evaluate(() => { window.getStatus = () => Promise.resolve(window.__t.status); });
    await setStatus(page, FINISHED);
    await page.clock.runFor(500);
    await assertShows(page, { status: '✅ Done: 4 parts', startEnabled: true });
  });

  pageTest('log lines are plain text, replaced on every poll, scrolled to the end', async ({ page }) => {
    const hostile = '<b>x</b> & <img src=x onerror="window.__pwned=1">';
    const lines = ['[13:04:05] 📂 Scanning...', hostile, '[13:04:09] 📦 Part 1: 412 songs'];
    const entries = () => page.evaluate(() => {
      const box = document.getElementById('logBox');
      return {
        lines: [...box.childNodes].map((n) => n.nodeType === 1 && n.classList.contains('log-entry') && n.children.length === 0
          && getComputedStyle(n).display === 'block' ? n.textContent : `not an entry: ${n.nodeName}`),
        markup: box.querySelectorAll('b, img').length,
        pwned: window.__pwned,
      };
    });

    await poll(page, { ...SCANNING, logs: lines });
    assert.deepEqual(await entries(), { lines, markup: 0, pwned: undefined });
    await poll(page, { ...SCANNING, logs: ['[13:05:00] ✅ Done'] });
    assert.deepEqual((await entries()).lines, ['[13:05:00] ✅ Done']);
    await poll(page, { ...SCANNING, logs: [] });
    assert.deepEqual((await entries()).lines, []);

    await page.click('#logToggle');
    assert.equal(await page.textContent('#logToggle'), 'HIDE LOG ▴');
    assert.ok(await isShown(page, '#logBox'));
    const many = Array.from({ length: 200 }, (_, i) => `[13:06:${String(i % 60).padStart(2, '0')}] line ${i}`);
    await poll(page, { ...PACKING, logs: many });
    const scroll = await page.evaluate(() => {
      const box = document.getElementById('logBox');
      return { top: box.scrollTop, client: box.clientHeight, height: box.scrollHeight };
    });
    assert.ok(scroll.height > scroll.client, 'enough lines to scroll');
    assert.ok(scroll.top + scroll.client >= scroll.height - 1, `scrolled to the end: ${JSON.stringify(scroll)}`);

    await page.click('#logToggle');
    assert.equal(await page.textContent('#logToggle'), 'SHOW LOG ▾');
    assert.equal(await isShown(page, '#logBox'), false);
  });
});

pageTest('formatElapsed', async ({ page }) => {
  const cases = [
    [undefined, '0s'], [null, '0s'], [0, '0s'], [-5, '0s'], [0.9, '0s'], [1, '1s'],
    [59, '59s'], [59.99, '59s'], [60, '1m 0s'], [61, '1m 1s'], [3599, '59m 59s'],
    [3600, '1h 0m'], [3725, '1h 2m'], [90061, '25h 1m'],
  ];
  const got = await page.evaluate((inputs) => inputs.map((s) => formatElapsed(s)), cases.map(([s]) => s));
  assert.deepEqual(cases.map(([s], i) => [s, got[i]]), cases);
});

describe('folder pickers', () => {
  pageTest('a chosen folder fills its own field', async ({ page }) => {
    await page.fill('#outputDir', '/mnt/out');
    await page.click('#btnInput');
    assert.deepEqual([await page.textContent('#btnInput'), await page.isDisabled('#btnInput')], ['⏳', true]);
    assert.equal((await calls(page)).selectFolder, 1);
    await settle(page, 'selectFolder', { value: '/home/ann/Karaoke Songs' });
    assert.deepEqual([await page.textContent('#btnInput'), await page.isDisabled('#btnInput')], ['📁', false]);
    assert.equal(await page.inputValue('#inputDir'), '/home/ann/Karaoke Songs');
    assert.equal(await page.inputValue('#outputDir'), '/mnt/out');

    await page.click('#btnOutput');
    await settle(page, 'selectFolder', { value: '/mnt/parts' });
    assert.equal(await page.inputValue('#outputDir'), '/mnt/parts');
    assert.equal(await page.inputValue('#inputDir'), '/home/ann/Karaoke Songs');

    await page.click('#btnOutput');
    await settle(page, 'selectFolder', { value: '' });
    assert.equal(await page.inputValue('#outputDir'), '/mnt/parts', 'an empty answer keeps the field');
  });

  pageTest('a cancelled dialog keeps the field, restores the button and only logs', async ({ page, consoleLines }) => {
    await page.fill('#inputDir', '/kept/path');
    await page.click('#btnInput');
    await settle(page, 'selectFolder', { rejectWith: 'Dialog cancelled' });
    assert.equal(await page.inputValue('#inputDir'), '/kept/path');
    assert.deepEqual([await page.textContent('#btnInput'), await page.isDisabled('#btnInput')], ['📁', false]);
    await assertShows(page, { status: 'Ready' });
    assert.ok(consoleLines.some((l) => l.includes('Dialog cancelled')), `console: ${JSON.stringify(consoleLines)}`);
  });

  pageTest('without the binding the button does nothing', async ({ page }) => {
    await page.evaluate(() => { delete window.selectFolder; });
    await page.fill('#inputDir', '/kept/path');
    await page.click('#btnInput');
    assert.deepEqual([await page.textContent('#btnInput'), await page.isDisabled('#btnInput')], ['📁', false]);
    assert.equal(await page.inputValue('#inputDir'), '/kept/path');
  });
});

describe('closing the window', () => {
  // Fires the page's beforeunload listeners the way a close does and reports
  // whether it asked to stay, and with which text.
  const fireBeforeUnload = (page) => page.evaluate(() => {
    const e = document.createEvent('BeforeUnloadEvent');
    e.initEvent('beforeunload', false, true);
    window.dispatchEvent(e);
    return { asks: e.defaultPrevented, text: e.returnValue };
  });

  pageTest('asks for confirmation only while a run is going', async ({ page }, t) => {
    const cases = [
      ['idle', IDLE, { asks: false, text: '' }],
      ['scanning', SCANNING, { asks: true, text: CLOSE_TEXT }],
      ['packing', PACKING, { asks: true, text: CLOSE_TEXT }],
      ['finished', FINISHED, { asks: false, text: '' }],
    ];
    for (const [name, status, expected] of cases) {
      await t.test(name, async () => {
        await poll(page, status);
        assert.deepEqual(await fireBeforeUnload(page), expected);
      });
    }
    await t.test('right after a successful start', async () => {
      await fillPaths(page, '/in', '/out');
      await page.click('#startBtn');
      await settle(page, 'startPackingGo', { value: '{"success": true, "message": "Started"}' });
      assert.deepEqual(await fireBeforeUnload(page), { asks: true, text: CLOSE_TEXT });
    });
  });

  // Closes the page with beforeunload handlers and says whether a confirmation
  // came up (which is dismissed, so the page stays) or the page closed.
  function closeOnce(page) {
    return new Promise((resolve, reject) => {
      const onDialog = async (d) => { page.off('close', onClose); await d.dismiss(); resolve(`dialog:${d.type()}`); };
      const onClose = () => { page.off('dialog', onDialog); resolve('closed'); };
      page.once('dialog', onDialog);
      page.once('close', onClose);
      page.close({ runBeforeUnload: true }).catch(reject);
    });
  }

  pageTest('the browser holds the window open while running and lets it go when finished', async ({ page }) => {
    await fillPaths(page, '/in', '/out');
    await page.click('#startBtn');
    await settle(page, 'startPackingGo', { value: '{"success": true, "message": "Started"}' });
    assert.equal(await closeOnce(page), 'dialog:beforeunload');
    assert.equal(page.isClosed(), false);
    await poll(page, FINISHED);
    assert.equal(await closeOnce(page), 'closed');
  });
});

describe('self-contained', () => {
  test('the source names no outside resource', () => {
    const src = PAGE_HTML.toString('utf8');
    const found = src.match(/\b(?:src|href|srcset|poster|action)\s*=|url\s*\(|@import|@font-face|[a-z]+:\/\/|<(?:link|iframe|object|embed|img|audio|video|source)\b|\b(?:fetch|importScripts)\s*\(|XMLHttpRequest|WebSocket|EventSource/gi);
    assert.equal(found, null);
  });

  // Every test already fails on a request other than the page; this one makes
  // the page show everything it can show first.
  pageTest('using every part of the page requests nothing', async ({ page, outside }) => {
    await page.getByTitle('Settings', { exact: true }).click();
    await page.fill('#compressLevel', '9');
    await page.selectOption('#threadsConfig', '4');
    await page.getByText('Done', { exact: true }).click();
    await page.click('#logToggle');
    await page.click('#btnInput');
    await settle(page, 'selectFolder', { value: '/in' });
    await page.fill('#outputDir', '/out');
    await page.click('#startBtn');
    await settle(page, 'startPackingGo', { value: '{"success": true, "message": "Started"}' });
    await poll(page, SCANNING);
    await poll(page, { ...PACKING, logs: ['<img src="http://example.invalid/x.png">'] });
    await page.hover('#startBtn');
    assert.deepEqual(outside, []);
  });
});

describe('layout at 360 × 420', () => {
  const box = (page, sel) => page.locator(sel).first().boundingBox();

  pageTest('sizes and order of the parts', async ({ page }) => {
    const heights = {};
    for (const sel of ['#inputDir', '#btnInput', '#outputDir', '#btnOutput', '#startBtn']) {
      heights[sel] = Math.round((await box(page, sel)).height);
    }
    assert.deepEqual(heights, { '#inputDir': 30, '#btnInput': 30, '#outputDir': 30, '#btnOutput': 30, '#startBtn': 36 });
    const start = await box(page, '#startBtn');
    assert.deepEqual([Math.round(start.x), Math.round(start.width)], [18, 360 - 36]);

    const order = [
      page.getByText('Batch Archive Utility', { exact: true }), page.locator('#inputDir'),
      page.locator('#outputDir'), page.getByText('ZIP', { exact: true }), page.locator('#startBtn'),
      page.locator('#pctTxt'), page.locator('#progressFill').locator('xpath=..'), page.locator('#statusTxt'),
      page.locator('#subStatusTxt'), page.locator('#logToggle'),
    ];
    const tops = [];
    for (const l of order) tops.push((await l.boundingBox()).y);
    assert.deepEqual(tops, [...tops].sort((a, b) => a - b), `tops ${tops}`);

    const toggle = await box(page, '#logToggle');
    assert.ok(Math.abs(toggle.y + toggle.height - (420 - 14)) <= 1, `log toggle ends at ${toggle.y + toggle.height}`);
  });

  pageTest('long texts and a full log never make the page scroll', async ({ page }) => {
    const long = 'Packing /home/ann/Karaoke/' + 'Very Long Folder Name/'.repeat(12);
    const subHeightEmpty = (await box(page, '#subStatusTxt')).height;
    assert.ok(subHeightEmpty > 0, 'the empty sub-status keeps its line');
    await page.click('#logToggle');
    await poll(page, {
      ...PACKING, statusMessage: long, subStatus: long,
      logs: Array.from({ length: 200 }, (_, i) => `[13:04:05] ${i} ${long}${'x'.repeat(300)}`),
    });
    const m = await page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      const doc = document.scrollingElement;
      const line = (el) => ({ h: el.getBoundingClientRect().height, cut: el.scrollWidth > el.clientWidth, ellipsis: getComputedStyle(el).textOverflow });
      const log = byId('logBox');
      return {
        page: [doc.scrollWidth, doc.scrollHeight],
        status: line(byId('statusTxt')), sub: line(byId('subStatusTxt')),
        log: { h: log.getBoundingClientRect().height, bottom: log.getBoundingClientRect().bottom, scrolls: log.scrollHeight > log.clientHeight, wide: log.scrollWidth > log.clientWidth },
      };
    });
    assert.deepEqual(m.page, [360, 420]);
    for (const l of [m.status, m.sub]) {
      assert.ok(l.h < 20 && l.cut && l.ellipsis === 'ellipsis', JSON.stringify(l));
    }
    assert.equal(m.sub.h, subHeightEmpty);
    assert.ok(m.log.h <= 84 && m.log.h >= 40 && m.log.bottom <= 420 - 14 + 0.5, JSON.stringify(m.log));
    assert.ok(m.log.scrolls && !m.log.wide, JSON.stringify(m.log));
  });

  pageTest('the settings sheet is centred and fits, its note on one uncut line', async ({ page }) => {
    await page.getByTitle('Settings', { exact: true }).click();
    const overlay = await box(page, '#overlay');
    assert.deepEqual([overlay.x, overlay.y, overlay.width, overlay.height], [0, 0, 360, 420]);
    const sheet = await page.locator('#overlay > *').first().boundingBox();
    assert.equal(Math.round(sheet.width), 288);
    assert.ok(Math.abs(sheet.x - (360 - 288) / 2) <= 1 && sheet.y >= 0 && sheet.y + sheet.height <= 420, JSON.stringify(sheet));
    const note = await page.evaluate(() => {
      const el = [...document.querySelectorAll('#overlay *')].find((e) => e.children.length === 0 && e.textContent.startsWith('0 = store only'));
      return { lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)), cut: el.scrollWidth > el.clientWidth };
    });
    assert.deepEqual(note, { lines: 1, cut: false });
  });
});
