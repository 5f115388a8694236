import { describe, expect, test } from 'vitest';
import {
  clearUrl, completeness, countText, dateText, filterSites, FINGERPRINT_EMOJI, fingerprint, lastAccessedText,
  normalizeSites, providerCount, recentlyCached, seederCids, selectSite, siteBadges, sizeText, summarize, toggleUrl,
} from '../src/lib/seeding.js';
import { NODE_MARKER_CID } from '../src/lib/constants.js';

describe('completeness', () => {
  test.each([
    [512, 1024, 'Partial', '50% cached', 'warning', true],
    [996, 1000, 'Partial', '100% cached', 'warning', true],
    [999, 1000, 'Complete', '100% cached', 'success', false],
    [1023, 1024, 'Complete', '100% cached', 'success', false],
    [1024, 1024, 'Complete', '100% cached', 'success', false],
    [5000, 1024, 'Complete', '100% cached', 'success', false],
    [0, 1024, 'Pending', '0% cached', 'warning', true],
    [1, 1000, 'Partial', '0% cached', 'warning', true],
    [1536, 0, 'Stored', '1.50 KB stored', 'success', false],
    [0, 0, 'Unknown', 'Size unavailable', 'neutral', false],
    [null, '1024', 'Unknown', 'Size unavailable', 'neutral', false],
    [-5, 100, 'Pending', '0% cached', 'warning', true],
  ])('%j of %j', (local, full, label, detail, tone, partial) => {
    expect(completeness(local, full)).toMatchObject({ label, detail, tone, partial });
  });

  test('ratio is capped', () => {
    expect(completeness(5000, 1024).ratio).toBe(1);
    expect(completeness(256, 1024).ratio).toBe(0.25);
  });
});

describe('display texts', () => {
  test.each([
    [0, '0 B'], [1023, '1023 B'], [1536, '1.50 KB'], [1024 ** 2, '1.00 MB'], [2 ** 50, '1.00 PB'],
    [2 ** 60, '1024.00 PB'], [10.4, '10 B'], [-1, '-'], [NaN, '-'], ['12', '-'], [null, '-'],
  ])('size of %j', (value, out) => {
    expect(sizeText(value)).toBe(out);
  });

  test('dates and counts', () => {
    expect(dateText('')).toBe('Unknown');
    expect(dateText(undefined)).toBe('Unknown');
    expect(dateText(42)).toBe('Unknown');
    expect(dateText('yesterday-ish')).toBe('yesterday-ish');
    const formatted = dateText('2024-05-01T12:00:00+00:00');
    expect(formatted).toBe(new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(Date.UTC(2024, 4, 1, 12))));
    expect(lastAccessedText('')).toBe('Not opened yet');
    expect(lastAccessedText('2024-05-01T12:00:00+00:00')).toBe(`Last accessed ${formatted}`);
    expect([countText(0), countText(17), countText(null), countText('3'), countText(NaN)]).toEqual(['0', '17', '-', '-', '-']);
  });
});

const site = (domain, extra = {}) => ({
  domain, cached_at: '', last_accessed_at: '', local_size: 10, full_size: 10, auto_seeding: false,
  contenthash: null, contenthash_resolution: null, visit_url: `https://${domain}/`, versions: [], ...extra,
});

describe('site lists', () => {
  test('junk records are dropped and junk members read as missing', () => {
    const sites = normalizeSites([null, 3, 'x', { domain: 7 }, { domain: '' }, { domain: 'ok.eth', versions: 'no', local_size: 'big' }]);
    expect(sites.map((s) => s.domain)).toEqual(['ok.eth']);
    expect(normalizeSites({ domain: 'a.eth' })).toEqual([]);
    expect(summarize(sites)).toEqual({ sites: 1, following: 0, partial: 0 });
    expect(seederCids(sites, sites[0])).toEqual([]);
  });

  const sites = [
    site('b.eth', { cached_at: '2024-01-02', last_accessed_at: '2024-03-01', auto_seeding: true }),
    site('a.eth', { cached_at: '2024-01-02', last_accessed_at: '2024-03-01', local_size: 5 }),
    site('c.eth', { cached_at: '2024-01-05', local_size: 5, full_size: 0 }),
    site('d.eth', { cached_at: '2024-01-01', local_size: 0, full_size: 0, last_accessed_at: '2024-04-01' }),
    site('e.eth', { cached_at: '2024-01-04', local_size: 0, full_size: 9 }),
  ];

  test('orders', () => {
    expect(recentlyCached(sites).map((s) => s.domain)).toEqual(['c.eth', 'e.eth', 'a.eth']);
    expect(filterSites(sites, '', 'all').map((s) => s.domain)).toEqual(['d.eth', 'a.eth', 'b.eth', 'c.eth', 'e.eth']);
  });

  test('filters', () => {
    expect(filterSites(sites, '  B.E ', 'all').map((s) => s.domain)).toEqual(['b.eth']);
    expect(filterSites(sites, '', 'following').map((s) => s.domain)).toEqual(['b.eth']);
    // Stored (c) and Unknown (d) are not partial.
    expect(filterSites(sites, '', 'partial').map((s) => s.domain)).toEqual(['a.eth', 'e.eth']);
    expect(summarize(sites)).toEqual({ sites: 5, following: 1, partial: 2 });
  });

  test('selection', () => {
    const ordered = filterSites(sites, '', 'all');
    expect(selectSite(ordered, sites, null, true)).toEqual({ site: ordered[0], preview: true, missing: false });
    expect(selectSite(ordered, sites, 'c.eth', true)).toMatchObject({ preview: false, missing: false, site: { domain: 'c.eth' } });
    expect(selectSite(ordered, sites, 'gone.eth', false)).toEqual({ site: null, preview: false, missing: false });
    expect(selectSite(ordered, sites, 'gone.eth', true)).toEqual({ site: null, preview: false, missing: true });
    expect(selectSite([], [], null, true)).toEqual({ site: null, preview: false, missing: false });
  });

  test('badges', () => {
    const labels = (s) => siteBadges(s).map((b) => b.label);
    expect(labels(site('x.eth'))).toEqual(['Cached']);
    expect(labels(site('x.eth', { auto_seeding: true, contenthash_resolution: 'ccip-read' }))).toEqual(['CCIP-read', 'Following']);
    expect(labels(site('x.eth', { contenthash: { protocol: 'ipns', target: 'k51abc' } }))).toEqual(['IPNS', 'Cached']);
    expect(labels(site('x.eth', { contenthash: { protocol: 'ipns', target: '' } }))).toEqual(['Cached']);
    expect(labels(site('x.eth', { contenthash: { protocol: 'ipns', target: 5 } }))).toEqual(['Cached']);
  });

  test('seeder identifiers: newest of every site, all of the selected one', () => {
    const withVersions = [
      site('a.eth', { versions: [{ cid: 'A2' }, { cid: 'A1' }] }),
      site('b.eth', { versions: [{ cid: 'B2' }, { cid: '' }, { cid: 'A2' }, null] }),
    ];
    expect(seederCids(withVersions, withVersions[1])).toEqual(['A2', 'B2']);
    expect(seederCids(withVersions, withVersions[0])).toEqual(['A2', 'B2', 'A1']);
  });
});

