// The layers (notice, wizard, plugin settings dialog) and the confirmation
// box hold the keyboard and the pointer: nothing behind them can be reached,
// Tab cycles inside, and one question is open at a time.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, mod, expectStatus, expectHidden, calls, asks, emit, fake, until, rowSelector,
  pointerClick, focusedId, focusInside, noPageErrors,
} from '../support/harness.js';

const LIBRARY = [
  mod('damage-meter', { name: 'Damage Meter', installed: true, installedPaths: ['/plugins/damage-meter'] }),
  mod('loot-log', { name: 'Loot Log' }),
];
const NEW_USER = { onboardingComplete: false, acknowledgedAnnouncementId: '' };

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

/** Presses Tab (or Shift+Tab) `times` times; the ids the focus visited, each checked to be inside `layer`. */
async function tabThrough(page, layer, key, times) {
  const visited = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    const id = await focusedId(page);
    assert.ok(await focusInside(page, layer), `${key} #${i + 1} took the focus out of ${layer}, to ${id}`);
    visited.push(id);
  }
  return visited;
}

/** The count of a command's calls once a later click (minimise) has been handled. */
async function callsAfterAMarker(page, command) {
  const before = (await calls(page, 'window.minimize')).length;
  await pointerClick(page, '#btn-win-minimize');
  await until(page, (n) => window.__fake.callsOf('window.minimize').length === n + 1, before);
  return (await calls(page, command)).length;
}

describe('a layer holds the keyboard and the pointer', () => {
  const layers = [
    {
      what: 'the notice',
      layer: '#announcement-dialog',
      config: { mods: LIBRARY, settings: { acknowledgedAnnouncementId: 'an-older-notice' } },
      open: async () => {},
    },
    {
      what: 'the wizard',
      layer: '#setup-wizard',
      config: { mods: LIBRARY, settings: NEW_USER },
      open: async () => {},
    },
    {
      what: 'the plugin settings dialog',
      layer: '#mod-settings-dialog',
      config: {
        mods: LIBRARY,
        fail: { open_plugin_settings: 'no window' },
        configFiles: { 'damage-meter': [{ name: 'meter.cfg', sizeBytes: 4 }] },
        configContents: { 'meter.cfg': 'a=1\n' },
      },
      open: (page) => page.click(rowSelector('damage-meter', '.settings-button')),
    },
  ];
  for (const { what, layer, config, open } of layers) {
    it(`${what}: Tab cycles inside it, and nothing behind it takes the focus, a click or F5`, async () => {
      const page = await suite.open(config);
      await open(page);
      await expectHidden(page, layer, false);
      await until(page, (sel) => document.querySelector(sel).contains(document.activeElement), layer);

      const forward = await tabThrough(page, layer, 'Tab', 12);
      const backward = await tabThrough(page, layer, 'Shift+Tab', 12);
      assert.ok(new Set(forward).size > 1, `Tab moved between the layer's controls: ${forward}`);
      assert.deepEqual(new Set(backward), new Set(forward));

      const focusBefore = await focusedId(page);
      for (const behind of ['#btn-reset-huds', '#btn-import', '#mod-search', '#tab-settings']) {
        await page.evaluate((sel) => document.querySelector(sel).focus(), behind);
        assert.equal(await focusedId(page), focusBefore, `${behind} took the focus`);
      }
      await pointerClick(page, '#btn-play');
      await page.keyboard.press('F5');
      const listed = (await calls(page, 'list_mods')).length;
      assert.equal(await callsAfterAMarker(page, 'launch_game'), 0);
      assert.equal((await calls(page, 'list_mods')).length, listed);
      await expectHidden(page, layer, false);
      noPageErrors(page);
    });
  }

  it('Enter under the notice answers the notice, never a control behind it', async () => {
    const page = await suite.open({ mods: LIBRARY, settings: { acknowledgedAnnouncementId: 'an-older-notice' } });
    await expectHidden(page, '#announcement-dialog', false);
    // Reset positions had the focus before the notice came up.
    await page.evaluate(() => document.getElementById('btn-reset-huds').focus());
    await tabThrough(page, '#announcement-dialog', 'Tab', 2);
    assert.equal(await focusedId(page), 'btn-announcement-ack');
    await page.keyboard.press('Enter');
    await expectHidden(page, '#announcement-dialog', true);
    await expectStatus(page, 'Thanks — you can manage plugins from this window.', 'ok');
    assert.equal((await calls(page, 'reset_plugin_positions')).length, 0);
    // With the notice gone the page is reachable again.
    await page.click('#btn-reset-huds');
    await until(page, () => window.__fake.callsOf('reset_plugin_positions').length === 1);
  });

  it('the wizard keeps the focus when a step hides the focused control', async () => {
    const page = await suite.open({ mods: LIBRARY, settings: NEW_USER });
    await page.click('#btn-wizard-next');
    await expectHidden(page, '#btn-wizard-back', false);
    await page.focus('#btn-wizard-back');
    await page.keyboard.press('Enter');
    await expectHidden(page, '#btn-wizard-back', true);
    assert.equal(await focusedId(page), 'btn-wizard-next');
    await page.keyboard.press('Tab');
    assert.ok(await focusInside(page, '#setup-wizard'));
    assert.equal((await fake(page, () => window.__fake.opens)).length, 0);
  });
});

describe('confirmations', () => {
  const catalog = { 'loot-log': { id: 'loot-log', name: 'Loot Log', latestVersion: '0.3.1' } };

  it('one at a time: while one is open the page stands still, and the answer is for the row it names', async () => {
    const page = await suite.open({ mods: LIBRARY, catalog, holdAsks: true });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await pointerClick(page, rowSelector('damage-meter', '.remove-button'));
    await until(page, () => window.__fake.asks.length === 1);

    // A second click on the same button, a click on another row's, the
    // keyboard and an install link all stay without a second box.
    await pointerClick(page, rowSelector('damage-meter', '.remove-button'));
    await pointerClick(page, rowSelector('loot-log', '.remove-button'));
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    assert.equal(await focusedId(page), 'body');
    await emit(page, 'deep-link://new-url', ['lumenreach://install/loot-log']);
    assert.equal(await callsAfterAMarker(page, 'remove_mod'), 0);
    assert.equal((await asks(page)).length, 1);

    await fake(page, () => window.__fake.answerAsk(true));
    await expectStatus(page, 'Damage Meter deleted from your library.', 'ok');
    assert.deepEqual(await calls(page, 'remove_mod'), [{ id: 'damage-meter' }]);
    assert.deepEqual(await calls(page, 'install_from_catalog'), []);
    assert.equal((await asks(page)).length, 1);

    // Answered, the page is reachable again.
    await pointerClick(page, rowSelector('loot-log', '.remove-button'));
    await until(page, () => window.__fake.asks.length === 2);
    assert.match((await asks(page))[1].text, /^Delete "Loot Log" from your computer\?/);
    await fake(page, () => window.__fake.answerAsk(false));
    assert.equal(await callsAfterAMarker(page, 'remove_mod'), 1);
    noPageErrors(page);
  });
});
