import { describe, expect, test, vi } from 'vitest';
import {
  cleanIdentifier, countPhrase, createFetchCache, iconLetter, iconUrl, lookupRoot, moreCount, pageFile, pagePath,
  qualityText, qualityTone, readApp, readCategories, riskTone, rootIdentifier, searchApps, visibleCategories,
} from '../src/lib/directory.js';
import { fakeDirectory, jsonReply } from './fixtures.js';

const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const headers = (h) => (name) => h[name] ?? null;

describe('root identifier', () => {
  test.each([
    [{ 'x-ipfs-path': `/ipfs/${CID}/` }, CID],
    [{ 'x-ipfs-path': `/ipns/apps.tarvion.eth/ipfs/${CID}/index.html` }, CID],
    [{ 'x-ipfs-path': '/ipns/apps.tarvion.eth/', 'x-ipfs-roots': `${CID},bafyother` }, CID],
    [{ 'x-ipfs-roots': ` , "bad-one",${CID}` }, CID],
    [{ etag: `W/"${CID}"` }, CID],
    [{ etag: ` w/ '${CID}' ` }, CID],
    [{ etag: `"/ipfs/${CID}/index.html"` }, CID],
    [{ etag: '"DirIndex-2b567f6r5vvdg_CID-abc"' }, ''],
    [{ etag: '"abc-123"' }, ''],
    [{ etag: '""' }, ''],
    [{ 'x-ipfs-path': 'junk\u0000', 'x-ipfs-roots': '<script>', etag: 'W/' }, ''],
    [{}, ''],
  ])('%j', (h, cid) => {
    expect(rootIdentifier(headers(h))).toBe(cid);
  });

  test('cleaning', () => {
    expect(cleanIdentifier(`  "${CID}"  `)).toBe(CID);
    expect(cleanIdentifier(`"${CID}`)).toBe('');
    expect(cleanIdentifier('bafy+x')).toBe('');
  });

  test('lookup asks the site without the browser cache and fails on status or missing identifier', async () => {
    const fetchFn = vi.fn(async () => new Response('', { headers: { 'x-ipfs-path': `/ipfs/${CID}/` } }));
    await expect(lookupRoot(fetchFn, 'apps.tarvion.eth', 'ipfs.localhost')).resolves.toBe(`https://${CID}.ipfs.localhost`);
    expect(fetchFn).toHaveBeenCalledWith('https://apps.tarvion.eth/', expect.objectContaining({ cache: 'no-store' }));
    await expect(lookupRoot(async () => new Response('', { status: 502, headers: { 'x-ipfs-path': `/ipfs/${CID}/` } }), 'a.eth', 'h')).rejects.toThrow();
    await expect(lookupRoot(async () => new Response('', { headers: { etag: '"abc-1"' } }), 'a.eth', 'h')).rejects.toThrow();
  });
});

describe('fetch cache', () => {
  test('one fetch per file, shared while in flight; failures are fetched again', async () => {
    let fail = true;
    const fetchFn = vi.fn(async (url) => {
      if (url.endsWith('/flaky.json') && fail) return new Response('nope', { status: 503 });
      return jsonReply({ url });
    });
    const getJson = createFetchCache(fetchFn);
    const [a, b] = await Promise.all([getJson('https://r1', '/x.json'), getJson('https://r1', '/x.json')]);
    expect(a).toBe(b);
    await getJson('https://r1', '/x.json');
    await getJson('https://r2', '/x.json');
    expect(fetchFn).toHaveBeenCalledTimes(2);
    await expect(getJson('https://r1', '/flaky.json')).rejects.toThrow(/\/flaky\.json.*https:\/\/r1/);
    fail = false;
    await expect(getJson('https://r1', '/flaky.json')).resolves.toEqual({ url: 'https://r1/flaky.json' });
    expect(fetchFn).toHaveBeenCalledTimes(4);
  });
});

describe('categories', () => {
  test('order, hidden slugs and wrong types', () => {
    const list = readCategories({
      categories: [
        { slug: 'unknown', category: 'Unknown', count: 50 },
        { slug: 'three', category: 'Three', count: 3 },
        { slug: 'best-recent-apps', category: 'Best', count: 1 },
        { slug: 'nine', category: 'Nine', count: 9 },
        { slug: 'also-nine', category: 'Also nine', count: 9 },
        { slug: 5, category: 'Bad slug', count: 100 },
        { slug: 'strings', category: ['x'], count: '12' },
        null,
      ],
    });
    expect(visibleCategories(list).map((c) => c.slug)).toEqual(['best-recent-apps', 'also-nine', 'nine', 'three', 'strings']);
    expect(list.find((c) => c.slug === 'strings')).toMatchObject({ category: null, count: null, special: false });
    expect(readCategories({ categories: 'x' })).toEqual([]);
  });

  test('texts', () => {
    expect([countPhrase(1), countPhrase(0), countPhrase(12), countPhrase(1e12), countPhrase('3')])
      .toEqual(['1 app', '0 apps', '12 apps', '1000000000000 apps', '0 apps']);
    expect([moreCount(12, 5), moreCount(5, 5), moreCount(3, 5), moreCount(null, 0)]).toEqual([7, 0, 0, 0]);
  });

  test('page files', () => {
    const record = { slug: 'defi', pages: [{ path: 'first.json' }, { path: 7 }, 'x'] };
    expect([0, 1, 2, 3].map((i) => pageFile(record, i))).toEqual(['first.json', 'page-0001.json', 'page-0002.json', 'page-0003.json']);
    expect(pageFile({ slug: 'defi' }, 12345)).toBe('page-12345.json');
    expect(pagePath({ slug: 'defi' }, 1)).toBe('/names/by-category/defi/page-0001.json');
    expect(pagePath({ slug: 'a/../b?c' }, 0)).toBe('/names/by-category/a%2F..%2Fb%3Fc/page-0000.json');
  });
});

