// Cached-site records: completeness, size/date/count texts, summaries, orders,
// filters, badges, checkpoint fingerprints and provider counts.

const positive = (v) => (typeof v === 'number' && v > 0 ? v : 0);
export const text = (v) => (typeof v === 'string' ? v : '');

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function sizeText(value) {
  if (typeof value !== 'number' || Number.isNaN(value) || value < 0) return '-';
  if (value === 0) return '0 B';
  let v = value;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  return unit === 0 ? `${Math.round(v)} B` : `${v.toFixed(2)} ${UNITS[unit]}`;
}

/// { ratio, label, detail, tone, partial } from a local and a full size.
export function completeness(local, full) {
  const l = positive(local);
  const f = positive(full);
  if (f === 0) {
    return l > 0
      ? { ratio: 1, label: 'Stored', detail: `${sizeText(l)} stored`, tone: 'success', partial: false }
      : { ratio: 0, label: 'Unknown', detail: 'Size unavailable', tone: 'neutral', partial: false };
  }
  const ratio = Math.min(1, Math.max(0, l / f));
  if (ratio >= 0.999) return { ratio: 1, label: 'Complete', detail: '100% cached', tone: 'success', partial: false };
  if (l === 0) return { ratio: 0, label: 'Pending', detail: '0% cached', tone: 'warning', partial: true };
  return { ratio, label: 'Partial', detail: `${Math.round(ratio * 100)}% cached`, tone: 'warning', partial: true };
}

export const siteCompleteness = (site) => completeness(site.local_size, site.full_size);

const DATE_FORMAT = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

export function dateText(value) {
  const t = text(value);
  if (t === '') return 'Unknown';
  const ms = Date.parse(t);
  return Number.isNaN(ms) ? t : DATE_FORMAT.format(new Date(ms));
}

export function lastAccessedText(value) {
  const t = text(value);
  return t === '' ? 'Not opened yet' : `Last accessed ${dateText(t)}`;
}

export const countText = (n) => (typeof n === 'number' && Number.isFinite(n) ? String(n) : '-');

/// The usable site records of a listing reply: objects with a text domain; wrong
/// types inside a record read as missing.
export function normalizeSites(reply) {
  if (!Array.isArray(reply)) return [];
  return reply.filter((s) => s && typeof s === 'object' && typeof s.domain === 'string' && s.domain !== '');
}

export const versionsOf = (site) =>
  Array.isArray(site.versions) ? site.versions.filter((v) => v && typeof v === 'object') : [];

export function summarize(sites) {
  return {
    sites: sites.length,
    following: sites.filter((s) => s.auto_seeding === true).length,
    partial: sites.filter((s) => siteCompleteness(s).partial).length,
  };
}

const byDomain = (a, b) => (a.domain < b.domain ? -1 : a.domain > b.domain ? 1 : 0);
const descLocale = (key) => (a, b) => text(b[key]).localeCompare(text(a[key]));

/// The home panel's "Recently cached": first 3 by cached_at descending, then domain.
export function recentlyCached(sites) {
  const byCached = descLocale('cached_at');
  return sites
    .slice()
    .sort((a, b) => byCached(a, b) || byDomain(a, b))
    .slice(0, 3);
}

/// The seeding view's list: domain filter, filter mode ('all' | 'following' | 'partial'), order.
export function filterSites(sites, filterText, mode) {
  const needle = String(filterText ?? '').trim().toLowerCase();
  const byAccess = descLocale('last_accessed_at');
  const byCached = descLocale('cached_at');
  return sites
    .filter((s) => s.domain.toLowerCase().includes(needle))
    .filter((s) => mode !== 'following' || s.auto_seeding === true)
    .filter((s) => mode !== 'partial' || siteCompleteness(s).partial)
    .sort((a, b) => byAccess(a, b) || byCached(a, b) || byDomain(a, b));
}

/// Badges of a site: ids 'ccip', 'ipns', and the follow badge.
export function siteBadges(site) {
  const badges = [];
  if (site.contenthash_resolution === 'ccip-read') badges.push({ id: 'ccip', label: 'CCIP-read', tone: 'warning', warn: true });
  if (ipnsTarget(site) !== '') badges.push({ id: 'ipns', label: 'IPNS', tone: 'warning', warn: true });
  badges.push(site.auto_seeding === true
    ? { id: 'follow', label: 'Following', tone: 'info' }
    : { id: 'follow', label: 'Cached', tone: 'neutral' });
  return badges;
}

