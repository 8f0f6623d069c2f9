// Plugins tab: the library table, HUD controls, catalog updates and bulk actions.
import { invoke, openDialog, failureText } from './bridge.js';
import { state, displayName, sizeText, plural, sleep, text } from './state.js';
import { status, runBusy, confirm, paintBusyRow, whenIdle } from './busy.js';
import { byId, setText, eyeIcon } from './dom.js';
import { openConfigDialog } from './config-editor.js';

state.hudsHidden = false;

function entryById(id) {
  return state.mods.find((entry) => entry.id === id) || null;
}

function hasCatalogId(entry) {
  return typeof entry.catalogId === 'string' && entry.catalogId.trim() !== '';
}

function updatableEntries() {
  return state.mods.filter((entry) => hasCatalogId(entry) && entry.catalogUpdateAvailable === true);
}

/** Why the plugin failed to open the last time, or '' while it did not fail. */
function openError(entry) {
  return typeof entry.openError === 'string' ? entry.openError : '';
}

/** Installed and not stopped by a failed open: what the switch and "enabled" show. */
function isEnabled(entry) {
  return entry.installed === true && openError(entry) === '';
}

function installedPaths(entry) {
  return Array.isArray(entry.installedPaths) ? entry.installedPaths.filter((p) => typeof p === 'string') : [];
}

/** list_mods, then redraw. Throws the failure text. */
export async function reloadLibrary() {
  const list = await invoke('list_mods');
  state.mods = Array.isArray(list)
    ? list.filter((entry) => entry && typeof entry === 'object' && typeof entry.id === 'string')
    : [];
  drawLibrary();
}

function matchesQuery(entry, query) {
  if (!query) return true;
  return [displayName(entry), entry.name, entry.zipFile, entry.id].some(
    (value) => typeof value === 'string' && value.toLowerCase().includes(query),
  );
}

function shownEntries() {
  const query = byId('mod-search').value.trim().toLowerCase();
  return state.mods.filter((entry) => matchesQuery(entry, query));
}

function drawCounters() {
  const total = state.mods.length;
  const enabled = state.mods.filter(isEnabled).length;
  setText('count-plugins', `${total} ${plural(total, 'plugin', 'plugins')}`);
  setText('count-enabled', `${enabled} enabled`);
  const updates = updatableEntries().length;
  const updateAll = byId('btn-update-all');
  updateAll.hidden = updates === 0;
  updateAll.textContent = updates > 1 ? `Update All (${updates})` : 'Update All';
}

export function drawUpdatesButton() {
  byId('btn-check-updates').disabled = state.catalogCheckRunning;
}

let emptyPathRequest = 0;

function showEmpty(title, message, withLibraryPath) {
  byId('mod-empty').hidden = false;
  setText('mod-empty-title', title);
  setText('mod-empty-text', message);
  const pathLine = byId('mod-empty-path');
  pathLine.textContent = '';
  const request = ++emptyPathRequest;
  if (!withLibraryPath) return;
  invoke('get_library_path').then(
    (path) => {
      if (request === emptyPathRequest && typeof path === 'string') pathLine.textContent = path;
    },
    () => {},
  );
}

export function drawLibrary() {
  drawCounters();
  const ids = new Set(state.mods.map((entry) => entry.id));
  for (const id of [...state.selected]) if (!ids.has(id)) state.selected.delete(id);

  const list = byId('mod-list');
  list.replaceChildren();
  byId('mod-empty').hidden = true;
  const table = document.querySelector('.mod-table');

  let shown = [];
  if (state.mods.length === 0) {
    state.selected.clear();
    table.classList.add('is-empty');
    showEmpty('No plugins in library yet', 'Import a .zip, or drop one into your library folder and hit refresh.', true);
  } else {
    shown = shownEntries();
    if (shown.length === 0) {
      table.classList.add('is-empty');
      showEmpty('No matching plugins', 'Try a different search term.', false);
    } else {
      table.classList.remove('is-empty');
      emptyPathRequest++;
      for (const entry of shown) list.appendChild(buildRow(entry));
    }
  }

  const count = state.selected.size;
  byId('bulk-bar').hidden = count === 0;
  setText('bulk-count', `${count} selected`);
  const selectAll = byId('select-all');
  const shownSelected = shown.filter((entry) => state.selected.has(entry.id)).length;
  selectAll.checked = shown.length > 0 && shownSelected === shown.length;
  selectAll.indeterminate = shownSelected > 0 && shownSelected < shown.length;
  selectAll.disabled = shown.length === 0;
  drawUpdatesButton();
  paintBusyRow();
}

