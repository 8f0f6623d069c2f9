// Plugins tab: the library table, HUD controls, catalog updates, row and bulk
// actions, and the plugin config editor.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, mod, expectText, expectStatus, expectHidden, expectAttr, expectProp, calls, asks,
  fake, until, rowSelector, screenshot, noPageErrors,
} from '../support/harness.js';

const meter = mod('damage-meter', {
  name: 'damage-meter', installed: true,
  installedPaths: ['/plugins/damage-meter/index.html', '/plugins/damage-meter/app.js', '/plugins/damage-meter/style.css'],
  catalogId: ' damage-meter ', catalogName: '  Damage Meter  ', catalogVersion: '1.2.0', catalogUpdateAvailable: true,
  sizeBytes: 250000,
});
const loot = mod('loot-log', { name: 'Loot Log', zipFile: 'LootLog-v3.zip', sizeBytes: 900 });
const party = mod('party-frames', {
  name: 'Party Frames', installed: true, installedPaths: ['/plugins/party-frames'],
  catalogId: 'party-frames', catalogName: '', catalogVersion: '2.0.0', sizeBytes: 3500000,
});
const LIBRARY = [meter, loot, party];

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

describe('library table', () => {
  it('draws names, sizes, files, catalog lines and row controls', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await expectText(page, '#count-plugins', '3 plugins');
    await expectText(page, '#count-enabled', '2 enabled');
    await expectText(page, rowSelector('damage-meter', '.name-button'), 'Damage Meter');
    await expectText(page, rowSelector('party-frames', '.name-button'), 'Party Frames');
    await expectText(page, rowSelector('damage-meter', '.size-cell'), '244.1 KB');
    await expectText(page, rowSelector('loot-log', '.size-cell'), '900 B');
    await expectText(page, rowSelector('party-frames', '.size-cell'), '3.3 MB');
    await expectText(page, rowSelector('damage-meter', '.files-line'),
      '/plugins/damage-meter/index.html, /plugins/damage-meter/app.js (+1 more)');
    await expectAttr(page, rowSelector('damage-meter', '.files-line'), 'title', meter.installedPaths.join('\n'));
    await expectText(page, rowSelector('loot-log', '.files-line'), 'LootLog-v3.zip');
    await expectText(page, rowSelector('damage-meter', '.catalog-line'), 'Catalog update available · v1.2.0');
    await expectText(page, rowSelector('party-frames', '.catalog-line'), 'Catalog · v2.0.0');
    await expectHidden(page, rowSelector('loot-log', '.catalog-line'), true);
    await expectHidden(page, rowSelector('damage-meter', '.badge-update'), false);
    await expectHidden(page, rowSelector('party-frames', '.badge-update'), true);
    await expectProp(page, rowSelector('loot-log', '.name-button'), 'disabled', true);
    await expectAttr(page, rowSelector('loot-log', '.name-button'), 'title', 'Loot Log');
    await expectAttr(page, rowSelector('loot-log', '.eye-button'), 'title', 'Enable the plugin first');
    await expectAttr(page, rowSelector('damage-meter', '.eye-button'), 'title', 'Hide this HUD');
    await expectAttr(page, rowSelector('damage-meter', '.enable-switch'), 'title', 'Disable plugin');
    await expectAttr(page, rowSelector('loot-log', '.enable-switch'), 'title', 'Enable plugin');
    await until(page, (sel) => document.querySelector(sel).classList.contains('is-placeholder'), rowSelector('loot-log', '.update-button'));
    await expectProp(page, rowSelector('loot-log', '.update-button'), 'tabIndex', -1);
    await expectHidden(page, '#btn-update-all', false);
    await expectText(page, '#btn-update-all', 'Update All');
    noPageErrors(page);
  });

  it('inserts outside texts as text, never as markup', async () => {
    const hostile = mod('x', {
      name: '<img src=x onerror="window.__pwned=1">', zipFile: '<b>zip</b>.zip', catalogId: 'x',
      catalogName: '<script>window.__pwned=2</script>', catalogVersion: '<i>1</i>',
    });
    const page = await suite.open({ mods: [hostile] });
    await expectText(page, rowSelector('x', '.name-button'), '<script>window.__pwned=2</script>');
    await expectText(page, rowSelector('x', '.catalog-line'), 'Catalog · v<i>1</i>');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#mod-list img[src="x"], #mod-list script, #mod-list b, #mod-list i').length), 0);
    await fake(page, () => window.__fake.emit('qz://plugin-error', { id: '<img src=x onerror="window.__pwned=3">', error: '<b>bad</b>' }));
    await expectText(page, '#status-message', 'Failed to open <img src=x onerror="window.__pwned=3">: <b>bad</b>');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it('shows the empty library with its folder', async () => {
    const page = await suite.open({ mods: [] });
    await expectText(page, '#mod-empty-title', 'No plugins in library yet');
    await expectText(page, '#mod-empty-text', 'Import a .zip, or drop one into your library folder and hit refresh.');
    await expectText(page, '#mod-empty-path', '/home/player/.config/LumenreachPluginManager/library');
    await expectText(page, '#count-plugins', '0 plugins');
  });

  it('searches display name, name, zip file and id', async () => {
    const page = await suite.open({ mods: LIBRARY });
    const shown = () => page.evaluate(() => [...document.querySelectorAll('#mod-list .mod-row')].map((r) => r.dataset.id));
    const cases = [['lootlog-v3', ['loot-log']], ['  DAMAGE ', ['damage-meter']], ['party-fr', ['party-frames']], ['', ['damage-meter', 'loot-log', 'party-frames']]];
    for (const [query, ids] of cases) {
      await page.fill('#mod-search', query);
      await until(page, (n) => document.querySelectorAll('#mod-list .mod-row').length === n, ids.length);
      assert.deepEqual(await shown(), ids);
    }
    await page.fill('#mod-search', 'nothing-like-this');
    await expectText(page, '#mod-empty-title', 'No matching plugins');
    await expectText(page, '#mod-empty-text', 'Try a different search term.');
    await expectText(page, '#mod-empty-path', '');
  });

  it('selects rows, selects all shown rows, and keeps hidden selections', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await expectHidden(page, '#bulk-bar', true);
    await page.click(rowSelector('loot-log', '.row-select'));
    await expectText(page, '#bulk-count', '1 selected');
    await expectProp(page, '#select-all', 'indeterminate', true);
    await page.click('#select-all');
    await expectText(page, '#bulk-count', '3 selected');
    await expectProp(page, '#select-all', 'checked', true);
    await page.fill('#mod-search', 'loot');
    await expectProp(page, '#select-all', 'checked', true);
    await page.click('#select-all');
    await expectText(page, '#bulk-count', '2 selected');
    await page.fill('#mod-search', '');
    await expectProp(page, '#select-all', 'indeterminate', true);
    await until(page, (sel) => document.querySelector(sel).classList.contains('is-selected'), rowSelector('damage-meter'));
  });
});

