// The page frame: tabs, title bar, game-running watch, Play, the application
// update banner, deep-link installs, back-end events and page-wide keys.
import {
  invoke, listen, appWindow, failureText, currentDeepLinks, DEEP_LINK_EVENT,
} from './bridge.js';
import { state, displayName, plural, HOTKEY_ACTIONS } from './state.js';
import { status, runBusy, confirm, beginBusy, endBusy, onBusyChange } from './busy.js';
import { byId } from './dom.js';
import { combinationOf, sameBinding } from './keys.js';
import {
  pluginIdsFromLinks, catalogRecordOf, catalogName, installQuestion,
} from './deeplink.js';
import {
  reloadLibrary, refreshLibrary, drawUpdatesButton, applyHudHidden, setHudsUnlocked, setHudsHidden,
  hiddenStatus, resetStatus, enableRowControls,
} from './plugins.js';
import { drawCaptureButtons } from './capture.js';
import {
  cancelHotkeyCapture, onSettingsTabSelected, isCapturingHotkey, handleCaptureKey,
} from './settings.js';
import {
  isConfigDialogOpen, configDialogHasKeyboard, closeConfigDialog, saveConfig, refreshEditorState,
} from './config-editor.js';
import { isWizardShowing, isNoticeShowing } from './wizard.js';
import { isLayerUp, wireLayers } from './layers.js';

// ---- Tabs ---------------------------------------------------------------

export const TAB_KEY = 'qz-manager-tab';
const TABS = ['plugins', 'capture', 'settings'];

function tabButton(name) {
  return byId(`tab-${name}`);
}

export function selectTab(name, { focus = false } = {}) {
  const chosen = TABS.includes(name) ? name : 'plugins';
  for (const tab of TABS) {
    const selected = tab === chosen;
    const button = tabButton(tab);
    button.setAttribute('aria-selected', selected ? 'true' : 'false');
    button.tabIndex = selected ? 0 : -1;
    byId(`panel-${tab}`).hidden = !selected;
  }
  try {
    window.localStorage.setItem(TAB_KEY, chosen);
  } catch {
    // storage is optional
  }
  if (focus) tabButton(chosen).focus();
  // Before the settings arrive, the start-up reads the library folder itself.
  if (chosen === 'settings') {
    if (state.settingsLoaded) onSettingsTabSelected();
  } else {
    cancelHotkeyCapture();
  }
}

function storedTab() {
  try {
    const stored = window.localStorage.getItem(TAB_KEY);
    if (stored === 'game') return 'settings';
    return TABS.includes(stored) ? stored : 'plugins';
  } catch {
    return 'plugins';
  }
}

function wireTabs() {
  for (const tab of TABS) tabButton(tab).addEventListener('click', () => selectTab(tab));
  byId('tab-bar').addEventListener('keydown', (event) => {
    if (!event.target.closest || !event.target.closest('[role="tab"]')) return;
    const current = TABS.findIndex((tab) => tabButton(tab).getAttribute('aria-selected') === 'true');
    let index = null;
    if (event.key === 'ArrowRight' || event.key === 'ArrowDown') index = (current + 1) % TABS.length;
    else if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') index = (current - 1 + TABS.length) % TABS.length;
    else if (event.key === 'Home') index = 0;
    else if (event.key === 'End') index = TABS.length - 1;
    if (index === null) return;
    event.preventDefault();
    selectTab(TABS[index], { focus: true });
  });
  selectTab(storedTab());
}

// ---- Title bar ----------------------------------------------------------

const NOT_DRAGGABLE = 'button, a, input, textarea, select, label, .win-btn';
let maximizeReading = false;
let resizeTimer = null;

async function refreshMaximize() {
  if (maximizeReading) return;
  maximizeReading = true;
  try {
    const maximized = (await appWindow.isMaximized()) === true;
    const label = maximized ? 'Restore' : 'Maximize';
    const button = byId('btn-win-maximize');
    button.title = label;
    button.setAttribute('aria-label', label);
    button.classList.toggle('is-maximized', maximized);
  } catch {
    // keeps the last state
  } finally {
    maximizeReading = false;
  }
}

async function toggleMaximize() {
  try {
    await appWindow.toggleMaximize();
  } catch {
    // nothing to report
  }
  await refreshMaximize();
}

function wireTitleBar() {
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const target = event.target;
    if (!(target instanceof Element)) return;
    if (!target.closest('[data-drag-region]') || target.closest(NOT_DRAGGABLE)) return;
    if (event.detail > 1) return; // the second press of a double-click toggles maximise instead
    appWindow.startDragging().catch(() => {});
  });
  byId('top-bar').addEventListener('dblclick', (event) => {
    const target = event.target;
    if (target instanceof Element && target.closest(NOT_DRAGGABLE)) return;
    toggleMaximize();
  });
  byId('btn-win-minimize').addEventListener('click', () => appWindow.minimize().catch(() => {}));
  byId('btn-win-maximize').addEventListener('click', toggleMaximize);
  byId('btn-win-close').addEventListener('click', () => appWindow.close().catch(() => {}));
  window.addEventListener('resize', () => {
    if (resizeTimer !== null) clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      resizeTimer = null;
      refreshMaximize();
    }, 120);
  });
  refreshMaximize();
}

