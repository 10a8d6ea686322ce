// Browser tests of the window's control page, run in headless Chromium with the
// native functions (selectFolder, startPackingGo, getStatus, stopPacking,
// openOutputFolder, openSkipReport, copyToClipboard) replaced by stubs the tests
// drive. The stubs are defined on window the way the window's bridge script defines
// the real ones: read-only and not configurable. The page's timers run on a paused
// fake clock, so the 500 ms status poll only fires when a test advances time.
//
// Usage: CONTROL_PAGE=/path/to/control_page.html node --test control_page.test.js
// (tests/page/run.sh does this). Runs on Node.js 18 or later. With PAGE_SCREENSHOTS
// set to a folder, the screenshot test saves the page's main states there as PNG.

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
const SCREENSHOT_DIR = process.env.PAGE_SCREENSHOTS || '';

const NBSP = '\u00a0';
const MB = 1048576;
const STOP_QUESTION = 'Stop packing? Finished parts are kept.';

// The run state as the program sends it: every member, in its order.
const IDLE = {
  isRunning: false, filesScanned: 0, totalGroups: 0, validSongs: 0, currentPart: 0,
  currentSong: '', bytesProcessed: 0, progressPct: 0, statusMessage: '', subStatus: '',
  elapsedSec: 0, filesPerSec: 0, startedAt: 0, logs: [],
  phase: '', songsDone: 0, songsTotal: 0, partsFinished: 0, bytesTotal: 0, songsPerSec: 0,
  etaSec: -1, summary: null,
};
const SCANNING = {
  ...IDLE, isRunning: true, filesScanned: 1204, statusMessage: '📂 Scanning... 1204 files found',
  subStatus: 'Found 1,204 files', elapsedSec: 42, filesPerSec: 28, phase: 'Scanning',
  logs: ['[13:04:05] 🔍 Scanning files in folder: /music/in'],
};
const VALIDATING = {
  ...SCANNING, totalGroups: 1204, validSongs: 590, progressPct: 25, phase: 'Validating',
  statusMessage: '🔎 Validating 602/1204 groups (590 valid)', subStatus: '', songsDone: 602, songsTotal: 1204,
};
// A quarter of the bytes packed, but 73 % of the songs: the bar must follow the bytes, and the
// program's own percentage (86, songs-based) must not show.
const PACKING = {
  ...IDLE, isRunning: true, bytesProcessed: 1000 * MB, progressPct: 86, currentPart: 3,
  statusMessage: '📦 Packing 880/1204 (Part 3)', subStatus: 'A0880 | 1000.0 MB processed',
  filesPerSec: 1234, elapsedSec: 3725, phase: 'Packing', songsDone: 880, songsTotal: 1204,
  partsFinished: 2, bytesTotal: 4000 * MB, songsPerSec: 12.5, etaSec: 95,
};
const PARTS = [
  { path: '/music/out/part_1_1718000000000.zip', songs: 512, bytes: 500 * MB },
  { path: '/music/out/part_2_1718000000000.zip', songs: 498, bytes: 500 * MB },
  { path: '/music/out/part_3_1718000000000.zip', songs: 220, bytes: 100 * MB },
];
const SUMMARY = {
  outcome: 'done', error: '', parts: PARTS, songs: 1230, sourceBytes: 1300 * MB, partBytes: 1100 * MB,
  seconds: 36.2, skipped: 3, warnings: 2, skipReport: '/music/out/skipped_1718000000000.tsv',
};
const FINISHED = {
  ...IDLE, progressPct: 100, statusMessage: 'Done — completed in 36s',
  subStatus: 'Saved 1230 songs to: /music/out', filesPerSec: 1234, elapsedSec: 36, partsFinished: 3,
  summary: SUMMARY,
};
// Stopped while packing: the program leaves its own (songs-based) percentage behind.
const STOPPED = {
  ...IDLE, progressPct: 86, statusMessage: 'Stopped', elapsedSec: 3730, partsFinished: 2,
  summary: { ...SUMMARY, outcome: 'stopped', parts: PARTS.slice(0, 2), songs: 1010, skipped: 0, warnings: 0, skipReport: '' },
};
const SCAN_FAILED = {
  ...IDLE, statusMessage: 'Scan Error: stat /tmp/no-such-folder/Karaoke/Thai Songs 2024: No such file or directory',
  summary: { ...SUMMARY, outcome: 'scanFailed', error: 'stat /tmp/no-such-folder: No such file or directory', parts: [], songs: 0, skipped: 0, warnings: 0, skipReport: '' },
  logs: ['[13:04:05] 🔍 Scanning files in folder: /tmp/no-such-folder/Karaoke/Thai Songs 2024',
    '[13:04:05] ❌ Scan error: stat /tmp/no-such-folder/Karaoke/Thai Songs 2024: No such file or directory'],
};

const STARTED = '{"success": true, "message": "Started"}';
// How long Start (and Pack again) ignore clicks after something changed under the pointer.
const HOLD_MS = 1000;

// Runs in the page before its own script: defines the native functions as the window's bridge
// does, records every call with its arguments as the native side receives them (through JSON),
// and keeps the promises open until the test settles them. getStatus answers at once with
// __t.status unless __t.holdStatus is set; __t.replace[name] takes over a function's answers.
function installStubs({ idle, omit }) {
  const names = ['selectFolder', 'startPackingGo', 'getStatus', 'stopPacking', 'openOutputFolder',
    'openSkipReport', 'copyToClipboard'];
  const t = window.__t = { calls: {}, status: idle, holdStatus: false, pending: {}, replace: {} };
  for (const name of names) {
    t.calls[name] = [];
    if (omit.includes(name)) continue;
    const call = (...args) => {
      t.calls[name].push(JSON.parse(JSON.stringify(args)));
      if (t.replace[name]) return t.replace[name](...args);
      if (name === 'getStatus' && !t.holdStatus) return Promise.resolve(t.status);
      return new Promise((resolve, reject) => { t.pending[name] = { resolve, reject }; });
    };
    Object.defineProperty(window, name, { value: call, writable: false, configurable: false });
  }
}

// The values the program starts the page with, set as the window does.
function installStartValues(values) {
  Object.defineProperty(window, 'marlinStart', { value: Object.freeze(values), writable: false, configurable: false });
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

// A test on a freshly loaded page; on top of its own checks, it fails when the page threw, left a
// promise rejection unhandled, asked anything with a dialog of the browser, or requested anything
// other than itself. options: start (window.marlinStart), omit (native functions left out).
function pageTest(name, fn, options = {}) {
  test(name, { timeout: TEST_TIMEOUT_MS }, async (t) => {
    const opened = await openPage(options);
    try {
      await fn(opened, t);
    } finally {
      if (!opened.page.isClosed()) await opened.page.close();
    }
    assert.deepEqual(opened.errors, [], 'the page threw');
    assert.deepEqual(opened.dialogs, [], 'the page opened a browser dialog');
    assert.deepEqual(opened.outside, [], 'the page requested something other than itself');
  });
}

async function openPage({ start, omit = [] } = {}) {
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  const opened = { page, errors: [], consoleLines: [], outside: [], dialogs: [] };
  page.on('pageerror', (e) => opened.errors.push(String(e)));
  page.on('console', (m) => opened.consoleLines.push(m.text()));
  page.on('dialog', async (d) => {
    opened.dialogs.push(`${d.type()}: ${d.message()}`);
    await d.dismiss().catch(() => {});
  });
  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url === PAGE_URL) {
      return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: PAGE_HTML });
    }
    opened.outside.push(url);
    return route.abort();
  });
  await page.addInitScript(installStubs, { idle: JSON.stringify(IDLE), omit });
  if (start !== undefined) await page.addInitScript(installStartValues, start);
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

// Answers the pending call of a native function. Rejections come as Error objects, as the
// window's bridge gives them; rejectWith rejects with any other value.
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

// Fills both folders and starts a run that the native side accepts.
async function startRun(page) {
  await fillPaths(page, '/music/in', '/music/out');
  await page.click('#startBtn');
  await settle(page, 'startPackingGo', { value: STARTED });
}

const isShown = (page, sel) => page.locator(sel).isVisible();
// The middle of an element, in page coordinates, for a click that stays there.
const centre = async (page, sel) => {
  const b = await page.locator(sel).boundingBox();
  return [b.x + b.width / 2, b.y + b.height / 2];
};
// The settings button, by the name a screen reader gives it.
const gear = (page) => page.getByRole('button', { name: 'Settings', exact: true });
const focusedId = (page) => page.evaluate(() => document.activeElement?.id);

// Which of the controls that a run must not change can be used.
const EDITABLE_IDS = ['inputDir', 'outputDir', 'btnInput', 'btnOutput', 'settingsBtn', 'chunkSizeMB', 'threadsConfig', 'compressLevel', 'verifyParts'];
const editable = (page) => page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, !document.getElementById(id).disabled])), EDITABLE_IDS);
const allEditable = (value) => Object.fromEntries(EDITABLE_IDS.map((id) => [id, value]));

// Sets the settings through the sheet, as a person does (the verify box by its label).
async function setSettings(page, { size, threads, level, verify }) {
  await gear(page).click();
  if (size !== undefined) await page.fill('#chunkSizeMB', size);
  if (threads !== undefined) await page.selectOption('#threadsConfig', threads);
  if (level !== undefined) await page.fill('#compressLevel', level);
  if (verify !== undefined) await page.getByLabel('Verify after packing', { exact: true }).setChecked(verify);
  await page.getByText('Done', { exact: true }).click();
}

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
      'Destination Folder', 'MID', 'LYR', 'CUR', 'KAR', 'MP3', '→', 'ZIP', 'Copy log']) {
      const shown = page.getByText(text, { exact: true }).filter({ visible: true });
      assert.equal(await shown.count(), 1, `"${text}" is shown once`);
    }
    const button = gear(page);
    assert.equal(await button.textContent(), '⚙');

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
    for (const sel of ['#overlay', '#confirmStop', '#results', '#settingsLine', '#inputDirError', '#outputDirError']) {
      assert.equal(await isShown(page, sel), false, `${sel} is hidden`);
    }
    assert.deepEqual(await editable(page), allEditable(true));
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
        verify: [byId('verifyParts').type, byId('verifyParts').checked],
      };
    });
    assert.deepEqual(settings, {
      size: ['number', '500', '50', '2000', '500 MB'],
      threads: ['0', ['0=Auto (Max)', '1=1', '2=2', '4=4', '8=8', '16=16', '32=32']],
      level: ['range', '1', '0', '22', '1', '1'],
      note: `0 = store only (fastest)${NBSP} · ${NBSP}1 = default${NBSP} · ${NBSP}22 = maximum (slowest)`,
      verify: ['checkbox', false],
    });
    await gear(page).click();
    assert.equal(await isShown(page, '#versionTxt'), false, 'no version without the start values');
  });
});

