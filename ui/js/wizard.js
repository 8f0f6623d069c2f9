// First-run wizard and the one-time notice.
import { invoke, failureText } from './bridge.js';
import { state } from './state.js';
import { status, statusText, runBusy } from './busy.js';
import { byId, setErrorLine, setLook } from './dom.js';
import {
  readNpcapStatus, onNpcapStatus, copyGrantCommand, captureNotReadyText, CAPTURE_FIELDS,
} from './capture.js';
import { readLibraryField, pickFolder, saveSettings, hotkeyWarningText } from './settings.js';
import { reloadLibrary } from './plugins.js';
import { openLayer, closeLayer, keepFocusInLayer } from './layers.js';

export const NOTICE_ID = 'mods-overlays-policy-2026-08';
const DISCORD_ANNOUNCEMENT_URL = 'https://discord.gg/lumenreach';

const WIZARD_FIELDS = {
  installed: 'wizard-npcap-installed',
  compatible: 'wizard-npcap-compatible',
  message: 'wizard-npcap-message',
  command: 'wizard-npcap-command',
  copy: 'btn-wizard-npcap-download',
};

const STEPS = {
  1: {
    title: 'Find Lumenreach',
    copy: 'Auto detect your install folder, or select it yourself. This is the folder that contains Lumenreach.exe.',
  },
  2: {
    title: 'Allow network capture',
    copy: 'Overlay plugins read Lumenreach network traffic through libpcap, which needs the capture right. When it is missing, run the command below once in a terminal, restart Plugin Manager, then refresh the status.',
  },
  3: {
    title: 'Choose a library folder',
    copy: 'Pick where plugin zip files are stored, or use the application default.',
  },
  4: {
    title: 'Get plugins',
    copy: 'Community plugins are listed on the Lumenreach plugins website. Download a plugin there as a zip, then import it into your library.',
  },
};

// statusError: the error text the wizard last put in the status strip; it
// is a copy of the error line and goes when that line is cleared or changed.
const wizard = { step: 1, libraryChoice: '', showing: false, npcapFailed: false, statusError: null };

export function isWizardShowing() {
  return wizard.showing;
}

export function isNoticeShowing() {
  return !byId('announcement-dialog').hidden;
}

/** The strip's copy of a wizard error goes with the error itself. */
function dropStatusError() {
  if (wizard.statusError === null) return;
  if (statusText() === wizard.statusError) status('', 'info');
  wizard.statusError = null;
}

function setWizardError(message) {
  setErrorLine('wizard-error', message);
  if (message !== wizard.statusError) dropStatusError();
}

function statusError(message) {
  status(message, 'error');
  wizard.statusError = message;
}

/**
 * Hotkeys a save (or the start-up) could not register do not hold the
 * wizard up: it says so and goes on.
 */
function setWizardWarning(warning, { saved = true } = {}) {
  const told = `These hotkeys could not be registered; change them on the Settings tab: ${warning}`;
  setErrorLine('wizard-warning', warning ? (saved ? `Saved. ${told}` : told) : '');
}

function setLine(id, message, look = null) {
  const line = byId(id);
  line.textContent = message;
  setLook(line, look);
}

function drawNext() {
  const next = byId('btn-wizard-next');
  next.textContent = wizard.step === 4 ? 'Finish' : 'Next';
  const usable = !wizard.npcapFailed && !!state.npcapStatus && state.npcapStatus.winpcapCompatible === true;
  next.disabled = wizard.step === 2 && !usable;
}

function showStep(k) {
  wizard.step = k;
  byId('setup-wizard-step').textContent = `Step ${k} of 4`;
  byId('setup-wizard-title').textContent = STEPS[k].title;
  byId('setup-wizard-copy').textContent = STEPS[k].copy;
  for (const panel of document.querySelectorAll('#setup-wizard .wizard-panel')) {
    panel.hidden = panel.dataset.step !== String(k);
  }
  document.querySelectorAll('#setup-wizard .wizard-dots i').forEach((dot, index) => {
    dot.classList.toggle('is-done', index < k - 1);
    dot.classList.toggle('is-current', index === k - 1);
  });
  byId('btn-wizard-back').hidden = k === 1;
  drawNext();
  setWizardError('');
  setWizardWarning('');
  // A control that left with the old step's panel hands the focus to Next.
  keepFocusInLayer(byId('btn-wizard-next'));
}

