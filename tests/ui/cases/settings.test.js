// Settings tab: game path, hotkey capture, close to tray, library folder, folders, About.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, mod, expectText, expectStatus, expectHidden, expectAttr, expectProp, calls, asks, fake,
  until, screenshot, noPageErrors,
} from '../support/harness.js';

const SETTINGS_TAB = { storage: { 'qz-manager-tab': 'settings' } };
const LIBRARY = [mod('damage-meter', { name: 'Damage Meter', installed: true })];
const RECORD_KEYS = [
  'acknowledgedAnnouncementId', 'catalogUrl', 'closeToTaskbar', 'gamePath', 'hotkeys', 'libraryPath',
  'onboardingComplete', 'preferredCaptureDevice',
];

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const lastSave = async (page) => (await calls(page, 'save_settings')).at(-1).settings;

describe('game path', () => {
  it('saves the trimmed field with exactly the eight page keys', async () => {
    const page = await suite.open({ mods: LIBRARY }, SETTINGS_TAB);
    await screenshot(page, 'tab-settings');
    await page.fill('#game-path', '   /opt/games/Lumenreach  ');
    await page.click('#btn-save-settings');
    await expectStatus(page, 'Game path saved.', 'ok');
    const record = await lastSave(page);
    assert.deepEqual(Object.keys(record).sort(), RECORD_KEYS);
    assert.equal(record.gamePath, '/opt/games/Lumenreach');
    await expectProp(page, '#game-path', 'value', '/opt/games/Lumenreach');
    noPageErrors(page);
  });

  it('detects the game, or says it could not', async () => {
    const page = await suite.open({ mods: LIBRARY, detectedGamePath: '/home/player/.steam/steam/steamapps/common/Lumenreach' }, SETTINGS_TAB);
    await page.click('#btn-detect-game');
    await expectStatus(page, 'Detected game at /home/player/.steam/steam/steamapps/common/Lumenreach', 'ok');
    assert.equal((await lastSave(page)).gamePath, '/home/player/.steam/steam/steamapps/common/Lumenreach');
    await fake(page, () => { window.__fake.state.detectedGamePath = null; });
    await page.click('#btn-detect-game');
    await expectStatus(page, 'Could not find Lumenreach automatically.', 'error');
  });

  it('browse fills the field only', async () => {
    const page = await suite.open({ mods: LIBRARY, dialogOpen: ['/mnt/games/Lumenreach'] }, SETTINGS_TAB);
    const saves = (await calls(page, 'save_settings')).length;
    await page.click('#btn-browse-game');
    await expectProp(page, '#game-path', 'value', '/mnt/games/Lumenreach');
    const [options] = await page.evaluate(() => window.__fake.opens);
    assert.deepEqual(options, { directory: true, multiple: false, title: 'Select Lumenreach install folder' });
    assert.equal((await calls(page, 'save_settings')).length, saves);
  });
});

