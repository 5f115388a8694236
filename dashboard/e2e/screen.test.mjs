// The built dashboard as a user sees it, measured in a real Chromium: stacking and
// hit-testing of the suggestion list, where notices land, tiles that fit, no
// horizontal overflow at phone width, refused endpoints, failed loads, the web3
// scheme, and the contrast of every text against its panel. Runs headful under a
// virtual display (xvfb-run, see cmake/dashboard.cmake) so that a desktop viewport
// has a hover-capable pointer and a touch viewport has none.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchChromium, startDashboard, startDirectoryHosts } from './peers.mjs';

const DIST = process.env.TARVION_DASHBOARD_DIST;
const SHOTS = process.env.TARVION_SCREENSHOTS; // a directory: the tests leave their screenshots there
const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
const ADDRESS = `0x${'c0ffee'.repeat(6)}c0ff`;

const DESKTOP = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844, hasTouch: true, isMobile: true };
const SCREENS = [['desktop', DESKTOP], ['phone', PHONE]];
const THEMES = ['light', 'dark'];

const CONFIG = {
  consensus_rpcs: ['https://c1.example'], execution_rpcs: ['https://e1.example'], following_check_interval_mins: 30,
  show_tray_gas_price: true, helios_enabled: true, start_on_login: false, dns_setup_attempted: true, dns_setup_installed: false,
};

const SUGGESTED = ['swap.eth', 'swapper.eth', 'swapzone.eth', 'swapline.eth', 'swapbox.eth'];
const APPS = [
  { name: 'swap.eth', title: 'Swap', summary: 'Trade tokens', quality_score: 0.91, quality_tier: 'top', security_risk: 'low', safe_to_list: true },
  { name: 'lend.eth', title: 'Lend', quality_score: 0.6, quality_tier: 'fair', security_risk: 'medium', safe_to_list: false },
  { name: 'risky.eth', title: 'Risky Vault Leveraged Yield', quality_score: 0.2, quality_tier: 'low-tier', security_risk: 'high', safe_to_list: false },
  { name: 'plain.eth', security_risk: 'none' },
];
const DIRECTORY = {
  '/names/by-category/index.json': { categories: [{ slug: 'defi', category: 'DeFi', count: 4, special: true }, { slug: 'games', category: 'Games', count: 0 }] },
  '/names/by-category/defi/index.json': { slug: 'defi', category: 'DeFi', count: 4, special: true, page_count: 1, pages: [{ path: 'page-0000.json' }] },
  '/names/by-category/defi/page-0000.json': { apps: APPS },
  '/search/index.json': {},
  '/search/grams/sw.json': { grams: { swa: [0, 1, 2, 3, 4] } },
  '/search/docs/page-0000.json': { docs: SUGGESTED.map((n, i) => ({ n, k: 'DeFi', r: 'low', q: 0.9 - i / 10 })) },
};

const version = (timestamp, local, full) => ({
  timestamp, cid: `bafy${timestamp}`, cached_at: '2026-12-01T10:00:00+00:00', last_accessed_at: '2026-12-02T10:00:00+00:00',
  local_size: local, full_size: full, visit_url: `https://bafy${timestamp}.ipfs.localhost/`,
});
const SITES = [
  {
    domain: 'swap.eth', cached_at: '2026-12-01T10:00:00+00:00', last_accessed_at: '2026-12-02T10:00:00+00:00', local_size: 512, full_size: 1024,
    auto_seeding: true, contenthash: { protocol: 'ipns', target: 'k51qzi5uqu5dexample' }, contenthash_resolution: 'ccip-read',
    visit_url: 'https://bafy2.ipfs.localhost/', versions: [version(2, 512, 1024), version(1, 1024, 1024)],
  },
  {
    domain: 'a-very-long-site-name-that-keeps-going-for-a-while.eth', cached_at: '2026-11-01T10:00:00+00:00', last_accessed_at: '',
    local_size: 13742, full_size: 13742, auto_seeding: false, contenthash: null, contenthash_resolution: null,
    visit_url: 'https://bafy3.ipfs.localhost/', versions: [version(3, 13742, 13742)],
  },
];
const ABOUT = { tarvion: { version: '0.6.1' }, helios: { version: '0.1.0' }, kubo: { mode: 'managed', version: 'v0.41.0' } };

/// The API's replies; each test sets what it needs and `reset` restores the defaults.
const replies = {};
function reset() {
  Object.assign(replies, {
    sites: () => ({ json: SITES }),
    storage: () => ({ json: { totalUsed: '13.42 KB' } }),
    config: () => ({ json: CONFIG }),
    save: () => ({ json: { success: true, error: null } }),
    checkpoints: () => ({ json: { checkpoints: [`0x${'00'.repeat(32)}`, `0x${'ff'.repeat(32)}`] } }),
  });
}
reset();
const saves = [];

let dashboard;
let remote;
let browser;
let chromium;

before(async () => {
  assert.ok(DIST, 'TARVION_DASHBOARD_DIST names the dashboard build output');
  assert.ok(process.env.DISPLAY, 'a display (xvfb-run) gives the desktop viewport its hover-capable pointer');
  dashboard = await startDashboard(DIST, {
    'GET /api/cached-domains': () => replies.sites(),
    'GET /api/total-storage': () => replies.storage(),
    'GET /api/helios/checkpoints': () => replies.checkpoints(),
    'GET /api/config': () => replies.config(),
    'GET /api/about': () => ({ json: ABOUT }),
    'POST /api/config': (url, body) => {
      saves.push(JSON.parse(body));
      return replies.save();
    },
    'POST /api/toggle-auto-seed': () => ({ json: { success: true } }),
    'POST /api/clear-cache': () => ({ json: { success: true } }),
  });
  remote = await startDirectoryHosts(CID, DIRECTORY, [{ ID: 'peer-a' }]);
  chromium = await launchChromium(remote.port, { headless: false, args: ['--no-first-run', '--window-size=1920,1200', '--hide-scrollbars'] });
  browser = chromium.browser;
});