/** The eye's tooltip: what a click does, and that Hide HUDs hides this HUD too. */
function eyeTip(entry) {
  if (!isEnabled(entry)) return 'Enable the plugin first';
  if (entry.hudHidden === true) return 'Show this HUD';
  if (state.hudsHidden) {
    return `Hidden with all HUDs (${state.settings.hotkeys.hideHuds} shows them). Click to keep this HUD hidden.`;
  }
  return 'Hide this HUD';
}

function drawEye(row, entry) {
  const eye = row.querySelector('.eye-button');
  const installed = isEnabled(entry);
  const hidden = entry.hudHidden === true;
  eye.replaceChildren(eyeIcon(hidden));
  eye.classList.toggle('is-disabled', !installed);
  eye.setAttribute('aria-disabled', installed ? 'false' : 'true');
  const tip = eyeTip(entry);
  eye.title = tip;
  eye.setAttribute('aria-label', tip);
  row.classList.toggle('is-hud-hidden', hidden && installed);
}

function buildRow(entry) {
  const row = byId('mod-row-template').content.firstElementChild.cloneNode(true);
  const name = displayName(entry);
  const installed = isEnabled(entry);
  const update = entry.catalogUpdateAvailable === true;
  row.dataset.id = entry.id;
  row.classList.toggle('is-installed', installed);
  row.classList.toggle('is-selected', state.selected.has(entry.id));
  row.classList.toggle('has-update', update);

  const select = row.querySelector('.row-select');
  select.checked = state.selected.has(entry.id);
  select.setAttribute('aria-label', `Select ${name}`);
  select.addEventListener('change', () => {
    if (select.checked) state.selected.add(entry.id);
    else state.selected.delete(entry.id);
    drawLibrary();
  });

  const nameButton = row.querySelector('.name-button');
  nameButton.textContent = name;
  if (hasCatalogId(entry)) {
    nameButton.disabled = false;
    nameButton.classList.add('is-link');
    nameButton.title = `Open ${name} on the plugins website`;
    nameButton.addEventListener('click', () => openCatalogPage(entry.id));
  } else {
    nameButton.disabled = true;
    nameButton.title = name;
  }

  row.querySelector('.badge-update').hidden = !update;

  const files = row.querySelector('.files-line');
  const paths = installedPaths(entry);
  if (entry.installed === true && paths.length > 0) {
    const more = paths.length - 2;
    files.textContent = paths.slice(0, 2).join(', ') + (more > 0 ? ` (+${more} more)` : '');
    files.title = paths.join('\n');
  } else {
    files.textContent = text(entry.zipFile);
    files.title = text(entry.zipFile);
  }

  const catalogLine = row.querySelector('.catalog-line');
  if (hasCatalogId(entry)) {
    catalogLine.hidden = false;
    const version = text(entry.catalogVersion);
    catalogLine.textContent = (update ? 'Catalog update available' : 'Catalog') + (version ? ` · v${version}` : '');
  }

  const failure = openError(entry);
  if (failure) {
    const errorLine = row.querySelector('.open-error-line');
    errorLine.hidden = false;
    errorLine.textContent = `Not running: ${failure}`;
    errorLine.title = failure;
  }

  row.querySelector('.size-cell').textContent = sizeText(entry.sizeBytes);

  const enable = row.querySelector('.enable-switch');
  enable.checked = installed;
  enable.disabled = false;
  enable.title = installed ? 'Disable plugin' : 'Enable plugin';
  enable.setAttribute('aria-label', `${installed ? 'Disable' : 'Enable'} ${name}`);
  enable.addEventListener('change', () => toggleEnabled(entry.id, enable));

  drawEye(row, entry);
  row.querySelector('.eye-button').addEventListener('click', () => toggleHudHidden(entry.id));

  const updateButton = row.querySelector('.update-button');
  if (update) {
    updateButton.addEventListener('click', () => updateOne(entry.id));
  } else {
    updateButton.classList.add('is-placeholder');
    updateButton.tabIndex = -1;
    updateButton.setAttribute('aria-hidden', 'true');
  }

  row.querySelector('.settings-button').addEventListener('click', () => openSettings(entry.id));
  const remove = row.querySelector('.remove-button');
  remove.disabled = false;
  remove.addEventListener('click', () => removeOne(entry.id));
  return row;
}

