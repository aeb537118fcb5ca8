import { Link } from '../nav';
import { NotYet, PageFrame } from './PageFrame';

export default function SettingsPage() {
  return (
    <PageFrame title="Settings">
      <NotYet what="the settings" />
      <p>
        <Link href="/settings/transport">Transport settings</Link>
      </p>
    </PageFrame>
  );
}
