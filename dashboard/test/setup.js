import { afterEach, vi } from 'vitest';

// Component tests run in jsdom (see their first line); the pure-module tests in plain Node.
if (typeof window !== 'undefined') {
  const { cleanup } = await import('@testing-library/preact');
  window.scrollTo = () => {};
  afterEach(() => {
    cleanup();
    window.localStorage.clear();
    window.history.replaceState(null, '', '/');
  });
}

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});
