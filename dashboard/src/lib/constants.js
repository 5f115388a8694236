// Build-time constants (handed in by the build from src/config/constants.hpp) and the
// dashboard's own timing and size constants.

export const DASHBOARD_HOST = __TARVION_DASHBOARD_HOST__;
export const IPFS_HOST = __TARVION_IPFS_HOST__;
export const DEFAULT_CONSENSUS_RPC = __TARVION_DEFAULT_CONSENSUS_RPC__;
export const DEFAULT_EXECUTION_RPC = __TARVION_DEFAULT_EXECUTION_RPC__;
export const APP_DIRECTORY_NAME = __TARVION_APP_DIRECTORY_NAME__;
export const DELEGATED_ROUTING_BASE = __TARVION_DELEGATED_ROUTING_BASE__;
export const EXPLORER_BASE = __TARVION_BEACON_EXPLORER_BASE__;

/// CIDv1, raw codec, identity multihash of the marker text "tarvion-node" that
/// every running daemon provides.
export const NODE_MARKER_CID = 'bafkqaddumfzhm2lpnyww433emu';

export const RECENT_STORAGE_KEY = 'tarvion.recent-domains';
export const RECENT_LIMIT = 8;

export const SEEDING_POLL_MS = 30_000;
export const CHECKPOINT_POLL_MS = 60_000;
export const COUNT_POLL_MS = 60_000;
export const AUTOSAVE_DELAY_MS = 600;
export const SAVED_NOTICE_MS = 3_000;
export const COPY_BADGE_MS = 2_500;
export const SEARCH_DELAY_MS = 300;

export const THEME_LIGHT = 'tarvion_brelt';
export const THEME_DARK = 'tarvion_brelt_dark';