describe('selection bar', () => {
  const rowTops = (page) => page.evaluate(() =>
    [...document.querySelectorAll('#mod-list .mod-row')].map((row) => Math.round(row.getBoundingClientRect().top)));

  for (const [what, mods] of [
    ['a short library', LIBRARY],
    ['a library taller than the window', Array.from({ length: 14 }, (_, i) => mod(`plugin-${String(i).padStart(2, '0')}`))],
  ]) {
    it(`showing and hiding it moves no row (${what})`, async () => {
      const page = await suite.open({ mods });
      await until(page, (n) => document.querySelectorAll('#mod-list .mod-row').length === n, mods.length);
      const before = await rowTops(page);
      const first = rowSelector(mods[0].id, '.row-select');
      const second = rowSelector(mods[1].id, '.row-select');
      const box = await page.locator(second).boundingBox();
      await page.click(first);
      await expectHidden(page, '#bulk-bar', false);
      assert.deepEqual(await rowTops(page), before);
      // Where the second row's box was before the bar showed, a click still ticks it.
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await expectText(page, '#bulk-count', '2 selected');
      assert.equal(await page.evaluate((sel) => document.querySelector(sel).checked, second), true);
      await page.click(first);
      await page.click(second);
      await expectHidden(page, '#bulk-bar', true);
      assert.deepEqual(await rowTops(page), before);
    });
  }

  it('stays in view at the bottom of a long table', async () => {
    const mods = Array.from({ length: 14 }, (_, i) => mod(`plugin-${String(i).padStart(2, '0')}`));
    const page = await suite.open({ mods });
    await page.click(rowSelector('plugin-00', '.row-select'));
    await expectHidden(page, '#bulk-bar', false);
    const [bar, panel] = await page.evaluate(() => [
      document.getElementById('bulk-bar').getBoundingClientRect().bottom,
      document.getElementById('panel-plugins').getBoundingClientRect().bottom,
    ]);
    assert.ok(bar <= panel + 0.5, `bar bottom ${bar} within the panel (${panel})`);
    await page.click('#btn-bulk-enable');
    await expectStatus(page, 'plugin-00 enabled.', 'ok');
  });
});

