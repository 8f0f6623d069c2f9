// lumenreach://install/<id> links: the plugin id they carry, and what the
// page asks before it installs one.

const PLUGIN_ID = /^[a-z0-9][a-z0-9-]{0,127}$/;

export function pluginIdFromLink(raw) {
  if (typeof raw !== 'string') return null;
  let url;
  try {
    url = new URL(raw.trim());
  } catch {
    return null;
  }
  if (url.protocol.toLowerCase() !== 'lumenreach:') return null;
  const parts = [url.hostname, ...url.pathname.split('/')].filter((part) => part.length > 0);
  if (parts.length < 2 || parts[0].toLowerCase() !== 'install') return null;
  let id;
  try {
    id = decodeURIComponent(parts[1]).toLowerCase();
  } catch {
    return null;
  }
  return PLUGIN_ID.test(id) ? id : null;
}

/** The ids of one delivery, unique, in the order they first appear. */
export function pluginIdsFromLinks(links) {
  const ids = [];
  if (!Array.isArray(links)) return ids;
  for (const link of links) {
    const id = pluginIdFromLink(link);
    if (id && !ids.includes(id)) ids.push(id);
  }
  return ids;
}

/** The catalog record a link's id names, matched as the install matches it (letter case aside). */
export function catalogRecordOf(mods, id) {
  if (!Array.isArray(mods)) return null;
  return mods.find((mod) => mod && typeof mod.id === 'string' && mod.id.toLowerCase() === id) || null;
}

/** The record's own name, else its id. */
export function catalogName(record) {
  const name = typeof record.name === 'string' ? record.name.trim() : '';
  return name !== '' ? name : record.id;
}

/**
 * The question asked before a link installs anything: any web page can open
 * such a link, so the user sees what the catalog record says it is.
 */
export function installQuestion(record) {
  const version = typeof record.latestVersion === 'string' && record.latestVersion.trim() !== ''
    ? ` version ${record.latestVersion.trim()}`
    : '';
  return `A link asks to install and enable the catalog plugin "${catalogName(record)}"${version} (${record.id}). `
    + 'Install it?';
}
