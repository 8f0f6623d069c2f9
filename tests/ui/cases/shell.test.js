// The page frame: start-up, tabs, title bar, game watch, Play, update banner,
// deep links, back-end events, page-wide keys and the busy runner.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, mod, expectText, expectStatus, expectHidden, expectAttr, expectProp, calls, asks, emit,
  fake, until, domClick, rowSelector, screenshot, noPageErrors, waitStarted, holdClock,
} from '../support/harness.js';

const LIBRARY = [
  mod('damage-meter', {
    name: 'Damage Meter', installed: true, installedPaths: ['/plugins/damage-meter'],
    catalogId: 'damage-meter', catalogName: 'Damage Meter', catalogVersion: '1.2.0', sizeBytes: 250000,
  }),
  mod('loot-log', { name: 'Loot Log', sizeBytes: 900 }),
];

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

describe('start-up', () => {
  it('loads settings, library, version and ends on the ready line', async () => {
    const page = await suite.open({ mods: LIBRARY, version: '2.0.1' });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.', 'info');
    await expectText(page, '#count-plugins', '2 plugins');
    await expectText(page, '#count-enabled', '1 enabled');
    await expectText(page, '#app-about-version', 'Version 2.0.1');
    await expectProp(page, '#game-path', 'value', '/games/Lumenreach');
    await expectHidden(page, '#setup-wizard', true);
    await expectHidden(page, '#announcement-dialog', true);
    await screenshot(page, 'tab-plugins');
    noPageErrors(page);
  });

  it('counts one plugin in the singular and falls back to the build version', async () => {
    const page = await suite.open({ mods: [LIBRARY[1]], failVersion: true });
    await expectText(page, '#count-plugins', '1 plugin');
    await expectText(page, '#count-enabled', '0 enabled');
    await expectText(page, '#app-about-version', 'Version 1.1.9');
  });

  it('stops at a failing get_settings: error shown, no library, no polls', async () => {
    const failure = 'missing field `gamePath` at line 1 column 2';
    const page = await suite.open({ mods: LIBRARY, fail: { get_settings: failure } });
    await expectStatus(page, failure, 'error');
    assert.deepEqual(await calls(page, 'list_mods'), []);
    assert.deepEqual(await calls(page, 'is_game_running'), []);
    assert.deepEqual(await calls(page, 'get_npcap_status'), []);
    noPageErrors(page);
  });

  it('shows "Command X not found" when the library listing command is unknown', async () => {
    const page = await suite.open({ missing: ['list_mods'] });
    await expectStatus(page, 'Command list_mods not found', 'error');
    assert.deepEqual(await calls(page, 'is_game_running'), []);
  });

  it('keeps going when the game, update and deep-link services are missing', async () => {
    const page = await suite.open({
      mods: LIBRARY,
      missing: ['is_game_running', 'check_app_update', 'launch_game'],
      failDeepLinks: true,
    });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.', 'info');
    await expectHidden(page, '#app-update-banner', true);
    await page.click('#btn-play');
    await expectStatus(page, 'Command launch_game not found', 'error');
    await expectProp(page, '#btn-play', 'disabled', false);
    noPageErrors(page);
  });

  it('reports a running game at the end of start-up', async () => {
    const page = await suite.open({ mods: LIBRARY, gameRunning: true });
    await expectStatus(page, 'Lumenreach is running. Overlay plugins can still be enabled or disabled.', 'ok');
    await expectHidden(page, '#game-running-banner', false);
    await expectText(page, '#btn-play', 'Now Playing');
  });
});