after(async () => {
  await chromium?.close();
  dashboard?.close();
  remote?.close();
});

let shared;

/// The one tab, at `screen` in `theme`, with `path` loaded afresh and `recent` stored.
async function open(path, { screen = DESKTOP, theme = 'light', recent = [] } = {}) {
  if (!shared) shared = await browser.newPage();
  const page = shared;
  await page.bringToFront();
  await page.setViewport(screen);
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
  await page.goto(`${dashboard.origin}/nowhere-yet`, { waitUntil: 'load' });
  await page.evaluate((list) => localStorage.setItem('tarvion.recent-domains', JSON.stringify(list)), recent);
  await page.goto(dashboard.origin + path, { waitUntil: 'load' });
  await page.waitForSelector('.brelt-shell');
  return page;
}

async function shot(page, name) {
  if (SHOTS) await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

const waitForText = (page, text, timeout = 30000) =>
  page.waitForFunction((t) => document.body.innerText.includes(t), { timeout }, text);

/// Whether the point at the middle of `selector`'s element (scrolled into view) hits that element.
const hitsItself = (page, handle) => handle.evaluate((el) => {
  el.scrollIntoView({ block: 'nearest' });
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return el.contains(hit) ? 'self' : (hit?.closest('section, ul, div')?.textContent ?? '').slice(0, 60);
});

describe('launcher suggestions lie above every other panel', () => {
  for (const [screenName, screen] of SCREENS) {
    for (const theme of THEMES) {
      test(`${screenName}, ${theme}`, async () => {
        const page = await open('/', { screen, theme, recent: ['swap.eth', 'lend.eth', 'pool.eth'] });
        await page.waitForSelector('[data-category="defi"]');
        await page.click('input[aria-label="Dapp target"]');
        await page.keyboard.type('swa');
        await page.waitForFunction((n) => document.querySelectorAll('li[role="option"]').length === n, {}, SUGGESTED.length);
        await shot(page, `suggestions-${screenName}-${theme}`);
        // Every row is what a pointer at its middle reaches.
        const rows = await page.$$('li[role="option"]');
        const reached = [];
        for (const row of rows) reached.push(await hitsItself(page, row));
        assert.deepEqual(reached, rows.map(() => 'self'));
        // Opaque: nothing beneath shows through the list.
        const background = await page.$eval('ul[role="listbox"]', (el) => getComputedStyle(el).backgroundColor);
        const alpha = /rgba?\(([^)]+)\)/.exec(background)[1].split(/[ ,/]+/).filter(Boolean)[3];
        assert.ok(alpha === undefined || Number(alpha) === 1, `list background ${background}`);
        // Hover highlights a lower row; the arrow keys walk every row; a click on the last opens it.
        const box = await rows[3].boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForFunction(() => document.querySelectorAll('li[role="option"]')[3].getAttribute('aria-selected') === 'true');
        await page.mouse.move(0, 0);
        await page.keyboard.press('ArrowUp');
        const selected = () => page.$$eval('li[role="option"]', (els) => els.findIndex((el) => el.getAttribute('aria-selected') === 'true'));
        assert.equal(await selected(), 2);
        await page.keyboard.press('ArrowDown');
        await page.keyboard.press('ArrowDown');
        assert.equal(await selected(), 4);
        const opened = browser.waitForTarget((t) => t.url() === `https://${SUGGESTED[4]}/`);
        const last = await rows[4].boundingBox();
        await page.mouse.click(last.x + last.width / 2, last.y + last.height / 2);
        await opened;
        await page.bringToFront();
      });
    }
  }
});

/// The notice pill: in the viewport, reached by a pointer at its middle, clear of the heading.
async function noticePlacement(page) {
  return page.evaluate(() => {
    const notice = document.querySelector('[role="status"]');
    const heading = [...document.querySelectorAll('h1')].find((h) => h.textContent === 'Settings');
    if (!notice) return { shown: false };
    const r = notice.getBoundingClientRect();
    const words = document.createRange();
    words.selectNodeContents(heading);
    const h = words.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const overlap = r.left < h.right && h.left < r.right && r.top < h.bottom && h.top < r.bottom;
    return {
      shown: true, text: notice.textContent, inView: r.top >= 0 && r.bottom <= window.innerHeight && r.height > 0,
      reached: notice.contains(hit), coversHeading: overlap,
    };
  });
}

