// Capture tab: libpcap and the capture right, adapters, start/stop, the poll
// and start-up capture.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, expectText, expectStatus, expectHidden, expectAttr, expectProp, calls, fake, until,
  screenshot, noPageErrors, holdClock,
} from '../support/harness.js';

const IDLE = { running: false, device: null, udpPackets: 0, message: 'Capture idle.', gameFocused: false };
const MISSING_NPCAP = {
  installed: false, winpcapCompatible: false, downloadUrl: 'https://www.tcpdump.org/', grantCommand: '',
  message: 'libpcap cannot list capture devices (libpcap error: no such library). Overlay plugins need libpcap to read Lumenreach network traffic.',
};
const GRANT = 'sudo setcap cap_net_raw,cap_net_admin+eip /opt/Lumenreach/lumenreach-pm';
const NO_RIGHT = {
  installed: true, winpcapCompatible: false, downloadUrl: 'https://www.tcpdump.org/', grantCommand: GRANT,
  message: `libpcap is installed, but Plugin Manager lacks the capture right. Run this, then restart Plugin Manager: ${GRANT}`,
};
const CAPTURE_TAB = { storage: { 'qz-manager-tab': 'capture' } };

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

function hasLook(page, selector, look) {
  return until(page, ([sel, cls]) => document.querySelector(sel).classList.contains(cls), [selector, `look-${look}`]);
}

describe('start-up capture', () => {
  it('starts capture on its own when capture can start', async () => {
    const page = await suite.open({ capture: IDLE }, CAPTURE_TAB);
    await expectText(page, '#capture-running', 'Running');
    await hasLook(page, '#capture-running', 'good');
    await expectHidden(page, '#btn-capture-start', true);
    await expectHidden(page, '#btn-capture-stop', false);
    assert.deepEqual(await calls(page, 'start_capture'), [{ device: null }]);
    await expectText(page, '#npcap-installed', 'Yes');
    await expectText(page, '#npcap-compatible', 'Ready');
    await hasLook(page, '#npcap-compatible', 'good');
    await expectText(page, '#npcap-message', 'libpcap is installed and ready for capture.');
    await expectHidden(page, '#npcap-command', true);
    await expectHidden(page, '#btn-npcap-download', true);
    await expectAttr(page, '#capture-adapter', 'title', 'Active adapter: auto');
    await screenshot(page, 'tab-capture');
    noPageErrors(page);
  });

  it('without libpcap: Start disabled and no capture at start-up', async () => {
    const page = await suite.open({ capture: IDLE, npcap: MISSING_NPCAP }, CAPTURE_TAB);
    await expectText(page, '#npcap-installed', 'No');
    await hasLook(page, '#npcap-installed', 'warn');
    await expectText(page, '#npcap-compatible', 'Not ready');
    await hasLook(page, '#npcap-message', 'error');
    await expectHidden(page, '#btn-npcap-download', true);
    await expectProp(page, '#btn-capture-start', 'disabled', true);
    await expectText(page, '#capture-running', 'Idle');
    await until(page, () => window.__fake.callsOf('get_capture_status').length === 1);
    assert.deepEqual(await calls(page, 'start_capture'), []);
    await page.evaluate(() => { document.getElementById('btn-capture-start').disabled = false; });
    await page.click('#btn-capture-start');
    await expectStatus(page, 'Install libpcap before starting capture.', 'error');
    assert.deepEqual(await calls(page, 'start_capture'), []);
  });

  it('without the capture right: not ready, the setcap command to copy, and no capture', async () => {
    const page = await suite.open({ capture: IDLE, npcap: NO_RIGHT }, CAPTURE_TAB);
    await expectText(page, '#npcap-installed', 'Yes');
    await expectText(page, '#npcap-compatible', 'Not ready');
    await hasLook(page, '#npcap-compatible', 'warn');
    await expectText(page, '#npcap-message', NO_RIGHT.message);
    await hasLook(page, '#npcap-message', 'error');
    await expectText(page, '#npcap-command', GRANT);
    await expectHidden(page, '#btn-npcap-download', false);
    await expectText(page, '#btn-npcap-download', 'Copy command');
    await expectProp(page, '#btn-capture-start', 'disabled', true);
    await until(page, () => window.__fake.callsOf('get_capture_status').length === 1);
    assert.deepEqual(await calls(page, 'start_capture'), []);
    await screenshot(page, 'tab-capture-without-right');

    await page.click('#btn-npcap-download');
    await expectStatus(page, 'Command copied. Run it in a terminal, then restart Plugin Manager.', 'ok');
    assert.deepEqual(await fake(page, () => window.__fake.clipboard), [GRANT]);
    assert.deepEqual(await calls(page, 'open_npcap_download'), [], 'nothing to download on this platform');

    await page.evaluate(() => { document.getElementById('btn-capture-start').disabled = false; });
    await page.click('#btn-capture-start');
    await expectStatus(page, 'Grant the capture right before starting capture.', 'error');
    assert.deepEqual(await calls(page, 'start_capture'), []);
    noPageErrors(page);
  });

  it('a clipboard that refuses says to copy the command by hand', async () => {
    const page = await suite.open({ capture: IDLE, npcap: NO_RIGHT, clipboard: 'deny' }, CAPTURE_TAB);
    await expectHidden(page, '#btn-npcap-download', false);
    await page.click('#btn-npcap-download');
    await expectStatus(page, 'Could not copy the command. Select it and copy it by hand.', 'error');
    await expectText(page, '#npcap-command', GRANT);
  });

  it('shows "Command X not found" on every capture field when the capture commands are unknown', async () => {
    const missing = ['get_npcap_status', 'list_capture_devices', 'get_capture_status', 'start_capture', 'stop_capture'];
    const page = await suite.open({ missing }, CAPTURE_TAB);
    await expectText(page, '#npcap-installed', 'Error');
    await expectText(page, '#npcap-compatible', 'Error');
    await expectText(page, '#npcap-message', 'Command get_npcap_status not found');
    await expectText(page, '#capture-message', 'Command get_capture_status not found');
    await hasLook(page, '#capture-message', 'error');
    await expectProp(page, '#btn-capture-start', 'disabled', true);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#capture-adapter option')].map((o) => [o.value, o.textContent])),
      [['auto', 'Automatic (default route)']]);
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.', 'info');
  });
});

