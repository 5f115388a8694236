import { afterEach, vi } from 'vitest';

// Component tests run in jsdom (see their first line); the pure-module tests in plain Node.
if (typeof window !== 'undefined') {
  const { cleanup, configure } = await import('@testing-library/preact');
  // findBy* and waitFor end at what they wait for; the default second is short on a
  // loaded machine.
  configure({ asyncUtilTimeout: 10000 });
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
