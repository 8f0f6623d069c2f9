// Status strip, the one-action-at-a-time busy runner and confirmations.
import { askBox, failureText } from './bridge.js';
import { state } from './state.js';
import { openLayer, closeLayer } from './layers.js';

const busyListeners = [];

/** Called whenever the busy state starts or ends (Play, Updates, capture buttons follow). */
export function onBusyChange(listener) {
  busyListeners.push(listener);
}

function notifyBusy() {
  for (const listener of busyListeners) listener(state.busy);
}

const idleWaiters = [];
onBusyChange((busy) => {
  if (!busy) for (const resolve of idleWaiters.splice(0)) resolve();
});

/** Resolves once no action runs (at once when none does), after the action's own outcome. */
export function whenIdle() {
  if (!state.busy) return Promise.resolve();
  return new Promise((resolve) => idleWaiters.push(resolve));
}

export function status(message, kind = 'info') {
  const strip = document.getElementById('status-message');
  strip.textContent = message;
  strip.dataset.kind = kind === 'ok' || kind === 'error' ? kind : 'info';
}

export function statusText() {
  return document.getElementById('status-message').textContent;
}

// The controls the busy look dims and takes the pointer from (layout.css has
// the same list); while an action runs they ignore the keyboard as well.
const BUSY_CONTROLS = [
  '.toolbar :is(button, input, select):not(#btn-check-updates)',
  '.bulk-bar :is(button, input)',
  '#npcap-panel :is(button, input, select)',
  '#capture-panel :is(button, input, select)',
  '#panel-settings :is(button, input, select)',
  '.path-bar :is(button, input)',
  '#mod-list :is(button, input)',
  '.mod-table thead input',
].join(', ');

// Under the loading overlay the whole page below it is out of reach too; the
// window buttons and the layers above the overlay stay usable.
const UNDER_OVERLAY = '.app, #announcement-dialog, #setup-wizard';

function blockedWhileBusy(target) {
  if (!state.busy || !(target instanceof Element)) return false;
  if (target.closest('.window-buttons')) return false;
  if (target.matches(BUSY_CONTROLS)) return true;
  return !document.getElementById('loading-overlay').hidden && target.closest(UNDER_OVERLAY) !== null;
}

/**
 * Keeps keys and clicks (a key's activation arrives as a click) away from
 * the controls a running action has put out of reach. Tab still moves the
 * focus; the page-wide keys are handled before this, on the window.
 */
export function guardBusyInput() {
  const stop = (event) => {
    if (event.type === 'keydown' && event.key === 'Tab') return;
    if (!blockedWhileBusy(event.target)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  for (const type of ['keydown', 'keypress', 'keyup', 'click']) document.addEventListener(type, stop, true);
}

function rowOf(pluginId) {
  if (!pluginId) return null;
  for (const row of document.querySelectorAll('#mod-list .mod-row')) {
    if (row.dataset.id === pluginId) return row;
  }
  return null;
}

let rowOnlyKind = false;
let busyMessage = 'Working…';

/** Puts the row spinner (or the row mark) on the plugin of the running action. */
export function paintBusyRow() {
  for (const row of document.querySelectorAll('#mod-list .mod-row.is-loading')) {
    row.classList.remove('is-loading');
    const spinner = row.querySelector('.row-spinner');
    if (spinner) spinner.title = '';
  }
  if (!state.busy) return;
  const row = rowOf(state.busyPluginId);
  if (!row) return;
  row.classList.add('is-loading');
  const spinner = row.querySelector('.row-spinner');
  if (spinner) spinner.title = rowOnlyKind ? busyMessage : '';
}

/** Enters the busy look without the runner (also used by the reload hotkey events). */
export function beginBusy(message, { kind = 'general', pluginId = null } = {}) {
  state.busy = true;
  state.busyPluginId = pluginId;
  rowOnlyKind = kind === 'install' || kind === 'uninstall';
  busyMessage = message;
  document.body.classList.add('is-busy');
  document.getElementById('loading-message').textContent = message;
  document.getElementById('loading-overlay').hidden = rowOnlyKind;
  paintBusyRow();
  status(message, 'info');
  notifyBusy();
}

export function progressBusy(message, pluginId) {
  if (!state.busy) return;
  busyMessage = message;
  if (pluginId !== undefined) state.busyPluginId = pluginId;
  document.getElementById('loading-message').textContent = message;
  paintBusyRow();
  status(message, 'info');
}

export function endBusy() {
  state.busy = false;
  state.busyPluginId = null;
  rowOnlyKind = false;
  document.body.classList.remove('is-busy');
  document.getElementById('loading-overlay').hidden = true;
  document.getElementById('loading-message').textContent = 'Working…';
  paintBusyRow();
  notifyBusy();
}

/**
 * Runs one lengthy action. While another runs, the new one is dropped and
 * yields { done: false }. A failure puts its text in the status strip.
 * The action gets a progress(message, pluginId) function.
 */
export async function runBusy(message, action, options = {}) {
  // An open confirmation counts as running: the action it asks about
  // starts as soon as it is answered, and nothing may take its place.
  if (state.busy || confirmationOpen) return { done: false };
  beginBusy(message, options);
  try {
    const value = await action(progressBusy);
    return { done: true, value };
  } catch (error) {
    const text = failureText(error);
    status(text, 'error');
    if (typeof options.onError === 'function') options.onError(text);
    return { done: false, error: text };
  } finally {
    endBusy();
  }
}

let confirmationOpen = false;

/**
 * Native confirmation; goes on only on the OK ("Yes") answer. One at a
 * time: while a box is open the page stands still behind it, and a second
 * question (a second click on the control that asked) is answered No at
 * once, without a box.
 */
export async function confirm(text, { title, kind = 'info', okLabel = 'Yes', cancelLabel = 'No' } = {}) {
  if (confirmationOpen) return false;
  confirmationOpen = true;
  openLayer(null);
  try {
    return await askBox(text, { title, kind, okLabel, cancelLabel });
  } catch (error) {
    status(failureText(error), 'error');
    return false;
  } finally {
    confirmationOpen = false;
    closeLayer(null);
  }
}