describe('HUD controls', () => {
  it('unlock, lock, hide, reset and reload', async () => {
    const page = await suite.open({ mods: LIBRARY, resetMoved: 2 });
    await expectAttr(page, '#btn-unlock-huds', 'title', 'F2 — unlock/lock HUD drag');
    await expectAttr(page, '#btn-hide-huds', 'title', 'Ctrl+H — hide or show all overlay HUDs');
    await expectAttr(page, '#btn-reset-huds', 'title', 'F3 — move HUDs onto this display');
    await expectAttr(page, '#btn-reload-plugins', 'title', 'F4 — disable and re-enable installed plugins');
    await page.click('#btn-unlock-huds');
    await expectStatus(page, 'HUDs unlocked — scale, drag the move bar, or open Settings on a plugin row.', 'ok');
    await expectText(page, '#btn-unlock-huds', 'Lock HUDs');
    await page.click('#btn-unlock-huds');
    await expectStatus(page, 'HUDs locked — click-through on. Press F2 or Unlock HUDs. Ctrl+H hides all HUDs. F3 resets positions. F4 reloads plugins.', 'ok');
    assert.deepEqual(await calls(page, 'set_all_plugin_click_through'), [{ ignore: false }, { ignore: true }]);
    await page.click('#btn-hide-huds');
    await expectStatus(page, 'HUDs hidden — Ctrl+H to show.', 'ok');
    await expectText(page, '#btn-hide-huds', 'Show HUDs');
    await page.click('#btn-reset-huds');
    await expectStatus(page, 'Reset 2 HUD positions onto this display. Drag to place, then Lock HUDs.', 'ok');
    await expectText(page, '#btn-unlock-huds', 'Lock HUDs');
    await expectText(page, '#btn-hide-huds', 'Hide HUDs');
    await page.click('#btn-reload-plugins');
    await until(page, () => window.__fake.callsOf('reload_enabled_plugins').length === 1);
    await expectStatus(page, 'Reset 2 HUD positions onto this display. Drag to place, then Lock HUDs.');
  });

  it('while all HUDs are hidden, no eye offers to hide its HUD as if it showed', async () => {
    const page = await suite.open({ mods: LIBRARY });
    const eye = rowSelector('party-frames', '.eye-button');
    await expectAttr(page, eye, 'title', 'Hide this HUD');
    await page.click('#btn-hide-huds');
    await expectText(page, '#btn-hide-huds', 'Show HUDs');
    await expectAttr(page, eye, 'title', 'Hidden with all HUDs (Ctrl+H shows them). Click to keep this HUD hidden.');
    await expectAttr(page, rowSelector('loot-log', '.eye-button'), 'title', 'Enable the plugin first');
    await page.click(eye);
    await expectStatus(page, 'Hid Party Frames. Click the eye to show it again.', 'ok');
    await expectAttr(page, eye, 'title', 'Show this HUD');
    await page.click(eye);
    await expectAttr(page, eye, 'title', 'Hidden with all HUDs (Ctrl+H shows them). Click to keep this HUD hidden.');
    await page.click('#btn-hide-huds');
    await expectText(page, '#btn-hide-huds', 'Hide HUDs');
    await expectAttr(page, eye, 'title', 'Hide this HUD');
    // The hotkey's toggle is followed the same way.
    await fake(page, () => window.__fake.emit('qz://hotkey', { key: 'toggle-overlays', hidden: true }));
    await expectAttr(page, eye, 'title', 'Hidden with all HUDs (Ctrl+H shows them). Click to keep this HUD hidden.');
  });

  it('a failing unlock flips the flag back', async () => {
    const page = await suite.open({ mods: LIBRARY, missing: ['set_all_plugin_click_through'] });
    await page.click('#btn-unlock-huds');
    await expectStatus(page, 'Command set_all_plugin_click_through not found', 'error');
    await expectText(page, '#btn-unlock-huds', 'Unlock HUDs');
    await page.click('#btn-unlock-huds');
    assert.deepEqual(await calls(page, 'set_all_plugin_click_through'), [{ ignore: false }, { ignore: false }]);
  });
});

