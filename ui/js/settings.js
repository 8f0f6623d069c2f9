// Settings tab: game path, host hotkeys, close-to-tray, library folder, About.
import { invoke, openDialog, failureText } from './bridge.js';
import {
  state, HOTKEY_ACTIONS, normaliseHotkeys, settingsRecord, closeToTaskbarOf, text,
} from './state.js';
import { status, runBusy, confirm } from './busy.js';
import { byId, setErrorLine } from './dom.js';
import { combinationOf, isModifierOnly, keyName, sameBinding } from './keys.js';
import { drawHudTooltips, reloadLibrary } from './plugins.js';

// ---- Drawing ------------------------------------------------------------

export function drawCloseButton() {
  const label = state.settings.closeToTaskbar ? 'Hide to tray' : 'Quit';
  const close = byId('btn-win-close');
  close.title = label;
  close.setAttribute('aria-label', label);
  byId('opt-close-to-taskbar').checked = state.settings.closeToTaskbar;
}

export function drawHotkeyButtons() {
  for (const action of HOTKEY_ACTIONS) {
    const button = byId(`hotkey-${action.key}`);
    const listening = state.hotkeyCaptureTarget === action.key;
    button.textContent = listening ? 'Press keys…' : state.settings.hotkeys[action.key];
    button.classList.toggle('is-listening', listening);
    button.setAttribute('aria-pressed', listening ? 'true' : 'false');
  }
  drawHudTooltips();
}

function buildHotkeyRows() {
  const list = byId('hotkey-list');
  list.replaceChildren();
  for (const action of HOTKEY_ACTIONS) {
    const row = document.createElement('div');
    row.className = 'hotkey-row';
    row.dataset.key = action.key;
    const info = document.createElement('div');
    info.className = 'hotkey-info';
    const label = document.createElement('span');
    label.className = 'hotkey-label';
    label.textContent = action.label;
    const description = document.createElement('span');
    description.className = 'hotkey-description';
    description.textContent = action.description;
    const warning = document.createElement('span');
    warning.className = 'hotkey-warning';
    warning.id = `hotkey-warning-${action.key}`;
    warning.hidden = true;
    info.append(label, description, warning);
    const binding = document.createElement('button');
    binding.type = 'button';
    binding.className = 'btn hotkey-binding';
    binding.id = `hotkey-${action.key}`;
    binding.addEventListener('click', () => beginHotkeyCapture(action.key));
    const reset = document.createElement('button');
    reset.type = 'button';
    reset.className = 'btn btn-small hotkey-reset';
    reset.id = `hotkey-reset-${action.key}`;
    reset.textContent = 'Reset';
    reset.title = `Reset to ${action.fallback}`;
    reset.addEventListener('click', () => {
      if (state.busy) return;
      cancelHotkeyCapture();
      saveBindings({ ...state.settings.hotkeys, [action.key]: action.fallback });
    });
    row.append(info, binding, reset);
    list.appendChild(row);
  }
}

// ---- Saving -------------------------------------------------------------

function warningsOf(answer) {
  const warnings = {};
  const received = answer && typeof answer === 'object' ? answer.hotkeyWarnings : null;
  if (!received || typeof received !== 'object') return warnings;
  for (const action of HOTKEY_ACTIONS) {
    const value = received[action.key];
    if (typeof value === 'string' && value.trim() !== '') warnings[action.key] = value;
  }
  return warnings;
}

/** Each binding's warning line, beside its binding. */
export function drawHotkeyWarnings() {
  for (const action of HOTKEY_ACTIONS) {
    setErrorLine(`hotkey-warning-${action.key}`, state.hotkeyWarnings[action.key] || '');
  }
}

/** The warnings of the last save (or of the start-up) in key order, joined by "; " (empty when none). */
export function hotkeyWarningText() {
  return HOTKEY_ACTIONS.map((action) => state.hotkeyWarnings[action.key]).filter(Boolean).join('; ');
}

/**
 * Saves the page's settings record. A stored record is the answer even when
 * some hotkeys could not be registered: those come back beside it, are
 * shown beside their bindings, and their joined text is `warning`.
 */
export async function saveSettings() {
  const answer = await invoke('save_settings', { settings: settingsRecord() });
  state.hotkeyWarnings = warningsOf(answer);
  drawHotkeyWarnings();
  return { answer, warning: hotkeyWarningText() };
}

// ---- Settings answers ---------------------------------------------------

/** Takes the values a full settings answer carries into the page. */
export function adoptSettings(answer, { gamePath = false } = {}) {
  if (!answer || typeof answer !== 'object') return;
  if (gamePath) byId('game-path').value = text(answer.gamePath);
  if (typeof answer.catalogUrl === 'string') state.settings.catalogUrl = answer.catalogUrl;
  if (typeof answer.libraryPath === 'string') state.settings.libraryPath = answer.libraryPath;
  state.settings.hotkeys = normaliseHotkeys(answer.hotkeys);
  state.settings.closeToTaskbar = closeToTaskbarOf(answer.closeToTaskbar);
  drawCloseButton();
  drawHotkeyButtons();
}

