// Starts headless Chromium and the page server, opens the page with a fake
// bridge, and offers polling assertions (no fixed sleeps anywhere).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_ROOT = path.resolve(here, '../../../ui');
export const OUTPUT = path.resolve(here, '../output');
const FAKE_BRIDGE = path.join(here, 'fake-bridge.js');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

export const NOTICE_ID = 'mods-overlays-policy-2026-08';

/** One browser and one server for a test file. */
export async function startSuite() {
  const server = await startServer(UI_ROOT);
  // launch() gives the browser a fresh, throw-away profile directory of its own.
  const browser = await chromium.launch({
    executablePath: process.env.LRPM_CHROMIUM || '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    headless: true,
  });
  const contexts = [];
  return {
    server,
    browser,
    async close() {
      for (const context of contexts) await context.close().catch(() => {});
      await browser.close().catch(() => {});
      await server.close();
    },
    async open(config = {}, options = {}) {
      const context = await browser.newContext({ viewport: options.viewport || { width: 720, height: 520 } });
      contexts.push(context);
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(String(error)));
      page.errors = errors;
      if (options.clock) await page.clock.install();
      const storage = options.storage || {};
      await page.addInitScript(
        ({ cfg, store, throwing }) => {
          window.__FAKE_CONFIG__ = cfg;
          try {
            for (const [key, value] of Object.entries(store)) window.localStorage.setItem(key, value);
          } catch {
            // storage not reachable in this document
          }
          if (throwing) {
            const fail = () => { throw new Error('storage disabled'); };
            Object.defineProperty(window, 'localStorage', { configurable: true, get: fail });
          }
        },
        { cfg: config, store: storage, throwing: options.throwingStorage === true },
      );
      await page.addInitScript({ path: FAKE_BRIDGE });
      await page.goto(`${server.url}/index.html`);
      if (options.waitReady !== false) await waitStarted(page);
      return page;
    },
  };
}

/**
 * Stops the page clock of a page opened with `clock: true`, shortly after the
 * page's own now. A time taken from the test process can already lie in the
 * page's past by the time the call reaches a loaded browser, so the page is
 * asked for its time and asked again, with a longer lead, if that has passed.
 */
export async function holdClock(page) {
  for (let lead = 500; ; lead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + lead);
      return;
    } catch (error) {
      if (lead >= 32000 || !/fast-forward to the past/.test(String(error))) throw error;
    }
  }
}

/** The start sequence has loaded the library (or failed at settings). */
export async function waitStarted(page) {
  await until(page, () => {
    const calls = window.__fake.calls.map((c) => c.command);
    return calls.includes('list_mods') || document.getElementById('status-message').dataset.kind === 'error';
  });
}

/** Polls a page function until it returns a truthy value. */
export async function until(page, fn, arg, { timeout = 10000, message } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > deadline) {
      assert.fail(message || `condition not met: ${fn.toString().slice(0, 160)}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

async function pollValue(page, read, arg, expected, { timeout = 10000 } = {}) {
  const deadline = Date.now() + timeout;
  let actual;
  for (;;) {
    actual = await page.evaluate(read, arg);
    if (actual === expected) return;
    if (Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.equal(actual, expected);
}

export function expectText(page, selector, expected, options) {
  return pollValue(
    page,
    (sel) => {
      const element = document.querySelector(sel);
      return element ? element.textContent.trim() : `<no ${sel}>`;
    },
    selector,
    expected,
    options,
  );
}

export function expectAttr(page, selector, attribute, expected, options) {
  return pollValue(
    page,
    ([sel, attr]) => {
      const element = document.querySelector(sel);
      return element ? element.getAttribute(attr) : `<no ${sel}>`;
    },
    [selector, attribute],
    expected,
    options,
  );
}

export function expectHidden(page, selector, hidden = true, options) {
  return pollValue(
    page,
    (sel) => {
      const element = document.querySelector(sel);
      if (!element) return `<no ${sel}>`;
      return element.hidden || getComputedStyle(element).display === 'none';
    },
    selector,
    hidden,
    options,
  );
}

export function expectProp(page, selector, property, expected, options) {
  return pollValue(
    page,
    ([sel, prop]) => {
      const element = document.querySelector(sel);
      return element ? element[prop] : `<no ${sel}>`;
    },
    [selector, property],
    expected,
    options,
  );
}

/** The status strip reads `text` in the given kind (info, ok, error). */
export async function expectStatus(page, text, kind) {
  await expectText(page, '#status-message', text);
  if (kind) await expectAttr(page, '#status-message', 'data-kind', kind);
}

export function calls(page, command) {
  return page.evaluate((name) => window.__fake.callsOf(name).map((call) => call.args), command);
}

export function asks(page) {
  return page.evaluate(() => window.__fake.asks);
}

export function emit(page, event, payload) {
  return page.evaluate(([name, data]) => window.__fake.emit(name, data), [event, payload]);
}

export function fake(page, fn, arg) {
  return page.evaluate(fn, arg);
}

/** Clicks an element through the DOM, past the busy look's pointer block. */
export function domClick(page, selector) {
  return page.evaluate((sel) => document.querySelector(sel).click(), selector);
}

/**
 * Clicks where the element is drawn, as the pointer does: a click that an
 * inert control or a layer above it takes lands there, not on the control.
 */
export async function pointerClick(page, selector) {
  const box = await page.evaluate((sel) => {
    const rect = document.querySelector(sel).getBoundingClientRect();
    return { x: rect.left + rect.width / 2, y: rect.top + rect.height / 2 };
  }, selector);
  await page.mouse.click(box.x, box.y);
}

/** The focused element's id, or a description of it; "body" when none has the focus. */
export function focusedId(page) {
  return page.evaluate(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return 'body';
    return active.id || `${active.tagName.toLowerCase()}.${active.className}`;
  });
}

/** Whether the focused element is inside the element `selector` names. */
export function focusInside(page, selector) {
  return page.evaluate((sel) => {
    const active = document.activeElement;
    return !!active && active !== document.body && document.querySelector(sel).contains(active);
  }, selector);
}

export function rowSelector(id, inner = '') {
  return `#mod-list .mod-row[data-id="${id}"] ${inner}`.trim();
}

export async function screenshot(page, name) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT, `${name}.png`) });
}

export function noPageErrors(page) {
  assert.deepEqual(page.errors, []);
}

/** A library entry as list_mods answers it. */
export function mod(id, fields = {}) {
  return {
    id, name: fields.name || id, zipFile: `${id}.zip`, zipPath: `/library/${id}.zip`, sizeBytes: 2048,
    installed: false, installedAt: null, installedPaths: [], catalogId: null, catalogName: null,
    catalogVersion: null, catalogUpdateAvailable: false, nexusLinked: false, nexusModId: null,
    nexusUrl: null, nexusName: null, nexusVersion: null, nexusUpdateAvailable: false, hudHidden: false,
    openError: null,
    ...fields,
  };
}