describe('library actions', () => {
  it('imports the chosen zips, stopping at a failing file', async () => {
    const page = await suite.open({
      mods: [], dialogOpen: [['/downloads/Hud-One.zip', '/downloads/hud-two.zip'], ['/downloads/ok.zip', '/downloads/notes.txt', '/downloads/z.zip'], null],
    });
    await page.click('#btn-import');
    await expectStatus(page, 'Imported 2 plugins into the library.', 'ok');
    const [options] = await page.evaluate(() => window.__fake.opens);
    assert.deepEqual(options, { directory: false, multiple: true, title: 'Import plugin zip files', filters: [{ name: 'Plugin zip', extensions: ['zip'] }] });
    await page.click('#btn-import');
    await expectStatus(page, 'Not a zip file: notes.txt', 'error');
    assert.deepEqual((await calls(page, 'import_mod')).map((a) => a.path), ['/downloads/Hud-One.zip', '/downloads/hud-two.zip', '/downloads/ok.zip', '/downloads/notes.txt']);
    assert.equal(await fake(page, () => window.__fake.state.mods.length), 3);
    await page.click('#btn-import');
    await until(page, () => window.__fake.opens.length === 3);
    assert.equal((await calls(page, 'import_mod')).length, 4);
  });

  it('checks the catalog beside a busy action and reports its message', async () => {
    const page = await suite.open({ mods: LIBRARY, gate: ['check_catalog_updates'] });
    await page.click('#btn-check-updates');
    await expectStatus(page, 'Checking catalog…', 'info');
    await expectProp(page, '#btn-check-updates', 'disabled', true);
    await page.click('#btn-check-updates', { force: true });
    await fake(page, () => window.__fake.release('check_catalog_updates'));
    await expectStatus(page, '1 catalog update(s) available.', 'error');
    await expectProp(page, '#btn-check-updates', 'disabled', false);
    assert.equal((await calls(page, 'check_catalog_updates')).length, 1);
    await fake(page, () => { window.__fake.state.mods[0].catalogUpdateAvailable = false; });
    await page.click('#btn-check-updates');
    await expectStatus(page, 'No catalog updates. 0 mod(s) listed.', 'ok');
    await expectHidden(page, '#btn-update-all', true);
    await fake(page, () => { window.__fake.fail.check_catalog_updates = 'Catalog request failed: timed out'; });
    await page.click('#btn-check-updates');
    await expectStatus(page, 'Catalog request failed: timed out', 'error');
  });

  it('a check that fails while the library refreshes still says so when the refresh is done', async () => {
    const page = await suite.open({ mods: LIBRARY, gate: ['check_catalog_updates'] });
    await fake(page, () => { window.__fake.fail.check_catalog_updates = 'Catalog request failed: timed out'; });
    await page.click('#btn-check-updates');
    await expectStatus(page, 'Checking catalog…', 'info');
    await fake(page, () => window.__fake.hold('list_mods'));
    await page.click('#btn-refresh');
    await expectStatus(page, 'Refreshing library…', 'info');
    await fake(page, () => window.__fake.release('check_catalog_updates'));
    await until(page, () => window.__fake.callsOf('check_catalog_updates').length === 1);
    await fake(page, () => window.__fake.release('list_mods'));
    // Both have ended: the refresh's busy look is gone, the check's button is back.
    await until(page, () => !document.body.classList.contains('is-busy')
      && !document.getElementById('btn-check-updates').disabled);
    await expectStatus(page, 'Catalog request failed: timed out', 'error');
  });

  it('updates all catalog plugins with progress', async () => {
    const two = [meter, { ...party, catalogUpdateAvailable: true }, loot];
    const page = await suite.open({ mods: two, gate: ['update_catalog_mod'] });
    await expectText(page, '#btn-update-all', 'Update All (2)');
    await page.click('#btn-update-all');
    await expectStatus(page, 'Updating Damage Meter (1/2)…', 'info');
    const [question] = await asks(page);
    assert.equal(question.text, 'Update 2 plugins from the catalog? Enabled plugins will be reinstalled.');
    assert.equal(question.options.title, 'Update all plugins');
    await fake(page, () => { window.__fake.release('update_catalog_mod'); window.__fake.hold('update_catalog_mod'); });
    await expectStatus(page, 'Updating Party Frames (2/2)…', 'info');
    await until(page, (sel) => document.querySelector(sel).classList.contains('is-loading'), rowSelector('party-frames'));
    await fake(page, () => window.__fake.release('update_catalog_mod'));
    await expectStatus(page, 'Updated 2 plugins.', 'ok');
    await expectHidden(page, '#btn-update-all', true);
  });

  it('updates one row after confirmation and refreshes', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await page.click(rowSelector('damage-meter', '.update-button'));
    await expectStatus(page, 'Updated Damage Meter.', 'ok');
    const [question] = await asks(page);
    assert.equal(question.text, 'Update "Damage Meter" from the catalog? Enabled plugins will be reinstalled.');
    assert.deepEqual(question.options, { title: 'Update plugin', kind: 'info', okLabel: 'Yes', cancelLabel: 'No' });
    assert.deepEqual(await calls(page, 'update_catalog_mod'), [{ id: 'damage-meter' }]);
    await page.keyboard.press('F5');
    await expectStatus(page, 'Library refreshed · 3 plugins found.', 'ok');
    await page.click(rowSelector('party-frames', '.name-button'));
    await until(page, () => window.__fake.callsOf('open_catalog_mod_page').length === 1);
    await page.click('#btn-browse-catalog');
    await until(page, () => window.__fake.callsOf('open_catalog_website').length === 1);
  });

  it('opens the catalog page by the trimmed catalog id and shows failures', async () => {
    const page = await suite.open({ mods: LIBRARY, fail: { open_catalog_website: 'No browser found.' } });
    await page.click(rowSelector('damage-meter', '.name-button'));
    await until(page, () => window.__fake.callsOf('open_catalog_mod_page').length === 1);
    assert.deepEqual(await calls(page, 'open_catalog_mod_page'), [{ id: 'damage-meter' }]);
    await page.click('#btn-browse-catalog');
    await expectStatus(page, 'No browser found.', 'error');
  });
});