describe('settings sheet', () => {
  pageTest('gear opens it, the backdrop does not close it, Done does; labels follow the controls', async ({ page }) => {
    await gear(page).click();
    assert.ok(await isShown(page, '#overlay'));
    for (const text of ['Settings', 'Max Part Size', 'Threads', 'Compression Level', 'Verify after packing', 'Done']) {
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

    await gear(page).click();
    await page.keyboard.press('Escape');
    assert.equal(await isShown(page, '#overlay'), false, 'Escape closes it');
  });

  // A tooltip of the toolkit stays on top of everything until the pointer moves, so it would sit
  // over the sheet the gear opens (and hide its "MB"); the page's own lies under the sheet.
  pageTest('the gear\'s tooltip is the page\'s own and the sheet covers it', async ({ page }) => {
    const button = gear(page);
    assert.equal(await button.getAttribute('title'), null, 'no toolkit tooltip');
    // Keep the gear hovered while the sheet is open, the case where a tooltip could show over it.
    const cdp = await page.context().newCDPSession(page);
    const { root } = await cdp.send('DOM.getDocument');
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#settingsBtn' });
    await cdp.send('CSS.enable');
    const hover = (on) => cdp.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: on ? ['hover'] : [] });
    await hover(true);
    const tip = await page.evaluate(() => {
      const b = document.getElementById('settingsBtn').getBoundingClientRect();
      const cs = getComputedStyle(document.getElementById('settingsBtn'), '::after');
      const w = parseFloat(cs.width) + 2 * parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft) + parseFloat(cs.paddingRight);
      return { text: cs.content, x: b.right - w, y: b.bottom, width: w, height: 26 };
    });
    assert.equal(tip.text, '"Settings"');
    assert.ok(tip.x >= 0 && tip.width > 30, `the tooltip lies in the window: ${JSON.stringify(tip)}`);
    const clip = { x: tip.x, y: tip.y, width: tip.width, height: tip.height };
    const blank = await page.screenshot({ clip, animations: 'disabled' });
    await hover(false);
    assert.ok(!blank.equals(await page.screenshot({ clip, animations: 'disabled' })), 'the tooltip shows');

    await button.click();
    await hover(true);
    const withTip = await page.screenshot({ clip, animations: 'disabled' });
    await hover(false);
    assert.ok(withTip.equals(await page.screenshot({ clip, animations: 'disabled' })), 'the open sheet covers the tooltip');
  });

  pageTest('the verify box: named by its label, described by its hint, used by keyboard and by its label', async ({ page }, t) => {
    await gear(page).click();
    const box = page.getByRole('checkbox', { name: 'Verify after packing', exact: true });
    assert.equal(await box.count(), 1);
    const hint = await page.evaluate(() => {
      const ids = (document.getElementById('verifyParts').getAttribute('aria-describedby') || '').split(/\s+/);
      return ids.map((id) => document.getElementById(id)?.textContent).join(' ');
    });
    assert.equal(hint, 'Reads every new part back and compares it with the source. Takes about as long again as packing at level 1.');
    assert.ok(await page.getByText(hint, { exact: true }).isVisible(), 'the hint is shown under the box');

    await t.test('Tab from the level reaches it, Space toggles it', async () => {
      await page.focus('#compressLevel');
      await page.keyboard.press('Tab');
      assert.equal(await focusedId(page), 'verifyParts');
      await page.keyboard.press('Space');
      assert.equal(await box.isChecked(), true);
      await page.keyboard.press('Space');
      assert.equal(await box.isChecked(), false);
      await page.keyboard.press('Tab');
      assert.equal(await focusedId(page), 'doneBtn', 'Done follows it');
    });
    await t.test('a click on the label toggles it', async () => {
      await page.click('label[for=verifyParts]');
      assert.equal(await box.isChecked(), true);
      await page.click('label[for=verifyParts]');
      assert.equal(await box.isChecked(), false);
    });
    await t.test('the sheet shows it checked: the box is filled', async () => {
      const look = () => page.evaluate(() => getComputedStyle(document.getElementById('verifyParts')).backgroundColor);
      const clear = await look();
      await box.check();
      assert.notEqual(await look(), clear);
    });
  });

  pageTest('settings that differ from the defaults show in one line under the folders', async ({ page }, t) => {
    const cases = [
      { name: 'defaults', set: { size: '500', threads: '0', level: '1' }, line: null },
      { name: 'part size', set: { size: '200' }, line: 'Part 200 MB' },
      { name: 'level 0', set: { size: '500', level: '0' }, line: 'level 0' },
      { name: 'one worker', set: { level: '1', threads: '1' }, line: '1 worker' },
      { name: 'all three', set: { size: '200', threads: '4', level: '5' }, line: 'Part 200 MB · level 5 · 4 workers' },
      { name: 'all four', set: { verify: true }, line: 'Part 200 MB · level 5 · 4 workers · verify' },
      { name: 'back to the defaults', set: { size: '500', threads: '0', level: '1', verify: false }, line: null },
      { name: 'verify alone', set: { verify: true }, line: 'verify' },
      { name: 'verify off again', set: { verify: false }, line: null },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await setSettings(page, c.set);
        const line = page.locator('#settingsLine');
        if (c.line === null) {
          assert.equal(await line.isVisible(), false);
        } else {
          assert.ok(await line.isVisible());
          assert.equal(await line.textContent(), c.line);
        }
      });
    }
    await setSettings(page, { level: '9' });
    await page.click('#settingsLine');
    assert.ok(await isShown(page, '#overlay'), 'the line opens the settings');
  });
});

describe('start values', () => {
  pageTest('remembered folders and settings are restored and the version is shown', async ({ page }) => {
    const shown = await page.evaluate(() => {
      const byId = (id) => document.getElementById(id);
      return ['inputDir', 'outputDir', 'chunkSizeMB', 'chunkValLabel', 'threadsConfig', 'compressLevel', 'compressValLabel', 'settingsLine']
        .map((id) => (['INPUT', 'SELECT'].includes(byId(id).tagName) ? byId(id).value : byId(id).textContent))
        .concat(byId('compressLevel').style.getPropertyValue('--fill'), byId('verifyParts').checked);
    });
    assert.deepEqual(shown, ['/home/ann/เพลง ไทย', '/mnt/parts', '200', '200 MB', '4', '5', '5',
      'Part 200 MB · level 5 · 4 workers · verify', `${(5 / 22) * 100}%`, true]);
    await gear(page).click();
    assert.equal(await page.locator('#versionTxt').filter({ visible: true }).textContent(), 'Version 1.4.0');
    await page.getByText('Done', { exact: true }).click();
    await page.click('#startBtn');
    assert.deepEqual((await calls(page)).startPackingGo, [['/home/ann/เพลง ไทย', '/mnt/parts', 200, 4, 5, true]]);
  }, { start: { inputDir: '/home/ann/เพลง ไทย', outputDir: '/mnt/parts', partSizeMB: 200, workers: 4, level: 5, verify: true, version: '1.4.0' } });

  pageTest('start values from a program without the verify setting leave it off', async ({ page }) => {
    assert.equal(await page.isChecked('#verifyParts'), false);
    assert.equal(await page.textContent('#settingsLine'), 'level 5');
    await page.click('#startBtn');
    assert.deepEqual((await calls(page)).startPackingGo, [['/a', '/b', 500, 0, 5, false]]);
  }, { start: { inputDir: '/a', outputDir: '/b', partSizeMB: 500, workers: 0, level: 5, version: '1.4.0' } });

  // Values the controls cannot hold are left out; the rest still applies.
  const odd = [
    { name: 'empty folders, defaults', start: { inputDir: '', outputDir: '', partSizeMB: 500, workers: 0, level: 1, verify: false, version: '' }, sent: null },
    { name: 'a worker count the list lacks', start: { inputDir: '/a', outputDir: '/b', partSizeMB: 100, workers: 3, level: 1, version: '2' }, sent: ['/a', '/b', 100, 0, 1, false] },
    { name: 'level out of range, size 0', start: { inputDir: '/a', outputDir: '/b', partSizeMB: 0, workers: 2, level: 40, version: '2' }, sent: ['/a', '/b', 500, 2, 1, false] },
    { name: 'a verify flag that is not a boolean', start: { inputDir: '/a', outputDir: '/b', partSizeMB: 500, workers: 0, level: 1, verify: 'true', version: '2' }, sent: ['/a', '/b', 500, 0, 1, false] },
    { name: 'values of the wrong type', start: { inputDir: 7, outputDir: '/b', partSizeMB: '200', workers: '4', level: null, verify: 1, version: 3 }, sent: null },
  ];
  for (const c of odd) {
    pageTest(`odd start values: ${c.name}`, async ({ page }) => {
      await page.click('#startBtn');
      const sent = (await calls(page)).startPackingGo;
      assert.deepEqual(sent, c.sent === null ? [] : [c.sent]);
      if (c.sent === null) {
        assert.equal(await page.inputValue('#inputDir'), '');
        assert.deepEqual(await page.evaluate(() => readSettings()),
          { inputDir: '', outputDir: c.start.outputDir, partSizeMB: 500, workers: 0, level: 1, verify: false });
      }
    }, { start: c.start });
  }
});

