// @vitest-environment jsdom
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, screen, within } from '@testing-library/preact';
import { App } from '../src/components/App.jsx';
import { advance, baseRoutes, installServer, reply, ROOT } from './server.js';

vi.mock('../src/lib/browser.js', async (original) => ({ ...(await original()), openInNewTab: vi.fn() }));
const { openInNewTab } = await import('../src/lib/browser.js');

beforeEach(() => {
  vi.useFakeTimers();
  openInNewTab.mockClear();
});

const apps = (prefix, n) => Array.from({ length: n }, (_, i) => ({
  name: `${prefix}${i}.eth`, title: `${prefix} app ${i}`, root_cid: 'bafyapp', icon_url: i === 0 ? 'ipfs://x/icon.png' : '', quality_score: 0.5 + i / 100,
}));

const DIRECTORY = {
  [`${ROOT}/names/by-category/index.json`]: {
    categories: [
      { slug: 'unknown', category: 'Unknown', count: 3 },
      { slug: 'three', category: 'Three', count: 3 },
      { slug: 'best-recent-apps', category: 'Best recent apps', count: 1, special: true },
      { slug: 'nine', category: 'Nine <script>window.pwned = 1</script>', count: 12 },
      { slug: 'huge', category: 'Huge', count: 1e12 },
      { slug: 'broken', category: 'Broken', count: 2 },
      { slug: 42, category: 'Bad', count: 5 },
      { slug: 'empty', category: 'Empty', count: 0 },
    ],
  },
  [`${ROOT}/names/by-category/unknown/page-0000.json`]: { apps: apps('u', 3) },
  [`${ROOT}/names/by-category/three/page-0000.json`]: { apps: apps('t', 3) },
  [`${ROOT}/names/by-category/best-recent-apps/page-0000.json`]: { apps: [{ name: 'best.eth', title: '<img src=x onerror="window.pwned=2">' }] },
  [`${ROOT}/names/by-category/nine/page-0000.json`]: { apps: apps('n', 7) },
  [`${ROOT}/names/by-category/huge/page-0000.json`]: { apps: 'nope' },
  [`${ROOT}/names/by-category/broken/page-0000.json`]: reply('x', { status: 500 }),
};

async function openHome(routes = {}) {
  const server = installServer(baseRoutes({ ...DIRECTORY, ...routes }));
  window.history.replaceState(null, '', '/');
  render(<App />);
  await advance(0);
  return server;
}

const cardTitles = () => [...document.querySelectorAll('[data-category] h3')].map((h) => h.textContent);

