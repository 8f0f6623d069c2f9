// Key names and accelerator texts, shared by the hotkey capture and the
// page-wide key handling (so both build the very same combination text).

const SAME_NAME = new Set([
  'Space', 'Tab', 'Enter', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
  'NumpadAdd', 'NumpadSubtract', 'NumpadMultiply', 'NumpadDivide', 'NumpadDecimal', 'NumpadEnter',
]);

const RENAMED = {
  Escape: 'Esc',
  ArrowUp: 'Up',
  ArrowDown: 'Down',
  ArrowLeft: 'Left',
  ArrowRight: 'Right',
  Minus: '-',
  Equal: '=',
  BracketLeft: '[',
  BracketRight: ']',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backquote: '`',
};

const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta', 'OS']);

export function isModifierOnly(event) {
  return MODIFIER_KEYS.has(event.key);
}

/** The name of the pressed key, from its physical code; '' when it has none. */
export function keyName(event) {
  const code = typeof event.code === 'string' ? event.code : '';
  let match = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (match) return code;
  match = /^Key([A-Z])$/.exec(code);
  if (match) return match[1];
  match = /^Digit([0-9])$/.exec(code);
  if (match) return match[1];
  if (/^Numpad[0-9]$/.test(code)) return code;
  if (SAME_NAME.has(code)) return code;
  if (Object.prototype.hasOwnProperty.call(RENAMED, code)) return RENAMED[code];
  const key = typeof event.key === 'string' ? event.key : '';
  return [...key].length === 1 ? key.toUpperCase() : '';
}

/** Modifiers in the order Ctrl, Alt, Shift, Super, then the key, joined by "+". */
export function combinationOf(event) {
  const name = keyName(event);
  if (!name) return '';
  const parts = [];
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (event.metaKey) parts.push('Super');
  parts.push(name);
  return parts.join('+');
}

export function sameBinding(a, b) {
  return String(a).trim().toLowerCase() === String(b).trim().toLowerCase();
}
