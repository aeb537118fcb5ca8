import { NotYet, PageFrame } from './PageFrame';

export default function TransportSettingsPage() {
  return (
    <PageFrame title="Transport settings">
      <NotYet what="the transport settings" />
    </PageFrame>
  );
}