describe('hotkeys', () => {
  it('captures Ctrl+Shift+F2 and saves it', async () => {
    const page = await suite.open({ mods: LIBRARY }, SETTINGS_TAB);
    await page.click('#hotkey-unlockHuds');
    await expectText(page, '#hotkey-unlockHuds', 'Press keys…');
    await page.keyboard.press('Shift');
    await expectText(page, '#hotkey-unlockHuds', 'Press keys…');
    await page.keyboard.press('Control+Shift+F2');
    await expectStatus(page, 'Hotkeys saved.', 'ok');
    await expectText(page, '#hotkey-unlockHuds', 'Ctrl+Shift+F2');
    assert.equal((await lastSave(page)).hotkeys.unlockHuds, 'Ctrl+Shift+F2');
    await expectAttr(page, '#btn-unlock-huds', 'title', 'Ctrl+Shift+F2 — unlock/lock HUD drag');
  });

  it('stores a binding another program holds and says so beside it, until a free one is saved', async () => {
    const page = await suite.open({ mods: LIBRARY, takenHotkeys: ['F6'] }, SETTINGS_TAB);
    await page.click('#hotkey-unlockHuds');
    await page.keyboard.press('F6');
    const text = 'Unlock HUDs (F6): failed to register the global shortcut F6 (the key combination is taken by another program)';
    await expectStatus(page, text, 'error');
    await expectText(page, '#hotkey-unlockHuds', 'F6');
    assert.equal(await fake(page, () => window.__fake.state.settings.hotkeys.unlockHuds), 'F6');
    await expectText(page, '#hotkey-warning-unlockHuds', text);
    await expectHidden(page, '#hotkey-warning-unlockHuds', false);
    await expectHidden(page, '#hotkey-error', true);
    await expectAttr(page, '#btn-unlock-huds', 'title', 'F6 — unlock/lock HUD drag');

    await page.click('#hotkey-unlockHuds');
    await page.keyboard.press('F7');
    await expectStatus(page, 'Hotkeys saved.', 'ok');
    await expectHidden(page, '#hotkey-warning-unlockHuds', true);
    noPageErrors(page);
  });

  it('says at start-up which bindings the start-up could not register, as a save does', async () => {
    const text = 'Reload plugins (F4): failed to register the global shortcut F4 (the key combination is taken by another program)';
    const page = await suite.open({ mods: LIBRARY, takenHotkeys: ['F4'] }, SETTINGS_TAB);
    await expectStatus(page, text, 'error');
    await expectHidden(page, '#hotkey-warning-reloadPlugins', false);
    await expectText(page, '#hotkey-warning-reloadPlugins', text);
    await expectHidden(page, '#hotkey-warning-unlockHuds', true);
    assert.equal((await calls(page, 'save_settings')).length, 0);

    // A new user sees it in the wizard as well.
    const wizard = await suite.open({ takenHotkeys: ['F4'], settings: { onboardingComplete: false } });
    await expectHidden(wizard, '#setup-wizard', false);
    await expectText(wizard, '#wizard-warning',
      `These hotkeys could not be registered; change them on the Settings tab: ${text}`);
    noPageErrors(page);
  });

  it('refuses a combination another action uses and keeps listening', async () => {
    const page = await suite.open({ mods: LIBRARY }, SETTINGS_TAB);
    await page.click('#hotkey-unlockHuds');
    await page.keyboard.press('Control+h');
    await expectText(page, '#hotkey-error', 'Ctrl+H is already used.');
    await expectHidden(page, '#hotkey-error', false);
    await expectText(page, '#hotkey-unlockHuds', 'Press keys…');
    await page.keyboard.press('Escape');
    await expectText(page, '#hotkey-unlockHuds', 'F2');
    assert.equal((await calls(page, 'save_settings')).length, 0);
  });

  it('lets the global hotkeys go only while a binding listens in a window that has the keyboard', async () => {
    const page = await suite.open({ mods: LIBRARY }, SETTINGS_TAB);
    const told = async () => (await calls(page, 'set_hotkey_capture')).map((args) => args.listening);
    const steps = [
      ['a click on a binding', () => page.click('#hotkey-unlockHuds'), [true]],
      ['a taken combination keeps listening', () => page.keyboard.press('Control+h'), [true]],
      ['Escape', () => page.keyboard.press('Escape'), [true, false]],
      ['another binding', () => page.click('#hotkey-hideHuds'), [true, false, true]],
      ['the window losing the keyboard', () => page.evaluate(() => window.dispatchEvent(new FocusEvent('blur'))),
        [true, false, true, false]],
      ['and getting it back', () => page.evaluate(() => window.dispatchEvent(new FocusEvent('focus'))),
        [true, false, true, false, true]],
      ['another tab', () => page.click('#tab-capture'), [true, false, true, false, true, false]],
    ];
    for (const [what, act, wanted] of steps) {
      await act();
      await until(page, (n) => window.__fake.callsOf('set_hotkey_capture').length >= n, wanted.length, { message: what });
      assert.deepEqual(await told(), wanted, what);
    }
    // A captured combination: the keys are taken back before the bindings are saved.
    await page.click('#tab-settings');
    await page.click('#hotkey-resetEncounter');
    await page.keyboard.press('F9');
    await expectStatus(page, 'Hotkeys saved.', 'ok');
    const order = await page.evaluate(() => window.__fake.calls
      .filter((c) => c.command === 'save_settings' || c.command === 'set_hotkey_capture')
      .map((c) => (c.command === 'save_settings' ? 'save' : String(c.args.listening))));
    assert.deepEqual(order.slice(-3), ['true', 'false', 'save']);
  });

  const names = [
    ['Backquote', '`'], ['Numpad5', 'Numpad5'], ['NumpadAdd', 'NumpadAdd'], ['ArrowLeft', 'Left'],
    ['Alt+Slash', 'Alt+/'], ['Meta+KeyK', 'Super+K'], ['Control+Alt+Digit7', 'Ctrl+Alt+7'], ['F12', 'F12'], ['Shift+Quote', "Shift+'"],
  ];
  it('names keys from their physical codes', async () => {
    const page = await suite.open({ mods: LIBRARY }, SETTINGS_TAB);
    for (const [press, name] of names) {
      await page.click('#hotkey-resetEncounter');
      await page.keyboard.press(press);
      await expectText(page, '#hotkey-resetEncounter', name);
    }
  });

  it('Reset writes the default even when another row uses it', async () => {
    const page = await suite.open({
      mods: LIBRARY, settings: { hotkeys: { unlockHuds: 'F9', resetHudPositions: 'F3', reloadPlugins: 'F4', hideHuds: 'Ctrl+H', resetEncounter: 'F2' } },
    }, SETTINGS_TAB);
    await page.click('#hotkey-reset-unlockHuds');
    await until(page, () => window.__fake.callsOf('save_settings').length === 1);
    assert.equal((await lastSave(page)).hotkeys.unlockHuds, 'F2');
  });

  it('a refused save restores the bindings and shows the error twice', async () => {
    const page = await suite.open({ mods: LIBRARY, fail: { save_settings: 'Failed to register hotkey F7' } }, SETTINGS_TAB);
    await page.click('#hotkey-reloadPlugins');
    await page.keyboard.press('F7');
    await expectStatus(page, 'Failed to register hotkey F7', 'error');
    await expectText(page, '#hotkey-error', 'Failed to register hotkey F7');
    await expectText(page, '#hotkey-reloadPlugins', 'F4');
    await page.click('#tab-plugins');
    await page.click('#tab-settings');
    await expectHidden(page, '#hotkey-error', true);
  });

  it('leaving the tab ends a capture; blank bindings read as their defaults', async () => {
    const page = await suite.open({ mods: LIBRARY, settings: { hotkeys: { unlockHuds: '  ', hideHuds: ' Ctrl+J ' } } }, SETTINGS_TAB);
    await expectText(page, '#hotkey-unlockHuds', 'F2');
    await expectText(page, '#hotkey-hideHuds', 'Ctrl+J');
    await expectText(page, '#hotkey-reloadPlugins', 'F4');
    await page.click('#hotkey-hideHuds');
    await page.click('#tab-capture');
    await page.keyboard.press('F8');
    await page.click('#tab-settings');
    await expectText(page, '#hotkey-hideHuds', 'Ctrl+J');
    assert.equal((await calls(page, 'save_settings')).length, 0);
  });
});