describe('tabs', () => {
  const cases = [
    { stored: 'capture', panel: 'capture' },
    { stored: 'game', panel: 'settings' },
    { stored: 'settings', panel: 'settings' },
    { stored: 'bogus', panel: 'plugins' },
    { stored: null, panel: 'plugins' },
  ];
  for (const { stored, panel } of cases) {
    it(`stored tab ${stored} opens ${panel}`, async () => {
      const storage = stored === null ? {} : { 'qz-manager-tab': stored };
      const page = await suite.open({ mods: LIBRARY }, { storage });
      await expectAttr(page, `#tab-${panel}`, 'aria-selected', 'true');
      await expectHidden(page, `#panel-${panel}`, false);
    });
  }

  it('falls back to Plugins when storage throws', async () => {
    const page = await suite.open({ mods: LIBRARY }, { throwingStorage: true });
    await expectAttr(page, '#tab-plugins', 'aria-selected', 'true');
    await page.click('#tab-capture');
    await expectHidden(page, '#panel-capture', false);
    noPageErrors(page);
  });

  it('moves with the arrow keys (wrapping), Home and End, and remembers the tab', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await page.focus('#tab-plugins');
    const steps = [
      ['ArrowRight', 'capture'], ['ArrowDown', 'settings'], ['ArrowRight', 'plugins'],
      ['ArrowLeft', 'settings'], ['ArrowUp', 'capture'], ['Home', 'plugins'], ['End', 'settings'],
    ];
    for (const [key, tab] of steps) {
      await page.keyboard.press(key);
      await expectAttr(page, `#tab-${tab}`, 'aria-selected', 'true');
      await expectAttr(page, `#tab-${tab}`, 'tabindex', '0');
      assert.equal(await page.evaluate(() => document.activeElement.id), `tab-${tab}`);
    }
    assert.equal(await page.evaluate(() => localStorage.getItem('qz-manager-tab')), 'settings');
    await page.reload();
    await waitStarted(page);
    await expectAttr(page, '#tab-settings', 'aria-selected', 'true');
  });
});

describe('title bar', () => {
  it('window buttons minimise, toggle maximise and close', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await expectAttr(page, '#btn-win-maximize', 'title', 'Maximize');
    await page.click('#btn-win-maximize');
    await expectAttr(page, '#btn-win-maximize', 'title', 'Restore');
    await expectAttr(page, '#btn-win-maximize', 'aria-label', 'Restore');
    await page.dblclick('.brand-text h1');
    await expectAttr(page, '#btn-win-maximize', 'title', 'Maximize');
    await page.click('#btn-win-minimize');
    await page.click('#btn-win-close');
    const commands = await fake(page, () => window.__fake.calls.map((c) => c.command).filter((c) => c.startsWith('window.')));
    assert.deepEqual(
      commands.filter((c) => c !== 'window.startDragging'),
      ['window.toggleMaximize', 'window.toggleMaximize', 'window.minimize', 'window.close'],
    );
  });

  it('drags from the brand, pills and spacers but not from buttons', async () => {
    const page = await suite.open({ mods: LIBRARY });
    const drags = () => calls(page, 'window.startDragging');
    await page.mouse.move(...(await center(page, '.brand')));
    await page.mouse.down();
    await page.mouse.up();
    await until(page, () => window.__fake.callsOf('window.startDragging').length === 1);
    await page.mouse.move(...(await center(page, '#pill-plugins')));
    await page.mouse.down();
    await page.mouse.up();
    await until(page, () => window.__fake.callsOf('window.startDragging').length === 2);
    await page.click('#btn-play');
    await page.click('#tab-capture');
    await page.mouse.move(...(await center(page, '#tab-bar .drag-spacer')));
    await page.mouse.down({ button: 'right' });
    await page.mouse.up({ button: 'right' });
    assert.equal((await drags()).length, 2);
  });

  it('close button reads Quit when closeToTaskbar is false', async () => {
    const page = await suite.open({ mods: LIBRARY, settings: { closeToTaskbar: false } });
    await expectAttr(page, '#btn-win-close', 'title', 'Quit');
    const other = await suite.open({ mods: LIBRARY, settings: { closeToTaskbar: 'yes' } });
    await expectAttr(other, '#btn-win-close', 'title', 'Hide to tray');
  });
});

async function center(page, selector) {
  const box = await page.locator(selector).first().boundingBox();
  return [box.x + box.width / 2, box.y + box.height / 2];
}

