// Page start-up: wires every control, then loads settings, library and polls.
import { invoke, appVersion, failureText } from './bridge.js';
import { state } from './state.js';
import { status, guardBusyInput } from './busy.js';
import { byId } from './dom.js';
import {
  wireFrame, listenToBackEnd, checkGameRunning, startGameWatch, checkAppUpdate, setUpDeepLinks,
} from './shell.js';
import { wirePluginsTab, reloadLibrary } from './plugins.js';
import { wireConfigEditor } from './config-editor.js';
import { wireCaptureTab, startCaptureAtLaunch } from './capture.js';
import { wireSettingsTab, loadSettingsIntoPage, readLibraryField, hotkeyWarningText } from './settings.js';
import { wireWizard, openWizard, showNoticeWhenDue } from './wizard.js';

async function start() {
  // 1. Tabs, title bar, controls and events.
  guardBusyInput();
  wirePluginsTab();
  wireConfigEditor();
  wireCaptureTab();
  wireSettingsTab();
  wireWizard();
  wireFrame();
  await listenToBackEnd();

  try {
    // 2. Settings and the library folder.
    const settings = await invoke('get_settings');
    loadSettingsIntoPage(settings);
    await readLibraryField();

    // 3. Version.
    let version = '1.1.9';
    try {
      const answer = await appVersion();
      if (typeof answer === 'string' && answer !== '') version = answer;
    } catch {
      // the build's own version
    }
    byId('app-about-version').textContent = `Version ${version}`;

    // 4. Wizard or notice.
    if (state.settings.onboardingComplete) showNoticeWhenDue();
    else openWizard();

    // 5. Library.
    await reloadLibrary();

    // 6. Game-running watch.
    await checkGameRunning({ silent: true });
    startGameWatch();
  } catch (error) {
    status(failureText(error), 'error');
    return;
  }

  // 7. and 8. run beside the rest.
  startCaptureAtLaunch().catch(() => {});
  checkAppUpdate();

  // 9. Deep links.
  await setUpDeepLinks();

  // 10. Ready, unless a hotkey could not be registered: that says so, as a
  // save would, instead of a "Ready" with a dead key.
  const warning = hotkeyWarningText();
  if (warning) status(warning, 'error');
  else if (state.gameRunning) status('Lumenreach is running. Overlay plugins can still be enabled or disabled.', 'ok');
  else status('Ready. Import zip files to build your plugin library.', 'info');
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
