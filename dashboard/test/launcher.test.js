import { describe, expect, test } from 'vitest';
import {
  isApplePlatform, isLauncherShortcut, isTypingTarget, MSG_EMPTY, MSG_INVALID, MSG_UNSUPPORTED, parseRecent, pushRecent,
  resolveTarget,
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
    [ADDR, `https://${HOST}/web3/${ADDR}/`, `web3://${ADDR}/`],
    // The scheme goes to the gateway in lower case, the rest as typed; the list keeps the typed form.
    ['WEB3://name.eth/', `https://${HOST}/web3/web3%3A%2F%2Fname.eth%2F`, 'WEB3://name.eth/'],
    ['Web+Web3://Name.eth/Page', `https://${HOST}/web3/web%2Bweb3%3A%2F%2FName.eth%2FPage`, 'Web+Web3://Name.eth/Page'],
    ['web+web3://0xabc:1/f?q=1', `https://${HOST}/web3/web%2Bweb3%3A%2F%2F0xabc%3A1%2Ff%3Fq%3D1`, 'web+web3://0xabc:1/f?q=1'],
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
    [key('f', { ctrlKey: true }), false, true],
    [key('F', { ctrlKey: true }), false, true],
    [key('f', { ctrlKey: true, shiftKey: true }), false, false],
    [key('f', { ctrlKey: true, altKey: true }), false, false],
    [key('f', { metaKey: true }), false, false],
    [key('f', { metaKey: true }), true, true],
    [key('f', { ctrlKey: true }), true, false],
    [key('f'), false, false],
  ])('%j apple=%s -> %s', (event, apple, expected) => {
    expect(isLauncherShortcut(event, apple)).toBe(expected);
  });

  test('typing targets and platforms', () => {
    expect(['input', 'TEXTAREA', 'select'].map((t) => isTypingTarget(t, false))).toEqual([true, true, true]);
    expect(isTypingTarget('DIV', true)).toBe(true);
    expect(isTypingTarget('BUTTON', false)).toBe(false);
    expect(isApplePlatform('MacIntel', '')).toBe(true);
    expect(isApplePlatform('', 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)')).toBe(true);
    expect(isApplePlatform('Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)')).toBe(false);
  });
});