describe('game-running watch and Play', () => {
  it('follows the game every 2 s and on focus, reporting only changes', async () => {
    const page = await suite.open({ mods: LIBRARY }, { clock: true });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await holdClock(page);
    await fake(page, () => { window.__fake.state.gameRunning = true; });
    await page.clock.runFor(2000);
    await expectStatus(page, 'Lumenreach is running. Overlay plugins can still be enabled or disabled.', 'ok');
    await expectHidden(page, '#game-running-banner', false);
    await expectText(page, '#btn-play', 'Now Playing');
    await expectProp(page, '#btn-play', 'disabled', true);
    await expectAttr(page, '#btn-play', 'title', 'Lumenreach is already running');
    await page.evaluate(() => { document.getElementById('status-message').textContent = 'unchanged'; });
    await page.clock.runFor(2000);
    await expectText(page, '#status-message', 'unchanged');
    await fake(page, () => { window.__fake.state.gameRunning = false; });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expectStatus(page, 'Lumenreach closed.', 'ok');
    await expectText(page, '#btn-play', 'Play');
    await expectAttr(page, '#btn-play', 'title', 'Launch Lumenreach through Steam');
    await expectHidden(page, '#game-running-banner', true);
  });

  it('Play launches through Steam and checks again 1.2 s later', async () => {
    const page = await suite.open({ mods: LIBRARY }, { clock: true });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await holdClock(page);
    await page.click('#btn-play');
    await expectStatus(page, 'Launching Lumenreach through Steam…', 'ok');
    assert.equal((await calls(page, 'launch_game')).length, 1);
    const before = (await calls(page, 'is_game_running')).length;
    await fake(page, () => { window.__fake.state.gameRunning = true; });
    await page.clock.runFor(1200);
    await until(page, (n) => window.__fake.callsOf('is_game_running').length > n, before);
    await expectText(page, '#btn-play', 'Now Playing');
  });

  it('a failing launch shows its text and re-enables Play', async () => {
    const page = await suite.open({ mods: LIBRARY, fail: { launch_game: 'Steam was not found.' } });
    await page.click('#btn-play');
    await expectStatus(page, 'Steam was not found.', 'error');
    await expectProp(page, '#btn-play', 'disabled', false);
    await expectHidden(page, '#loading-overlay', true);
  });
});

describe('status strip', () => {
  const NO_STEAM = 'Steam was not found on this computer (no steam on PATH, no Steam client in ~/.steam/steam or '
    + '~/.local/share/Steam). Lumenreach is started through Steam: install Steam first.';

  it('shows a long text whole in a 900 px wide window, wrapping it', async () => {
    const page = await suite.open({ mods: LIBRARY, fail: { launch_game: NO_STEAM } }, { viewport: { width: 900, height: 600 } });
    await page.click('#btn-play');
    await expectStatus(page, NO_STEAM, 'error');
    // Every line of the text lies inside the strip: nothing is cut off or scrolled away.
    const outside = await page.evaluate(() => {
      const strip = document.getElementById('status-message');
      const box = strip.getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(strip);
      const lines = [...range.getClientRects()];
      const cut = lines.filter((r) => r.right > box.right + 0.5 || r.bottom > box.bottom + 0.5 || r.left < box.left - 0.5);
      return { lines: lines.length, cut: cut.length, scrolled: strip.scrollWidth > strip.clientWidth };
    });
    assert.equal(outside.cut, 0);
    assert.equal(outside.scrolled, false);
    assert.ok(outside.lines > 1, 'the text wraps');
    await screenshot(page, 'status-long-900');
  });
});

describe('application update', () => {
  const update = {
    currentVersion: '1.1.9', latestVersion: '1.2.0', updateAvailable: true, changelog: 'Faster overlays.',
    installerUrl: 'https://x/setup.exe', installerFilename: 'setup.exe', portableUrl: null,
  };

  it('shows the banner and starts the installer, then quits', async () => {
    const page = await suite.open({ mods: LIBRARY, appUpdate: update });
    await expectHidden(page, '#app-update-banner', false);
    await expectText(page, '#app-update-text', 'Version 1.2.0 is ready. Faster overlays.');
    await expectAttr(page, '#app-update-text', 'title', 'Version 1.2.0 is ready. Faster overlays.');
    await page.click('#btn-app-update');
    await expectStatus(page, 'Installer started. Close this window if it does not exit automatically.', 'ok');
    const [question] = await asks(page);
    assert.equal(question.text, 'Download and run the latest Plugin Manager installer? The app will quit after the installer starts.');
    assert.deepEqual(question.options, { title: 'Update Plugin Manager', kind: 'info', okLabel: 'Yes', cancelLabel: 'No' });
    assert.equal((await calls(page, 'quit_app')).length, 1);
  });

  it('opens a portable zip instead of quitting', async () => {
    const path = '/cache/1767225600-Portable.ZIP';
    const page = await suite.open({ mods: LIBRARY, appUpdate: { ...update, changelog: null }, installedUpdatePath: path });
    await expectText(page, '#app-update-text', 'Version 1.2.0 is ready.');
    await page.click('#btn-app-update');
    await expectStatus(page, 'No installer was published. Opened the portable zip download.', 'ok');
    assert.deepEqual(await calls(page, 'open_path'), [{ path }]);
    assert.equal((await calls(page, 'quit_app')).length, 0);
  });

  it('does nothing on No, and shows a download failure', async () => {
    const page = await suite.open({
      mods: LIBRARY, appUpdate: update, ask: [false], fail: { install_app_update: 'Download failed: HTTP 404' },
    });
    await expectHidden(page, '#app-update-banner', false);
    await page.click('#btn-app-update');
    await until(page, () => window.__fake.asks.length === 1);
    assert.equal((await calls(page, 'install_app_update')).length, 0);
    await page.click('#btn-app-update');
    await expectStatus(page, 'Download failed: HTTP 404', 'error');
  });

  it('keeps the banner hidden when no update is offered or the check fails', async () => {
    const none = await suite.open({ mods: LIBRARY });
    await until(none, () => window.__fake.callsOf('check_app_update').length === 1);
    await expectHidden(none, '#app-update-banner', true);
    const failing = await suite.open({ mods: LIBRARY, fail: { check_app_update: 'Catalog request failed: timeout' } });
    await expectStatus(failing, 'Ready. Import zip files to build your plugin library.');
    await expectHidden(failing, '#app-update-banner', true);
  });
});

