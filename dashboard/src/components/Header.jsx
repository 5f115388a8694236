export function Header({ route, dark, navigate, siteCount }) {
  const explore = route.view === 'home' || route.view === 'category';
  const seeding = route.view === 'seeding';
  return (
    <header class="flex flex-wrap items-center justify-between gap-4">
      <button type="button" class="flex items-center gap-3 text-left" onClick={() => navigate('/')}>
        <img src={dark ? '/icon-dark.svg' : '/icon.svg'} alt="Tarvion icon" class="h-10 w-10" />
        <span class="flex flex-col">
          <span class="text-lg font-bold">Tarvion</span>
          <span class="brelt-muted text-xs">a world computer in your pocket</span>
        </span>
      </button>
      <nav class="brelt-nav">
        <button type="button" aria-current={explore ? 'page' : undefined} onClick={() => navigate('/')}>
          Explore
        </button>
        <button type="button" aria-current={seeding ? 'page' : undefined} onClick={() => navigate('/seeding')}>
          Seeding
          {/* No count until the site list has loaded (a failed load is not 0 sites). */}
          {siteCount !== null && <span class="brelt-badge" data-testid="site-count">{siteCount}</span>}
        </button>
      </nav>
      <button type="button" class="brelt-icon-button" aria-label="Settings" onClick={() => navigate('/settings')}>
        <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true">
          <circle cx="12" cy="12" r="3" />
          <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1Z" />
        </svg>
      </button>
    </header>
  );
}
