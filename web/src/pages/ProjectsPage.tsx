import { NotYet, PageFrame } from './PageFrame';

export default function ProjectsPage() {
  return (
    <PageFrame title="Projects">
      <NotYet what="the registered projects" />
    </PageFrame>
  );
}
