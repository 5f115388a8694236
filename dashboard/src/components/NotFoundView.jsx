import { Badge } from './ui.jsx';

export function NotFoundView({ navigate }) {
  return (
    <section class="brelt-panel flex flex-col items-start gap-4">
      <Badge tone="warning">Not found</Badge>
      <h1 class="text-2xl font-bold">This page does not exist.</h1>
      <p class="brelt-muted">Use the launcher to open a dapp or head back to the seeding console.</p>
      <div class="flex gap-2">
        <button type="button" class="brelt-button-primary" onClick={() => navigate('/')}>Open launcher</button>
        <button type="button" class="brelt-button-secondary" onClick={() => navigate('/seeding')}>Go to seeding</button>
      </div>
    </section>
  );
}