describe('deep links', () => {
  const catalog = {
    'damage-meter': { id: 'damage-meter', name: 'Damage Meter', latestVersion: '1.2.0' },
    abc: { id: 'abc', name: 'ABC Overlay', latestVersion: '0.1.0' },
  };

  it('installs the lower-cased id of a link the process started with', async () => {
    const page = await suite.open({ catalog, deepLinks: ['  lumenreach://install/Damage-Meter  '] });
    await expectStatus(page, 'Installed and enabled Damage Meter.', 'ok');
    assert.deepEqual(await calls(page, 'install_from_catalog'), [{ id: 'damage-meter' }]);
    await expectText(page, '#count-plugins', '1 plugin');
  });

  it('accepts only well-formed install links, once per delivery', async () => {
    const page = await suite.open({ catalog });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await emit(page, 'deep-link://new-url', [
      'lumenreach://install/-bad',
      `lumenreach://install/a${'b'.repeat(128)}`,
      'lumenreach:///install',
      'lumenreach://install',
      'https://install/abc',
      'lumenreach://open/abc',
      'not a url',
      'lumenreach://INSTALL/abc',
      'LUMENREACH://install/%41bc',
      'lumenreach:install/abc',
    ]);
    await expectStatus(page, 'Installed and enabled ABC Overlay.', 'ok');
    assert.deepEqual(await calls(page, 'install_from_catalog'), [{ id: 'abc' }]);
  });

  it('ignores a repeat within 4 s of a success, retries at once after a failure', async () => {
    const page = await suite.open({ catalog, failOnce: { install_from_catalog: ['Catalog request failed: offline'] } }, { clock: true });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await holdClock(page);
    const link = ['lumenreach://install/abc'];
    await emit(page, 'deep-link://new-url', link);
    await expectStatus(page, 'Catalog request failed: offline', 'error');
    await emit(page, 'deep-link://new-url', link);
    await expectStatus(page, 'Installed and enabled ABC Overlay.', 'ok');
    await emit(page, 'deep-link://new-url', link);
    await page.clock.runFor(3900);
    await emit(page, 'deep-link://new-url', link);
    assert.equal((await calls(page, 'install_from_catalog')).length, 2);
    await page.clock.runFor(200);
    await emit(page, 'deep-link://new-url', link);
    await until(page, () => window.__fake.callsOf('install_from_catalog').length === 3);
  });
});

