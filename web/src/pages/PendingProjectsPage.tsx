import { NotYet, PageFrame } from './PageFrame';

export default function PendingProjectsPage() {
  return (
    <PageFrame title="Pending projects">
      <NotYet what="the projects waiting for a decision" />
    </PageFrame>
  );
}