describe('starting a run', () => {
  pageTest('values handed to startPackingGo', async ({ page }, t) => {
    const defaults = { input: '/music/in', output: '/music/out', size: '500', threads: '0', level: '1', verify: false };
    const cases = [
      { name: 'defaults', set: {}, sent: ['/music/in', '/music/out', 500, 0, 1, false] },
      { name: 'part size emptied', set: { size: '' }, sent: ['/music/in', '/music/out', 500, 0, 1, false] },
      { name: 'part size 0', set: { size: '0' }, sent: ['/music/in', '/music/out', 500, 0, 1, false] },
      { name: 'part size below the control minimum', set: { size: '-5' }, sent: ['/music/in', '/music/out', -5, 0, 1, false] },
      { name: 'part size above the control maximum', set: { size: '5000' }, sent: ['/music/in', '/music/out', 5000, 0, 1, false] },
      { name: 'fractional part size', set: { size: '75.9' }, sent: ['/music/in', '/music/out', 75, 0, 1, false] },
      { name: '8 threads, level 0', set: { threads: '8', level: '0' }, sent: ['/music/in', '/music/out', 500, 8, 0, false] },
      { name: '32 threads, level 22', set: { threads: '32', level: '22' }, sent: ['/music/in', '/music/out', 500, 32, 22, false] },
      {
        name: 'paths with spaces are trimmed at the ends only',
        set: { input: '  /home/ann/My Songs  ', output: '\t/mnt/Part Files \t' },
        sent: ['/home/ann/My Songs', '/mnt/Part Files', 500, 0, 1, false],
      },
      { name: 'a home-relative path goes as typed', set: { output: '~/mb-out' }, sent: ['/music/in', '~/mb-out', 500, 0, 1, false] },
      { name: 'verify on', set: { verify: true }, sent: ['/music/in', '/music/out', 500, 0, 1, true] },
      { name: 'verify on with level 0 and 4 threads', set: { verify: true, level: '0', threads: '4' }, sent: ['/music/in', '/music/out', 500, 4, 0, true] },
      { name: 'verify off again', set: { verify: false }, sent: ['/music/in', '/music/out', 500, 0, 1, false] },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        const v = { ...defaults, ...c.set };
        await fillPaths(page, v.input, v.output);
        await setSettings(page, { size: v.size, threads: v.threads, level: v.level, verify: v.verify });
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

  pageTest('a missing folder gets a message by its field, no alert, and nothing starts', async ({ page }, t) => {
    const SOURCE_MSG = 'Choose the folder that holds your songs.';
    const DEST_MSG = 'Choose where the parts go.';
    const messages = () => page.evaluate(() => ['inputDir', 'outputDir'].map((id) => {
      const msg = document.getElementById(`${id}Error`);
      const shown = msg.checkVisibility({ visibilityProperty: true });
      const field = document.getElementById(id).getBoundingClientRect();
      const box = msg.getBoundingClientRect();
      // The message sits right under its own field.
      const byField = shown && box.top >= field.bottom - 0.5 && box.top - field.bottom < 8;
      return shown ? { text: msg.textContent, byField, invalid: document.getElementById(id).classList.contains('invalid') } : null;
    }));
    const cases = [
      ['', '', [SOURCE_MSG, DEST_MSG], 'inputDir'],
      ['/in', '', [null, DEST_MSG], 'outputDir'],
      ['', '/out', [SOURCE_MSG, null], 'inputDir'],
      ['   ', '/out', [SOURCE_MSG, null], 'inputDir'],
      ['/in', ' \t ', [null, DEST_MSG], 'outputDir'],
    ];
    for (const [input, output, expected, focus] of cases) {
      await t.test(`source ${JSON.stringify(input)}, destination ${JSON.stringify(output)}`, async () => {
        await fillPaths(page, input, output);
        await page.click('#startBtn');
        assert.deepEqual(await messages(), expected.map((text) => (text ? { text, byField: true, invalid: true } : null)));
        assert.equal(await focusedId(page), focus, 'the first empty field has the focus');
        assert.deepEqual((await calls(page)).startPackingGo, []);
        await assertShows(page, { status: 'Ready', start: 'Start Packing', startEnabled: true, polling: true });
      });
    }
    await t.test('typing in a field clears its own message only', async () => {
      await fillPaths(page, '', '');
      await page.click('#startBtn');
      await page.type('#inputDir', '/');
      assert.deepEqual(await messages(), [null, { text: DEST_MSG, byField: true, invalid: true }]);
      await page.type('#outputDir', '/');
      assert.deepEqual(await messages(), [null, null]);
    });
  });

  pageTest('a refusal naming a field shows its message by that field until it is edited', async ({ page }, t) => {
    const fieldMessage = (id) => page.evaluate((i) => {
      const msg = document.getElementById(`${i}Error`);
      return msg.checkVisibility({ visibilityProperty: true }) ? msg.textContent : null;
    }, id);
    const cases = [
      { field: 'inputDir', message: 'The source folder does not exist: /music/gone' },
      { field: 'inputDir', message: 'The source is not a folder: /music/list.txt' },
      { field: 'outputDir', message: 'The destination is not a folder: /music/out.zip' },
    ];
    for (const c of cases) {
      await t.test(c.message, async () => {
        await fillPaths(page, '/music/in', '/music/out');
        await page.click('#startBtn');
        await settle(page, 'startPackingGo', { value: JSON.stringify({ success: false, message: c.message, field: c.field }) });
        const other = c.field === 'inputDir' ? 'outputDir' : 'inputDir';
        assert.equal(await fieldMessage(c.field), c.message);
        assert.equal(await fieldMessage(other), null);
        await page.clock.runFor(500);
        assert.equal(await fieldMessage(c.field), c.message, 'the message outlives the next poll');
        await assertShows(page, { start: 'Start Packing', startEnabled: true, lastIsRunning: false });
        await page.type(`#${c.field}`, 'x');
        assert.equal(await fieldMessage(c.field), null, 'editing the field clears it');
      });
    }
    await t.test('a refusal without a field names none', async () => {
      await fillPaths(page, '/music/in', '/music/out');
      await page.click('#startBtn');
      await settle(page, 'startPackingGo', { value: '{"success": false, "message": "Already running"}' });
      assert.deepEqual([await fieldMessage('inputDir'), await fieldMessage('outputDir')], [null, null]);
      await assertShows(page, { status: '⚠ Already running' });
    });
    await t.test('a new start clears an old message', async () => {
      await fillPaths(page, '/music/in', '/music/out');
      await page.click('#startBtn');
      await settle(page, 'startPackingGo', { value: '{"success": false, "message": "The source is not a folder: /x", "field": "inputDir"}' });
      await page.click('#startBtn');
      assert.equal(await fieldMessage('inputDir'), null);
      await settle(page, 'startPackingGo', { value: STARTED });
    });
  });

  pageTest('Enter in a field starts when both folders are filled, once', async ({ page }, t) => {
    await t.test('one folder missing: its message, no start', async () => {
      await fillPaths(page, '/music/in', '');
      await page.press('#inputDir', 'Enter');
      assert.deepEqual((await calls(page)).startPackingGo, []);
      assert.ok(await isShown(page, '#outputDirError'));
    });
    for (const field of ['#outputDir', '#inputDir']) {
      await t.test(`Enter in ${field}`, async () => {
        await fillPaths(page, '/music/in', '/music/out');
        const before = (await calls(page)).startPackingGo.length;
        await page.press(field, 'Enter');
        await page.press(field, 'Enter'); // while the start request is out
        const sent = (await calls(page)).startPackingGo;
        assert.equal(sent.length, before + 1);
        assert.deepEqual(sent.at(-1), ['/music/in', '/music/out', 500, 0, 1, false]);
        await settle(page, 'startPackingGo', { value: '{"success": false, "message": "Already running"}' });
      });
    }
    await t.test('not while a run is going', async () => {
      await poll(page, PACKING);
      const before = (await calls(page)).startPackingGo.length;
      await page.evaluate(() => {
        // The fields are disabled during a run; a key event reaching one anyway starts nothing.
        document.getElementById('inputDir').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
      });
      assert.equal((await calls(page)).startPackingGo.length, before);
    });
  });

  // The page's own error text for a reply that is not JSON.
  const parseError = (page, text) => page.evaluate((s) => {
    try { JSON.parse(s); } catch (e) { return e.message; }
    return null;
  }, text);

  const outcomes = [
    {
      name: 'started',
      reply: { value: STARTED },
      shows: { status: 'Running...', start: 'Stop', startEnabled: true, lastIsRunning: true },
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
      const polled = (await calls(page)).getStatus.length;

      await page.click('#startBtn');
      await assertShows(page, { status: 'Starting...', start: 'Starting...', startEnabled: false, polling: false });
      await page.clock.runFor(2000);
      assert.equal((await calls(page)).getStatus.length, polled, 'no poll while the start request is out');
      await assertShows(page, { status: 'Starting...', start: 'Starting...' });

      await settle(page, 'startPackingGo', o.reply);
      const shows = typeof o.shows === 'function' ? await o.shows(page) : o.shows;
      await assertShows(page, { ...shows, polling: true });

      await page.clock.runFor(500);
      assert.equal((await calls(page)).getStatus.length, polled + 1, 'polling resumes after the reply');
      await assertShows(page, { status: '📂 Scanning... 1204 files found', start: 'Stop', startEnabled: true });
    });
  }

  pageTest('fields and settings are disabled during a run and given back after it', async ({ page }, t) => {
    await t.test('after a start', async () => {
      await startRun(page);
      assert.deepEqual(await editable(page), allEditable(false));
    });
    await t.test('through the polls of the run', async () => {
      for (const st of [SCANNING, VALIDATING, PACKING]) {
        await poll(page, st);
        assert.deepEqual(await editable(page), allEditable(false), st.phase);
      }
      await page.evaluate(() => {
        document.getElementById('settingsBtn').click();
        document.getElementById('settingsLine').click();
      });
      assert.equal(await isShown(page, '#overlay'), false, 'the settings do not open');
    });
    await t.test('after the end', async () => {
      await poll(page, FINISHED);
      assert.deepEqual(await editable(page), allEditable(true));
    });
    await t.test('a run found by a poll', async () => {
      await poll(page, SCANNING);
      assert.deepEqual(await editable(page), allEditable(false));
      await poll(page, STOPPED);
      assert.deepEqual(await editable(page), allEditable(true));
    });
  });
});

// Start writes a whole set of parts: it must never be one click away from where another control
// just was.
describe('Start held back after a change under the pointer', () => {
  const startClicks = async (page) => (await calls(page)).startPackingGo.length;

  pageTest('for a moment after the results appear, a click on Start starts nothing', async ({ page }) => {
    await startRun(page);
    await poll(page, PACKING);
    const at = await centre(page, '#startBtn');
    await page.mouse.move(...at);
    await poll(page, FINISHED);
    await assertShows(page, { start: 'Start Packing', startEnabled: false });
    const where = await centre(page, '#startBtn');
    await page.mouse.click(...where);
    await page.clock.runFor(HOLD_MS - 1);
    await page.mouse.click(...where);
    assert.equal(await startClicks(page), 1, 'no second run');
    await page.clock.runFor(1);
    await assertShows(page, { start: 'Start Packing', startEnabled: true });
    await page.mouse.click(...where);
    assert.equal(await startClicks(page), 2, 'a moment later it starts');
  });

  pageTest('a sheet closing over a resting pointer holds Start; a pointer moving onto it does not', async ({ page }, t) => {
    await fillPaths(page, '/music/in', '/music/out');
    await t.test('the settings sheet closes (Escape) with the pointer over where Start is', async () => {
      const at = await centre(page, '#startBtn');
      await gear(page).click();
      await page.mouse.move(...at); // over the sheet, above Start
      await page.keyboard.press('Escape');
      await assertShows(page, { startEnabled: false });
      await page.mouse.click(...at);
      assert.equal(await startClicks(page), 0);
      await page.clock.runFor(HOLD_MS);
      await assertShows(page, { startEnabled: true });
    });
    await t.test('moved onto Start by the user, it is not held', async () => {
      await page.mouse.move(4, 4);
      await page.mouse.move(...await centre(page, '#startBtn'));
      await assertShows(page, { startEnabled: true });
      await page.mouse.click(...await centre(page, '#startBtn'));
      assert.equal(await startClicks(page), 1);
    });
  });
});

describe('packing again into the same folder', () => {
  const ASK = 'The folder already holds 3 parts; pack again and add a second set?';
  const ASK_REPLY = JSON.stringify({ success: false, message: ASK, ask: true });
  const question = (page) => page.evaluate(() => {
    const box = document.getElementById('confirmAgain');
    return box.checkVisibility() ? box.innerText.replace(/\s+/g, ' ').trim() : null;
  });

  pageTest('asks first; Cancel and Escape keep everything, Pack again starts with the yes', async ({ page }, t) => {
    await poll(page, FINISHED);
    await page.clock.runFor(HOLD_MS);
    await fillPaths(page, '/music/in', '/music/out');
    const ask = async () => {
      await page.click('#startBtn');
      await settle(page, 'startPackingGo', { value: ASK_REPLY });
      assert.equal(await question(page), `${ASK} Cancel Pack again`);
    };
    await t.test('the question, over the results, with Cancel focused', async () => {
      await ask();
      assert.equal(await focusedId(page), 'cancelAgainBtn');
      await assertShows(page, { status: 'Done — completed in 36s', start: 'Start Packing', lastIsRunning: false, polling: true });
      assert.ok(await isShown(page, '#results'), 'the results stay');
      await page.keyboard.press('Escape');
      assert.equal(await question(page), null);
    });
    await t.test('Cancel', async () => {
      await page.clock.runFor(HOLD_MS);
      await ask();
      await page.getByText('Cancel', { exact: true }).click();
      assert.equal(await question(page), null);
      assert.equal((await calls(page)).startPackingGo.length, 2);
    });
    await t.test('Pack again is held for a moment, then starts the run with the yes', async () => {
      await page.clock.runFor(HOLD_MS);
      await ask();
      await page.mouse.click(...await centre(page, '#packAgainBtn'));
      assert.equal((await calls(page)).startPackingGo.length, 3, 'a click at once does nothing');
      await page.clock.runFor(HOLD_MS);
      await page.getByText('Pack again', { exact: true }).click();
      assert.equal(await question(page), null);
      assert.deepEqual((await calls(page)).startPackingGo.at(-1), ['/music/in', '/music/out', 500, 0, 1, false, true]);
      await settle(page, 'startPackingGo', { value: STARTED });
      await assertShows(page, { start: 'Stop', lastIsRunning: true });
    });
  });
});

describe('a refused start', () => {
  pageTest('puts the last results away until another run ends, and moves nothing', async ({ page }, t) => {
    await poll(page, FINISHED);
    await page.clock.runFor(HOLD_MS);
    const startBox = async () => JSON.stringify(await page.locator('#startBtn').boundingBox());
    const before = await startBox();
    const refusals = [
      ['a folder left empty', async () => { await fillPaths(page, '/music/in', ''); await page.click('#startBtn'); }],
      ['refused by the program', async () => {
        await fillPaths(page, '/music/gone', '/music/out');
        await page.click('#startBtn');
        await settle(page, 'startPackingGo', { value: '{"success": false, "message": "The source folder does not exist: /music/gone", "field": "inputDir"}' });
      }],
      ['failed', async () => {
        await fillPaths(page, '/music/in', '/music/out');
        await page.click('#startBtn');
        await settle(page, 'startPackingGo', { error: 'bridge lost' });
      }],
    ];
    for (const [name, refuse] of refusals) {
      await t.test(name, async () => {
        await poll(page, { ...FINISHED, summary: { ...SUMMARY, seconds: name.length } }); // another run's end
        await page.clock.runFor(HOLD_MS);
        assert.ok(await isShown(page, '#results'), 'the new run\'s results show');
        await refuse();
        assert.equal(await isShown(page, '#results'), false);
        assert.equal(await startBox(), before, 'Start has not moved');
        await page.clock.runFor(1500);
        assert.equal(await isShown(page, '#results'), false, 'the polls do not bring them back');
      });
    }
  });
});

describe('stopping a run', () => {
  const confirm = (page) => page.evaluate(() => {
    const box = document.getElementById('confirmStop');
    return box.checkVisibility() ? box.innerText.replace(/\s+/g, ' ').trim() : null;
  });

  pageTest('Stop asks in the page with Keep packing focused; Keep, Enter and Escape keep the run', async ({ page }, t) => {
    await startRun(page);
    await poll(page, PACKING);
    await assertShows(page, { start: 'Stop', startEnabled: true });
    const ways = [
      ['Escape', () => page.keyboard.press('Escape')],
      ['Enter on the focused choice', () => page.keyboard.press('Enter')],
      ['a click on Keep packing', () => page.getByText('Keep packing', { exact: true }).click()],
    ];
    for (const [name, keep] of ways) {
      await t.test(name, async () => {
        await page.click('#startBtn');
        assert.equal(await confirm(page), `${STOP_QUESTION} Keep packing Stop`);
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Keep packing');
        await keep();
        assert.equal(await confirm(page), null);
        assert.deepEqual((await calls(page)).stopPacking, []);
        await page.clock.runFor(500);
        await assertShows(page, { status: '📦 Packing 880/1204 (Part 3)', start: 'Stop', startEnabled: true, lastIsRunning: true });
      });
    }
    await t.test('a click on the backdrop leaves the question open', async () => {
      await page.click('#startBtn');
      await page.mouse.click(4, 4);
      assert.equal(await confirm(page), `${STOP_QUESTION} Keep packing Stop`);
      await page.keyboard.press('Escape');
    });
  });

  pageTest('Stop stops once, shows Stopping... until the run has ended, then the page is ready again', async ({ page }) => {
    await startRun(page);
    await poll(page, PACKING);
    await page.click('#startBtn');
    await page.locator('#confirmStop').getByText('Stop', { exact: true }).click();
    assert.equal(await confirm(page), null);
    assert.equal((await calls(page)).stopPacking.length, 1);
    assert.deepEqual((await calls(page)).stopPacking[0], []);
    await assertShows(page, { start: 'Stopping...', startEnabled: false });

    await settle(page, 'stopPacking', { value: '{"success": true, "message": "Stopping"}' });
    for (let i = 0; i < 3; i++) {
      await poll(page, PACKING);
      await assertShows(page, { start: 'Stopping...', startEnabled: false, lastIsRunning: true });
    }
    await page.click('#startBtn', { force: true });
    assert.equal(await confirm(page), null, 'no second question while stopping');
    assert.equal((await calls(page)).stopPacking.length, 1);
    assert.deepEqual(await editable(page), allEditable(false));

    await poll(page, STOPPED);
    await assertShows(page, { status: 'Stopped', start: 'Start Packing', lastIsRunning: false });
    assert.deepEqual(await editable(page), allEditable(true));
    assert.ok(await isShown(page, '#results'), 'what was kept is shown');

    await page.clock.runFor(HOLD_MS);
    await page.click('#startBtn');
    assert.equal((await calls(page)).startPackingGo.length, 2, 'another run can start');
  });

  pageTest('a refused or failed stop gives the Stop button back', async ({ page }, t) => {
    await startRun(page);
    await poll(page, PACKING);
    const replies = [
      ['refused', { value: '{"success": false, "message": "Not running"}' }],
      ['rejected', { error: 'bridge lost' }],
    ];
    for (const [name, reply] of replies) {
      await t.test(name, async () => {
        await page.click('#startBtn');
        await page.click('#confirmStopBtn');
        await settle(page, 'stopPacking', reply);
        await poll(page, PACKING);
        await assertShows(page, { start: 'Stop', startEnabled: true });
      });
    }
  });

  // The question covers Start, which becomes Start Packing when the run ends: a click meant for
  // Stop a moment later must not start a new run.
  pageTest('a run that ends under the question leaves it open as a note, with nothing where Stop was', async ({ page }) => {
    const FINISHED_NOTE = 'The run has finished OK';
    await startRun(page);
    await poll(page, PACKING);
    await page.click('#startBtn');
    const stopAt = await centre(page, '#confirmStopBtn');
    await poll(page, FINISHED);
    assert.equal(await confirm(page), FINISHED_NOTE);
    await page.clock.runFor(5000);
    assert.equal(await confirm(page), FINISHED_NOTE, 'it stays across polls until dismissed');

    assert.equal(await focusedId(page), 'keepPackingBtn', 'OK has the focus');

    await page.mouse.click(...stopAt);
    assert.equal(await confirm(page), FINISHED_NOTE, 'a click where Stop was lands on nothing');
    assert.deepEqual([(await calls(page)).stopPacking, (await calls(page)).startPackingGo.length], [[], 1]);

    // OK closes it; then nothing is focused, so Enter starts nothing.
    await page.click('#keepPackingBtn');
    assert.equal(await confirm(page), null);
    await page.keyboard.press('Enter');
    assert.equal((await calls(page)).startPackingGo.length, 1);
    await page.clock.runFor(HOLD_MS);
    await assertShows(page, { start: 'Start Packing', startEnabled: true, lastIsRunning: false });

    await nextRunAsksAgain(page);
  });

  // The next run's Stop asks the question again, with both choices.
  async function nextRunAsksAgain(page) {
    await page.fill('#outputDir', '/music/out2');
    await page.click('#startBtn');
    await settle(page, 'startPackingGo', { value: STARTED });
    await poll(page, PACKING);
    await page.click('#startBtn');
    assert.equal(await confirm(page), `${STOP_QUESTION} Keep packing Stop`);
    await page.click('#confirmStopBtn');
    assert.equal((await calls(page)).stopPacking.length, 1);
  }
});

describe('results of a run', () => {
  const results = (page) => page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    const text = (id) => (byId(id).checkVisibility() ? byId(id).textContent : null);
    return {
      shown: byId('results').checkVisibility(),
      parts: text('resultsParts'),
      list: byId('partList').checkVisibility() ? [...byId('partList').children].map((e) => e.textContent) : null,
      buttons: [...byId('results').querySelectorAll('button')].filter((b) => b.checkVisibility()).map((b) => b.textContent),
    };
  });

  pageTest('parts, total size and skipped count; the part list on request', async ({ page }) => {
    await poll(page, FINISHED);
    assert.deepEqual(await results(page), {
      shown: true,
      parts: '✅ 3 parts · 1.07 GB · 1,230 songs · 3 skipped · 2 with a warning',
      list: null,
      buttons: ['Open folder', 'Show parts', 'Skipped list'],
    });
    await page.getByText('Show parts', { exact: true }).click();
    assert.deepEqual((await results(page)).list, [
      'part_1_1718000000000.zip · 500.0 MB · 512 songs',
      'part_2_1718000000000.zip · 500.0 MB · 498 songs',
      'part_3_1718000000000.zip · 100.0 MB · 220 songs',
    ]);
    await page.clock.runFor(1500);
    assert.equal((await results(page)).list.length, 3, 'the list stays open across polls');
    await page.getByText('Hide parts', { exact: true }).click();
    assert.equal((await results(page)).list, null);

    // The part list and the log share the room at the bottom: opening one closes the other.
    await page.getByText('Show parts', { exact: true }).click();
    await page.click('#logToggle');
    assert.deepEqual([(await results(page)).list, await isShown(page, '#logBox')], [null, true]);
    await page.getByText('Show parts', { exact: true }).click();
    assert.deepEqual([(await results(page)).list?.length, await isShown(page, '#logBox'), await page.textContent('#logToggle')], [3, false, 'SHOW LOG ▾']);

    await poll(page, PACKING);
    assert.equal((await results(page)).shown, false, 'hidden during the next run');
  });

  pageTest('the kinds of ends', async ({ page }, t) => {
    const cases = [
      {
        name: 'stopped: what was kept',
        status: STOPPED,
        shows: { shown: true, parts: '⛔ Stopped: 2 parts · 1000.0 MB · 1,010 songs', list: null, buttons: ['Open folder', 'Show parts'] },
      },
      {
        name: 'one part, skipped songs without a report',
        status: { ...FINISHED, summary: { ...SUMMARY, parts: [{ path: '/o/part_1_5.zip', songs: 1, bytes: 2048 }], songs: 1, skipped: 1, warnings: 0, skipReport: '' } },
        shows: { shown: true, parts: '✅ 1 part · 2.0 KB · 1 song · 1 skipped', list: null, buttons: ['Open folder', 'Show parts'] },
        list: ['part_1_5.zip · 2.0 KB · 1 song'],
      },
      {
        name: 'only warnings, with a report',
        status: { ...FINISHED, summary: { ...SUMMARY, skipped: 0, warnings: 4 } },
        shows: { shown: true, parts: '✅ 3 parts · 1.07 GB · 1,230 songs · 4 with a warning', list: null, buttons: ['Open folder', 'Show parts', 'Skipped list'] },
      },
      {
        name: 'verified after packing',
        status: { ...FINISHED, summary: { ...SUMMARY, skipped: 0, warnings: 0, verify: { damaged: 0, differs: 0, missing: 0 } } },
        shows: { shown: true, parts: '✅ 3 parts · 1.07 GB · 1,230 songs · verified', list: null, buttons: ['Open folder', 'Show parts', 'Skipped list'] },
      },
      {
        name: 'verification found problems',
        status: { ...FINISHED, summary: { ...SUMMARY, outcome: 'verifyFailed', skipped: 0, warnings: 0, verify: { damaged: 1, differs: 2, missing: 0 } } },
        shows: { shown: true, parts: '❌ 3 parts · 1.07 GB · 1,230 songs · 3 verify problems (see the log)', list: null, buttons: ['Open folder', 'Show parts', 'Skipped list'] },
      },
      {
        name: 'scan failed: nothing written',
        status: SCAN_FAILED,
        shows: { shown: true, parts: '❌ 0 parts · 0 songs', list: null, buttons: ['Open folder'] },
      },
      {
        name: 'no summary (an older program)',
        status: { ...FINISHED, summary: undefined },
        shows: { shown: false, parts: null, list: null, buttons: [] },
      },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        await poll(page, c.status);
        assert.deepEqual(await results(page), c.shows);
        if (c.list) {
          await page.getByText('Show parts', { exact: true }).click();
          assert.deepEqual((await results(page)).list, c.list);
          await page.getByText('Hide parts', { exact: true }).click();
        }
      });
    }
  });

  pageTest('Open folder and Skipped list call the native side once per click', async ({ page }) => {
    await poll(page, FINISHED);
    await page.getByText('Open folder', { exact: true }).click();
    assert.deepEqual((await calls(page)).openOutputFolder, [[]]);
    await settle(page, 'openOutputFolder', { value: '{"opened": true, "path": "/music/out"}' });
    await page.getByText('Skipped list', { exact: true }).click();
    assert.deepEqual((await calls(page)).openSkipReport, [[]]);
    await settle(page, 'openSkipReport', { value: '{"opened": true, "path": "/music/out/skipped_1718000000000.tsv"}' });
    await page.clock.runFor(500);
    await assertShows(page, { status: 'Done — completed in 36s' });
    assert.equal(await isShown(page, '#openFailure'), false);
  });

  // What the line under the buttons shows: its text, the path and whether Copy is there, and
  // the cause in the note's tooltip.
  const failure = (page) => page.evaluate(() => {
    const byId = (id) => document.getElementById(id);
    if (!byId('openFailure').checkVisibility()) return null;
    return {
      note: byId('resultsNote').textContent, cause: byId('resultsNote').title,
      path: byId('failedPath').checkVisibility() ? byId('failedPath').textContent : null,
      copy: byId('copyPathBtn').checkVisibility(),
    };
  });

  pageTest('what cannot be opened is said under the buttons, with its path to copy, across polls', async ({ page }, t) => {
    const NO_APP = 'Failed to find default application for content type ‘inode/directory’';
    const cases = [
      ['Open folder', 'openOutputFolder', { opened: false, path: '/music/out', message: NO_APP },
        { note: '⚠ Could not open', cause: NO_APP, path: '/music/out', copy: true }],
      ['Skipped list', 'openSkipReport', { opened: false, path: '/music/out/skipped_1.tsv', message: 'Error when getting information for file “/music/out/skipped_1.tsv”: No such file or directory' },
        { note: '⚠ Could not open', cause: 'Error when getting information for file “/music/out/skipped_1.tsv”: No such file or directory', path: '/music/out/skipped_1.tsv', copy: true }],
      ['Open folder', 'openOutputFolder', { error: 'openOutputFolder: expected 0 arguments, got 1' },
        { note: '⚠ openOutputFolder: expected 0 arguments, got 1', cause: '⚠ openOutputFolder: expected 0 arguments, got 1', path: null, copy: false }],
    ];
    await poll(page, FINISHED);
    for (const [button, native, reply, shows] of cases) {
      await t.test(`${button}: ${shows.path ?? shows.note}`, async () => {
        await page.getByText(button, { exact: true }).click();
        await settle(page, native, reply.error ? { error: reply.error } : { value: JSON.stringify(reply) });
        assert.deepEqual(await failure(page), shows);
        await page.clock.runFor(1000);
        assert.deepEqual(await failure(page), shows, 'it stays after the polls');
      });
    }
    await t.test('Copy puts the path on the clipboard', async () => {
      await page.getByText('Open folder', { exact: true }).click();
      await settle(page, 'openOutputFolder', { value: JSON.stringify(cases[0][2]) });
      await page.getByText('Copy', { exact: true }).click();
      assert.deepEqual((await calls(page)).copyToClipboard, [['/music/out']]);
      await settle(page, 'copyToClipboard', { value: '' });
      assert.equal(await page.textContent('#copyPathBtn'), 'Copied');
      await page.clock.runFor(2000);
      assert.equal(await page.textContent('#copyPathBtn'), 'Copy');
    });
    await t.test('a later open that works clears it', async () => {
      await page.getByText('Open folder', { exact: true }).click();
      await settle(page, 'openOutputFolder', { value: '{"opened": true, "path": "/music/out"}' });
      assert.equal(await failure(page), null);
    });
    await t.test('the results of the next run come without it', async () => {
      await page.getByText('Open folder', { exact: true }).click();
      await settle(page, 'openOutputFolder', { value: JSON.stringify(cases[0][2]) });
      await poll(page, PACKING);
      await poll(page, { ...FINISHED, summary: { ...SUMMARY, seconds: 12 } });
      assert.equal(await failure(page), null);
    });
  });

  pageTest('a long part list keeps where it was scrolled across polls', async ({ page }) => {
    const parts = Array.from({ length: 14 }, (_, i) => ({ path: `/music/out/part_${i + 1}_1718000000000.zip`, songs: 90, bytes: 480 * MB }));
    await poll(page, { ...FINISHED, summary: { ...SUMMARY, parts } });
    await page.getByText('Show parts', { exact: true }).click();
    const scroll = () => page.evaluate(() => {
      const list = document.getElementById('partList');
      return { top: list.scrollTop, room: list.scrollHeight - list.clientHeight };
    });
    assert.ok((await scroll()).room > 0, 'the list scrolls');
    await page.evaluate(() => { const l = document.getElementById('partList'); l.scrollTop = l.scrollHeight; });
    const scrolled = await scroll();
    await page.clock.runFor(1500);
    assert.deepEqual(await scroll(), scrolled);
  });
});

