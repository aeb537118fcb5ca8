import { NotYet, PageFrame } from './PageFrame';

export default function EventsPage() {
  return (
    <PageFrame title="Events">
      <NotYet what="the event history and the live stream" />
    </PageFrame>
  );
}
