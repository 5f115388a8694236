// Address paths to views, document titles and in-app links.

/// Percent-decodes `text`; a malformed escape or bytes that are not UTF-8 leave it unchanged.
export function decodeOrRaw(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/// Splits at runs of '-', '_' and white space, capitalises each part, joins with single spaces.
export function humanize(text) {
  if (typeof text !== 'string') return '';
  return text
    .split(/[-_\s]+/)
    .filter((part) => part.length > 0)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ');
}

/// A slug as a heading before its record arrives: '-' as spaces, each word capitalised.
export function slugHeading(slug) {
  return String(slug ?? '')
    .replace(/-/g, ' ')
    .split(/\s+/)
    .filter((word) => word.length > 0)
    .map((word) => word.charAt(0).toUpperCase() + word.slice(1))
    .join(' ');
}

/// The view an address path names: { view, site?, slug? }.
export function parseRoute(pathname) {
  let path = typeof pathname === 'string' ? pathname : '/';
  if (path !== '/') path = path.replace(/\/+$/, '');
  if (path === '' || path === '/') return { view: 'home' };
  if (path === '/settings') return { view: 'settings' };
  if (path === '/seeding') return { view: 'seeding', site: null };
  if (path.startsWith('/seeding/')) return { view: 'seeding', site: decodeOrRaw(path.slice('/seeding/'.length)) };
  if (path.startsWith('/category/')) return { view: 'category', slug: decodeOrRaw(path.slice('/category/'.length)) };
  return { view: 'notfound' };
}

export function documentTitle(route) {
  switch (route.view) {
    case 'home':
      return 'Tarvion';
    case 'category':
      return `${humanize(route.slug.replace(/-/g, ' '))} - Tarvion`;
    case 'seeding':
      return route.site ? `${route.site} - Tarvion` : 'Seeding - Tarvion';
    case 'settings':
      return 'Settings - Tarvion';
    default:
      return 'Tarvion';
  }
}

export const seedingPath = (site) => `/seeding/${encodeURIComponent(site)}`;
export const categoryPath = (slug) => `/category/${encodeURIComponent(slug)}`;