describe('status poll', () => {
  pageTest('runs every 500 ms from load, idles while paused, and a poll already out still lands', async ({ page }) => {
    const polled = async () => (await calls(page)).getStatus.length;
    await fillPaths(page, '/in', '/out');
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
    await assertShows(page, { status: '📦 Packing 880/1204 (Part 3)' });

    // A poll waiting for its reply when a start pauses polling still renders it.
    await page.evaluate(() => { window.__t.holdStatus = true; });
    await page.clock.runFor(500);
    await page.evaluate(() => { startPacking(); });
    await assertShows(page, { status: 'Starting...', polling: false });
    await settle(page, 'getStatus', { value: JSON.stringify(FINISHED) });
    await assertShows(page, { status: 'Done — completed in 36s', pct: '100%', polling: false });
  });

  pageTest('renders each phase of a run', async ({ page }, t) => {
    const phases = [
      {
        name: 'idle', status: IDLE,
        shows: { status: 'Ready', sub: '', busy: false, speed: '', start: 'Start Packing', startEnabled: true, lastIsRunning: false },
      },
      {
        name: 'scanning', status: SCANNING,
        shows: { status: '📂 Scanning... 1204 files found', sub: 'Found 1,204 files', busy: true, speed: '28 files/s · 42s', start: 'Stop', startEnabled: true, lastIsRunning: true },
      },
      {
        name: 'packing', status: PACKING,
        shows: { status: '📦 Packing 880/1204 (Part 3)', sub: 'A0880 | 1000.0 MB processed', busy: false, speed: '12.5 songs/s · 1m 35s left · 1h 2m', start: 'Stop', startEnabled: true, lastIsRunning: true },
      },
      {
        name: 'finished: button back, held a moment, status kept', status: FINISHED, held: true,
        shows: { status: 'Done — completed in 36s', sub: 'Saved 1230 songs to: /music/out', pct: '100%', fill: '100%', busy: false, speed: '', start: 'Start Packing', startEnabled: false, lastIsRunning: false },
      },
      {
        name: 'running with every optional member missing', status: { isRunning: true },
        shows: { status: 'Ready', sub: '', pct: '0%', fill: '0%', busy: true, speed: '0s', start: 'Stop', startEnabled: true, lastIsRunning: true },
      },
      {
        name: 'empty object', status: {}, held: true,
        shows: { status: 'Ready', sub: '', pct: '0%', fill: '0%', busy: false, speed: '', start: 'Start Packing', startEnabled: false, lastIsRunning: false },
      },
    ];
    for (const phase of phases) {
      await t.test(phase.name, async () => {
        await poll(page, phase.status);
        await assertShows(page, phase.shows);
        if (phase.held) {
          await page.clock.runFor(HOLD_MS - 1);
          await assertShows(page, { startEnabled: false });
          await page.clock.runFor(1);
          await assertShows(page, { ...phase.shows, startEnabled: true });
        }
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
          window.__t.replace.getStatus = bad[n];
        }, name);
        await page.clock.runFor(500);
        assert.deepEqual(await snapshot(page), before);
      });
    }
    await page.evaluate(() => { delete window.__t.replace.getStatus; });
    await setStatus(page, FINISHED);
    await page.clock.runFor(500);
    await assertShows(page, { status: 'Done — completed in 36s' });
    await page.clock.runFor(HOLD_MS);
    await assertShows(page, { startEnabled: true });
  });
});