describe('window option', () => {
  it('unticking turns the close button into Quit at once', async () => {
    const page = await suite.open({ mods: LIBRARY, gate: ['save_settings'] }, SETTINGS_TAB);
    await expectProp(page, '#opt-close-to-taskbar', 'checked', true);
    await page.click('#opt-close-to-taskbar');
    await expectAttr(page, '#btn-win-close', 'title', 'Quit');
    await fake(page, () => window.__fake.release('save_settings'));
    await expectStatus(page, 'Close will quit Plugin Manager.', 'ok');
    assert.equal((await lastSave(page)).closeToTaskbar, false);
    await page.click('#opt-close-to-taskbar');
    await expectStatus(page, 'Close will hide Plugin Manager to the tray.', 'ok');
    await expectAttr(page, '#btn-win-close', 'title', 'Hide to tray');
  });

  it('a failed save keeps the new value in the page', async () => {
    const page = await suite.open({ mods: LIBRARY, fail: { save_settings: 'settings.json: Permission denied' } }, SETTINGS_TAB);
    await page.click('#opt-close-to-taskbar');
    await expectStatus(page, 'settings.json: Permission denied', 'error');
    await expectAttr(page, '#btn-win-close', 'title', 'Quit');
  });
});

describe('library folder', () => {
  it('only reports when the same folder is chosen again in other letter case', async () => {
    const page = await suite.open({ mods: LIBRARY, dialogOpen: ['/HOME/PLAYER/.config/LumenreachPluginManager/LIBRARY'] }, SETTINGS_TAB);
    await expectProp(page, '#library-path', 'value', '/home/player/.config/LumenreachPluginManager/library');
    await page.click('#btn-browse-library');
    await expectStatus(page, 'Library folder is already set there.', 'ok');
    await page.click('#btn-library-default');
    await expectStatus(page, 'Library folder is already the default.', 'ok');
    assert.deepEqual(await calls(page, 'set_library_path'), []);
  });

  it('asks about moving zips when the library holds plugins', async () => {
    const page = await suite.open({ mods: LIBRARY, dialogOpen: ['/data/plugins'], ask: [false] }, SETTINGS_TAB);
    await page.click('#btn-browse-library');
    await expectStatus(page, 'Library folder updated.', 'ok');
    assert.deepEqual(await calls(page, 'set_library_path'), [{ path: '/data/plugins', moveFiles: false }]);
    const [question] = await asks(page);
    assert.equal(question.text, 'Move zip files from the current library folder into the new folder? Existing zips in the new folder are kept.');
    assert.deepEqual(question.options, { title: 'Move library', kind: 'info', okLabel: 'Yes', cancelLabel: 'No' });
    await expectProp(page, '#library-path', 'value', '/data/plugins');
    await page.click('#btn-library-default');
    await expectStatus(page, 'Library folder updated.', 'ok');
    assert.deepEqual((await calls(page, 'set_library_path'))[1], { path: '', moveFiles: true });
  });

  it('does not ask with an empty library', async () => {
    const page = await suite.open({ mods: [], dialogOpen: ['/data/plugins'] }, SETTINGS_TAB);
    await page.click('#btn-browse-library');
    await expectStatus(page, 'Library folder updated.', 'ok');
    assert.deepEqual(await asks(page), []);
  });

  it('falls back to the stored path when the library path cannot be read', async () => {
    const page = await suite.open({ mods: LIBRARY, settings: { libraryPath: '/stored/lib' }, fail: { get_library_path: 'no app data' } }, SETTINGS_TAB);
    await expectProp(page, '#library-path', 'value', '/stored/lib');
  });
});

describe('folders and About', () => {
  it('opens the folders and quits', async () => {
    const page = await suite.open({ mods: LIBRARY, version: '1.1.9' }, SETTINGS_TAB);
    for (const id of ['#btn-open-library', '#btn-open-plugins', '#btn-open-logs']) {
      await page.click(id);
      await until(page, () => !document.body.classList.contains('is-busy'));
    }
    await until(page, () => window.__fake.callsOf('open_path').length === 3);
    assert.deepEqual((await calls(page, 'open_path')).map((a) => a.path), [
      '/home/player/.config/LumenreachPluginManager/library',
      '/home/player/.config/LumenreachPluginManager/plugins',
      '/home/player/.config/LumenreachPluginManager/logs',
    ]);
    await expectText(page, '#app-about-version', 'Version 1.1.9');
    await page.click('#btn-quit-app');
    await until(page, () => window.__fake.state.quit === true);
  });

  it('shows a failing folder command', async () => {
    const page = await suite.open({ mods: LIBRARY, missing: ['get_logs_path'] }, SETTINGS_TAB);
    await page.click('#btn-open-logs');
    await expectStatus(page, 'Command get_logs_path not found', 'error');
  });
});
