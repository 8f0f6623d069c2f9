// Capture tab: whether libpcap may capture, adapter choice, start/stop and the
// live counters. On Linux libpcap stands in for Npcap and the capture right
// (CAP_NET_RAW, granted with setcap) for its driver: the page offers the
// command that grants it where Npcap's download would be.
import { invoke, failureText } from './bridge.js';
import { state, text } from './state.js';
import { status, statusText, runBusy } from './busy.js';
import { byId, setLook } from './dom.js';
import { saveSettings } from './settings.js';

const AUTO = 'auto';
const AUTO_LABEL = 'Automatic (default route)';
let pollTimer = null;
let rebuildingAdapters = false;
// The strip text a Start left while its capture was still starting; the
// capture poll replaces it with the outcome.
let pendingStartText = null;
const npcapListeners = [];

export const CAPTURE_FIELDS = {
  installed: 'npcap-installed',
  compatible: 'npcap-compatible',
  message: 'npcap-message',
  command: 'npcap-command',
  copy: 'btn-npcap-download',
};

/** Called with the status whenever a new Npcap status arrives (the wizard's Next follows it). */
export function onNpcapStatus(listener) {
  npcapListeners.push(listener);
}

export function npcapUsable() {
  return !!state.npcapStatus && state.npcapStatus.winpcapCompatible === true;
}

/** What stops capture from starting, for "… before starting capture." and the wizard. */
export function captureNotReadyText(ending) {
  const npcap = state.npcapStatus;
  if (npcap && npcap.installed === true) return `Grant the capture right ${ending}`;
  return `Install libpcap ${ending}`;
}

function displayCommand(fields, command) {
  const line = byId(fields.command);
  line.textContent = command;
  line.hidden = command === '';
  byId(fields.copy).hidden = command === '';
}

function displayNpcap(fields, npcap) {
  const installed = byId(fields.installed);
  const compatible = byId(fields.compatible);
  const message = byId(fields.message);
  installed.textContent = npcap.installed === true ? 'Yes' : 'No';
  setLook(installed, npcap.installed === true ? 'good' : 'warn');
  const ok = npcap.winpcapCompatible === true;
  compatible.textContent = ok ? 'Ready' : 'Not ready';
  setLook(compatible, ok ? 'good' : 'warn');
  message.textContent = text(npcap.message);
  setLook(message, ok ? 'good' : 'error');
  displayCommand(fields, ok ? '' : text(npcap.grantCommand).trim());
}

/**
 * Reads the Npcap status into the given fields. Returns the status, or
 * throws the failure text after showing "Error" in the fields.
 */
export async function readNpcapStatus(fields = CAPTURE_FIELDS) {
  let npcap;
  try {
    npcap = await invoke('get_npcap_status');
    if (!npcap || typeof npcap !== 'object') throw 'libpcap status unavailable.';
  } catch (error) {
    const message = failureText(error);
    for (const id of [fields.installed, fields.compatible]) {
      byId(id).textContent = 'Error';
      setLook(byId(id), 'error');
    }
    byId(fields.message).textContent = message;
    setLook(byId(fields.message), 'error');
    displayCommand(fields, '');
    for (const listener of npcapListeners) listener(state.npcapStatus, message);
    throw message;
  }
  state.npcapStatus = npcap;
  displayNpcap(fields, npcap);
  drawCaptureButtons();
  for (const listener of npcapListeners) listener(npcap, null);
  return npcap;
}

export function drawCaptureButtons() {
  const running = !!state.captureStatus && state.captureStatus.running === true;
  const start = byId('btn-capture-start');
  const stop = byId('btn-capture-stop');
  start.hidden = running;
  stop.hidden = !running;
  start.disabled = !npcapUsable() || state.busy;
  byId('capture-adapter').disabled = state.busy;
  byId('btn-capture-refresh-adapters').disabled = state.busy;
}

export function displayCaptureStatus(capture) {
  if (!capture || typeof capture !== 'object') return;
  state.captureStatus = capture;
  const running = capture.running === true;
  const runningField = byId('capture-running');
  runningField.textContent = running ? 'Running' : 'Idle';
  setLook(runningField, running ? 'good' : 'warn');
  const device = text(capture.device);
  byId('capture-adapter').title = device ? `Active adapter: ${device}` : 'Network adapter';
  const packets = Number.isFinite(capture.udpPackets) ? capture.udpPackets : 0;
  byId('capture-packets').textContent = String(Math.trunc(packets));
  const focused = byId('capture-game-focused');
  focused.textContent = capture.gameFocused === true ? 'Yes' : 'No';
  setLook(focused, capture.gameFocused === true ? 'good' : null);
  const message = byId('capture-message');
  message.textContent = text(capture.message);
  setLook(message, null);
  drawCaptureButtons();
  settleStart(capture);
}

/**
 * A Start answers while its capture is still starting; the first status that
 * tells more (capturing on an adapter, or the error it ended with) replaces
 * the starting text in the status strip, unless something else wrote there
 * since.
 */
function settleStart(capture) {
  if (pendingStartText === null) return;
  if (statusText() !== pendingStartText) {
    pendingStartText = null;
    return;
  }
  const message = text(capture.message);
  if (capture.running !== true) {
    pendingStartText = null;
    status(message || 'Capture stopped.', message.startsWith('Capture stopped') ? 'ok' : 'error');
  } else if (message !== '' && message !== pendingStartText) {
    pendingStartText = null;
    status(message, 'ok');
  }
}

function showCaptureError(message) {
  const line = byId('capture-message');
  line.textContent = message;
  setLook(line, 'error');
}