describe('progress', () => {
  // The bar as a number, with the stripe shown while the figure is not known yet.
  const bar = async (page, st) => {
    await poll(page, st);
    const s = await snapshot(page);
    assert.equal(s.fill, s.pct, 'the bar and the figure agree');
    return { pct: Number(s.pct.replace('%', '')), busy: s.busy, speed: s.speed };
  };
  const packing = (done, total = 4000 * MB) => ({ ...PACKING, bytesProcessed: done, bytesTotal: total });

  pageTest('scanning and validating take a small share, packing the rest by bytes, done is 100 %', async ({ page }, t) => {
    // Where packing starts: the share of scanning and validating.
    const share = (await bar(page, packing(0))).pct;
    await t.test('the share of scanning and validating is small', () => {
      assert.ok(share > 0 && share <= 10, `packing starts at ${share} %`);
    });
    await t.test('scanning: 0 % with the stripe, files/s', async () => {
      assert.deepEqual(await bar(page, SCANNING), { pct: 0, busy: true, speed: '28 files/s · 42s' });
      assert.deepEqual(await bar(page, { ...SCANNING, phase: '', statusMessage: 'Preparing scan...', filesPerSec: 0, elapsedSec: 0 }),
        { pct: 0, busy: true, speed: '0s' });
    });
    await t.test('validating: within the share, by songs checked, never backwards', async () => {
      const seen = [];
      for (const [done, total] of [[0, 1204], [301, 1204], [602, 1204], [1204, 1204], [5, 0]]) {
        const b = await bar(page, { ...VALIDATING, songsDone: done, songsTotal: total, progressPct: total ? Math.floor(done / total * 50) : 0 });
        assert.ok(b.pct >= 0 && b.pct <= share && !b.busy, `validating ${done}/${total}: ${JSON.stringify(b)}`);
        seen.push(b.pct);
      }
      assert.deepEqual(seen.slice(0, 4), [...seen.slice(0, 4)].sort((a, b) => a - b), `validating ${seen}`);
      assert.ok(seen[3] > seen[0], `validating moves: ${seen}`);
    });
    await t.test('packing: in proportion to the bytes, not the songs', async () => {
      for (const [done, total] of [[0, 4000 * MB], [1000 * MB, 4000 * MB], [2000 * MB, 4000 * MB], [3999 * MB, 4000 * MB], [4000 * MB, 4000 * MB], [5000 * MB, 4000 * MB], [1, 0]]) {
        const fraction = total > 0 ? Math.min(1, done / total) : 0;
        const expected = share + fraction * (100 - share);
        const b = await bar(page, packing(done, total));
        assert.ok(Math.abs(b.pct - expected) < 1 && !b.busy, `packing ${done}/${total}: ${b.pct} %, expected about ${expected}`);
      }
    });
    await t.test('done: 100 %', async () => {
      assert.deepEqual(await bar(page, FINISHED), { pct: 100, busy: false, speed: '' });
    });
    await t.test('an older program without phases: its own percentage', async () => {
      const { phase, songsDone, songsTotal, partsFinished, bytesTotal, songsPerSec, etaSec, summary, ...old } = PACKING;
      assert.equal((await bar(page, old)).pct, 86);
    });
  });

  pageTest('a run that ends early never shows more than packing had', async ({ page }, t) => {
    const cases = [
      ['stopped while packing', packing(1000 * MB), STOPPED],
      ['no valid songs after validating', { ...VALIDATING, songsDone: 1204 }, { ...IDLE, progressPct: 50, statusMessage: 'No valid songs found.', summary: { ...SUMMARY, outcome: 'noValidSongs', parts: [], songs: 0 } }],
      ['packing failed', packing(3000 * MB), { ...IDLE, progressPct: 95, statusMessage: 'Packing Error: disk full', summary: { ...SUMMARY, outcome: 'packFailed', parts: PARTS.slice(0, 1) } }],
    ];
    for (const [name, last, end] of cases) {
      await t.test(name, async () => {
        const during = (await bar(page, last)).pct;
        const after = await bar(page, end);
        // The program leaves its own, songs-based figure behind; a bar still in view keeps the last one.
        if (await isShown(page, '#progressFill')) assert.deepEqual(after, { pct: during, busy: false, speed: '' });
        assert.equal(after.busy, false);
        assert.equal(after.speed, '');
      });
    }
  });

  pageTest('speed and time left while packing', async ({ page }, t) => {
    const cases = [
      ['rate and time left', { songsPerSec: 12.5, etaSec: 95, elapsedSec: 40 }, '12.5 songs/s · 1m 35s left · 40s'],
      ['thousands grouped, hours', { songsPerSec: 1234.5, etaSec: 7325, elapsedSec: 3725 }, '1,234.5 songs/s · 2h 2m left · 1h 2m'],
      ['the first second: no rate, no estimate yet', { songsPerSec: 0, etaSec: -1, elapsedSec: 3 }, '3s'],
      ['all bytes read: no estimate', { songsPerSec: 30, etaSec: -1, elapsedSec: 61 }, '30 songs/s · 1m 1s'],
      ['under a second left', { songsPerSec: 30, etaSec: 0, elapsedSec: 61 }, '30 songs/s · 0s left · 1m 1s'],
    ];
    for (const [name, members, speed] of cases) {
      await t.test(name, async () => {
        assert.equal((await bar(page, { ...PACKING, ...members })).speed, speed);
      });
    }
    await t.test('the speed has its unit in every running phase', async () => {
      for (const st of [SCANNING, VALIDATING, PACKING]) {
        assert.match((await bar(page, st)).speed, /\d (files|songs)\/s · /, st.phase);
      }
    });
  });
});

describe('log', () => {
  const entries = (page) => page.evaluate(() => {
    const box = document.getElementById('logBox');
    return {
      lines: [...box.childNodes].map((n) => n.nodeType === 1 && n.classList.contains('log-entry') && n.children.length === 0
        && getComputedStyle(n).display === 'block' ? n.textContent : `not an entry: ${n.nodeName}`),
      markup: box.querySelectorAll('b, img').length,
      pwned: window.__pwned,
    };
  });
  const many = (n, from = 0) => Array.from({ length: n }, (_, i) => `[13:06:${String((from + i) % 60).padStart(2, '0')}] 💾 line ${from + i}`);

  pageTest('log lines are plain text, replaced on every poll', async ({ page }) => {
    const hostile = '<b>x</b> & <img src=x onerror="window.__pwned=1">';
    const lines = ['[13:04:05] 📂 Scanning...', hostile, '[13:04:09] 📦 Part 1: 412 songs'];
    await poll(page, { ...SCANNING, logs: lines });
    assert.deepEqual(await entries(page), { lines, markup: 0, pwned: undefined });
    await poll(page, { ...SCANNING, logs: ['[13:05:00] ✅ Done'] });
    assert.deepEqual((await entries(page)).lines, ['[13:05:00] ✅ Done']);
    await poll(page, { ...SCANNING, logs: [] });
    assert.deepEqual((await entries(page)).lines, []);

    await page.click('#logToggle');
    assert.equal(await page.textContent('#logToggle'), 'HIDE LOG ▴');
    assert.ok(await isShown(page, '#logBox'));
    await page.click('#logToggle');
    assert.equal(await page.textContent('#logToggle'), 'SHOW LOG ▾');
    assert.equal(await isShown(page, '#logBox'), false);
  });

  pageTest('the log follows new lines at the bottom and stays where it was scrolled up', async ({ page }, t) => {
    const scroll = () => page.evaluate(() => {
      const box = document.getElementById('logBox');
      return { top: box.scrollTop, atBottom: box.scrollTop + box.clientHeight >= box.scrollHeight - 1, scrolls: box.scrollHeight > box.clientHeight };
    });
    await poll(page, { ...PACKING, logs: many(150) });
    await page.click('#logToggle');
    await t.test('opened at the end', async () => {
      const s = await scroll();
      assert.ok(s.scrolls && s.atBottom, JSON.stringify(s));
    });
    await t.test('at the bottom it follows new lines', async () => {
      await poll(page, { ...PACKING, logs: many(160) });
      assert.ok((await scroll()).atBottom);
    });
    await t.test('scrolled up, it stays across polls, new lines and the end of the run', async () => {
      await page.locator('#logBox').hover();
      await page.mouse.wheel(0, -400);
      await page.waitForFunction(() => document.getElementById('logBox').scrollTop < document.getElementById('logBox').scrollHeight - 400);
      const kept = (await scroll()).top;
      for (const st of [{ ...PACKING, logs: many(160) }, { ...PACKING, logs: many(170) }, { ...FINISHED, logs: many(175) }, { ...FINISHED, logs: many(175) }]) {
        await poll(page, st);
        assert.equal((await scroll()).top, kept);
      }
      await page.clock.runFor(3000);
      assert.equal((await scroll()).top, kept, 'after more polls of the finished run');
    });
    await t.test('back at the bottom, it follows again', async () => {
      await page.evaluate(() => { const b = document.getElementById('logBox'); b.scrollTop = b.scrollHeight; });
      await poll(page, { ...FINISHED, logs: many(180) });
      assert.ok((await scroll()).atBottom);
    });
    await t.test('a selection survives polls that bring nothing new', async () => {
      const selected = await page.evaluate(() => {
        const line = document.getElementById('logBox').lastElementChild;
        getSelection().selectAllChildren(line);
        return getSelection().toString();
      });
      assert.match(selected, /line 179/);
      await page.clock.runFor(1500);
      assert.equal(await page.evaluate(() => getSelection().toString()), selected);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('logBox')).userSelect), 'text');
    });
  });

  pageTest('error lines are red, warning lines amber, the rest plain or green', async ({ page }) => {
    const lines = [
      ['[13:04:05] ❌ Scan error: stat /music/in: No such file or directory', 'red'],
      ['[13:04:05] ❌ Packing error: failed to write bundle 3 (A0003)', 'red'],
      ['[13:04:05] ❌ Internal error: unknown failure', 'red'],
      ['[13:04:05] ⚠️ Left out /music/in/A0001: no lyrics', 'amber'],
      ['[13:04:05] ⚠️ The settings were not remembered: failed to rename /home/ann/.config/marlin-bundler/settings.json', 'amber'],
      ['[13:04:05] ⚠️ 3 skipped, 2 packed with a warning; the list is in /music/out/skipped_1.tsv', 'amber'],
      ['[13:04:05] ✅ Scan complete. Found 1204 song groups. Parsing & validating...', 'green'],
      ['[13:04:05] 🎉 SUCCESS! Packaged 1230 songs into ZIP parts', 'green'],
      ['[13:04:05] 💾 Wrote part_1_1718000000000.zip: 512 songs, 500.0 MB', 'plain'],
      ['[13:04:05] 📦 Starting Packing & ZIP/TAR.NKM Hybrid Compression...', 'plain'],
      ['[13:04:05] ⛔ 2 part(s) kept:', 'plain'],
    ];
    await poll(page, { ...FINISHED, logs: lines.map(([l]) => l) });
    await page.click('#logToggle');
    const colours = await page.evaluate(() => {
      const rgb = (s) => s.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      const hue = ([r, g, b]) => {
        const max = Math.max(r, g, b); const min = Math.min(r, g, b);
        if (max - min < 20) return null; // grey
        let h;
        if (max === r) h = ((g - b) / (max - min)) % 6;
        else if (max === g) h = (b - r) / (max - min) + 2;
        else h = (r - g) / (max - min) + 4;
        return (h * 60 + 360) % 360;
      };
      const plain = getComputedStyle(document.getElementById('logBox')).color;
      return [...document.getElementById('logBox').children].map((e) => {
        const c = getComputedStyle(e).color;
        if (c === plain) return 'plain';
        const h = hue(rgb(c));
        if (h === null) return `grey ${c}`;
        if (h >= 345 || h < 15) return 'red';
        if (h >= 30 && h < 55) return 'amber';
        if (h >= 90 && h < 160) return 'green';
        return `other ${c}`;
      });
    });
    assert.deepEqual(lines.map(([l], i) => [l, colours[i]]), lines);
  });

  pageTest('Copy log puts exactly the whole log on the clipboard', async ({ page }, t) => {
    const lines = [...many(300), '[13:07:00] ⚠️ Left out /music/ไทย/A0001: "quoted" <tag> & more', '[13:07:01]    skipped A0002: no MIDI file'];
    await poll(page, { ...FINISHED, logs: lines });
    await t.test('with the log closed, the copy is whole', async () => {
      await page.getByText('Copy log', { exact: true }).click();
      assert.deepEqual((await calls(page)).copyToClipboard, [[lines.join('\n')]]);
      await settle(page, 'copyToClipboard', { value: '' });
      assert.equal(await page.textContent('#copyLogBtn'), 'Copied');
      await page.clock.runFor(2000);
      assert.equal(await page.textContent('#copyLogBtn'), 'Copy log');
    });
    await t.test('a failure says so', async () => {
      await page.getByText('Copy log', { exact: true }).click();
      await settle(page, 'copyToClipboard', { error: 'no clipboard' });
      assert.equal(await page.textContent('#copyLogBtn'), 'Copy failed');
      await page.clock.runFor(2000);
      assert.equal(await page.textContent('#copyLogBtn'), 'Copy log');
    });
    await t.test('an empty log copies an empty text', async () => {
      await poll(page, { ...IDLE, logs: [] });
      await page.getByText('Copy log', { exact: true }).click();
      assert.deepEqual((await calls(page)).copyToClipboard.at(-1), ['']);
      await settle(page, 'copyToClipboard', { value: '' });
    });
  });
});

