// Capture tab: Npcap state, adapter choice, start/stop and the live counters.
import { invoke, failureText } from './bridge.js';
import { state, settingsRecord, text } from './state.js';
import { status, runBusy } from './busy.js';
import { byId, setLook } from './dom.js';

const AUTO = 'auto';
const AUTO_LABEL = 'Automatic (default route)';
let pollTimer = null;
let rebuildingAdapters = false;
const npcapListeners = [];

export const CAPTURE_FIELDS = {
  installed: 'npcap-installed',
  compatible: 'npcap-compatible',
  message: 'npcap-message',
};

/** Called with the status whenever a new Npcap status arrives (the wizard's Next follows it). */
export function onNpcapStatus(listener) {
  npcapListeners.push(listener);
}

export function npcapUsable() {
  return !!state.npcapStatus && state.npcapStatus.winpcapCompatible === true;
}

function displayNpcap(fields, npcap) {
  const installed = byId(fields.installed);
  const compatible = byId(fields.compatible);
  const message = byId(fields.message);
  installed.textContent = npcap.installed === true ? 'Yes' : 'No';
  setLook(installed, npcap.installed === true ? 'good' : 'warn');
  const ok = npcap.winpcapCompatible === true;
  compatible.textContent = ok ? 'Compatible' : 'Not detected';
  setLook(compatible, ok ? 'good' : 'warn');
  message.textContent = text(npcap.message);
  setLook(message, ok ? 'good' : 'error');
}

/**
 * Reads the Npcap status into the given fields. Returns the status, or
 * throws the failure text after showing "Error" in the fields.
 */
export async function readNpcapStatus(fields = CAPTURE_FIELDS) {
  let npcap;
  try {
    npcap = await invoke('get_npcap_status');
    if (!npcap || typeof npcap !== 'object') throw 'Npcap status unavailable.';
  } catch (error) {
    const message = failureText(error);
    for (const id of [fields.installed, fields.compatible]) {
      byId(id).textContent = 'Error';
      setLook(byId(id), 'error');
    }
    byId(fields.message).textContent = message;
    setLook(byId(fields.message), 'error');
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
  byId('capture-adapter').title = device ? `Active adapter: ${device}` : 'Npcap network adapter';
  const packets = Number.isFinite(capture.udpPackets) ? capture.udpPackets : 0;
  byId('capture-packets').textContent = String(Math.trunc(packets));
  const focused = byId('capture-game-focused');
  focused.textContent = capture.gameFocused === true ? 'Yes' : 'No';
  setLook(focused, capture.gameFocused === true ? 'good' : null);
  const message = byId('capture-message');
  message.textContent = text(capture.message);
  setLook(message, null);
  drawCaptureButtons();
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
    await invoke('save_settings', { settings: settingsRecord() });
  } catch {
    // the choice still holds for this session
  }
}

export async function startCapture() {
  if (!npcapUsable()) {
    status('Install Npcap before starting capture.', 'error');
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
    displayCaptureStatus(capture);
    startPoll();
    status(text(capture && capture.message), 'ok');
    await savePreferredDevice(value || AUTO);
  });
}

export async function stopCapture() {
  return runBusy('Stopping capture…', async () => {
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
  await runBusy('Checking Npcap…', async () => {
    try {
      const npcap = await readNpcapStatus();
      status(text(npcap.message), npcap.winpcapCompatible === true ? 'ok' : 'error');
    } catch {
      status('Checked Npcap status.', 'error');
    }
  });
}

export async function openNpcapDownload() {
  try {
    await invoke('open_npcap_download');
    return null;
  } catch (error) {
    const message = failureText(error);
    status(message, 'error');
    return message;
  }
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
  byId('btn-npcap-download').addEventListener('click', openNpcapDownload);
  byId('btn-capture-refresh-adapters').addEventListener('click', () => {
    if (!state.busy) rebuildAdapters();
  });
  byId('capture-adapter').addEventListener('change', adapterChanged);
  byId('btn-capture-start').addEventListener('click', startCapture);
  byId('btn-capture-stop').addEventListener('click', stopCapture);
  drawCaptureButtons();
}
