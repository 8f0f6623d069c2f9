// The only module that knows the shell's page bridge (window.__LRPM__).
// Everything else in the page talks to the back end through these functions.

const MISSING_BRIDGE = 'The Plugin Manager back end is not available.';

function host() {
  return typeof window !== 'undefined' ? window.__LRPM__ : undefined;
}

// Failures always reach callers as plain text, whatever the transport threw.
export function failureText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  if (error === undefined || error === null) return 'unknown error';
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}

async function call(fn) {
  try {
    return await fn();
  } catch (error) {
    throw failureText(error);
  }
}

function need(path) {
  let target = host();
  for (const part of path) {
    target = target ? target[part] : undefined;
  }
  if (typeof target !== 'function') throw MISSING_BRIDGE;
  return target;
}

/** Runs a named back-end command; rejects with the failure text. */
export function invoke(command, args = {}) {
  return call(() => need(['invoke']).call(host(), command, args));
}

/** Listens to a back-end event; the handler receives the payload only. */
export function listen(event, handler) {
  return call(() =>
    need(['listen']).call(host(), event, (message) => {
      handler(message && typeof message === 'object' && 'payload' in message ? message.payload : undefined);
    }),
  );
}

export const appWindow = {
  minimize: () => call(() => need(['window', 'minimize']).call(host().window)),
  toggleMaximize: () => call(() => need(['window', 'toggleMaximize']).call(host().window)),
  isMaximized: () => call(() => need(['window', 'isMaximized']).call(host().window)),
  close: () => call(() => need(['window', 'close']).call(host().window)),
  startDragging: () => call(() => need(['window', 'startDragging']).call(host().window)),
};

/** File or folder picker: a path, a list of paths, or null when cancelled. */
export function openDialog(options) {
  return call(() => need(['dialog', 'open']).call(host().dialog, options));
}

export function messageBox(text, options) {
  return call(() => need(['dialog', 'message']).call(host().dialog, text, options));
}

/** Native question box; resolves true only for the OK answer. */
export async function askBox(text, options) {
  const answer = await call(() => need(['dialog', 'ask']).call(host().dialog, text, options));
  return answer === true;
}

export function appVersion() {
  return call(() => need(['app', 'getVersion']).call(host().app));
}

export function currentDeepLinks() {
  return call(() => need(['deepLink', 'getCurrent']).call(host().deepLink));
}

export const DEEP_LINK_EVENT = 'deep-link://new-url';