describe('settings notices are seen where they appear', () => {
  test('a change to a lower switch shows "Settings saved." in view', async () => {
    const page = await open('/settings');
    const toggle = await page.waitForSelector('input[aria-label="Start on login"]');
    await toggle.click(); // scrolls the switch into view, far below the panel's top
    assert.ok(await page.evaluate(() => window.scrollY) > 200, 'the switch sits below the first screen');
    await waitForText(page, 'Settings saved.');
    const placed = await noticePlacement(page);
    await shot(page, 'settings-saved-desktop');
    assert.equal(placed.text, 'Settings saved.');
    assert.ok(placed.inView && placed.reached, JSON.stringify(placed));
    assert.equal(saves.at(-1).start_on_login, true);
  });

  for (const [screenName, screen] of SCREENS) {
    test(`${screenName}: an emptied required field is marked and named, the error seen and clear of the heading`, async () => {
      const page = await open('/settings', { screen });
      const field = await page.waitForSelector('input[aria-label="Execution RPCs 1"]');
      await field.click({ clickCount: 3 });
      await page.keyboard.press('Backspace');
      await waitForText(page, 'At least one Consensus and Execution RPC is required when Helios is enabled.');
      await shot(page, `settings-required-${screenName}`);
      let placed = await noticePlacement(page);
      assert.ok(placed.inView && placed.reached && !placed.coversHeading, JSON.stringify(placed));
      const marked = await field.evaluate((el) => ({
        invalid: el.getAttribute('aria-invalid'),
        message: document.getElementById(el.getAttribute('aria-describedby') ?? '')?.textContent ?? '',
      }));
      assert.equal(marked.invalid, 'true');
      assert.match(marked.message, /Execution RPC/);
      // At the top of the page the notice still leaves the heading uncovered.
      await page.evaluate(() => window.scrollTo(0, 0));
      placed = await noticePlacement(page);
      assert.ok(placed.inView && !placed.coversHeading, JSON.stringify(placed));
    });
  }
});

describe('bad endpoints and failed loads', () => {
  test('"not a url" is refused on its field and nothing is sent', async () => {
    const page = await open('/settings');
    const before = saves.length;
    const field = await page.waitForSelector('input[aria-label="Execution RPCs 1"]');
    await field.click({ clickCount: 3 });
    await page.keyboard.type('not a url');
    await page.waitForFunction(() => document.querySelector('input[aria-label="Execution RPCs 1"]').getAttribute('aria-invalid') === 'true', { timeout: 30000 });
    await new Promise((resolve) => setTimeout(resolve, 900));
    await shot(page, 'settings-bad-url');
    const message = await field.evaluate((el) => {
      const m = document.getElementById(el.getAttribute('aria-describedby') ?? '');
      const r = m?.getBoundingClientRect();
      return { text: m?.textContent ?? '', visible: Boolean(r && r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight) };
    });
    assert.ok(message.visible, JSON.stringify(message));
    assert.match(message.text, /http/);
    assert.equal(saves.length, before);
    assert.notEqual((await noticePlacement(page)).text, 'Settings saved.');
  });

  test('when the settings cannot be loaded, the form says so and takes no edits', async () => {
    replies.config = () => ({ status: 500, json: {} });
    try {
      const page = await open('/settings');
      await waitForText(page, 'Failed to load configuration.');
      const field = await page.waitForSelector('input[aria-label="Execution RPCs 1"]');
      await field.click({ clickCount: 3 }).catch(() => {});
      await page.keyboard.type('https://typed.example');
      await shot(page, 'settings-load-failed');
      const state = await field.evaluate((el) => ({ value: el.value, disabled: el.disabled || Boolean(el.closest('fieldset:disabled')) }));
      assert.ok(state.disabled, 'the fields cannot be edited');
      assert.ok(!state.value.includes('typed'), state.value);
      const placed = await noticePlacement(page);
      assert.equal(placed.text, 'Failed to load configuration.');
      assert.ok(placed.inView, JSON.stringify(placed));
    } finally {
      reset();
    }
  });

  test('a failed seeding load shows the failure and a retry, not the empty state', async () => {
    replies.sites = () => ({ status: 500, json: {} });
    try {
      const page = await open('/seeding');
      await waitForText(page, 'Failed to load seeding data.');
      await shot(page, 'seeding-failed');
      const body = await page.evaluate(() => document.body.innerText);
      assert.ok(!body.includes('Nothing seeded yet'), 'no empty state beside the failure');
      assert.ok(!body.includes('No domains match the current view.'), 'no empty list beside the failure');
      const [retry] = await page.$$('xpath/.//button[normalize-space()="Retry"]');
      assert.ok(retry, 'a Retry button');
      assert.equal(await hitsItself(page, retry), 'self');
      replies.sites = () => ({ json: SITES });
      await retry.click();
      await waitForText(page, 'swap.eth');
      assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('Failed to load seeding data.'));
    } finally {
      reset();
    }
  });
});

describe('summary tiles fit', () => {
  const widths = [390, 640, 768, 1024, 1280, 1440, 1920];
  for (const path of ['/', '/seeding']) {
    test(`${path} at ${widths.join(', ')} px`, async () => {
      for (const width of widths) {
        const page = await open(path, { screen: { width, height: 900 } });
        await page.waitForFunction(() => document.querySelector('[data-tile="Storage"]')?.textContent === '13.42 KB');
        if (width === 1280) await shot(page, `tiles-${path === '/' ? 'home' : 'seeding'}-1280`);
        const summary = ['Sites', 'Following', 'Partial', 'Storage'].map((label) => `[data-tile="${label}"]`).join(', ');
        const faults = await page.$$eval(summary, (values) => values.flatMap((value) => {
          const tile = value.parentElement;
          const t = tile.getBoundingClientRect();
          const out = [];
          for (const el of tile.children) {
            const r = el.getBoundingClientRect();
            const range = document.createRange();
            range.selectNodeContents(el);
            const lines = new Set([...range.getClientRects()].map((x) => Math.round(x.top))).size;
            if (r.left < t.left - 0.5 || r.right > t.right + 0.5 || el.scrollWidth > el.clientWidth) out.push(`${el.textContent} overflows its tile`);
            const inner = [...range.getClientRects()];
            if (inner.some((x) => x.right > t.right + 0.5 || x.left < t.left - 0.5)) out.push(`${el.textContent} runs out of its tile`);
            if (lines > 1) out.push(`${el.textContent} wraps onto ${lines} lines`);
          }
          return out;
        }));
        assert.deepEqual(faults, [], `${path} at ${width} px`);
      }
    });
  }
});

