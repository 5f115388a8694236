// Pages in Chromium against the front end: a .eth page calls the dashboard's /rpc with
// a JSON body (so the browser sends a real preflight first), and a contract's page,
// reached through a web3:// handler link, runs sandboxed: no storage, and neither the
// settings API nor /rpc answers its opaque origin.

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

async function titleOnceSet(page) {
  await page.waitForFunction(() => document.title.startsWith('{'), { timeout: 10000 });
  return JSON.parse(await page.title());
}

test('a .eth page reads the chain through /rpc', async () => {
  const { page } = await openPage(session.browser, 'https://app.eth/');
  // The answer is readable only because the preflight and the answer carried CORS.
  assert.deepEqual(await titleOnceSet(page), { status: 200, chainId: '0x7a69' });
});

test('a web3:// link lands on the contract page, which runs sandboxed', async () => {
  const site = process.env.TARVION_WEB3_SITE;
  const link = 'https://tarvion.localhost/web3/' + encodeURIComponent(`web3://${site}/`);
  const { page, response } = await openPage(session.browser, link);
  assert.equal(response.url(), `https://tarvion.localhost/web3/${site}/`);
  assert.equal(response.status(), 200);
  assert.equal(response.request().redirectChain()[0].response().status(), 307);
  assert.deepEqual(await titleOnceSet(page), { origin: 'null', storage: 'SecurityError', config: 'blocked', rpc: 'blocked' });
});