describe('back-end events', () => {
  it('shows plugin errors with fallbacks for missing values', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await emit(page, 'qz://plugin-error', { id: 'damage-meter', error: 'index.html missing' });
    await expectStatus(page, 'Failed to open damage-meter: index.html missing', 'error');
    await emit(page, 'qz://plugin-error', {});
    await expectStatus(page, 'Failed to open plugin: unknown error', 'error');
  });

  it('follows hidden HUDs and interactivity without a status', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await emit(page, 'qz://plugin-hud-hidden', { id: 'damage-meter', hidden: true });
    await until(page, (sel) => document.querySelector(sel).classList.contains('is-hud-hidden'), rowSelector('damage-meter'));
    await expectAttr(page, rowSelector('damage-meter', '.eye-button'), 'title', 'Show this HUD');
    await emit(page, 'qz://hud-interactive', { interactive: true });
    await expectText(page, '#btn-unlock-huds', 'Lock HUDs');
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
  });

  it('answers the hotkey events', async () => {
    const page = await suite.open({ mods: LIBRARY });
    const cases = [
      [{ key: 'toggle-overlays', hidden: true }, 'HUDs hidden — Ctrl+H to show.', '#btn-hide-huds', 'Show HUDs'],
      [{ key: 'toggle-overlays', hidden: false }, 'HUDs shown.', '#btn-hide-huds', 'Hide HUDs'],
      [{ key: 'reset-positions', moved: 0 }, 'Saved HUD positions cleared. Enable a plugin to show it on this display.', '#btn-unlock-huds', 'Lock HUDs'],
      [{ key: 'reset-positions', moved: 1 }, 'Reset 1 HUD position onto this display. Drag to place, then Lock HUDs.'],
      [{ key: 'reset-positions', moved: 3 }, 'Reset 3 HUD positions onto this display. Drag to place, then Lock HUDs.'],
      [{ key: 'hud-interactive', interactive: false }, 'HUDs locked — click-through on.', '#btn-unlock-huds', 'Unlock HUDs'],
      [{ key: 'toggle-config' }, 'HUDs unlocked — scale, drag the move bar, or open Settings on a plugin row.', '#btn-unlock-huds', 'Lock HUDs'],
      [{ key: 'toggle-edit', interactive: 'maybe' }, 'HUDs unlocked — scale, drag the move bar, or open Settings on a plugin row.', '#btn-unlock-huds', 'Lock HUDs'],
    ];
    for (const [payload, text, selector, label] of cases) {
      await emit(page, 'qz://hotkey', payload);
      await expectStatus(page, text, 'ok');
      if (selector) await expectText(page, selector, label);
    }
    await emit(page, 'qz://hotkey', { key: 'something-else' });
    await expectStatus(page, 'HUDs unlocked — scale, drag the move bar, or open Settings on a plugin row.', 'ok');
  });

  it('reload events take and release the busy state', async () => {
    const page = await suite.open({ mods: LIBRARY });
    const reloads = [[1, 'Reloaded 1 plugin'], [3, 'Reloaded 3 plugins'], [0, 'No enabled plugins to reload.']];
    for (const [count, text] of reloads) {
      await emit(page, 'qz://hotkey', { key: 'reload-plugins', phase: 'start' });
      await expectHidden(page, '#loading-overlay', false);
      await expectText(page, '#loading-message', 'Reloading plugins…');
      await expectProp(page, '#btn-play', 'disabled', true);
      await emit(page, 'qz://hotkey', { key: 'reload-plugins', phase: 'done', count });
      await expectStatus(page, text, 'ok');
      await expectHidden(page, '#loading-overlay', true);
      await expectProp(page, '#btn-play', 'disabled', false);
    }
  });
});

describe('page-wide keys', () => {
  it('swallows a host binding so it does not type into the search field', async () => {
    const page = await suite.open({ mods: LIBRARY, settings: { hotkeys: { hideHuds: 'G' } } });
    await page.click('#mod-search');
    await page.keyboard.press('g');
    await page.keyboard.press('o');
    await expectProp(page, '#mod-search', 'value', 'o');
  });

  it('F5 refreshes the library instead of reloading the page', async () => {
    const page = await suite.open({ mods: LIBRARY });
    await page.evaluate(() => { window.__stillHere = true; });
    await page.keyboard.press('F5');
    await expectStatus(page, 'Library refreshed · 2 plugins found.', 'ok');
    assert.equal(await page.evaluate(() => window.__stillHere), true);
  });
});

