// Reads a plugin id out of a lumenreach://install/<id> link.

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
