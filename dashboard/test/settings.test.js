import { describe, expect, test } from 'vitest';
import {
  aboutTexts, addEntry, buildSave, formFromConfig, interpretSave, moveEntry, MSG_INTERVAL_EMPTY, MSG_INTERVAL_RULE,
  MSG_NEED_BOTH, MSG_NEED_EXECUTION, MSG_NOT_URL, MSG_SAVE_FAILED, removeEntry, sameForm,
} from '../src/lib/settings.js';

const DEFAULTS = { consensus: 'https://c.default', execution: 'https://e.default' };

describe('settings form', () => {
  test('filled from the configuration, with fallbacks for missing or wrong members', () => {
    expect(formFromConfig({
      consensus_rpcs: ['https://c1', 'https://c2'], execution_rpcs: ['https://e1'], following_check_interval_mins: 0,
      show_tray_gas_price: false, helios_enabled: false, start_on_login: true, dns_setup_installed: true,
    }, DEFAULTS)).toEqual({
      consensus_rpcs: ['https://c1', 'https://c2'], execution_rpcs: ['https://e1'], following_check_interval_mins: '0',
      show_tray_gas_price: false, helios_enabled: false, start_on_login: true,
    });
    const fallback = {
      consensus_rpcs: ['https://c.default'], execution_rpcs: ['https://e.default'], following_check_interval_mins: '30',
      show_tray_gas_price: true, helios_enabled: true, start_on_login: false,
    };
    expect(formFromConfig({ consensus_rpcs: [], execution_rpcs: [1, null], following_check_interval_mins: '5', show_tray_gas_price: 'no', helios_enabled: null }, DEFAULTS)).toEqual(fallback);
    expect(formFromConfig(null, DEFAULTS)).toEqual(fallback);
    expect(formFromConfig([], DEFAULTS)).toEqual(fallback);
  });

  const form = (extra = {}) => ({ ...formFromConfig({}, DEFAULTS), ...extra });

  test('save body: six keys in order, trimmed lists, the interval as a number', () => {
    const { body } = buildSave(form({ consensus_rpcs: ['  https://c1 ', '', '  '], execution_rpcs: ['https://e1', ' https://e2'], following_check_interval_mins: '0' }));
    expect(Object.keys(body)).toEqual(['consensus_rpcs', 'execution_rpcs', 'following_check_interval_mins', 'show_tray_gas_price', 'helios_enabled', 'start_on_login']);
    expect(body).toMatchObject({ consensus_rpcs: ['https://c1'], execution_rpcs: ['https://e1', 'https://e2'], following_check_interval_mins: 0 });
    expect(buildSave(form({ following_check_interval_mins: '10080' })).body.following_check_interval_mins).toBe(10080);
  });

  // The field's own bounds (whole minutes, 0 to 10080), which the server holds too; an
  // emptied field is no value, never 0.
  test.each([
    ['', MSG_INTERVAL_EMPTY],
    ['  ', MSG_INTERVAL_EMPTY],
    ['-5', MSG_INTERVAL_RULE],
    ['1.5', MSG_INTERVAL_RULE],
    ['10081', MSG_INTERVAL_RULE],
    ['99999', MSG_INTERVAL_RULE],
    ['1e3', MSG_INTERVAL_RULE],
  ])('interval %j is refused on its field', (value, message) => {
    expect(buildSave(form({ following_check_interval_mins: value })))
      .toEqual({ error: message, fields: [{ list: 'following_check_interval_mins', index: 0, message }] });
  });

  const needs = (list) => ({ list, index: 0, message: expect.stringMatching(list === 'execution_rpcs' ? /^Execution RPCs/ : /^Consensus RPCs/) });
  test.each([
    [{ execution_rpcs: [' ', ''] }, MSG_NEED_BOTH, ['execution_rpcs']],
    [{ consensus_rpcs: [''] }, MSG_NEED_BOTH, ['consensus_rpcs']],
    [{ consensus_rpcs: [''], execution_rpcs: [''] }, MSG_NEED_BOTH, ['consensus_rpcs', 'execution_rpcs']],
    [{ execution_rpcs: [''], helios_enabled: false }, MSG_NEED_EXECUTION, ['execution_rpcs']],
  ])('%j is not saved', (extra, error, marked) => {
    expect(buildSave(form(extra))).toEqual({ error, fields: marked.map(needs) });
  });

  test.each([
    [{ execution_rpcs: ['not a url'] }, 'execution_rpcs', 0],
    [{ execution_rpcs: ['https://e1', 'e2.example'] }, 'execution_rpcs', 1],
    [{ consensus_rpcs: ['ws://c1'] }, 'consensus_rpcs', 0],
    [{ consensus_rpcs: ['', 'https://c 1'] }, 'consensus_rpcs', 1],
    [{ execution_rpcs: ['http:e1'] }, 'execution_rpcs', 0],
    [{ execution_rpcs: ['javascript://e1/%0a'] }, 'execution_rpcs', 0],
  ])('%j is refused on its entry', (extra, list, index) => {
    const plan = buildSave(form(extra));
    expect(plan.body).toBeUndefined();
    expect(plan.fields).toEqual([{ list, index, message: MSG_NOT_URL }]);
    expect(plan.error).toBe(`${list === 'execution_rpcs' ? 'Execution' : 'Consensus'} RPCs ${index + 1}: ${MSG_NOT_URL}`);
  });

  test('http and https endpoints in any case are saved', () => {
    const { body } = buildSave(form({ consensus_rpcs: ['HTTPS://c1.example/v1?key=a'], execution_rpcs: ['http://127.0.0.1:8545'] }));
    expect(body).toMatchObject({ consensus_rpcs: ['HTTPS://c1.example/v1?key=a'], execution_rpcs: ['http://127.0.0.1:8545'] });
  });

  test('Helios off needs no consensus endpoint', () => {
    expect(buildSave(form({ consensus_rpcs: [''], helios_enabled: false })).body.consensus_rpcs).toEqual([]);
  });

  test.each([
    [200, { success: true, error: null }, { saved: true }],
    [200, { success: false, error: 'Failed to write config file' }, { saved: false, error: 'Failed to write config file' }],
    [200, { success: false, error: '' }, { saved: false, error: MSG_SAVE_FAILED }],
    [200, { success: 'true' }, { saved: false, error: MSG_SAVE_FAILED }],
    [200, null, { saved: false, error: MSG_SAVE_FAILED }],
    [204, { success: true }, { saved: false, error: MSG_SAVE_FAILED }],
    [422, null, { saved: false, error: MSG_SAVE_FAILED }],
    // A refused body names its field: the field is marked with its rule.
    [422, 'Invalid following_check_interval_mins: expected a whole number of minutes from 0 to 10080',
      { saved: false, error: 'Invalid following_check_interval_mins: expected a whole number of minutes from 0 to 10080',
        fields: [{ list: 'following_check_interval_mins', index: 0, message: MSG_INTERVAL_RULE }] }],
    [422, 'Invalid endpoint URL in execution_rpcs[1]: expected an absolute http or https URL',
      { saved: false, error: 'Invalid endpoint URL in execution_rpcs[1]: expected an absolute http or https URL',
        fields: [{ list: 'execution_rpcs', index: 1, message: MSG_NOT_URL }] }],
    [422, 'Invalid execution_rpcs: at least one execution endpoint is required',
      { saved: false, error: 'Invalid execution_rpcs: at least one execution endpoint is required',
        fields: [{ list: 'execution_rpcs', index: 0, message: 'Execution RPCs need at least one endpoint.' }] }],
  ])('reply %i %j', (status, body, result) => {
    expect(interpretSave(status, body)).toEqual(result);
  });

  test('list editing and comparison', () => {
    expect(moveEntry(['a', 'b', 'c'], 0, 1)).toEqual(['b', 'a', 'c']);
    expect(moveEntry(['a', 'b', 'c'], 0, -1)).toEqual(['a', 'b', 'c']);
    expect(moveEntry(['a', 'b', 'c'], 2, 1)).toEqual(['a', 'b', 'c']);
    expect(removeEntry(['a', 'b'], 0)).toEqual(['b']);
    expect(removeEntry(['a'], 0)).toEqual(['']);
    expect(addEntry(['a'])).toEqual(['a', '']);
    expect(sameForm(form(), form())).toBe(true);
    expect(sameForm(form(), form({ execution_rpcs: ['https://e.default', ''] }))).toBe(false);
    expect(sameForm(form(), form({ start_on_login: true }))).toBe(false);
    expect(sameForm(null, form())).toBe(false);
  });

  test('about texts', () => {
    expect(aboutTexts(null)).toMatchObject({ tarvion: 'Loading...', mode: 'Inspecting local IPFS runtime', failed: false });
    expect(aboutTexts(false)).toMatchObject({ kubo: 'Unavailable', mode: 'Could not load IPFS runtime info', failed: true });
    expect(aboutTexts({ tarvion: { version: '0.6.1' }, helios: { version: '0.1.0' }, kubo: { mode: 'managed', version: 'v0.41.0' } }))
      .toEqual({ tarvion: '0.6.1', helios: '0.1.0', kubo: 'v0.41.0', mode: 'IPFS managed by Tarvion', failed: false });
    expect(aboutTexts({ kubo: { mode: 'external', version: 3 } })).toMatchObject({ kubo: 'Unavailable', mode: 'Using external IPFS instance' });
  });
});