describe('phone width', () => {
  const recent = [`web3://${ADDRESS}/`, 'swap.eth', 'a-very-long-site-name-that-keeps-going-for-a-while.eth/with/a/path'];
  const paths = ['/', '/seeding', '/seeding/swap.eth', `/seeding/${SITES[1].domain}`, '/settings', '/category/defi', '/nope'];

  test('no view scrolls sideways; long recent entries truncate and keep their text as a title', async () => {
    for (const path of paths) {
      const page = await open(path, { screen: PHONE, recent });
      await new Promise((resolve) => setTimeout(resolve, 400));
      if (path === '/') await page.waitForSelector('[data-category="defi"]');
      await shot(page, `phone${path.replace(/\//g, '_')}`);
      const width = await page.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= PHONE.width, `${path} is ${width} px wide`);
    }
    const page = await open('/', { screen: PHONE, recent });
    const chip = await page.$eval(`button[title="web3://${ADDRESS}/"]`, (el) => ({
      text: el.textContent, cut: el.scrollWidth > el.clientWidth, ellipsis: getComputedStyle(el).textOverflow,
      right: el.getBoundingClientRect().right,
    }));
    assert.equal(chip.text, `web3://${ADDRESS}/`);
    assert.ok(chip.cut && chip.ellipsis === 'ellipsis' && chip.right <= PHONE.width, JSON.stringify(chip));
  });

  /// The key-cap hints' display and whether the placeholder fits the input's text box.
  const launcherHints = (page) => page.$eval('input[aria-label="Dapp target"]', (input) => {
    const style = getComputedStyle(input);
    const context = document.createElement('canvas').getContext('2d');
    context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const hints = input.parentElement.querySelector('kbd')?.parentElement;
    return { hints: hints ? getComputedStyle(hints).display : 'none', fits: context.measureText(input.placeholder).width <= room };
  });

  test('the key-cap hints show only with a hover-capable pointer, and the placeholder fits', async () => {
    let page = await open('/', { screen: PHONE });
    assert.deepEqual(await launcherHints(page), { hints: 'none', fits: true });
    page = await open('/', { screen: DESKTOP });
    assert.deepEqual(await launcherHints(page), { hints: 'flex', fits: true });
  });
});

test('WEB3://name.eth/ opens the gateway with the lower-case scheme', async () => {
  const page = await open('/');
  const target = `https://tarvion.localhost/web3/${encodeURIComponent('web3://name.eth/')}`;
  const opened = browser.waitForTarget((t) => t.url() === target, { timeout: 30000 });
  await page.click('input[aria-label="Dapp target"]');
  await page.keyboard.type('WEB3://name.eth/');
  await page.keyboard.press('Enter');
  await opened;
  await page.bringToFront();
});

// WCAG 2.x relative luminance and contrast of every text against the colour it is drawn
// on: the element's and its ancestors' backgrounds composed over the page's, in both
// of the page's background colours (its gradient runs between them).
function measureContrast() {
  // Any CSS colour (the stylesheet's are oklch) to sRGB through a one-pixel canvas.
  const pixel = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
  const parse = (c) => {
    if (!c || c === 'transparent') return null;
    pixel.clearRect(0, 0, 1, 1);
    pixel.fillStyle = c;
    pixel.fillRect(0, 0, 1, 1);
    const [r, g, b, a] = pixel.getImageData(0, 0, 1, 1).data;
    return { r, g, b, a: a / 255 };
  };
  const over = (top, bottom) => ({
    r: top.r * top.a + bottom.r * (1 - top.a), g: top.g * top.a + bottom.g * (1 - top.a), b: top.b * top.a + bottom.b * (1 - top.a), a: 1,
  });
  const lum = (c) => {
    const ch = (v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const root = getComputedStyle(document.documentElement);
  const pages = [parse(root.getPropertyValue('--brelt-bg').trim()), parse(root.getPropertyValue('--brelt-bg-2').trim())];
  const failures = [];
  const placeholders = [];
  let checked = 0;
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    if (!own || el.closest('[aria-hidden="true"], :disabled, svg')) continue;
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (r.width === 0 || r.height === 0 || style.visibility !== 'visible') continue;
    const layers = [];
    for (let node = el; node && node !== document.documentElement; node = node.parentElement) {
      const bg = parse(getComputedStyle(node).backgroundColor);
      if (bg && bg.a > 0) layers.push(bg);
    }
    let fg = parse(style.color);
    let opacity = 1;
    for (let node = el; node; node = node.parentElement) opacity *= Number(getComputedStyle(node).opacity);
    fg = { ...fg, a: fg.a * opacity };
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
    const need = large ? 3 : 4.5;
    const worst = Math.min(...pages.map((base) => {
      const back = layers.reduceRight((acc, layer) => over(layer, acc), base);
      return ratio(over(fg, back), back);
    }));
    checked += 1;
    if (worst < need) failures.push(`${worst.toFixed(2)}:1 < ${need} "${el.textContent.trim().slice(0, 50)}" (${style.color}, ${size}px)`);
  }
  // Placeholders of empty inputs, in their own colour, over the input and what is under it.
  for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    const r = el.getBoundingClientRect();
    if (el.value !== '' || r.width === 0 || r.height === 0 || el.disabled || el.closest(':disabled, [hidden]')) continue;
    const layers = [];
    for (let node = el; node && node !== document.documentElement; node = node.parentElement) {
      const bg = parse(getComputedStyle(node).backgroundColor);
      if (bg && bg.a > 0) layers.push(bg);
    }
    const fg = parse(getComputedStyle(el, '::placeholder').color);
    const worst = Math.min(...pages.map((base) => {
      const back = layers.reduceRight((acc, layer) => over(layer, acc), base);
      return ratio(over(fg, back), back);
    }));
    checked += 1;
    placeholders.push(`${worst.toFixed(2)}:1 "${el.placeholder}"`);
    if (worst < 4.5) failures.push(`${worst.toFixed(2)}:1 < 4.5 placeholder "${el.placeholder}"`);
  }
  return { checked, failures, placeholders };
}

