// Every lengthy action ends with its outcome in the status strip, never with
// the text it showed while it ran.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, expectStatus, expectText, fake, until, holdClock,
} from '../support/harness.js';

const NEW_USER = { settings: { onboardingComplete: false, acknowledgedAnnouncementId: '' } };

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

async function finalStatus(page) {
  await until(page, () => !document.body.classList.contains('is-busy'));
  return page.evaluate(() => {
    const strip = document.getElementById('status-message');
    return [strip.textContent, strip.dataset.kind];
  });
}

describe('busy actions end on their outcome', () => {
  const cases = [
    {
      what: 'Detect on the Settings tab',
      open: [{}, { storage: { 'qz-manager-tab': 'settings' } }],
      run: (page) => page.click('#btn-detect-game'),
      outcome: ['Detected game at /games/Lumenreach', 'ok'],
    },
    {
      what: 'the wizard\'s auto detect that finds the game',
      open: [{ ...NEW_USER, detectedGamePath: '/srv/Lumenreach' }],
      run: (page) => page.click('#btn-wizard-detect-game'),
      outcome: ['Found Lumenreach at /srv/Lumenreach', 'ok'],
    },
    {
      what: 'the wizard\'s auto detect that finds nothing',
      open: [{ ...NEW_USER, detectedGamePath: null }],
      run: (page) => page.click('#btn-wizard-detect-game'),
      outcome: ['Auto detect did not find Lumenreach.', 'error'],
    },
    {
      what: 'the wizard\'s library step',
      open: [NEW_USER],
      run: async (page) => {
        await page.click('#btn-wizard-next');
        await expectText(page, '#setup-wizard-step', 'Step 2 of 4');
        await page.click('#btn-wizard-next');
        await expectText(page, '#setup-wizard-step', 'Step 3 of 4');
        await page.click('#btn-wizard-next');
        await expectText(page, '#setup-wizard-step', 'Step 4 of 4');
      },
      outcome: ['Library folder saved.', 'ok'],
    },
    ...[
      ['library', 'Opened the library folder.'],
      ['plugins', 'Opened the plugins folder.'],
      ['logs', 'Opened the logs folder.'],
    ].map(([folder, text]) => ({
      what: `Open ${folder}`,
      open: [{}, { storage: { 'qz-manager-tab': 'settings' } }],
      run: (page) => page.click(`#btn-open-${folder}`),
      outcome: [text, 'ok'],
    })),
  ];
  for (const c of cases) {
    it(c.what, async () => {
      const page = await suite.open(...c.open);
      await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
      await c.run(page);
      await expectStatus(page, ...c.outcome);
      const [text] = await finalStatus(page);
      assert.ok(!text.endsWith('…'), `"${text}" is an in-progress text`);
    });
  }
});

describe('a capture start is followed by what became of it', () => {
  const IDLE = { running: false, device: null, udpPackets: 0, message: 'Capture idle.', gameFocused: false };
  const STARTING = 'Starting capture on auto (passive UDP)…';

  async function startFromTheButton(page) {
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await page.click('#btn-capture-stop');
    await expectStatus(page, 'Capture stopped.', 'ok');
    await page.click('#btn-capture-start');
    await expectStatus(page, STARTING, 'ok');
    await holdClock(page);
  }

  const outcomes = [
    ['it fails', { running: false, message: 'Capture error: libpcap error: socket: Operation not permitted' },
      'Capture error: libpcap error: socket: Operation not permitted', 'error'],
    ['it runs', { running: true, device: 'Intel(R) Ethernet', message: 'Capturing on Intel(R) Ethernet (passive UDP).' },
      'Capturing on Intel(R) Ethernet (passive UDP).', 'ok'],
  ];
  for (const [what, after, text, kind] of outcomes) {
    it(`when ${what}`, async () => {
      const page = await suite.open({}, { storage: { 'qz-manager-tab': 'capture' }, clock: true });
      await startFromTheButton(page);
      // Still starting at the first poll: the text stays.
      await page.clock.runFor(1500);
      await expectStatus(page, STARTING, 'ok');
      await fake(page, (capture) => Object.assign(window.__fake.state.capture, capture), after);
      await page.clock.runFor(1500);
      await expectStatus(page, text, kind);
    });
  }

  it('when the answer itself says capture is not running', async () => {
    const page = await suite.open({}, { storage: { 'qz-manager-tab': 'capture' } });
    await expectStatus(page, 'Ready. Import zip files to build your plugin library.');
    await page.click('#btn-capture-stop');
    await expectStatus(page, 'Capture stopped.', 'ok');
    await fake(page, (failed) => { window.__fake.responses.start_capture = failed; },
      { ...IDLE, message: 'Capture error: No libpcap capture devices found.' });
    await page.click('#btn-capture-start');
    await expectStatus(page, 'Capture error: No libpcap capture devices found.', 'error');
  });

  it('leaves a later text alone', async () => {
    const page = await suite.open({}, { storage: { 'qz-manager-tab': 'capture' }, clock: true });
    await startFromTheButton(page);
    await page.click('#btn-npcap-refresh');
    await expectStatus(page, 'libpcap is installed and ready for capture.', 'ok');
    await fake(page, () => Object.assign(window.__fake.state.capture, { running: false, message: 'Capture error: gone' }));
    await page.clock.runFor(1500);
    await expectText(page, '#capture-message', 'Capture error: gone');
    await expectStatus(page, 'libpcap is installed and ready for capture.', 'ok');
  });
});