describe('adapters', () => {
  const options = (page) => page.evaluate(() =>
    [...document.querySelectorAll('#capture-adapter option')].map((o) => [o.value, o.textContent, o.title]));

  it('lists devices by description, skipping the automatic entry', async () => {
    const page = await suite.open({}, CAPTURE_TAB);
    await until(page, () => document.querySelectorAll('#capture-adapter option').length === 4);
    assert.deepEqual(await options(page), [
      ['auto', 'Automatic (default route)', ''],
      ['Intel(R) Ethernet Connection I219-V', 'Intel(R) Ethernet Connection I219-V', 'enp3s0'],
      ['Wireless Network Adapter', 'Wireless Network Adapter', 'wlp2s0'],
      ['lo', 'lo', 'lo'],
    ]);
  });

  const matches = [
    ['Intel(R) Ethernet Connection I219-V', 'Intel(R) Ethernet Connection I219-V'],
    ['intel(r) ethernet', 'Intel(R) Ethernet Connection I219-V'],
    ['Wireless Network Adapter (2.4 GHz)', 'Wireless Network Adapter'],
    ['Nothing like it', 'auto'],
  ];
  for (const [preferred, selected] of matches) {
    it(`preferred "${preferred}" selects "${selected}"`, async () => {
      const page = await suite.open({ settings: { preferredCaptureDevice: preferred } }, CAPTURE_TAB);
      await until(page, () => document.querySelectorAll('#capture-adapter option').length === 4);
      await expectProp(page, '#capture-adapter', 'value', selected);
    });
  }

  it('a failing listing still offers the automatic adapter', async () => {
    const page = await suite.open(
      { fail: { list_capture_devices: 'Failed to list libpcap devices: libpcap error: permission denied' } },
      { ...CAPTURE_TAB, clock: true },
    );
    await expectText(page, '#capture-message', 'Capturing on enp3s0 · 120 UDP');
    // The running capture's poll rewrites the line every 1.5 s; hold it so the
    // listing's error stays on screen long enough to read.
    await holdClock(page);
    await page.click('#btn-capture-refresh-adapters');
    await expectText(page, '#capture-message', 'Failed to list libpcap devices: libpcap error: permission denied');
    assert.deepEqual(await options(page), [['auto', 'Automatic (default route)', '']]);
  });

  it('changing the adapter while capturing restarts capture on it and stores it', async () => {
    const page = await suite.open({}, CAPTURE_TAB);
    await until(page, () => document.querySelectorAll('#capture-adapter option').length === 4);
    await page.selectOption('#capture-adapter', 'Wireless Network Adapter');
    await expectStatus(page, 'Starting capture on Wireless Network Adapter (passive UDP)…', 'ok');
    assert.equal((await calls(page, 'stop_capture')).length, 1);
    assert.deepEqual(await calls(page, 'start_capture'), [{ device: 'Wireless Network Adapter' }]);
    const saves = await calls(page, 'save_settings');
    assert.equal(saves.at(-1).settings.preferredCaptureDevice, 'Wireless Network Adapter');

    await page.selectOption('#capture-adapter', 'auto');
    await until(page, () => window.__fake.callsOf('start_capture').length === 2);
    assert.deepEqual((await calls(page, 'start_capture'))[1], { device: null });
    const last = (await calls(page, 'save_settings')).at(-1);
    assert.equal(last.settings.preferredCaptureDevice, '');
  });
});

