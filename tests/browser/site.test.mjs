// A site through the front end as a browser sees it: the page with its script and
// stylesheet, a slash-less directory link followed to its index, and the error page
// of a name without a record, whose every text reads at WCAG AA in both themes.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { frontEndFromEnv, launchBrowser, openPage } from './browser.mjs';
import { measurePageContrast } from './contrast.mjs';

let session;

before(async () => {
  session = await launchBrowser(frontEndFromEnv());
});

after(async () => {
  await session?.close();
});

const pathsOf = (responses) =>
  responses.map((r) => [new URL(r.url).pathname, r.status]).filter(([path]) => path !== '/favicon.ico');

test('the page loads with its sub-resources and its directory link', async () => {
  const { page, responses, failures, errors } = await openPage(session.browser, 'https://site.eth/');
  assert.equal(await page.title(), 'Site');
  assert.equal(await page.$eval('#out', (el) => el.textContent), 'ran');
  assert.equal(await page.$eval('#out', (el) => getComputedStyle(el).color), 'rgb(1, 2, 3)');
  assert.deepEqual(pathsOf(responses).sort(), [['/', 200], ['/app.js', 200], ['/style.css', 200]]);
  assert.deepEqual(failures, []);
  assert.deepEqual(errors, []);

  await Promise.all([page.waitForNavigation(), page.click('#guide')]);
  assert.equal(page.url(), 'https://site.eth/guide/');
  assert.equal(await page.title(), 'Guide');
  await page.close();
});

test('a name without a record gets the error page', async () => {
  const { page, response } = await openPage(session.browser, 'https://none.eth/some/path');
  assert.equal(response.status(), 404);
  assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
  const text = await page.$eval('body', (el) => el.innerText);
  assert.match(text, /No contenthash record/);
  assert.match(text, /none\.eth/);
  assert.match(text, /\/some\/path/);
  await page.close();
});

test('every text of the error page reaches WCAG AA in both themes, at desktop and phone width', async () => {
  const { page } = await openPage(session.browser, 'https://none.eth/some/path');
  const failures = [];
  const measured = [];
  for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844, hasTouch: true, isMobile: true }]) {
    await page.setViewport({ ...viewport, deviceScaleFactor: 1 });
    for (const theme of ['light', 'dark']) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
      const texts = await measurePageContrast(page);
      const where = `${viewport.width} px, ${theme}`;
      measured.push(`${where}: ${texts.length} texts, lowest ${texts[0]?.ratio}:1 (${texts[0]?.label})`);
      assert.ok(texts.length >= 15, `${where}: only ${texts.length} texts measured`);
      for (const t of texts) if (t.ratio < t.need) failures.push(`${where}: ${t.ratio}:1 < ${t.need} "${t.label}"`);
    }
  }
  console.log(measured.join('\n'));
  assert.deepEqual(failures, []);
  await page.close();
});
