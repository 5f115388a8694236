import { afterEach, vi } from 'vitest';
import { cleanup } from '@testing-library/preact';

window.scrollTo = () => {};

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  window.localStorage.clear();
  window.history.replaceState(null, '', '/');
});