describe('row actions', () => {
  it('enables and disables with the switch', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await page.click(rowSelector('loot-log', '.switch'));
    await expectStatus(page, 'Loot Log enabled.', 'ok');
    await expectProp(page, rowSelector('loot-log', '.enable-switch'), 'checked', true);
    await page.click(rowSelector('loot-log', '.switch'));
    await expectStatus(page, 'Loot Log disabled. Zip kept in library.', 'ok');
    assert.deepEqual(await calls(page, 'install_mod'), [{ id: 'loot-log' }]);
    assert.deepEqual(await calls(page, 'uninstall_mod'), [{ id: 'loot-log' }]);
  });

  it('returns the switch when the action fails or another one runs', async () => {
    const page = await suite.open({ mods: LIBRARY, fail: { install_mod: 'manifest.json is missing' }, gate: ['uninstall_mod'] });
    await page.click(rowSelector('loot-log', '.switch'));
    await expectStatus(page, 'manifest.json is missing', 'error');
    await expectProp(page, rowSelector('loot-log', '.enable-switch'), 'checked', false);
    await page.click(rowSelector('party-frames', '.switch'));
    await expectStatus(page, 'Disabling Party Frames…', 'info');
    await page.evaluate((sel) => document.querySelector(sel).click(), rowSelector('loot-log', '.enable-switch'));
    await expectProp(page, rowSelector('loot-log', '.enable-switch'), 'checked', false);
    await fake(page, () => window.__fake.release('uninstall_mod'));
    await expectStatus(page, 'Party Frames disabled. Zip kept in library.', 'ok');
    assert.equal((await calls(page, 'install_mod')).length, 1);
  });

  it('hides and shows one HUD with the eye', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await page.click(rowSelector('loot-log', '.eye-button'), { force: true });
    await expectStatus(page, 'Enable the plugin first, then hide or show its HUD.', 'error');
    await page.click(rowSelector('damage-meter', '.eye-button'));
    await expectStatus(page, 'Hid Damage Meter. Click the eye to show it again.', 'ok');
    await until(page, (sel) => document.querySelector(sel).classList.contains('is-hud-hidden'), rowSelector('damage-meter'));
    await expectAttr(page, rowSelector('damage-meter', '.eye-button'), 'title', 'Show this HUD');
    await page.click(rowSelector('damage-meter', '.eye-button'));
    await expectStatus(page, 'Showing Damage Meter.', 'ok');
    assert.deepEqual(await calls(page, 'set_plugin_hud_hidden'), [{ id: 'damage-meter', hidden: true }, { id: 'damage-meter', hidden: false }]);
  });

  it('opens overlay options, retrying once after 400 ms', async () => {
    const page = await suite.open({ mods: LIBRARY, failOnce: { open_plugin_settings: ['window not ready'] } });
    await page.click(rowSelector('loot-log', '.settings-button'));
    await expectStatus(page, 'Enable the plugin first, then open Settings.', 'error');
    await page.click(rowSelector('damage-meter', '.settings-button'));
    await expectStatus(page, 'Opened overlay options for Damage Meter.', 'ok');
    await expectText(page, '#btn-unlock-huds', 'Lock HUDs');
    assert.equal((await calls(page, 'open_plugin_settings')).length, 2);
  });

  it('falls back to the config dialog, or shows the second error', async () => {
    const page = await suite.open({
      mods: LIBRARY,
      fail: { open_plugin_settings: 'Plugin window is not open' },
      configFiles: { 'damage-meter': [{ name: 'damage-meter.cfg', sizeBytes: 12 }] },
      configContents: { 'damage-meter.cfg': 'scale=1\n' },
    });
    await page.click(rowSelector('party-frames', '.settings-button'));
    await expectStatus(page, 'Plugin window is not open', 'error');
    await page.click(rowSelector('damage-meter', '.settings-button'));
    await expectHidden(page, '#mod-settings-dialog', false);
    await expectText(page, '#mod-settings-name', 'Damage Meter');
    await expectProp(page, '#config-editor', 'value', 'scale=1\n');
  });

  it('removes after the warning question', async () => {
    const page = await suite.open({ mods: LIBRARY, ask: [false] });
    await page.click(rowSelector('damage-meter', '.remove-button'));
    await until(page, () => window.__fake.asks.length === 1);
    assert.equal((await calls(page, 'remove_mod')).length, 0);
    await page.click(rowSelector('damage-meter', '.remove-button'));
    await expectStatus(page, 'Damage Meter deleted from your library.', 'ok');
    const [first] = await asks(page);
    assert.equal(first.text,
      'Delete "Damage Meter" from your computer? It is currently enabled, so it will be disabled first.\n\n' +
      'This permanently removes the zip from your library. To use it again later, you will have to re-import the zip or place it back in the library folder.');
    assert.deepEqual(first.options, { title: 'Delete plugin', kind: 'warning', okLabel: 'Delete permanently', cancelLabel: 'Cancel' });
    await page.click(rowSelector('loot-log', '.remove-button'));
    await expectStatus(page, 'Loot Log deleted from your library.', 'ok');
    const third = (await asks(page))[2];
    assert.ok(third.text.startsWith('Delete "Loot Log" from your computer?\n\n'));
  });
});

