// Plugin settings dialog: lists a plugin's .cfg files and edits one at a time.
import { invoke, failureText } from './bridge.js';
import { displayName } from './state.js';
import { status, confirm } from './busy.js';
import { byId } from './dom.js';
import { openLayer, closeLayer, topLayer } from './layers.js';

const editor = {
  open: false,
  pluginId: null,
  files: [],
  currentFile: null,
  savedText: '',
  saving: false,
};

/** Every CR LF pair and every lone CR becomes LF. */
export function toLf(value) {
  return String(value).replace(/\r\n?/g, '\n');
}

export function isConfigDialogOpen() {
  return editor.open;
}

/** Open and on top: a confirmation it asked holds the keyboard instead. */
export function configDialogHasKeyboard() {
  return editor.open && topLayer() === byId('mod-settings-dialog');
}

function hasUnsavedChanges() {
  return editor.currentFile !== null && toLf(byId('config-editor').value) !== editor.savedText;
}

/** Label and Save button follow the unsaved-changes state. */
export function refreshEditorState() {
  const label = byId('config-editor-label');
  const unsaved = hasUnsavedChanges();
  if (editor.currentFile === null) label.textContent = 'Select a config file';
  else label.textContent = unsaved ? `${editor.currentFile} (unsaved)` : editor.currentFile;
  byId('btn-config-save').disabled = !unsaved || editor.saving;
}

function clearEditor() {
  const area = byId('config-editor');
  area.value = '';
  area.disabled = true;
  editor.currentFile = null;
  editor.savedText = '';
}

function drawFileList() {
  const list = byId('config-file-list');
  list.replaceChildren();
  for (const file of editor.files) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'config-file';
    button.textContent = file.name;
    button.title = file.name;
    if (file.name === editor.currentFile) {
      button.classList.add('is-current');
      button.setAttribute('aria-current', 'true');
    }
    button.addEventListener('click', () => openFile(file.name));
    list.appendChild(button);
  }
  byId('config-empty').hidden = editor.files.length > 0;
  refreshEditorState();
}

export async function openConfigDialog(entry) {
  editor.open = true;
  editor.pluginId = entry.id;
  byId('mod-settings-name').textContent = displayName(entry);
  byId('mod-settings-dialog').hidden = false;
  openLayer(byId('mod-settings-dialog'));
  let files = [];
  try {
    const answer = await invoke('list_mod_config_files', { id: entry.id });
    files = Array.isArray(answer)
      ? answer.filter((item) => item && typeof item.name === 'string' && item.name !== '')
      : [];
  } catch (error) {
    status(failureText(error), 'error');
  }
  editor.files = files;
  clearEditor();
  drawFileList();
  if (files.length > 0) await openFile(files[0].name);
}

async function openFile(name) {
  if (name === editor.currentFile) return;
  if (hasUnsavedChanges()) {
    const discard = await confirm(`Discard unsaved changes to ${editor.currentFile}?`, {
      title: 'Unsaved config changes',
      kind: 'warning',
    });
    if (!discard) return;
  }
  let contents;
  try {
    contents = await invoke('read_config_file', { name });
  } catch (error) {
    status(failureText(error), 'error');
    return;
  }
  if (!editor.open) return;
  const area = byId('config-editor');
  editor.currentFile = name;
  editor.savedText = toLf(typeof contents === 'string' ? contents : '');
  area.value = editor.savedText;
  area.disabled = false;
  area.focus();
  drawFileList();
}

export async function saveConfig() {
  if (editor.saving || !hasUnsavedChanges()) return;
  const name = editor.currentFile;
  const contents = toLf(byId('config-editor').value);
  editor.saving = true;
  refreshEditorState();
  try {
    await invoke('write_config_file', { name, contents });
    if (editor.currentFile === name) {
      editor.savedText = contents;
      byId('config-editor').value = contents;
    }
    status(`Saved ${name}.`, 'ok');
  } catch (error) {
    status(failureText(error), 'error');
  } finally {
    editor.saving = false;
    refreshEditorState();
  }
}

export async function closeConfigDialog() {
  if (!editor.open) return;
  if (hasUnsavedChanges()) {
    const discard = await confirm('Discard unsaved config changes?', {
      title: 'Unsaved config changes',
      kind: 'warning',
    });
    if (!discard) return;
  }
  editor.open = false;
  editor.pluginId = null;
  editor.files = [];
  byId('mod-settings-dialog').hidden = true;
  closeLayer(byId('mod-settings-dialog'));
  clearEditor();
  drawFileList();
}

async function openConfigFolder() {
  try {
    const path = await invoke('get_config_path');
    await invoke('open_path', { path });
  } catch (error) {
    status(failureText(error), 'error');
  }
}

export function wireConfigEditor() {
  byId('config-editor').addEventListener('input', refreshEditorState);
  byId('btn-config-save').addEventListener('click', saveConfig);
  byId('btn-config-close').addEventListener('click', closeConfigDialog);
  byId('btn-config-open-folder').addEventListener('click', openConfigFolder);
  byId('mod-settings-dialog').addEventListener('mousedown', (event) => {
    if (event.target === event.currentTarget) closeConfigDialog();
  });
}
