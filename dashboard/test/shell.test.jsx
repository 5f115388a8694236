// @vitest-environment jsdom
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/preact';
import { App } from '../src/components/App.jsx';
import { advance, baseRoutes, installServer, reply } from './server.js';

vi.mock('../src/lib/browser.js', async (original) => ({ ...(await original()), openInNewTab: vi.fn() }));
const { openInNewTab } = await import('../src/lib/browser.js');

const site = (domain, extra = {}) => ({
  domain, cached_at: '2024-05-01T12:00:00+00:00', last_accessed_at: '', local_size: 512, full_size: 1024,
  auto_seeding: false, contenthash: null, contenthash_resolution: null, visit_url: `https://${domain}/`,
  versions: [{ timestamp: 1714564800, cid: `cid-${domain}`, cached_at: '2024-05-01T12:00:00+00:00', last_accessed_at: '', local_size: 512, full_size: 1024, visit_url: `https://${domain}/` }],
  ...extra,
});

beforeEach(() => {
  vi.useFakeTimers();
  openInNewTab.mockClear();
});

const start = async (path = '/') => {
  window.history.replaceState(null, '', path);
  render(<App />);
  await advance(0);
};

describe('shell', () => {
  test('polls seeding data every 30 s and checkpoints every 60 s; a failed poll keeps the list', async () => {
    const server = installServer(baseRoutes({ '/api/cached-domains': [site('a.eth'), site('b.eth')] }));
    await start('/');
    expect(document.title).toBe('Tarvion');
    expect(screen.getByTestId('site-count').textContent).toBe('2');
    expect(server.count('/api/cached-domains')).toBe(1);
    expect(server.count('/api/helios/checkpoints')).toBe(1);
    await advance(30_000);
    expect(server.count('/api/cached-domains')).toBe(2);
    expect(server.count('/api/total-storage')).toBe(2);
    expect(server.count('/api/helios/checkpoints')).toBe(1);
    server.routes['/api/total-storage'] = reply('"x"', { status: 500 });
    await advance(30_000);
    expect(server.count('/api/helios/checkpoints')).toBe(2);
    expect(screen.getByText('Failed to load seeding data.')).toBeTruthy();
    expect(screen.getByTestId('site-count').textContent).toBe('2');
    expect(screen.getByText('1.5 MB')).toBeTruthy();
  });

  test('a failed first load shows no figures: dashes in the tiles, no count in the navigation', async () => {
    const server = installServer(baseRoutes({ '/api/cached-domains': reply('"x"', { status: 500 }) }));
    await start('/');
    expect(screen.getByText('Failed to load seeding data.')).toBeTruthy();
    expect(screen.queryByTestId('site-count')).toBeNull();
    expect(['Sites', 'Following', 'Partial', 'Storage'].map((t) => document.querySelector(`[data-tile="${t}"]`).textContent))
      .toEqual(['-', '-', '-', '-']);
    server.routes['/api/cached-domains'] = [];
    await advance(30_000);
    // An empty list that did load is a figure: 0.
    expect(screen.getByTestId('site-count').textContent).toBe('0');
    expect(document.querySelector('[data-tile="Sites"]').textContent).toBe('0');
  });

  test.each([
    [{ helios_enabled: false }, 'The light client is off, so no checkpoints are recorded.'],
    [{ helios_enabled: true }, 'Waiting for checkpoints.'],
  ])('no checkpoints with the settings %j: %s', async (config, text) => {
    installServer(baseRoutes({ '/api/config': config }));
    await start('/');
    expect(screen.getByText(text, { exact: false })).toBeTruthy();
  });

  test('routing: navigation, titles, back button, not-found view', async () => {
    installServer(baseRoutes({ '/api/config': {}, '/api/about': {} }));
    await start('/nowhere');
    expect(screen.getByText('This page does not exist.')).toBeTruthy();
    fireEvent.click(screen.getByText('Go to seeding'));
    await advance(0);
    expect(window.location.pathname).toBe('/seeding');
    expect(document.title).toBe('Seeding - Tarvion');
    fireEvent.click(screen.getByLabelText('Settings'));
    await advance(0);
    expect(document.title).toBe('Settings - Tarvion');
    window.history.back();
    await advance(0);
    await vi.waitFor(() => expect(document.title).toBe('Seeding - Tarvion'));
  });

  test('a site that is not cached shows "Site not found" once the list has loaded', async () => {
    let release;
    installServer(baseRoutes({ '/api/cached-domains': () => new Promise((r) => { release = () => r(reply([site('a.eth')])); }) }));
    await start('/seeding/caf%C3%A9.eth');
    expect(document.title).toBe('café.eth - Tarvion');
    expect(screen.queryByText('Site not found')).toBeNull();
    release();
    await advance(0);
    expect(screen.getByText('Site not found')).toBeTruthy();
  });

  test('checkpoints: fingerprints linking to the explorer, at most five; failure empties the list', async () => {
    const roots = Array.from({ length: 7 }, (_, i) => `0x${String(i).repeat(64)}`);
    const server = installServer(baseRoutes({ '/api/helios/checkpoints': { checkpoints: roots } }));
    await start('/');
    const links = screen.getAllByRole('link', { name: /^Open checkpoint / });
    expect(links).toHaveLength(5);
    expect(links[0].getAttribute('href')).toBe(`https://beaconcha.in/slot/${roots[0]}`);
    expect(links[0].textContent).toContain('😀 😀 😀 😀 😀');
    server.routes['/api/helios/checkpoints'] = reply('{}', { status: 503 });
    await advance(60_000);
    expect(screen.getByText('Failed to load checkpoints.')).toBeTruthy();
    expect(screen.queryAllByRole('link', { name: /^Open checkpoint / })).toHaveLength(0);
  });

  test('theme follows the colour-scheme preference', async () => {
    const listeners = [];
    const query = { matches: true, addEventListener: (_, fn) => listeners.push(fn), removeEventListener() {} };
    window.matchMedia = vi.fn(() => query);
    installServer(baseRoutes());
    await start('/');
    expect(document.documentElement.getAttribute('data-theme')).toBe('tarvion_brelt_dark');
    expect(document.querySelector('link[rel~="icon"]').getAttribute('href')).toBe('/icon-dark.svg');
    expect(screen.getByAltText('Tarvion icon').getAttribute('src')).toBe('/icon-dark.svg');
    query.matches = false;
    await advance(0);
    listeners.forEach((fn) => fn());
    await advance(0);
    expect(document.documentElement.getAttribute('data-theme')).toBe('tarvion_brelt');
    expect(document.querySelector('link[rel~="icon"]').getAttribute('href')).toBe('/icon.svg');
    delete window.matchMedia;
  });
});

