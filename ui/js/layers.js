// Modal layers: the notice, the wizard, the plugin settings dialog and the
// native confirmation box. While one is up, the page behind it is inert to
// the keyboard and the pointer (the `inert` attribute), and Tab cycles
// inside the layer. The window's own frame (minimise, maximise, close and
// the drag regions) stays usable, as it does under the loading overlay.

// What the page offers behind a layer. The loading overlay is left out: the
// busy runner keeps input away from what lies under it.
const BEHIND = ['.banners', '#tab-bar', 'main.panels', '#btn-play'];
const LAYERS = ['#announcement-dialog', '#setup-wizard', '#mod-settings-dialog'];

const TABBABLE = 'button, [href], input, select, textarea, [tabindex]';

// Open layers, the last on top: { element (null for a native box), returnFocus }.
const stack = [];

function top() {
  return stack.length > 0 ? stack[stack.length - 1] : null;
}

function applyInert() {
  const holder = top();
  const blocked = holder !== null;
  for (const selector of BEHIND) {
    const element = document.querySelector(selector);
    if (element) element.inert = blocked;
  }
  for (const selector of LAYERS) {
    const element = document.querySelector(selector);
    if (element) element.inert = blocked && element !== holder.element;
  }
}

/** The controls Tab reaches inside a layer, in document order. */
function tabbables(layer) {
  return [...layer.querySelectorAll(TABBABLE)].filter(
    (element) =>
      element.tabIndex >= 0 &&
      !element.disabled &&
      element.getClientRects().length > 0 &&
      element.closest('[inert]') === null,
  );
}

/** Puts the focus inside the top layer unless it is there already. */
export function keepFocusInLayer(preferred = null) {
  const holder = top();
  if (!holder || !holder.element) return;
  const active = document.activeElement;
  if (active && active !== document.body && holder.element.contains(active) && active.getClientRects().length > 0) {
    return;
  }
  const candidates = tabbables(holder.element);
  const target = preferred && candidates.includes(preferred) ? preferred : candidates[0];
  if (target) target.focus();
}

/**
 * Raises a layer: `element` is the layer's root, or null for a native box
 * that the page only has to stand still for. The focus moves into it
 * (`focus` first, when given and reachable).
 */
export function openLayer(element, { focus = null } = {}) {
  if (stack.some((entry) => entry.element === element && element !== null)) return;
  const active = document.activeElement;
  stack.push({ element, returnFocus: active && active !== document.body ? active : null });
  applyInert();
  if (element) keepFocusInLayer(focus);
  else if (active && typeof active.blur === 'function') active.blur();
}

/** Lowers a layer; the focus goes back where it was before, when it still can. */
export function closeLayer(element) {
  const index = stack.findIndex((entry) => entry.element === element);
  if (index < 0) return;
  const [entry] = stack.splice(index, 1);
  applyInert();
  const back = entry.returnFocus;
  if (index === stack.length && back && back.isConnected && back.closest('[inert]') === null) {
    back.focus();
    if (document.activeElement === back) return;
  }
  keepFocusInLayer();
}

export function isLayerUp() {
  return stack.length > 0;
}

/** The layer that has the keyboard now (null when none, or a native box). */
export function topLayer() {
  const holder = top();
  return holder ? holder.element : null;
}

function onTab(event) {
  if (event.key !== 'Tab' || event.altKey || event.ctrlKey || event.metaKey) return;
  const holder = top();
  if (!holder) return;
  event.preventDefault();
  if (!holder.element) return;
  const candidates = tabbables(holder.element);
  if (candidates.length === 0) return;
  const index = candidates.indexOf(document.activeElement);
  let next;
  if (index < 0) next = event.shiftKey ? candidates.length - 1 : 0;
  else next = (index + (event.shiftKey ? -1 : 1) + candidates.length) % candidates.length;
  candidates[next].focus();
}

export function wireLayers() {
  document.addEventListener('keydown', onTab, true);
}