describe('category panel', () => {
  test('order, hidden and broken categories, previews, counts; directory text is never markup', async () => {
    const server = await openHome();
    expect(cardTitles()).toEqual(['Best recent apps', 'Huge', 'Nine <script>window.pwned = 1</script>', 'Three', 'Broken', 'Empty']);
    expect(window.pwned).toBeUndefined();
    expect(document.querySelector('script')).toBeNull();
    expect(screen.getByText('<img src=x onerror="window.pwned=2">')).toBeTruthy();
    const card = (slug) => document.querySelector(`[data-category="${slug}"]`);
    expect(card('nine').textContent).toContain('12 apps');
    expect(card('nine').textContent).toContain('+7 more');
    expect(card('nine').querySelectorAll('li')).toHaveLength(5);
    expect(card('best-recent-apps').textContent).toContain('1 app');
    expect(card('best-recent-apps').textContent).toContain('Curated');
    expect(card('huge').textContent).toContain('1000000000000 apps');
    expect(card('huge').textContent).toContain('No apps published for this category yet.');
    expect(card('broken').textContent).toContain('Preview unavailable.');
    expect(card('empty').textContent).toContain('No apps published for this category yet.');
    expect(card('three').querySelector('img').getAttribute('src')).toBe('https://bafyapp.ipfs.localhost/icon.png');
    // Hidden categories are read for previews but not shown; the root lookup bypasses the cache.
    expect(server.count(`${ROOT}/names/by-category/unknown/page-0000.json`)).toBe(1);
    expect(server.calls.find((c) => c.url === 'https://apps.tarvion.eth/').init.cache).toBe('no-store');

    fireEvent.click(card('nine').querySelector('li button'));
    expect(openInNewTab).toHaveBeenCalledWith('https://n0.eth/');
    expect(window.location.pathname).toBe('/');
    // The card is no control itself: its heading's button opens the category, the
    // preview rows are buttons beside it, never inside another control.
    for (const slug of ['nine', 'three']) {
      expect(card(slug).getAttribute('role')).toBeNull();
      expect(card(slug).getAttribute('tabindex')).toBeNull();
      expect([...card(slug).querySelectorAll('button')].filter((b) => b.parentElement.closest('button, a, [role="button"]'))).toEqual([]);
    }
    fireEvent.click(within(card('three')).getByRole('button', { name: 'Three' }));
    await advance(0);
    expect(window.location.pathname).toBe('/category/three');
  });

  test('a root reply without a usable identifier shows the index error; the launcher still works', async () => {
    await openHome({ 'https://apps.tarvion.eth/': reply('', { headers: { etag: '"abc-123"', 'x-ipfs-roots': '<b>' } }) });
    expect(screen.getByText('Failed to load apps.tarvion.eth index.')).toBeTruthy();
    const input = screen.getByLabelText('Dapp target');
    fireEvent.input(input, { target: { value: 'app.eth' } });
    fireEvent.submit(input.closest('form'));
    expect(openInNewTab).toHaveBeenCalledWith('https://app.eth/');
  });

  test('placeholders while loading, then the list error', async () => {
    let fail;
    await openHome({ [`${ROOT}/names/by-category/index.json`]: () => new Promise((_, reject) => { fail = reject; }) });
    expect(document.querySelectorAll('[data-skeleton]')).toHaveLength(6);
    fail(new Error('down'));
    await advance(0);
    expect(screen.getByText('Failed to load categories.')).toBeTruthy();
  });
});

describe('category view', () => {
  test('pages: default file names, Next and Previous, page badge', async () => {
    const server = installServer(baseRoutes({
      [`${ROOT}/names/by-category/defi/index.json`]: { slug: 'defi', category: 'DeFi', count: 3, page_count: 1e9 },
      [`${ROOT}/names/by-category/defi/page-0000.json`]: { apps: [{ name: 'a.eth', title: 'A', security_risk: 'very_high', quality_tier: 'top-tier', quality_score: 0.81, safe_to_list: false }] },
      [`${ROOT}/names/by-category/defi/page-0001.json`]: { apps: [] },
    }));
    window.history.replaceState(null, '', '/category/defi');
    render(<App />);
    expect(screen.getByText('Loading category apps from apps.tarvion.eth.')).toBeTruthy();
    await advance(0);
    expect(document.title).toBe('Defi - Tarvion');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('DeFi');
    expect(screen.getByText('3 apps indexed in this category.')).toBeTruthy();
    expect(screen.getByText('Page 1 of 1000000000')).toBeTruthy();
    expect(screen.getByText('Very High risk')).toBeTruthy();
    expect(screen.getByText('Top Tier')).toBeTruthy();
    expect(screen.getByText('81 score')).toBeTruthy();
    expect(screen.getByText('Review before opening')).toBeTruthy();
    expect(screen.getByText('Previous').disabled).toBe(true);
    fireEvent.click(screen.getByText('Next'));
    await advance(0);
    expect(server.count(`${ROOT}/names/by-category/defi/page-0001.json`)).toBe(1);
    expect(screen.getByText('Page 2 of 1000000000')).toBeTruthy();
    expect(screen.getByText('No apps in this category.')).toBeTruthy();
  });

  test('hidden slugs read nothing; junk paths show their fallback', async () => {
    const server = installServer(baseRoutes());
    window.history.replaceState(null, '', '/category/redirect');
    render(<App />);
    await advance(0);
    expect(screen.getByText('Category not available.')).toBeTruthy();
    expect(server.count('https://apps.tarvion.eth/')).toBe(0);
    fireEvent.click(screen.getByText('Back to explore'));
    await advance(0);
    window.history.pushState(null, '', '/category/%E0%A4%A');
    window.dispatchEvent(new PopStateEvent('popstate'));
    await advance(0);
    expect(screen.getByText('Failed to load category.')).toBeTruthy();
    expect(server.count(`${ROOT}/names/by-category/%25E0%25A4%25A/index.json`)).toBe(1);
  });
});