describe('status line', () => {
  pageTest('a cut-off status can be read whole: in its tooltip and by a click', async ({ page }, t) => {
    await poll(page, SCAN_FAILED);
    const status = () => page.evaluate(() => {
      const el = document.getElementById('statusTxt');
      const r = el.getBoundingClientRect();
      return {
        title: el.title, cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight,
        lines: Math.round(r.height / parseFloat(getComputedStyle(el).lineHeight)), error: el.classList.contains('error'),
      };
    });
    await t.test('one cut line, the whole text in the tooltip, marked as an error', async () => {
      assert.deepEqual(await status(), { title: SCAN_FAILED.statusMessage, cut: true, lines: 1, error: true });
    });
    await t.test('a click shows the whole text, across polls; another click folds it', async () => {
      await page.click('#statusTxt');
      await page.clock.runFor(1000);
      const open = await status();
      assert.ok(!open.cut && open.lines >= 2, JSON.stringify(open));
      const fits = await page.evaluate(() => [document.scrollingElement.scrollHeight, document.getElementById('statusTxt').getBoundingClientRect().bottom]);
      assert.ok(fits[0] === 420 && fits[1] <= 420, `page ${fits}`);
      await page.click('#statusTxt');
      assert.equal((await status()).lines, 1);
    });
    await t.test('warnings and errors are marked, other states not', async () => {
      for (const [text, kind] of [['Packing Error: disk full', 'error'], ['Internal Error: out of memory', 'error'], ['⚠ Already running', 'warn'], ['Stopped', ''], ['Done — completed in 36s', '']]) {
        await poll(page, { ...IDLE, statusMessage: text });
        const cls = await page.evaluate(() => ['error', 'warn'].filter((c) => document.getElementById('statusTxt').classList.contains(c)).join(''));
        assert.equal(cls, kind, text);
      }
    });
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
    assert.equal((await calls(page)).selectFolder.length, 1);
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

  pageTest('each picker gets its own title and the typed path', async ({ page }, t) => {
    const cases = [
      ['#btnInput', '#inputDir', '  ~/Music/Karaoke  ', ['Choose the Folder of Karaoke Songs', '~/Music/Karaoke']],
      ['#btnOutput', '#outputDir', '/mnt/เพลง out', ['Choose the Folder for the Parts', '/mnt/เพลง out']],
      ['#btnInput', '#inputDir', '', ['Choose the Folder of Karaoke Songs', '']],
    ];
    for (const [button, field, typed, sent] of cases) {
      await t.test(`${button} with ${JSON.stringify(typed)}`, async () => {
        await page.fill(field, typed);
        await page.click(button);
        assert.deepEqual((await calls(page)).selectFolder.at(-1), sent);
        await settle(page, 'selectFolder', { error: 'no folder was selected' });
      });
    }
  });

  pageTest('a chosen folder clears its field message', async ({ page }) => {
    await page.click('#startBtn');
    await page.click('#btnOutput');
    await settle(page, 'selectFolder', { value: '/mnt/parts' });
    assert.deepEqual([await isShown(page, '#inputDirError'), await isShown(page, '#outputDirError')], [true, false]);
  });

  pageTest('a cancelled dialog keeps the field, restores the button and only logs', async ({ page, consoleLines }) => {
    await page.fill('#inputDir', '/kept/path');
    await page.click('#btnInput');
    await settle(page, 'selectFolder', { error: 'no folder was selected' });
    assert.equal(await page.inputValue('#inputDir'), '/kept/path');
    assert.deepEqual([await page.textContent('#btnInput'), await page.isDisabled('#btnInput')], ['📁', false]);
    await assertShows(page, { status: 'Ready' });
    assert.ok(consoleLines.some((l) => l.includes('no folder was selected')), `console: ${JSON.stringify(consoleLines)}`);
  });

  pageTest('without the binding the button does nothing', async ({ page }) => {
    await page.fill('#inputDir', '/kept/path');
    await page.click('#btnInput');
    assert.deepEqual([await page.textContent('#btnInput'), await page.isDisabled('#btnInput')], ['📁', false]);
    assert.equal(await page.inputValue('#inputDir'), '/kept/path');
  }, { omit: ['selectFolder'] });
});

describe('dropping folders', () => {
  // Drops a text/uri-list (and any other types given) on the element, as a file manager does.
  const drop = (page, sel, data) => page.evaluate(([s, d]) => {
    const dt = new DataTransfer();
    for (const [type, value] of Object.entries(d)) dt.setData(type, value);
    const target = document.querySelector(s);
    const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
    target.dispatchEvent(over);
    const marked = target.classList.contains('drop-target');
    const e = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    target.dispatchEvent(e);
    return { accepted: over.defaultPrevented, marked, prevented: e.defaultPrevented, markedAfter: target.classList.contains('drop-target') };
  }, [sel, data]);

  // The window's engine does not show the page the paths of dropped files; the program hands the
  // path over with the drop's place instead (marlinDropPath), and the field there takes it.
  pageTest('a path the program hands over fills the field at the drop', async ({ page }) => {
    const at = (sel) => page.evaluate((s) => {
      const r = document.querySelector(s).getBoundingClientRect();
      return [r.x + r.width / 2, r.y + r.height / 2];
    }, sel);
    const dropAt = (path, [x, y]) => page.evaluate(([p, a, b]) => marlinDropPath(p, a, b), [path, x, y]);
    await dropAt('/home/ann/เพลง', await at('#outputDir'));
    assert.equal(await page.inputValue('#outputDir'), '/home/ann/เพลง');
    assert.equal(await page.inputValue('#inputDir'), '');
    // On the field's label or picker button: still that field.
    await dropAt('/music/in', await at('#btnInput'));
    assert.equal(await page.inputValue('#inputDir'), '/music/in');
    // Beside the fields, or an empty path: nothing changes.
    await dropAt('/elsewhere', await at('#startBtn'));
    await dropAt('', await at('#inputDir'));
    assert.deepEqual([await page.inputValue('#inputDir'), await page.inputValue('#outputDir')], ['/music/in', '/home/ann/เพลง']);
    // During a run the fields take nothing.
    await startRun(page);
    await dropAt('/during', await at('#inputDir'));
    assert.equal(await page.inputValue('#inputDir'), '/music/in');
  });

  pageTest('a dropped folder fills the field it is dropped on', async ({ page }, t) => {
    const cases = [
      ['a plain path', 'file:///home/ann/Karaoke', '/home/ann/Karaoke'],
      ['spaces', 'file:///home/ann/My%20Songs', '/home/ann/My Songs'],
      ['a percent-encoded Thai path', 'file:///home/ann/%E0%B9%80%E0%B8%9E%E0%B8%A5%E0%B8%87%E0%B9%84%E0%B8%97%E0%B8%A2', '/home/ann/เพลงไทย'],
      ['a literal percent sign and #', 'file:///music/100%25%20hits%23', '/music/100% hits#'],
      ['localhost', 'file://localhost/srv/songs', '/srv/songs'],
      ['a comment and CRLF, first address wins', '# from the file manager\r\nfile:///first\r\nfile:///second\r\n', '/first'],
      ['a web address first, then a folder', 'https://example.com/x\r\nfile:///after/web', '/after/web'],
    ];
    for (const [name, list, expected] of cases) {
      await t.test(name, async () => {
        await page.fill('#inputDir', '/before');
        const d = await drop(page, '#inputDir', { 'text/uri-list': list });
        assert.deepEqual(d, { accepted: true, marked: true, prevented: true, markedAfter: false });
        assert.equal(await page.inputValue('#inputDir'), expected);
      });
    }
  });

  pageTest('drops that hold no local folder change nothing', async ({ page }, t) => {
    const cases = [
      ['a web address', { 'text/uri-list': 'https://example.com/songs' }],
      ['another host', { 'text/uri-list': 'file://server/share/songs' }],
      ['another scheme', { 'text/uri-list': 'smb://server/share' }],
      ['a broken escape', { 'text/uri-list': 'file:///music/%E0%B9' }],
      ['only text', { 'text/plain': '/home/ann/Karaoke' }],
      ['an empty list', { 'text/uri-list': '' }],
    ];
    for (const [name, data] of cases) {
      await t.test(name, async () => {
        await page.fill('#outputDir', '/before');
        await drop(page, '#outputDir', data);
        assert.equal(await page.inputValue('#outputDir'), '/before');
      });
    }
  });

  pageTest('the other field, a message cleared, and no drop during a run', async ({ page }) => {
    await page.click('#startBtn'); // both messages
    await drop(page, '#outputDir', { 'text/uri-list': 'file:///mnt/parts' });
    assert.deepEqual([await page.inputValue('#inputDir'), await page.inputValue('#outputDir')], ['', '/mnt/parts']);
    assert.deepEqual([await isShown(page, '#inputDirError'), await isShown(page, '#outputDirError')], [true, false]);

    const elsewhere = await drop(page, '.formats', { 'text/uri-list': 'file:///mnt/x' });
    assert.equal(elsewhere.prevented, true, 'a drop beside the fields does not open the folder');

    await page.fill('#inputDir', '/music/in');
    await page.click('#startBtn');
    await settle(page, 'startPackingGo', { value: STARTED });
    const during = await drop(page, '#inputDir', { 'text/uri-list': 'file:///other' });
    assert.equal(during.marked, false);
    assert.equal(await page.inputValue('#inputDir'), '/music/in');
  });
});

describe('closing the window', () => {
  // The native side asks when the window closes during a run; the page itself never holds it.
  const fireBeforeUnload = (page) => page.evaluate(() => {
    const e = document.createEvent('BeforeUnloadEvent');
    e.initEvent('beforeunload', false, true);
    window.dispatchEvent(e);
    return { asks: e.defaultPrevented, text: e.returnValue };
  });

  pageTest('the page asks nothing when unloaded, in any state', async ({ page }, t) => {
    const cases = [['idle', IDLE], ['scanning', SCANNING], ['packing', PACKING], ['finished', FINISHED]];
    for (const [name, status] of cases) {
      await t.test(name, async () => {
        await poll(page, status);
        assert.deepEqual(await fireBeforeUnload(page), { asks: false, text: '' });
      });
    }
    await t.test('right after a successful start', async () => {
      await page.clock.runFor(HOLD_MS);
      await startRun(page);
      assert.deepEqual(await fireBeforeUnload(page), { asks: false, text: '' });
    });
  });

  pageTest('the browser closes the page during a run without a prompt', async ({ page }) => {
    await startRun(page);
    await poll(page, PACKING);
    // A prompt would be dismissed (and recorded) by the dialog handler, and the page would stay.
    const closed = page.waitForEvent('close');
    await page.close({ runBeforeUnload: true });
    await closed;
    assert.equal(page.isClosed(), true);
  });
});

// Everything in a page's source that names or loads something from outside. An @font-face is
// allowed when all its sources are installed fonts, local("..."). "file://" is allowed as text
// (the page reads dropped file addresses); src=, url( and fetch( still catch any load of one.
// url(#id) names a part of the page itself (the icon's gradient). The program's own page server
// is reached only by relative paths: fetch("/call/" + name) and new EventSource("/events").
function outsideReferences(src) {
  const found = [];
  src = src.replace(/\bfetch\("\/call\/" \+ name,/g, '').replace(/\bnew EventSource\("\/events"\)/g, '');
  const faces = src.match(/@font-face\s*\{[^{}]*\}/gi) || [];
  for (const face of faces) {
    const sources = [...face.matchAll(/\bsrc\s*:\s*([^;}]*)/gi)].map((m) => m[1]);
    if (sources.length === 0) found.push(`${face}: no src`);
    for (const item of sources.length ? sources.join(',').split(',').map((s) => s.trim()) : []) {
      if (!/^local\(\s*(?:"[^"\\]*"|'[^'\\]*')\s*\)$/.test(item)) found.push(`font source ${item}`);
    }
  }
  const rest = faces.reduce((s, f) => s.replace(f, ''), src);
  return found.concat(rest.match(/\b(?:src|href|srcset|poster|action)\s*=|(?<!\bnew\s+)\burl\s*\((?!#)|@import|@font-face|(?<![a-z])(?!file:\/\/)[a-z]+:\/\/|<(?:link|iframe|object|embed|img|audio|video|source)\b|\b(?:fetch|importScripts)\s*\(|XMLHttpRequest|WebSocket|EventSource|sendBeacon|new\s+(?:Image|Worker|SharedWorker)\b/gi) || []);
}

describe('self-contained', () => {
  test('the source names no outside resource; fonts come only from the system', () => {
    assert.deepEqual(outsideReferences(PAGE_HTML.toString('utf8')), []);
  });

  test('the check finds web fonts, font files and other outside references', () => {
    const face = '@font-face { font-family: "T"; src: local("Loma"), local(\'Waree\'); unicode-range: U+0E00-0E7F; }';
    const cases = [
      [`<style>${face}</style><script>if (s.startsWith("file://")) go();</script>`, []],
      ['<style>@font-face { font-family: X; src: url("https://fonts.example/x.woff2"); }</style>', ['font source url("https://fonts.example/x.woff2")']],
      ['<style>@font-face { font-family: X; src: local("Loma"), url(x.woff); }</style>', ['font source url(x.woff)']],
      ['<style>@font-face { font-family: X; src: local(Loma) format("woff"); }</style>', ['font source local(Loma) format("woff")']],
      ['<style>@font-face { font-family: X; }</style>', ['@font-face { font-family: X; }: no src']],
      [`<style>${face} .a { background: url(data:image/png;base64,AAAA); }</style>`, ['url(']],
      ['<a href="x">', ['href=']],
      ['<script>const u = new URL(line);</script>', []],
      ['<script>fetch("/call/" + name, {}); new EventSource("/events");</script>', []],
      ['<script>fetch("https://x.example/call/" + name); new EventSource("/other");</script>', ['fetch(', 'https://', 'EventSource']],
      ['<style>.a { background:url(x.png) }</style>', ['url(']],
      ['<svg><rect fill="url(#tile)"/></svg>', []],
      ['<svg><rect fill="url(x.svg#tile)"/></svg>', ['url(']],
      ['<script>fetch ("/x")</script>', ['fetch (']],
      ['<p>see https://example.com</p>', ['https://']],
      ['<style>@import "x.css";</style>', ['@import']],
    ];
    for (const [src, expected] of cases) assert.deepEqual(outsideReferences(src), expected, src);
  });

  pageTest('Thai comes from a Thai font named first', async ({ page }) => {
    const fonts = await page.evaluate(() => {
      const faces = [...document.styleSheets].flatMap((s) => [...s.cssRules]).filter((r) => r instanceof CSSFontFaceRule);
      return {
        faces: faces.map((f) => [f.style.getPropertyValue('font-family').replace(/["']/g, ''), f.style.getPropertyValue('unicode-range')]),
        body: getComputedStyle(document.body).fontFamily.split(',')[0].replace(/["']/g, '').trim(),
        log: getComputedStyle(document.getElementById('logBox')).fontFamily.split(',')[0].replace(/["']/g, '').trim(),
      };
    });
    assert.equal(fonts.faces.length, 1);
    const [family, range] = fonts.faces[0];
    assert.match(range, /U\+0?E00-0?E7F/i);
    assert.deepEqual([fonts.body, fonts.log], [family, family]);
  });

  // Every test already fails on a request other than the page; this one makes
  // the page show everything it can show first.
  pageTest('using every part of the page requests nothing', async ({ page, outside }) => {
    await setSettings(page, { level: '9', threads: '4' });
    await page.click('#logToggle');
    await page.click('#btnInput');
    await settle(page, 'selectFolder', { value: '/in' });
    await page.fill('#outputDir', '/out');
    await page.click('#startBtn');
    await settle(page, 'startPackingGo', { value: STARTED });
    await poll(page, SCANNING);
    await poll(page, { ...PACKING, logs: ['<img src="http://example.invalid/x.png">'] });
    await page.hover('#startBtn');
    await page.click('#startBtn');
    await page.click('#confirmStopBtn');
    await settle(page, 'stopPacking', { value: '{"success": true, "message": "Stopping"}' });
    await poll(page, FINISHED);
    await page.getByText('Show parts', { exact: true }).click();
    await page.click('#statusTxt');
    await page.evaluate(() => document.getElementById('inputDir').dispatchEvent(new DragEvent('dragover', { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true })));
    assert.deepEqual(outside, []);
  });
});

// ---- readability -------------------------------------------------------------

// Runs in the page: the contrast of every visible text against what lies behind it, and the
// contrast of the given control edges. The background is the first opaque one up the tree,
// with the translucent ones on the way laid over it.
function measureReadability({ scope, edges }) {
  const parse = (s) => {
    const m = s.match(/^rgba?\(([^)]*)\)$/);
    if (!m) throw new Error(`colour not understood: ${s}`);
    const [r, g, b, a = 1] = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => ({
    r: top.r * top.a + below.r * (1 - top.a), g: top.g * top.a + below.g * (1 - top.a),
    b: top.b * top.a + below.b * (1 - top.a), a: 1,
  });
  const lum = ({ r, g, b }) => {
    const lin = (c) => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const ratio = (x, y) => { const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p); return (a + 0.05) / (b + 0.05); };
  const hex = ({ r, g, b }) => `#${[r, g, b].map((c) => Math.round(c).toString(16).padStart(2, '0')).join('')}`;
  // The colour behind el's content (from el itself when includeSelf), and the opacity el is drawn with.
  const behind = (el, includeSelf) => {
    const layers = [];
    let opacity = 1;
    for (let e = includeSelf ? el : el.parentElement; e; e = e.parentElement) {
      const cs = getComputedStyle(e);
      if (cs.backgroundImage !== 'none') throw new Error(`a background image behind ${el.id || el.className}`);
      const c = parse(cs.backgroundColor);
      if (c.a > 0) layers.push(c);
      if (c.a >= 1) break;
    }
    for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    let bg = { r: 255, g: 255, b: 255, a: 1 };
    for (const layer of layers.reverse()) bg = over(layer, bg);
    return { bg, opacity };
  };
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
  const root = document.querySelector(scope);
  const texts = [];
  const emojiOnly = /^[\s\p{Emoji_Presentation}\uFE0F]*$/u;
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const seen = new Set();
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || emojiOnly.test(n.textContent) || seen.has(el)) continue;
    if (!el.checkVisibility({ visibilityProperty: true }) || el.closest('script, style, option')) continue;
    seen.add(el);
    texts.push([el, n.textContent.trim().slice(0, 30), getComputedStyle(el).color]);
  }
  // Form controls show their text without text nodes; placeholders have their own colour.
  for (const el of root.querySelectorAll('input[type=text], input[type=number], select')) {
    if (!el.checkVisibility()) continue;
    if (el.value) texts.push([el, `value ${el.value.slice(0, 20)}`, getComputedStyle(el).color]);
    else if (el.placeholder) texts.push([el, `placeholder ${el.placeholder.slice(0, 20)}`, getComputedStyle(el, '::placeholder').color]);
  }
  const measured = texts.map(([el, text, color]) => {
    const { bg, opacity } = behind(el, true);
    let faded = el;
    for (let e = el; e; e = e.parentElement) if (Number(getComputedStyle(e).opacity) < 1) faded = e;
    const { bg: outside } = behind(faded, false);
    let fg = over(parse(color), bg);
    let back = bg;
    if (opacity < 1) { fg = over({ ...fg, a: opacity }, outside); back = over({ ...back, a: opacity }, outside); }
    return {
      el: name(el), text, ratio: Math.round(ratio(fg, back) * 100) / 100, fg: hex(fg), bg: hex(back),
      px: parseFloat(getComputedStyle(el).fontSize), disabled: !!el.closest(':disabled'),
    };
  });
  // Inactive (disabled) controls need no contrast.
  const edgeResults = edges.flatMap(([sel, prop]) => [...root.querySelectorAll(sel)].filter((el) => el.checkVisibility() && !el.disabled).map((el) => {
    const own = over(parse(getComputedStyle(el)[prop]), behind(el, false).bg);
    const { bg } = behind(el, false);
    return { el: `${name(el)} ${prop}`, ratio: Math.round(ratio(own, bg) * 100) / 100, fg: hex(own), bg: hex(bg) };
  }));
  return { texts: measured, edges: edgeResults };
}

describe('readability', () => {
  // The control edges against what lies around them.
  const EDGES = [
    ['#startBtn', 'backgroundColor'], ['#confirmStopBtn', 'backgroundColor'], ['#doneBtn', 'backgroundColor'],
    ['input[type=text]', 'borderTopColor'], ['input[type=number]', 'borderTopColor'], ['select', 'borderTopColor'],
    ['.pick', 'borderTopColor'], ['.small-btn', 'borderTopColor'], ['#copyLogBtn', 'borderTopColor'], ['#keepPackingBtn', 'borderTopColor'],
    ['input[type=checkbox]', 'borderTopColor'],
  ];

  // The states a person reads, each with the part of the page in front.
  const STATES = [
    ['initial, source typed', '#inputDir', 'body', async (page) => {
      await page.fill('#inputDir', '/home/ann/Karaoke');
      await setSettings(page, { level: '5' });
    }],
    ['running with the log open', '#startBtn', 'body', async (page) => {
      await startRun(page);
      await poll(page, { ...PACKING, logs: ['[13:04:05] ❌ Scan error: x', '[13:04:05] ⚠️ Left out y', '[13:04:05] ✅ Scan complete', '[13:04:06] 💾 Wrote part_1.zip'] });
      await page.click('#logToggle');
    }],
    ['stopping', '#startBtn', 'body', async (page) => {
      await startRun(page);
      await poll(page, PACKING);
      await page.click('#startBtn');
      await page.click('#confirmStopBtn');
    }],
    ['finished with the part list', '#results', 'body', async (page) => {
      await poll(page, { ...FINISHED, statusMessage: '⚠ could not open the folder' });
      await page.getByText('Show parts', { exact: true }).click();
    }],
    ['errors by the fields and in the status', '#inputDirError', 'body', async (page) => {
      await page.fill('#outputDir', '/music/out');
      await page.click('#startBtn');
      await poll(page, SCAN_FAILED);
    }],
    ['settings sheet', '#overlay', '#overlay', async (page) => {
      await gear(page).click();
    }],
    ['settings sheet, verify checked', '#overlay', '#overlay', async (page) => {
      await gear(page).click();
      await page.check('#verifyParts');
    }],
    ['Start hovered', '#startBtn', 'body', async (page) => {
      await page.hover('#startBtn');
    }],
    ['Stop hovered', '#startBtn', 'body', async (page) => {
      await startRun(page);
      await poll(page, PACKING);
      await page.hover('#startBtn');
    }],
    ['stop question', '#confirmStop', '#confirmStop', async (page) => {
      await startRun(page);
      await poll(page, PACKING);
      await page.click('#startBtn');
    }],
  ];

  for (const [state, mustShow, scope, prepare] of STATES) {
    pageTest(`contrast and size of text and controls: ${state}`, async ({ page }) => {
      await prepare(page);
      assert.ok(await isShown(page, mustShow), `${mustShow} is shown`);
      // Colour transitions run on real time: measure once they have ended, not on the way.
      await page.evaluate(() => Promise.all(document.getAnimations()
        .filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => {}))));
      const m = await page.evaluate(measureReadability, { scope, edges: EDGES });
      assert.ok(m.texts.length >= 3, 'texts were measured');
      const weak = m.texts.filter((x) => x.ratio < 4.5);
      assert.deepEqual(weak, [], 'text below 4.5:1');
      const small = m.texts.filter((x) => x.px < 11);
      assert.deepEqual(small, [], 'text below 11 px');
      assert.ok(m.edges.length >= 1, 'edges were measured');
      assert.deepEqual(m.edges.filter((x) => x.ratio < 3), [], 'control edges below 3:1');
    }, { start: { inputDir: '', outputDir: '', partSizeMB: 500, workers: 0, level: 1, version: '1.4.0' } });
  }

  pageTest('the contrast measure itself catches weak text and a weak edge', async ({ page }) => {
    // No transition: the measure must see the weak colours at once, not a blend on the way.
    await page.addStyleTag({ content: '.subtitle { color: #55565c !important; } .start { background: #3a3b42 !important; transition: none !important; }' });
    const m = await page.evaluate(measureReadability, { scope: 'body', edges: [['#startBtn', 'backgroundColor']] });
    const sub = m.texts.find((x) => x.text === 'Batch Archive Utility');
    assert.ok(sub && sub.ratio < 3, JSON.stringify(sub));
    assert.ok(m.edges[0].ratio < 2, JSON.stringify(m.edges[0]));
  });
});

// ---- layout ------------------------------------------------------------------

// Runs in the page: the visible blocks of the page in their order, with what is cut or overlaps.
function layoutFaults() {
  const faults = [];
  const blocks = [...document.body.children].filter((e) => !['SCRIPT', 'STYLE'].includes(e.tagName)
    && !e.classList.contains('overlay') && !e.classList.contains('spacer') && e.checkVisibility());
  let prev = null;
  for (const e of blocks) {
    const r = e.getBoundingClientRect();
    const label = e.id || e.className;
    if (r.top < -0.5 || r.bottom > innerHeight + 0.5 || r.left < -0.5 || r.right > innerWidth + 0.5) faults.push(`${label} outside the window: ${JSON.stringify(r)}`);
    if (r.height < 1) faults.push(`${label} squeezed to ${r.height}px`);
    if (prev && r.top < prev.r.bottom - 0.5) faults.push(`${label} overlaps ${prev.label}`);
    if (getComputedStyle(e).overflowY === 'visible' && e.scrollHeight > e.clientHeight + 1) faults.push(`${label} spills out of its box`);
    prev = { r, label };
  }
  // Text that does not fit must end in an ellipsis (single lines) or scroll (boxes made to scroll).
  for (const el of document.querySelectorAll('body *')) {
    if (!el.checkVisibility() || el.closest('.overlay[hidden]') || ['SCRIPT', 'STYLE', 'INPUT', 'SELECT', 'OPTION'].includes(el.tagName)) continue;
    if (!el.textContent.trim()) continue; // decorative boxes, such as the bar's moving stripe
    const cs = getComputedStyle(el);
    const wide = el.scrollWidth > el.clientWidth + 1;
    const tall = el.scrollHeight > el.clientHeight + 1;
    if (!wide && !tall) continue;
    if (wide && cs.textOverflow === 'ellipsis' && el.title) continue;
    if ((tall || wide) && ['auto', 'scroll'].includes(cs.overflowY) && cs.overflowX !== 'visible') continue;
    if (cs.overflow === 'visible' && cs.overflowX === 'visible') continue; // spills are caught by the box checks
    faults.push(`${el.id || el.className || el.tagName} cut: ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
  }
  // A box that scrolls must still show a line of what it holds.
  for (const el of document.querySelectorAll('body *')) {
    if (!el.checkVisibility() || !['auto', 'scroll'].includes(getComputedStyle(el).overflowY) || !el.textContent.trim()) continue;
    const lineHeight = parseFloat(getComputedStyle(el).lineHeight) || 1.35 * parseFloat(getComputedStyle(el).fontSize);
    const need = Math.min(el.scrollHeight, lineHeight);
    if (el.clientHeight + 1 < need) faults.push(`${el.id || el.className} squeezed to ${el.clientHeight}px`);
  }
  const doc = document.scrollingElement;
  if (doc.scrollWidth > innerWidth || doc.scrollHeight > innerHeight) faults.push(`the page scrolls: ${doc.scrollWidth}x${doc.scrollHeight}`);
  return faults;
}

// Open folder, answered as when the desktop has no application for folders.
async function failToOpen(page, path) {
  await page.getByText('Open folder', { exact: true }).click();
  await settle(page, 'openOutputFolder', { value: JSON.stringify({ opened: false, path, message: 'Failed to find default application for content type ‘inode/directory’' }) });
}

describe('layout at 360 × 420', () => {
  const box = (page, sel) => page.locator(sel).first().boundingBox();

  // A message that pushed the controls down would make the next click miss what it aimed at.
  pageTest('a field message coming or going moves nothing', async ({ page }, t) => {
    const places = () => page.evaluate(() => ['inputDir', 'outputDir', 'btnOutput', 'startBtn', 'statusTxt', 'logToggle']
      .map((id) => `${id} ${JSON.stringify(document.getElementById(id).getBoundingClientRect())}`));
    const before = await places();
    const long = 'The source folder does not exist: /home/ann/' + 'Very Long Folder Name/'.repeat(6);
    const steps = [
      ['both messages', async () => page.click('#startBtn')],
      ['one cleared by typing', async () => page.type('#inputDir', '/')],
      ['a long one from the program, cut, whole in its tooltip', async () => {
        await page.fill('#outputDir', '/out');
        await page.click('#startBtn');
        await settle(page, 'startPackingGo', { value: JSON.stringify({ success: false, message: long, field: 'inputDir' }) });
        assert.equal(await page.getAttribute('#inputDirError', 'title'), long);
        assert.deepEqual(await page.evaluate(layoutFaults), []);
      }],
      ['all cleared', async () => { await page.type('#inputDir', 'x'); }],
    ];
    for (const [name, step] of steps) {
      await t.test(name, async () => {
        await step();
        assert.deepEqual(await places(), before);
      });
    }
  });

  pageTest('the header shows the program\'s icon; drop-downs and number fields are drawn dark', async ({ page }) => {
    const logo = await page.evaluate(() => {
      const svg = document.querySelector('.header svg.logo');
      const r = svg.getBoundingClientRect();
      return { size: [r.width, r.height], hidden: svg.getAttribute('aria-hidden'), shapes: svg.querySelectorAll('rect, path, ellipse').length, tile: getComputedStyle(svg.querySelector('rect')).fill };
    });
    assert.deepEqual({ ...logo, tile: logo.tile.replace(/^url\("?.*#(\w+)"?\)$/, '#$1') }, { size: [23, 23], hidden: 'true', shapes: 10, tile: '#tile' });
    const schemes = await page.evaluate(() => ['threadsConfig', 'chunkSizeMB'].map((id) => getComputedStyle(document.getElementById(id)).colorScheme));
    assert.deepEqual(schemes, ['dark', 'dark']);
  });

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
    const copy = await box(page, '#copyLogBtn');
    assert.ok(Math.abs(toggle.y + toggle.height - (420 - 14)) <= 1, `log toggle ends at ${toggle.y + toggle.height}`);
    assert.ok(copy.y + copy.height <= 420 - 14 + 1 && copy.x + copy.width <= 360 - 18 + 0.5 && copy.x >= toggle.x + toggle.width, JSON.stringify([toggle, copy]));
    assert.deepEqual(await page.evaluate(layoutFaults), []);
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
      const line = (el) => ({ h: el.getBoundingClientRect().height, cut: el.scrollWidth > el.clientWidth, ellipsis: getComputedStyle(el).textOverflow, title: el.title });
      const log = byId('logBox');
      return {
        page: [doc.scrollWidth, doc.scrollHeight],
        status: line(byId('statusTxt')), sub: line(byId('subStatusTxt')),
        log: { h: log.getBoundingClientRect().height, bottom: log.getBoundingClientRect().bottom, scrolls: log.scrollHeight > log.clientHeight, wide: log.scrollWidth > log.clientWidth },
      };
    });
    assert.deepEqual(m.page, [360, 420]);
    for (const l of [m.status, m.sub]) {
      assert.ok(l.h < 20 && l.cut && l.ellipsis === 'ellipsis' && l.title === long, JSON.stringify(l));
    }
    assert.equal(m.sub.h, subHeightEmpty);
    assert.ok(m.log.h >= 60 && m.log.bottom <= 420 - 14 + 0.5, `the log shows several lines: ${JSON.stringify(m.log)}`);
    assert.ok(m.log.scrolls && !m.log.wide, JSON.stringify(m.log));
    assert.deepEqual(await page.evaluate(layoutFaults), []);
  });

  // The states that crowd the window most: each must still fit without overlaps or cut text.
  const CROWDED = [
    ['finished, part list open, the folder not opened', async (page) => {
      await poll(page, { ...FINISHED, summary: { ...SUMMARY, parts: Array.from({ length: 9 }, (_, i) => ({ path: `/mnt/parts/part_${i + 1}_1718000000000.zip`, songs: 90, bytes: 480 * MB })) } });
      await page.getByText('Show parts', { exact: true }).click();
      await failToOpen(page, '/mnt/parts/' + 'Very Long Folder Name/'.repeat(6));
    }],
    ['finished with the log open, the settings line and the folder not opened', async (page) => {
      await setSettings(page, { size: '200', threads: '16', level: '22' });
      await poll(page, { ...FINISHED, logs: Array.from({ length: 60 }, (_, i) => `[13:04:05] line ${i}`) });
      await failToOpen(page, '/music/out');
      await page.click('#logToggle');
    }],
    ['a long error read whole, both field messages, the settings line', async (page) => {
      await setSettings(page, { size: '200', threads: '16', level: '22' });
      await poll(page, { ...SCAN_FAILED, statusMessage: 'Scan Error: ' + 'stat /tmp/no-such-folder/Karaoke/Thai Songs 2024: '.repeat(2) + 'No such file or directory' });
      await page.click('#statusTxt');
      await page.clock.runFor(HOLD_MS);
      await page.click('#startBtn');
    }],
    ['running with long texts, the log open and the settings line', async (page) => {
      await setSettings(page, { size: '200', threads: '16', level: '22' });
      await startRun(page);
      const long = 'Packing /home/ann/Karaoke/' + 'Very Long Folder Name/'.repeat(12);
      await poll(page, { ...PACKING, statusMessage: long, subStatus: long, songsPerSec: 1234.5, etaSec: 7325, elapsedSec: 90061, logs: Array.from({ length: 60 }, (_, i) => `[13:04:05] line ${i}`) });
      await page.click('#logToggle');
    }],
  ];
  for (const [name, prepare] of CROWDED) {
    pageTest(`crowded and still fitting: ${name}`, async ({ page }) => {
      await prepare(page);
      await page.clock.runFor(500);
      assert.deepEqual(await page.evaluate(layoutFaults), []);
      for (const sel of ['#logToggle', '#copyLogBtn', '#startBtn', '#statusTxt']) {
        const b = await box(page, sel);
        assert.ok(b && b.y >= 0 && b.y + b.height <= 420, `${sel} in view: ${JSON.stringify(b)}`);
      }
    });
  }

  pageTest('the settings sheet is centred and fits, its note uncut on at most two lines', async ({ page }) => {
    await gear(page).click();
    const overlay = await box(page, '#overlay');
    assert.deepEqual([overlay.x, overlay.y, overlay.width, overlay.height], [0, 0, 360, 420]);
    const sheet = await page.locator('#overlay > *').first().boundingBox();
    assert.equal(Math.round(sheet.width), 288);
    assert.ok(Math.abs(sheet.x - (360 - 288) / 2) <= 1 && sheet.y >= 0 && sheet.y + sheet.height <= 420, JSON.stringify(sheet));
    const note = await page.evaluate(() => {
      const el = [...document.querySelectorAll('#overlay *')].find((e) => e.children.length === 0 && e.textContent.startsWith('0 = store only'));
      return { lines: Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)), cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight };
    });
    assert.ok(note.lines >= 1 && note.lines <= 2 && !note.cut, JSON.stringify(note));
    // The verify hint sits whole under its box, above Done.
    const verify = await page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const hint = document.getElementById('verifyNote');
      return {
        lines: Math.round(r('verifyNote').height / parseFloat(getComputedStyle(hint).lineHeight)),
        cut: hint.scrollWidth > hint.clientWidth || hint.scrollHeight > hint.clientHeight,
        order: r('compressLevel').bottom <= r('verifyParts').top && r('verifyParts').bottom <= r('verifyNote').top && r('verifyNote').bottom <= r('doneBtn').top,
      };
    });
    assert.ok(verify.lines >= 1 && verify.lines <= 3 && !verify.cut && verify.order, JSON.stringify(verify));
  }, { start: { inputDir: '', outputDir: '', partSizeMB: 500, workers: 0, level: 1, version: '1.4.0-long-build-name' } });

  // The four states a reviewer looks at; saved as PNG when PAGE_SCREENSHOTS names a folder.
  pageTest('screenshots of the initial, running, finished and error states', async ({ page }, t) => {
    const shoot = async (name) => {
      if (SCREENSHOT_DIR) {
        fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
        await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`), animations: 'disabled' });
      }
      assert.deepEqual(await page.evaluate(layoutFaults), [], name);
    };
    await t.test('initial', async () => {
      await shoot('initial');
    });
    await t.test('running', async () => {
      await fillPaths(page, '/home/ann/Karaoke', '/home/ann/mb-out');
      await setSettings(page, { size: '200', level: '5', threads: '4' });
      await page.click('#startBtn');
      await settle(page, 'startPackingGo', { value: STARTED });
      await poll(page, { ...PACKING, logs: ['[13:04:05] 🔍 Scanning files in folder: /home/ann/Karaoke', '[13:04:06] ✅ Scan complete. Found 1204 song groups.',
        '[13:04:06] ⚠️ Left out /home/ann/Karaoke/A0017: no lyrics', '[13:04:40] 📦 Starting Packing & ZIP/TAR.NKM Hybrid Compression...',
        '[13:05:10] 💾 Wrote part_1_1718000000000.zip: 512 songs, 500.0 MB', '[13:05:41] 💾 Wrote part_2_1718000000000.zip: 498 songs, 500.0 MB'] });
      await page.click('#logToggle');
      await page.clock.runFor(400); // the bar's width transition
      await shoot('running');
    });
    await t.test('finished', async () => {
      await poll(page, { ...FINISHED, logs: ['[13:06:12] 🎉 SUCCESS! Packaged 1230 songs into ZIP parts in: /home/ann/mb-out (elapsed: 36s)'] });
      await page.click('#logToggle');
      await page.getByText('Show parts', { exact: true }).click();
      await page.clock.runFor(HOLD_MS); // Start is held for a moment after the results appear
      await shoot('finished');
    });
    await t.test('error', async () => {
      await page.getByText('Hide parts', { exact: true }).click();
      await page.fill('#outputDir', '');
      await poll(page, SCAN_FAILED);
      await page.clock.runFor(HOLD_MS);
      await page.click('#startBtn');
      await page.click('#statusTxt');
      await shoot('error');
    });
  });
});