/** Start-up: every copy of the stored settings. */
export function loadSettingsIntoPage(settings) {
  const s = settings && typeof settings === 'object' ? settings : {};
  byId('game-path').value = text(s.gamePath);
  state.settings.catalogUrl = text(s.catalogUrl);
  state.settings.libraryPath = text(s.libraryPath);
  state.settings.onboardingComplete = s.onboardingComplete === true;
  state.settings.acknowledgedAnnouncementId = text(s.acknowledgedAnnouncementId);
  state.settings.preferredCaptureDevice = text(s.preferredCaptureDevice);
  state.preferredCaptureDevice = state.settings.preferredCaptureDevice;
  state.settings.hotkeys = normaliseHotkeys(s.hotkeys);
  state.settings.closeToTaskbar = closeToTaskbarOf(s.closeToTaskbar);
  // What the start-up registration refused, told as a save tells it.
  state.hotkeyWarnings = warningsOf(s);
  state.settingsLoaded = true;
  drawCloseButton();
  drawHotkeyButtons();
  drawHotkeyWarnings();
}

export async function readLibraryField() {
  let path;
  try {
    const answer = await invoke('get_library_path');
    path = typeof answer === 'string' ? answer : state.settings.libraryPath;
  } catch {
    path = state.settings.libraryPath;
  }
  byId('library-path').value = path;
  return path;
}

// ---- Game path ----------------------------------------------------------

async function saveGamePath() {
  await runBusy('Saving settings…', async () => {
    const { answer } = await saveSettings();
    adoptSettings(answer, { gamePath: true });
    status('Game path saved.', 'ok');
  });
}

async function detectGamePath() {
  await runBusy('Detecting game path…', async () => {
    const folder = await invoke('detect_game_path');
    if (typeof folder !== 'string' || folder === '') {
      status('Could not find Lumenreach automatically.', 'error');
      return;
    }
    byId('game-path').value = folder;
    await saveSettings();
    status(`Detected game at ${folder}`, 'ok');
  });
}

export async function pickFolder(title) {
  const chosen = await openDialog({ directory: true, multiple: false, title });
  const folder = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof folder === 'string' && folder !== '' ? folder : null;
}

async function browseGamePath() {
  try {
    const folder = await pickFolder('Select Lumenreach install folder');
    if (folder) byId('game-path').value = folder;
  } catch (error) {
    status(failureText(error), 'error');
  }
}

// ---- Hotkeys ------------------------------------------------------------

// The program's own global hotkeys take their keys before any window sees
// them. While a binding listens and this window has the keyboard, they let
// go, so that a combination bound already reaches the capture and is
// reported as taken instead of running its action. The back end takes the
// keys back by itself when this page goes away.
let hotkeysLetGo = false;

function followCaptureWithHotkeys(event) {
  // The window's own focus change is not always in hasFocus() yet while its event runs.
  const focused = event && event.type === 'blur' ? false : event && event.type === 'focus' ? true : document.hasFocus();
  const wanted = state.hotkeyCaptureTarget !== null && focused && document.visibilityState !== 'hidden';
  if (wanted === hotkeysLetGo) return;
  hotkeysLetGo = wanted;
  invoke('set_hotkey_capture', { listening: wanted }).catch(() => {});
}

function beginHotkeyCapture(key) {
  if (state.busy) return;
  state.hotkeyCaptureTarget = key;
  setErrorLine('hotkey-error', '');
  drawHotkeyButtons();
  followCaptureWithHotkeys();
}

export function cancelHotkeyCapture() {
  if (state.hotkeyCaptureTarget === null) return;
  state.hotkeyCaptureTarget = null;
  drawHotkeyButtons();
  followCaptureWithHotkeys();
}

export function isCapturingHotkey() {
  return state.hotkeyCaptureTarget !== null;
}

/** Every key press while a binding is captured comes here. */
export function handleCaptureKey(event) {
  event.preventDefault();
  event.stopPropagation();
  const target = state.hotkeyCaptureTarget;
  if (target === null) return;
  if (event.code === 'Escape' || event.key === 'Escape') {
    cancelHotkeyCapture();
    return;
  }
  if (isModifierOnly(event) || !keyName(event)) return;
  const combination = combinationOf(event);
  if (!combination.trim()) {
    setErrorLine('hotkey-error', 'Press a key combination.');
    return;
  }
  const clash = HOTKEY_ACTIONS.some(
    (action) => action.key !== target && sameBinding(state.settings.hotkeys[action.key], combination),
  );
  if (clash) {
    setErrorLine('hotkey-error', `${combination} is already used.`);
    return;
  }
  state.hotkeyCaptureTarget = null;
  followCaptureWithHotkeys();
  saveBindings({ ...state.settings.hotkeys, [target]: combination });
}