describe('actions and providers', () => {
  test('action addresses', () => {
    expect(toggleUrl('a b&c.eth', false)).toBe('/api/toggle-auto-seed?domain=a%20b%26c.eth&enable=true');
    expect(toggleUrl('a.eth', true)).toBe('/api/toggle-auto-seed?domain=a.eth&enable=false');
    expect(clearUrl('a.eth')).toBe('/api/clear-cache?domain=a.eth');
    expect(clearUrl('a.eth', 1714564800)).toBe('/api/clear-cache?domain=a.eth&version=1714564800');
  });

  test.each([
    [{ Providers: [{ ID: 'p1' }, { ID: 'p2' }, { ID: 'p1' }, { ID: '' }, { ID: 3 }, null, {}] }, 2],
    [{ Providers: null }, 0],
    [{}, 0],
    [null, 0],
    [[{ ID: 'p1' }], 0],
  ])('provider count of %j', (reply, count) => {
    expect(providerCount(reply)).toBe(count);
  });

  test('the node marker is the identity CID of "tarvion-node"', () => {
    const bytes = [0x01, 0x55, 0x00, 12, ...new TextEncoder().encode('tarvion-node')];
    const alphabet = 'abcdefghijklmnopqrstuvwxyz234567';
    let bits = '';
    for (const b of bytes) bits += b.toString(2).padStart(8, '0');
    let out = 'b';
    for (let i = 0; i < bits.length; i += 5) out += alphabet[parseInt(bits.slice(i, i + 5).padEnd(5, '0'), 2)];
    expect(NODE_MARKER_CID).toBe(out);
  });
});

describe('checkpoint fingerprint', () => {
  test('table is 128 single code points', () => {
    expect(FINGERPRINT_EMOJI).toHaveLength(128);
    expect(new Set(FINGERPRINT_EMOJI).size).toBe(128);
    expect(FINGERPRINT_EMOJI.every((e) => [...e].length === 1)).toBe(true);
    expect([FINGERPRINT_EMOJI[0], FINGERPRINT_EMOJI[64], FINGERPRINT_EMOJI[127]]).toEqual(['😀', '🍎', '🚀']);
  });

  test.each([
    [`0x${'00'.repeat(32)}`, '😀 😀 😀 😀 😀'],
    [`0x${'ff'.repeat(5)}${'00'.repeat(27)}`, '🚀 🚀 🚀 🚀 🚀'],
    // 0x80 = 1000 0000: the bits cycle through the one byte: 1000000 0100000 0010000 0001000 0000100.
    ['0x80', [64, 32, 16, 8, 4].map((i) => FINGERPRINT_EMOJI[i]).join(' ')],
    // Not hexadecimal: the UTF-8 bytes of "0xzz" are 30 78 7a 7a.
    ['0xzz', [0x18, 0x1e, 0x0f, 0x27, 0x51].map((i) => FINGERPRINT_EMOJI[i]).join(' ')],
    // Odd length: the text's bytes ("abc" = 61 62 63).
    ['abc', [0x30, 0x58, 0x4c, 0x36, 0x0b].map((i) => FINGERPRINT_EMOJI[i]).join(' ')],
    ['', ''],
    ['0x', [0x18, 0x1e, 0x06, 0x07, 0x41].map((i) => FINGERPRINT_EMOJI[i]).join(' ')],
  ])('%s', (root, expected) => {
    expect(fingerprint(root)).toBe(expected);
  });
});
