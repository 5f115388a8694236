// The launcher: what a typed target opens, the remembered form, the recent list,
// and the keyboard shortcut that focuses the input.

import { RECENT_LIMIT } from './constants.js';

export const MSG_EMPTY = 'Enter .eth, .wei, 0x address, or web3:// / web+web3:// URL.';
export const MSG_INVALID = 'Enter valid .eth, .wei, 0x address, or web3:// / web+web3:// URL.';
export const MSG_UNSUPPORTED = 'Only .eth, .wei, 0x address, web3://, and web+web3:// targets are supported.';

const ADDRESS = /^0x[0-9a-fA-F]{40}$/;
const WEB3_URL = /^(web3|web\+web3):\/\//i;
const HAS_SCHEME = /^[a-zA-Z][a-zA-Z0-9+.-]*:\/\//;

/// { ok: true, target, remembered } or { ok: false, error } for one launcher input.
/// Only https targets are ever opened: a scheme the URL setter cannot turn into
/// https (javascript:, data:, any non-special scheme) is refused.
export function resolveTarget(input, dashboardHost) {
  const text = String(input ?? '').trim();
  if (text === '') return { ok: false, error: MSG_EMPTY };
  if (ADDRESS.test(text)) {
    return { ok: true, target: `https://${dashboardHost}/web3/${text}/`, remembered: `web3://${text}/` };
  }
  const web3 = WEB3_URL.exec(text);
  if (web3) {
    // The gateway knows the scheme in lower case only; the list keeps it as typed.
    const lowered = web3[0].toLowerCase() + text.slice(web3[0].length);
    return { ok: true, target: `https://${dashboardHost}/web3/${encodeURIComponent(lowered)}`, remembered: text };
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
    if (typeof entry !== 'string' || seen.has(entry)) continue;
    seen.add(entry);
    list.push(entry);
  }
  return list.slice(0, RECENT_LIMIT);
}

/// `entry` at the front, no other equal entry, at most RECENT_LIMIT entries.
export function pushRecent(list, entry) {
  return [entry, ...list.filter((e) => e !== entry)].slice(0, RECENT_LIMIT);
}

export function isApplePlatform(platform, userAgent) {
  return /mac|iphone|ipad|ipod/i.test(`${platform ?? ''} ${userAgent ?? ''}`);
}

/// Whether a keydown should move the focus to the launcher: "/" without Meta, Ctrl
/// or Alt, or the find shortcut (Ctrl+F; Cmd+F on Apple platforms) without Alt or Shift.
export function isLauncherShortcut(event, apple) {
  if (event.key === '/' && !event.metaKey && !event.ctrlKey && !event.altKey) return true;
  if (event.key !== 'f' && event.key !== 'F') return false;
  if (event.altKey || event.shiftKey) return false;
  return apple ? event.metaKey : event.ctrlKey;
}

/// Whether the keydown happened where typing belongs (the shortcut is left alone there).
export function isTypingTarget(tagName, isContentEditable) {
  const tag = String(tagName ?? '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || Boolean(isContentEditable);
}
