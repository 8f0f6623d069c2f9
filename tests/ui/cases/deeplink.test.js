// Install links: any web page can open one, so the page asks first, naming
// the plugin from its catalog record, and installs nothing without a yes.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startSuite, expectStatus, calls, asks, emit, fake, until, holdClock, noPageErrors,
} from '../support/harness.js';

const catalog = {
  'damage-meter': { id: 'damage-meter', name: 'Damage Meter', latestVersion: '1.2.0' },
  abc: { id: 'ABC', name: '   ', latestVersion: '' },
  'loot-log': { id: 'loot-log', name: 'Loot Log', latestVersion: '0.3.1' },
};
const READY = 'Ready. Import zip files to build your plugin library.';
const QUESTION_OPTIONS = { title: 'Install plugin', kind: 'info', okLabel: 'Install', cancelLabel: 'Cancel' };
const question = (name, version, id) => (
  `A link asks to install and enable the catalog plugin "${name}"${version} (${id}). Install it?`
);

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

describe('install links', () => {
  it('ask first, naming the catalog record, and install on yes', async () => {
    const page = await suite.open({ catalog, deepLinks: ['lumenreach://install/Damage-Meter'] });
    await expectStatus(page, 'Installed and enabled Damage Meter.', 'ok');
    assert.deepEqual(await asks(page), [
      { text: question('Damage Meter', ' version 1.2.0', 'damage-meter'), options: QUESTION_OPTIONS },
    ]);
    const order = await fake(page, () => window.__fake.calls.map((c) => c.command)
      .filter((c) => c === 'list_catalog_mods' || c === 'install_from_catalog'));
    assert.deepEqual(order, ['list_catalog_mods', 'install_from_catalog']);
    assert.deepEqual(await calls(page, 'install_from_catalog'), [{ id: 'damage-meter' }]);
    noPageErrors(page);
  });

  it('install nothing on no, and ask no second time for a repeat within 4 s', async () => {
    const page = await suite.open({ catalog, ask: [false] }, { clock: true });
    await expectStatus(page, READY);
    await holdClock(page);
    const link = ['lumenreach://install/damage-meter'];
    await emit(page, 'deep-link://new-url', link);
    await expectStatus(page, 'Did not install Damage Meter.', 'info');
    await emit(page, 'deep-link://new-url', link);
    assert.equal((await asks(page)).length, 1);
    assert.deepEqual(await calls(page, 'install_from_catalog'), []);
    await page.clock.runFor(4100);
    await emit(page, 'deep-link://new-url', link);
    await expectStatus(page, 'Installed and enabled Damage Meter.', 'ok');
    assert.equal((await asks(page)).length, 2);
  });

  it('name the record by its id when its name is blank, and drop an empty version', async () => {
    const page = await suite.open({ catalog, ask: [false], deepLinks: ['lumenreach://install/abc'] });
    await expectStatus(page, 'Did not install ABC.', 'info');
    assert.deepEqual((await asks(page)).map((a) => a.text), [question('ABC', '', 'ABC')]);
  });

  it('ask nothing and install nothing for an id the catalog does not list or a catalog that fails', async () => {
    const page = await suite.open({ catalog, failOnce: { list_catalog_mods: ['Catalog request failed: offline'] } });
    await expectStatus(page, READY);
    await emit(page, 'deep-link://new-url', ['lumenreach://install/loot-log']);
    await expectStatus(page, 'Catalog request failed: offline', 'error');
    await emit(page, 'deep-link://new-url', ['lumenreach://install/ghost']);
    await expectStatus(page, "Catalog mod 'ghost' was not found.", 'error');
    assert.deepEqual(await asks(page), []);
    assert.deepEqual(await calls(page, 'install_from_catalog'), []);
    // A failed look-up may be tried again at once.
    await emit(page, 'deep-link://new-url', ['lumenreach://install/loot-log']);
    await expectStatus(page, 'Installed and enabled Loot Log.', 'ok');
  });

  it('take links one at a time: the second question waits for the first answer', async () => {
    const page = await suite.open({ catalog });
    await expectStatus(page, READY);
    // Questions stay open until the test answers them.
    await fake(page, () => {
      window.__answers = [];
      window.__LRPM__.dialog.ask = (text) => new Promise((resolve) => window.__answers.push({ text, resolve }));
    });
    await emit(page, 'deep-link://new-url', ['lumenreach://install/damage-meter']);
    await emit(page, 'deep-link://new-url', ['lumenreach://install/loot-log']);
    await until(page, () => window.__answers.length === 1);
    assert.deepEqual(await calls(page, 'install_from_catalog'), []);
    assert.equal(await fake(page, () => window.__fake.callsOf('list_catalog_mods').length), 1);
    await fake(page, () => window.__answers[0].resolve(true));
    await until(page, () => window.__answers.length === 2);
    assert.match(await fake(page, () => window.__answers[1].text), /"Loot Log" version 0\.3\.1 \(loot-log\)/);
    await fake(page, () => window.__answers[1].resolve(false));
    await expectStatus(page, 'Did not install Loot Log.', 'info');
    assert.deepEqual(await calls(page, 'install_from_catalog'), [{ id: 'damage-meter' }]);
  });
});
