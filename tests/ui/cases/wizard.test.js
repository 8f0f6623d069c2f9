// First-run wizard and the one-time notice.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, mod, expectText, expectStatus, expectHidden, expectProp, calls, fake, until,
  screenshot, noPageErrors, NOTICE_ID,
} from '../support/harness.js';

const NEW_USER = { settings: { onboardingComplete: false, acknowledgedAnnouncementId: '' } };
const GRANT = 'sudo setcap cap_net_raw,cap_net_admin+eip /opt/Lumenreach/lumenreach-pm';
const NO_RIGHT = {
  installed: true, winpcapCompatible: false, downloadUrl: 'https://www.tcpdump.org/', grantCommand: GRANT,
  message: `libpcap is installed, but Plugin Manager lacks the capture right. Run this, then restart Plugin Manager: ${GRANT}`,
};
const NO_LIBPCAP = {
  installed: false, winpcapCompatible: false, downloadUrl: 'https://www.tcpdump.org/', grantCommand: '',
  message: 'libpcap cannot list capture devices (libpcap error: no such library). Overlay plugins need libpcap to read Lumenreach network traffic.',
};
const IDLE = { running: false, device: null, udpPackets: 0, message: 'Capture idle.', gameFocused: false };

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

describe('wizard', () => {
  it('opens with a detected folder filled in', async () => {
    const page = await suite.open(NEW_USER);
    await expectHidden(page, '#setup-wizard', false);
    await expectText(page, '#setup-wizard-step', 'Step 1 of 4');
    await expectText(page, '#setup-wizard-title', 'Find Lumenreach');
    await expectProp(page, '#wizard-game-path', 'value', '/games/Lumenreach');
    await expectText(page, '#wizard-game-status', 'Detected a Lumenreach folder. Continue, or choose a different one.');
    await expectHidden(page, '#btn-wizard-back', true);
    await expectHidden(page, '#announcement-dialog', true);
    await screenshot(page, 'wizard-step1');
    noPageErrors(page);
  });

  it('walks all four steps, finishes with the default library and shows the notice', async () => {
    const page = await suite.open({ ...NEW_USER, mods: [mod('damage-meter')] });
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 2 of 4');
    await expectText(page, '#setup-wizard-title', 'Allow network capture');
    await expectText(page, '#wizard-npcap-compatible', 'Ready');
    await expectHidden(page, '#wizard-npcap-command', true);
    await expectHidden(page, '#btn-wizard-npcap-download', true);
    await expectProp(page, '#btn-wizard-next', 'disabled', false);
    await screenshot(page, 'wizard-step2');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-title', 'Choose a library folder');
    await expectProp(page, '#wizard-library-path', 'value', '/home/player/.config/LumenreachPluginManager/library');
    await expectText(page, '#wizard-library-status', 'Using the application default library folder.');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-title', 'Get plugins');
    await expectText(page, '#btn-wizard-next', 'Finish');
    assert.deepEqual(await calls(page, 'set_library_path'), [{ path: '', moveFiles: false }]);
    await page.click('#btn-wizard-open-website');
    await until(page, () => window.__fake.callsOf('open_catalog_website').length === 1);
    await page.click('#btn-wizard-next');
    await expectHidden(page, '#setup-wizard', true);
    await expectHidden(page, '#announcement-dialog', false);
    const saved = await fake(page, () => window.__fake.state.settings);
    assert.equal(saved.onboardingComplete, true);
    assert.equal(saved.libraryPath, '');
    assert.equal(saved.gamePath, '/games/Lumenreach');
    await expectStatus(page, 'Setup complete. Your library is ready.', 'ok');
    await screenshot(page, 'notice');
    await page.click('#btn-announcement-ack');
    await expectHidden(page, '#announcement-dialog', true);
    await expectStatus(page, 'Thanks — you can manage plugins from this window.', 'ok');
    const after = await fake(page, () => window.__fake.state.settings);
    assert.equal(after.acknowledgedAnnouncementId, NOTICE_ID);

    const nextStart = await suite.open({ settings: after });
    await expectStatus(nextStart, 'Ready. Import zip files to build your plugin library.');
    await expectHidden(nextStart, '#setup-wizard', true);
    await expectHidden(nextStart, '#announcement-dialog', true);
  });

  it('needs a folder before step 2, and auto detect can fail', async () => {
    const page = await suite.open({ settings: { ...NEW_USER.settings, gamePath: '' }, detectedGamePath: null });
    await expectText(page, '#wizard-game-status', 'No folder yet. Auto detect or select the install folder.');
    await page.click('#btn-wizard-next');
    await expectText(page, '#wizard-error', 'Select a Lumenreach folder before continuing.');
    await page.click('#btn-wizard-detect-game');
    await expectText(page, '#wizard-game-status', 'Could not find Lumenreach automatically. Select the folder that contains Lumenreach.exe.');
    await expectText(page, '#wizard-error', 'Auto detect did not find Lumenreach.');
    await fake(page, () => { window.__fake.state.detectedGamePath = '/srv/Lumenreach'; });
    await page.click('#btn-wizard-detect-game');
    await expectText(page, '#wizard-game-status', 'Found Lumenreach at /srv/Lumenreach');
    await expectHidden(page, '#wizard-error', true);
    await expectProp(page, '#game-path', 'value', '/srv/Lumenreach');
    await until(page, () => window.__fake.state.settings.gamePath === '/srv/Lumenreach');
  });

  it('step 1 stays when its save fails', async () => {
    const page = await suite.open({ ...NEW_USER, fail: { save_settings: 'settings.json: Permission denied' } });
    await page.click('#btn-wizard-next');
    await expectText(page, '#wizard-error', 'settings.json: Permission denied');
    await expectText(page, '#setup-wizard-step', 'Step 1 of 4');
  });

  it('goes on to the end when default hotkeys are taken, and the Settings tab shows them beside their bindings', async () => {
    const page = await suite.open({ ...NEW_USER, takenHotkeys: ['F2', 'Ctrl+H'] });
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 2 of 4');
    await expectHidden(page, '#wizard-error', true);
    await expectHidden(page, '#wizard-warning', false);
    const warning = await page.textContent('#wizard-warning');
    assert.match(warning, /^Saved\. These hotkeys could not be registered; change them on the Settings tab: /);
    assert.match(warning, /Unlock HUDs \(F2\): failed to register the global shortcut F2 \(the key combination is taken by another program\)/);
    assert.match(warning, /Hide HUDs \(Ctrl\+H\): /);
    assert.equal(await fake(page, () => window.__fake.state.settings.gamePath), '/games/Lumenreach');
    await screenshot(page, 'wizard-step2-hotkeys-taken');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 3 of 4');
    await expectHidden(page, '#wizard-warning', true);
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 4 of 4');
    await page.click('#btn-wizard-next');
    await expectHidden(page, '#setup-wizard', true);
    assert.equal(await fake(page, () => window.__fake.state.settings.onboardingComplete), true);
    await expectStatus(page, 'Setup complete. Your library is ready.', 'ok');

    await page.click('#btn-announcement-ack');
    await page.click('#tab-settings');
    await expectHidden(page, '#hotkey-warning-unlockHuds', false);
    await expectText(page, '#hotkey-warning-unlockHuds',
      'Unlock HUDs (F2): failed to register the global shortcut F2 (the key combination is taken by another program)');
    await expectHidden(page, '#hotkey-warning-hideHuds', false);
    for (const key of ['resetHudPositions', 'reloadPlugins', 'resetEncounter']) {
      await expectHidden(page, `#hotkey-warning-${key}`, true);
    }
    await expectText(page, '#hotkey-unlockHuds', 'F2');
    await screenshot(page, 'settings-hotkeys-taken');
    noPageErrors(page);
  });

  it('an auto-detect error in the status strip goes when the wizard moves on', async () => {
    const page = await suite.open({ settings: { ...NEW_USER.settings, gamePath: '' }, detectedGamePath: null });
    await page.click('#btn-wizard-detect-game');
    await expectStatus(page, 'Auto detect did not find Lumenreach.', 'error');
    await page.fill('#wizard-game-path', '/srv/Lumenreach');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 2 of 4');
    await expectStatus(page, '', 'info');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 3 of 4');
    await expectStatus(page, '', 'info');
  });

  it('an error cleared in the wizard leaves the status strip with it', async () => {
    const page = await suite.open({
      settings: { ...NEW_USER.settings, gamePath: '' }, detectedGamePath: null, dialogOpen: ['/srv/Lumenreach'],
    });
    await page.click('#btn-wizard-detect-game');
    await expectStatus(page, 'Auto detect did not find Lumenreach.', 'error');
    await page.click('#btn-wizard-browse-game');
    await expectProp(page, '#wizard-game-path', 'value', '/srv/Lumenreach');
    await expectHidden(page, '#wizard-error', true);
    await expectStatus(page, '', 'info');

    // A strip text of another action is left alone.
    await page.click('#btn-wizard-detect-game');
    await expectStatus(page, 'Auto detect did not find Lumenreach.', 'error');
    await fake(page, () => window.__fake.emit('qz://plugin-error', { id: 'hud', error: 'index.html missing' }));
    await expectStatus(page, 'Failed to open hud: index.html missing', 'error');
    await page.click('#btn-wizard-browse-game');
    await until(page, () => window.__fake.opens.length === 2);
    await expectStatus(page, 'Failed to open hud: index.html missing', 'error');
  });

  it('without the capture right, Next is disabled and the setcap command is offered to copy', async () => {
    const page = await suite.open({ ...NEW_USER, npcap: NO_RIGHT, capture: IDLE });
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-title', 'Allow network capture');
    await expectText(page, '#wizard-npcap-compatible', 'Not ready');
    await expectText(page, '#wizard-npcap-installed', 'Yes');
    await expectText(page, '#wizard-npcap-message', NO_RIGHT.message);
    await expectText(page, '#wizard-npcap-command', GRANT);
    await expectText(page, '#btn-wizard-npcap-download', 'Copy command');
    await expectProp(page, '#btn-wizard-next', 'disabled', true);
    const copy = await page.textContent('#setup-wizard-copy');
    assert.match(copy, /libpcap/);
    assert.match(copy, /capture right/);
    assert.doesNotMatch(await page.textContent('#setup-wizard'), /Npcap|WinPcap/);
    await screenshot(page, 'wizard-step2-without-right');
    await page.evaluate(() => { document.getElementById('btn-wizard-next').disabled = false; });
    await page.click('#btn-wizard-next');
    await expectText(page, '#wizard-error', 'Grant the capture right before continuing.');
    await page.click('#btn-wizard-npcap-download');
    await expectStatus(page, 'Command copied. Run it in a terminal, then restart Plugin Manager.', 'ok');
    assert.deepEqual(await fake(page, () => window.__fake.clipboard), [GRANT]);
    assert.deepEqual(await calls(page, 'open_npcap_download'), []);
    await fake(page, () => {
      window.__fake.state.npcap = { installed: true, winpcapCompatible: true, message: 'libpcap is installed and ready for capture.', grantCommand: '' };
    });
    await page.click('#btn-wizard-npcap-refresh');
    await expectProp(page, '#btn-wizard-next', 'disabled', false);
    await expectHidden(page, '#wizard-npcap-command', true);
    assert.deepEqual(await calls(page, 'start_capture'), []);
  });

  it('without libpcap, Next says to install it and offers no command', async () => {
    const page = await suite.open({ ...NEW_USER, npcap: NO_LIBPCAP, capture: IDLE });
    await page.click('#btn-wizard-next');
    await expectText(page, '#wizard-npcap-installed', 'No');
    await expectHidden(page, '#btn-wizard-npcap-download', true);
    await page.evaluate(() => { document.getElementById('btn-wizard-next').disabled = false; });
    await page.click('#btn-wizard-next');
    await expectText(page, '#wizard-error', 'Install libpcap before continuing.');
  });

  it('a failing Npcap read shows Error and disables Next', async () => {
    const page = await suite.open({ ...NEW_USER });
    await fake(page, () => { window.__fake.missing.add('get_npcap_status'); });
    await page.click('#btn-wizard-next');
    await expectText(page, '#wizard-npcap-installed', 'Error');
    await expectText(page, '#wizard-npcap-compatible', 'Error');
    await expectText(page, '#wizard-npcap-message', 'Command get_npcap_status not found');
    await expectProp(page, '#btn-wizard-next', 'disabled', true);
  });

  it('going back from step 3 reads Npcap again; a chosen folder is kept', async () => {
    const page = await suite.open({ ...NEW_USER, dialogOpen: ['/data/zips'] });
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 2 of 4');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 3 of 4');
    await page.click('#btn-wizard-browse-library');
    await expectProp(page, '#wizard-library-path', 'value', '/data/zips');
    await expectText(page, '#wizard-library-status', 'New zips will be stored in this folder.');
    const reads = (await calls(page, 'get_npcap_status')).length;
    await page.click('#btn-wizard-back');
    await expectText(page, '#setup-wizard-step', 'Step 2 of 4');
    await until(page, (n) => window.__fake.callsOf('get_npcap_status').length === n + 1, reads);
    await page.click('#btn-wizard-next');
    await expectProp(page, '#wizard-library-path', 'value', '/data/zips');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 4 of 4');
    assert.deepEqual(await calls(page, 'set_library_path'), [{ path: '/data/zips', moveFiles: false }]);
    await expectProp(page, '#library-path', 'value', '/data/zips');
    await page.click('#btn-wizard-back');
    await expectText(page, '#setup-wizard-step', 'Step 3 of 4');
  });

  it('reaches step 4 even when the library folder cannot be saved; Finish can fail', async () => {
    const page = await suite.open({ ...NEW_USER, fail: { set_library_path: 'Folder is not writable' } });
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 2 of 4');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 3 of 4');
    await page.click('#btn-wizard-next');
    await expectText(page, '#setup-wizard-step', 'Step 4 of 4');
    await fake(page, () => { window.__fake.fail.save_settings = 'settings.json: disk full'; });
    await page.click('#btn-wizard-next');
    await expectText(page, '#wizard-error', 'settings.json: disk full');
    await expectHidden(page, '#setup-wizard', false);
    await expectText(page, '#setup-wizard-step', 'Step 4 of 4');
  });

  it('Escape does not close the wizard', async () => {
    const page = await suite.open(NEW_USER);
    await page.keyboard.press('Escape');
    await expectHidden(page, '#setup-wizard', false);
  });
});