/** The game-running state changed: switches and remove buttons are usable again. */
export function enableRowControls() {
  for (const control of document.querySelectorAll('#mod-list .enable-switch, #mod-list .remove-button')) {
    control.disabled = false;
  }
}

// ---- HUD controls -------------------------------------------------------

/** Every row's eye, after the overlays were hidden or shown together. */
function drawEyes() {
  for (const row of document.querySelectorAll('#mod-list .mod-row')) {
    const entry = entryById(row.dataset.id);
    if (entry) drawEye(row, entry);
  }
}

export function drawHudButtons() {
  const unlock = byId('btn-unlock-huds');
  unlock.textContent = state.hudsUnlocked ? 'Lock HUDs' : 'Unlock HUDs';
  unlock.classList.toggle('btn-emphasis', state.hudsUnlocked);
  const hide = byId('btn-hide-huds');
  hide.textContent = state.hudsHidden ? 'Show HUDs' : 'Hide HUDs';
  hide.classList.toggle('btn-emphasis', state.hudsHidden);
  drawEyes();
}

export function drawHudTooltips() {
  const keys = state.settings.hotkeys;
  byId('btn-unlock-huds').title = `${keys.unlockHuds} — unlock/lock HUD drag`;
  byId('btn-hide-huds').title = `${keys.hideHuds} — hide or show all overlay HUDs`;
  byId('btn-reset-huds').title = `${keys.resetHudPositions} — move HUDs onto this display`;
  byId('btn-reload-plugins').title = `${keys.reloadPlugins} — disable and re-enable installed plugins`;
}

/** With showsHuds, an unlock also returns the hide button to "Hide HUDs". */
export function setHudsUnlocked(unlocked, { showsHuds = false } = {}) {
  state.hudsUnlocked = unlocked;
  if (unlocked && showsHuds) state.hudsHidden = false;
  drawHudButtons();
}

export function setHudsHidden(hidden) {
  state.hudsHidden = hidden;
  drawHudButtons();
}

export function unlockStatusText(unlocked) {
  const keys = state.settings.hotkeys;
  return unlocked
    ? 'HUDs unlocked — scale, drag the move bar, or open Settings on a plugin row.'
    : `HUDs locked — click-through on. Press ${keys.unlockHuds} or Unlock HUDs. ${keys.hideHuds} hides all HUDs. ${keys.resetHudPositions} resets positions. ${keys.reloadPlugins} reloads plugins.`;
}

export function hiddenStatus(hidden) {
  status(hidden ? `HUDs hidden — ${state.settings.hotkeys.hideHuds} to show.` : 'HUDs shown.', 'ok');
}

export function resetStatus(moved) {
  const n = Number.isFinite(moved) ? moved : 0;
  if (n === 0) status('Saved HUD positions cleared. Enable a plugin to show it on this display.', 'ok');
  else if (n === 1) status(`Reset ${n} HUD position onto this display. Drag to place, then Lock HUDs.`, 'ok');
  else status(`Reset ${n} HUD positions onto this display. Drag to place, then Lock HUDs.`, 'ok');
}

async function toggleUnlock() {
  const unlocked = !state.hudsUnlocked;
  state.hudsUnlocked = unlocked;
  try {
    await invoke('set_all_plugin_click_through', { ignore: !unlocked });
    setHudsUnlocked(unlocked);
    status(unlockStatusText(unlocked), 'ok');
  } catch (error) {
    state.hudsUnlocked = !unlocked;
    drawHudButtons();
    status(failureText(error), 'error');
  }
}

async function toggleHidden() {
  try {
    const hidden = (await invoke('toggle_plugin_overlays')) === true;
    setHudsHidden(hidden);
    hiddenStatus(hidden);
  } catch (error) {
    status(failureText(error), 'error');
  }
}