describe('a plugin that failed to open', () => {
  const failure = 'Invalid manifest.json: expected value at line 1 column 1';
  const badjson = mod('badjson', {
    name: 'Badjson', installed: true, installedPaths: ['badjson/index.html', 'badjson/manifest.json'], openError: failure,
  });

  it('is shown and counted as not running, with its error, until it is enabled again', async () => {
    const page = await suite.open({ mods: [badjson, party] });
    await expectText(page, '#count-enabled', '1 enabled');
    await expectProp(page, rowSelector('badjson', '.enable-switch'), 'checked', false);
    await expectAttr(page, rowSelector('badjson', '.enable-switch'), 'title', 'Enable plugin');
    await expectText(page, rowSelector('badjson', '.open-error-line'), `Not running: ${failure}`);
    await expectHidden(page, rowSelector('party-frames', '.open-error-line'), true);
    await expectAttr(page, rowSelector('badjson', '.eye-button'), 'title', 'Enable the plugin first');
    await page.click(rowSelector('badjson', '.settings-button'));
    await expectStatus(page, 'Enable the plugin first, then open Settings.', 'error');

    await page.click(rowSelector('badjson', '.switch'));
    await expectStatus(page, 'Badjson enabled.', 'ok');
    assert.deepEqual(await calls(page, 'install_mod'), [{ id: 'badjson' }]);
    await expectProp(page, rowSelector('badjson', '.enable-switch'), 'checked', true);
    await expectHidden(page, rowSelector('badjson', '.open-error-line'), true);
    await expectText(page, '#count-enabled', '2 enabled');
    noPageErrors(page);
  });

  it('turns its row off when the back end reports the failed open', async () => {
    const page = await suite.open({ mods: [mod('badjson', { name: 'Badjson' }), party] });
    await page.click(rowSelector('badjson', '.switch'));
    await expectStatus(page, 'Badjson enabled.', 'ok');
    // What the back end does about 120 ms later: the record notes the
    // failure, then every page hears of it.
    await fake(page, (error) => {
      window.__fake.state.mods.find((entry) => entry.id === 'badjson').openError = error;
      window.__fake.emit('qz://plugin-error', { id: 'badjson', error });
    }, failure);
    await expectStatus(page, `Failed to open badjson: ${failure}`, 'error');
    await expectProp(page, rowSelector('badjson', '.enable-switch'), 'checked', false);
    await expectText(page, rowSelector('badjson', '.open-error-line'), `Not running: ${failure}`);
    await expectText(page, '#count-enabled', '1 enabled');
  });

  it('is left out of bulk disable and taken by bulk enable', async () => {
    const page = await suite.open({ mods: [badjson, party] });
    await page.click(rowSelector('badjson', '.row-select'));
    await page.click('#btn-bulk-disable');
    await expectStatus(page, 'None of the selected plugins are enabled.', 'error');
    await page.click('#btn-bulk-enable');
    await expectStatus(page, 'Badjson enabled.', 'ok');
    assert.deepEqual(await calls(page, 'install_mod'), [{ id: 'badjson' }]);
  });
});