describe('every text meets WCAG AA contrast', () => {
  for (const theme of THEMES) {
    test(theme, async () => {
      const failures = [];
      const placeholders = [];
      const check = async (page, what) => {
        const { checked, failures: found, placeholders: seen } = await page.evaluate(measureContrast);
        assert.ok(checked > 10, `${what}: only ${checked} texts measured`);
        failures.push(...found.map((f) => `${what}: ${f}`));
        placeholders.push(...seen.map((p) => `${what}: ${p}`));
      };
      let page = await open('/', { theme, recent: ['swap.eth'] });
      await page.waitForSelector('[data-category="defi"] li');
      await page.click('input[aria-label="Dapp target"]');
      await page.keyboard.type('example.com');
      await page.keyboard.press('Enter');
      await page.waitForSelector('p[role="alert"]');
      await check(page, 'home');
      page = await open('/category/defi', { theme });
      await waitForText(page, 'Review before opening');
      await shot(page, `contrast-category-${theme}`);
      await check(page, 'category');
      page = await open('/seeding/swap.eth', { theme });
      await waitForText(page, 'CCIP-read contenthash');
      await check(page, 'seeding');
      const [remove] = await page.$$('xpath/.//button[normalize-space()="Remove site"]');
      await remove.click();
      await page.waitForSelector('[role="alertdialog"]');
      await check(page, 'seeding, removal question');
      page = await open('/settings', { theme });
      const field = await page.waitForSelector('input[aria-label="Execution RPCs 1"]');
      await field.click({ clickCount: 3 });
      await page.keyboard.press('Backspace');
      await waitForText(page, 'At least one Consensus and Execution RPC is required');
      await check(page, 'settings error');
      await field.click({ clickCount: 3 });
      await page.keyboard.type('https://e2.example');
      await waitForText(page, 'Settings saved.');
      await check(page, 'settings saved');
      replies.sites = () => ({ status: 500, json: {} });
      try {
        page = await open('/', { theme });
        await waitForText(page, 'Failed to load seeding data.');
        await check(page, 'home, failed load');
      } finally {
        reset();
      }
      page = await open('/', { theme });
      await page.waitForSelector('[data-category="defi"] li');
      await check(page, 'home, empty launcher');
      console.log(`placeholders, ${theme}:\n${placeholders.join('\n')}`);
      assert.ok(placeholders.some((p) => p.includes('"app.eth, app.wei, or web3://..."')), 'the launcher placeholder is measured');
      assert.ok(placeholders.some((p) => p.includes('"Filter by domain"')), 'the filter placeholder is measured');
      assert.ok(placeholders.some((p) => p.includes('"https://"')), 'the endpoint placeholder is measured');
      assert.deepEqual(failures, []);
    });
  }
});

/// Every control of the settings form that a pointer at its middle does not reach once
/// it is brought into view: scrolled to from above and from below, and focused.
const unreachableControls = (page) => page.evaluate(() => {
  const controls = [...document.querySelectorAll('main input, main button')].filter((el) => !el.disabled && el.getBoundingClientRect().height > 0);
  const missed = [];
  const reached = (el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return el === hit || el.contains(hit) || (el.labels && [...el.labels].some((l) => l.contains(hit)));
  };
  const bottom = document.documentElement.scrollHeight;
  for (const el of controls) {
    const name = el.getAttribute('aria-label') ?? el.textContent.trim();
    for (const [from, bring] of [
      [0, () => el.scrollIntoView({ block: 'nearest' })],
      [bottom, () => el.scrollIntoView({ block: 'nearest' })],
      [bottom, () => el.focus()],
    ]) {
      window.scrollTo(0, from);
      bring();
      if (!reached(el)) {
        missed.push(name);
        break;
      }
    }
  }
  document.activeElement?.blur?.();
  return { controls: controls.length, missed };
});

/// Where the first section heading of the settings sits in the document (page y).
const sectionTop = (page) => page.evaluate(() => {
  const h = [...document.querySelectorAll('h2')].find((e) => e.textContent === 'RPC Behaviour');
  return Math.round(h.getBoundingClientRect().top + window.scrollY);
});