export function ipnsTarget(site) {
  const ch = site.contenthash;
  if (!ch || typeof ch !== 'object' || ch.protocol !== 'ipns') return '';
  return text(ch.target);
}

export const newestCid = (site) => text(versionsOf(site)[0]?.cid);

/// Identifiers whose seeders are counted: the newest snapshot of every site and every
/// snapshot of the selected site (distinct, non-empty).
export function seederCids(sites, selected) {
  const set = new Set();
  for (const s of sites) {
    const cid = newestCid(s);
    if (cid) set.add(cid);
  }
  if (selected) for (const v of versionsOf(selected)) if (text(v.cid)) set.add(v.cid);
  return [...set];
}

/// The site the seeding view shows: { site, preview, missing }.
export function selectSite(filtered, sites, name, loaded) {
  if (name !== null && name !== undefined) {
    const site = sites.find((s) => s.domain === name) ?? null;
    return { site, preview: false, missing: site === null && loaded };
  }
  return { site: filtered[0] ?? null, preview: filtered.length > 0, missing: false };
}

export const toggleUrl = (domain, following) =>
  `/api/toggle-auto-seed?domain=${encodeURIComponent(domain)}&enable=${following ? 'false' : 'true'}`;

export function clearUrl(domain, version) {
  const base = `/api/clear-cache?domain=${encodeURIComponent(domain)}`;
  return version === undefined ? base : `${base}&version=${encodeURIComponent(String(version))}`;
}

/// Distinct non-empty text IDs among the entries of a providers reply's Providers array.
export function providerCount(reply) {
  const list = reply && typeof reply === 'object' ? reply.Providers : null;
  if (!Array.isArray(list)) return 0;
  const ids = new Set();
  for (const p of list) if (p && typeof p.ID === 'string' && p.ID !== '') ids.add(p.ID);
  return ids.size;
}

const EMOJI = [
  '😀', '😁', '😂', '😃', '😄', '😅', '😆', '😉', '😊', '😋', '😌', '😍', '😎', '😏', '😐', '😒',
  '😓', '😔', '😕', '😖', '😘', '😚', '😜', '😝', '😞', '😠', '😢', '😣', '😤', '😨', '😭', '😴',
  '🐶', '🐱', '🐭', '🐹', '🐰', '🐻', '🐼', '🐨', '🐯', '🐮', '🐷', '🐽', '🐸', '🐵', '🙈', '🙉',
  '🙊', '🐒', '🐔', '🐧', '🐦', '🐤', '🐣', '🐥', '🐺', '🐗', '🐴', '🐝', '🐛', '🐌', '🐞', '🐢',
  '🍎', '🍐', '🍊', '🍋', '🍌', '🍉', '🍇', '🍓', '🍒', '🍑', '🍍', '🍅', '🍆', '🌽', '🍄', '🌰',
  '🌷', '🌸', '🌹', '🌺', '🌻', '🌼', '🌿', '🍀', '🍁', '🍂', '🍃', '🌵', '🌴', '🌲', '🌳', '🌱',
  '🎈', '🎉', '🎁', '🎀', '🎂', '🎃', '🎄', '🎆', '🎇', '🎐', '🎨', '🎭', '🎪', '🎯', '🎲', '🎳',
  '🎵', '🎶', '🎷', '🎸', '🎹', '🎺', '🎻', '🎬', '🎮', '🎰', '🚗', '🚕', '🚙', '🚌', '🚲', '🚀',
];
export const FINGERPRINT_EMOJI = EMOJI;

function fingerprintBytes(root) {
  const hex = root.startsWith('0x') ? root.slice(2) : root;
  if (hex.length > 0 && hex.length % 2 === 0 && /^[0-9a-fA-F]+$/.test(hex)) {
    const out = new Uint8Array(hex.length / 2);
    for (let i = 0; i < out.length; i += 1) out[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
    return out;
  }
  return new TextEncoder().encode(root);
}

/// Five emoji from the first 35 bits of the root (bytes repeated when they run out);
/// '' when the root has no bytes.
export function fingerprint(root) {
  const bytes = fingerprintBytes(text(root));
  if (bytes.length === 0) return '';
  const bit = (i) => (bytes[Math.floor(i / 8) % bytes.length] >> (7 - (i % 8))) & 1;
  const parts = [];
  for (let n = 0; n < 5; n += 1) {
    let value = 0;
    for (let b = 0; b < 7; b += 1) value = (value << 1) | bit(n * 7 + b);
    parts.push(EMOJI[value]);
  }
  return parts.join(' ');
}
