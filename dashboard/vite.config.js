// Build and test configuration of the dashboard. The host names and addresses come
// from the daemon's constants header, read by the CMake build and handed in through
// TARVION_* environment variables.
import { defineConfig } from 'vite';
import preact from '@preact/preset-vite';
import tailwindcss from '@tailwindcss/vite';

const CONSTANTS = {
  __TARVION_DASHBOARD_HOST__: 'TARVION_DASHBOARD_HOST',
  __TARVION_IPFS_HOST__: 'TARVION_IPFS_HOST',
  __TARVION_DEFAULT_CONSENSUS_RPC__: 'TARVION_DEFAULT_CONSENSUS_RPC',
  __TARVION_DEFAULT_EXECUTION_RPC__: 'TARVION_DEFAULT_EXECUTION_RPC',
  __TARVION_APP_DIRECTORY_NAME__: 'TARVION_APP_DIRECTORY_NAME',
  __TARVION_DELEGATED_ROUTING_BASE__: 'TARVION_DELEGATED_ROUTING_BASE',
  __TARVION_BEACON_EXPLORER_BASE__: 'TARVION_BEACON_EXPLORER_BASE',
};

function constantDefines() {
  const define = {};
  for (const [name, variable] of Object.entries(CONSTANTS)) {
    const value = process.env[variable];
    if (!value) {
      throw new Error(`${variable} is not set: build the dashboard through CMake (target tarvion_dashboard) `
        + 'or run its tests through ctest (dashboard_vitest)');
    }
    define[name] = JSON.stringify(value);
  }
  return define;
}

export default defineConfig({
  plugins: [preact(), tailwindcss()],
  define: constantDefines(),
  build: {
    outDir: process.env.TARVION_DASHBOARD_OUT || 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: 'node',
    include: ['test/**/*.test.{js,jsx}'],
    setupFiles: ['test/setup.js'],
    // A test and its waits end at their event; the bounds hold on a loaded machine.
    testTimeout: 30000,
  },
});