describe('apps', () => {
  test.each([
    [0.8, '80 score', 'success'], [0.799, '80 score', 'info'], [0.55, '55 score', 'info'],
    [0.5, '50 score', 'neutral'], [null, 'Unscored', 'neutral'],
  ])('quality %j', (q, label, tone) => {
    expect(qualityText(q)).toBe(label);
    expect(qualityTone(q)).toBe(tone);
  });

  test('risk tones', () => {
    expect(['high', 'medium', 'low', 'none', 'HIGH', ''].map(riskTone)).toEqual(['error', 'warning', 'success', 'success', 'neutral', 'neutral']);
  });

  const app = (extra) => readApp({ name: 'swap.eth', root_cid: 'bafyroot', ...extra });
  test.each([
    [{ icon_url: 'ipfs://other/icon.png' }, 'https://bafyroot.ipfs.localhost/icon.png'],
    [{ icon_url: 'IPNS://name.eth/a/b.svg?v=1#x' }, 'https://bafyroot.ipfs.localhost/a/b.svg?v=1#x'],
    [{ icon_url: 'img/logo.png' }, 'https://bafyroot.ipfs.localhost/img/logo.png'],
    [{ icon_url: '/logo.png' }, 'https://bafyroot.ipfs.localhost/logo.png'],
    [{ icon_url: 'https://cdn.example/i.png' }, 'https://cdn.example/i.png'],
    [{ icon_url: 'https://[bad' }, null],
    [{ icon_url: '' }, null],
    [{ icon_url: 7 }, null],
    [{ icon_url: 'logo.png', root_cid: '' }, null],
  ])('icon of %j', (extra, url) => {
    expect(iconUrl(app(extra), 'ipfs.localhost')).toBe(url);
  });

  test('icon letters', () => {
    expect(iconLetter(readApp({ title: '  uniswap', name: 'u.eth' }))).toBe('U');
    expect(iconLetter(readApp({ title: '', name: 'ens.eth' }))).toBe('E');
    expect(iconLetter(readApp({ title: '   ' }))).toBe('?');
    expect(iconLetter(readApp({}))).toBe('?');
    expect(iconLetter(readApp({ title: '🦄 horn' }))).toBe('🦄');
  });
});

describe('search', () => {
  const ROOT = 'https://bafyroot.ipfs.localhost';

  test('short queries and queries without tokens search nothing', async () => {
    const { getJson, fetched } = fakeDirectory();
    expect(await searchApps('ab', ROOT, getJson)).toEqual([]);
    expect(await searchApps('  uni ', null, getJson)).toEqual([]);
    expect(fetched).toEqual([]);
    expect(await searchApps('a-b-c', ROOT, getJson)).toEqual([]);
    expect(fetched).toEqual(['/search/index.json']);
  });

  test('two tokens: grams of each, shard files once, names scored against the whole query', async () => {
    const { getJson, fetched } = fakeDirectory();
    const found = await searchApps('Uni Swap', ROOT, getJson);
    expect(new Set(fetched)).toEqual(new Set(['/search/index.json', '/search/grams/un.json',
      '/search/grams/sw.json', '/search/grams/wa.json', '/search/docs/page-0000.json', '/search/docs/page-0001.json']));
    expect(fetched).toHaveLength(6);
    expect(found.map((s) => s.name)).toEqual(['uni swap', 'uniswap.eth', 'swapper.eth', 'unicorn.eth']);
    expect(found[0]).toEqual({ name: 'uni swap', category: 'DeFi', risk: 'low', quality: 0.1 });
  });

  test('an exact name outranks every other suggestion', async () => {
    const { getJson } = fakeDirectory();
    const found = await searchApps('uniswap.eth', ROOT, getJson);
    expect(found[0].name).toBe('uniswap.eth');
  });

  test('ties: quality, then documents without quality, then name', async () => {
    const { getJson } = fakeDirectory();
    const found = await searchApps('zzz', ROOT, getJson);
    expect(found.map((s) => s.name)).toEqual(['zzz-b.eth', 'zzz-a.eth', 'zzz-c.eth', 'zzz-d.eth']);
  });

  test('any failed file fails the search', async () => {
    const { getJson } = fakeDirectory({ fail: '/search/grams/sw.json' });
    await expect(searchApps('swap', ROOT, getJson)).rejects.toThrow();
  });
});
