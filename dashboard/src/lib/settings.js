// The settings form: filling it from the configuration, editing the endpoint
// lists, the checks before a save and the save body.

export const MSG_LOAD_FAILED = 'Failed to load configuration.';
export const MSG_SAVE_FAILED = 'Failed to save settings.';
export const MSG_SAVED = 'Settings saved.';
export const MSG_NEED_BOTH = 'At least one Consensus and Execution RPC is required when Helios is enabled.';
export const MSG_NEED_EXECUTION = 'At least one Execution RPC is required.';
export const MSG_NOT_URL = 'Enter an absolute http:// or https:// URL.';
export const INTERVAL_MAX = 10080;
export const MSG_INTERVAL_EMPTY = `Enter a number of minutes from 0 to ${INTERVAL_MAX} (0 disables).`;
export const MSG_INTERVAL_RULE = `Follow checks must be a whole number of minutes from 0 to ${INTERVAL_MAX}.`;
/// The field of the follow interval, in field marks.
export const INTERVAL_FIELD = 'following_check_interval_mins';

const LIST_TITLES = { consensus_rpcs: 'Consensus RPCs', execution_rpcs: 'Execution RPCs' };

/// Whether `text` is an endpoint the daemon can call: "http://" or "https://" (any case),
/// a host, and no white space or control characters (the server refuses the rest too).
export function isEndpointUrl(text) {
  if (!/^https?:\/\//i.test(text) || /[\u0000-\u0020\u007f]/.test(text)) return false;
  try {
    const url = new URL(text);
    return (url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '';
  } catch {
    return false;
  }
}

function endpointList(value, fallback) {
  if (Array.isArray(value) && value.length > 0) {
    const texts = value.filter((v) => typeof v === 'string');
    if (texts.length > 0) return texts;
  }
  return [fallback];
}

const bool = (value, fallback) => (typeof value === 'boolean' ? value : fallback);

/// The form state for a configuration reply. The interval is kept as the field's text.
export function formFromConfig(config, defaults) {
  const c = config && typeof config === 'object' && !Array.isArray(config) ? config : {};
  const interval = c.following_check_interval_mins;
  return {
    consensus_rpcs: endpointList(c.consensus_rpcs, defaults.consensus),
    execution_rpcs: endpointList(c.execution_rpcs, defaults.execution),
    following_check_interval_mins: typeof interval === 'number' && Number.isFinite(interval) ? String(interval) : '30',
    show_tray_gas_price: bool(c.show_tray_gas_price, true),
    helios_enabled: bool(c.helios_enabled, true),
    start_on_login: bool(c.start_on_login, false),
  };
}

export function sameForm(a, b) {
  if (!a || !b) return false;
  const sameList = (x, y) => x.length === y.length && x.every((v, i) => v === y[i]);
  return (
    sameList(a.consensus_rpcs, b.consensus_rpcs) &&
    sameList(a.execution_rpcs, b.execution_rpcs) &&
    a.following_check_interval_mins === b.following_check_interval_mins &&
    a.show_tray_gas_price === b.show_tray_gas_price &&
    a.helios_enabled === b.helios_enabled &&
    a.start_on_login === b.start_on_login
  );
}

const cleanList = (list) => list.map((v) => v.trim()).filter((v) => v !== '');

/// The first entry of `key`'s list that is not an endpoint URL, as a field mark.
function badEntry(form, key) {
  const index = form[key].findIndex((v) => v.trim() !== '' && !isEndpointUrl(v.trim()));
  return index < 0 ? null : { list: key, index, message: MSG_NOT_URL };
}

/// The follow interval's text as minutes, or the message of the rule it breaks: a whole
/// number from 0 to INTERVAL_MAX (the server holds the same bounds); empty is no value.
export function parseInterval(value) {
  const t = String(value ?? '').trim();
  if (t === '') return { error: MSG_INTERVAL_EMPTY };
  const n = Number(t);
  if (!/^[0-9]+(\.0*)?$/.test(t) || n > INTERVAL_MAX) {
    return { error: MSG_INTERVAL_RULE };
  }
  return { minutes: n };
}

/// The field marks for a save the server refused (422): the field its text names.
export function refusedFields(text) {
  const t = String(text ?? '');
  const entry = /(consensus_rpcs|execution_rpcs)(?:\[(\d+)\])?/.exec(t);
  if (t.includes(INTERVAL_FIELD)) return [{ list: INTERVAL_FIELD, index: 0, message: MSG_INTERVAL_RULE }];
  if (!entry) return [];
  const list = entry[1];
  const index = entry[2] === undefined ? 0 : Number(entry[2]);
  const message = entry[2] === undefined ? `${LIST_TITLES[list]} need at least one endpoint.` : MSG_NOT_URL;
  return [{ list, index, message }];
}

/// { error, fields } when the form cannot be saved (`fields`: the entries to mark, each
/// { list, index, message }; the interval as list INTERVAL_FIELD), else { body } with
/// the six keys in order.
export function buildSave(form) {
  const consensus = cleanList(form.consensus_rpcs);
  const execution = cleanList(form.execution_rpcs);
  const needConsensus = form.helios_enabled && consensus.length === 0;
  if (execution.length === 0 || needConsensus) {
    const fields = [];
    if (needConsensus) fields.push({ list: 'consensus_rpcs', index: 0, message: 'Consensus RPCs need at least one endpoint.' });
    if (execution.length === 0) fields.push({ list: 'execution_rpcs', index: 0, message: 'Execution RPCs need at least one endpoint.' });
    return { error: form.helios_enabled ? MSG_NEED_BOTH : MSG_NEED_EXECUTION, fields };
  }
  const bad = badEntry(form, 'consensus_rpcs') ?? badEntry(form, 'execution_rpcs');
  if (bad) return { error: `${LIST_TITLES[bad.list]} ${bad.index + 1}: ${MSG_NOT_URL}`, fields: [bad] };
  const interval = parseInterval(form.following_check_interval_mins);
  if (interval.error) return { error: interval.error, fields: [{ list: INTERVAL_FIELD, index: 0, message: interval.error }] };
  return {
    body: {
      consensus_rpcs: consensus,
      execution_rpcs: execution,
      following_check_interval_mins: interval.minutes,
      show_tray_gas_price: form.show_tray_gas_price,
      helios_enabled: form.helios_enabled,
      start_on_login: form.start_on_login,
    },
  };
}

/// { saved: true } or { saved: false, error, fields? } for a save reply (status, parsed
/// body or null; for a 422 the refusal's text).
export function interpretSave(status, body) {
  if (status === 422 && typeof body === 'string' && body.trim() !== '') {
    return { saved: false, error: body.trim(), fields: refusedFields(body) };
  }
  if (status !== 200 || !body || typeof body !== 'object') return { saved: false, error: MSG_SAVE_FAILED };
  if (body.success === true) return { saved: true };
  const error = typeof body.error === 'string' && body.error !== '' ? body.error : MSG_SAVE_FAILED;
  return { saved: false, error };
}

export function moveEntry(list, index, delta) {
  const to = index + delta;
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return list;
  const next = list.slice();
  [next[index], next[to]] = [next[to], next[index]];
  return next;
}

export function removeEntry(list, index) {
  const next = list.filter((_, i) => i !== index);
  return next.length === 0 ? [''] : next;
}

export function setEntry(list, index, value) {
  return list.map((v, i) => (i === index ? value : v));
}

export const addEntry = (list) => [...list, ''];

/// The About cards' texts for the versions reply: null while loading, false on failure.
export function aboutTexts(about) {
  if (about === null) {
    const v = 'Loading...';
    return { tarvion: v, helios: v, kubo: v, mode: 'Inspecting local IPFS runtime', failed: false };
  }
  if (about === false) {
    const v = 'Unavailable';
    return { tarvion: v, helios: v, kubo: v, mode: 'Could not load IPFS runtime info', failed: true };
  }
  const text = (part, key) => {
    const value = about?.[part]?.[key];
    return typeof value === 'string' ? value : 'Unavailable';
  };
  const mode = about?.kubo?.mode;
  return {
    tarvion: text('tarvion', 'version'),
    helios: text('helios', 'version'),
    kubo: text('kubo', 'version'),
    mode: mode === 'external' ? 'Using external IPFS instance' : mode === 'managed' ? 'IPFS managed by Tarvion' : '',
    failed: false,
  };
}
