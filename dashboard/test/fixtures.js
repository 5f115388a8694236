// A small app directory in memory, and reply helpers.

export const jsonReply = (body, init = {}) =>
  new Response(JSON.stringify(body), { status: 200, headers: { 'content-type': 'application/json' }, ...init });

// Documents 0..2 on page 0 (page size 3, explicit id_start), 3..5 on page 1 (no id_start: index modulo 3).
const SEARCH_FILES = {
  '/search/index.json': { doc_page_size: 3, gram_path_template: 'grams/{shard}.json', doc_path_template: 'docs/page-{page}.json' },
  '/search/grams/un.json': { grams: { uni: [0, 2, 4] } },
  '/search/grams/ni.json': { grams: { nis: [0] } },
  '/search/grams/is.json': { grams: { isw: [0] } },
  '/search/grams/et.json': { grams: { eth: [0, 1, 2] } },
  '/search/grams/sw.json': { grams: { swa: [0, 1, 4] } },
  '/search/grams/wa.json': { grams: { wap: [0, 1, 4, 4] } },
  '/search/grams/zz.json': { grams: { zzz: [6, 7, 8, 9, 10] } },
  '/search/docs/page-0000.json': {
    id_start: 0,
    docs: [
      { n: 'uniswap.eth', k: 'DeFi', r: 'low', q: 0.9 },
      { n: 'swapper.eth', k: 'DeFi', r: 'medium', q: 0.5 },
      { n: 'unicorn.eth', k: 'Games', q: 0.7 },
    ],
  },
  '/search/docs/page-0001.json': {
    docs: [{ n: 'no-match.eth' }, { n: 'uni swap', k: 'DeFi', r: 'low', q: 0.1 }, { n: 42 }],
  },
  '/search/docs/page-0002.json': {
    id_start: 6,
    docs: [{ n: 'zzz-c.eth' }, { n: 'zzz-a.eth', q: 0.2 }, { n: 'zzz-b.eth', q: 0.3 }],
  },
  '/search/docs/page-0003.json': { docs: [{ n: 'zzz-d.eth', q: 'x' }, null] },
};

/// getJson(root, path) over SEARCH_FILES plus `extra`; `fail` names a path that fails.
export function fakeDirectory({ extra = {}, fail = null } = {}) {
  const fetched = [];
  const files = { ...SEARCH_FILES, ...extra };
  const getJson = async (root, path) => {
    fetched.push(path);
    if (path === fail || !(path in files)) throw new Error(`Failed to fetch ${path} from ${root}`);
    return structuredClone(files[path]);
  };
  return { getJson, fetched, files };
}
