import { describe, expect, test } from 'vitest';
import { categoryPath, documentTitle, humanize, parseRoute, seedingPath, slugHeading } from '../src/lib/routing.js';

describe('routing', () => {
  test.each([
    ['/', { view: 'home' }],
    ['', { view: 'home' }],
    ['///', { view: 'home' }],
    ['/settings', { view: 'settings' }],
    ['/settings/', { view: 'settings' }],
    ['/settings/x', { view: 'notfound' }],
    ['/Settings', { view: 'notfound' }],
    ['/seeding', { view: 'seeding', site: null }],
    ['/seeding/', { view: 'seeding', site: null }],
    ['/seeding/app.eth', { view: 'seeding', site: 'app.eth' }],
    ['/seeding/caf%C3%A9.eth', { view: 'seeding', site: 'café.eth' }],
    ['/seeding/a%2Fb.eth', { view: 'seeding', site: 'a/b.eth' }],
    ['/seeding/100%.eth', { view: 'seeding', site: '100%.eth' }],
    ['/seeding/%zz%', { view: 'seeding', site: '%zz%' }],
    ['/seeding/%FF%FE', { view: 'seeding', site: '%FF%FE' }],
    ['/category/defi', { view: 'category', slug: 'defi' }],
    ['/category/%E0%A4%A', { view: 'category', slug: '%E0%A4%A' }],
    ['/categories', { view: 'notfound' }],
    ['/api/anything', { view: 'notfound' }],
  ])('%j', (path, route) => {
    expect(parseRoute(path)).toEqual(route);
  });

  test.each([
    [{ view: 'home' }, 'Tarvion'],
    [{ view: 'category', slug: 'best-recent-apps' }, 'Best Recent Apps - Tarvion'],
    [{ view: 'category', slug: 'social_fi  tools' }, 'Social Fi Tools - Tarvion'],
    [{ view: 'seeding', site: 'app.eth' }, 'app.eth - Tarvion'],
    [{ view: 'seeding', site: null }, 'Seeding - Tarvion'],
    [{ view: 'settings' }, 'Settings - Tarvion'],
    [{ view: 'notfound' }, 'Tarvion'],
  ])('title of %j', (route, title) => {
    expect(documentTitle(route)).toBe(title);
  });

  test('humanize and links', () => {
    expect(humanize('-very_high  risk-')).toBe('Very High Risk');
    expect(humanize('')).toBe('');
    expect(slugHeading('social_fi-tools')).toBe('Social_fi Tools');
    expect(seedingPath('a b/c.eth')).toBe('/seeding/a%20b%2Fc.eth');
    expect(categoryPath('x?y')).toBe('/category/x%3Fy');
  });
});