describe('search suggestions', () => {
  const SEARCH = {
    [`${ROOT}/search/index.json`]: {},
    [`${ROOT}/search/grams/un.json`]: { grams: { uni: [1, 0] } },
    [`${ROOT}/search/grams/ni.json`]: { grams: { nic: [0] } },
    [`${ROOT}/search/docs/page-0000.json`]: { docs: [{ n: 'unicorn.eth', k: 'Games', r: 'none', q: 0.7 }, { n: 'uni.eth', k: 'DeFi', r: 'very-high' }] },
  };

  test('search 300 ms after the last keystroke; arrows and Enter open a suggestion', async () => {
    const server = await openHome(SEARCH);
    const input = screen.getByLabelText('Dapp target');
    input.focus();
    fireEvent.input(input, { target: { value: 'un' } });
    await advance(1000);
    expect(server.count(`${ROOT}/search/index.json`)).toBe(0);
    fireEvent.input(input, { target: { value: 'uni' } });
    await advance(200);
    fireEvent.input(input, { target: { value: 'Uni ' } });
    await advance(299);
    expect(server.count(`${ROOT}/search/index.json`)).toBe(0);
    await advance(1);
    const options = screen.getAllByRole('option');
    expect(options.map((o) => o.textContent)).toEqual(['unicorn.ethGames • None risk70 score', 'uni.ethDeFi • Very High risk']);
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    await advance(0);
    expect(screen.getAllByRole('option')[0].getAttribute('aria-selected')).toBe('true');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    fireEvent.keyDown(input, { key: 'Enter' });
    await advance(0);
    expect(openInNewTab).toHaveBeenCalledWith('https://uni.eth/');
    expect(input.value).toBe('uni.eth');
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    // Files are fetched once for the page's life.
    fireEvent.input(input, { target: { value: 'unic' } });
    await advance(300);
    expect(server.count(`${ROOT}/search/index.json`)).toBe(1);
    expect(server.count(`${ROOT}/search/grams/un.json`)).toBe(1);
    fireEvent.mouseDown(document.body);
    await advance(0);
    expect(screen.queryAllByRole('option')).toHaveLength(0);
  });

  test('the input is a combobox over the list: expanded, the highlighted row as active descendant, Escape closes', async () => {
    await openHome(SEARCH);
    const input = screen.getByRole('combobox', { name: 'Dapp target' });
    input.focus();
    expect(input.getAttribute('aria-expanded')).toBe('false');
    const list = document.getElementById(input.getAttribute('aria-controls'));
    expect(list.getAttribute('role')).toBe('listbox');
    fireEvent.input(input, { target: { value: 'uni' } });
    await advance(300);
    expect(input.getAttribute('aria-expanded')).toBe('true');
    expect(input.getAttribute('aria-activedescendant')).toBeNull();
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    await advance(0);
    const active = document.getElementById(input.getAttribute('aria-activedescendant'));
    expect(active.getAttribute('role')).toBe('option');
    expect(active.getAttribute('aria-selected')).toBe('true');
    expect(list.contains(active)).toBe(true);
    const escape = fireEvent.keyDown(input, { key: 'Escape' });
    await advance(0);
    expect(escape).toBe(false);
    expect(input.getAttribute('aria-expanded')).toBe('false');
    expect(input.getAttribute('aria-activedescendant')).toBeNull();
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    expect(input.value).toBe('uni');
    // Typing opens it again.
    fireEvent.input(input, { target: { value: 'unic' } });
    await advance(300);
    expect(input.getAttribute('aria-expanded')).toBe('true');
  });

  test('a failed search shows no suggestions and warns', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await openHome({ ...SEARCH, [`${ROOT}/search/grams/un.json`]: reply('x', { status: 404 }) });
    const input = screen.getByLabelText('Dapp target');
    input.focus();
    fireEvent.input(input, { target: { value: 'uni' } });
    await advance(300);
    expect(screen.queryAllByRole('option')).toHaveLength(0);
    expect(warn).toHaveBeenCalled();
  });
});