describe('the settings notice never hides a control, and a longer notice moves nothing', () => {
  for (const [screenName, screen] of SCREENS) {
    for (const theme of THEMES) {
      test(`${screenName}, ${theme}`, async () => {
        const page = await open('/settings', { screen, theme });
        const field = await page.waitForSelector('input[aria-label="Execution RPCs 1"]');
        const top = await sectionTop(page);
        await field.click({ clickCount: 3 });
        await page.keyboard.press('Backspace');
        await waitForText(page, 'At least one Consensus and Execution RPC is required when Helios is enabled.');
        const lines = await page.$eval('[role="status"]', (el) => {
          const range = document.createRange();
          range.selectNodeContents(el);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        });
        await page.evaluate(() => window.scrollTo(0, 0));
        const moved = (await sectionTop(page)) - top;
        const { controls, missed } = await unreachableControls(page);
        await shot(page, `settings-notice-hits-${screenName}-${theme}`);
        console.log(`${screenName} ${theme}: ${lines}-line notice moves the form ${moved} px; ${missed.length} of ${controls} controls not reached: ${missed.join(', ')}`);
        assert.equal(moved, 0, `a ${lines}-line notice moves the form`);
        assert.ok(controls >= 10, `only ${controls} controls`);
        assert.deepEqual(missed, []);
      });
    }
  }
});

describe('bad follow intervals are refused on their field, by the app and by the server', () => {
  test('-5, 1.5, 99999 and an emptied field each mark the field with the rule; none is sent', async () => {
    const page = await open('/settings', { screen: PHONE });
    const field = await page.waitForSelector('input[aria-label="Follow checks"]');
    const before = saves.length;
    for (const [value, rule] of [['-5', /whole number of minutes from 0 to 10080/], ['1.5', /whole number/], ['99999', /0 to 10080/], ['', /Enter a number of minutes from 0 to 10080/]]) {
      await field.click({ clickCount: 3 });
      await page.keyboard.press('Backspace');
      if (value) await page.keyboard.type(value);
      await page.waitForFunction((v, source) => {
        const el = document.querySelector('input[aria-label="Follow checks"]');
        const message = document.getElementById(el.getAttribute('aria-describedby') ?? '')?.textContent ?? '';
        return el.value === v && el.getAttribute('aria-invalid') === 'true' && new RegExp(source).test(message);
      }, { timeout: 30000 }, value, rule.source);
    }
    await new Promise((resolve) => setTimeout(resolve, 900));
    assert.equal(saves.length, before, 'nothing is sent');
  });

  test('a value the server refuses marks the field it names', async () => {
    replies.save = () => ({ status: 422, text: 'Invalid following_check_interval_mins: expected a whole number of minutes from 0 to 10080' });
    try {
      const page = await open('/settings');
      const field = await page.waitForSelector('input[aria-label="Follow checks"]');
      await field.click({ clickCount: 3 });
      await page.keyboard.type('45');
      await waitForText(page, 'Invalid following_check_interval_mins');
      assert.equal(await field.evaluate((el) => el.getAttribute('aria-invalid')), 'true');
    } finally {
      reset();
    }
  });
});