async function resetPositions() {
  try {
    const moved = await invoke('reset_plugin_positions');
    setHudsUnlocked(true, { showsHuds: true });
    resetStatus(Number(moved));
  } catch (error) {
    status(failureText(error), 'error');
  }
}

async function reloadPlugins() {
  try {
    await invoke('reload_enabled_plugins');
  } catch (error) {
    status(failureText(error), 'error');
  }
}

// ---- Library actions ----------------------------------------------------

async function importZips() {
  if (state.busy) return;
  let chosen;
  try {
    chosen = await openDialog({
      directory: false,
      multiple: true,
      title: 'Import plugin zip files',
      filters: [{ name: 'Plugin zip', extensions: ['zip'] }],
    });
  } catch (error) {
    status(failureText(error), 'error');
    return;
  }
  const paths = (Array.isArray(chosen) ? chosen : chosen ? [chosen] : []).filter(
    (path) => typeof path === 'string' && path !== '',
  );
  if (paths.length === 0) return;
  await runBusy('Importing plugins…', async () => {
    for (const path of paths) await invoke('import_mod', { path });
    await reloadLibrary();
    status(
      paths.length === 1 ? 'Imported 1 plugin into the library.' : `Imported ${paths.length} plugins into the library.`,
      'ok',
    );
  });
}

async function openWebsite() {
  try {
    await invoke('open_catalog_website');
  } catch (error) {
    status(failureText(error), 'error');
  }
}

async function openCatalogPage(id) {
  const entry = entryById(id);
  if (!entry || !hasCatalogId(entry)) return;
  try {
    await invoke('open_catalog_mod_page', { id: entry.catalogId.trim() });
  } catch (error) {
    status(failureText(error), 'error');
  }
}

async function checkUpdates() {
  if (state.catalogCheckRunning) return;
  state.catalogCheckRunning = true;
  drawUpdatesButton();
  status('Checking catalog…', 'info');
  let outcome;
  try {
    const check = await invoke('check_catalog_updates');
    await reloadLibrary();
    const updates = check && Number.isFinite(check.updates) ? check.updates : 0;
    outcome = [check && typeof check.message === 'string' ? check.message : '', updates > 0 ? 'error' : 'ok'];
  } catch (error) {
    outcome = [failureText(error), 'error'];
  }
  // The check runs beside busy actions: one that ends after it would write
  // its own outcome over the check's, so the check speaks after it.
  await whenIdle();
  status(...outcome);
  state.catalogCheckRunning = false;
  drawUpdatesButton();
}

async function updateAll() {
  if (state.busy) return;
  const entries = updatableEntries();
  if (entries.length === 0) {
    status('No catalog updates are available.', 'ok');
    return;
  }
  const n = entries.length;
  const ok = await confirm(
    `Update ${n} ${plural(n, 'plugin', 'plugins')} from the catalog? Enabled plugins will be reinstalled.`,
    { title: 'Update all plugins', kind: 'info' },
  );
  if (!ok) return;
  await runBusy('Updating plugins from catalog…', async (progress) => {
    for (let i = 0; i < n; i++) {
      progress(`Updating ${displayName(entries[i])} (${i + 1}/${n})…`, entries[i].id);
      await invoke('update_catalog_mod', { id: entries[i].id });
    }
    await reloadLibrary();
    status(n === 1 ? `Updated ${displayName(entries[0])}.` : `Updated ${n} plugins.`, 'ok');
  });
}

export async function refreshLibrary() {
  await runBusy('Refreshing library…', async () => {
    await reloadLibrary();
    const n = state.mods.length;
    status(n === 1 ? 'Library refreshed · 1 plugin found.' : `Library refreshed · ${n} plugins found.`, 'ok');
  });
}

// ---- Row actions --------------------------------------------------------

async function toggleEnabled(id, control) {
  const entry = entryById(id);
  const wasOn = !control.checked;
  if (!entry) {
    control.checked = wasOn;
    return;
  }
  const name = displayName(entry);
  const turnOn = control.checked;
  const result = await runBusy(
    turnOn ? `Enabling ${name}…` : `Disabling ${name}…`,
    async () => {
      if (turnOn) {
        await invoke('install_mod', { id });
        await reloadLibrary();
        status(`${name} enabled.`, 'ok');
      } else {
        await invoke('uninstall_mod', { id });
        await reloadLibrary();
        status(`${name} disabled. Zip kept in library.`, 'ok');
      }
    },
    { kind: turnOn ? 'install' : 'uninstall', pluginId: id },
  );
  if (!result.done) control.checked = wasOn;
}