describe('notice', () => {
  const OLD_NOTICE = { settings: { onboardingComplete: true, acknowledgedAnnouncementId: 'mods-overlays-policy-2025-01' } };

  it('shows at start for an older notice id; Escape does not close it', async () => {
    const page = await suite.open(OLD_NOTICE);
    await expectHidden(page, '#announcement-dialog', false);
    await expectHidden(page, '#setup-wizard', true);
    await page.keyboard.press('Escape');
    await expectHidden(page, '#announcement-dialog', false);
    await page.click('#btn-announcement-discord');
    await until(page, () => window.__fake.callsOf('open_external_url').length === 1);
    const [{ url }] = await calls(page, 'open_external_url');
    assert.ok(url.startsWith('https://'));
    await expectHidden(page, '#announcement-dialog', false);
  });

  it('stays when acknowledging fails, and shows a failing link', async () => {
    const page = await suite.open({ ...OLD_NOTICE, fail: { save_settings: 'settings.json: Permission denied', open_external_url: 'No browser found.' } });
    await page.click('#btn-announcement-ack');
    await expectText(page, '#announcement-error', 'settings.json: Permission denied');
    await expectHidden(page, '#announcement-dialog', false);
    await page.click('#btn-announcement-discord');
    await expectText(page, '#announcement-error', 'No browser found.');
    await expectStatus(page, 'No browser found.', 'error');
  });
});
