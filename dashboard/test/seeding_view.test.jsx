// @vitest-environment jsdom
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/preact';
import { App } from '../src/components/App.jsx';
import { advance, baseRoutes, installServer, reply } from './server.js';

const ROUTING = 'https://delegated-ipfs.dev/routing/v1/providers';
const MARKER = 'bafkqaddumfzhm2lpnyww433emu';

const version = (ts, cid, extra = {}) => ({
  timestamp: ts, cid, cached_at: new Date(ts * 1000).toISOString(), last_accessed_at: '', local_size: 100, full_size: 100,
  visit_url: `https://${cid}.ipfs.localhost/`, ...extra,
});

const SITES = [
  {
    domain: 'alpha.eth', cached_at: '2024-05-02T00:00:00+00:00', last_accessed_at: '2024-06-01T00:00:00+00:00',
    local_size: 512, full_size: 1024, auto_seeding: false, contenthash: { protocol: 'ipns', target: 'k51qzi5uqu5dlvj2' },
    contenthash_resolution: 'ccip-read', visit_url: 'https://alpha.eth/',
    versions: [version(1714608000, 'bafyA2'), version(1714521600, 'bafyA1', { visit_url: 'javascript:alert(1)' })],
  },
  {
    domain: 'beta.eth', cached_at: '2024-05-01T00:00:00+00:00', last_accessed_at: '', local_size: 10, full_size: 0,
    auto_seeding: true, contenthash: null, contenthash_resolution: null, visit_url: 'https://beta.eth/',
    versions: [version(1714521600, 'bafyB1')],
  },
  { domain: 'gamma.eth', cached_at: null, last_accessed_at: 5, local_size: 'x', full_size: null, auto_seeding: 'yes', contenthash: 'bad', versions: null },
];

beforeEach(() => {
  vi.useFakeTimers();
});

async function openSeeding(path, extra = {}) {
  const posts = [];
  const server = installServer(baseRoutes({
    '/api/cached-domains': SITES,
    [`${ROUTING}/${MARKER}`]: { Providers: [{ ID: 'n1' }, { ID: 'n2' }, { ID: 'n1' }] },
    [`${ROUTING}/bafyA2`]: { Providers: [{ ID: 'p1' }] },
    [`${ROUTING}/bafyA1`]: reply('', { status: 404 }),
    [`${ROUTING}/bafyB1`]: { Providers: [{ ID: 'p1' }, { ID: 'p2' }, { ID: 'p3' }] },
    'POST /api/toggle-auto-seed': (url) => { posts.push(url); return { success: true }; },
    'POST /api/clear-cache': (url) => { posts.push(url); return { success: true }; },
    ...extra,
  }));
  window.history.replaceState(null, '', path);
  render(<App />);
  await advance(0);
  return { server, posts };
}

const rows = () => [...document.querySelectorAll('li > button')].map((b) => b.querySelector('span span').textContent);