// ---- Game-running watch and Play ---------------------------------------

let gameCheckRunning = false;

function drawPlay() {
  const play = byId('btn-play');
  if (state.gameRunning) {
    play.textContent = 'Now Playing';
    play.disabled = true;
    play.title = 'Lumenreach is already running';
    play.classList.add('is-playing');
  } else {
    play.textContent = 'Play';
    play.disabled = state.busy;
    play.title = 'Launch Lumenreach through Steam';
    play.classList.remove('is-playing');
  }
}

export async function checkGameRunning({ silent = false } = {}) {
  if (gameCheckRunning) return;
  gameCheckRunning = true;
  let running;
  try {
    running = (await invoke('is_game_running')) === true;
  } catch {
    return;
  } finally {
    gameCheckRunning = false;
  }
  if (running === state.gameRunning) return;
  state.gameRunning = running;
  byId('game-running-banner').hidden = !running;
  drawPlay();
  enableRowControls();
  if (isConfigDialogOpen()) refreshEditorState();
  if (!silent) {
    status(running ? 'Lumenreach is running. Overlay plugins can still be enabled or disabled.' : 'Lumenreach closed.', 'ok');
  }
}

export function startGameWatch() {
  setInterval(() => checkGameRunning(), 2000);
  window.addEventListener('focus', () => checkGameRunning());
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') checkGameRunning();
  });
}

async function play() {
  if (state.gameRunning) {
    status('Lumenreach is already running.', 'error');
    return;
  }
  const result = await runBusy('Launching Lumenreach…', async () => {
    await invoke('launch_game');
    status('Launching Lumenreach through Steam…', 'ok');
  });
  if (result.done) setTimeout(() => checkGameRunning(), 1200);
}

// ---- Application update -------------------------------------------------

export async function checkAppUpdate() {
  try {
    const info = await invoke('check_app_update');
    if (!info || info.updateAvailable !== true) return;
    const latest = typeof info.latestVersion === 'string' ? info.latestVersion : '';
    const changelog = typeof info.changelog === 'string' && info.changelog !== '' ? ` ${info.changelog}` : '';
    const text = `Version ${latest} is ready.${changelog}`;
    // One line in the banner; a long changelog is read whole on hover.
    byId('app-update-text').textContent = text;
    byId('app-update-text').title = text;
    byId('app-update-banner').hidden = false;
  } catch {
    // the banner stays hidden
  }
}

async function installAppUpdate() {
  if (state.busy) return;
  const ok = await confirm(
    'Download and run the latest Plugin Manager installer? The app will quit after the installer starts.',
    { title: 'Update Plugin Manager', kind: 'info' },
  );
  if (!ok) return;
  await runBusy('Downloading Plugin Manager update…', async () => {
    const path = await invoke('install_app_update');
    const file = typeof path === 'string' ? path : '';
    if (file.toLowerCase().endsWith('.zip')) {
      await invoke('open_path', { path: file });
      status('No installer was published. Opened the portable zip download.', 'ok');
    } else {
      status('Installer started. Close this window if it does not exit automatically.', 'ok');
      await invoke('quit_app');
    }
  });
}

// ---- Deep links ---------------------------------------------------------

const recentLinks = new Set();
let linksHandled = Promise.resolve();

/**
 * Any web page can open an install link, so nothing is installed before the
 * user says yes to the plugin the catalog record names. True when the link
 * is done with (installed or declined): a repeat is then ignored for a while.
 */
async function installFromLink(id) {
  const result = await runBusy('Looking up catalog plugin…', async (progress) => {
    const record = catalogRecordOf(await invoke('list_catalog_mods'), id);
    if (!record) throw `Catalog mod '${id}' was not found.`;
    const ok = await confirm(installQuestion(record), {
      title: 'Install plugin', kind: 'info', okLabel: 'Install', cancelLabel: 'Cancel',
    });
    if (!ok) {
      status(`Did not install ${catalogName(record)}.`, 'info');
      return;
    }
    progress('Installing catalog plugin…');
    const entry = await invoke('install_from_catalog', { id });
    await reloadLibrary();
    status(`Installed and enabled ${displayName(entry)}.`, 'ok');
  });
  return result.done;
}