async function readWizardNpcap() {
  try {
    await readNpcapStatus(WIZARD_FIELDS);
    wizard.npcapFailed = false;
  } catch {
    // the fields show "Error" and the message; Next stays disabled
    wizard.npcapFailed = true;
  }
  drawNext();
}

export function openWizard() {
  wizard.showing = true;
  const gamePath = byId('game-path').value.trim();
  byId('wizard-game-path').value = gamePath;
  wizard.libraryChoice = state.settings.libraryPath;
  byId('wizard-library-path').value = wizard.libraryChoice;
  byId('setup-wizard').hidden = false;
  openLayer(byId('setup-wizard'));
  showStep(1);
  setLine(
    'wizard-game-status',
    gamePath
      ? 'Detected a Lumenreach folder. Continue, or choose a different one.'
      : 'No folder yet. Auto detect or select the install folder.',
  );
  // Hotkeys the start-up could not register, as a save in the wizard says them.
  setWizardWarning(hotkeyWarningText(), { saved: false });
}

async function saveFromWizard() {
  try {
    const { answer, warning } = await saveSettings();
    return { ok: true, answer, warning };
  } catch (error) {
    const message = failureText(error);
    statusError(message);
    setWizardError(message);
    return { ok: false };
  }
}

// ---- Step 1 -------------------------------------------------------------

async function autoDetect() {
  setWizardError('');
  await runBusy(
    'Detecting game path…',
    async () => {
      const folder = await invoke('detect_game_path');
      if (typeof folder !== 'string' || folder === '') {
        setLine(
          'wizard-game-status',
          'Could not find Lumenreach automatically. Select the folder that contains Lumenreach.exe.',
          'error',
        );
        setWizardError('Auto detect did not find Lumenreach.');
        statusError('Auto detect did not find Lumenreach.');
        return;
      }
      byId('wizard-game-path').value = folder;
      byId('game-path').value = folder;
      setLine('wizard-game-status', `Found Lumenreach at ${folder}`, 'good');
      const { warning } = await saveSettings();
      setWizardWarning(warning);
      status(`Found Lumenreach at ${folder}`, 'ok');
    },
    {
      onError: (message) => {
        wizard.statusError = message;
        setWizardError(message);
      },
    },
  );
}

async function browseGame() {
  try {
    const folder = await pickFolder('Select Lumenreach install folder');
    if (!folder) return;
    byId('wizard-game-path').value = folder;
    setLine('wizard-game-status', folder);
    setWizardError('');
  } catch (error) {
    setWizardError(failureText(error));
  }
}

async function nextFromStep1() {
  const folder = byId('wizard-game-path').value.trim();
  if (!folder) {
    setWizardError('Select a Lumenreach folder before continuing.');
    return;
  }
  byId('game-path').value = folder;
  const saved = await saveFromWizard();
  if (!saved.ok) return;
  const answer = saved.answer;
  if (answer && typeof answer.catalogUrl === 'string') state.settings.catalogUrl = answer.catalogUrl;
  if (answer && typeof answer.libraryPath === 'string') state.settings.libraryPath = answer.libraryPath;
  showStep(2);
  setWizardWarning(saved.warning);
  await readWizardNpcap();
}

// ---- Step 2 -------------------------------------------------------------

async function nextFromStep2() {
  if (!(state.npcapStatus && state.npcapStatus.winpcapCompatible === true)) {
    setWizardError(captureNotReadyText('before continuing.'));
    return;
  }
  showStep(3);
  if (byId('wizard-library-path').value === '') await useDefaultLibrary();
}

// ---- Step 3 -------------------------------------------------------------

async function useDefaultLibrary() {
  wizard.libraryChoice = '';
  setWizardError('');
  let inEffect = '';
  try {
    const answer = await invoke('get_library_path');
    inEffect = typeof answer === 'string' ? answer : '';
  } catch (error) {
    setWizardError(failureText(error));
  }
  byId('wizard-library-path').value = inEffect;
  setLine('wizard-library-status', 'Using the application default library folder.');
}

async function chooseLibrary() {
  try {
    const folder = await pickFolder('Select plugin library folder');
    if (!folder) return;
    wizard.libraryChoice = folder;
    byId('wizard-library-path').value = folder;
    setLine('wizard-library-status', 'New zips will be stored in this folder.');
    setWizardError('');
  } catch (error) {
    setWizardError(failureText(error));
  }
}