export function startPoll() {
  stopPoll();
  pollTimer = setInterval(async () => {
    try {
      const capture = await invoke('get_capture_status');
      displayCaptureStatus(capture);
      if (!capture || capture.running !== true) stopPoll();
    } catch {
      // a failed tick keeps the last display
    }
  }, 1500);
}

export function stopPoll() {
  if (pollTimer !== null) clearInterval(pollTimer);
  pollTimer = null;
}

function optionFor(value, label, tooltip) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = label;
  if (tooltip) option.title = tooltip;
  return option;
}

export async function rebuildAdapters() {
  rebuildingAdapters = true;
  const select = byId('capture-adapter');
  try {
    let devices;
    try {
      const answer = await invoke('list_capture_devices');
      devices = Array.isArray(answer) ? answer.filter((d) => d && typeof d === 'object') : [];
    } catch (error) {
      devices = [{ name: AUTO, description: AUTO_LABEL }];
      showCaptureError(failureText(error));
    }
    state.devices = devices;
    const target = state.preferredCaptureDevice || select.value || AUTO;
    const options = [optionFor(AUTO, AUTO_LABEL)];
    for (const device of devices) {
      const name = text(device.name);
      if (name === AUTO) continue;
      const description = text(device.description).trim();
      const value = description || name;
      options.push(optionFor(value, description || name, name));
    }
    select.replaceChildren(...options);
    const values = options.map((option) => option.value);
    let chosen = values.find((value) => value === target);
    if (chosen === undefined) {
      const needle = target.toLowerCase();
      chosen = values.find((value) => {
        const hay = value.toLowerCase();
        return hay.includes(needle) || needle.includes(hay);
      });
    }
    select.value = chosen === undefined ? AUTO : chosen;
  } finally {
    rebuildingAdapters = false;
  }
}

/** Stores the adapter choice; a failure of that save is ignored. */
async function savePreferredDevice(value) {
  const preferred = value && value !== AUTO ? value : '';
  state.preferredCaptureDevice = preferred;
  state.settings.preferredCaptureDevice = preferred;
  try {
    await saveSettings();
  } catch {
    // the choice still holds for this session
  }
}

export async function startCapture() {
  if (!npcapUsable()) {
    status(captureNotReadyText('before starting capture.'), 'error');
    return { done: false };
  }
  return runBusy('Starting capture…', async () => {
    const value = byId('capture-adapter').value.trim();
    const device = value === '' || value === AUTO ? null : value;
    if (device !== null) {
      state.preferredCaptureDevice = device;
      state.settings.preferredCaptureDevice = device;
    }
    const capture = await invoke('start_capture', { device });
    pendingStartText = null;
    displayCaptureStatus(capture);
    startPoll();
    const message = text(capture && capture.message);
    if (capture && capture.running === true) {
      status(message, 'ok');
      pendingStartText = message;
    } else {
      status(message, 'error');
    }
    await savePreferredDevice(value || AUTO);
  });
}

export async function stopCapture() {
  return runBusy('Stopping capture…', async () => {
    pendingStartText = null;
    const capture = await invoke('stop_capture');
    displayCaptureStatus(capture);
    stopPoll();
    status(text(capture && capture.message), 'ok');
  });
}

async function adapterChanged() {
  if (rebuildingAdapters) return;
  const value = byId('capture-adapter').value || AUTO;
  await savePreferredDevice(value);
  if (state.captureStatus && state.captureStatus.running === true) {
    const stopped = await stopCapture();
    if (stopped.done) await startCapture();
  }
}

async function refreshNpcap() {
  await runBusy('Checking libpcap…', async () => {
    try {
      const npcap = await readNpcapStatus();
      status(text(npcap.message), npcap.winpcapCompatible === true ? 'ok' : 'error');
    } catch {
      status('Checked libpcap status.', 'error');
    }
  });
}

async function writeClipboard(value) {
  try {
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      await navigator.clipboard.writeText(value);
      return true;
    }
  } catch {
    // not permitted for this page: fall back to a selection copy
  }
  const area = document.createElement('textarea');
  area.value = value;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  area.remove();
  return copied;
}

/**
 * Copies the command that grants the capture right. Returns null, or the
 * error text it showed.
 */
export async function copyGrantCommand() {
  const command = state.npcapStatus ? text(state.npcapStatus.grantCommand).trim() : '';
  if (!command) return null;
  if (await writeClipboard(command)) {
    status('Command copied. Run it in a terminal, then restart Plugin Manager.', 'ok');
    return null;
  }
  const message = 'Could not copy the command. Select it and copy it by hand.';
  status(message, 'error');
  return message;
}

/** Page start: Npcap, adapters, capture status, then start capture when usable. */
export async function startCaptureAtLaunch() {
  try {
    await readNpcapStatus();
  } catch {
    // shown in the Npcap bar
  }
  await rebuildAdapters();
  let running = false;
  try {
    const capture = await invoke('get_capture_status');
    displayCaptureStatus(capture);
    running = !!capture && capture.running === true;
    if (running) startPoll();
    else stopPoll();
  } catch (error) {
    showCaptureError(failureText(error));
  }
  if (npcapUsable() && !running) await startCapture();
}

export function wireCaptureTab() {
  byId('btn-npcap-refresh').addEventListener('click', refreshNpcap);
  byId('btn-npcap-download').addEventListener('click', copyGrantCommand);
  byId('btn-capture-refresh-adapters').addEventListener('click', () => {
    if (!state.busy) rebuildAdapters();
  });
  byId('capture-adapter').addEventListener('change', adapterChanged);
  byId('btn-capture-start').addEventListener('click', startCapture);
  byId('btn-capture-stop').addEventListener('click', stopCapture);
  drawCaptureButtons();
}
