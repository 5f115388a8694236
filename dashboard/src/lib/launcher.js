// The launcher: what a typed target opens, the remembered form, the recent list,
// and the keyboard shortcut that focuses the input.

import { RECENT_LIMIT } from './constants.js';

export const MSG_EMPTY = 'Enter .eth, .wei, 0x address, or web3:// / web+web3:// URL.';
export const MSG_INVALID = 'Enter valid .eth, .wei, 0x address, or web3:// / web+web3:// URL.';
export const MSG_UNSUPPORTED = 'Only .eth, .wei, 0x address, web3://, and web+web3:// targets are supported.';

const ADDRESS = /^0x[0-9a-fA-F]{40}$/;
const WEB3_URL = /^(web3|web\+web3):\/\//i;
const HAS_SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:\/\//;
/// What a web3 URL may name before its path: a contract address or a dotted name, and
/// an optional chain id.
const WEB3_AUTHORITY = /^(0x[0-9a-fA-F]{40}|[a-zA-Z0-9-]+(\.[a-zA-Z0-9-]+)+)(:[0-9]+)?$/;

/// The one form of a web3 URL that its variants share: the scheme as "web3://" and the
/// authority (name or address, chain id) in lower case; the rest as given.
export function normalizeWeb3(text) {
  const scheme = WEB3_URL.exec(text);
  if (!scheme) return text;
  const rest = text.slice(scheme[0].length);
  const end = rest.search(/[/?#]/);
  const authority = end < 0 ? rest : rest.slice(0, end);
  return `web3://${authority.toLowerCase()}${end < 0 ? '' : rest.slice(end)}`;
}

/// { ok: true, target, remembered } or { ok: false, error } for one launcher input.
/// Only https targets are ever opened: a scheme the URL setter cannot turn into
/// https (javascript:, data:, any non-special scheme) is refused.
export function resolveTarget(input, dashboardHost) {
  const text = String(input ?? '').trim();
  if (text === '') return { ok: false, error: MSG_EMPTY };
  if (ADDRESS.test(text)) {
    return { ok: true, target: `https://${dashboardHost}/web3/${text}/`, remembered: normalizeWeb3(`web3://${text}/`) };
  }
  const web3 = WEB3_URL.exec(text);
  if (web3) {
    const rest = text.slice(web3[0].length);
    const end = rest.search(/[/?#]/);
    if (!WEB3_AUTHORITY.test(end < 0 ? rest : rest.slice(0, end))) return { ok: false, error: MSG_INVALID };
    // The gateway knows the scheme in lower case only; the list keeps the shared form
    // of the variants, so WEB3://, web3:// and web+web3:// of one target are one entry.
    const lowered = web3[0].toLowerCase() + rest;
    return { ok: true, target: `https://${dashboardHost}/web3/${encodeURIComponent(lowered)}`, remembered: normalizeWeb3(text) };
  }
  let url;
  try {
    url = new URL(HAS_SCHEME.test(text) ? text : `https://${text}`);
  } catch {
    return { ok: false, error: MSG_INVALID };
  }
  const host = url.hostname.toLowerCase();
  if (!host.endsWith('.eth') && !host.endsWith('.wei')) return { ok: false, error: MSG_UNSUPPORTED };
  url.protocol = 'https:';
  if (url.protocol !== 'https:') return { ok: false, error: MSG_UNSUPPORTED };
  const rest = url.pathname + url.search + url.hash;
  return { ok: true, target: url.href, remembered: rest === '/' ? host : host + rest };
}

/// The stored recent list: a JSON array of texts; anything else reads as empty.
export function parseRecent(raw) {
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const seen = new Set();
  const list = [];
  for (const entry of value) {
    if (typeof entry !== 'string' || entry === '' || seen.has(recentKey(entry))) continue;
    seen.add(recentKey(entry));
    list.push(entry);
  }
  return list.slice(0, RECENT_LIMIT);
}

/// What makes two entries of the list the same target: web3 URLs in their shared
/// form, site names without regard to case of the host.
export function recentKey(entry) {
  if (WEB3_URL.test(entry)) return normalizeWeb3(entry);
  const end = entry.search(/[/?#]/);
  return end < 0 ? entry.toLowerCase() : entry.slice(0, end).toLowerCase() + entry.slice(end);
}

/// `entry` at the front, no other entry for the same target, at most RECENT_LIMIT entries.
export function pushRecent(list, entry) {
  const key = recentKey(entry);
  return [entry, ...list.filter((e) => recentKey(e) !== key)].slice(0, RECENT_LIMIT);
}

/// Whether a keydown should move the focus to the launcher: "/" without Meta, Ctrl or
/// Alt. The browser's own shortcuts (find with Ctrl+F or Cmd+F among them) stay its own.
export function isLauncherShortcut(event) {
  return event.key === '/' && !event.metaKey && !event.ctrlKey && !event.altKey;
}

/// Whether the keydown happened where typing belongs (the shortcut is left alone there).
export function isTypingTarget(tagName, isContentEditable) {
  const tag = String(tagName ?? '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || Boolean(isContentEditable);
}
