// The built dashboard in headless Chromium, against loopback peers with canned
// replies: the page shell and stylesheet, the app directory read cross-origin
// through its root headers, the launcher opening new tabs, the settings autosave.
// Run by ctest (dashboard_browser) with TARVION_DASHBOARD_DIST set to the build output.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchChromium, startDashboard, startDirectoryHosts } from './peers.mjs';

const DIST = process.env.TARVION_DASHBOARD_DIST;
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';

const CONFIG = {
  consensus_rpcs: ['https://c1.example'], execution_rpcs: ['https://e1.example'], following_check_interval_mins: 30,
  show_tray_gas_price: true, helios_enabled: true, start_on_login: false, dns_setup_attempted: true, dns_setup_installed: false,
};

const DIRECTORY = {
  '/names/by-category/index.json': { categories: [{ slug: 'defi', category: 'DeFi <b>bold</b>', count: 7, special: true }, { slug: 'unknown', category: 'Hidden', count: 2 }] },
  '/names/by-category/defi/page-0000.json': { apps: [{ name: 'swap.eth', title: 'Swap', root_cid: 'bafyapp', icon_url: 'ipfs://x/icon.png', quality_score: 0.91 }] },
  '/names/by-category/unknown/page-0000.json': { apps: [] },
  '/search/index.json': {},
  '/search/grams/sw.json': { grams: { swa: [0] } },
  '/search/grams/wa.json': { grams: { wap: [0] } },
  '/search/docs/page-0000.json': { docs: [{ n: 'swap.eth', k: 'DeFi', r: 'low', q: 0.91 }] },
};

let dashboard;
let remote;
let browser;
let chromium;
const saves = [];

before(async () => {
  assert.ok(DIST, 'TARVION_DASHBOARD_DIST names the dashboard build output');
  dashboard = await startDashboard(DIST, {
    'GET /api/cached-domains': () => ({ json: [] }),
    'GET /api/total-storage': () => ({ json: { totalUsed: '0 B' } }),
    'GET /api/helios/checkpoints': () => ({ json: { checkpoints: [`0x${'00'.repeat(32)}`] } }),
    'GET /api/config': () => ({ json: CONFIG }),
    'GET /api/about': () => ({ json: { tarvion: { version: '0.6.1' }, helios: { version: '0.1.0' }, kubo: { mode: 'managed', version: 'v0.41.0' } } }),
    'POST /api/config': (url, body) => {
      saves.push(JSON.parse(body));
      return { json: { success: true, error: null } };
    },
  });
  remote = await startDirectoryHosts(CID, DIRECTORY);
  chromium = await launchChromium(remote.port);
  browser = chromium.browser;
});

after(async () => {
  await chromium?.close();
  dashboard?.close();
  remote?.close();
});

let shared;
const errors = [];

/// One tab for every test (opening tabs is slow): each test loads its address afresh.
async function openPage(path) {
  if (!shared) {
    shared = await browser.newPage();
    shared.on('pageerror', (err) => errors.push(err));
  }
  const page = shared;
  await page.bringToFront();
  await page.goto(dashboard.origin + path, { waitUntil: 'load' });
  await page.waitForSelector('.brelt-shell');
  return { page, errors };
}

test('shell, stylesheet and the app directory read through the root etag', async () => {
  const { page, errors } = await openPage('/');
  assert.equal(await page.title(), 'Tarvion');
  assert.equal(await page.$eval('html', (el) => el.getAttribute('data-theme')), 'tarvion_brelt');
  // The component layer of the stylesheet is applied.
  const radius = await page.$eval('.brelt-panel', (el) => getComputedStyle(el).borderTopLeftRadius);
  assert.notEqual(radius, '0px');
  await page.waitForSelector('[data-category="defi"] li');
  const card = await page.$eval('[data-category="defi"]', (el) => el.textContent);
  assert.match(card, /DeFi <b>bold<\/b>/);
  assert.match(card, /7 apps/);
  assert.match(card, /\+6 more/);
  assert.equal(await page.$('[data-category="unknown"]'), null);
  // The icon comes from the app's own gateway host; the peer has none, so the tile shows the letter.
  await page.waitForSelector('[data-category="defi"] [data-letter]');
  assert.equal(await page.$eval('[data-category="defi"] [data-letter]', (el) => el.textContent), 'S');
  assert.ok(remote.requests.some((r) => r.host === 'bafyapp.ipfs.localhost' && r.path === '/icon.png'));
  const fingerprint = await page.$eval('a[aria-label^="Open checkpoint"]', (el) => el.textContent);
  assert.match(fingerprint, /😀 😀 😀 😀 😀/);
  assert.ok(remote.requests.some((r) => r.host === 'apps.tarvion.eth' && r.path === '/'));
  assert.deepEqual(errors, []);
});

test('the launcher opens new tabs for .eth targets and suggestions, and remembers them', async () => {
  const { page } = await openPage('/');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Dapp target');
  const opened = browser.waitForTarget((t) => t.url() === 'https://shop.eth/');
  await page.keyboard.type('Shop.ETH');
  await page.keyboard.press('Enter');
  await opened;
  await page.bringToFront();
  const input = await page.$('input[aria-label="Dapp target"]');
  await input.click({ clickCount: 3 });
  await page.keyboard.type('example.com');
  await page.keyboard.press('Enter');
  await page.waitForSelector('p[role="alert"]');
  assert.equal(await page.$eval('p[role="alert"]', (el) => el.textContent),
    'Only .eth, .wei, 0x address, web3://, and web+web3:// targets are supported.');
  // A script URL is never opened (refused, or turned into an https address by this engine's URL setter).
  await input.click({ clickCount: 3 });
  await page.keyboard.type('javascript://app.eth/%0aalert(1)');
  await page.keyboard.press('Enter');
  await new Promise((resolve) => setTimeout(resolve, 300));
  await page.bringToFront();
  for (const target of browser.targets()) assert.ok(!target.url().startsWith('javascript:'), target.url());

  await input.click({ clickCount: 3 });
  await page.keyboard.type('swap');
  await page.waitForSelector('li[role="option"]');
  const chosen = browser.waitForTarget((t) => t.url() === 'https://swap.eth/');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await chosen;
  await page.bringToFront();
  const stored = await page.evaluate(() => localStorage.getItem('tarvion.recent-domains'));
  // (An https address made from the script URL may sit between them.)
  assert.deepEqual(JSON.parse(stored).filter((entry) => !entry.startsWith('app.eth/')), ['swap.eth', 'shop.eth']);
});

test('settings are saved after an edit, without the set-up flags', async () => {
  const { page } = await openPage('/settings');
  assert.equal(await page.title(), 'Settings - Tarvion');
  const field = await page.waitForSelector('input[aria-label="Follow checks"]');
  await field.click({ clickCount: 3 });
  await page.keyboard.type('15');
  await page.waitForFunction(() => document.body.textContent.includes('Settings saved.'), { timeout: 30000 });
  assert.deepEqual(saves.at(-1), {
    consensus_rpcs: ['https://c1.example'], execution_rpcs: ['https://e1.example'], following_check_interval_mins: 15,
    show_tray_gas_price: true, helios_enabled: true, start_on_login: false,
  });
  const post = dashboard.requests.findLast((r) => r.method === 'POST' && r.path === '/api/config');
  assert.equal(post.headers['content-type'], 'application/json');
  assert.equal(await page.$eval('input[aria-label="Local RPC endpoint"]', (el) => el.value), `${dashboard.origin}/rpc`);
});