describe('busy runner', () => {
  it('enabling shows the row spinner only; Import meanwhile does nothing', async () => {
    const page = await suite.open({ mods: LIBRARY, gate: ['install_mod'] });
    await page.click(rowSelector('loot-log', '.switch'));
    await expectStatus(page, 'Enabling Loot Log…', 'info');
    await expectHidden(page, '#loading-overlay', true);
    await until(page, (sel) => document.querySelector(sel).classList.contains('is-loading'), rowSelector('loot-log'));
    await expectAttr(page, rowSelector('loot-log', '.row-spinner'), 'title', 'Enabling Loot Log…');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.mod-row.is-loading').length), 1);
    await domClick(page, '#btn-import');
    await domClick(page, '#btn-refresh');
    await expectStatus(page, 'Enabling Loot Log…', 'info');
    assert.equal(await page.evaluate(() => window.__fake.opens.length), 0);
    await fake(page, () => window.__fake.release('install_mod'));
    await expectStatus(page, 'Loot Log enabled.', 'ok');
    await expectText(page, '#count-enabled', '2 enabled');
    assert.equal(await page.evaluate(() => document.querySelectorAll('.mod-row.is-loading').length), 0);
  });

  it('removing shows the full-window overlay', async () => {
    const page = await suite.open({ mods: LIBRARY, gate: ['remove_mod'] });
    await page.click(rowSelector('loot-log', '.remove-button'));
    await expectHidden(page, '#loading-overlay', false);
    await expectText(page, '#loading-message', 'Removing Loot Log…');
    await until(page, () => document.body.classList.contains('is-busy'));
    await screenshot(page, 'busy-remove');
    await fake(page, () => window.__fake.release('remove_mod'));
    await expectStatus(page, 'Loot Log deleted from your library.', 'ok');
    await expectHidden(page, '#loading-overlay', true);
    await until(page, () => !document.body.classList.contains('is-busy'));
  });

  // A focused control under the busy look must not act on a key either. Each
  // case focuses a control while an enable (row spinner only) or a removal
  // (full-window overlay) is held, presses a key, and reads what would change.
  const keyCases = [
    {
      what: 'a hotkey binding button does not start listening',
      tab: 'settings', focus: '#hotkey-unlockHuds', key: 'Enter',
      read: () => [document.getElementById('hotkey-unlockHuds').textContent, window.__fake.callsOf('save_settings').length],
    },
    {
      what: 'a hotkey reset button saves nothing',
      tab: 'settings', focus: '#hotkey-reset-hideHuds', key: 'Space',
      read: () => window.__fake.callsOf('save_settings').length,
    },
    {
      what: 'the select-all box stays unticked',
      tab: 'plugins', focus: '#select-all', key: 'Space',
      read: () => [document.getElementById('select-all').checked, document.getElementById('bulk-bar').hidden],
    },
    {
      what: 'the search field takes no text',
      tab: 'plugins', focus: '#mod-search', key: 'x',
      read: () => document.getElementById('mod-search').value,
    },
    {
      what: 'Import opens no file picker',
      tab: 'plugins', focus: '#btn-import', key: 'Enter',
      read: () => window.__fake.opens.length,
    },
    {
      what: 'the close-to-tray box keeps its state',
      tab: 'settings', focus: '#opt-close-to-taskbar', key: 'Space',
      read: () => document.getElementById('opt-close-to-taskbar').checked,
    },
  ];
  const busyKinds = [
    {
      kind: 'an enable (row spinner only)',
      async begin(page, tab) {
        await fake(page, () => window.__fake.hold('install_mod'));
        if (tab !== 'plugins') await page.click('#tab-plugins');
        await page.click(rowSelector('loot-log', '.switch'));
        await until(page, () => document.body.classList.contains('is-busy'));
        if (tab !== 'plugins') await page.click(`#tab-${tab}`);
      },
      async end(page) {
        await fake(page, () => window.__fake.release('install_mod'));
        await expectStatus(page, 'Loot Log enabled.', 'ok');
      },
    },
    {
      kind: 'a plugin reload (full-window overlay)',
      async begin(page) {
        await emit(page, 'qz://hotkey', { key: 'reload-plugins', phase: 'start' });
        await expectHidden(page, '#loading-overlay', false);
      },
      async end(page) {
        await emit(page, 'qz://hotkey', { key: 'reload-plugins', phase: 'done', count: 0 });
        await expectStatus(page, 'No enabled plugins to reload.', 'ok');
      },
    },
  ];
  for (const busy of busyKinds) {
    for (const c of keyCases) {
      it(`during ${busy.kind}, ${c.what}`, async () => {
        const page = await suite.open({ mods: LIBRARY }, { storage: { 'qz-manager-tab': c.tab } });
        const before = await page.evaluate(c.read);
        await busy.begin(page, c.tab);
        await page.focus(c.focus);
        assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), c.focus), true);
        await page.keyboard.press(c.key);
        await page.keyboard.press('Enter');
        assert.deepEqual(await page.evaluate(c.read), before);
        await busy.end(page);
        assert.deepEqual(await page.evaluate(c.read), before, 'nothing acted late either');
      });
    }
  }

  it('after the action the same keys act again', async () => {
    const page = await suite.open({ mods: LIBRARY }, { storage: { 'qz-manager-tab': 'settings' } });
    await page.focus('#hotkey-unlockHuds');
    await page.keyboard.press('Enter');
    await expectText(page, '#hotkey-unlockHuds', 'Press keys…');
  });
});
