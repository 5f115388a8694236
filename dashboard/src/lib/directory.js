// The published app directory: root lookup, the fetch cache, category lists and
// pages, app badges and icons, and the search pipeline behind the suggestions.

export const HIDDEN_SLUGS = new Set(['redirect', 'unavailable', 'unknown']);
export const FIRST_SLUG = 'best-recent-apps';
export const PREVIEW_APPS = 5;
export const SKELETON_CARDS = 6;
export const MIN_QUERY = 3;
export const CANDIDATES_KEPT = 72;
export const SUGGESTIONS_SHOWN = 6;

const isText = (v) => typeof v === 'string';
const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/// One header value cleaned to a bare identifier, or '' when it holds anything else.
export function cleanIdentifier(value) {
  let v = String(value ?? '').trim();
  if (/^w\//i.test(v)) v = v.slice(2).trim();
  if (v.length >= 2 && ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith("'") && v.endsWith("'")))) {
    v = v.slice(1, -1);
  }
  if (v.startsWith('/ipfs/')) v = v.slice('/ipfs/'.length);
  v = v.split('/')[0].trim();
  return /^[A-Za-z0-9]+$/.test(v) ? v : '';
}

/// The content identifier of a root reply, from x-ipfs-path, x-ipfs-roots or etag.
/// `header(name)` returns the header's text or null.
export function rootIdentifier(header) {
  const path = header('x-ipfs-path');
  if (path) {
    const m = /\/ipfs\/([A-Za-z0-9]+)/.exec(path);
    if (m) return m[1];
  }
  const roots = header('x-ipfs-roots');
  if (roots) {
    for (const entry of roots.split(',')) {
      const id = cleanIdentifier(entry);
      if (id) return id;
    }
  }
  const etag = header('etag');
  return etag ? cleanIdentifier(etag) : '';
}

export const rootAddress = (cid, ipfsHost) => `https://${cid}.${ipfsHost}`;

/// GET https://name/ without the browser cache; resolves to the directory root address.
export async function lookupRoot(fetchFn, name, ipfsHost, signal) {
  const reply = await fetchFn(`https://${name}/`, { cache: 'no-store', signal });
  if (!reply.ok) throw new Error(`Root lookup of ${name} failed with status ${reply.status}`);
  const cid = rootIdentifier((h) => reply.headers.get(h));
  if (!cid) throw new Error(`Root reply of ${name} names no content identifier`);
  return rootAddress(cid, ipfsHost);
}

/// JSON files of the directory, kept for the page's life and shared by all views:
/// one fetch per root and path at a time, failures dropped so a later use retries.
export function createFetchCache(fetchFn) {
  const entries = new Map();
  async function load(root, path) {
    const reply = await fetchFn(root + path);
    if (reply.status < 200 || reply.status > 299) {
      throw new Error(`Failed to fetch ${path} from ${root}: status ${reply.status}`);
    }
    return reply.json();
  }
  return function getJson(root, path) {
    const key = `${root}\n${path}`;
    let entry = entries.get(key);
    if (!entry) {
      entry = load(root, path);
      entries.set(key, entry);
      entry.catch(() => {
        if (entries.get(key) === entry) entries.delete(key);
      });
    }
    return entry;
  };
}

const segment = (slug) => encodeURIComponent(slug);
export const categoriesPath = '/names/by-category/index.json';
export const categoryRecordPath = (slug) => `/names/by-category/${segment(slug)}/index.json`;
export const pad4 = (n) => String(n).padStart(4, '0');
export const previewPath = (slug) => `/names/by-category/${segment(slug)}/page-0000.json`;

/// The page file of page i: the record's pages[i].path when it is a text, else page-iiii.json.
export function pageFile(record, i) {
  const entry = Array.isArray(record?.pages) ? record.pages[i] : undefined;
  return isObject(entry) && isText(entry.path) ? entry.path : `page-${pad4(i)}.json`;
}

export const pagePath = (record, i) => `/names/by-category/${segment(record.slug)}/${pageFile(record, i)}`;

/// Category summary or record with the members of the wrong type dropped.
export function readCategory(raw) {
  const c = isObject(raw) ? raw : {};
  return {
    slug: isText(c.slug) ? c.slug : null,
    category: isText(c.category) ? c.category : null,
    count: isNumber(c.count) ? c.count : null,
    special: c.special === true,
    page_count: isNumber(c.page_count) ? c.page_count : null,
    pages: Array.isArray(c.pages) ? c.pages : null,
  };
}