describe('seeding view', () => {
  test('list order, filters, node and seeder counts, junk records', async () => {
    const { server } = await openSeeding('/seeding');
    expect(rows()).toEqual(['alpha.eth', 'beta.eth', 'gamma.eth']);
    expect(screen.getByTestId('node-count').textContent).toBe('2');
    const alphaRow = document.querySelectorAll('li > button')[0];
    expect(alphaRow.textContent).toContain('1 seeders');
    expect(alphaRow.textContent).toContain('2 snapshots');
    expect(alphaRow.textContent).toContain('50% cached');
    expect(document.querySelectorAll('li > button')[2].textContent).toContain('0 snapshots');
    // Preview of the first site, with its snapshots; a 404 counts as no providers.
    expect(screen.getByText('Preview')).toBeTruthy();
    const snapshots = document.querySelectorAll('[data-snapshot]');
    expect(within(snapshots[1]).getByText('0', { selector: '[data-tile="Seeders"]' })).toBeTruthy();
    expect(within(snapshots[1]).getByText('Open snapshot').getAttribute('href')).toBe('#');
    expect(within(snapshots[0]).getByText('Inspect').getAttribute('href')).toBe('https://ipfs.localhost/webui/#/ipfs/bafyA2');
    expect(screen.getByText('CCIP-read contenthash')).toBeTruthy();
    expect(screen.getByText('k51qzi5uqu5dlvj2')).toBeTruthy();

    fireEvent.click(screen.getByText('Partial', { selector: 'button' }));
    await advance(0);
    expect(rows()).toEqual(['alpha.eth']);
    fireEvent.click(screen.getByText('Following', { selector: 'button[aria-pressed]' }));
    await advance(0);
    expect(rows()).toEqual(['beta.eth']);
    fireEvent.click(screen.getByText('All', { selector: 'button' }));
    fireEvent.input(screen.getByLabelText('Search seeded domains'), { target: { value: ' GAM ' } });
    await advance(0);
    expect(rows()).toEqual(['gamma.eth']);

    const before = server.count(new RegExp(`^${ROUTING}/bafy`));
    await advance(60_000);
    expect(server.count(`${ROUTING}/${MARKER}`)).toBe(2);
    expect(server.count(new RegExp(`^${ROUTING}/bafy`))).toBeGreaterThan(before);
  });

  test('a failing count clears every seeder count', async () => {
    await openSeeding('/seeding/beta.eth', { [`${ROUTING}/bafyA2`]: reply('', { status: 500 }) });
    const beta = document.querySelectorAll('li > button')[1];
    expect(beta.getAttribute('aria-current')).toBe('true');
    expect(beta.textContent).toContain('- seeders');
    expect(screen.getByText('Stored', { selector: '.brelt-badge' })).toBeTruthy();
  });

  test('follow, remove a snapshot by its timestamp, remove the named site; each reloads the list', async () => {
    const { server, posts } = await openSeeding('/seeding/alpha.eth');
    expect(screen.queryByText('Preview')).toBeNull();
    expect(server.count('/api/cached-domains')).toBe(1);
    fireEvent.click(screen.getByText('Follow'));
    expect(screen.getByText('Updating...')).toBeTruthy();
    await advance(0);
    expect(posts[0]).toBe('/api/toggle-auto-seed?domain=alpha.eth&enable=true');
    expect(server.count('/api/cached-domains')).toBe(2);
    // Each removal asks first, naming the site and what goes; Cancel sends nothing.
    const snapshot = document.querySelectorAll('[data-snapshot]')[1];
    fireEvent.click(within(snapshot).getByText('Remove'));
    await advance(0);
    expect(posts).toHaveLength(1);
    const question = within(snapshot).getByRole('alertdialog');
    expect(question.textContent).toMatch(/Remove the snapshot of .* from alpha\.eth\?/);
    fireEvent.click(within(question).getByText('Remove snapshot'));
    await advance(0);
    expect(posts[1]).toBe('/api/clear-cache?domain=alpha.eth&version=1714521600');
    expect(screen.getByRole('status').textContent).toMatch(/^Removed the snapshot of .* from alpha\.eth\.$/);
    fireEvent.click(screen.getByText('Remove site'));
    await advance(0);
    expect(screen.getByRole('alertdialog').textContent).toMatch(/Remove alpha\.eth and 2 snapshots \(.* stored\) from this machine\?/);
    fireEvent.click(screen.getByText('Cancel'));
    await advance(0);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(posts).toHaveLength(2);
    fireEvent.click(screen.getByText('Remove site'));
    fireEvent.click(screen.getByText('Remove alpha.eth'));
    await advance(0);
    expect(posts[2]).toBe('/api/clear-cache?domain=alpha.eth');
    // The report of what went, on the list, with no other site previewed in its place.
    expect(window.location.pathname).toBe('/seeding');
    expect(screen.getByRole('status').textContent).toMatch(/^Removed alpha\.eth with 2 snapshots \(.* stored\)\.$/);
    expect(screen.queryByText('Preview')).toBeNull();
    expect(server.calls.filter((c) => c.method === 'POST').every((c) => c.init.body === undefined)).toBe(true);
  });

  test('a failed action shows its text and changes nothing', async () => {
    const { server } = await openSeeding('/seeding/beta.eth', { 'POST /api/toggle-auto-seed': reply('Forbidden', { status: 403 }) });
    fireEvent.click(screen.getByText('Stop following'));
    await advance(0);
    expect(screen.getByText('Failed to update latest tracking.')).toBeTruthy();
    expect(server.count('/api/cached-domains')).toBe(1);
    expect(screen.getByText('Stop following').disabled).toBe(false);
  });

  test('empty cache', async () => {
    await openSeeding('/seeding', { '/api/cached-domains': [] });
    expect(screen.getByText('Nothing seeded yet')).toBeTruthy();
    expect(screen.getByText('No domains match the current view.')).toBeTruthy();
  });
});

describe('home seeding panel', () => {
  test('tiles, the three most recently cached sites, rows open the seeding view', async () => {
    await openSeeding('/');
    expect(screen.getByText('1.5 MB')).toBeTruthy();
    const panel = screen.getByRole('heading', { name: 'Seeding' }).closest('section');
    expect(within(panel).getByText('3', { selector: '[data-tile="Sites"]' })).toBeTruthy();
    expect(within(panel).getByText('1', { selector: '[data-tile="Following"]' })).toBeTruthy();
    expect(within(panel).getByText('1', { selector: '[data-tile="Partial"]' })).toBeTruthy();
    const list = [...panel.querySelectorAll('li button')];
    expect(list.map((b) => b.querySelector('span span').textContent)).toEqual(['alpha.eth', 'beta.eth', 'gamma.eth']);
    expect(list[0].textContent).toContain('512 B stored of 1.00 KB');
    expect(list[2].textContent).toContain('Unknown');
    fireEvent.click(list[1]);
    await advance(0);
    expect(window.location.pathname).toBe('/seeding/beta.eth');
  });
});