/** Links are taken one at a time, so that at most one question is open. */
export function handleDeepLinks(links) {
  const ids = pluginIdsFromLinks(links).filter((id) => !recentLinks.has(id));
  for (const id of ids) recentLinks.add(id);
  linksHandled = linksHandled.then(async () => {
    for (const id of ids) {
      if (await installFromLink(id)) setTimeout(() => recentLinks.delete(id), 4000);
      else recentLinks.delete(id);
    }
  }).catch(() => {});
  return linksHandled;
}

export async function setUpDeepLinks() {
  try {
    const links = await currentDeepLinks();
    if (Array.isArray(links)) handleDeepLinks(links);
  } catch {
    // no current links
  }
  try {
    await listen(DEEP_LINK_EVENT, (payload) => handleDeepLinks(payload));
  } catch {
    // links then arrive with the next start only
  }
}

// ---- Back-end events ----------------------------------------------------

let reloadHeld = false;

function onHotkey(payload) {
  const data = payload && typeof payload === 'object' ? payload : {};
  switch (data.key) {
    case 'toggle-overlays': {
      const hidden = data.hidden === true;
      setHudsHidden(hidden);
      hiddenStatus(hidden);
      break;
    }
    case 'reload-plugins':
      if (data.phase === 'start') {
        if (!state.busy) {
          beginBusy('Reloading plugins…');
          reloadHeld = true;
        }
      } else {
        if (reloadHeld) {
          reloadHeld = false;
          endBusy();
        }
        const count = Number.isFinite(data.count) ? data.count : 0;
        reloadLibrary()
          .then(() => {
            status(
              count > 0 ? `Reloaded ${count} ${plural(count, 'plugin', 'plugins')}` : 'No enabled plugins to reload.',
              'ok',
            );
          })
          .catch((error) => status(failureText(error), 'error'));
      }
      break;
    case 'reset-positions':
      setHudsUnlocked(true, { showsHuds: true });
      resetStatus(Number(data.moved));
      break;
    case 'toggle-edit':
    case 'toggle-config':
    case 'hud-interactive': {
      let unlocked = state.hudsUnlocked;
      if (data.key === 'toggle-config') unlocked = true;
      else if (typeof data.interactive === 'boolean') unlocked = data.interactive;
      setHudsUnlocked(unlocked, { showsHuds: true });
      status(
        unlocked
          ? 'HUDs unlocked — scale, drag the move bar, or open Settings on a plugin row.'
          : 'HUDs locked — click-through on.',
        'ok',
      );
      break;
    }
    default:
      break;
  }
}

function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

export async function listenToBackEnd() {
  const handlers = {
    'qz://plugin-error': (payload) => {
      const data = payload && typeof payload === 'object' ? payload : {};
      status(`Failed to open ${textOr(data.id, 'plugin')}: ${textOr(data.error, 'unknown error')}`, 'error');
      // Its row now shows it not running, with the error.
      reloadLibrary().catch(() => {});
    },
    'qz://plugin-hud-hidden': (payload) => {
      if (payload && typeof payload.id === 'string') applyHudHidden(payload.id, payload.hidden === true);
    },
    'qz://hotkey': onHotkey,
    'qz://hud-interactive': (payload) => {
      if (payload && typeof payload.interactive === 'boolean') {
        setHudsUnlocked(payload.interactive, { showsHuds: true });
      }
    },
  };
  await Promise.all(
    Object.entries(handlers).map(([event, handler]) => listen(event, handler).catch(() => {})),
  );
}

// ---- Page-wide keys -----------------------------------------------------

function onKeyDown(event) {
  if (isCapturingHotkey()) {
    handleCaptureKey(event);
    return;
  }
  const escape = event.key === 'Escape';
  if (escape && (isNoticeShowing() || isWizardShowing())) {
    event.preventDefault();
    event.stopPropagation();
    return;
  }
  if (configDialogHasKeyboard()) {
    if (escape) {
      event.preventDefault();
      closeConfigDialog();
      return;
    }
    if ((event.ctrlKey || event.metaKey) && (event.key === 's' || event.key === 'S')) {
      event.preventDefault();
      saveConfig();
      return;
    }
  }
  const combination = combinationOf(event);
  if (combination && HOTKEY_ACTIONS.some((action) => sameBinding(state.settings.hotkeys[action.key], combination))) {
    event.preventDefault();
    return;
  }
  if (event.key === 'F5') {
    // Never reload the page: that would drop the page state mid-action.
    // Behind a layer the library's Refresh is out of reach, and so is F5.
    event.preventDefault();
    if (!state.busy && !isLayerUp()) refreshLibrary();
  }
}

export function wireFrame() {
  wireTabs();
  wireTitleBar();
  byId('btn-play').addEventListener('click', play);
  byId('btn-app-update').addEventListener('click', installAppUpdate);
  window.addEventListener('keydown', onKeyDown, true);
  wireLayers();
  onBusyChange(() => {
    drawPlay();
    drawUpdatesButton();
    drawCaptureButtons();
  });
  drawPlay();
}