async function toggleHudHidden(id) {
  const entry = entryById(id);
  if (!entry) return;
  if (!isEnabled(entry)) {
    status('Enable the plugin first, then hide or show its HUD.', 'error');
    return;
  }
  try {
    const hidden = (await invoke('set_plugin_hud_hidden', { id, hidden: entry.hudHidden !== true })) === true;
    entry.hudHidden = hidden;
    applyHudHidden(id, hidden);
    const name = displayName(entry);
    status(hidden ? `Hid ${name}. Click the eye to show it again.` : `Showing ${name}.`, 'ok');
  } catch (error) {
    status(failureText(error), 'error');
  }
}

/** The entry's HUD-hidden flag changed (by the row or by the back end's event). */
export function applyHudHidden(id, hidden) {
  const entry = entryById(id);
  if (!entry) return;
  entry.hudHidden = hidden;
  for (const row of document.querySelectorAll('#mod-list .mod-row')) {
    if (row.dataset.id === id) drawEye(row, entry);
  }
}

async function updateOne(id) {
  if (state.busy) return;
  const entry = entryById(id);
  if (!entry) return;
  if (!hasCatalogId(entry)) {
    status('This plugin is not in the catalog.', 'error');
    return;
  }
  const name = displayName(entry);
  const ok = await confirm(`Update "${name}" from the catalog? Enabled plugins will be reinstalled.`, {
    title: 'Update plugin',
    kind: 'info',
  });
  if (!ok) return;
  await runBusy(
    `Updating ${name}…`,
    async () => {
      await invoke('update_catalog_mod', { id: entry.id });
      await reloadLibrary();
      status(`Updated ${name}.`, 'ok');
    },
    { pluginId: id },
  );
}

async function openSettings(id) {
  const entry = entryById(id);
  if (!entry) return;
  if (!isEnabled(entry)) {
    status('Enable the plugin first, then open Settings.', 'error');
    return;
  }
  const name = displayName(entry);
  let lastError;
  for (let attempt = 0; attempt < 2; attempt++) {
    if (attempt > 0) await sleep(400);
    try {
      await invoke('open_plugin_settings', { id });
      setHudsUnlocked(true);
      status(`Opened overlay options for ${name}.`, 'ok');
      return;
    } catch (error) {
      lastError = failureText(error);
    }
  }
  try {
    const files = await invoke('list_mod_config_files', { id });
    if (Array.isArray(files) && files.length > 0) {
      await openConfigDialog(entry);
      return;
    }
  } catch {
    // fall through to the settings window's own error
  }
  status(lastError, 'error');
}

async function removeOne(id) {
  if (state.busy) return;
  const entry = entryById(id);
  if (!entry) return;
  const name = displayName(entry);
  const message =
    `Delete "${name}" from your computer?` +
    (isEnabled(entry) ? ' It is currently enabled, so it will be disabled first.' : '') +
    '\n\nThis permanently removes the zip from your library. To use it again later, you will have to re-import the zip or place it back in the library folder.';
  const ok = await confirm(message, {
    title: 'Delete plugin',
    kind: 'warning',
    okLabel: 'Delete permanently',
    cancelLabel: 'Cancel',
  });
  if (!ok) return;
  await runBusy(
    `Removing ${name}…`,
    async () => {
      await invoke('remove_mod', { id });
      state.selected.delete(id);
      await reloadLibrary();
      status(`${name} deleted from your library.`, 'ok');
    },
    { kind: 'remove', pluginId: id },
  );
}

// ---- Bulk actions -------------------------------------------------------

function selectedEntries(filter) {
  return state.mods.filter((entry) => state.selected.has(entry.id) && filter(entry));
}