describe('phone width: the tapped site, titles, endpoints, tiles', () => {
  for (const [screenName, screen] of SCREENS) {
    for (const theme of THEMES) {
      test(`${screenName}, ${theme}: the tapped site's detail comes into view`, async () => {
        const page = await open('/seeding', { screen, theme });
        await page.waitForSelector('li button span[title]');
        const row = (await page.$$('xpath/.//li/button[.//span[@title]]')).at(-1);
        const name = await row.evaluate((el) => el.querySelector('[title]').getAttribute('title'));
        await row.evaluate((el) => el.scrollIntoView({ block: 'center' }));
        if (screen.hasTouch) await row.tap();
        else await row.click();
        // The detail's heading names the site.
        const where = (n) => {
          const h = [...document.querySelectorAll('main h2')].find((e) => e.textContent === n);
          if (!h) return null;
          const r = h.getBoundingClientRect();
          return { top: Math.round(r.top), bottom: Math.round(r.bottom), height: window.innerHeight, focused: document.activeElement === h };
        };
        await page.waitForFunction(where, {}, name);
        await new Promise((resolve) => setTimeout(resolve, 200));
        await shot(page, `seeding-tap-${screenName}-${theme}`);
        const placed = await page.evaluate(where, name);
        console.log(`${screenName} ${theme}: the tapped site's heading at ${placed.top}..${placed.bottom} of ${placed.height}`);
        assert.ok(placed.top >= 0 && placed.bottom <= placed.height, `the detail's heading is at ${placed.top}..${placed.bottom} of ${placed.height}`);
        assert.ok(placed.focused, 'the detail takes the focus');
      });
    }
  }

  test('phone: a site tapped on the home panel opens with its detail in view', async () => {
    const page = await open('/', { screen: PHONE });
    // The home panel's list comes with the sites reply, after the shell.
    const row = await page.waitForSelector('xpath/.//section[@aria-labelledby="seeding-heading"]//li/button[.//span[normalize-space()="swap.eth"]]');
    await row.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    await row.tap();
    await page.waitForFunction(() => location.pathname === '/seeding/swap.eth');
    await page.waitForFunction(() => {
      const h = [...document.querySelectorAll('main h2')].find((e) => e.textContent === 'swap.eth');
      const r = h?.getBoundingClientRect();
      return r && r.top >= 0 && r.bottom <= window.innerHeight;
    }, { timeout: 30000 });
  });

  test('category preview titles are read in full, endpoint URLs in full, size texts unbroken', async () => {
    const long = 'https://ethereum-mainnet.example-provider.io/v3/0123456789abcdef';
    replies.config = () => ({ json: { ...CONFIG, execution_rpcs: [long] } });
    try {
      // The home view's category cards and the category view's rows.
      const titlesOf = (buttons) => buttons.map((b) => {
        const t = b.querySelector('[data-app-title]') ?? b.querySelector('span.font-medium');
        return { text: t.textContent, width: Math.round(t.getBoundingClientRect().width), cut: t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.clientHeight + 1, tip: b.title };
      });
      let page = await open('/', { screen: PHONE });
      await page.waitForSelector('[data-category="defi"] li');
      const cards = await page.$$eval('[data-category] li button', titlesOf);
      page = await open('/category/defi', { screen: PHONE });
      await waitForText(page, 'Review before opening');
      await shot(page, 'phone-category-rows');
      const rows = await page.$$eval('main li button, main button.brelt-subtle-panel', titlesOf);
      console.log(`phone titles: cards ${JSON.stringify(cards)}\nrows ${JSON.stringify(rows)}`);
      for (const [where, titles] of [['cards', cards], ['rows', rows]]) {
        assert.equal(titles.length, APPS.length, where);
        for (const t of titles) {
          assert.ok(!t.cut && t.width >= Math.min(100, t.text.length * 6), `${where}: "${t.text}" is ${t.width} px${t.cut ? ' and cut' : ''}`);
          assert.ok(t.tip.includes(t.text), `${where}: "${t.text}" has the tooltip "${t.tip}"`);
        }
      }

      page = await open('/settings', { screen: PHONE });
      await page.waitForSelector('input[aria-label="Execution RPCs 1"]');
      const urls = await page.$$eval('input[aria-label="Execution RPCs 1"], input[aria-label="Local RPC endpoint"]', (inputs) => inputs.map((input) => {
        if (input.scrollWidth <= input.clientWidth + 1) return { value: input.value, whole: true, where: 'field' };
        const line = [...input.closest('.flex-col').querySelectorAll('[data-full-url]')].find((el) => el.textContent === input.value);
        const r = line?.getBoundingClientRect();
        return { value: input.value, whole: Boolean(r && r.width > 0 && r.right <= window.innerWidth && line.scrollWidth <= line.clientWidth + 1), where: 'line' };
      }));
      assert.ok(urls.length === 2 && urls.every((u) => u.whole), JSON.stringify(urls));

      page = await open('/seeding/swap.eth', { screen: PHONE });
      await page.waitForSelector('[data-snapshot] [data-tile]');
      await shot(page, 'phone-snapshot-tiles');
      const sizes = ['Stored', 'Total', 'Content size', 'Seeders'].map((t) => `[data-site-detail] [data-tile="${t}"]`).join(', ');
      const broken = await page.$$eval(sizes, (values) => values.flatMap((value) => {
        const range = document.createRange();
        range.selectNodeContents(value);
        const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        const tile = value.parentElement.getBoundingClientRect();
        const out = [...range.getClientRects()].some((r) => r.right > tile.right + 0.5);
        return lines > 1 || out ? [`"${value.textContent}" on ${lines} lines${out ? ', out of its tile' : ''}`] : [];
      }));
      assert.ok(await page.$$eval(sizes, (v) => v.length) >= 8, 'the size tiles of the site and its snapshots');
      assert.deepEqual(broken, []);
    } finally {
      reset();
    }
  });
});

describe('removing a site asks first, reports what went, and stays on the list', () => {
  for (const [screenName, screen] of SCREENS) {
    test(screenName, async () => {
      const page = await open('/seeding/swap.eth', { screen });
      const removals = () => dashboard.requests.filter((r) => r.method === 'POST' && r.path === '/api/clear-cache').length;
      const before = removals();
      // The detail, and its button, come with the sites reply, after the shell.
      const remove = await page.waitForSelector('xpath/.//button[normalize-space()="Remove site"]');
      await remove.click();
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(removals(), before, 'one tap removes nothing');
      const question = await page.waitForSelector('[role="alertdialog"]', { timeout: 30000 });
      const asked = await question.evaluate((el) => el.textContent);
      assert.match(asked, /swap\.eth/);
      assert.match(asked, /2 snapshots/);
      await shot(page, `remove-confirm-${screenName}`);
      const [confirm] = await question.$$('xpath/.//button[normalize-space()="Remove swap.eth"]');
      assert.equal(await hitsItself(page, confirm), 'self');
      await confirm.click();
      // The report is written, then brought into view in the next frame.
      await page.waitForFunction(() => {
        const report = document.querySelector('[data-removal-report]');
        const r = report?.getBoundingClientRect();
        return report?.textContent.startsWith('Removed swap.eth') && r.top >= 0 && r.bottom <= innerHeight;
      }, { timeout: 30000 }).catch(() => {});
      assert.equal(removals(), before + 1);
      const after = await page.evaluate(() => {
        const report = document.querySelector('[data-removal-report]');
        const r = report.getBoundingClientRect();
        return { path: location.pathname, text: report.textContent, inView: r.top >= 0 && r.bottom <= innerHeight, body: document.body.innerText };
      });
      assert.equal(after.path, '/seeding');
      assert.match(after.text, /^Removed swap\.eth with 2 snapshots \(.+ stored\)\.$/);
      assert.ok(after.inView, 'the report is in view');
      assert.ok(!/\bPreview\b/.test(after.body), 'no other site is previewed in its place');
    });
  }
});

