// The harness itself: a page and its script load from the front end over HTTPS under
// the test CA, and a name outside the mapped hosts goes nowhere.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { frontEndFromEnv, launchBrowser, openPage } from './browser.mjs';

let session;

before(async () => {
  session = await launchBrowser(frontEndFromEnv());
});

after(async () => {
  await session?.close();
});

test('a page and its script over HTTPS under the test CA', async () => {
  const { page, responses, failures, errors } = await openPage(session.browser, 'https://harness.eth/');
  assert.equal(await page.title(), 'harness ran');
  const loaded = responses.map((r) => [new URL(r.url).pathname, r.status]).filter(([path]) => path !== '/favicon.ico');
  assert.deepEqual(loaded, [['/', 200], ['/run.js', 200]]);
  assert.deepEqual(failures, []);
  assert.deepEqual(errors, []);
});

test('an unmapped name is not resolved', async () => {
  await assert.rejects(openPage(session.browser, 'https://example.com/'), /ERR_NAME_NOT_RESOLVED/);
});