export const readCategories = (reply) =>
  Array.isArray(reply?.categories) ? reply.categories.map(readCategory) : [];

export const needsPreview = (c) => c.slug !== null && c.count !== null && c.count > 0;

/// The categories the panel shows, in order.
export function visibleCategories(list) {
  return list
    .filter((c) => c.slug !== null && !HIDDEN_SLUGS.has(c.slug))
    .sort((a, b) => {
      const fa = a.slug === FIRST_SLUG;
      const fb = b.slug === FIRST_SLUG;
      if (fa !== fb) return fa ? -1 : 1;
      const d = (b.count ?? 0) - (a.count ?? 0);
      if (d !== 0) return d;
      return (a.category ?? '').localeCompare(b.category ?? '');
    });
}

export const readApps = (reply) => (Array.isArray(reply?.apps) ? reply.apps.filter(isObject).map(readApp) : []);

export function readApp(raw) {
  return {
    name: isText(raw.name) ? raw.name : '',
    title: isText(raw.title) ? raw.title : '',
    summary: isText(raw.summary) ? raw.summary : '',
    root_cid: isText(raw.root_cid) ? raw.root_cid : '',
    icon_url: isText(raw.icon_url) ? raw.icon_url : '',
    quality_score: isNumber(raw.quality_score) ? raw.quality_score : null,
    quality_tier: isText(raw.quality_tier) ? raw.quality_tier : '',
    security_risk: isText(raw.security_risk) ? raw.security_risk : '',
    safe_to_list: typeof raw.safe_to_list === 'boolean' ? raw.safe_to_list : null,
  };
}

export const countPhrase = (count) => {
  const n = isNumber(count) ? count : 0;
  return `${n} app${n === 1 ? '' : 's'}`;
};

export function moreCount(count, shown) {
  const n = isNumber(count) ? count - shown : 0;
  return n > 0 ? n : 0;
}

export const qualityText = (q) => (isNumber(q) ? `${Math.round(q * 100)} score` : 'Unscored');
export const scorePercent = (q) => (isNumber(q) ? String(Math.round(q * 100)) : '');

export function qualityTone(q) {
  if (!isNumber(q)) return 'neutral';
  if (q >= 0.8) return 'success';
  if (q >= 0.55) return 'info';
  return 'neutral';
}

export function riskTone(risk) {
  if (risk === 'high') return 'error';
  if (risk === 'medium') return 'warning';
  if (risk === 'low' || risk === 'none') return 'success';
  return 'neutral';
}

/// The icon address of an app, or null for the letter tile.
export function iconUrl(app, ipfsHost) {
  if (!app.root_cid || !app.icon_url) return null;
  const base = `https://${app.root_cid}.${ipfsHost}`;
  if (/^ip[fn]s:\/\//i.test(app.icon_url)) {
    try {
      const u = new URL(app.icon_url);
      return new URL(base + (u.pathname || '/') + u.search + u.hash).href;
    } catch {
      return null;
    }
  }
  try {
    return new URL(app.icon_url, `${base}/`).href;
  } catch {
    return null;
  }
}

export function iconLetter(app) {
  const source = (app.title || app.name || '?').trim() || '?';
  return [...source][0].toUpperCase();
}

// Search.

const positiveInt = (v, fallback) => (Number.isInteger(v) && v > 0 ? v : fallback);

export function readSearchSettings(raw) {
  const s = isObject(raw) ? raw : {};
  return {
    min_query_length: isNumber(s.min_query_length) ? s.min_query_length : 3,
    gram_size: positiveInt(s.gram_size, 3),
    gram_shard_size: positiveInt(s.gram_shard_size, 2),
    doc_page_size: positiveInt(s.doc_page_size, 500),
    gram_path_template: isText(s.gram_path_template) ? s.gram_path_template : 'grams/{shard}.json',
    doc_path_template: isText(s.doc_path_template) ? s.doc_path_template : 'docs/page-{page}.json',
  };
}

export const gramPath = (settings, shard) => `/search/${settings.gram_path_template.replace('{shard}', () => shard)}`;
export const docPath = (settings, page) => `/search/${settings.doc_path_template.replace('{page}', () => pad4(page))}`;

