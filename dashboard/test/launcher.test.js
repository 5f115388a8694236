import { describe, expect, test } from 'vitest';
import {
  isLauncherShortcut, isTypingTarget, MSG_EMPTY, MSG_INVALID, MSG_UNSUPPORTED, parseRecent, pushRecent, resolveTarget,
} from '../src/lib/launcher.js';

const HOST = 'tarvion.localhost';
const ADDR = '0xAbCdEf0123456789abcdef0123456789ABCDEF01';

describe('launcher targets', () => {
  test.each([
    ['Shop.ETH', 'https://shop.eth/', 'shop.eth'],
    ['  app.eth  ', 'https://app.eth/', 'app.eth'],
    ['app.eth/about?x=1', 'https://app.eth/about?x=1', 'app.eth/about?x=1'],
    ['APP.eth/Path#Frag', 'https://app.eth/Path#Frag', 'app.eth/Path#Frag'],
    ['http://app.wei', 'https://app.wei/', 'app.wei'],
    ['https://sub.app.wei:8443/x', 'https://sub.app.wei:8443/x', 'sub.app.wei/x'],
    [ADDR, `https://${HOST}/web3/${ADDR}/`, `web3://${ADDR.toLowerCase()}/`],
    // The scheme goes to the gateway in lower case, the rest as typed; the list keeps the
    // form the variants share (web3://, the name or address in lower case).
    ['WEB3://name.eth/', `https://${HOST}/web3/web3%3A%2F%2Fname.eth%2F`, 'web3://name.eth/'],
    ['Web+Web3://Name.eth/Page', `https://${HOST}/web3/web%2Bweb3%3A%2F%2FName.eth%2FPage`, 'web3://name.eth/Page'],
    [`web+web3://${ADDR}:1/f?q=1`, `https://${HOST}/web3/web%2Bweb3%3A%2F%2F${ADDR}%3A1%2Ff%3Fq%3D1`, `web3://${ADDR.toLowerCase()}:1/f?q=1`],
  ])('%s opens %s', (input, target, remembered) => {
    expect(resolveTarget(input, HOST)).toEqual({ ok: true, target, remembered });
  });

  test.each([
    ['', MSG_EMPTY],
    ['   ', MSG_EMPTY],
    ['example.com', MSG_UNSUPPORTED],
    ['app.eth.', MSG_UNSUPPORTED],
    [`${ADDR}00`, MSG_INVALID],
    ['0x1234.eth.com', MSG_UNSUPPORTED],
    ['http://exa mple.eth', MSG_INVALID],
    ['https://[::1', MSG_INVALID],
    // Schemes that cannot become https are refused, never opened.
    ['javascript://app.eth/%0aalert(1)', MSG_UNSUPPORTED],
    ['JavaScript://app.eth/%0aalert(1)', MSG_UNSUPPORTED],
    ['data://app.eth/text', MSG_UNSUPPORTED],
    ['ftp2://app.wei/', MSG_UNSUPPORTED],
    // A web3 URL names a contract address or a name: anything else would open only an error.
    ['web3://', MSG_INVALID],
    ['web3:///path', MSG_INVALID],
    ['web+web3://0xabc:1/f', MSG_INVALID],
    ['WEB3://not a name/', MSG_INVALID],
  ])('%j is refused', (input, error) => {
    expect(resolveTarget(input, HOST)).toEqual({ ok: false, error });
  });

  test('other special schemes become https', () => {
    expect(resolveTarget('ws://app.eth/x', HOST).target).toBe('https://app.eth/x');
    expect(resolveTarget('file://app.eth/etc', HOST).target).toBe('https://app.eth/etc');
  });
});

describe('recent list', () => {
  test.each([
    [null, []],
    ['not json', []],
    ['{"a":1}', []],
    ['"app.eth"', []],
    ['[1, "a.eth", null, {"x":1}, "b.eth", "a.eth"]', ['a.eth', 'b.eth']],
    [JSON.stringify(Array.from({ length: 12 }, (_, i) => `s${i}.eth`)), Array.from({ length: 8 }, (_, i) => `s${i}.eth`)],
  ])('stored %j reads as %j', (raw, list) => {
    expect(parseRecent(raw)).toEqual(list);
  });

  test('one entry per target: the variants of a web3 URL and case of a host are one', () => {
    let list = [];
    for (const entry of ['web3://name.eth/', 'WEB3://Name.eth/', 'web+web3://name.ETH/', 'Shop.eth/x', 'shop.eth/x']) {
      list = pushRecent(list, entry);
    }
    expect(list).toEqual(['shop.eth/x', 'web+web3://name.ETH/']);
    // Paths keep their case: two pages are two entries.
    expect(pushRecent(['app.eth/A'], 'app.eth/a')).toEqual(['app.eth/a', 'app.eth/A']);
    expect(parseRecent('["web3://a.eth/", "WEB3://A.eth/", "b.eth", "B.ETH"]')).toEqual(['web3://a.eth/', 'b.eth']);
  });

  test('newest first, no duplicates, eight entries', () => {
    let list = [];
    for (let i = 1; i <= 8; i += 1) list = pushRecent(list, `s${i}.eth`);
    expect(pushRecent(list, 's3.eth')).toEqual(['s3.eth', 's8.eth', 's7.eth', 's6.eth', 's5.eth', 's4.eth', 's2.eth', 's1.eth']);
    expect(pushRecent(list, 's9.eth')).toEqual(['s9.eth', 's8.eth', 's7.eth', 's6.eth', 's5.eth', 's4.eth', 's3.eth', 's2.eth']);
  });
});

describe('launcher shortcut', () => {
  const key = (k, mods = {}) => ({ key: k, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods });
  test.each([
    [key('/'), false, true],
    [key('/', { ctrlKey: true }), false, false],
    [key('/', { shiftKey: true }), false, true],
    [key('/', { metaKey: true }), false, false],
    // The browser's own find stays the browser's.
    [key('f', { ctrlKey: true }), false, false],
    [key('F', { ctrlKey: true }), false, false],
    [key('f', { metaKey: true }), false, false],
    [key('f'), false, false],
  ])('%j -> %s', (event, _, expected) => {
    expect(isLauncherShortcut(event)).toBe(expected);
  });

  test('typing targets', () => {
    expect(['input', 'TEXTAREA', 'select'].map((t) => isTypingTarget(t, false))).toEqual([true, true, true]);
    expect(isTypingTarget('DIV', true)).toBe(true);
    expect(isTypingTarget('BUTTON', false)).toBe(false);
  });
});