async function runBulk(entries, { busyText, progressText, command, one, many, afterEach }) {
  const n = entries.length;
  await runBusy(busyText, async (progress) => {
    for (let i = 0; i < n; i++) {
      const entry = entries[i];
      progress(progressText(displayName(entry), i + 1, n), entry.id);
      await invoke(command, { id: entry.id });
      if (afterEach) afterEach(entry);
    }
    await reloadLibrary();
    status(n === 1 ? one(displayName(entries[0])) : many(n), 'ok');
  });
}

async function bulkEnable() {
  if (state.busy) return;
  const entries = selectedEntries((entry) => !isEnabled(entry));
  if (entries.length === 0) {
    status('All selected plugins are already enabled.', 'error');
    return;
  }
  await runBulk(entries, {
    busyText: 'Enabling plugins…',
    progressText: (name, i, n) => `Enabling ${name} (${i}/${n})…`,
    command: 'install_mod',
    one: (name) => `${name} enabled.`,
    many: (n) => `Enabled ${n} plugins.`,
  });
}

async function bulkDisable() {
  if (state.busy) return;
  const entries = selectedEntries(isEnabled);
  if (entries.length === 0) {
    status('None of the selected plugins are enabled.', 'error');
    return;
  }
  await runBulk(entries, {
    busyText: 'Disabling plugins…',
    progressText: (name, i, n) => `Disabling ${name} (${i}/${n})…`,
    command: 'uninstall_mod',
    one: (name) => `${name} disabled.`,
    many: (n) => `Disabled ${n} plugins.`,
  });
}

async function bulkDelete() {
  if (state.busy) return;
  const entries = selectedEntries(() => true);
  const n = entries.length;
  if (n === 0) return;
  const k = entries.filter(isEnabled).length;
  const suffix = k > 0 ? ` ${k} enabled ${plural(k, 'plugin', 'plugins')} will be disabled first.` : '';
  const everything = n === state.mods.length && n > 1;
  const message = everything
    ? `Delete ALL ${n} plugins from your computer?${suffix}\n\nThis permanently removes every zip in your library. You will have to re-import them or place the zips back in the library folder to use them again.`
    : `Delete ${n} selected ${plural(n, 'plugin', 'plugins')} from your computer?${suffix}\n\nThis permanently removes the zip files from your library. To use them again later, you will have to re-import them or place the zips back in the library folder.`;
  const ok = await confirm(message, {
    title: everything ? 'Delete all plugins' : 'Delete selected plugins',
    kind: 'warning',
    okLabel: everything ? 'Delete all permanently' : 'Delete permanently',
    cancelLabel: 'Cancel',
  });
  if (!ok) return;
  await runBulk(entries, {
    busyText: 'Deleting plugins…',
    progressText: (name, i, total) => `Deleting ${name} (${i}/${total})…`,
    command: 'remove_mod',
    one: (name) => `${name} deleted from your library.`,
    many: (total) => `Deleted ${total} plugins from your library.`,
    afterEach: (entry) => state.selected.delete(entry.id),
  });
}

function toggleSelectAll() {
  const tick = byId('select-all').checked;
  for (const entry of shownEntries()) {
    if (tick) state.selected.add(entry.id);
    else state.selected.delete(entry.id);
  }
  drawLibrary();
}

export function wirePluginsTab() {
  byId('mod-search').addEventListener('input', drawLibrary);
  byId('select-all').addEventListener('change', toggleSelectAll);
  byId('btn-unlock-huds').addEventListener('click', toggleUnlock);
  byId('btn-hide-huds').addEventListener('click', toggleHidden);
  byId('btn-reset-huds').addEventListener('click', resetPositions);
  byId('btn-reload-plugins').addEventListener('click', reloadPlugins);
  byId('btn-import').addEventListener('click', importZips);
  byId('btn-browse-catalog').addEventListener('click', openWebsite);
  byId('btn-check-updates').addEventListener('click', checkUpdates);
  byId('btn-update-all').addEventListener('click', updateAll);
  byId('btn-refresh').addEventListener('click', () => {
    if (!state.busy) refreshLibrary();
  });
  byId('btn-bulk-enable').addEventListener('click', bulkEnable);
  byId('btn-bulk-disable').addEventListener('click', bulkDisable);
  byId('btn-bulk-delete').addEventListener('click', bulkDelete);
  drawHudButtons();
  drawHudTooltips();
}
