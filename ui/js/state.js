// Page state shared by the tabs. Lives in memory only; a reload starts over.

export const HOTKEY_ACTIONS = [
  { key: 'unlockHuds', label: 'Unlock HUDs', description: 'Toggle overlay drag and scale chrome', fallback: 'F2' },
  { key: 'resetHudPositions', label: 'Reset HUD positions', description: 'Move overlays onto this display', fallback: 'F3' },
  { key: 'reloadPlugins', label: 'Reload plugins', description: 'Disable and re-enable installed plugins', fallback: 'F4' },
  { key: 'hideHuds', label: 'Hide HUDs', description: 'Hide or show every overlay', fallback: 'Ctrl+H' },
  { key: 'resetEncounter', label: 'Reset encounter', description: 'Clear the current combat encounter', fallback: 'Ctrl+R' },
];

export function defaultHotkeys() {
  const bindings = {};
  for (const action of HOTKEY_ACTIONS) bindings[action.key] = action.fallback;
  return bindings;
}

/** Each binding trimmed, or its default when absent or blank. */
export function normaliseHotkeys(received) {
  const bindings = {};
  const source = received && typeof received === 'object' ? received : {};
  for (const action of HOTKEY_ACTIONS) {
    const value = typeof source[action.key] === 'string' ? source[action.key].trim() : '';
    bindings[action.key] = value || action.fallback;
  }
  return bindings;
}

export const state = {
  busy: false,
  busyPluginId: null,
  gameRunning: false,
  mods: [],
  selected: new Set(),
  npcapStatus: null,
  captureStatus: null,
  devices: [],
  preferredCaptureDevice: '',
  hudsUnlocked: false,
  catalogCheckRunning: false,
  settings: {
    catalogUrl: '',
    libraryPath: '',
    onboardingComplete: false,
    acknowledgedAnnouncementId: '',
    preferredCaptureDevice: '',
    hotkeys: defaultHotkeys(),
    closeToTaskbar: true,
  },
  settingsLoaded: false,
  hotkeyCaptureTarget: null,
  // Bindings the last registration (start-up's or a save's) could not take
  // (another program holds them):
  // binding key -> the back end's text.
  hotkeyWarnings: {},
};

export function text(value) {
  return typeof value === 'string' ? value : '';
}

/** closeToTaskbar counts as on unless it is exactly false. */
export function closeToTaskbarOf(value) {
  return value !== false;
}

/** The record every save_settings call sends: exactly these eight keys. */
export function settingsRecord() {
  const gameField = document.getElementById('game-path');
  const s = state.settings;
  return {
    gamePath: gameField ? gameField.value.trim() : '',
    catalogUrl: s.catalogUrl,
    libraryPath: s.libraryPath,
    onboardingComplete: s.onboardingComplete,
    acknowledgedAnnouncementId: s.acknowledgedAnnouncementId,
    preferredCaptureDevice: s.preferredCaptureDevice,
    hotkeys: { ...s.hotkeys },
    closeToTaskbar: s.closeToTaskbar,
  };
}

export function displayName(entry) {
  if (!entry) return 'plugin';
  const catalogName = text(entry.catalogName).trim();
  return catalogName || text(entry.name) || text(entry.id);
}

export function sizeText(bytes) {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function plural(n, one, many) {
  return n === 1 ? one : many;
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