async function nextFromStep3() {
  await runBusy(
    'Saving library folder…',
    async () => {
      const answer = await invoke('set_library_path', { path: wizard.libraryChoice, moveFiles: false });
      state.settings.libraryPath = answer && typeof answer.libraryPath === 'string' ? answer.libraryPath : '';
      await readLibraryField();
      status('Library folder saved.', 'ok');
    },
    { onError: () => {} },
  );
  showStep(4);
}

// ---- Step 4 -------------------------------------------------------------

async function openWebsite() {
  try {
    await invoke('open_catalog_website');
  } catch (error) {
    const message = failureText(error);
    statusError(message);
    setWizardError(message);
  }
}

async function finish() {
  state.settings.onboardingComplete = true;
  const saved = await saveFromWizard();
  if (!saved.ok) {
    state.settings.onboardingComplete = false;
    return;
  }
  const answer = saved.answer;
  if (answer && typeof answer.libraryPath === 'string') state.settings.libraryPath = answer.libraryPath;
  wizard.showing = false;
  byId('setup-wizard').hidden = true;
  closeLayer(byId('setup-wizard'));
  await readLibraryField();
  try {
    await reloadLibrary();
  } catch (error) {
    status(failureText(error), 'error');
  }
  try {
    await readNpcapStatus(CAPTURE_FIELDS);
  } catch {
    // shown in the Npcap bar
  }
  status('Setup complete. Your library is ready.', 'ok');
  showNoticeWhenDue();
}

async function next() {
  if (wizard.step === 1) await nextFromStep1();
  else if (wizard.step === 2) await nextFromStep2();
  else if (wizard.step === 3) await nextFromStep3();
  else await finish();
}

async function back() {
  if (wizard.step === 2) showStep(1);
  else if (wizard.step === 3) {
    showStep(2);
    await readWizardNpcap();
  } else if (wizard.step === 4) showStep(3);
}

// ---- Notice -------------------------------------------------------------

export function noticeDue() {
  return (
    state.settings.onboardingComplete === true &&
    state.settings.acknowledgedAnnouncementId !== NOTICE_ID &&
    !wizard.showing
  );
}

export function showNoticeWhenDue() {
  if (!noticeDue()) return;
  setErrorLine('announcement-error', '');
  byId('announcement-dialog').hidden = false;
  openLayer(byId('announcement-dialog'), { focus: byId('btn-announcement-ack') });
}

async function acknowledge() {
  const previous = state.settings.acknowledgedAnnouncementId;
  state.settings.acknowledgedAnnouncementId = NOTICE_ID;
  try {
    await saveSettings();
  } catch (error) {
    state.settings.acknowledgedAnnouncementId = previous;
    const message = failureText(error);
    setErrorLine('announcement-error', message);
    status(message, 'error');
    return;
  }
  byId('announcement-dialog').hidden = true;
  closeLayer(byId('announcement-dialog'));
  status('Thanks — you can manage plugins from this window.', 'ok');
}

async function openAnnouncement() {
  try {
    await invoke('open_external_url', { url: DISCORD_ANNOUNCEMENT_URL });
    setErrorLine('announcement-error', '');
  } catch (error) {
    const message = failureText(error);
    setErrorLine('announcement-error', message);
    status(message, 'error');
  }
}

export function wireWizard() {
  byId('btn-wizard-detect-game').addEventListener('click', autoDetect);
  byId('btn-wizard-browse-game').addEventListener('click', browseGame);
  byId('btn-wizard-npcap-download').addEventListener('click', async () => {
    const failure = await copyGrantCommand();
    if (failure) setWizardError(failure);
  });
  byId('btn-wizard-npcap-refresh').addEventListener('click', readWizardNpcap);
  byId('btn-wizard-library-default').addEventListener('click', useDefaultLibrary);
  byId('btn-wizard-browse-library').addEventListener('click', chooseLibrary);
  byId('btn-wizard-open-website').addEventListener('click', openWebsite);
  byId('btn-wizard-next').addEventListener('click', next);
  byId('btn-wizard-back').addEventListener('click', back);
  byId('btn-announcement-ack').addEventListener('click', acknowledge);
  byId('btn-announcement-discord').addEventListener('click', openAnnouncement);
  onNpcapStatus(() => {
    if (wizard.showing && wizard.step === 2) drawNext();
  });
}