describe('bulk actions', () => {
  it('enables and disables the selected plugins', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await page.click(rowSelector('damage-meter', '.row-select'));
    await page.click('#btn-bulk-enable');
    await expectStatus(page, 'All selected plugins are already enabled.', 'error');
    await page.click(rowSelector('loot-log', '.row-select'));
    await page.click('#btn-bulk-enable');
    await expectStatus(page, 'Loot Log enabled.', 'ok');
    await page.click('#btn-bulk-disable');
    await expectStatus(page, 'Disabled 2 plugins.', 'ok');
    await page.click('#btn-bulk-disable');
    await expectStatus(page, 'None of the selected plugins are enabled.', 'error');
    await page.click('#btn-bulk-enable');
    await expectStatus(page, 'Enabled 2 plugins.', 'ok');
    assert.deepEqual((await calls(page, 'uninstall_mod')).map((a) => a.id), ['damage-meter', 'loot-log']);
  });

  it('a failure ends the bulk action and keeps what was done', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await fake(page, () => {
      const real = window.__LRPM__.invoke;
      window.__LRPM__.invoke = (command, args) =>
        command === 'install_mod' && args.id === 'party-frames' ? Promise.reject('Disk full') : real(command, args);
    });
    await fake(page, () => { window.__fake.state.mods[2].installed = false; });
    await page.click('#btn-refresh');
    await expectStatus(page, 'Library refreshed · 3 plugins found.', 'ok');
    await page.click('#select-all');
    await page.click('#btn-bulk-enable');
    await expectStatus(page, 'Disk full', 'error');
    assert.equal(await fake(page, () => window.__fake.state.mods[1].installed), true);
  });

  it('asks the "Delete ALL" question when the whole library is selected', async () => {
    const page = await suite.open({ mods: [meter, loot] });
    await page.click('#select-all');
    await page.click('#btn-bulk-delete');
    await expectStatus(page, 'Deleted 2 plugins from your library.', 'ok');
    const [question] = await asks(page);
    assert.equal(question.text,
      'Delete ALL 2 plugins from your computer? 1 enabled plugin will be disabled first.\n\n' +
      'This permanently removes every zip in your library. You will have to re-import them or place the zips back in the library folder to use them again.');
    assert.deepEqual(question.options, { title: 'Delete all plugins', kind: 'warning', okLabel: 'Delete all permanently', cancelLabel: 'Cancel' });
    await expectHidden(page, '#bulk-bar', true);
    await expectText(page, '#mod-empty-title', 'No plugins in library yet');
  });

  it('asks the "selected" question for a one-plugin library and for part of one', async () => {
    const page = await suite.open({ mods: [meter] });
    await page.click('#select-all');
    await page.click('#btn-bulk-delete');
    await expectStatus(page, 'Damage Meter deleted from your library.', 'ok');
    const [one] = await asks(page);
    assert.equal(one.text,
      'Delete 1 selected plugin from your computer? 1 enabled plugin will be disabled first.\n\n' +
      'This permanently removes the zip files from your library. To use them again later, you will have to re-import them or place the zips back in the library folder.');
    assert.deepEqual(one.options, { title: 'Delete selected plugins', kind: 'warning', okLabel: 'Delete permanently', cancelLabel: 'Cancel' });

    const other = await suite.open({ mods: LIBRARY });
    await other.click(rowSelector('damage-meter', '.row-select'));
    await other.click(rowSelector('party-frames', '.row-select'));
    await other.click('#btn-bulk-delete');
    await expectStatus(other, 'Deleted 2 plugins from your library.', 'ok');
    const [two] = await asks(other);
    assert.ok(two.text.startsWith('Delete 2 selected plugins from your computer? 2 enabled plugins will be disabled first.\n\n'));
  });
});