export function queryTokens(query, minLength) {
  return (query.match(/[a-z0-9]+/gi) ?? []).filter((t) => t.length >= minLength);
}

export function queryGrams(tokens, size) {
  const grams = new Set();
  for (const t of tokens) for (let i = 0; i + size <= t.length; i += 1) grams.add(t.slice(i, i + size));
  return [...grams];
}

export const shardOf = (gram, size) => gram.slice(0, size).padEnd(size, '_');

/// Document number -> count over the lists the shard replies give for the grams.
export function countDocuments(grams, shardReplies, shardSize) {
  const counts = new Map();
  for (const gram of grams) {
    const table = shardReplies.get(shardOf(gram, shardSize))?.grams;
    if (!isObject(table) || !Object.hasOwn(table, gram) || !Array.isArray(table[gram])) continue;
    for (const n of table[gram]) {
      if (!Number.isInteger(n) || n < 0) continue;
      counts.set(n, (counts.get(n) ?? 0) + 1);
    }
  }
  return counts;
}

export function topCandidates(counts) {
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1] || a[0] - b[0])
    .slice(0, CANDIDATES_KEPT)
    .map(([number, count]) => ({ number, count }));
}

/// The document of number `n` in a document page reply, or null.
export function documentAt(pageReply, n, pageSize) {
  const docs = pageReply?.docs;
  if (!Array.isArray(docs)) return null;
  const index = isNumber(pageReply.id_start) ? n - pageReply.id_start : n % pageSize;
  const doc = Number.isInteger(index) && index >= 0 ? docs[index] : undefined;
  return isObject(doc) && isText(doc.n) ? doc : null;
}

export function scoreDocument(doc, query, count) {
  const name = doc.n.toLowerCase();
  let score = 0;
  if (name === query) score += 10000;
  if (name.startsWith(query)) score += 3500;
  if (name.includes(query)) score += 1800;
  if (isText(doc.k) && doc.k.toLowerCase().includes(query)) score += 500;
  score += 120 * count;
  score += 100 * (isNumber(doc.q) ? doc.q : 0);
  return score;
}

export function rankSuggestions(scored) {
  return scored
    .slice()
    .sort((a, b) => {
      if (b.score !== a.score) return b.score - a.score;
      const qa = isNumber(a.doc.q);
      const qb = isNumber(b.doc.q);
      if (qa !== qb) return qa ? -1 : 1;
      if (qa && b.doc.q !== a.doc.q) return b.doc.q - a.doc.q;
      return a.doc.n.localeCompare(b.doc.n);
    })
    .slice(0, SUGGESTIONS_SHOWN)
    .map(({ doc }) => ({
      name: doc.n,
      category: isText(doc.k) ? doc.k : '',
      risk: isText(doc.r) ? doc.r : '',
      quality: isNumber(doc.q) ? doc.q : null,
    }));
}

/// The suggestions for a raw input (trimmed and lower-cased here), through `getJson(root, path)`.
export async function searchApps(input, root, getJson) {
  const query = String(input ?? '').trim().toLowerCase();
  if (query.length < MIN_QUERY || !root) return [];
  const settings = readSearchSettings(await getJson(root, '/search/index.json'));
  const grams = queryGrams(queryTokens(query, settings.min_query_length), settings.gram_size);
  if (grams.length === 0) return [];
  const shards = [...new Set(grams.map((g) => shardOf(g, settings.gram_shard_size)))];
  const replies = await Promise.all(shards.map((s) => getJson(root, gramPath(settings, s))));
  const shardReplies = new Map(shards.map((s, i) => [s, replies[i]]));
  const candidates = topCandidates(countDocuments(grams, shardReplies, settings.gram_shard_size));
  if (candidates.length === 0) return [];
  const pages = [...new Set(candidates.map((c) => Math.floor(c.number / settings.doc_page_size)))];
  const pageReplies = await Promise.all(pages.map((p) => getJson(root, docPath(settings, p))));
  const byPage = new Map(pages.map((p, i) => [p, pageReplies[i]]));
  const scored = [];
  for (const c of candidates) {
    const doc = documentAt(byPage.get(Math.floor(c.number / settings.doc_page_size)), c.number, settings.doc_page_size);
    if (doc) scored.push({ doc, score: scoreDocument(doc, query, c.count) });
  }
  return rankSuggestions(scored);
}
