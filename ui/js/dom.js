// Small DOM helpers. Outside texts only ever go in through textContent.

export function byId(id) {
  return document.getElementById(id);
}

export function setText(id, value) {
  byId(id).textContent = value;
}

/** Sets a look class on an element: good, warn, error or none. */
export function setLook(element, look) {
  element.classList.remove('look-good', 'look-warn', 'look-error');
  if (look) element.classList.add(`look-${look}`);
}

/** Shows an error line, hidden while empty. */
export function setErrorLine(id, message) {
  const line = byId(id);
  line.textContent = message || '';
  line.hidden = !message;
}

const SVG_NS = 'http://www.w3.org/2000/svg';

function svgElement(name, attributes) {
  const element = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, value);
  return element;
}

/** The row's eye symbol, drawn inline; crossed while the HUD is hidden. */
export function eyeIcon(crossed) {
  const svg = svgElement('svg', { viewBox: '0 0 24 24', 'aria-hidden': 'true', class: 'eye-icon' });
  svg.appendChild(svgElement('path', { d: 'M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z' }));
  svg.appendChild(svgElement('circle', { cx: '12', cy: '12', r: '3.2' }));
  if (crossed) svg.appendChild(svgElement('path', { d: 'M4 4l16 16', class: 'eye-cross' }));
  return svg;
}