async function saveBindings(bindings) {
  const previous = { ...state.settings.hotkeys };
  state.settings.hotkeys = bindings;
  drawHotkeyButtons();
  try {
    const { answer, warning } = await saveSettings();
    state.settings.hotkeys = normaliseHotkeys(answer && answer.hotkeys);
    setErrorLine('hotkey-error', '');
    drawHotkeyButtons();
    // Stored either way; a binding another program holds says so beside it.
    if (warning) status(warning, 'error');
    else status('Hotkeys saved.', 'ok');
  } catch (error) {
    const message = failureText(error);
    state.settings.hotkeys = previous;
    drawHotkeyButtons();
    setErrorLine('hotkey-error', message);
    status(message, 'error');
  }
}

// ---- Close to tray ------------------------------------------------------

async function closeToTrayChanged() {
  state.settings.closeToTaskbar = byId('opt-close-to-taskbar').checked;
  drawCloseButton();
  try {
    const { answer } = await saveSettings();
    state.settings.closeToTaskbar = closeToTaskbarOf(answer && answer.closeToTaskbar);
    drawCloseButton();
    status(
      state.settings.closeToTaskbar ? 'Close will hide Plugin Manager to the tray.' : 'Close will quit Plugin Manager.',
      'ok',
    );
  } catch (error) {
    status(failureText(error), 'error');
  }
}

// ---- Library folder -----------------------------------------------------

export async function setLibraryFolder(path) {
  if (state.busy) return;
  const field = byId('library-path').value;
  if (path !== '' && path.toLowerCase() === field.toLowerCase()) {
    status('Library folder is already set there.', 'ok');
    return;
  }
  if (path === '' && state.settings.libraryPath === '') {
    status('Library folder is already the default.', 'ok');
    return;
  }
  let moveFiles = false;
  if (state.mods.length > 0) {
    moveFiles = await confirm(
      'Move zip files from the current library folder into the new folder? Existing zips in the new folder are kept.',
      { title: 'Move library', kind: 'info' },
    );
  }
  await runBusy('Updating library folder…', async () => {
    const answer = await invoke('set_library_path', { path, moveFiles });
    state.settings.libraryPath = answer && typeof answer.libraryPath === 'string' ? answer.libraryPath : '';
    state.settings.hotkeys = normaliseHotkeys(answer && answer.hotkeys);
    drawHotkeyButtons();
    await readLibraryField();
    await reloadLibrary();
    status('Library folder updated.', 'ok');
  });
}

async function browseLibrary() {
  if (state.busy) return;
  try {
    const folder = await pickFolder('Select plugin library folder');
    if (folder) await setLibraryFolder(folder);
  } catch (error) {
    status(failureText(error), 'error');
  }
}

function openFolder(message, command, outcome) {
  return runBusy(message, async () => {
    const path = await invoke(command);
    await invoke('open_path', { path });
    status(outcome, 'ok');
  });
}

async function quitApp() {
  try {
    await invoke('quit_app');
  } catch (error) {
    status(failureText(error), 'error');
  }
}

/** Selecting the Settings tab: fresh hotkey view and library folder. */
export function onSettingsTabSelected() {
  setErrorLine('hotkey-error', '');
  drawHotkeyButtons();
  readLibraryField();
}

export function wireSettingsTab() {
  buildHotkeyRows();
  window.addEventListener('focus', followCaptureWithHotkeys);
  window.addEventListener('blur', followCaptureWithHotkeys);
  document.addEventListener('visibilitychange', followCaptureWithHotkeys);
  byId('btn-save-settings').addEventListener('click', saveGamePath);
  byId('btn-detect-game').addEventListener('click', detectGamePath);
  byId('btn-browse-game').addEventListener('click', browseGamePath);
  byId('opt-close-to-taskbar').addEventListener('change', closeToTrayChanged);
  byId('btn-browse-library').addEventListener('click', browseLibrary);
  byId('btn-library-default').addEventListener('click', () => setLibraryFolder(''));
  byId('btn-open-library').addEventListener('click', () =>
    openFolder('Opening library folder…', 'get_library_path', 'Opened the library folder.'));
  byId('btn-open-plugins').addEventListener('click', () =>
    openFolder('Opening plugins folder…', 'get_plugins_path', 'Opened the plugins folder.'));
  byId('btn-open-logs').addEventListener('click', () =>
    openFolder('Opening logs folder…', 'get_logs_path', 'Opened the logs folder.'));
  byId('btn-quit-app').addEventListener('click', quitApp);
  drawCloseButton();
  drawHotkeyButtons();
}