describe('launcher', () => {
  test('opens targets, remembers them newest first, and shows refusals until the next keystroke', async () => {
    installServer(baseRoutes());
    await start('/');
    const input = screen.getByLabelText('Dapp target');
    fireEvent.input(input, { target: { value: 'Shop.ETH' } });
    fireEvent.submit(input.closest('form'));
    expect(openInNewTab).toHaveBeenLastCalledWith('https://shop.eth/');
    expect(JSON.parse(window.localStorage.getItem('tarvion.recent-domains'))).toEqual(['shop.eth']);
    expect(input.value).toBe('Shop.ETH');

    fireEvent.input(input, { target: { value: 'example.com' } });
    fireEvent.click(screen.getByText('Open'));
    await advance(0);
    expect(screen.getByRole('alert').textContent).toBe('Only .eth, .wei, 0x address, web3://, and web+web3:// targets are supported.');
    expect(openInNewTab).toHaveBeenCalledTimes(1);
    fireEvent.input(input, { target: { value: 'example.co' } });
    await advance(0);
    expect(screen.queryByRole('alert')).toBeNull();

    fireEvent.input(input, { target: { value: 'javascript://app.eth/%0aalert(1)' } });
    fireEvent.submit(input.closest('form'));
    await advance(0);
    expect(openInNewTab).toHaveBeenCalledTimes(1);

    fireEvent.input(input, { target: { value: 'app.wei/x' } });
    fireEvent.submit(input.closest('form'));
    await advance(0);
    fireEvent.click(screen.getByText('shop.eth'));
    await advance(0);
    expect(openInNewTab).toHaveBeenLastCalledWith('https://shop.eth/');
    expect(JSON.parse(window.localStorage.getItem('tarvion.recent-domains'))).toEqual(['shop.eth', 'app.wei/x']);
    fireEvent.click(screen.getByText('Clear recent'));
    await advance(0);
    expect(window.localStorage.getItem('tarvion.recent-domains')).toBeNull();
    expect(screen.getByText('No recent apps yet. Open app, then it shows here.')).toBeTruthy();
  });

  test('junk in local storage reads as an empty list', async () => {
    window.localStorage.setItem('tarvion.recent-domains', '{"__proto__": 1}');
    installServer(baseRoutes());
    await start('/');
    expect(screen.getByText('No recent apps yet. Open app, then it shows here.')).toBeTruthy();
  });

  test('"/" outside inputs focuses the launcher; Ctrl+F stays the browser\'s find', async () => {
    installServer(baseRoutes());
    await start('/');
    const input = screen.getByLabelText('Dapp target');
    expect(document.activeElement).not.toBe(input);
    const slash = fireEvent.keyDown(document.body, { key: '/' });
    expect(slash).toBe(false);
    expect(document.activeElement).toBe(input);
    input.blur();
    const find = fireEvent.keyDown(document.body, { key: 'f', ctrlKey: true });
    expect(find).toBe(true);
    expect(document.activeElement).not.toBe(input);
  });
});