describe('plugin config editor', () => {
  const config = {
    mods: LIBRARY,
    fail: { open_plugin_settings: 'no window' },
    configFiles: { 'damage-meter': [{ name: 'meter.cfg', sizeBytes: 20 }, { name: 'colors.cfg', sizeBytes: 5 }] },
    configContents: { 'meter.cfg': 'a=1\r\nb=2\rc=3\r\n', 'colors.cfg': 'red' },
  };

  async function openEditor(page) {
    await page.click(rowSelector('damage-meter', '.settings-button'));
    await expectHidden(page, '#mod-settings-dialog', false);
    await expectText(page, '#config-editor-label', 'meter.cfg');
  }

  it('shows CR LF files with LF, saves only real edits, with LF', async () => {
    const page = await suite.open(config);
    await openEditor(page);
    await expectProp(page, '#config-editor', 'value', 'a=1\nb=2\nc=3\n');
    await expectProp(page, '#btn-config-save', 'disabled', true);
    await page.keyboard.press('Control+s');
    assert.deepEqual(await calls(page, 'write_config_file'), []);
    await page.focus('#config-editor');
    await page.keyboard.press('End');
    await page.keyboard.type('4');
    await expectText(page, '#config-editor-label', 'meter.cfg (unsaved)');
    await expectProp(page, '#btn-config-save', 'disabled', false);
    await screenshot(page, 'config-editor');
    await page.keyboard.press('Control+s');
    await expectStatus(page, 'Saved meter.cfg.', 'ok');
    const [write] = await calls(page, 'write_config_file');
    assert.equal(write.name, 'meter.cfg');
    assert.ok(!write.contents.includes('\r'));
    await expectText(page, '#config-editor-label', 'meter.cfg');
    await expectProp(page, '#btn-config-save', 'disabled', true);
  });

  it('asks before dropping unsaved changes and keeps a failed save unsaved', async () => {
    const page = await suite.open({ ...config, ask: [false, true, false, true] });
    await openEditor(page);
    await page.fill('#config-editor', 'changed');
    await page.click('.config-file:nth-child(2)');
    await until(page, () => window.__fake.asks.length === 1);
    await expectText(page, '#config-editor-label', 'meter.cfg (unsaved)');
    await page.click('.config-file:nth-child(2)');
    await expectText(page, '#config-editor-label', 'colors.cfg');
    const [first] = await asks(page);
    assert.equal(first.text, 'Discard unsaved changes to meter.cfg?');
    assert.equal(first.options.title, 'Unsaved config changes');
    assert.equal(first.options.kind, 'warning');

    await fake(page, () => { window.__fake.fail.write_config_file = 'Access denied'; });
    await page.fill('#config-editor', 'blue');
    await page.click('#btn-config-save');
    await expectStatus(page, 'Access denied', 'error');
    await expectText(page, '#config-editor-label', 'colors.cfg (unsaved)');

    await page.keyboard.press('Escape');
    await until(page, () => window.__fake.asks.length === 3);
    assert.equal((await asks(page))[2].text, 'Discard unsaved config changes?');
    await expectHidden(page, '#mod-settings-dialog', false);
    await page.keyboard.press('Escape');
    await expectHidden(page, '#mod-settings-dialog', true);
    await expectProp(page, '#config-editor', 'disabled', true);
    await expectProp(page, '#config-editor', 'value', '');
  });

  it('closes on the backdrop, opens the config folder, and shows the empty hint', async () => {
    const page = await suite.open({ ...config, configFiles: { 'damage-meter': [] } });
    await page.click(rowSelector('damage-meter', '.settings-button'));
    await expectStatus(page, 'no window', 'error');
    await page.evaluate(async () => {
      const module = await import('/js/config-editor.js');
      const entry = window.__fake.state.mods[0];
      await module.openConfigDialog(entry);
    });
    await expectHidden(page, '#config-empty', false);
    await expectText(page, '#config-editor-label', 'Select a config file');
    await page.click('#btn-config-open-folder');
    await until(page, () => window.__fake.callsOf('open_path').length === 1);
    assert.deepEqual(await calls(page, 'open_path'), [{ path: '/home/player/.config/LumenreachPluginManager/config' }]);
    await page.mouse.click(5, 260);
    await expectHidden(page, '#mod-settings-dialog', true);
  });
});