describe('launcher as a combobox, Escape, headings, nested controls, the browser\'s find', () => {
  for (const [screenName, screen] of SCREENS) {
    for (const theme of THEMES) {
      test(`${screenName}, ${theme}`, async () => {
        const page = await open('/', { screen, theme });
        await page.waitForSelector('[data-category="defi"] li');
        const structure = await page.evaluate(() => {
          const interactive = 'a[href], button, input, select, textarea, [role="button"], [role="link"], [tabindex]:not([tabindex="-1"])';
          const nested = [...document.querySelectorAll(interactive)].filter((el) => el.parentElement.closest(interactive));
          const find = new KeyboardEvent('keydown', { key: 'f', ctrlKey: true, bubbles: true, cancelable: true });
          document.body.dispatchEvent(find);
          return { h1: document.querySelectorAll('h1').length, nested: nested.length, findTaken: find.defaultPrevented };
        });
        assert.deepEqual(structure, { h1: 1, nested: 0, findTaken: false });
        const input = await page.$('input[aria-label="Dapp target"]');
        await input.click();
        await page.keyboard.type('swa');
        await page.waitForFunction((n) => document.querySelectorAll('[role="option"]').length === n, {}, SUGGESTED.length);
        const state = () => page.evaluate(() => {
          const box = document.querySelector('input[aria-label="Dapp target"]');
          const list = document.getElementById(box.getAttribute('aria-controls') ?? '');
          const active = box.getAttribute('aria-activedescendant');
          return {
            role: box.getAttribute('role'), expanded: box.getAttribute('aria-expanded'), list: list?.getAttribute('role') ?? null,
            listShown: Boolean(list && list.getBoundingClientRect().height > 0), active: active ? document.getElementById(active)?.textContent ?? 'missing' : null,
            activeSelected: active ? document.getElementById(active)?.getAttribute('aria-selected') : null, focused: document.activeElement === box,
          };
        });
        assert.deepEqual(await state(), { role: 'combobox', expanded: 'true', list: 'listbox', listShown: true, active: null, activeSelected: null, focused: true });
        await page.keyboard.press('ArrowDown');
        const highlighted = await state();
        assert.ok(highlighted.active?.startsWith(SUGGESTED[0]) && highlighted.activeSelected === 'true', JSON.stringify(highlighted));
        await page.keyboard.press('Escape');
        assert.deepEqual(await state(), { role: 'combobox', expanded: 'false', list: 'listbox', listShown: false, active: null, activeSelected: null, focused: true });
        // Typing opens the list again.
        await page.keyboard.type('p');
        await page.waitForFunction(() => document.querySelector('input[aria-label="Dapp target"]').getAttribute('aria-expanded') === 'true');
      });
    }
  }
});

test('no view puts an interactive element inside another', async () => {
  const nested = {};
  for (const [path, ready] of [['/', '[data-category="defi"] li'], ['/category/defi', 'main button.brelt-subtle-panel'], ['/seeding/swap.eth', '[data-snapshot]'], ['/settings', 'input[aria-label="Follow checks"]']]) {
    const page = await open(path);
    await page.waitForSelector(ready);
    nested[path] = await page.evaluate(() => {
      const interactive = 'a[href], button, input, select, textarea, [role="button"], [role="link"], [tabindex]:not([tabindex="-1"])';
      return [...document.querySelectorAll(interactive)].filter((el) => el.parentElement.closest(interactive)).length;
    });
  }
  assert.deepEqual(nested, { '/': 0, '/category/defi': 0, '/seeding/swap.eth': 0, '/settings': 0 });
});

describe('failed and off states show no figures', () => {
  test('a failed seeding load: tiles show no counts and the navigation no badge', async () => {
    replies.sites = () => ({ status: 500, json: {} });
    try {
      for (const path of ['/', '/seeding']) {
        const page = await open(path, { screen: PHONE });
        await waitForText(page, 'Failed to load seeding data.');
        const shown = await page.evaluate(() => ({
          tiles: ['Sites', 'Following', 'Partial', 'Storage'].map((t) => document.querySelector(`[data-tile="${t}"]`)?.textContent),
          badge: document.querySelector('[data-testid="site-count"]')?.textContent ?? null,
        }));
        assert.deepEqual(shown, { tiles: ['-', '-', '-', '-'], badge: null }, path);
      }
    } finally {
      reset();
    }
  });

  test('with the light client off the checkpoint panel says so, not "Waiting for checkpoints."', async () => {
    replies.checkpoints = () => ({ json: { checkpoints: [] } });
    replies.config = () => ({ json: { ...CONFIG, helios_enabled: false } });
    try {
      let page = await open('/');
      await waitForText(page, 'The light client is off');
      assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('Waiting for checkpoints.'));
      replies.config = () => ({ json: CONFIG });
      page = await open('/');
      await waitForText(page, 'Waiting for checkpoints.');
    } finally {
      reset();
    }
  });

  test('only opened targets take a recent slot, one per target', async () => {
    const page = await open('/');
    const input = await page.$('input[aria-label="Dapp target"]');
    for (const target of ['web3://name.eth/', 'WEB3://name.eth/', 'web+web3://name.eth/', 'web3://', 'Shop.eth', 'shop.ETH']) {
      await input.click({ clickCount: 3 });
      await page.keyboard.type(target);
      await page.keyboard.press('Enter');
      await new Promise((resolve) => setTimeout(resolve, 150));
      await page.bringToFront();
    }
    const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('tarvion.recent-domains')));
    assert.deepEqual(stored, ['shop.eth', 'web3://name.eth/']);
  });
});
