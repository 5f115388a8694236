// @vitest-environment jsdom
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/preact';
import { App } from '../src/components/App.jsx';
import { advance, baseRoutes, installServer, reply } from './server.js';

const CONFIG = {
  consensus_rpcs: ['https://c1.example'], execution_rpcs: ['https://e1.example', 'https://e2.example'],
  following_check_interval_mins: 30, show_tray_gas_price: true, helios_enabled: true, start_on_login: false,
  dns_setup_attempted: true, dns_setup_installed: true,
};
const ABOUT = { tarvion: { version: '0.6.1' }, helios: { version: '0.1.0' }, kubo: { mode: 'external', version: 'v0.40.0' } };

beforeEach(() => {
  vi.useFakeTimers();
});

async function openSettings(extra = {}) {
  const saves = [];
  const server = installServer(baseRoutes({
    '/api/config': CONFIG,
    '/api/about': ABOUT,
    'POST /api/config': (url, init) => {
      saves.push({ body: JSON.parse(init.body), init });
      return { success: true, error: null };
    },
    ...extra,
  }));
  window.history.replaceState(null, '', '/settings');
  render(<App />);
  await advance(0);
  return { server, saves };
}

const interval = () => screen.getByLabelText('Follow checks');

describe('settings view', () => {
  test('an edit is saved 600 ms after the last change, with the six keys only', async () => {
    const { saves } = await openSettings();
    expect(screen.getByText('v0.40.0')).toBeTruthy();
    expect(screen.getByText('Using external IPFS instance')).toBeTruthy();
    fireEvent.input(interval(), { target: { value: '4' } });
    await advance(400);
    fireEvent.input(interval(), { target: { value: '45' } });
    await advance(599);
    expect(saves).toHaveLength(0);
    await advance(1);
    expect(saves).toHaveLength(1);
    expect(saves[0].body).toEqual({
      consensus_rpcs: ['https://c1.example'], execution_rpcs: ['https://e1.example', 'https://e2.example'],
      following_check_interval_mins: 45, show_tray_gas_price: true, helios_enabled: true, start_on_login: false,
    });
    expect(saves[0].init.headers['content-type']).toBe('application/json');
    expect(screen.getByText('Settings saved.')).toBeTruthy();
    await advance(3000);
    expect(screen.queryByText('Settings saved.')).toBeNull();
    // Back to the saved value: nothing to send.
    fireEvent.input(interval(), { target: { value: '45' } });
    await advance(1000);
    expect(saves).toHaveLength(1);
  });

  test('an edit undone within the delay sends nothing', async () => {
    const { saves } = await openSettings();
    const toggle = screen.getByLabelText('Start on login');
    fireEvent.click(toggle);
    await advance(300);
    fireEvent.click(toggle);
    await advance(2000);
    expect(saves).toHaveLength(0);
  });

  test('endpoint lists: reorder, remove, required notice when execution is emptied', async () => {
    const { saves } = await openSettings();
    const execution = screen.getByRole('group', { name: 'Execution RPCs' });
    const moveDown = execution.querySelectorAll('button[aria-label="Move down"]');
    expect(moveDown[1].disabled).toBe(true);
    fireEvent.click(moveDown[0]);
    await advance(600);
    expect(saves.at(-1).body.execution_rpcs).toEqual(['https://e2.example', 'https://e1.example']);
    for (let i = 0; i < 2; i += 1) fireEvent.click(execution.querySelector('button[aria-label="Remove endpoint"]'));
    await advance(600);
    expect(execution.querySelectorAll('input')).toHaveLength(1);
    expect(screen.getByText('At least one Consensus and Execution RPC is required when Helios is enabled.')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('Enable Helios'));
    await advance(600);
    expect(screen.getByText('At least one Execution RPC is required.')).toBeTruthy();
    expect(saves).toHaveLength(1);
  });

  test('a refused save shows its error text; a failed request the generic text', async () => {
    let answer = { success: false, error: 'Failed to write config file' };
    await openSettings({ 'POST /api/config': () => answer });
    fireEvent.input(interval(), { target: { value: '5' } });
    await advance(600);
    expect(screen.getByText('Failed to write config file')).toBeTruthy();
    // A body the server refuses: its text, and the field it names marked with the rule.
    const refusal = 'Invalid following_check_interval_mins: expected a whole number of minutes from 0 to 10080';
    answer = reply(refusal, { status: 422 });
    fireEvent.input(interval(), { target: { value: '6' } });
    await advance(600);
    expect(screen.getByText(refusal)).toBeTruthy();
    expect(interval().getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(interval().getAttribute('aria-describedby')).textContent).toMatch(/0 to 10080/);
    answer = reply('x', { status: 500 });
    fireEvent.input(interval(), { target: { value: '7' } });
    await advance(600);
    expect(screen.getByText('Failed to save settings.')).toBeTruthy();
    expect(interval().value).toBe('7');
  });

  test('a refused interval is marked on its field and never sent; an emptied field is not 0', async () => {
    const { saves } = await openSettings();
    for (const [value, rule] of [['-5', /whole number of minutes from 0 to 10080/], ['1.5', /whole number/], ['99999', /0 to 10080/], ['', /Enter a number of minutes/]]) {
      fireEvent.input(interval(), { target: { value } });
      await advance(600);
      expect(interval().getAttribute('aria-invalid')).toBe('true');
      expect(document.getElementById(interval().getAttribute('aria-describedby')).textContent).toMatch(rule);
      expect(screen.getByRole('status').textContent).toMatch(rule);
    }
    await advance(2000);
    expect(saves).toHaveLength(0);
    fireEvent.input(interval(), { target: { value: '10080' } });
    await advance(600);
    expect(saves.map((s) => s.body.following_check_interval_mins)).toEqual([10080]);
    expect(interval().getAttribute('aria-invalid')).toBeNull();
  });

  test('when the configuration cannot be loaded, nothing is ever saved', async () => {
    const { saves } = await openSettings({ '/api/config': reply('x', { status: 500 }), '/api/about': reply('x', { status: 500 }) });
    expect(screen.getByText('Failed to load configuration.')).toBeTruthy();
    expect(screen.getByText('Version info unavailable.')).toBeTruthy();
    fireEvent.input(interval(), { target: { value: '9' } });
    await advance(5000);
    expect(saves).toHaveLength(0);
  });

  test('leaving the view or hiding the page sends the waiting change at once', async () => {
    const { saves } = await openSettings();
    fireEvent.input(interval(), { target: { value: '12' } });
    await advance(100);
    window.dispatchEvent(new Event('pagehide'));
    await advance(0);
    expect(saves).toHaveLength(1);
    expect(saves[0].init.keepalive).toBe(true);
    fireEvent.input(interval(), { target: { value: '13' } });
    await advance(100);
    fireEvent.click(screen.getByText('Explore'));
    await advance(0);
    expect(saves).toHaveLength(2);
    expect(saves[1].body.following_check_interval_mins).toBe(13);
    await advance(2000);
    expect(saves).toHaveLength(2);
  });

  test('the local RPC endpoint is copied, with a badge for 2.5 s', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await openSettings();
    expect(screen.getByLabelText('Local RPC endpoint').value).toBe(`${window.location.origin}/rpc`);
    fireEvent.click(screen.getByText('Copy endpoint'));
    await advance(0);
    expect(writeText).toHaveBeenCalledWith(`${window.location.origin}/rpc`);
    expect(screen.getByText('Copied')).toBeTruthy();
    await advance(2500);
    expect(screen.queryByText('Copied')).toBeNull();
    delete navigator.clipboard;
  });
});