describe('start, stop and poll', () => {
  it('stops and starts from the buttons', async () => {
    const page = await suite.open({}, CAPTURE_TAB);
    await page.click('#btn-capture-stop');
    await expectStatus(page, 'Capture stopped.', 'ok');
    await expectText(page, '#capture-running', 'Idle');
    await hasLook(page, '#capture-running', 'warn');
    await page.click('#btn-capture-start');
    await expectStatus(page, 'Starting capture on auto (passive UDP)…', 'ok');
    await expectText(page, '#capture-packets', '0');
  });

  it('the poll shows counters, and an ended capture stops it', async () => {
    const page = await suite.open({ capture: IDLE }, { ...CAPTURE_TAB, clock: true });
    await expectText(page, '#capture-running', 'Running');
    await holdClock(page);
    await fake(page, () => {
      Object.assign(window.__fake.state.capture, { udpPackets: 4821, gameFocused: true, message: 'Capturing on enp3s0 · 4821 UDP' });
    });
    await page.clock.runFor(1500);
    await expectText(page, '#capture-packets', '4821');
    await expectText(page, '#capture-game-focused', 'Yes');
    await expectText(page, '#capture-message', 'Capturing on enp3s0 · 4821 UDP');
    await fake(page, () => {
      Object.assign(window.__fake.state.capture, { running: false, message: 'Capture error: the interface went down' });
    });
    await page.clock.runFor(1500);
    await expectText(page, '#capture-running', 'Idle');
    await expectText(page, '#capture-message', 'Capture error: the interface went down');
    await expectHidden(page, '#btn-capture-start', false);
    const polls = (await calls(page, 'get_capture_status')).length;
    await page.clock.runFor(6000);
    assert.equal((await calls(page, 'get_capture_status')).length, polls);
  });

  it('a failing start shows its text through the busy runner', async () => {
    const page = await suite.open({ capture: IDLE, fail: { start_capture: 'libpcap error: no permission' } }, CAPTURE_TAB);
    await expectStatus(page, 'libpcap error: no permission', 'error');
    await expectHidden(page, '#btn-capture-start', false);
    await expectProp(page, '#btn-capture-start', 'disabled', false);
  });
});

describe('libpcap bar', () => {
  it('refresh reports the status, and a failing read', async () => {
    const page = await suite.open({}, CAPTURE_TAB);
    await page.click('#btn-npcap-refresh');
    await expectStatus(page, 'libpcap is installed and ready for capture.', 'ok');
    await fake(page, (npcap) => { window.__fake.state.npcap = npcap; }, MISSING_NPCAP);
    await page.click('#btn-npcap-refresh');
    await expectStatus(page, MISSING_NPCAP.message, 'error');
    await expectProp(page, '#btn-capture-start', 'disabled', true);
    await fake(page, () => { window.__fake.fail.get_npcap_status = 'Npcap probe failed'; });
    await page.click('#btn-npcap-refresh');
    await expectStatus(page, 'Checked libpcap status.', 'error');
    await expectText(page, '#npcap-installed', 'Error');
    await expectText(page, '#npcap-message', 'Npcap probe failed');
    await expectHidden(page, '#btn-npcap-download', true);
  });

  it('a right granted meanwhile (after a restart of the back end) turns the bar ready', async () => {
    const page = await suite.open({ capture: IDLE, npcap: NO_RIGHT }, CAPTURE_TAB);
    await expectText(page, '#npcap-command', GRANT);
    await fake(page, () => {
      window.__fake.state.npcap = {
        installed: true, winpcapCompatible: true, message: 'libpcap is installed and ready for capture.', grantCommand: '',
      };
    });
    await page.click('#btn-npcap-refresh');
    await expectStatus(page, 'libpcap is installed and ready for capture.', 'ok');
    await expectText(page, '#npcap-compatible', 'Ready');
    await expectHidden(page, '#npcap-command', true);
    await expectHidden(page, '#btn-npcap-download', true);
    await expectProp(page, '#btn-capture-start', 'disabled', false);
  });
});
