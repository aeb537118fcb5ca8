import { NotYet, PageFrame } from './PageFrame';

export default function ConflictsPage() {
  return (
    <PageFrame title="Conflicts">
      <NotYet what="the list of open conflicts" />
    </PageFrame>
  );
}
